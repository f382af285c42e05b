// A WebSocket client on a bare socket for tests that need what a polite client never does: read slowly (or
// not at all) with a small receive buffer, or send frames a library would refuse (bad UTF-8, binary, garbage).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>

namespace mavo::cptest {

class RawWs {
 public:
  // Connects and completes the handshake; ok() tells whether the server switched protocols.
  RawWs(std::uint16_t port, const std::string& path, int receiveBuffer = 0, const std::string& extraHeaders = {}) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
                            extraHeaders + "\r\n";
    if (!writeAll(req)) return;
    std::string head;
    while (head.find("\r\n\r\n") == std::string::npos) {
      char c;
      if (!readExact(&c, 1, std::chrono::seconds(3))) return;
      head.push_back(c);
    }
    ok_ = head.rfind("HTTP/1.1 101", 0) == 0;
  }
  ~RawWs() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawWs(const RawWs&) = delete;
  RawWs& operator=(const RawWs&) = delete;

  bool ok() const { return ok_; }

  // One masked frame as a client must send it; opcode 1 text, 2 binary, 8 close, 9 ping.
  bool sendFrame(const std::string& payload, std::uint8_t opcode = 1, bool fin = true) {
    std::string f;
    f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
      f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(n >> 8));
      f.push_back(static_cast<char>(n & 0xff));
    } else {
      f.push_back(static_cast<char>(0x80 | 127));
      for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    }
    unsigned char mask[4];
    for (auto& m : mask) m = static_cast<unsigned char>(rng_());
    f.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
    return writeAll(f);
  }

  // Raw bytes, for frames broken on purpose.
  bool sendBytes(const std::string& bytes) { return writeAll(bytes); }

  // The next text or binary message, fragments joined; nullopt on time-out, close or error. Control frames
  // are skipped.
  std::optional<std::string> receive(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string message;
    for (;;) {
      unsigned char h[2];
      if (!readExact(h, 2, left(deadline))) return std::nullopt;
      const int opcode = h[0] & 0x0f;
      std::uint64_t n = h[1] & 0x7f;
      if (n == 126 || n == 127) {
        unsigned char ext[8];
        const std::size_t k = n == 126 ? 2 : 8;
        if (!readExact(ext, k, left(deadline))) return std::nullopt;
        n = 0;
        for (std::size_t i = 0; i < k; ++i) n = (n << 8) | ext[i];
      }
      std::string payload(n, '\0');
      if (n && !readExact(payload.data(), n, left(deadline))) return std::nullopt;
      if (opcode == 8) {
        closed_ = true;
        return std::nullopt;
      }
      if (opcode == 1 || opcode == 2 || opcode == 0) {
        message += payload;
        if (h[0] & 0x80) return message;
      }
    }
  }

  // Reads and discards whatever has arrived, without waiting; notices an ended connection.
  void drain() {
    char buf[65536];
    for (;;) {
      ssize_t r = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (r > 0) continue;
      if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) closed_ = true;
      return;
    }
  }

  // True when the server ended the connection (close frame or EOF) within the timeout.
  bool waitClosed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_ && std::chrono::steady_clock::now() < deadline) receive(left(deadline));
    return closed_;
  }
  bool closed() const { return closed_; }

 private:
  static std::chrono::milliseconds left(std::chrono::steady_clock::time_point deadline) {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return d.count() > 0 ? d : std::chrono::milliseconds(0);
  }

  bool writeAll(const std::string& s) {
    std::size_t done = 0;
    while (done < s.size()) {
      ssize_t w = ::send(fd_, s.data() + done, s.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += static_cast<std::size_t>(w);
    }
    return true;
  }

  bool readExact(void* out, std::size_t n, std::chrono::milliseconds timeout) {
    auto* p = static_cast<char*>(out);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t got = 0;
    while (got < n) {
      pollfd pf{fd_, POLLIN, 0};
      int ms = static_cast<int>(left(deadline).count());
      if (::poll(&pf, 1, ms) <= 0) return false;
      ssize_t r = ::recv(fd_, p + got, n - got, 0);
      if (r <= 0) {
        closed_ = true;
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  bool closed_ = false;
  std::minstd_rand rng_{42};
};

}  // namespace mavo::cptest
