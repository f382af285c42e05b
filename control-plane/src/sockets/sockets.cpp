// Runner socket and socket life: upgrades, hello, heartbeats, durable event acknowledgement, live events.
#include <cstdio>

#include "app/app.hpp"
#include "records/json_records.hpp"
#include "sockets/socket_common.hpp"
#include "base/terminal_frame.hpp"
#include "base/wire.hpp"
#include "mavo/common/json_field.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/ids.hpp"
#include "mavo/common/timefmt.hpp"
#include "model/model.hpp"

namespace mavo::cp {

using nlohmann::json;
using namespace sockets;

namespace {

// A client socket that has not authenticated this long after opening is closed by tick.
constexpr auto kClientAuthTimeout = std::chrono::seconds(5);
// tick pings a runner once at least this long has passed since its last ping. The ping clock
// starts when the socket opens.
constexpr auto kRunnerPingEvery = std::chrono::seconds(20);
// Runners send a heartbeat every 10 s and answer pings; this much silence means the connection is dead.
constexpr auto kRunnerSilenceLimit = std::chrono::seconds(75);

std::string dump(const json& j) { return jsonf::dump(j); }

// Reads a heartbeat's listening list. A value that is not an array gives nullopt. Otherwise the
// result holds the distinct integers from 1 to 65535 in ascending order, since std::set sorts them
// and drops duplicates. Example: [8080, 22, 8080, 0, "x"] gives [22, 8080]. An empty array gives
// an empty vector, which the heartbeat comparisons treat differently from nullopt.
std::optional<std::vector<int>> portsOf(const json& v) {
  if (!v.is_array()) return std::nullopt;
  std::set<int> ports;
  // The range is checked on the 64-bit value before narrowing to int, so a huge number is dropped
  // instead of wrapping into range.
  for (const auto& p : v)
    if (p.is_number_integer() && p.get<long long>() >= 1 && p.get<long long>() <= 65535) ports.insert(p.get<int>());
  std::vector<int> out(ports.begin(), ports.end());
  // The cut happens after sorting, so the 64 lowest ports are the ones kept.
  if (out.size() > 64) out.resize(64);
  return out;
}

}  // namespace

// Decides whether an HTTP request may become a WebSocket, and of which kind. Runner sockets
// authenticate here with their Authorization header. Client sockets are accepted here with no
// credential and must authenticate afterwards on the socket, within the deadline socketOpened
// sets. Each refusal carries the HTTP status that goes back to the requester.
Upgrade App::checkUpgrade(const HttpRequest& req) {
  Upgrade up;
  // The query string is ignored for routing: "/v1/ws/client?x=1" matches the client path.
  const std::string path = req.target.substr(0, req.target.find('?'));
  const bool runner = path == "/v1/ws/runner";
  if (!runner && path != "/v1/ws/client") {
    up.refusal = errorResponse(404, "not_found", "No such socket");
    return up;
  }
  // Only client sockets are held to the allowed Host values; runners prove themselves by
  // credential instead.
  if (!runner && !hostAllowed(req)) {
    up.refusal = errorResponse(421, "host_not_allowed", "Unknown Host for this server");
    return up;
  }
  // Browsers send Origin with every WebSocket and apply no same-origin rule to them, so it is checked here.
  if (auto o = originAllowed(req); o && (!*o || runner)) {
    up.refusal = errorResponse(403, "origin_not_allowed", "Sockets from this origin are not allowed");
    return up;
  }
  if (!runner) {
    up.accepted = true;
    up.kind = SocketKind::Client;
    return up;
  }
  // The header must read "Runner <id>:<secret>". The split is at the first colon, so the id cannot
  // contain one but the secret may. Example: "Runner r1:ab:c" gives the id r1 and the secret
  // "ab:c".
  const std::string auth = req.header("authorization");
  static constexpr std::string_view kPrefix = "Runner ";
  auto unauthorized = [&] {
    up.refusal = errorResponse(401, "unauthorized", "Unknown runner or wrong credential");
    return up;
  };
  if (auth.compare(0, kPrefix.size(), kPrefix) != 0) return unauthorized();
  const std::string rest = auth.substr(kPrefix.size());
  const auto colon = rest.find(':');
  if (colon == std::string::npos) return unauthorized();
  const std::string runnerId = rest.substr(0, colon);
  // Only the SHA-256 hex digest of the presented secret is compared with the stored
  // credentialHash.
  const std::string presented = sha256Hex(std::string_view(rest).substr(colon + 1));
  auto r = store_->runner(runnerId);
  // A storage failure answers 500, not 401, so a broken database is never reported as a wrong
  // credential.
  if (!r) {
    up.refusal = errorResponse(500, "storage_error", r.error().text);
    return up;
  }
  // An unknown runner still costs one comparison, so timing does not tell which ids exist.
  const std::string expected = *r ? (*r)->credentialHash : std::string(64, '0');
  // The comparison always runs. The existence test comes after it, so an unknown id is refused
  // whatever the comparison gives.
  if (!constantTimeEquals(presented, expected) || !*r) return unauthorized();
  up.accepted = true;
  up.kind = SocketKind::Runner;
  up.runnerId = runnerId;
  return up;
}

// Registers a socket the upgrade accepted. A client gets an authentication deadline. A runner is
// looked up again and becomes the only current connection for its id. Its arrival is then
// announced to machines and to clients, and its watched terminals are reattached.
void App::socketOpened(const std::shared_ptr<Peer>& peer, const Upgrade& up) {
  const auto now = Clock::now();
  if (up.kind == SocketKind::Client) {
    ClientConn c;
    c.peer = peer;
    c.deadline = now + kClientAuthTimeout;
    clients_.emplace(peer.get(), std::move(c));
    return;
  }
  auto r = store_->runner(up.runnerId);
  // A storage error is handled the same way as a runner that no longer exists.
  if (!r || !*r) {
    // Removed between the handshake and now.
    peer->close(kClosePolicy, "unknown runner");
    return;
  }
  const std::string hostId = (*r)->hostId;
  // runnerPeers_ maps every open runner socket to its id, including one about to be replaced.
  // runners_ holds only the current connection for each id. Routing in socketMessage and
  // socketClosed uses the first map; message handling checks the second.
  runnerPeers_[peer.get()] = RunnerPeer{up.runnerId, peer};
  if (auto old = runners_.find(up.runnerId); old != runners_.end()) {
    // The newest connection of a runner wins; the old one is a leftover of a restart.
    old->second.peer->close(kClosePolicy, "replaced by a newer connection");
    runners_.erase(old);
  }
  RunnerConn conn;
  conn.peer = peer;
  conn.hostId = hostId;
  // Both clocks start at the open. Silence is counted from now, and the first ping follows
  // kRunnerPingEvery later.
  conn.lastMessage = now;
  conn.lastPing = now;
  // The stored ports seed conn.listening, so a first heartbeat that repeats them is not taken as a
  // change.
  conn.listening = (*r)->listening;
  runners_.emplace(up.runnerId, std::move(conn));
  // Departures reach the machines on the next tick; an arrival at once, for an install waiting on it.
  machines_->noteHostOnline(hostId);
  broadcastRunnerEvent("runner.status_changed", up.runnerId, hostId, json{{"status", "connected"}});
  // Terminals that clients kept open across the runner's absence start streaming again.
  for (const auto& [sessionId, watchers] : watchers_) {
    if (watchers.empty()) continue;
    auto owner = runnerOfSession(sessionId);
    if (owner && *owner == up.runnerId) sendToRunner(up.runnerId, "terminal.attach", sessionId, json::object());
  }
}

// Routes a text frame by peer pointer: runner sockets first, then client sockets. A peer found in
// neither map is ignored.
void App::socketMessage(Peer* peer, std::string_view text) {
  if (auto it = runnerPeers_.find(peer); it != runnerPeers_.end()) {
    // The id is copied rather than referenced, so it does not depend on the map entry outliving
    // the handler.
    const std::string runnerId = it->second.runnerId;
    runnerMessage(peer, runnerId, text);
    return;
  }
  if (auto it = clients_.find(peer); it != clients_.end()) clientMessage(peer, it->second, text);
}

// The runner entry is erased before runnerClosed runs, so the peer is no longer routable. Every
// other peer, even one found in neither map, goes to clientClosed.
void App::socketClosed(Peer* peer) {
  if (auto it = runnerPeers_.find(peer); it != runnerPeers_.end()) {
    const std::string runnerId = it->second.runnerId;
    runnerPeers_.erase(it);
    runnerClosed(peer, runnerId);
    return;
  }
  clientClosed(peer);
}

// Rebuilds the set of hosts with a live runner on every call and hands the whole set to machines_.
// Several runners on one host collapse into one entry.
void App::noteOnlineHosts() {
  std::set<std::string> online;
  for (const auto& [_, conn] : runners_) online.insert(conn.hostId);
  machines_->noteOnlineHosts(std::move(online));
}

// Writes the presence rows gathered by onHeartbeat in one store call. The pending list is swapped
// out first, so it is empty afterwards even when the write fails. A failure is only logged, and
// those rows are dropped.
void App::writeSeen() {
  if (seenPending_.empty()) return;
  std::vector<RunnerSeen> batch;
  batch.swap(seenPending_);
  if (auto r = store_->updateRunnersSeen(batch); !r) logLine(r.error().text);
}

// Periodic housekeeping, driven by the caller with the current time. First presence is flushed.
// Then machines advance and learn which hosts are online. Tunnels and forwards are restored while
// forwardsResumed_ is false. Last come runner liveness, overdue launches, lagging terminals and
// client authentication deadlines.
void App::tick(Clock::time_point now) {
  writeSeen();
  machines_->tick();
  noteOnlineHosts();
  if (!forwardsResumed_) {
    machines_->restoreTunnels();
    resumeForwards();
  }
  reapForwards();
  // Dead peers are collected and closed after the loop, so runners_ is not changed while being
  // iterated in case a close leads to runnerClosed.
  std::vector<std::shared_ptr<Peer>> dead;
  for (auto& [id, conn] : runners_) {
    // Example: after a message at 0 s, pings go out on ticks at least 20 s apart. If nothing
    // arrives for more than 75 s, the socket is closed. Any decoded envelope, a pong included,
    // refreshes lastMessage in runnerMessage.
    if (now - conn.lastMessage > kRunnerSilenceLimit) {
      dead.push_back(conn.peer);
    } else if (now - conn.lastPing >= kRunnerPingEvery) {
      conn.lastPing = now;
      conn.peer->send(model::encodeEnvelope(model::NewEnvelope(id, "ping")));
    }
  }
  for (auto& p : dead) p->close(kClosePolicy, "no heartbeat");
  failOverdueLaunches(now);
  resumeLaggingTerminals();
  for (auto& [peer, c] : clients_)
    if (!c.authenticated && now > c.deadline && c.peer) {
      c.peer->close(kClosePolicy, "authentication timeout");
      // Moving the deadline to the maximum keeps a client whose close has not finished from being
      // closed again on every tick.
      c.deadline = Clock::time_point::max();
    }
}

// Shutdown: tunnels first, then every runner and client socket with 1001. The maps are left as
// they are for forgetSockets.
void App::closeAll() {
  tunnels_.closeAll();
  for (auto& [_, c] : runners_) c.peer->close(kCloseGoingAway, "shutdown");
  for (auto& [_, c] : clients_) c.peer->close(kCloseGoingAway, "shutdown");
}

// Drops all per-socket bookkeeping without closing any peer. sessionRunner_ is kept.
void App::forgetSockets() {
  runners_.clear();
  runnerPeers_.clear();
  clients_.clear();
  watchers_.clear();
  recent_.clear();
  pending_.clear();
}

bool App::runnerConnected(const std::string& runnerId) const { return runners_.count(runnerId) > 0; }

// When the runner has no current connection, nothing is sent and nothing is reported.
void App::sendToRunner(const std::string& runnerId, const std::string& type, const std::string& sessionId,
                       json payload) {
  auto it = runners_.find(runnerId);
  if (it == runners_.end()) return;
  it->second.peer->send(model::encodeEnvelope(model::NewEnvelope(runnerId, type, sessionId, std::move(payload))));
}

// A cache-first lookup of the runner that owns a session. A hit in sessionRunner_ needs no store
// read. A miss reads the session and caches its runnerId. A missing session or a storage error
// gives nullopt and caches nothing, so the next call asks the store again.
std::optional<std::string> App::runnerOfSession(const std::string& sessionId) {
  if (auto it = sessionRunner_.find(sessionId); it != sessionRunner_.end()) return it->second;
  auto s = store_->session(sessionId);
  if (!s || !*s) return std::nullopt;
  sessionRunner_[sessionId] = (*s)->runnerId;
  return (*s)->runnerId;
}

// ---- runner socket ----

void App::runnerMessage(Peer* peer, const std::string& runnerId, std::string_view text) {
  // conn is null for a connection that has since been replaced. Its terminal frames, hello and
  // heartbeat are dropped and it refreshes no liveness, but its events still reach onEvent.
  auto it = runners_.find(runnerId);
  // A replaced connection may still deliver what it had in flight; events from it are still stored.
  RunnerConn* conn = it != runners_.end() && it->second.peer.get() == peer ? &it->second : nullptr;
  // Terminal output is nearly all of the traffic: its plain shape is relayed without building a document.
  if (auto t = scanTerminalFrame(text); t && t->protocolVersion == model::ProtocolVersion) {
    if (!conn) return;
    conn->lastMessage = Clock::now();
    const std::string sessionId(t->sessionId);
    // The session id must be valid and the session must belong to this runner, so one runner
    // cannot write into another's terminal.
    if (!validSessionId(sessionId)) return;
    auto owner = runnerOfSession(sessionId);
    if (!owner || *owner != runnerId) return;
    // Only terminal.data carries bytes. Any other type from the fast path is relayed as Live with
    // a size of 0.
    const bool data = t->type == "terminal.data";
    relayTerminalText(sessionId, data ? TerminalText::Data : TerminalText::Live, t->offset,
                      data ? t->data->size() : 0, clientTerminalFrame(t->type, sessionId, t->offset, t->data));
    return;
  }
  // Anything the fast path did not take is decoded in full. An envelope that does not decode
  // closes the socket with 1002.
  auto env = decodeRunnerEnvelope(text);
  if (!env) {
    logLine("runner " + runnerId + " sent an invalid envelope: " + env.error().text);
    peer->close(kCloseProtocolError, "invalid envelope");
    return;
  }
  // A version mismatch also closes the socket. The echoed version is cut to 32 characters to bound
  // the close reason.
  if (env->protocolVersion != model::ProtocolVersion) {
    peer->close(kCloseProtocolError, "protocol mismatch: " + env->protocolVersion.substr(0, 32));
    return;
  }
  if (conn) conn->lastMessage = Clock::now();
  json noPayload;
  // A missing payload reads as a null json, so the handlers below need no null check.
  json& payload = env->payload ? *env->payload : noPayload;
  const std::string& type = env->type;
  if (type == "event") {
    onEvent(peer, runnerId, *env);
  } else if (type == "runner.hello") {
    if (conn) onHello(*conn, runnerId, payload);
  } else if (type == "runner.heartbeat") {
    if (conn) onHeartbeat(*conn, runnerId, payload);
  } else if (type == "terminal.data" || type == "terminal.live") {
    // The slow path applies the same ownership rules as the fast path.
    if (!conn || !payload.is_object() || !validSessionId(env->sessionId)) return;
    auto owner = runnerOfSession(env->sessionId);
    if (!owner || *owner != runnerId) return;
    json frame{{"type", type}, {"sessionId", env->sessionId}};
    // optInt failing (a wrong type) drops the frame. An absent offset is passed on as an empty
    // optional, and the frame gets no offset field.
    auto offset = jsonf::optInt(payload, "offset");
    if (!offset) return;
    if (*offset) frame["offset"] = **offset;
    std::size_t dataSize = 0;
    if (type == "terminal.data") {
      auto d = payload.find("data");
      if (d == payload.end() || !d->is_string()) return;
      dataSize = d->get_ref<const std::string&>().size();
      // The data string is moved out of the payload into the frame; the payload is not read again.
      frame["data"] = std::move(*d);
    }
    relayTerminalText(env->sessionId, type == "terminal.data" ? TerminalText::Data : TerminalText::Live, *offset,
                      dataSize, dump(frame));
  }
  // "pong" only proves liveness; "command.result" and unknown types need nothing yet.
}

// Queues one runner event for the next batched store write. The sender's peer is kept with the
// event (flushEvents locks it), so the ack goes back to the socket that sent the event, even a
// replaced one, and to no socket once it has closed.
void App::onEvent(Peer* peer, const std::string& runnerId, const model::Envelope& env) {
  auto record = eventRecord(env);
  if (!record) {
    // Only this event is refused: the rest of its batch and the connection go on.
    logLine("runner " + runnerId + " sent an invalid event: " + record.error().text);
    return;
  }
  pending_.push_back(PendingEvent{runnerPeers_[peer].peer, IncomingEvent{runnerId, env.sessionId, env.sequence, std::move(*record)}});
  // flushScheduled_ keeps at most one flush queued, so events that arrive before it runs join the
  // same batch. Without post_, the flush runs at once and each batch holds one event.
  if (!flushScheduled_) {
    flushScheduled_ = true;
    // Events that arrive together commit together: one fsync for the batch, then every ack.
    if (post_) post_([this] { flushEvents(); });
    else flushEvents();
  }
}

void App::onHello(RunnerConn& conn, const std::string& runnerId, const json& payload) {
  (void)conn;
  // A missing or non-string field becomes empty text, and every value is cut to 64 characters.
  auto str = [&](const char* k) {
    auto v = jsonf::optString(payload, k);
    return v && *v ? (*v)->substr(0, 64) : std::string();
  };
  // A failed presence write is only logged; the rest of the hello is still handled.
  if (auto r = store_->updateRunnerHello(runnerId, str("version"), str("os"), str("architecture"), nowTimestamp()); !r)
    logLine(r.error().text);
  // Launches sent to an earlier connection may never have arrived; the runner refuses a repeated session id.
  for (const auto& [sessionId, l] : launches_)
    if (l.runnerId == runnerId) sendToRunner(runnerId, "session.launch", sessionId, l.spec);
  // Tell the runner what is already stored, so it does not resend what only its own bookkeeping lost.
  std::map<std::string, std::uint64_t> acknowledged;
  // Only unsigned integer values count. A session with any other value is treated as if the runner
  // had not listed it.
  if (auto a = jsonf::optObject(payload, "acknowledged"); a && *a)
    for (auto it = (*a)->begin(); it != (*a)->end(); ++it)
      if (it.value().is_number_unsigned()) acknowledged[it.key()] = it.value().get<std::uint64_t>();
  // For each session of this runner, the highest sequence for which all sequences from 1 up are
  // stored; see contiguousSequences.
  auto stored = store_->contiguousSequences(runnerId);
  if (!stored) {
    logLine(stored.error().text);
    return;
  }
  for (const auto& [sessionId, seq] : *stored) {
    auto known = acknowledged.find(sessionId);
    // An ack goes out only where the runner knows less than is stored. Example: stored {s1: 7} and
    // a runner that reports {s1: 5} give event.ack 7 for s1. A report of 7 or 9 sends nothing.
    if (known == acknowledged.end() || known->second < seq)
      sendToRunner(runnerId, "event.ack", sessionId, json{{"sequence", seq}});
  }
}

void App::onHeartbeat(RunnerConn& conn, const std::string& runnerId, const json& payload) {
  // listening stays nullopt when the payload has no listening field or that field is not an array.
  std::optional<std::vector<int>> listening;
  if (payload.is_object())
    if (auto l = payload.find("listening"); l != payload.end()) listening = portsOf(*l);
  // Presence changes nothing anyone reads at once; only a change of ports is worth a write on its own.
  const auto now = Clock::now();
  // With the same ports and a recent write, the heartbeat is skipped. With the same ports after
  // kSeenWriteEvery, a row is queued for the next tick. With changed ports, a row is always queued
  // and written at once.
  if (listening == conn.listening && now - conn.lastSeenWrite < kSeenWriteEvery) return;
  conn.lastSeenWrite = now;
  seenPending_.push_back(RunnerSeen{runnerId, listening, nowTimestamp()});
  if (listening != conn.listening) {
    // The stored ports are written before conn.listening changes and before clients hear about the
    // change.
    writeSeen();
    conn.listening = listening;
    broadcastRunnerEvent("runner.ports_changed", runnerId, conn.hostId,
                         json{{"listening", listening ? json(*listening) : json(nullptr)}});
  }
}

void App::flushEvents() {
  // Cleared before anything else, so every return path leaves the next onEvent free to schedule a
  // flush.
  flushScheduled_ = false;
  if (pending_.empty()) return;
  std::vector<PendingEvent> batch;
  batch.swap(pending_);
  std::vector<IncomingEvent> events;
  events.reserve(batch.size());
  for (const auto& p : batch) events.push_back(p.event);
  // The store gets the whole batch at once. outcome has one entry per event, in the same order,
  // and is read by index below.
  auto outcome = store_->storeEvents(events);
  // On a store failure, each sender in the batch that is still open is closed with 1011.
  if (!outcome) {
    logLine(outcome.error().text);
    // Nothing was acknowledged; the runners resend on their next connection.
    for (const auto& p : batch)
      if (auto peer = p.peer.lock()) peer->close(kCloseInternal, "storage failure");
    return;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    const auto& p = batch[i];
    const EventOutcome o = (*outcome)[i];
    // A refused event is neither acknowledged nor broadcast.
    if (o == EventOutcome::Refused) {
      logLine("refused an event of runner " + p.event.runnerId + " for session " + p.event.sessionId);
      continue;
    }
    // Duplicates are acknowledged too, so a runner that resends after a lost ack can move on. Only
    // Stored events are broadcast.
    if (auto peer = p.peer.lock())
      peer->send(model::encodeEnvelope(
          model::NewEnvelope(p.event.runnerId, "event.ack", p.event.sessionId, json{{"sequence", p.event.sequence}})));
    // Any acknowledged event of a launched session from its launching runner ends the pending
    // launch, so onHello stops resending it.
    if (auto l = launches_.find(p.event.sessionId); l != launches_.end() && l->second.runnerId == p.event.runnerId)
      launches_.erase(l);  // the runner answered the launch
    if (o == EventOutcome::Stored) {
      // emplace leaves an existing cache entry as it is.
      sessionRunner_.emplace(p.event.sessionId, p.event.runnerId);
      broadcastEvent(p.event.record);
    }
  }
}

// Only the current connection of a runner counts here; closing a replaced one changes nothing.
// Otherwise clients learn that the runner left, and each watched terminal of that runner gets a
// runner_disconnected status until socketOpened reattaches it.
void App::runnerClosed(Peer* peer, const std::string& runnerId) {
  auto it = runners_.find(runnerId);
  if (it == runners_.end() || it->second.peer.get() != peer) return;  // a replaced connection
  const std::string hostId = it->second.hostId;
  runners_.erase(it);
  broadcastRunnerEvent("runner.status_changed", runnerId, hostId, json{{"status", "disconnected"}});
  for (const auto& [sessionId, watchers] : watchers_) {
    if (watchers.empty()) continue;
    auto owner = runnerOfSession(sessionId);
    if (owner && *owner == runnerId)
      sendTerminalFrame(sessionId, json{{"type", "terminal.status"}, {"sessionId", sessionId}, {"code", "runner_disconnected"}});
  }
}

// The frame is built and serialized once, then sent to authenticated clients only.
void App::broadcastEvent(const json& record) {
  const std::string text = dump(json{{"type", "event"}, {"event", record}});
  for (auto& [peer, c] : clients_)
    if (c.authenticated) peer->send(text);
}

// Wraps a runner change in an event record shaped like a stored one, with an empty session and
// sequence 0, and broadcasts it without storing it. The summary is "Listening ports changed" for
// ports; otherwise it is "Runner " plus data.status, e.g. "Runner connected".
void App::broadcastRunnerEvent(const std::string& type, const std::string& runnerId, const std::string& hostId,
                               json extra) {
  json data = std::move(extra);
  // runnerId and hostId are set after extra, so they override fields of the same name in it.
  data["runnerId"] = runnerId;
  data["hostId"] = hostId;
  json record{{"id", newId()},
              {"sessionId", ""},
              {"sequence", 0},
              {"timestamp", nowTimestamp()},
              {"type", type},
              {"source", "control-plane"},
              {"summary", type == "runner.ports_changed" ? "Listening ports changed" : "Runner " + data.value("status", std::string())},
              {"data", data}};
  broadcastEvent(record);
}

}  // namespace mavo::cp
