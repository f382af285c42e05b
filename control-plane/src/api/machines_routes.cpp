// Thin adapters from the route table to machines::Service.
#include "api/machines_routes.hpp"

#include "records/json_records.hpp"

namespace mavo::cp::machines::routes {

namespace {

HttpResponse answer(const Outcome<nlohmann::json>& o, int status = 200) {
  return o ? jsonResponse(status, *o) : toolchain::failureResponse(o.error());
}

// Every operation may wait on a machine, a key generation or the file system for seconds to minutes, so it
// runs off the event loop; runners and clients keep being served meanwhile (the runner install even waits for
// its runner to connect).
// Each counts against the share of the ssh work, and of the machine the request names, in the worker pool.
template <typename Work>
HttpResponse later(Work work, int status = 200, const nlohmann::json& body = nlohmann::json::object()) {
  HttpResponse res;
  res.workKind = "ssh";
  for (const char* key : {"alias", "hostname"})
    if (auto v = body.find(key); v != body.end() && v->is_string()) {
      res.workMachine = v->get<std::string>();
      break;
    }
  res.deferred = [work = std::move(work), status] { return answer(work(), status); };
  return res;
}

}  // namespace

HttpResponse configHosts(App& app, const RouteRequest&) {
  return later([&m = app.machines()] { return m.configHosts(); });
}
HttpResponse keys(App& app, const RouteRequest&) {
  return later([&m = app.machines()] { return m.keys(); });
}
HttpResponse searchKeys(App& app, const RouteRequest&) {
  return later([&m = app.machines()] { return m.searchKeys(); });
}
HttpResponse publicKey(App& app, const RouteRequest& req) {
  return later([&m = app.machines(), name = req.param("name")] { return m.publicKey(name); });
}
HttpResponse addConfigHost(App& app, const RouteRequest& req) {
  return later([&m = app.machines(), body = req.body] { return m.addConfigHost(body); }, 201, req.body);
}
HttpResponse hostKey(App& app, const RouteRequest& req) {
  return later([&m = app.machines(), body = req.body] { return m.hostKey(body); }, 200, req.body);
}
HttpResponse trust(App& app, const RouteRequest& req) {
  return later([&m = app.machines(), body = req.body] { return m.trust(body); }, 200, req.body);
}
HttpResponse probe(App& app, const RouteRequest& req) {
  return later([&m = app.machines(), body = req.body] { return m.probe(body); }, 200, req.body);
}
HttpResponse keygen(App& app, const RouteRequest& req) {
  return later([&m = app.machines(), body = req.body] { return m.keygen(body); }, 200, req.body);
}
HttpResponse test(App& app, const RouteRequest& req) {
  return later([&m = app.machines(), body = req.body] { return m.test(body); }, 200, req.body);
}
HttpResponse ping(App& app, const RouteRequest& req) {
  return later([&m = app.machines(), body = req.body] { return m.ping(body); }, 200, req.body);
}
HttpResponse bootstrap(App& app, const RouteRequest& req) {
  return later([&m = app.machines(), body = req.body] { return m.bootstrap(body); }, 200, req.body);
}

}  // namespace mavo::cp::machines::routes
