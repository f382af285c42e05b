// The control plane's SSH operations for adding machines: host keys, probes, keys, its own ssh configuration
// entries, reachability checks and the runner install. The App owns it and calls it on its event loop thread,
// except reach(), which slow-request workers call too: it reads only files and settings fixed at construction.
// scans_ (the keys a scan saw, the only ones trust may write) is guarded by mu_.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/types.hpp"
#include "machines/tunnels.hpp"
#include "ssh/ssh.hpp"
#include "store/store.hpp"
#include "toolchain/catalog.hpp"
#include "toolchain/scan.hpp"
#include "toolchain/service.hpp"

namespace mavo::cp::machines {

using toolchain::Failure;
using toolchain::Outcome;

// Where the control plane keeps its ssh state, all under <data dir>/ssh (0700).
struct Paths {
  std::string dir, knownHosts, keysDir, hostsFile, configFile;
  static Paths under(const std::string& dataDir);
};

// A failed ssh call sorted into what the person can do about it.
Failure classifySshFailure(const RunResult& r);

// "fact.*" lines of the probe into `ManualRemoteFacts`.
nlohmann::json remoteFacts(const toolchain::ProbeOutput& probe);

// Writes the Host block of an alias into the managed hosts file text, replacing an earlier block of ours.
std::string withHostBlock(const std::string& text, const std::string& alias, const std::vector<std::string>& lines);

class Service {
 public:
  Service(Store& store, const toolchain::Catalog& catalog, ssh::Settings base, std::string dataDir,
          std::string userHome);

  Outcome<nlohmann::json> hostKey(const nlohmann::json& body);
  Outcome<nlohmann::json> trust(const nlohmann::json& body);
  Outcome<nlohmann::json> probe(const nlohmann::json& body);
  Outcome<nlohmann::json> keygen(const nlohmann::json& body);
  Outcome<nlohmann::json> publicKey(const std::string& name);
  Outcome<nlohmann::json> addConfigHost(const nlohmann::json& body);
  Outcome<nlohmann::json> test(const nlohmann::json& body);
  Outcome<nlohmann::json> ping(const nlohmann::json& body);
  Outcome<nlohmann::json> keys();
  Outcome<nlohmann::json> searchKeys();
  Outcome<nlohmann::json> configHosts();
  // Copies the runner to the machine, registers it with a fresh token and starts it (service_bootstrap.cpp).
  Outcome<nlohmann::json> bootstrap(const nlohmann::json& body);

  // Where runners reach this control plane; set by the App once it knows its port.
  void setControl(std::string publicUrl, int port, std::string artifactDir);
  // Called about once a second: brings ended tunnels back.
  void tick() { tunnels_.check(); }

  // Settings for calls naming a machine by its alias: the managed configuration and known hosts.
  const ssh::Settings& aliasSettings() const { return aliasSettings_; }

  // How to reach a recorded machine: by its alias when an ssh configuration (ours or the person's) names it,
  // else by its recorded address; either way through the managed configuration, so a managed key applies.
  struct Reach {
    ssh::Settings settings;
    ssh::Target target;
  };
  Outcome<Reach> reach(const Host& host);

 private:
  Outcome<ssh::Target> targetFrom(const nlohmann::json& body, bool needUser);
  Outcome<std::string> identityFrom(const nlohmann::json& body);
  Outcome<void> ensureDirs();
  Outcome<ssh::Target> aliasTarget(const nlohmann::json& body, std::chrono::milliseconds& timeout);
  bool configured(const std::string& alias);

  Store& store_;
  const toolchain::Catalog& catalog_;
  ssh::Settings base_;
  ssh::Settings aliasSettings_;
  Paths paths_;
  std::string userHome_;

  std::string publicUrl_, artifactDir_;
  int port_ = 0;
  Tunnels tunnels_;

  std::mutex mu_;                              // guards scans_
  std::map<std::string, std::string> scans_;   // known_hosts pattern -> key line the last scan saw
};

}  // namespace mavo::cp::machines
