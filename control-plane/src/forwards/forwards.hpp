// Port forwards to machines: one `ssh -L` process per forward, bound to loopback, or none for this computer.
// Owned by the App; opening one waits on the machine, so it runs on a worker while the event loop reaps and
// closes: the table is guarded by mu_, and no wait on a machine or a process happens while mu_ is held. The
// ssh children are this class's to end.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>
#include <sys/types.h>

#include "mavo/common/error.hpp"
#include "ssh/ssh.hpp"

namespace mavo::cp::forwards {

bool validPort(long long port);

// How ssh reaches the machine: the same settings and destination as every other ssh call to it, so its
// configuration, known hosts and host-key decision are the same (an unknown key is refused, never learnt).
struct Route {
  ssh::Settings settings;
  ssh::Target target;
};

// The argument vector of one forward: the machine's ssh call with the forward added before "--";
// `options` go there too (tests pass a key and known-hosts file).
std::vector<std::string> sshArguments(const Route& route, int localPort, int remotePort,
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
  // A forward closed (or its machine removed) while it was being opened is ended and reported as such.
  Result<Opened> open(const std::string& hostId, const Route& route, int remotePort,
                      std::optional<int> preferredLocal = std::nullopt);
  // Starts a forward kept from before a restart on its old local port without waiting; if ssh cannot make
  // it again, it exits and reap() reports the forward closed.
  Result<> resume(const std::string& hostId, const Route& route, int remotePort, int localPort);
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
  using Key = std::pair<std::string, int>;  // (host id, remote port)
  Result<Tunnel> start(const Route& route, int localPort, int remotePort);
  static void stop(Tunnel& t);
  // Takes the forward out of the table, cancelling an open of it in progress; the caller stops it unlocked.
  std::optional<Tunnel> take(const Key& key);
  // The forward an open replaces, out of the table without cancelling that open.
  std::optional<Tunnel> replaced(const Key& key);
  // Marks an open in progress; false when one of the same port already is (or everything is closing).
  bool begin(const Key& key);
  void running(const Key& key, pid_t pid);
  // Ends the open: puts the forward in the table unless it was cancelled meanwhile; false when it was.
  bool settle(const Key& key, const Tunnel& t);

  const Options options_;
  mutable std::mutex mu_;
  std::map<Key, Tunnel> tunnels_;  // guarded by mu_
  std::map<Key, pid_t> opening_;   // guarded by mu_: being opened on a worker, with its ssh once started
  std::set<Key> cancelled_;        // guarded by mu_: closed while being opened
  bool closed_ = false;            // guarded by mu_: closeAll() ran; nothing new is kept
};

}  // namespace mavo::cp::forwards
