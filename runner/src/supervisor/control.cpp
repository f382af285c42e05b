// Control socket server: decodes lines from the daemon and hands each message to Supervisor::handle
// (actions.cpp).
#include "supervisor/control.hpp"

#include <cerrno>
#include <csignal>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "mavo/common/crypto.hpp"
#include "mavo/common/fs.hpp"
#include "supervisor/pty.hpp"
#include "supervisor/session.hpp"
#include "supervisor/tmux.hpp"

namespace mavo::supervisor {

// A JSON null gives an empty message. A missing or null field keeps its default. Any field of the
// wrong type rejects the whole line, and so does cols or rows above 65535: {"cols":70000} gives
// nullopt.
std::optional<ControlMessage> decodeControlMessage(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  ControlMessage m;
  if (j.is_null()) return m;
  auto str = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto u16 = [&](const char* key, std::uint16_t& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    // is_number_unsigned is false for negative numbers and fractions, so -1 or 80.5 are rejected
    // too.
    if (!it->is_number_unsigned() || it->get<std::uint64_t>() > 0xffff) return false;
    out = static_cast<std::uint16_t>(it->get<std::uint64_t>());
    return true;
  };
  if (!str("action", m.action) || !str("text", m.text) || !str("data", m.data) || !u16("cols", m.cols) ||
      !u16("rows", m.rows))
    return std::nullopt;
  return m;
}

// Any file already at the path is unlinked first, because bind fails on a path that exists.
Result<std::unique_ptr<ControlServer>> ControlServer::Open(const std::string& path, Supervisor& sup) {
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // addr is zero-filled, so the path needs one spare byte to keep its terminating NUL.
  if (path.size() >= sizeof addr.sun_path) return fail("listen unix " + path + ": path too long");
  std::copy(path.begin(), path.end(), addr.sun_path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failErrno("socket", path, errno);
  // Created owner-only from the first instant; nothing else runs yet, so the process-wide mask is safe to
  // change here.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Saved at once: umask, listen and close come later, and listen's errno is only used when bind
  // succeeded.
  int bindErr = errno;
  ::umask(old);
  if (rc != 0 || ::listen(fd, 64) != 0) {
    int e = rc != 0 ? bindErr : errno;
    ::close(fd);
    return fail("listen unix " + path + ": " + errnoText(e));
  }
  if (::chmod(path.c_str(), 0600) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return failErrno("chmod", path, e);
  }
  return std::unique_ptr<ControlServer>(new ControlServer(path, fd, sup));
}

ControlServer::~ControlServer() { shutdown(); }

void ControlServer::start() { acceptThread_ = std::thread([this] { acceptLoop(); }); }

// Runs on its own thread until accept fails with something other than EINTR or ECONNABORTED.
// shutdown() causes that failure.
void ControlServer::acceptLoop() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // the listening socket was shut down
    }
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(c);
      return;
    }
    // Threads of connections that ended are joined here, so a long-lived supervisor does not pile them up.
    for (auto it = conns_.begin(); it != conns_.end();) {
      if (it->done) {
        it->thread.join();
        it = conns_.erase(it);
      } else {
        ++it;
      }
    }
    // std::list keeps each element's address while others are added or erased, so the thread can
    // hold &conn. An element is erased only after its thread is joined.
    Conn& conn = conns_.emplace_back();
    conn.fd = c;
    // The fd is closed and done is set under mu_. The next accept joins the thread, and shutdown()
    // can never shut down a closed fd.
    conn.thread = std::thread([this, &conn] {
      serve(conn.fd);
      std::lock_guard l(mu_);
      ::close(conn.fd);
      conn.fd = -1;
      conn.done = true;
    });
  }
}

// Messages are handled one at a time, in arrival order. A line longer than MaxControlLine
// (counting its line feed) ends the connection. At end of input or a read error, a last line
// without a line feed is still decoded.
void ControlServer::serve(int fd) {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    bool eof = n <= 0;
    if (!eof) buf.append(chunk, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      auto nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start + 1 > MaxControlLine) return;
      if (auto msg = decodeControlMessage(std::string_view(buf).substr(start, nl - start))) sup_.handle(*msg);
      start = nl + 1;
    }
    buf.erase(0, start);
    // Example: MaxControlLine bytes with no line feed end the connection.
    if (buf.size() >= MaxControlLine) return;  // no line feed within the limit
    if (eof) {
      if (!buf.empty())
        if (auto msg = decodeControlMessage(buf)) sup_.handle(*msg);
      return;
    }
  }
}

// stopping_ makes a second call a no-op, and acceptLoop closes any connection that arrives
// meanwhile. The accept thread is joined before conns_ is walked, so no new Conn appears. The
// final joins run without mu_, because each connection thread takes mu_ as it ends.
void ControlServer::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  ::unlink(path_.c_str());
  ::shutdown(fd_, SHUT_RDWR);  // wakes accept
  if (acceptThread_.joinable()) acceptThread_.join();
  ::close(fd_);
  {
    std::lock_guard lock(mu_);
    for (auto& c : conns_)
      if (c.fd >= 0) ::shutdown(c.fd, SHUT_RDWR);
  }
  for (auto& c : conns_)
    if (c.thread.joinable()) c.thread.join();
  conns_.clear();
}

}  // namespace mavo::supervisor
