// Route handlers of port forwards: POST /v1/hosts/:hostId/forwards and DELETE .../forwards/:port.
#pragma once

#include "app/app.hpp"
#include "api/routes.hpp"

namespace mavo::cp::forwards {

HttpResponse create(App& app, const RouteRequest& req);
HttpResponse remove(App& app, const RouteRequest& req);

}  // namespace mavo::cp::forwards
