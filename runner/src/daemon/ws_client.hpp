// A blocking WebSocket client connection: one reader thread and one writer thread may use it at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/wsurl.hpp"
#include "mavo/common/error.hpp"

namespace mavo::daemon {

class WsConn {
 public:
  virtual ~WsConn() = default;
  // The next text or binary message; an error once the peer closed or the socket failed.
  virtual Result<std::string> read() = 0;
  // Sends one text frame. A peer that takes nothing for WriteTimeout, or a stop request, ends the wait: the
  // socket is torn down and the write fails, so no caller blocks on a peer that stopped reading.
  static constexpr std::chrono::milliseconds WriteTimeout{10000};
  virtual Result<> write(std::string_view text, std::stop_token stop) = 0;
  // Sends a close frame, waiting at most `deadline`; failures are ignored.
  virtual void close(std::uint16_t code, std::string_view reason, std::chrono::milliseconds deadline) = 0;
  // Tears the socket down so a blocked read returns.
  virtual void abort() = 0;
};

struct DialOptions {
  std::string url;  // ws:// or wss://
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds handshakeTimeout{45000};
  std::optional<ProxyTarget> proxy;
};

struct DialError {
  int status = 0;  // the HTTP status when the server answered the upgrade with one
  std::string text;
};

// Opens the connection (through the proxy with CONNECT when one is given), with certificate and host name
// checks for wss. A stop request abandons the attempt.
std::expected<std::unique_ptr<WsConn>, DialError> dialWebSocket(const DialOptions& opts, std::stop_token stop);

struct HttpPost {
  std::string url;  // http:// or https://
  std::string contentType;
  std::string body;
  std::chrono::milliseconds timeout{15000};  // for the whole exchange
  std::size_t maxBody = 1024 * 1024;         // the rest of a longer answer is left unread
};

struct HttpAnswer {
  int status = 0;
  std::string body;
  bool capped = false;  // the body was longer than maxBody
};

// One POST on its own connection, through the proxy the environment names, with the same certificate checks
// as the socket. DialError::status is the answer's status when the failure came after its header.
std::expected<HttpAnswer, DialError> postHttp(const HttpPost& post, std::stop_token stop = {});

}  // namespace mavo::daemon
