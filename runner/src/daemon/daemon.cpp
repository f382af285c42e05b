// The daemon's reconnect loop and the event loop of one control connection.
//
// Threads of the daemon process, and what each owns:
// - main (runUntilSignalled -> Run -> connect -> eventLoop): the event loop. The only owner of `state`,
//   `stateDirty`, `children_` and of each Connection (sent, offsets, terminalStreams); the only writer and
//   closer of the WebSocket; dispatches commands (dispatch.cpp) and launches supervisors (sessions.cpp).
// - signal waiter (runUntilSignalled): sigwait for SIGINT/SIGTERM, then requests the stop that every wait
//   of the others watches, socket writes included.
// - idle watcher (idle.cpp): reads the `connections` and `lastActiveAt` atomics and the data directory; may
//   power the machine off.
// - connection reader (Connection::reader): the only caller of WsConn::read; hands frames to the event loop
//   through Mailbox::incoming (bounded, blocks the reader when full); logs and drops a frame that does not
//   decode.
// - terminal streams (tailTerminal, one per attached session): read raw.log and hand output to the event
//   loop through Mailbox::outgoing (bounded, blocks the stream when full).
// - inspection workers (Connection::inspections, at most four): run `inspectSession` (slow machine tools)
//   and hand the answer to the event loop through Mailbox::outgoing; stopped and joined with the connection.
// - WebSocket io thread (ws_client.cpp): runs Asio; every socket operation happens there. The connection's
//   end stops it whatever operation is still pending, so no peer can hold a stop.
// They talk only through the Mailbox (its own lock), the atomics, stop tokens and files.
#include "daemon/daemon.hpp"

#include <csignal>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "daemon/connection.hpp"
#include "daemon/idle.hpp"
#include "daemon/instance_lock.hpp"
#include "daemon/inspect.hpp"
#include "daemon/ports.hpp"
#include "daemon/wsurl.hpp"
#include "mavo/common/fs.hpp"
#include "mavo/common/ids.hpp"
#include "redact/runner_log.hpp"
#include "store/store.hpp"

namespace mavo::daemon {

using Steady = std::chrono::steady_clock;

// ---- Mailbox -------------------------------------------------------------------------------------------

bool Mailbox::pushIncoming(model::Envelope env) {
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done || incoming.size() < IncomingCapacity; });
  if (done) return false;
  incoming.push_back(std::move(env));
  cv.notify_all();
  return true;
}

bool Mailbox::pushOutgoing(model::Envelope env, std::stop_token stop) {
  std::unique_lock lock(mu);
  cv.wait(lock, stop, [&] { return done || outgoing.size() < OutgoingCapacity; });
  if (done || stop.stop_requested()) return false;
  outgoing.push_back(std::move(env));
  cv.notify_all();
  return true;
}

void Mailbox::setError(Error err) {
  std::lock_guard lock(mu);
  if (!error) error = std::move(err);
  cv.notify_all();
}

void Mailbox::close() {
  std::lock_guard lock(mu);
  done = true;
  cv.notify_all();
}

// ---- Daemon --------------------------------------------------------------------------------------------


Daemon::Daemon(Config cfg) : config(std::move(cfg)), controls(config.DataDir) {
  auto j = store::ReadJSON(joinPath(config.DataDir, "state.json"));
  if (j && j->is_object()) {
    auto it = j->find("acknowledged");
    if (it != j->end() && it->is_object()) {
      for (auto& [k, v] : it->items())
        if (v.is_number_unsigned()) state.acknowledged[k] = v.get<std::uint64_t>();
    }
  }
  now = [] { return SystemTime(std::chrono::system_clock::now()); };
  sshProbe = [] { return inboundSSHEstablished(); };
  powerOff = [] { return powerOffNow(); };
  inspectSession = [this](const std::string& sessionId, const std::string& requestId, std::stop_token stop) {
    return commandResultEnvelope(config.RunnerID, sessionId, requestId, inspect(config.DataDir, sessionId, stop));
  };
  markActive();
}

Daemon::~Daemon() { controls.closeControls(); }

SystemTime Daemon::clock() const { return now ? now() : SystemTime(std::chrono::system_clock::now()); }

void Daemon::markActive() { lastActiveAt.store(unixNanos(clock())); }

Result<> Daemon::saveState() {
  stateDirty = false;
  nlohmann::json j = {{"acknowledged", nlohmann::json::object()}};
  for (const auto& [k, v] : state.acknowledged) j["acknowledged"][k] = v;
  return store::WriteJSONAtomic(joinPath(config.DataDir, "state.json"), j, 0600);
}

void Daemon::flushState() {
  if (stateDirty) (void)saveState();
}

void Daemon::reapSupervisors() {
  std::erase_if(children_, [](int pid) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
  });
}

nlohmann::json helloPayload(const SequenceMap& acknowledged) {
  nlohmann::json ack = nlohmann::json::object();
  for (const auto& [k, v] : acknowledged) ack[k] = v;
  return {{"version", model::RunnerVersion}, {"os", "linux"}, {"architecture", "amd64"}, {"acknowledged", ack}};
}

nlohmann::json listeningForHeartbeat() {
  auto ports = listeningPorts("/proc/net/tcp", "/proc/net/tcp6", static_cast<unsigned long>(::geteuid()));
  if (!ports) return nullptr;
  return *ports;
}

Result<> Daemon::writeEnvelope(Connection& c, const model::Envelope& env) {
  return c.ws->write(model::encodeEnvelope(env), c.stop);
}

std::expected<std::unique_ptr<WsConn>, DialError> Daemon::dialControlPlane(std::stop_token stop) {
  if (dial) return dial(stop);
  auto url = runnerWebSocketURL(config.ControlURL);
  if (!url) return std::unexpected(DialError{0, url.error().text});
  DialOptions opts;
  opts.url = *url;
  opts.headers.emplace_back("Authorization", "Runner " + config.RunnerID + ":" + config.Credential);
  auto target = parseSocketURL(*url);
  if (!target) return std::unexpected(DialError{0, target.error().text});
  auto proxy = proxyFor(*target);
  if (!proxy) return std::unexpected(DialError{0, proxy.error().text});
  opts.proxy = *proxy;
  return dialWebSocket(opts, stop);
}

Result<> Daemon::connect(std::stop_token stop) {
  if (!dial) {
    // A bad URL is a configuration error: report it without dialling.
    if (auto url = runnerWebSocketURL(config.ControlURL); !url) return std::unexpected(url.error());
  }
  auto ws = dialControlPlane(stop);
  if (!ws) {
    if (ws.error().status != 0)
      return fail("connect runner websocket: status " + std::to_string(ws.error().status) + ": " + ws.error().text);
    return fail("connect runner websocket: " + ws.error().text);
  }
  Connection c;
  c.ws = std::move(*ws);
  c.stop = stop;
  connections.fetch_add(1);
  markActive();
  struct Cleanup {
    Daemon& d;
    Connection& c;
    ~Cleanup() {
      d.flushState();
      c.stopAll();
      c.mailbox.close();
      d.connections.fetch_sub(1);
      d.markActive();
      c.ws->abort();
      if (c.reader.joinable()) c.reader.join();
    }
  } cleanup{*this, c};

  writeLog(config.DataDir, "info", "connected to control plane", {{"runnerId", config.RunnerID}});
  if (auto w = writeEnvelope(c, model::NewEnvelope(config.RunnerID, "runner.hello", {}, helloPayload(state.acknowledged)));
      !w)
    return w;

  c.reader = std::thread([&c, dataDir = config.DataDir] {
    for (;;) {
      auto frame = c.ws->read();
      if (!frame) {
        c.mailbox.setError(frame.error());
        return;
      }
      auto env = model::decodeEnvelope(*frame);
      if (!env) {
        // One malformed message is refused like any failed command; the connection and the messages
        // after it go on.
        auto j = nlohmann::json::parse(*frame, nullptr, false);
        auto field = [&](const char* key) {
          auto it = j.is_object() ? j.find(key) : j.end();
          return j.is_object() && it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        writeLog(dataDir, "warn", "runner command failed",
                 {{"type", field("type")}, {"sessionId", field("sessionId")}, {"error", env.error().text}});
        continue;
      }
      if (!c.mailbox.pushIncoming(std::move(*env))) return;
    }
  });

  reconcileSessions();
  c.sent = state.acknowledged;
  c.offsets.clear();
  pruneSessions(c.sent, c.offsets);
  return eventLoop(c, stop);
}

Result<> Daemon::eventLoop(Connection& c, std::stop_token stop) {
  auto start = Steady::now();
  struct Ticker {
    std::chrono::milliseconds period;
    Steady::time_point due;
  };
  Ticker forward{timers.forward, start + timers.forward}, flush{timers.flush, start + timers.flush},
      heartbeat{timers.heartbeat, start + timers.heartbeat}, housekeeping{timers.housekeeping, start + timers.housekeeping};
  auto fire = [](Ticker& t, Steady::time_point at) {
    if (at < t.due) return false;
    t.due += t.period;
    if (t.due <= at) t.due = at + t.period;  // a slow loop drops ticks instead of bunching them
    return true;
  };

  for (;;) {
    std::optional<model::Envelope> in;
    std::optional<model::Envelope> out;
    {
      std::unique_lock lock(c.mailbox.mu);
      auto next = std::min({forward.due, flush.due, heartbeat.due, housekeeping.due});
      c.mailbox.cv.wait_until(lock, stop, next, [&] {
        return c.mailbox.error.has_value() || !c.mailbox.incoming.empty() || !c.mailbox.outgoing.empty();
      });
      if (stop.stop_requested()) {
        lock.unlock();
        c.ws->close(1000, "shutdown", std::chrono::seconds(1));
        return {};
      }
      if (c.mailbox.error) return std::unexpected(*c.mailbox.error);
      if (!c.mailbox.incoming.empty()) {
        in = std::move(c.mailbox.incoming.front());
        c.mailbox.incoming.pop_front();
        c.mailbox.cv.notify_all();
      }
      if (!c.mailbox.outgoing.empty()) {
        out = std::move(c.mailbox.outgoing.front());
        c.mailbox.outgoing.pop_front();
        c.mailbox.cv.notify_all();
      }
    }
    if (in) {
      auto* env = &*in;
      if (env->protocolVersion != model::ProtocolVersion) return fail("protocol mismatch: " + env->protocolVersion);
      if (auto r = handleMessage(c, *env); !r)
        writeLog(config.DataDir, "warn", "runner command failed",
                 {{"type", env->type}, {"sessionId", env->sessionId}, {"error", r.error().text}});
    }
    if (out) {
      if (auto w = writeEnvelope(c, *out); !w) return w;
    }
    auto tickNow = Steady::now();
    if (fire(forward, tickNow)) {
      if (auto r = sendEvents(c); !r) return r;
      reapSupervisors();
      for (auto& t : c.retired) t.join();
      c.retired.clear();
      c.retireFinishedInspections();
    }
    if (fire(flush, tickNow)) flushState();
    if (fire(heartbeat, tickNow)) {
      auto dirs = store::SessionDirectories(config.DataDir);
      auto ports = listeningForHeartbeat();
      nlohmann::json payload = {{"timestamp", formatTimestamp(clock())},
                                {"sessions", dirs ? dirs->size() : 0},
                                {"listening", ports}};
      if (auto w = writeEnvelope(c, model::NewEnvelope(config.RunnerID, "runner.heartbeat", {}, payload)); !w) return w;
    }
    if (fire(housekeeping, tickNow)) {
      reconcileSessions();
      pruneSessions(c.sent, c.offsets);
    }
  }
}

Result<> Daemon::sendEvents(Connection& c) {
  auto dirs = store::SessionDirectories(config.DataDir);
  if (!dirs) return std::unexpected(dirs.error());
  for (const auto& dir : *dirs) {
    std::string s = dir.substr(dir.rfind('/') + 1);
    auto& offset = c.offsets[s];
    auto& sent = c.sent[s];
    const std::string path = joinPath(dir, "events.jsonl");
    // Ten passes a second over every session: a log that has not grown since the last pass costs one stat,
    // not an open, a seek, a read and a close. Anything else (growth, a shorter file, an error) is read.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 ? st.st_size == offset : errno == ENOENT) continue;
    auto r = store::ReadEventsFrom(path, offset, sent, 100);
    offset = r.offset;
    if (r.error) return std::unexpected(*r.error);
    for (const auto& ev : r.events) {
      auto env = model::NewEnvelope(config.RunnerID, "event", s);
      env.sequence = ev.sequence;
      if (auto w = c.ws->write(model::encodeEnvelopeWith(env, model::encodeEvent(ev)), c.stop); !w) return w;
      sent = ev.sequence;
    }
  }
  return {};
}

Result<> Daemon::Run(std::stop_token stop) {
  IdleWatcher idle(config.DataDir, connections, lastActiveAt, IdleHooks{now, sshProbe, powerOff});
  idle.start();
  auto delay = timers.firstDelay;
  std::mutex mu;
  std::condition_variable_any cv;
  while (!stop.stop_requested()) {
    auto started = Steady::now();
    auto r = connect(stop);
    if (!r && !stop.stop_requested())
      writeLog(config.DataDir, "warn", "control connection ended", {{"error", r.error().text}});
    if (onConnectionEnd) onConnectionEnd(r ? std::nullopt : std::optional<Error>(r.error()));
    reapSupervisors();
    if (Steady::now() - started > timers.resetAfter) delay = timers.firstDelay;
    std::uint32_t jitter = 0;
    secureRandom(&jitter, sizeof jitter);
    auto wait = delay + std::chrono::milliseconds(timers.jitterMs > 0 ? jitter % static_cast<unsigned>(timers.jitterMs) : 0);
    std::unique_lock lock(mu);
    if (cv.wait_for(lock, stop, wait, [] { return false; }), stop.stop_requested()) break;
    if (delay < timers.maxDelay) delay = std::min(delay * 2, timers.maxDelay);
  }
  idle.stop();
  controls.closeControls();
  return {};
}

Result<> runUntilSignalled(const Config& cfg) {
  // Two daemons of one runner would evict each other's connection for ever.
  auto lock = InstanceLock::take(cfg.DataDir);
  if (!lock) return std::unexpected(lock.error());
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before any thread starts, so every thread inherits the mask and only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::stop_source cancel;
  std::thread waiter([&] {
    int sig = 0;
    sigwait(&set, &sig);
    cancel.request_stop();
  });
  Daemon d(cfg);
  auto r = d.Run(cancel.get_token());
  waiter.join();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return r;
}


}  // namespace mavo::daemon
