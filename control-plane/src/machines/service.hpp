// The control plane's SSH operations for adding machines: host keys, probes, keys, its own ssh configuration
// entries, reachability checks and the runner install. The App owns it; the operations run on worker threads
// (they wait on machines), tick() and noteOnlineHosts() on the event loop. scans_ (the keys a scan saw, the only
// ones trust may write) is guarded by mu_, the files it rewrites by filesMu_, onlineHosts_ by onlineMu_.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/types.hpp"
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

// Runs one call on a machine: through ssh, or with `here` (this computer) under the local sh as the control
// plane's own user; the command is the same text the machine's login shell would run.
Result<RunResult> runOn(bool here, const ssh::Settings& settings, const ssh::Target& target, const ssh::Call& call);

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
  // Starts again the reverse tunnels runners were given before a restart, on their same remote ports (the
  // runner's URL names it) to this control plane's port now. Called once, after setControl.
  void restoreTunnels();
  // A machine left the workspace: its reverse tunnel ends and is not restored again.
  void forgetMachine(const std::string& alias);

  // Settings for calls naming a machine by its alias: the managed configuration and known hosts.
  const ssh::Settings& aliasSettings() const { return aliasSettings_; }

  // How other services reach a machine of the workspace by its name: through the managed configuration when
  // an ssh configuration has an entry of that name (it carries the key, user, port and known hosts); nullopt
  // when none has, and the machine is reached by its recorded address.
  struct Route {
    ssh::Settings settings;
    ssh::Target target;
  };
  std::optional<Route> configuredRoute(const std::string& alias);
  // Any recorded machine: its configured route, else its recorded address (with its jump host) through the
  // managed configuration, so a managed key and our known hosts still apply.
  Outcome<Route> reach(const Host& host);

  // The hosts that have a connected runner: the whole set once a second, and each host as its runner arrives
  // (one insert, so accepting many runners does not rebuild the set for each).
  void noteOnlineHosts(std::set<std::string> hostIds);
  void noteHostOnline(const std::string& hostId);
  // How long the runner install waits for the new runner to connect before it reports a failure.
  void setConnectWait(std::chrono::milliseconds wait) { connectWait_ = wait; }

 private:
  Outcome<ssh::Target> targetFrom(const nlohmann::json& body, bool needUser);
  Outcome<std::string> identityFrom(const nlohmann::json& body);
  Outcome<void> ensureDirs();
  // `timeout` in: the operation's default; out: the client's choice, refused beyond maxMs.
  Outcome<ssh::Target> aliasTarget(const nlohmann::json& body, std::chrono::milliseconds& timeout,
                                   std::int64_t maxMs = 120000);
  bool aliasConfigured(const std::string& alias);
  // Whether the workspace's machine of that name is this computer.
  bool aliasRunsHere(const nlohmann::json& body);
  // Opens the reverse tunnel of a machine on a remote port nothing else answers on; answers that port.
  Outcome<int> openTunnel(const std::string& alias, const ssh::Settings& s, const ssh::Target& target);
  bool waitOnline(const std::string& hostId);
  // The reverse tunnels to restore at start, by alias: <data dir>/ssh/tunnels.json, guarded by filesMu_.
  void recordTunnel(const std::string& alias, std::optional<int> remotePort);

  Store& store_;
  const toolchain::Catalog& catalog_;
  ssh::Settings base_;
  ssh::Settings aliasSettings_;
  Paths paths_;
  std::string tunnelsFile_;
  std::string userHome_;

  std::string publicUrl_, artifactDir_;
  int port_ = 0;
  Tunnels tunnels_;

  std::mutex mu_;                              // guards scans_
  std::map<std::string, std::string> scans_;   // known_hosts pattern -> key line the last scan saw
  // Serialises read-modify-write of known_hosts, the managed hosts file and the key files: a batch adds
  // several machines at once.
  std::mutex filesMu_;
  std::mutex onlineMu_;                        // guards onlineHosts_
  std::set<std::string> onlineHosts_;
  std::chrono::milliseconds connectWait_{45000};
};

}  // namespace mavo::cp::machines
