#include "oauth.hpp"

#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <unistd.h>
#include <fcntl.h>
#include <arpa/inet.h>

#include "text.hpp"

namespace mavo::desktop {

const std::string_view kOauthAnswerPage =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
    "<!doctype html><html><title>Mavo</title><body style=\"margin:0;font-family:system-ui;background:#101210;"
    "color:#e9eadf;display:flex;align-items:center;justify-content:center;height:100vh\"><main>"
    "<h1 style=\"font-weight:650\">You're signed in.</h1><p style=\"opacity:.7\">Return to Mavo \xE2\x80\x94 "
    "you can close this tab.</p></main></body></html>\n";

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string decodeQueryValue(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '+') {
      out += ' ';
    } else if (v[i] == '%' && i + 2 < v.size() && hexDigit(v[i + 1]) >= 0 && hexDigit(v[i + 2]) >= 0) {
      out += static_cast<char>(hexDigit(v[i + 1]) * 16 + hexDigit(v[i + 2]));
      i += 2;
    } else {
      out += v[i];
    }
  }
  return replaceInvalidUtf8(out);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::optional<std::string> query_parameter(std::string_view requestLine, std::string_view name) {
  // The request target is the second white-space separated item.
  std::size_t i = 0, item = 0;
  std::string_view target;
  while (i < requestLine.size()) {
    while (i < requestLine.size() && isSpace(requestLine[i])) ++i;
    std::size_t start = i;
    while (i < requestLine.size() && !isSpace(requestLine[i])) ++i;
    // Runs of white space are skipped, so only non-empty items are counted toward the second one.
    if (i > start && ++item == 2) {
      target = requestLine.substr(start, i - start);
      break;
    }
  }
  if (item < 2) return std::nullopt;
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(q + 1);
  // For "GET /cb?code=a%2Fb&state=x HTTP/1.1" and name "code", the first part "code=a%2Fb" matches
  // exactly and "a/b" is answered. Parts without '=' are skipped, and the first match wins.
  for (;;) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (auto eq = part.find('='); eq != std::string_view::npos && part.substr(0, eq) == name)
      return decodeQueryValue(part.substr(eq + 1));
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

OauthCallback callbackFromRequest(std::string_view request) {
  // Only the first line is read; error_description is preferred over error when both are present.
  std::string text = replaceInvalidUtf8(request);
  std::string_view line = text;
  if (auto lf = line.find('\n'); lf != std::string_view::npos) {
    line = line.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  }
  OauthCallback cb;
  cb.code = query_parameter(line, "code");
  cb.error = query_parameter(line, "error_description");
  if (!cb.error) cb.error = query_parameter(line, "error");
  return cb;
}

Result<std::uint16_t> startOauthListener(std::function<void(const OauthCallback&)> emit, OauthListenerOptions options) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail("bind failed: " + errnoText(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port zero lets the kernel choose a free port, which getsockname then reads back.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    int e = errno;
    closeFd(fd);
    return fail("bind failed: " + errnoText(e));
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    closeFd(fd);
    return fail(errnoText(e));
  }
  std::uint16_t port = ntohs(addr.sin_port);

  // The thread owns the listening socket; nothing else in the program knows about it.
  std::thread([fd, emit = std::move(emit), options] {
    auto deadline = std::chrono::steady_clock::now() + options.deadline;
    int flags = ::fcntl(fd, F_GETFL);
    // Non-blocking accept with a 120 ms sleep lets the loop recheck the deadline, so a timeout is
    // noticed within about 120 ms.
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) {
        closeFd(fd);
        emit(OauthCallback{std::nullopt, std::string("timeout")});
        return;
      }
      int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
          std::this_thread::sleep_for(std::chrono::milliseconds(120));
          continue;
        }
        std::string why = errnoText(errno);
        closeFd(fd);
        emit(OauthCallback{std::nullopt, why});
        return;
      }
      closeFd(fd);  // one request only: later connections are refused
      timeval tv{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = ::recv(conn, buf, sizeof buf, 0);
      // Only one receive is made, so the request line must arrive within its first 4096 bytes. A
      // failed or empty read gives a callback with neither code nor error.
      std::string_view request(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
      OauthCallback cb = callbackFromRequest(request);
      std::string_view page = kOauthAnswerPage;
      while (!page.empty()) {
        // MSG_NOSIGNAL keeps a browser that already closed from raising SIGPIPE; partial sends
        // resume and EINTR retries.
        ssize_t w = ::send(conn, page.data(), page.size(), MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        page.remove_prefix(static_cast<std::size_t>(w));
      }
      closeFd(conn);
      emit(cb);
      return;
    }
  }).detach();
  return port;
}

bool isExternalUrlAllowed(std::string_view url) {
  if (url.starts_with("https://")) return true;
  constexpr std::string_view loopback = "http://127.0.0.1:";
  if (!url.starts_with(loopback)) return false;
  std::string_view rest = url.substr(loopback.size());
  std::size_t digits = 0;
  unsigned port = 0;
  while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
    port = port * 10 + static_cast<unsigned>(rest[digits] - '0');
    ++digits;
  }
  if (digits < 1 || digits > 5 || port < 1 || port > 65535) return false;
  return rest.substr(digits) == "/";
}

}  // namespace mavo::desktop
