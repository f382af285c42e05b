// Thin adapters from the route table to machines::Service.
#include "machines/routes.hpp"

#include "core/json_records.hpp"

namespace mavo::cp::machines::routes {

namespace {

// Successful outcomes become JSON with the given status; failures go through the toolchain failure
// mapping, which carries the Failure's own status and code.
HttpResponse answer(const Outcome<nlohmann::json>& o, int status = 200) {
  return o ? jsonResponse(status, *o) : toolchain::failureResponse(o.error());
}

}  // namespace

// Each route reads at most a path parameter or the body and passes it straight to the App's
// machines Service; all checks happen there.
HttpResponse configHosts(App& app, const RouteRequest&) { return answer(app.machines().configHosts()); }
HttpResponse keys(App& app, const RouteRequest&) { return answer(app.machines().keys()); }
HttpResponse searchKeys(App& app, const RouteRequest&) { return answer(app.machines().searchKeys()); }
HttpResponse publicKey(App& app, const RouteRequest& req) { return answer(app.machines().publicKey(req.param("name"))); }
// Only adding a host answers 201; every other success answers 200.
HttpResponse addConfigHost(App& app, const RouteRequest& req) { return answer(app.machines().addConfigHost(req.body), 201); }
HttpResponse hostKey(App& app, const RouteRequest& req) { return answer(app.machines().hostKey(req.body)); }
// Trust succeeds only for a key line returned by an earlier hostKey call for the same host and
// port.
HttpResponse trust(App& app, const RouteRequest& req) { return answer(app.machines().trust(req.body)); }
HttpResponse probe(App& app, const RouteRequest& req) { return answer(app.machines().probe(req.body)); }
HttpResponse keygen(App& app, const RouteRequest& req) { return answer(app.machines().keygen(req.body)); }
HttpResponse test(App& app, const RouteRequest& req) { return answer(app.machines().test(req.body)); }
HttpResponse ping(App& app, const RouteRequest& req) { return answer(app.machines().ping(req.body)); }
HttpResponse bootstrap(App& app, const RouteRequest& req) { return answer(app.machines().bootstrap(req.body)); }

}  // namespace mavo::cp::machines::routes
