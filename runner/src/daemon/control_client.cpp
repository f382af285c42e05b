// Control messages to supervisors over their Unix sockets; nothing is ever read back.
#include "daemon/control_client.hpp"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "mavo/common/fs.hpp"
#include "model/model.hpp"
#include "store/store.hpp"

namespace mavo::daemon {

namespace {

// Bounds the dial and also sets the send timeout, which is counted in whole seconds (2 s).
constexpr int ControlTimeoutMs = 2000;

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of
// SIGPIPE. EAGAIN here means SO_SNDTIMEO ran out and is reported as a timeout.
Result<> sendLine(int fd, const std::string& line) {
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return fail("write session supervisor: i/o timeout");
      return fail("write session supervisor: " + errnoText(errno));
    }
    off += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

Result<int> dialControlSocket(const std::string& path, int timeoutMs) {
  struct stat st {};
  // lstat does not follow a symbolic link, so the path itself must be a socket owned by this
  // process's user.
  if (::lstat(path.c_str(), &st) != 0) return failErrno("dial unix", path, errno);
  if (!S_ISSOCK(st.st_mode)) return fail("dial unix " + path + ": not a socket");
  if (st.st_uid != ::getuid()) return fail("dial unix " + path + ": socket belongs to another user");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path must leave room in sun_path for its NUL terminator.
  if (path.size() >= sizeof addr.sun_path) return fail("dial unix " + path + ": path too long");
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // The socket is non-blocking so connect cannot wait without limit. When a Unix socket's backlog
  // is full, connect fails with EAGAIN, which is retried every 10 ms until the deadline.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return failErrno("socket", path, errno);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) break;
    int e = errno;
    if (e == EINTR) continue;
    if (e == EAGAIN && std::chrono::steady_clock::now() < deadline) {  // listen backlog full
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Waits for writability for up to the full timeoutMs, not only the time remaining, then reads
    // the outcome from SO_ERROR.
    if (e == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, timeoutMs);
      int soErr = 0;
      socklen_t len = sizeof soErr;
      if (n == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) == 0 && soErr == 0) break;
      ::close(fd);
      return n == 0 ? fail("dial unix " + path + ": i/o timeout") : failErrno("dial unix", path, soErr ? soErr : EIO);
    }
    ::close(fd);
    return e == EAGAIN ? fail("dial unix " + path + ": i/o timeout") : failErrno("dial unix", path, e);
  }
  // The socket is made blocking again, with a 2 s send timeout, so each send in sendLine waits at
  // most that long.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  timeval tv{ControlTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Returns the cached fd for the session, or dials one and caches it. The dial happens under
// controlsMu_, so concurrent dials are serialized. fresh tells the caller whether the fd was just
// dialed.
Result<ControlClient::Got> ControlClient::controlConnection(const model::SessionId& sessionId) {
  std::lock_guard lock(controlsMu_);
  if (auto it = controls_.find(sessionId.str()); it != controls_.end()) return Got{it->second, false};
  auto fd = dialControlSocket(store::ControlSocketPath(store::SessionDirectory(dataDir_, sessionId)), ControlTimeoutMs);
  if (!fd) return wrap("connect session supervisor", fd.error());
  controls_[sessionId.str()] = *fd;
  return Got{*fd, true};
}

// A failed send drops the cached fd and tries once more with a new connection. A failure on a
// freshly dialed fd is returned at once, so at most two attempts are made.
Result<> ControlClient::controlSession(const model::SessionId& sessionId, const nlohmann::json& message) {
  std::string line = model::dumpCompact(message) + "\n";
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto conn = controlConnection(sessionId);
    if (!conn) return std::unexpected(conn.error());
    auto w = sendLine(conn->fd, line);
    if (w) return {};
    closeControl(sessionId.str());
    if (conn->fresh) return w;
  }
  // Reached only when both attempts used cached connections.
  return fail("write session supervisor");
}

// The entry is removed under the lock and the fd is closed after the lock is released.
void ControlClient::closeControl(const std::string& sessionId) {
  int fd = -1;
  {
    std::lock_guard lock(controlsMu_);
    auto it = controls_.find(sessionId);
    if (it == controls_.end()) return;
    fd = it->second;
    controls_.erase(it);
  }
  ::close(fd);
}

void ControlClient::closeControls() {
  std::map<std::string, int> all;
  {
    std::lock_guard lock(controlsMu_);
    // Swapping takes every fd out under the lock; they are closed after it is released.
    all.swap(controls_);
  }
  for (auto& [_, fd] : all) ::close(fd);
}

}  // namespace mavo::daemon
