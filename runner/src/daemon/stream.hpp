// Terminal streaming: replays the tail of a session's raw.log, marks where live output begins, then
// follows the file; plus the per-connection registry of running streams.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <thread>

#include "mavo/common/error.hpp"
#include "model/model.hpp"

namespace mavo::daemon {

inline constexpr std::int64_t ReplayBytes = 256 * 1024;
inline constexpr std::size_t TerminalChunkBytes = 64 * 1024;
inline constexpr std::chrono::milliseconds TerminalPollInterval{40};

// Hands one envelope to the connection's bounded outgoing queue, blocking while it is full (the stream's
// back-pressure). Returns false, dropping the envelope, when `stop` fires or the connection is gone first;
// it must wake on `stop`.
using EnvelopeSender = std::function<bool(model::Envelope, std::stop_token)>;

// Streams `path` from `offset` (negative: the last 256 KiB) as "terminal.data" chunks of at most 64 KiB,
// then "terminal.live" after the first pass, then new bytes every 40 ms, until `stop`. Waits for a file
// that does not exist yet; restarts 256 KiB before the end when the file shrank below the offset.
void tailTerminal(const std::string& runnerId, const std::string& sessionId, const std::string& path,
                  std::int64_t offset, const EnvelopeSender& send, std::stop_token stop);

// The connection's running streams, at most one per session. Touched only by the connection's event loop.
// Each stream is a thread; stopping one wakes it (also from a full queue) and joins it, so nothing of an
// old stream is queued after detach, re-attach or stopAll returns.
class TerminalStreams {
 public:
  TerminalStreams(std::string runnerId, std::string dataDir, EnvelopeSender send);
  ~TerminalStreams();  // stopAll
  TerminalStreams(const TerminalStreams&) = delete;
  TerminalStreams& operator=(const TerminalStreams&) = delete;

  // "terminal.attach": replaces the session's stream with one from `fromOffset` (-1: the default replay)
  // on <dataDir>/sessions/<id>/raw.log. Fails with "invalid session ID".
  Result<> attach(const std::string& sessionId, std::int64_t fromOffset);
  // "terminal.detach": stops the session's stream if there is one.
  void detach(const std::string& sessionId);
  // At the end of the connection.
  void stopAll();
  bool streaming(const std::string& sessionId) const { return streams_.contains(sessionId); }

 private:
  const std::string runnerId_;
  const std::string dataDir_;
  const EnvelopeSender send_;
  std::map<std::string, std::jthread> streams_;
};

}  // namespace mavo::daemon
