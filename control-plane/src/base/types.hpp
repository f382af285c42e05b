// The plain records that pass between the network layer and the application logic.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mavo::cp {

struct HttpRequest {
  std::string method;                         // upper case
  std::string target;                         // as sent: path and query
  std::map<std::string, std::string> headers; // names in lower case
  std::string body;
  std::string header(const std::string& lowerName) const {
    auto it = headers.find(lowerName);
    return it == headers.end() ? std::string() : it->second;
  }
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Slow work (ssh to a machine, a probe, an install): when set, the server runs it on a worker thread and its
  // answer replaces this one, keeping these headers. The event loop never waits for a machine.
  std::function<HttpResponse()> deferred;
  // Set by deferred work on its answer: what must happen on the event loop once it is done (telling clients of
  // a change); runs there just before the answer is sent.
  std::function<void()> then;
  // The share of the slow-work pool deferred work counts against: its kind ("ssh", "forwards", …) and the
  // machine it waits on, so that one stuck machine, or one kind of work, cannot take every worker.
  std::string workKind, workMachine;
};

// One accepted WebSocket as the application sees it. Touched only on the event loop thread.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text frame; frames leave in order, one write in flight. `stream` names the terminal the frame
  // belongs to (empty for anything else), so one terminal's backlog can be measured and dropped alone.
  virtual void send(std::string text, std::string_view stream = {}) = 0;
  // Queues a close frame behind what is already queued; further sends are dropped.
  virtual void close(std::uint16_t code, std::string reason) = 0;
  // Bytes queued and not yet written: the measure of a slow reader.
  virtual std::size_t queuedBytes() const = 0;
  virtual std::size_t queuedBytes(std::string_view stream) const = 0;
  // Bytes written to the socket since it opened: progress of the reader.
  virtual std::uint64_t writtenBytes() const = 0;
  // Forgets the queued frames of one stream, except one already being written.
  virtual void dropQueued(std::string_view stream) = 0;
  // The largest message read from now on; a larger one closes the socket.
  virtual void setFrameLimit(std::size_t) {}
};

enum class SocketKind { Runner, Client };

// The application's answer to a WebSocket upgrade request.
struct Upgrade {
  bool accepted = false;
  SocketKind kind = SocketKind::Client;
  std::string runnerId;   // for runner sockets: the authenticated runner
  HttpResponse refusal;   // when not accepted
};

}  // namespace mavo::cp
