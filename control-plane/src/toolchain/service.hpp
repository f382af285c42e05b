// The toolchain operations of the HTTP interface: scans of this computer (cached 60 s) and of machines over
// ssh, tool installs and sign-ins. Calls block until the machine answered (bounded by time limits); the owner
// is the App, which calls it on its event loop thread; the local scan cache is guarded by mu_.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/types.hpp"
#include "ssh/ssh.hpp"
#include "store/store.hpp"
#include "toolchain/catalog.hpp"
#include "toolchain/machine.hpp"

namespace mavo::cp::toolchain {

// An operation's failure as the HTTP error record carries it.
struct Failure {
  int status = 500;
  std::string code, message, guidance;
  nlohmann::json details = nlohmann::json::object();  // further fields of the record's details, besides guidance
};
template <typename T>
using Outcome = std::expected<T, Failure>;

HttpResponse failureResponse(const Failure& f);

class Service {
 public:
  Service(Store& store, const Catalog& catalog, ssh::Settings settings, std::string localHome);

  // parts: the path below /v1/toolchain, already split and decoded.
  HttpResponse handle(const std::string& method, const std::vector<std::string>& parts, const std::string& query,
                      const nlohmann::json& body);

  Outcome<nlohmann::json> localScan(bool refresh);
  nlohmann::json localCredentials() const;
  Outcome<nlohmann::json> remoteScan(const std::string& alias, bool refresh);
  Outcome<nlohmann::json> install(const std::string& alias, const std::string& tool);
  Outcome<nlohmann::json> installMany(const std::string& alias, const nlohmann::json& body);
  Outcome<nlohmann::json> signIn(const std::string& alias, const std::string& tool, const nlohmann::json& body);

  // A machine added with a key of the control plane is only reachable through the entry written for its name
  // (key, user, port, known hosts); the router answers that way in, or nullopt for the recorded address.
  struct Route {
    ssh::Settings settings;
    ssh::Target target;
  };
  using Router = std::function<std::optional<Route>(const std::string& alias)>;
  // Set once, before any request is served.
  void setRouter(Router router) { router_ = std::move(router); }

 private:
  HttpResponse route(const std::string& method, const std::vector<std::string>& parts, const std::string& query,
                     const nlohmann::json& body);
  struct Resolved {
    Host host;
    // A fresh way in to the same machine (this computer's sh, or ssh with the route's settings).
    std::function<std::unique_ptr<Machine>()> open;
    std::unique_ptr<Machine> machine;
  };
  Outcome<Resolved> resolve(const std::string& alias);
  Outcome<nlohmann::json> scan(Machine& m, std::chrono::milliseconds timeout);
  Outcome<nlohmann::json> scanAndStore(Resolved& r);
  Outcome<void> runInstall(Machine& m, const std::string& alias, const ToolDef& tool);
  Outcome<const ToolDef*> offeredTool(const std::string& id) const;

  Store& store_;
  const Catalog& catalog_;
  ssh::Settings settings_;
  std::string localHome_;
  Router router_;

  std::mutex mu_;  // guards the local scan cache
  std::optional<nlohmann::json> localCache_;
  std::chrono::steady_clock::time_point localCacheAt_;
};

// The --scan-local report: the local scan's `scan` and `localCredentials`, as one JSON text.
Result<std::string> scanLocalReport(const Catalog& catalog);

}  // namespace mavo::cp::toolchain
