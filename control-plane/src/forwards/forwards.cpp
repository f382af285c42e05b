// Port forwards as ssh child processes: start, wait until they accept, notice when they die, end them.
#include "forwards/forwards.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <thread>

#include <fmt/core.h>

#include "mavo/common/process.hpp"

namespace mavo::cp::forwards {

namespace {

// Each turn of the wait in open() spends up to 50 ms in acceptsConnections and then sleeps another
// 50 ms, so ssh's exit or readiness is seen within about 100 ms.
constexpr auto kPollEvery = std::chrono::milliseconds(50);
// How long stop() and closeAll() wait after SIGTERM before sending SIGKILL to the ssh process
// group.
constexpr auto kStopGrace = std::chrono::milliseconds(500);
// drain() keeps only the newest 4096 bytes of ssh's standard error; lastLine() needs only the
// tail.
constexpr std::size_t kMaxErrorBytes = 4096;

// Takes the descriptor by reference and sets it to -1, so a second call on the same Tunnel does
// nothing.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The pipe is non-blocking, so the loop ends on read returning 0 when ssh has closed its end, or
// -1 (EAGAIN) when it is empty for now; it never waits.
std::string drain(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The front is trimmed after each chunk: with 4000 bytes held and 1024 read, 5024 exceeds the
    // cap and the oldest 928 bytes are dropped.
    if (out.size() > kMaxErrorBytes) out.erase(0, out.size() - kMaxErrorBytes);
  }
  return out;
}

// ssh's useful complaint is its last non-empty line.
std::string lastLine(const std::string& text) {
  // Trailing CR, LF and spaces are skipped first: in "a\nbad key\n\n" end lands on the 'y', start
  // just after the first '\n', giving "bad key"; text made only of those characters gives an empty
  // string.
  std::size_t end = text.find_last_not_of("\r\n ");
  if (end == std::string::npos) return {};
  std::size_t start = text.find_last_of('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end - start + 1);
}

// A non-blocking waitpid that also reaps the child; a later call for the same pid gets ECHILD,
// which counts as exited too.
bool exited(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

// Port 0 here makes bind() pick a free port, which chooseLocalPort relies on.
sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

bool validPort(long long port) { return port >= 1 && port <= 65535; }

std::vector<std::string> sshArguments(const Route& route, int localPort, int remotePort,
                                      const std::vector<std::string>& options) {
  auto argv = ssh::argv(route.settings, route.target, "");
  std::vector<std::string> forward = {"-N", "-o", "ExitOnForwardFailure=yes", "-L",
                                      fmt::format("127.0.0.1:{}:127.0.0.1:{}", localPort, remotePort)};
  forward.insert(forward.end(), options.begin(), options.end());
  // ssh::argv ends with "--" and the destination; everything of ours goes before them.
  argv.insert(std::find(argv.begin(), argv.end(), "--"), forward.begin(), forward.end());
  // start() puts options_.ssh in front instead, so tests can run another program with the same
  // arguments.
  argv.erase(argv.begin());  // the program's own name; Options::ssh says which one runs
  return argv;
}

// A refused connect fails at once; EINPROGRESS waits for writability, and SO_ERROR then tells
// whether the handshake completed; a poll timeout or error leaves false.
bool acceptsConnections(int port, std::chrono::milliseconds timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a = loopback(port);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

// Tries the wanted port, then 0 for a system-chosen one; the socket is closed before returning, so
// the port is only known free at that moment, which open() copes with by retrying.
Result<int> chooseLocalPort(int wanted) {
  for (int attempt : {wanted, 0}) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(Error{std::string("socket: ") + std::strerror(errno)});
    sockaddr_in a = loopback(attempt);
    socklen_t len = sizeof a;
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    if (port > 0) return port;
  }
  return std::unexpected(Error{"no free local port"});
}

Tunnels::~Tunnels() { closeAll(); }

// The pipe is close-on-exec so other children do not inherit it, and its read end is non-blocking
// for drain(); the write end becomes ssh's standard error and is closed here at once, so the read
// end sees EOF when ssh exits. The returned Tunnel owns the read end.
Result<Tunnels::Tunnel> Tunnels::start(const Route& route, int localPort, int remotePort) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error{std::string("pipe: ") + std::strerror(errno)});
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::vector<std::string> argv = {options_.ssh};
  auto args = sshArguments(route, localPort, remotePort, options_.extraOptions);
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions so;
  so.stderrFd = fds[1];
  // ssh leads its own process group, which lets stop(), take() and closeAll() signal it and
  // anything it starts with kill(-pid).
  so.newSession = true;
  auto pid = spawnProcess(argv, so);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(Error{"could not run ssh: " + pid.error().text});
  }
  return Tunnel{*pid, localPort, fds[0]};
}

// Static and touching no table, so it is called without mu_; a direct forward (pid -1) only has
// its descriptor closed. SIGTERM, then checks every 10 ms; after 500 ms SIGKILL and a blocking
// waitpid.
void Tunnels::stop(Tunnel& t) {
  if (t.pid > 0) {
    ::kill(-t.pid, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    while (!exited(t.pid)) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-t.pid, SIGKILL);
        ::waitpid(t.pid, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  t.pid = -1;
  closeFd(t.errFd);
}

// An open in progress is marked cancelled and its ssh sent SIGTERM, so the worker's wait in open()
// sees it exit and ends with the cancellation error.
std::optional<Tunnels::Tunnel> Tunnels::take(const Key& key) {
  std::lock_guard lock(mu_);
  if (auto o = opening_.find(key); o != opening_.end()) {
    cancelled_.insert(key);
    // The ssh of an open in progress ends now; the worker waiting on it sees it gone.
    if (o->second > 0) ::kill(-o->second, SIGTERM);
  }
  auto it = tunnels_.find(key);
  if (it == tunnels_.end()) return std::nullopt;
  Tunnel t = it->second;
  tunnels_.erase(it);
  return t;
}

// The entry holds -1 until running() stores ssh's pid; a cancellation left over from an earlier
// open of the same key is cleared.
bool Tunnels::begin(const Key& key) {
  std::lock_guard lock(mu_);
  if (closed_ || opening_.count(key) > 0) return false;
  opening_[key] = -1;
  cancelled_.erase(key);
  return true;
}

// Does nothing when the entry is gone, which happens only after the open itself has ended.
void Tunnels::running(const Key& key, pid_t pid) {
  std::lock_guard lock(mu_);
  if (auto o = opening_.find(key); o != opening_.end()) o->second = pid;
}

bool Tunnels::settle(const Key& key, const Tunnel& t) {
  std::lock_guard lock(mu_);
  opening_.erase(key);
  // closeAll() having run counts as a cancellation too, so nothing enters the table after shutdown
  // began.
  const bool cancelled = cancelled_.erase(key) > 0 || closed_;
  if (!cancelled) tunnels_[key] = t;
  return !cancelled;
}

// The replaced forward of the same port, if any, is taken out of the table without cancelling this open.
std::optional<Tunnels::Tunnel> Tunnels::replaced(const Key& key) {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find(key);
  if (it == tunnels_.end()) return std::nullopt;
  Tunnel t = it->second;
  tunnels_.erase(it);
  return t;
}

// Order: begin() claims the key, the old forward is stopped, then up to two tries of choose,
// start, running() and polling, ending in settle() or fail(); every return path clears opening_.
Result<Opened> Tunnels::open(const std::string& hostId, const Route& route, int remotePort,
                             std::optional<int> preferredLocal) {
  if (!validPort(remotePort)) return std::unexpected(Error{"port must be a number from 1 to 65535"});
  const Key key{hostId, remotePort};
  if (!begin(key)) return std::unexpected(Error{fmt::format("the forward of port {} is already being opened", remotePort)});
  if (auto old = replaced(key)) stop(*old);
  auto fail = [&](std::string text) -> Result<Opened> {
    std::lock_guard lock(mu_);
    opening_.erase(key);
    cancelled_.erase(key);
    return std::unexpected(Error{std::move(text)});
  };
  // A port taken between the choice and ssh's bind fails the forward at once; one more try takes another.
  std::string lastError;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // First try: preferredLocal when given, else remotePort; a retry uses remotePort. With 8080
    // preferred but taken, chooseLocalPort falls back to a system-chosen port.
    auto local = chooseLocalPort(attempt == 0 && preferredLocal ? *preferredLocal : remotePort);
    if (!local) return fail(local.error().text);
    auto tunnel = start(route, *local, remotePort);
    if (!tunnel) return fail(tunnel.error().text);
    running(key, tunnel->pid);
    const auto deadline = std::chrono::steady_clock::now() + options_.readyTimeout;
    for (;;) {
      // Exit is checked before connecting, so another program listening on the port is not taken
      // for this forward once ssh has died.
      if (exited(tunnel->pid)) {
        std::string said = lastLine(drain(tunnel->errFd));
        tunnel->pid = -1;
        closeFd(tunnel->errFd);
        lastError = said.empty() ? "ssh ended before the forward was ready" : "ssh: " + said;
        break;
      }
      if (acceptsConnections(*local, kPollEvery)) {
        drain(tunnel->errFd);
        // A cancelled open's tunnel is not in the table, so it is stopped here.
        if (!settle(key, *tunnel)) {
          stop(*tunnel);
          return std::unexpected(Error{fmt::format("the forward of port {} was closed while it was being opened", remotePort)});
        }
        return Opened{remotePort, *local};
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop(*tunnel);
        // The timeout is shown in whole seconds: 15000 ms gives "15 s", 1500 ms gives "1 s".
        return fail(fmt::format("the forward of port {} did not accept connections within {} s", remotePort,
                                options_.readyTimeout.count() / 1000));
      }
      std::this_thread::sleep_for(kPollEvery);
    }
    bool cancelled;
    {
      std::lock_guard lock(mu_);
      cancelled = cancelled_.count(key) > 0 || closed_;
    }
    if (cancelled) return fail(fmt::format("the forward of port {} was closed while it was being opened", remotePort));
    // Only a failure naming "forwarding" or "Address already in use" (a lost race for the local
    // port, fatal because of ExitOnForwardFailure) is retried; any other ssh complaint ends the
    // open.
    if (lastError.find("forwarding") == std::string::npos && lastError.find("Address already in use") == std::string::npos)
      break;
  }
  return fail(lastError);
}

// The local port is checked once; the entry has pid -1 and errFd -1, so reap() keeps it and stop()
// has nothing to end. It does not go through begin().
Result<Opened> Tunnels::openDirect(const std::string& hostId, int remotePort) {
  if (!validPort(remotePort)) return std::unexpected(Error{"port must be a number from 1 to 65535"});
  if (!acceptsConnections(remotePort, std::chrono::seconds(2)))
    return std::unexpected(Error{fmt::format("nothing accepts connections on port {} of this computer", remotePort)});
  const Key key{hostId, remotePort};
  std::optional<Tunnel> old;
  {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(Error{"the control plane is stopping"});
    if (auto it = tunnels_.find(key); it != tunnels_.end()) old = it->second;
    // Overwrites any forward of the same key; the old ssh is stopped after mu_ is released.
    tunnels_[key] = Tunnel{-1, remotePort, -1};
  }
  if (old) stop(*old);
  return Opened{remotePort, remotePort};
}

bool Tunnels::close(const std::string& hostId, int remotePort) {
  auto t = take({hostId, remotePort});
  if (!t) return false;
  stop(*t);
  return true;
}

// Keys are gathered under mu_ and taken one by one; a key in both maps is listed twice, and the
// second take() finds nothing.
void Tunnels::closeHost(const std::string& hostId) {
  std::vector<Key> keys;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, _] : tunnels_)
      if (key.first == hostId) keys.push_back(key);
    for (const auto& [key, _] : opening_)
      if (key.first == hostId) keys.push_back(key);
  }
  for (const auto& key : keys)
    if (auto t = take(key)) stop(*t);
}

std::vector<std::pair<std::string, int>> Tunnels::reap() {
  std::lock_guard lock(mu_);
  std::vector<std::pair<std::string, int>> gone;
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    Tunnel& t = it->second;
    // Kept drained so a chatty ssh never blocks on a full pipe.
    drain(t.errFd);
    if (t.pid > 0 && exited(t.pid)) {
      t.pid = -1;
      closeFd(t.errFd);
      gone.push_back(it->first);
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

bool Tunnels::has(const std::string& hostId, int remotePort) const {
  std::lock_guard lock(mu_);
  return tunnels_.count({hostId, remotePort}) > 0;
}

Result<> Tunnels::resume(const std::string& hostId, const Route& route, int remotePort, int localPort) {
  if (!validPort(remotePort) || !validPort(localPort)) return std::unexpected(Error{"port out of range"});
  // Stops a current forward of the same port, and cancels an open of it, before starting the new
  // ssh.
  close(hostId, remotePort);
  auto tunnel = start(route, localPort, remotePort);
  if (!tunnel) return std::unexpected(tunnel.error());
  std::lock_guard lock(mu_);
  tunnels_[{hostId, remotePort}] = *tunnel;
  return {};
}

std::optional<pid_t> Tunnels::processOf(const std::string& hostId, int remotePort) const {
  std::lock_guard lock(mu_);
  auto it = tunnels_.find({hostId, remotePort});
  if (it == tunnels_.end() || it->second.pid <= 0) return std::nullopt;
  return it->second.pid;
}

void Tunnels::closeAll() {
  std::map<Key, Tunnel> all;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    all.swap(tunnels_);
    // Opens still waiting on a worker end with their ssh.
    for (const auto& [key, pid] : opening_) {
      cancelled_.insert(key);
      if (pid > 0) ::kill(-pid, SIGTERM);
    }
  }
  // Everything is told at once so that shutdown waits one grace period, not one per forward.
  for (auto& [_, t] : all)
    if (t.pid > 0) ::kill(-t.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (auto& [_, t] : all) {
    // Waits on each forward only until the shared deadline; after it, the loop no longer sleeps.
    while (t.pid > 0 && !exited(t.pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // For an ssh still running past the deadline, stop() sends SIGTERM again and waits up to
    // another 500 ms before SIGKILL.
    stop(t);
  }
}

}  // namespace mavo::cp::forwards
