/*
 * A process becomes the single instance by taking an exclusive flock on instance.lock in the data
 * directory. It then replaces any leftover instance.sock and listens on it. A later launch that
 * cannot get the lock calls askToRaise: it connects, sends "raise\n" and waits for "ok\n". The
 * holder's acceptRaiseRequest answers only peers with its own effective uid. Both sides reach the
 * socket through /proc/self/fd of an O_PATH descriptor on the directory, so that descriptor must
 * stay open while the address is used.
 */
#include "single_instance.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "mavo/common/fs.hpp"

namespace mavo::desktop {
namespace {

constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
constexpr std::string_view kRaise = "raise\n";
constexpr std::string_view kDone = "ok\n";

// The socket is named through the directory's descriptor, so a deep data directory never exceeds the
// 108 bytes a socket address holds.
struct SocketAddress {
  // The descriptor the socket path goes through. It is closed by the destructor, so the struct is
  // handed out in a unique_ptr to keep a single owner.
  int dirFd = -1;
  sockaddr_un addr{};
  ~SocketAddress() {
    if (dirFd >= 0) ::close(dirFd);
  }
};

Result<std::unique_ptr<SocketAddress>> socketAddress(const std::string& dir) {
  auto a = std::make_unique<SocketAddress>();
  a->dirFd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (a->dirFd < 0) return failErrno("open", dir, errno);
  a->addr.sun_family = AF_UNIX;
  // The result looks like "/proc/self/fd/7/instance.sock", which stays short however deep dir is.
  std::string path = "/proc/self/fd/" + std::to_string(a->dirFd) + "/" + kSocketName;
  std::memcpy(a->addr.sun_path, path.c_str(), path.size() + 1);
  return a;
}

void setTimeouts(int fd, std::chrono::milliseconds limit) {
  // Splits milliseconds into seconds and microseconds. For example, 200 ms gives {0, 200000} and
  // 1500 ms gives {1, 500000}.
  timeval tv{static_cast<time_t>(limit.count() / 1000), static_cast<suseconds_t>((limit.count() % 1000) * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // With MSG_NOSIGNAL, a peer that has closed gives an error instead of SIGPIPE. A return of
    // zero is also treated as failure.
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until a line feed, the peer closes, or the socket's time limit.
std::string readLine(int fd) {
  std::string got;
  char c;
  // At most 64 bytes are read, so a peer cannot grow the line without bound.
  while (got.size() < 64) {
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += c;
    if (c == '\n') break;
  }
  return got;
}

}  // namespace

// Closing lockFd_ releases the flock. The socket file stays behind, and the next claim unlinks it.
InstanceLock::~InstanceLock() {
  ::close(listenFd_);
  ::close(lockFd_);
}

Result<std::optional<std::unique_ptr<InstanceLock>>> InstanceLock::claim(const std::string& dir) {
  if (auto made = makeDirs(dir, 0700); !made) return std::unexpected(made.error());
  std::string lockPath = joinPath(dir, kLockName);
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return failErrno("open", lockPath, errno);
  // LOCK_NB returns at once. EWOULDBLOCK means a live holder exists, which is a normal nullopt,
  // not an error.
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::close(lockFd);
    if (e == EWOULDBLOCK) return std::optional<std::unique_ptr<InstanceLock>>();
    return failErrno("flock", lockPath, e);
  }
  auto address = socketAddress(dir);
  if (!address) {
    ::close(lockFd);
    return std::unexpected(address.error());
  }
  // Whoever held the lock before us is gone; its socket file is stale.
  ::unlinkat((*address)->dirFd, kSocketName, 0);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The umask is process-wide. It is narrowed only around bind, so the socket file is created
  // usable by the owner alone.
  mode_t old = ::umask(0077);
  bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&(*address)->addr), sizeof(sockaddr_un)) == 0;
  ::umask(old);
  if (!bound || ::listen(fd, 8) != 0) {
    int e = errno;
    // errno is read before close. It comes from socket, bind or listen, whichever failed first.
    if (fd >= 0) ::close(fd);
    ::close(lockFd);
    return failErrno("listen", joinPath(dir, kSocketName), e);
  }
  // The constructor is private, so make_unique cannot be used.
  return std::optional<std::unique_ptr<InstanceLock>>(std::unique_ptr<InstanceLock>(new InstanceLock(lockFd, fd)));
}

bool InstanceLock::acceptRaiseRequest() {
  // Blocks when nothing is pending, so callers wait for listenFd to be readable first.
  int c = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return false;
  ucred peer{};
  socklen_t len = sizeof peer;
  // A peer with another uid gets no reply and is not read from, because ours short-circuits
  // readLine.
  bool ours = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &peer, &len) == 0 && peer.uid == ::geteuid();
  setTimeouts(c, std::chrono::milliseconds(200));
  bool raise = ours && readLine(c) == kRaise;
  // A failed reply does not change the result; the raise still happens.
  if (raise) (void)sendAll(c, kDone);
  ::close(c);
  return raise;
}

Result<> askToRaise(const std::string& dir, std::chrono::milliseconds limit) {
  auto address = socketAddress(dir);
  if (!address) return std::unexpected(address.error());
  // The deadline is checked after each attempt, so even a zero limit makes one attempt.
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string why = "no answer";
  // The first instance may hold the lock a moment before it listens.
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return failErrno("socket", "", errno);
    setTimeouts(fd, limit);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&(*address)->addr), sizeof(sockaddr_un)) == 0) {
      bool done = sendAll(fd, kRaise) && readLine(fd) == kDone;
      ::close(fd);
      if (done) return {};
      why = "the running instance did not answer";
    } else {
      // errno is captured before close.
      why = errnoText(errno);
      ::close(fd);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // why holds the reason from the last attempt only.
  return fail("another instance holds " + dir + " but could not be reached: " + why);
}

}  // namespace mavo::desktop
