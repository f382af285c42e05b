// The toolchain operations reach the toolchain service, which routes below /v1/toolchain itself.
#include "core/handlers.hpp"
#include "core/json_records.hpp"
#include "core/target.hpp"

namespace mavo::cp::handlers {

HttpResponse toolchain(App& app, const RouteRequest& req) {
  auto target = parseTarget(req.http.target);
  if (!target || target->segments.size() < 2) return errorResponse(404, "not_found", "No such operation");
  std::vector<std::string> rest(target->segments.begin() + 2, target->segments.end());
  return app.toolchain().handle(req.http.method, rest, req.query, req.body);
}

}  // namespace mavo::cp::handlers
