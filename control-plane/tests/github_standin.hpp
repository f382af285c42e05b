// A small loopback stand-in for GitHub's device-flow and REST endpoints: one thread, one connection at a
// time, answers from a handler the test supplies, and a record of every request it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace mavo::cptest {

// One recorded request. authorization is the header's value after its name, and body is what
// followed the headers.
struct SeenRequest {
  std::string method, target, authorization, body;
};

struct CannedAnswer {
  // A response the handler returns. A non-empty link is sent as a Link header.
  CannedAnswer(int s, std::string b, std::string l = {}) : status(s), body(std::move(b)), link(std::move(l)) {}
  int status = 200;
  std::string body;
  std::string link;  // a Link header when not empty
};

class GithubStandIn {
 public:
  using Handler = std::function<CannedAnswer(const SeenRequest&)>;
  // Port zero lets the kernel pick a free port, reported by getsockname; serving starts at once on
  // the thread.
  explicit GithubStandIn(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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
  // serve checks stop_ at least every 50 ms. join precedes close, so the thread never polls a
  // closed descriptor.
  ~GithubStandIn() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Returns a copy taken under the lock, so the test can read it while requests keep arriving.
  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms poll timeout bounds how long a stop request waits.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // A client that stops sending unblocks the read within five seconds, so one connection
      // cannot hold the only thread forever.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      answer(c);
      ::close(c);
    }
  }
  // Reads until the blank line that ends the headers; a connection that closes first is dropped
  // without an answer or a record.
  void answer(int c) {
    std::string in;
    char buf[4096];
    std::size_t headEnd = std::string::npos;
    while ((headEnd = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    SeenRequest req;
    std::string head = in.substr(0, headEnd);
    // The request line splits at its first two spaces into method and target.
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    req.method = head.substr(0, sp1);
    req.target = head.substr(sp1 + 1, sp2 - sp1 - 1);
    std::size_t length = 0;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
      auto next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, (next == std::string::npos ? head.size() : next) - pos - 2);
      std::string lower = line;
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      // "content-length:" is 15 characters; the remainder's leading space is skipped by stoul. For
      // "authorization:", 14 characters, index 15 also skips one following space.
      if (lower.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
      if (lower.rfind("authorization:", 0) == 0) req.authorization = line.substr(15);
      pos = next;
    }
    // Bytes read past the headers are already the start of the body.
    req.body = in.substr(headEnd + 4);
    // Keeps reading until Content-Length bytes arrive or the peer stops.
    while (req.body.size() < length) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      req.body.append(buf, static_cast<std::size_t>(n));
    }
    {
      // The request is recorded before the handler runs, so it is in seen() even when the answer
      // cannot be written.
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    CannedAnswer a = handler_(req);
    // Connection: close matches the one request per connection that serve handles.
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
    if (!a.link.empty()) out += "Link: " + a.link + "\r\n";
    out += "\r\n" + a.body;
    std::size_t off = 0;
    // Loops because write may send only part of the response.
    while (off < out.size()) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // the one thread that serves; seen_ is shared with the test under mu_
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace mavo::cptest
