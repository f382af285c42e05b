// Test and benchmark client for the control plane: one-shot HTTP requests and WebSocket connections.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mavo/common/error.hpp"

namespace mavo::cptest {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  std::string body;
  std::map<std::string, std::string> headers;  // names in lower case
};

// One request on a fresh loopback connection; "Host: 127.0.0.1:PORT" unless headers name another.
Result<HttpReply> httpRequest(std::uint16_t port, const std::string& method, const std::string& target,
                              const std::string& body = {}, const Headers& headers = {});

// A WebSocket to 127.0.0.1. Frames are read on a background thread into a queue.
class WsClient {
 public:
  // A refused handshake fails with "status NNN".
  // `deflate` asks for permessage-deflate, as browsers do.
  static Result<std::unique_ptr<WsClient>> connect(std::uint16_t port, const std::string& path,
                                                   const Headers& headers = {}, bool deflate = false);
  // Bytes this socket has received from the network so far (frames, headers, handshake), by the kernel's count.
  std::uint64_t wireBytesReceived() const;
  ~WsClient();
  void send(std::string text);
  // The next text frame; nullopt after the timeout or once the connection has ended and the queue is empty.
  std::optional<std::string> receive(std::chrono::milliseconds timeout);
  // True once the server closed the connection (or it failed).
  bool closed() const;
  // Waits up to the timeout for the connection to end.
  bool waitClosed(std::chrono::milliseconds timeout);
  void close();
  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// A bare loopback WebSocket echo server: the baseline the relay is measured against.
class EchoServer {
 public:
  EchoServer();
  ~EchoServer();
  std::uint16_t port() const;
  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace mavo::cptest
