// Reverse tunnels for machines that cannot reach the control plane's public address: one `ssh -N -R` child per
// machine, started again by check() when it ends, ended by stopAll() at shutdown. Owned by machines::Service;
// all members are guarded by mu_.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>
#include <sys/types.h>

#include "ssh/ssh.hpp"

namespace mavo::cp::machines {

// The tunnel's argument vector: the machine's loopback remotePort leads to this computer's loopback localPort.
std::vector<std::string> tunnelArgv(const ssh::Settings& settings, const ssh::Target& target, int remotePort,
                                    int localPort);

// A stable remote port for a machine name in 20000-39999, so a re-established tunnel keeps the runner's URL;
// tunnelPort(alias, n) is the n-th one to try when an earlier one is taken.
int tunnelPort(const std::string& alias, int attempt = 0);

class Tunnels {
 public:
  ~Tunnels() { stopAll(); }
  // Starts (or replaces) the tunnel of a machine; remotePort is the port it holds on the machine.
  Result<void> keep(const std::string& alias, std::vector<std::string> argv, int remotePort);
  // Ends the tunnel of a machine, if it has one.
  void stop(const std::string& alias);
  // Whether another machine's tunnel holds this remote port.
  bool portHeldByOther(int remotePort, const std::string& alias);
  // Reaps ended tunnels and starts them again, at most every 5 seconds each.
  void check();
  // SIGTERM to every tunnel, then reaps them.
  void stopAll();
  bool running(const std::string& alias);

 private:
  struct Tunnel {
    std::vector<std::string> argv;
    int remotePort = 0;
    pid_t pid = -1;
    std::chrono::steady_clock::time_point startedAt;
  };
  Result<pid_t> start(const std::vector<std::string>& argv);
  static void end(Tunnel& t);

  std::mutex mu_;
  std::map<std::string, Tunnel> tunnels_;
};

}  // namespace mavo::cp::machines
