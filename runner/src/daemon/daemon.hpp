// The runner daemon: one control connection to the control plane until SIGINT or SIGTERM.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "daemon/config.hpp"
#include "daemon/control_client.hpp"
#include "daemon/ws_client.hpp"
#include "mavo/common/error.hpp"
#include "mavo/common/process.hpp"
#include "mavo/common/timefmt.hpp"
#include "model/model.hpp"

namespace mavo::daemon {

using SequenceMap = std::map<std::string, std::uint64_t>;
using OffsetMap = std::map<std::string, std::int64_t>;

// Acknowledgement bookkeeping, persisted as state.json.
struct State {
  SequenceMap acknowledged;
};

// The queues between a connection's tasks (reader, terminal streams) and its event loop, guarded by mu.
// Incoming holds 32 frames and blocks the reader when full; outgoing holds 64 envelopes and blocks the
// producing stream when full (its back-pressure). `done` releases every blocked producer.
class Mailbox {
 public:
  static constexpr std::size_t IncomingCapacity = 32;
  static constexpr std::size_t OutgoingCapacity = 64;

  // False when the connection is done (the frame is dropped).
  bool pushIncoming(model::Envelope env);
  // False when `stop` fired or the connection is done while waiting for room (the envelope is dropped).
  bool pushOutgoing(model::Envelope env, std::stop_token stop);
  void setError(Error err);
  void close();

  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<model::Envelope> incoming;    // guarded by mu
  std::deque<model::Envelope> outgoing;    // guarded by mu
  std::optional<Error> error;              // guarded by mu; the error slot (capacity 1)
  bool done = false;                       // guarded by mu
};

// Streams raw.log from `offset` (negative: the last 256 KiB) into the outgoing queue until `stop`.
void tailTerminal(const std::string& runnerId, const std::string& sessionId, const std::string& path,
                  std::int64_t offset, Mailbox& out, std::stop_token stop);

// Part of the daemon's vocabulary; the check itself is the common one.
inline bool processAlive(int pid) { return processExists(pid); }


// One per process. `state`, `stateDirty` and the per-connection maps are touched only by the connection's
// event loop (and by New before any task starts); `connections` and `lastActiveAt` are atomics because the
// idle watcher reads them from its own thread; the control socket cache locks itself.
class Daemon {
 public:
  explicit Daemon(Config cfg);  // New: loads state.json, records the start as activity
  ~Daemon();

  // Reconnects with back-off until `stop`; always succeeds.
  Result<> Run(std::stop_token stop);

  void markActive();
  SystemTime clock() const;
  Result<> saveState();
  void flushState();

  // Session housekeeping, on the event loop.
  Result<> launchSupervisor(const nlohmann::json& spec);
  void reportLaunchFailure(const std::string& sessionDir, const Error& err, const nlohmann::json& spec);
  // Marks failed the sessions whose supervisor is gone (its agent ended first) or never started.
  void reconcileSessions();
  static constexpr std::chrono::seconds LaunchGrace{60};
  void pruneSessions(SequenceMap& sent, OffsetMap& offsets);

  Config config;
  State state;
  bool stateDirty = false;
  std::atomic<std::int64_t> connections{0};
  std::atomic<std::int64_t> lastActiveAt{0};
  ControlClient controls;
  std::function<SystemTime()> now;
  std::function<Result<bool>()> sshProbe;
  std::function<Result<>()> powerOff;

  // Seams for tests: where the connection goes and how long the loop's timers are.
  std::function<std::expected<std::unique_ptr<WsConn>, DialError>(std::stop_token)> dial;
  struct Timers {
    std::chrono::milliseconds forward{100}, flush{1000}, heartbeat{10000}, housekeeping{15000};
    std::chrono::milliseconds firstDelay{1000}, maxDelay{32000}, resetAfter{30000};
    int jitterMs = 500;
  } timers;
  // Answers "session.inspect": the "command.result" envelope for (session id, request id). Called on an
  // inspection worker, never on the event loop; a stop request cuts it short.
  std::function<model::Envelope(const std::string&, const std::string&, std::stop_token)> inspectSession;
  // The program started as `supervise`; empty means this executable.
  std::string supervisorExecutable;
  // Called after each connection attempt with its error (empty on a clean end); for tests.
  std::function<void(const std::optional<Error>&)> onConnectionEnd;

 private:
  struct Connection;
  Result<> connect(std::stop_token stop);
  Result<> eventLoop(Connection& c, std::stop_token stop);
  Result<> handleMessage(Connection& c, const model::Envelope& env);
  Result<> sendEvents(Connection& c);
  Result<> writeEnvelope(Connection& c, const model::Envelope& env);
  std::expected<std::unique_ptr<WsConn>, DialError> dialControlPlane(std::stop_token stop);
  void reapSupervisors();
  bool neverStarted(const std::string& sessionDir) const;

  std::vector<int> children_;  // event loop only: supervisors started here and not yet reaped
};

nlohmann::json helloPayload(const SequenceMap& acknowledged);
// The heartbeat's "listening": the sorted ports, or null when no socket table could be read.
nlohmann::json listeningForHeartbeat();

// Whether the session's supervisor has ended (or never ran): its lock can be taken. Without a lock file
// (a supervisor from before the lock existed) the recorded pid decides.
bool supervisorGone(const std::string& sessionDir, int pid);

// Runs the daemon with a cancellation on SIGINT/SIGTERM; a signalled stop is a success.
Result<> runUntilSignalled(const Config& cfg);

}  // namespace mavo::daemon
