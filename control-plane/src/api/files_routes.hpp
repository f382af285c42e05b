// The editor's file operations under /v1/hosts/:hostId/fs: one folder level, one file read, one guarded write.
// Each answers deferred: the machine is reached over ssh off the event loop.
#pragma once

#include "app/app.hpp"
#include "api/routes.hpp"

namespace mavo::cp::files {

// A write carries the file's content as JSON text, which escaping can make up to six times longer.
inline constexpr std::size_t kWriteBody = 16 * 1024 * 1024;

HttpResponse list(App& app, const RouteRequest& req);
HttpResponse read(App& app, const RouteRequest& req);
HttpResponse write(App& app, const RouteRequest& req);

}  // namespace mavo::cp::files
