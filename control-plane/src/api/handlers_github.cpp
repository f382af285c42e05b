// The GitHub operations: every one may wait on GitHub, so they run off the event loop. A control plane that
// cannot hold a GitHub grant answers 501 "github_unavailable" and the interface hides the feature.
#include "api/handlers.hpp"
#include "records/json_records.hpp"
#include "github/service.hpp"

namespace mavo::cp::handlers {

namespace {

HttpResponse toHttp(const github::Answer& a) { return jsonResponse(a.status, a.body); }

template <typename Op>
HttpResponse later(App& app, Op op) {
  if (!app.github().available())
    return errorResponse(501, "github_unavailable", "This control plane has no GitHub connection");
  HttpResponse res;
  res.workKind = "github";
  res.deferred = [&service = app.github(), op = std::move(op)] { return toHttp(op(service)); };
  return res;
}

}  // namespace

HttpResponse githubStatus(App& app, const RouteRequest&) {
  return later(app, [](github::Service& s) { return s.status(); });
}
HttpResponse githubDevice(App& app, const RouteRequest&) {
  return later(app, [](github::Service& s) { return s.startDevice(); });
}
HttpResponse githubRepos(App& app, const RouteRequest&) {
  return later(app, [](github::Service& s) { return s.repositories(); });
}
HttpResponse githubDisconnect(App& app, const RouteRequest&) {
  return later(app, [](github::Service& s) { return s.disconnect(); });
}
HttpResponse githubDeposit(App& app, const RouteRequest& req) {
  return later(app, [body = req.body](github::Service& s) { return s.deposit(body); });
}

}  // namespace mavo::cp::handlers
