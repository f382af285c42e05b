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
#include <thread>

#include <fmt/core.h>

#include "mavo/common/process.hpp"

namespace mavo::cp::forwards {

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(50);
constexpr auto kStopGrace = std::chrono::milliseconds(500);
constexpr std::size_t kMaxErrorBytes = 4096;

bool safeWord(const std::string& s, bool allowColon) {
  if (s.empty() || s.size() > 255 || s.front() == '-') return false;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-' || c == '@' || c == ',' || c == '%' || c == '+') continue;
    if (allowColon && (c == ':' || c == '[' || c == ']')) continue;
    return false;
  }
  return true;
}

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string drain(int fd) {
  std::string out;
  if (fd < 0) return out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxErrorBytes) out.erase(0, out.size() - kMaxErrorBytes);
  }
  return out;
}

// ssh's useful complaint is its last non-empty line.
std::string lastLine(const std::string& text) {
  std::size_t end = text.find_last_not_of("\r\n ");
  if (end == std::string::npos) return {};
  std::size_t start = text.find_last_of('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end - start + 1);
}

bool exited(pid_t pid) {
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  return r == pid || (r < 0 && errno == ECHILD);
}

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

bool validPort(long long port) { return port >= 1 && port <= 65535; }

Result<> validateDestination(const Destination& d) {
  if (!safeWord(d.alias, false)) return std::unexpected(Error{"the machine's alias cannot be used with ssh"});
  if (!safeWord(d.hostname, true)) return std::unexpected(Error{"the machine's hostname cannot be used with ssh"});
  if (d.user && !safeWord(*d.user, false)) return std::unexpected(Error{"the machine's user name cannot be used with ssh"});
  if (d.proxyJump && !safeWord(*d.proxyJump, true))
    return std::unexpected(Error{"the machine's jump host cannot be used with ssh"});
  if (!validPort(d.port)) return std::unexpected(Error{"the machine's ssh port is out of range"});
  return {};
}

std::vector<std::string> sshArguments(const Destination& d, int localPort, int remotePort,
                                      const std::vector<std::string>& options) {
  std::vector<std::string> argv = {
      "-N", "-T",
      "-o", "BatchMode=yes",
      "-o", "ConnectTimeout=10",
      "-o", "StrictHostKeyChecking=accept-new",
      "-o", "ExitOnForwardFailure=yes",
      "-o", "ServerAliveInterval=15",
      "-o", "ServerAliveCountMax=3",
      "-o", "HostName=" + d.hostname,
      "-p", std::to_string(d.port),
      "-L", fmt::format("127.0.0.1:{}:127.0.0.1:{}", localPort, remotePort),
  };
  if (d.user) argv.insert(argv.end(), {"-l", *d.user});
  if (d.proxyJump) argv.insert(argv.end(), {"-J", *d.proxyJump});
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"--", d.alias});
  return argv;
}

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

Result<Tunnels::Tunnel> Tunnels::start(const Destination& d, int localPort, int remotePort) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error{std::string("pipe: ") + std::strerror(errno)});
  ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
  std::vector<std::string> argv = {options_.ssh};
  auto args = sshArguments(d, localPort, remotePort, options_.extraOptions);
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnOptions so;
  so.stderrFd = fds[1];
  so.newSession = true;
  auto pid = spawnProcess(argv, so);
  ::close(fds[1]);
  if (!pid) {
    ::close(fds[0]);
    return std::unexpected(Error{"could not run ssh: " + pid.error().text});
  }
  return Tunnel{*pid, localPort, fds[0]};
}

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

Result<Opened> Tunnels::open(const std::string& hostId, const Destination& d, int remotePort,
                             std::optional<int> preferredLocal) {
  if (!validPort(remotePort)) return std::unexpected(Error{"port must be a number from 1 to 65535"});
  if (auto ok = validateDestination(d); !ok) return std::unexpected(ok.error());
  close(hostId, remotePort);
  // A port taken between the choice and ssh's bind fails the forward at once; one more try takes another.
  std::string lastError;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto local = chooseLocalPort(attempt == 0 && preferredLocal ? *preferredLocal : remotePort);
    if (!local) return std::unexpected(local.error());
    auto tunnel = start(d, *local, remotePort);
    if (!tunnel) return std::unexpected(tunnel.error());
    const auto deadline = std::chrono::steady_clock::now() + options_.readyTimeout;
    for (;;) {
      if (exited(tunnel->pid)) {
        std::string said = lastLine(drain(tunnel->errFd));
        tunnel->pid = -1;
        closeFd(tunnel->errFd);
        lastError = said.empty() ? "ssh ended before the forward was ready" : "ssh: " + said;
        break;
      }
      if (acceptsConnections(*local, kPollEvery)) {
        drain(tunnel->errFd);
        tunnels_[{hostId, remotePort}] = *tunnel;
        return Opened{remotePort, *local};
      }
      if (std::chrono::steady_clock::now() > deadline) {
        stop(*tunnel);
        return std::unexpected(Error{fmt::format("the forward of port {} did not accept connections within {} s",
                                                 remotePort, options_.readyTimeout.count() / 1000)});
      }
      std::this_thread::sleep_for(kPollEvery);
    }
    if (lastError.find("forwarding") == std::string::npos && lastError.find("Address already in use") == std::string::npos)
      break;
  }
  return std::unexpected(Error{lastError});
}

Result<Opened> Tunnels::openDirect(const std::string& hostId, int remotePort) {
  if (!validPort(remotePort)) return std::unexpected(Error{"port must be a number from 1 to 65535"});
  if (!acceptsConnections(remotePort, std::chrono::seconds(2)))
    return std::unexpected(Error{fmt::format("nothing accepts connections on port {} of this computer", remotePort)});
  close(hostId, remotePort);
  tunnels_[{hostId, remotePort}] = Tunnel{-1, remotePort, -1};
  return Opened{remotePort, remotePort};
}

bool Tunnels::close(const std::string& hostId, int remotePort) {
  auto it = tunnels_.find({hostId, remotePort});
  if (it == tunnels_.end()) return false;
  stop(it->second);
  tunnels_.erase(it);
  return true;
}

void Tunnels::closeHost(const std::string& hostId) {
  for (auto it = tunnels_.begin(); it != tunnels_.end();) {
    if (it->first.first == hostId) {
      stop(it->second);
      it = tunnels_.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<std::pair<std::string, int>> Tunnels::reap() {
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

bool Tunnels::has(const std::string& hostId, int remotePort) const { return tunnels_.count({hostId, remotePort}) > 0; }

Result<> Tunnels::resume(const std::string& hostId, const Destination& d, int remotePort, int localPort) {
  if (!validPort(remotePort) || !validPort(localPort)) return std::unexpected(Error{"port out of range"});
  if (auto ok = validateDestination(d); !ok) return std::unexpected(ok.error());
  close(hostId, remotePort);
  auto tunnel = start(d, localPort, remotePort);
  if (!tunnel) return std::unexpected(tunnel.error());
  tunnels_[{hostId, remotePort}] = *tunnel;
  return {};
}

std::optional<pid_t> Tunnels::processOf(const std::string& hostId, int remotePort) const {
  auto it = tunnels_.find({hostId, remotePort});
  if (it == tunnels_.end() || it->second.pid <= 0) return std::nullopt;
  return it->second.pid;
}

void Tunnels::closeAll() {
  // Everything is told at once so that shutdown waits one grace period, not one per forward.
  for (auto& [_, t] : tunnels_)
    if (t.pid > 0) ::kill(-t.pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + kStopGrace;
  for (auto& [_, t] : tunnels_) {
    while (t.pid > 0 && !exited(t.pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    stop(t);
  }
  tunnels_.clear();
}

}  // namespace mavo::cp::forwards
