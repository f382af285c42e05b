// The real control plane as a child process on a free loopback port, with a throwaway data directory, plus
// a loopback HTTP CONNECT proxy for the proxied connection test.
#pragma once

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "mavo/common/ids.hpp"
#include "mavo/common/process.hpp"
#include "testutil.hpp"

namespace mavo::testing {

// Polls pred every 50 ms until it holds or the limit passes; answers its last value.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Checking pred once more after the deadline means a condition that turns true just as the limit
  // passes still counts.
  return pred();
}

// Leaves sin_port at zero so the kernel picks an unused loopback port, reads it back with
// getsockname, and releases the socket before returning so the caller can bind the port itself.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Used by ControlPlane::start to tell when the spawned server has begun listening.
inline bool canConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

struct HttpReply {
  long status = 0;
  nlohmann::json body;
};

// libcurl write callback: each chunk is appended to the std::string given as WRITEDATA, and
// returning the full size*n tells curl every byte was taken.
inline size_t appendTo(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Each instance owns a TempDir that serves as the server's data directory, HOME and log location.
// token_ is created once, so stop() followed by start(samePort) brings back a server with the same
// token, data and URL, as the outage test needs.
class ControlPlane {
 public:
  // dir_ and token_ are declared before port_, so both exist when start runs in the body.
  ControlPlane() : token_(newId()) { start(freePort()); }
  ~ControlPlane() { stop(); }

  void start(int port) {
    port_ = port;
    std::vector<std::string> env = environment();
    env.push_back("CONTROL_PLANE_HOST=127.0.0.1");
    env.push_back("CONTROL_PLANE_PORT=" + std::to_string(port_));
    env.push_back("CONTROL_PLANE_TOKEN=" + token_);
    env.push_back("CONTROL_PLANE_PUBLIC_URL=" + url());
    // Opened for appending so a restarted server adds to the same log; the parent closes its
    // descriptor right after the spawn, whether or not it succeeded.
    int log = ::open((dir_ / "control-plane.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    SpawnOptions opts;
    opts.env = env;
    opts.stdoutFd = log;
    opts.stderrFd = log;
    auto pid = spawnProcess({MAVO_CONTROL_PLANE_BINARY}, opts);
    ::close(log);
    if (!pid) throw std::runtime_error(pid.error().text);
    pid_ = *pid;
    // Waits at most 400 × 20 ms = 8 s for the port to accept; if it never does, start still
    // returns and later requests report status 0.
    for (int i = 0; i < 400 && !canConnect(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The reset to -1 makes a second call a no-op, as when the destructor runs after an explicit
  // stop().
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  std::string log() const { return slurp(dir_ / "control-plane.log"); }

  // A registration token for a machine record named `alias`.
  std::string mint(const std::string& alias) {
    RunOptions opts;
    opts.env = environment();
    auto r = runCommand({MAVO_CONTROL_PLANE_BINARY, "registration-token", "--alias", alias}, opts);
    if (!r || r->exitCode != 0) throw std::runtime_error("mint failed: " + (r ? r->err : r.error().text));
    std::string t = r->out;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }

  // Sends body only when it is not null. NOPROXY "*" keeps these requests direct even while
  // http_proxy is set by the proxy test. A transport failure leaves status at 0.
  HttpReply request(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    CURL* c = curl_easy_init();
    std::string out, payload = body.is_null() ? "" : body.dump(), target = url() + path;
    std::string auth = "Authorization: Bearer " + token_;
    curl_slist* h = curl_slist_append(nullptr, auth.c_str());
    h = curl_slist_append(h, "Content-Type: application/json");
    curl_easy_setopt(c, CURLOPT_URL, target.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!payload.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, appendTo);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 10L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    HttpReply reply;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(h);
    curl_easy_cleanup(c);
    // Parsing without exceptions turns an empty or non-JSON reply into a discarded value instead
    // of throwing.
    reply.body = nlohmann::json::parse(out, nullptr, false);
    return reply;
  }

 private:
  std::vector<std::string> environment() const {
    return {"CONTROL_PLANE_DATA_DIR=" + dir_.str(), "HOME=" + dir_.str(), "MAVO_TEST_HOME=" + dir_.str(),
            "PATH=/usr/bin:/bin"};
  }

  TempDir dir_;
  std::string token_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Tunnels every CONNECT it is asked for and counts them.
class ConnectProxy {
 public:
  // Listens on a kernel-chosen loopback port and starts the accept loop on its own thread.
  ConnectProxy() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ConnectProxy() {
    // Setting stop_ first lets serve and every tunnel leave within one 50 ms poll. serve is joined
    // before tunnels_ is walked because only serve appends to that vector.
    stop_ = true;
    thread_.join();
    for (auto& t : tunnels_) t.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int tunnels() const { return count_.load(); }
  std::string lastTarget() {
    std::lock_guard lock(mu_);
    return target_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout is what lets the loop notice stop_.
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) tunnels_.emplace_back([this, c] { tunnel(c); });
    }
  }
  void tunnel(int c) {
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(c, &ch, 1) == 1) head += ch;
    auto sp = head.find(' '), sp2 = head.find(' ', sp + 1);
    if (!head.starts_with("CONNECT ") || sp2 == std::string::npos) return (void)::close(c);
    std::string target = head.substr(sp + 1, sp2 - sp - 1);
    {
      std::lock_guard lock(mu_);
      target_ = target;
    }
    // Only the digits after the last colon are used; the host part is ignored and the upstream is
    // always loopback.
    int port = std::stoi(target.substr(target.rfind(':') + 1));
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::write(c, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28);
      ::close(s);
      ::close(c);
      return;
    }
    // Counted only once the upstream connection succeeded, so a 502 does not count as a tunnel.
    ++count_;
    const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    ::write(c, ok, sizeof ok - 1);
    char buf[16384];
    while (!stop_) {
      pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) continue;
      bool done = false;
      for (int i = 0; i < 2; ++i) {
        // Hang-ups and errors are read too, so read returns 0 or -1 and ends the tunnel.
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        // End of input, a read error or a short send on either side closes both sockets.
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) done = true;
      }
      if (done) break;
    }
    ::close(s);
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::string target_;
  std::thread thread_;
  std::vector<std::thread> tunnels_;
};

}  // namespace mavo::testing
