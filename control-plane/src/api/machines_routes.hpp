// Route handlers of the SSH operations under /v1/ssh; each hands the checked body to machines::Service.
#pragma once

#include "app/app.hpp"
#include "api/routes.hpp"

namespace mavo::cp::machines::routes {

HttpResponse configHosts(App& app, const RouteRequest& req);
HttpResponse keys(App& app, const RouteRequest& req);
HttpResponse searchKeys(App& app, const RouteRequest& req);
HttpResponse publicKey(App& app, const RouteRequest& req);
HttpResponse addConfigHost(App& app, const RouteRequest& req);
HttpResponse hostKey(App& app, const RouteRequest& req);
HttpResponse trust(App& app, const RouteRequest& req);
HttpResponse probe(App& app, const RouteRequest& req);
HttpResponse keygen(App& app, const RouteRequest& req);
HttpResponse test(App& app, const RouteRequest& req);
HttpResponse ping(App& app, const RouteRequest& req);
HttpResponse bootstrap(App& app, const RouteRequest& req);

}  // namespace mavo::cp::machines::routes
