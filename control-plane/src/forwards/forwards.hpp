// Port forwards to machines: one `ssh -L` process per forward, bound to loopback, or none for this computer.
// Owned by the App and touched only on the event loop thread; the ssh children are this class's to end.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "mavo/common/error.hpp"

namespace mavo::cp::forwards {

// Where ssh connects: the machine's alias (so the person's ssh configuration applies) with its known address.
struct Destination {
  std::string alias;
  std::string hostname;
  std::optional<std::string> user;
  int port = 22;
  std::optional<std::string> proxyJump;
};

// Refuses anything ssh could read as an option or a shell could split: leading "-", whitespace, metacharacters.
Result<> validateDestination(const Destination& d);
bool validPort(long long port);

// The argument vector of one forward; `options` go before the destination (tests pass a key and known-hosts file).
std::vector<std::string> sshArguments(const Destination& d, int localPort, int remotePort,
                                      const std::vector<std::string>& options);

// Whether something accepts a TCP connection on 127.0.0.1:port within the time given.
bool acceptsConnections(int port, std::chrono::milliseconds timeout);
// The remote port itself when it is free on this computer's loopback, else a free one the system picks.
Result<int> chooseLocalPort(int wanted);

struct Options {
  std::string ssh = "ssh";
  std::vector<std::string> extraOptions;
  std::chrono::milliseconds readyTimeout{15'000};
};

struct Opened {
  int remotePort = 0;
  int localPort = 0;
};

class Tunnels {
 public:
  explicit Tunnels(Options options = {}) : options_(std::move(options)) {}
  ~Tunnels();
  Tunnels(const Tunnels&) = delete;
  Tunnels& operator=(const Tunnels&) = delete;

  // Starts the forward and answers once its local port accepts connections, or with ssh's own complaint.
  // `preferredLocal` (from before a restart) is tried first when free.
  Result<Opened> open(const std::string& hostId, const Destination& d, int remotePort,
                      std::optional<int> preferredLocal = std::nullopt);
  // Starts a forward kept from before a restart on its old local port without waiting; if ssh cannot make
  // it again, it exits and reap() reports the forward closed.
  Result<> resume(const std::string& hostId, const Destination& d, int remotePort, int localPort);
  // Records a forward of this computer: nothing runs, the remote port is the local one.
  Result<Opened> openDirect(const std::string& hostId, int remotePort);
  // Ends the forward's process, if any; false when there was no such forward.
  bool close(const std::string& hostId, int remotePort);
  void closeHost(const std::string& hostId);
  // Forwards whose ssh has exited since the last call, as (host id, remote port).
  std::vector<std::pair<std::string, int>> reap();
  bool has(const std::string& hostId, int remotePort) const;
  // The ssh process of a forward; none for a direct one.
  std::optional<pid_t> processOf(const std::string& hostId, int remotePort) const;
  void closeAll();

 private:
  struct Tunnel {
    pid_t pid = -1;  // -1 for a direct forward
    int localPort = 0;
    int errFd = -1;  // read end of ssh's standard error, non-blocking
  };
  Result<Tunnel> start(const Destination& d, int localPort, int remotePort);
  static void stop(Tunnel& t);

  Options options_;
  std::map<std::pair<std::string, int>, Tunnel> tunnels_;  // by (host id, remote port)
};

}  // namespace mavo::cp::forwards
