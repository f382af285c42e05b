// Client socket: authentication, terminal attachments and the relay of terminal output with its per-terminal bound.
#include "app/app.hpp"
#include "sockets/socket_common.hpp"
#include "base/wire.hpp"
#include "mavo/common/crypto.hpp"
#include "mavo/common/json_field.hpp"

namespace mavo::cp {

using nlohmann::json;
using namespace sockets;

namespace {
std::string dump(const json& j) { return jsonf::dump(j); }
}  // namespace

void App::clientMessage(Peer* peer, ClientConn& conn, std::string_view text) {
  auto frame = jsonf::parseObject(text);
  auto type = frame ? jsonf::string(*frame, "type") : Result<std::string>(std::unexpected(frame.error()));
  if (!type) {
    if (!conn.authenticated) {
      peer->close(kClosePolicy, "authentication failed");
      conn.deadline = Clock::time_point::max();
    }
    return;
  }
  if (!conn.authenticated) {
    auto token = jsonf::string(*frame, "token");
    if (*type != "authenticate" || !token || !constantTimeEquals(sha256Hex(*token), tokenDigest_)) {
      peer->close(kClosePolicy, "authentication failed");
      conn.deadline = Clock::time_point::max();
      return;
    }
    conn.authenticated = true;
    peer->setFrameLimit(kMaxClientFrameBytes);
    sendToClient(peer, json{{"type", "authenticated"}});
    return;
  }
  if (*type == "authenticate") {
    sendToClient(peer, json{{"type", "authenticated"}});
    return;
  }
  auto sessionId = jsonf::string(*frame, "sessionId");
  if (!sessionId || !validSessionId(*sessionId)) {
    logLine("client frame " + type->substr(0, 40) + " ignored: " +
            (sessionId ? std::string("invalid session id") : sessionId.error().text));
    return;
  }
  if (*type == "terminal.attach") {
    attach(peer, conn, *sessionId);
  } else if (*type == "terminal.detach") {
    detach(peer, conn, *sessionId);
  } else if (*type == "terminal.input" || *type == "terminal.refresh" || *type == "terminal.resize") {
    auto owner = runnerOfSession(*sessionId);
    if (!owner) return;
    json payload = json::object();
    if (*type == "terminal.input") {
      auto d = jsonf::string(*frame, "data");
      if (!d) return;
      payload["data"] = std::move(*d);
      if (auto size = conn.sizes.find(*sessionId); size != conn.sizes.end())
        applyTerminalSize(*owner, *sessionId, size->second);
    } else if (*type == "terminal.resize") {
      auto c = jsonf::integer(*frame, "cols"), r = jsonf::integer(*frame, "rows");
      if (!c || !r || *c < 0 || *r < 0 || *c > 65535 || *r > 65535) return;
      const TerminalSize size{*c, *r};
      if (conn.watching.contains(*sessionId)) conn.sizes[*sessionId] = size;
      appliedSize_[*sessionId] = size;
      payload["cols"] = *c;
      payload["rows"] = *r;
    }
    sendToRunner(*owner, *type, *sessionId, payload);
  }
}

void App::attach(Peer* peer, ClientConn& conn, const std::string& sessionId) {
  auto owner = runnerOfSession(sessionId);
  if (!owner) {
    sendToClient(peer, json{{"type", "terminal.status"}, {"sessionId", sessionId}, {"code", "session_not_found"}});
    return;
  }
  conn.watching.insert(sessionId);
  auto& watchers = watchers_[sessionId];
  const bool streaming = !watchers.empty();
  watchers.insert(peer);
  if (!runnerConnected(*owner)) {
    sendToClient(peer, json{{"type", "terminal.status"}, {"sessionId", sessionId}, {"code", "runner_disconnected"}});
    return;
  }
  if (streaming) {
    // The runner already streams this terminal to others. Asking it to attach again would restart that stream
    // at the end of its file, and a viewer still behind it would lose what lay between without any notice:
    // the newcomer starts from the recent output instead, and the program repaints.
    resumeTerminal(peer, conn, sessionId);
    return;
  }
  sendToRunner(*owner, "terminal.attach", sessionId, json::object());
}

void App::applyTerminalSize(const std::string& runnerId, const std::string& sessionId, const TerminalSize& size) {
  auto& applied = appliedSize_[sessionId];
  if (applied == size) return;
  applied = size;
  sendToRunner(runnerId, "terminal.resize", sessionId, json{{"cols", size.cols}, {"rows", size.rows}});
}

void App::detach(Peer* peer, ClientConn& conn, const std::string& sessionId) {
  conn.watching.erase(sessionId);
  conn.lag.erase(sessionId);
  conn.sizes.erase(sessionId);
  peer->dropQueued(sessionId);
  auto w = watchers_.find(sessionId);
  if (w == watchers_.end()) return;
  w->second.erase(peer);
  if (!w->second.empty()) {
    // A program drawn for the window that left would come out shifted or cut off in the ones that stay.
    auto owner = runnerOfSession(sessionId);
    auto applied = appliedSize_.find(sessionId);
    std::optional<TerminalSize> next;
    for (Peer* p : w->second) {
      auto c = clients_.find(p);
      if (c == clients_.end()) continue;
      auto size = c->second.sizes.find(sessionId);
      if (size == c->second.sizes.end()) continue;
      if (applied != appliedSize_.end() && size->second == applied->second) return;
      if (!next) next = size->second;
    }
    if (owner && next) applyTerminalSize(*owner, sessionId, *next);
    return;
  }
  watchers_.erase(w);
  recent_.erase(sessionId);
  appliedSize_.erase(sessionId);
  // The runner streams a terminal only while someone watches it.
  if (auto owner = runnerOfSession(sessionId)) sendToRunner(*owner, "terminal.detach", sessionId, json::object());
}

void App::clientClosed(Peer* peer) {
  auto it = clients_.find(peer);
  if (it == clients_.end()) return;
  auto watching = it->second.watching;
  for (const auto& s : watching) detach(peer, it->second, s);
  clients_.erase(it);
}

void App::sendToClient(Peer* peer, const json& frame) {
  auto it = clients_.find(peer);
  if (it == clients_.end()) return;
  if (peer->queuedBytes() > kMaxClientBacklogBytes) {
    peer->close(kClosePolicy, "too slow");
    return;
  }
  peer->send(dump(frame));
}

void App::sendTerminalFrame(const std::string& sessionId, const json& frame) {
  relayTerminalText(sessionId, TerminalText::Notice, std::nullopt, 0, dump(frame));
}

void App::relayTerminalText(const std::string& sessionId, TerminalText kind, std::optional<std::int64_t> offset,
                            std::size_t dataSize, std::string text) {
  auto w = watchers_.find(sessionId);
  if (w == watchers_.end() || w->second.empty()) return;
  RecentOutput& recent = recent_[sessionId];
  if (kind == TerminalText::Data) {
    const std::int64_t at = offset.value_or(recent.endOffset);
    // A lower offset means the runner started the stream over: what was kept belongs to the old one.
    if (at < recent.endOffset) recent = RecentOutput{};
    recent.endOffset = at + static_cast<std::int64_t>(dataSize);
    recent.bytes += text.size();
    recent.frames.push_back(text);
    while (recent.bytes > kRecentOutputBytes && recent.frames.size() > 1) {
      recent.bytes -= recent.frames.front().size();
      recent.frames.pop_front();
    }
  } else if (kind == TerminalText::Live) {
    recent.liveOffset = offset.value_or(0);
  }
  for (Peer* p : w->second) {
    auto c = clients_.find(p);
    if (c == clients_.end()) continue;
    TerminalLag& lag = c->second.lag[sessionId];
    if (lag.paused) {
      // What arrives meanwhile is in the recent output the resume sends.
      if (p->writtenBytes() >= lag.resumeAt) resumeTerminal(p, c->second, sessionId);
      continue;
    }
    if (p->queuedBytes() > kMaxClientBacklogBytes) {
      p->close(kClosePolicy, "too slow");
      continue;
    }
    if (p->queuedBytes(sessionId) + text.size() > kMaxTerminalBacklogBytes) {
      // This terminal alone is too far behind for this client: drop its backlog, keep the socket and the
      // other terminals, and resume it from recent output once the client has caught up.
      p->dropQueued(sessionId);
      lag.paused = true;
      lag.resumeAt = p->writtenBytes() + p->queuedBytes();
      continue;
    }
    p->send(text, sessionId);
  }
}

void App::resumeTerminal(Peer* peer, ClientConn& conn, const std::string& sessionId) {
  conn.lag[sessionId].paused = false;
  // Offset 0 lies below what the client expects, so it resets its screen; the newest output follows with its
  // own offsets, then the end of the replay, then the program repaints the whole screen.
  peer->send(dump(json{{"type", "terminal.data"}, {"sessionId", sessionId}, {"offset", 0}, {"data", ""}}), sessionId);
  auto r = recent_.find(sessionId);
  if (r != recent_.end()) {
    for (const auto& f : r->second.frames) peer->send(f, sessionId);
    if (r->second.liveOffset)
      peer->send(dump(json{{"type", "terminal.live"}, {"sessionId", sessionId}, {"offset", r->second.endOffset}}),
                 sessionId);
  }
  if (auto owner = runnerOfSession(sessionId)) sendToRunner(*owner, "terminal.refresh", sessionId, json::object());
}

void App::resumeLaggingTerminals() {
  for (auto& [peer, conn] : clients_)
    for (auto& [sessionId, lag] : conn.lag)
      if (lag.paused && peer->writtenBytes() >= lag.resumeAt) resumeTerminal(peer, conn, sessionId);
}

}  // namespace mavo::cp
