// The toolchain operations reach the toolchain service, which routes below /v1/toolchain itself. Scans and
// installs talk to machines for up to minutes, so they run off the event loop.
#include "api/handlers.hpp"
#include "records/json_records.hpp"
#include "base/target.hpp"

namespace mavo::cp::handlers {

HttpResponse toolchain(App& app, const RouteRequest& req) {
  auto target = parseTarget(req.http.target);
  if (!target || target->segments.size() < 2) return errorResponse(404, "not_found", "No such operation");
  std::vector<std::string> rest(target->segments.begin() + 2, target->segments.end());
  HttpResponse res;
  res.workKind = "toolchain";
  if (!rest.empty()) res.workMachine = rest.front();
  res.deferred = [&service = app.toolchain(), method = req.http.method, rest = std::move(rest), query = req.query,
                  body = req.body] { return service.handle(method, rest, query, body); };
  return res;
}

}  // namespace mavo::cp::handlers
