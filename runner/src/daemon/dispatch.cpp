// The dispatch of commands from the control plane, on the connection's event loop. Every payload field is
// read with the typed reader, and every session id is validated here, before it names a path or a socket.
#include "daemon/connection.hpp"

#include <limits>

#include "mavo/common/fs.hpp"
#include "mavo/common/json_field.hpp"
#include "model/session_id.hpp"
#include "store/store.hpp"
#include "supervisor/session.hpp"

namespace mavo::daemon {

namespace {

// Returns a pointer into `env`'s own payload, so it is valid only while `env` lives; an absent
// payload and one that is a string, number or array fail alike.
Result<const nlohmann::json*> objectPayload(const model::Envelope& env) {
  if (!env.payload || !env.payload->is_object()) return fail("decode payload: missing or not an object");
  return &*env.payload;
}

// An absent key reads as the empty string; a key that is present but not a string fails with the
// reader's error behind the "decode payload: " prefix.
Result<std::string> optText(const nlohmann::json& payload, const char* key) {
  auto v = jsonf::optString(payload, key);
  if (!v) return fail("decode payload: " + v.error().text);
  return v->value_or("");
}

// A field that must be a whole number in [0, max] when present.
Result<std::int64_t> optCount(const nlohmann::json& payload, const char* key, std::int64_t max, std::int64_t dflt) {
  auto v = jsonf::optInt(payload, key);
  if (!v) return fail("decode payload: " + v.error().text);
  // An absent field takes the default without the range check. With `max` 0xffff, 70000 fails and
  // -1 fails, while a missing "cols" becomes 0.
  if (!*v) return dflt;
  if (**v < 0 || **v > max) return fail(std::string("decode payload: field \"") + key + "\" is out of range");
  return **v;
}

}  // namespace

// Any error returned here is not answered on the wire: the event loop logs it as a failed command
// and goes on. "ping" and "session.inspect" need no session id. Types outside the list below are
// ignored without error.
Result<> Daemon::handleMessage(Connection& c, const model::Envelope& env) {
  const std::string& type = env.type;
  if (type == "ping") return writeEnvelope(c, model::NewEnvelope(config.RunnerID, "pong"));
  if (type == "session.inspect") {
    // Finished workers are retired first so that they do not count against the limit.
    c.retireFinishedInspections();
    if (c.inspections.size() >= Connection::MaxInspections) return fail("too many inspections at once");
    auto& w = c.inspections.emplace_back();
    // The lambda captures the ids by value and the mailbox by reference; the connection's cleanup
    // stops and joins these workers before the mailbox goes away.
    w.thread = std::thread([this, sessionId = env.sessionId, requestId = env.id, &mailbox = c.mailbox,
                            token = w.stop.get_token(), done = w.done] {
      try {
        (void)mailbox.pushOutgoing(inspectSession(sessionId, requestId, token), token);
      } catch (const std::exception& e) {
        // Any exception becomes the connection's error, which ends the event loop and so the whole
        // connection. `setError` keeps only the first error.
        mailbox.setError(Error{std::string("inspect: ") + e.what()});
      }
      // This is set whether the push succeeded, was dropped or threw.
      done->store(true);
    });
    return {};
  }

  static const std::set<std::string> sessionTypes = {"event.ack",      "session.launch", "session.input",
                                                     "session.signal", "terminal.attach", "terminal.detach",
                                                     "terminal.input", "terminal.resize", "terminal.refresh"};
  // Unknown types succeed quietly and are not logged.
  if (!sessionTypes.contains(type)) return {};
  auto id = model::SessionId::parse(env.sessionId);
  // An invalid id is refused before it names any directory or control socket.
  if (!id) return std::unexpected(id.error());
  const std::string& sid = id->str();

  if (type == "event.ack") {
    auto p = objectPayload(env);
    if (!p) return std::unexpected(p.error());
    // A missing sequence reads as 0, which never advances anything; a negative one fails.
    auto seq = optCount(**p, "sequence", std::numeric_limits<std::int64_t>::max(), 0);
    if (!seq) return std::unexpected(seq.error());
    auto n = static_cast<std::uint64_t>(*seq);
    auto known = state.acknowledged.find(sid);
    // Acknowledgements only move forward. With 5 stored, an ack of 3 is ignored and an ack of 7
    // stores 7 and raises `c.sent` to at least 7. It only marks the state dirty; the next flush
    // tick writes state.json.
    if (n > (known == state.acknowledged.end() ? 0 : known->second)) {
      state.acknowledged[sid] = n;
      if (c.sent[sid] < n) c.sent[sid] = n;
      stateDirty = true;
    }
    return {};
  }
  if (type == "session.launch") {
    auto p = objectPayload(env);
    if (!p) return std::unexpected(p.error());
    // Decoded whole before anything is written: a payload with a wrong-typed field leaves no trace on disk.
    auto spec = supervisor::decodeLaunchSpec(**p);
    if (!spec) return std::unexpected(spec.error());
    // The spec's own session id must match the envelope's, or the payload could launch under
    // another session's directory.
    if (spec->sessionId != sid) return fail("session ID mismatch");
    // The raw payload is passed on, not the decoded spec; decoding here serves only as validation.
    return launchSupervisor(**p);
  }
  if (type == "session.input") {
    auto p = objectPayload(env);
    if (!p) return std::unexpected(p.error());
    auto text = optText(**p, "text");
    if (!text) return std::unexpected(text.error());
    return controls.controlSession(*id, {{"action", "input"}, {"text", *text}});
  }
  if (type == "session.signal") {
    auto p = objectPayload(env);
    if (!p) return std::unexpected(p.error());
    auto action = optText(**p, "action");
    if (!action) return std::unexpected(action.error());
    // The action is passed through as given, and is empty when absent; the supervisor decides what
    // it accepts.
    return controls.controlSession(*id, {{"action", *action}});
  }
  if (type == "terminal.attach") {
    // Unlike the other commands, a missing or null payload is allowed. The default of -1 asks
    // `tailTerminal` for the last 256 KiB.
    std::int64_t from = -1;
    if (env.payload && !env.payload->is_null()) {
      if (!env.payload->is_object()) return fail("decode payload: not an object");
      auto f = jsonf::optInt(*env.payload, "fromOffset");
      if (!f) return fail("decode payload: " + f.error().text);
      from = f->value_or(-1);
    }
    // Any running stream for the session is stopped before its entry is reused, so a session has
    // at most one stream. A repeated attach restarts from the new offset.
    c.stopStream(sid);
    auto& stream = c.terminalStreams[sid];
    std::string path = joinPath(store::SessionDirectory(config.DataDir, *id), "raw.log");
    stream.thread = std::thread([runnerId = config.RunnerID, sid, path, from, &mailbox = c.mailbox,
                                 token = stream.stop.get_token()] {
      tailTerminal(runnerId, sid, path, from, mailbox, token);
    });
    (void)controls.controlSession(*id, {{"action", "refresh"}});
    return {};
  }
  if (type == "terminal.detach") {
    c.stopStream(sid);
    return {};
  }
  if (type == "terminal.input") {
    auto p = objectPayload(env);
    if (!p) return std::unexpected(p.error());
    auto data = optText(**p, "data");
    if (!data) return std::unexpected(data.error());
    return controls.controlSession(*id, {{"action", "write"}, {"data", *data}});
  }
  if (type == "terminal.resize") {
    auto p = objectPayload(env);
    if (!p) return std::unexpected(p.error());
    auto cols = optCount(**p, "cols", 0xffff, 0);
    if (!cols) return std::unexpected(cols.error());
    auto rows = optCount(**p, "rows", 0xffff, 0);
    if (!rows) return std::unexpected(rows.error());
    return controls.controlSession(*id, {{"action", "resize"}, {"cols", *cols}, {"rows", *rows}});
  }
  // Only "terminal.refresh" can reach this line, because the set check above filters every other
  // type.
  return controls.controlSession(*id, {{"action", "refresh"}});  // terminal.refresh
}

}  // namespace mavo::daemon
