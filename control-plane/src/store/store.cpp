// SQLite (WAL, synchronous=FULL but for presence rows) behind the Store interface; SQLiteCpp exceptions stop here.
#include "store/store.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <set>

#include <SQLiteCpp/SQLiteCpp.h>

#include "mavo/common/fs.hpp"
#include "store/schema.hpp"

namespace mavo::cp {

using nlohmann::json;

namespace {

// The statuses isAgentStatus accepts; an agent.status_changed event can set only these.
constexpr std::array<const char*, 12> kStatuses = {
    "starting", "running",       "thinking", "executing",    "testing",   "waiting_approval",
    "waiting_input", "blocked",  "disconnected", "completed", "failed",   "stopped"};

// A text field of a record, or empty when it is missing or of another type.
std::string textOf(const json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A compact dump that replaces invalid UTF-8 instead of throwing, so a record can always be
// written.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// Parses without exceptions; malformed text gives the fallback.
json parseOr(const std::string& text, json fallback) {
  json j = json::parse(text, nullptr, false);
  return j.is_discarded() ? fallback : j;
}

// A NULL column reads as empty text.
std::string colText(SQLite::Statement& q, int i) {
  auto c = q.getColumn(i);
  return c.isNull() ? std::string() : c.getString();
}

// Columns are read in kHostCols order. A NULL user stays unset. Metadata that is not a JSON object
// becomes {}, so callers can always index it.
Host readHost(SQLite::Statement& q) {
  Host h;
  h.id = colText(q, 0);
  h.alias = colText(q, 1);
  h.hostname = colText(q, 2);
  if (!q.getColumn(3).isNull()) h.user = q.getColumn(3).getString();
  h.port = q.getColumn(4).getInt();
  h.metadata = parseOr(colText(q, 5), json::object());
  if (!h.metadata.is_object()) h.metadata = json::object();
  h.createdAt = colText(q, 6);
  h.thisComputer = q.getColumn(7).getInt() != 0;
  return h;
}
constexpr const char* kHostCols = "id, alias, hostname, user, port, metadata, created_at, this_computer";

// listening stays unset for NULL or for anything but an array. From an array, only the integer
// entries are kept.
Runner readRunner(SQLite::Statement& q) {
  Runner r;
  r.id = colText(q, 0);
  r.hostId = colText(q, 1);
  r.name = colText(q, 2);
  r.version = colText(q, 3);
  r.os = colText(q, 4);
  r.architecture = colText(q, 5);
  r.credentialHash = colText(q, 6);
  r.createdAt = colText(q, 7);
  r.lastSeenAt = colText(q, 8);
  if (!q.getColumn(9).isNull()) {
    json j = parseOr(q.getColumn(9).getString(), json());
    if (j.is_array()) {
      std::vector<int> ports;
      for (const auto& p : j)
        if (p.is_number_integer()) ports.push_back(p.get<int>());
      r.listening = std::move(ports);
    }
  }
  return r;
}
constexpr const char* kRunnerCols =
    "id, host_id, name, version, os, architecture, credential_hash, created_at, last_seen_at, listening";

// launch_spec that is NULL or does not parse reads as JSON null, and insertSessionRow writes JSON
// null back as NULL.
Session readSession(SQLite::Statement& q) {
  Session s;
  s.id = colText(q, 0);
  s.hostId = colText(q, 1);
  s.runnerId = colText(q, 2);
  s.adapter = colText(q, 3);
  s.name = colText(q, 4);
  s.status = colText(q, 5);
  s.startedAt = colText(q, 6);
  s.endedAt = colText(q, 7);
  s.lastActivityAt = colText(q, 8);
  s.launchSpec = q.getColumn(9).isNull() ? json() : parseOr(q.getColumn(9).getString(), json());
  s.createdAt = colText(q, 10);
  return s;
}
constexpr const char* kSessionCols =
    "id, host_id, runner_id, adapter, name, status, started_at, ended_at, last_activity_at, launch_spec, created_at";

Forward readForward(SQLite::Statement& q) {
  return Forward{colText(q, 0), q.getColumn(1).getInt(), q.getColumn(2).getInt()};
}
constexpr const char* kForwardCols = "host_id, remote_port, local_port";

// Every row of a query as records, read by one of the readers above.
template <typename Read>
auto allRows(SQLite::Statement& q, Read read) -> std::vector<decltype(read(q))> {
  std::vector<decltype(read(q))> out;
  while (q.executeStep()) out.push_back(read(q));
  return out;
}

// The first row of a query as a record; nullopt when there is none.
template <typename Read>
auto firstRow(SQLite::Statement& q, Read read) -> std::optional<decltype(read(q))> {
  if (q.executeStep()) return read(q);
  return std::nullopt;
}

// Turns any std::exception thrown by f, SQLiteCpp's included, into a failed Result whose text is
// what, then ": ", then the exception text.
template <typename F>
auto guarded(const char* what, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception& e) {
    return fail(std::string(what) + ": " + e.what());
  }
}

// Presence (hello, heartbeat) is rewritten every few seconds and worth nothing after a crash: its commits skip
// the flush. In WAL mode the next full commit flushes them too, in order; events keep their own flush.
class Presence {
 public:
  // Lowers synchronous only while the object lives, and the destructor restores FULL. In
  // updateRunnersSeen it is declared before the Transaction, so the commit runs under NORMAL and
  // FULL is back before the lock is released.
  explicit Presence(SQLite::Database& db) : db_(db) { db_.exec("PRAGMA synchronous=NORMAL"); }
  ~Presence() {
    try {
      db_.exec("PRAGMA synchronous=FULL");
    } catch (const std::exception&) {
      // The pragma only fails with the database itself; the next statement reports that.
    }
  }
  Presence(const Presence&) = delete;
  Presence& operator=(const Presence&) = delete;

 private:
  SQLite::Database& db_;
};

class SqliteStore final : public Store {
  // Every call holds mu_: the event loop and the workers of slow machine operations share one connection, and a
  // call's statements (and its transaction) must not interleave with another thread's.
  template <typename F>
  auto locked(const char* what, F&& f) -> decltype(f()) {
    // mu_ is a recursive mutex, so a second lock from the same thread does not deadlock.
    std::lock_guard lock(mu_);
    return guarded(what, std::forward<F>(f));
  }

 public:
  // Store::open calls init right after construction; the settings and the schema come from init.
  explicit SqliteStore(const std::string& path)
      : db_(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLite::OPEN_FULLMUTEX) {}

  Result<> init() {
    return locked("open database", [&]() -> Result<> {
      // A statement waits up to 5 s for a lock held by another connection before it fails as busy.
      db_.setBusyTimeout(5000);
      db_.exec("PRAGMA journal_mode=WAL");
      // Every commit reaches the disk before it returns: an event is acknowledged only after its commit.
      db_.exec("PRAGMA synchronous=FULL");
      db_.exec("PRAGMA foreign_keys=ON");
      auto migrated = migrateSchema(db_, schemaMigrations());
      if (!migrated) return wrap("open database", migrated.error());
      return {};
    });
  }

  Result<std::vector<Host>> hosts() override {
    return locked("list hosts", [&]() -> Result<std::vector<Host>> {
      // Oldest first, with the alias breaking ties.
      SQLite::Statement q(db_, std::string("SELECT ") + kHostCols + " FROM hosts ORDER BY created_at, alias");
      return allRows(q, readHost);
    });
  }

  Result<std::optional<Host>> host(const std::string& id) override {
    return locked("read host", [&]() -> Result<std::optional<Host>> {
      SQLite::Statement q(db_, std::string("SELECT ") + kHostCols + " FROM hosts WHERE id = ?");
      q.bind(1, id);
      return firstRow(q, readHost);
    });
  }

  Result<bool> hostExists(const std::string& alias, const std::string& hostname, int port) override {
    return locked("check host", [&]() -> Result<bool> {
      // True when the alias is taken or the same hostname and port are already recorded; either
      // one is enough. Example: a new alias with an existing hostname on another port gives false.
      SQLite::Statement q(db_, "SELECT 1 FROM hosts WHERE alias = ? OR (hostname = ? AND port = ?) LIMIT 1");
      q.bind(1, alias);
      q.bind(2, hostname);
      q.bind(3, port);
      return q.executeStep();
    });
  }

  Result<> insertHost(const Host& h) override {
    return locked("insert host", [&]() -> Result<> {
      SQLite::Statement q(db_, "INSERT INTO hosts (id, alias, hostname, user, port, metadata, created_at, this_computer) "
                               "VALUES (?, ?, ?, ?, ?, ?, ?, ?)");
      q.bind(1, h.id);
      q.bind(2, h.alias);
      q.bind(3, h.hostname);
      // An unset user is stored as NULL, which readHost reads back as unset.
      if (h.user) q.bind(4, *h.user);
      else q.bind(4);
      q.bind(5, h.port);
      q.bind(6, dump(h.metadata));
      q.bind(7, h.createdAt);
      q.bind(8, h.thisComputer ? 1 : 0);
      q.exec();
      return {};
    });
  }

  Result<bool> markThisComputer(const std::string& id) override {
    return locked("mark this computer", [&]() -> Result<bool> {
      SQLite::Statement q(db_, "UPDATE hosts SET this_computer = 1 WHERE id = ?");
      q.bind(1, id);
      // false when no host has that id.
      return q.exec() > 0;
    });
  }

  // Reads, merges and writes inside one transaction under mu_, so two patches cannot lose each
  // other's keys. Each top-level key of patch replaces the stored one, and nested objects are
  // replaced, not merged. Example: {a:1,b:{x:1}} patched with {b:{y:2}} gives {a:1,b:{y:2}}. A
  // null value is stored as null, not removed. nullopt when the host does not exist.
  Result<std::optional<Host>> mergeHostMetadata(const std::string& id, const json& patch) override {
    return locked("update host", [&]() -> Result<std::optional<Host>> {
      SQLite::Transaction tx(db_);
      SQLite::Statement q(db_, std::string("SELECT ") + kHostCols + " FROM hosts WHERE id = ?");
      q.bind(1, id);
      if (!q.executeStep()) return std::nullopt;
      Host h = readHost(q);
      for (auto it = patch.begin(); it != patch.end(); ++it) h.metadata[it.key()] = it.value();
      SQLite::Statement u(db_, "UPDATE hosts SET metadata = ? WHERE id = ?");
      u.bind(1, dump(h.metadata));
      u.bind(2, id);
      u.exec();
      tx.commit();
      return h;
    });
  }

  // In one transaction, removes the host, its tokens, its forwards and its runners, and stops its
  // unfinished sessions. nullopt when no host had the id. Runner ids are read before their rows
  // are deleted and then returned to the caller. Events and ended sessions are kept.
  Result<std::optional<std::vector<std::string>>> deleteHost(const std::string& id, const std::string& now) override {
    return locked("delete host", [&]() -> Result<std::optional<std::vector<std::string>>> {
      SQLite::Transaction tx(db_);
      SQLite::Statement q(db_, "DELETE FROM hosts WHERE id = ?");
      q.bind(1, id);
      if (q.exec() == 0) return std::nullopt;
      std::vector<std::string> runnerIds;
      SQLite::Statement r(db_, "SELECT id FROM runners WHERE host_id = ?");
      r.bind(1, id);
      while (r.executeStep()) runnerIds.push_back(colText(r, 0));
      for (const char* sql : {"DELETE FROM registration_tokens WHERE host_id = ?", "DELETE FROM forwards WHERE host_id = ?",
                              "DELETE FROM runners WHERE host_id = ?"}) {
        SQLite::Statement d(db_, sql);
        d.bind(1, id);
        d.exec();
      }
      SQLite::Statement s(db_, "UPDATE sessions SET status = 'stopped', ended_at = ? "
                               "WHERE host_id = ? AND status NOT IN ('completed', 'failed', 'stopped')");
      s.bind(1, now);
      s.bind(2, id);
      s.exec();
      tx.commit();
      return std::optional<std::vector<std::string>>(std::move(runnerIds));
    });
  }

  // Only a session still in 'starting' is failed. The result is false when the session is missing
  // or has moved on, e.g. after an agent.started event.
  Result<bool> failStartingSession(const std::string& id, const std::string& now) override {
    return locked("update session", [&]() -> Result<bool> {
      SQLite::Statement q(db_, "UPDATE sessions SET status = 'failed', ended_at = ?, last_activity_at = ? "
                               "WHERE id = ? AND status = 'starting'");
      q.bind(1, now);
      q.bind(2, now);
      q.bind(3, id);
      return q.exec() > 0;
    });
  }

  Result<> insertRegistrationToken(const std::string& tokenHash, const std::string& hostId,
                                   const std::string& expiresAt) override {
    return locked("insert registration token", [&]() -> Result<> {
      SQLite::Statement q(db_, "INSERT INTO registration_tokens (token_hash, host_id, expires_at) VALUES (?, ?, ?)");
      q.bind(1, tokenHash);
      q.bind(2, hostId);
      q.bind(3, expiresAt);
      q.exec();
      return {};
    });
  }

  // A token works once. The result is nullopt when the token is unknown, already used, or expired,
  // and expiry includes expires_at equal to now. Times are compared as text, which orders
  // correctly only when both use the same fixed-width format.
  Result<std::optional<std::string>> consumeRegistrationToken(const std::string& tokenHash,
                                                              const std::string& now) override {
    return locked("use registration token", [&]() -> Result<std::optional<std::string>> {
      SQLite::Transaction tx(db_);
      // The lookup key is a digest of a 256-bit random token, so the index lookup leaks nothing useful.
      SQLite::Statement q(db_, "SELECT host_id, expires_at FROM registration_tokens "
                               "WHERE token_hash = ? AND used_at IS NULL");
      q.bind(1, tokenHash);
      if (!q.executeStep()) return std::nullopt;
      std::string hostId = colText(q, 0), expires = colText(q, 1);
      // reset ends the SELECT before the UPDATE runs on the same connection.
      q.reset();
      if (expires <= now) return std::nullopt;
      SQLite::Statement u(db_, "UPDATE registration_tokens SET used_at = ? WHERE token_hash = ? AND used_at IS NULL");
      u.bind(1, now);
      u.bind(2, tokenHash);
      // The update checks used_at IS NULL again. Any result but one changed row counts as not
      // consumed, and the transaction rolls back without commit.
      if (u.exec() != 1) return std::nullopt;
      tx.commit();
      return hostId;
    });
  }

  Result<> insertRunner(const Runner& r) override {
    return locked("insert runner", [&]() -> Result<> {
      // os, architecture and last_seen_at start as '', and listening starts as NULL, until hello
      // and heartbeats fill them.
      SQLite::Statement q(db_, "INSERT INTO runners (id, host_id, name, version, credential_hash, created_at) "
                               "VALUES (?, ?, ?, ?, ?, ?)");
      q.bind(1, r.id);
      q.bind(2, r.hostId);
      q.bind(3, r.name);
      q.bind(4, r.version);
      q.bind(5, r.credentialHash);
      q.bind(6, r.createdAt);
      q.exec();
      return {};
    });
  }

  Result<std::optional<Runner>> runner(const std::string& id) override {
    return locked("read runner", [&]() -> Result<std::optional<Runner>> {
      SQLite::Statement q(db_, std::string("SELECT ") + kRunnerCols + " FROM runners WHERE id = ?");
      q.bind(1, id);
      return firstRow(q, readRunner);
    });
  }

  Result<std::vector<Runner>> runners() override {
    return locked("list runners", [&]() -> Result<std::vector<Runner>> {
      SQLite::Statement q(db_, std::string("SELECT ") + kRunnerCols + " FROM runners ORDER BY created_at, id");
      return allRows(q, readRunner);
    });
  }

  Result<> updateRunnerHello(const std::string& id, const std::string& version, const std::string& os,
                             const std::string& architecture, const std::string& now) override {
    return locked("update runner", [&]() -> Result<> {
      // Hello writes skip the disk flush (see Presence); a crash can lose at most a presence time.
      Presence presence(db_);
      SQLite::Statement q(db_, "UPDATE runners SET version = ?, os = ?, architecture = ?, last_seen_at = ? WHERE id = ?");
      q.bind(1, version);
      q.bind(2, os);
      q.bind(3, architecture);
      q.bind(4, now);
      q.bind(5, id);
      q.exec();
      return {};
    });
  }

  Result<> updateRunnersSeen(const std::vector<RunnerSeen>& seen) override {
    // An empty batch returns before taking the lock.
    if (seen.empty()) return {};
    return locked("update runners", [&]() -> Result<> {
      Presence presence(db_);
      SQLite::Transaction tx(db_);
      SQLite::Statement q(db_, "UPDATE runners SET listening = ?, last_seen_at = ? WHERE id = ?");
      // One prepared statement serves every row; reset after each exec lets it be bound again.
      for (const auto& s : seen) {
        // A runner whose ports are unknown stores NULL, not [].
        if (s.listening) q.bind(1, dump(json(*s.listening)));
        else q.bind(1);
        q.bind(2, s.at);
        q.bind(3, s.id);
        q.exec();
        q.reset();
      }
      tx.commit();
      return {};
    });
  }

  Result<std::vector<Session>> sessions() override {
    return locked("list sessions", [&]() -> Result<std::vector<Session>> {
      // Newest first, with the id breaking ties.
      SQLite::Statement q(db_, std::string("SELECT ") + kSessionCols + " FROM sessions ORDER BY created_at DESC, id");
      return allRows(q, readSession);
    });
  }

  Result<std::optional<Session>> session(const std::string& id) override {
    return locked("read session", [&]() -> Result<std::optional<Session>> {
      SQLite::Statement q(db_, std::string("SELECT ") + kSessionCols + " FROM sessions WHERE id = ?");
      q.bind(1, id);
      return firstRow(q, readSession);
    });
  }

  Result<> insertSession(const Session& s) override {
    return locked("insert session", [&]() -> Result<> {
      insertSessionRow(s);
      return {};
    });
  }

  Result<std::vector<std::string>> sessionIdsOfRunner(const std::string& runnerId) override {
    return locked("list sessions", [&]() -> Result<std::vector<std::string>> {
      SQLite::Statement q(db_, "SELECT id FROM sessions WHERE runner_id = ?");
      q.bind(1, runnerId);
      std::vector<std::string> out;
      while (q.executeStep()) out.push_back(colText(q, 0));
      return out;
    });
  }

  // For each session of this runner, returns the highest stored sequence, but only when every
  // sequence from 1 to that number is present. Given unique (session, sequence) keys of 1 and
  // above, MAX equals COUNT exactly then. Example: 1,2,3 gives 3, while 1,2,4 leaves the session
  // out, so onHello sends no ack for it.
  Result<std::vector<std::pair<std::string, std::uint64_t>>> contiguousSequences(const std::string& runnerId) override {
    return locked("read sequences", [&]() -> Result<std::vector<std::pair<std::string, std::uint64_t>>> {
      SQLite::Statement q(db_, "SELECT e.session_id, MAX(e.sequence), COUNT(*) FROM events e "
                               "JOIN sessions s ON s.id = e.session_id WHERE s.runner_id = ? GROUP BY e.session_id");
      q.bind(1, runnerId);
      std::vector<std::pair<std::string, std::uint64_t>> out;
      while (q.executeStep()) {
        auto max = q.getColumn(1).getInt64(), count = q.getColumn(2).getInt64();
        if (max == count && max > 0) out.emplace_back(colText(q, 0), static_cast<std::uint64_t>(max));
      }
      return out;
    });
  }

  // All events go in one transaction, committed with a full flush before the outcomes return; this
  // is what lets flushEvents acknowledge them. If any statement throws, the transaction rolls back
  // and the whole batch fails.
  Result<std::vector<EventOutcome>> storeEvents(const std::vector<IncomingEvent>& batch) override {
    return locked("store events", [&]() -> Result<std::vector<EventOutcome>> {
      std::vector<EventOutcome> out;
      out.reserve(batch.size());
      SQLite::Transaction tx(db_);
      for (const auto& ev : batch) out.push_back(storeOne(ev));
      tx.commit();
      return out;
    });
  }

  Result<std::vector<json>> events(const std::string& sessionId) override {
    return locked("list events", [&]() -> Result<std::vector<json>> {
      SQLite::Statement q(db_, "SELECT record FROM events WHERE session_id = ? ORDER BY sequence");
      q.bind(1, sessionId);
      std::vector<json> out;
      while (q.executeStep()) out.push_back(parseOr(colText(q, 0), json()));
      return out;
    });
  }

  Result<std::vector<Forward>> forwards(const std::string& hostId) override {
    return locked("list forwards", [&]() -> Result<std::vector<Forward>> {
      SQLite::Statement q(db_, std::string("SELECT ") + kForwardCols +
                                   " FROM forwards WHERE host_id = ? ORDER BY remote_port");
      q.bind(1, hostId);
      return allRows(q, readForward);
    });
  }

  Result<std::vector<Forward>> allForwards() override {
    return locked("list forwards", [&]() -> Result<std::vector<Forward>> {
      SQLite::Statement q(db_, std::string("SELECT ") + kForwardCols + " FROM forwards ORDER BY host_id, remote_port");
      return allRows(q, readForward);
    });
  }

  Result<> putForward(const Forward& f) override {
    return locked("store forward", [&]() -> Result<> {
      // Replaces the local port of an existing (host, remote port) pair.
      SQLite::Statement q(db_, "INSERT OR REPLACE INTO forwards (host_id, remote_port, local_port) VALUES (?, ?, ?)");
      q.bind(1, f.hostId);
      q.bind(2, f.remotePort);
      q.bind(3, f.localPort);
      q.exec();
      return {};
    });
  }

  Result<bool> deleteForward(const std::string& hostId, int remotePort) override {
    return locked("delete forward", [&]() -> Result<bool> {
      SQLite::Statement q(db_, "DELETE FROM forwards WHERE host_id = ? AND remote_port = ?");
      q.bind(1, hostId);
      q.bind(2, remotePort);
      return q.exec() > 0;
    });
  }

 private:
  void insertSessionRow(const Session& s) {
    SQLite::Statement q(db_, "INSERT INTO sessions (id, host_id, runner_id, adapter, name, status, started_at, "
                             "ended_at, last_activity_at, launch_spec, created_at) VALUES (?,?,?,?,?,?,?,?,?,?,?)");
    q.bind(1, s.id);
    q.bind(2, s.hostId);
    q.bind(3, s.runnerId);
    q.bind(4, s.adapter);
    q.bind(5, s.name);
    q.bind(6, s.status);
    q.bind(7, s.startedAt);
    q.bind(8, s.endedAt);
    q.bind(9, s.lastActivityAt);
    if (s.launchSpec.is_null()) q.bind(10);
    else q.bind(10, dump(s.launchSpec));
    q.bind(11, s.createdAt);
    q.exec();
  }

  // Stores one event and updates its session, inside storeEvents' transaction. Refused: the
  // session belongs to another runner, or it is new and the runner is unknown. Duplicate: the
  // (session, sequence) row already exists, and the session is left untouched. Stored: the event
  // is inserted, and the session's status and times follow from it.
  EventOutcome storeOne(const IncomingEvent& ev) {
    SQLite::Statement owner(db_, "SELECT runner_id FROM sessions WHERE id = ?");
    owner.bind(1, ev.sessionId);
    // The event's own timestamp, empty if it has none, is used for every time column written
    // below.
    std::string timestamp = textOf(ev.record, "timestamp");
    if (owner.executeStep()) {
      // A runner may only report on its own sessions.
      if (colText(owner, 0) != ev.runnerId) return EventOutcome::Refused;
    } else {
      // A session started on the machine without us (or before our database existed): adopt it.
      SQLite::Statement r(db_, "SELECT host_id FROM runners WHERE id = ?");
      r.bind(1, ev.runnerId);
      if (!r.executeStep()) return EventOutcome::Refused;
      Session s;
      s.id = ev.sessionId;
      s.hostId = colText(r, 0);
      s.runnerId = ev.runnerId;
      // An adopted session has the adapter "unknown", its id as its name, and status starting
      // until an event sets more.
      s.adapter = "unknown";
      s.name = ev.sessionId;
      s.status = "starting";
      s.createdAt = timestamp;
      insertSessionRow(s);
    }
    // INSERT OR IGNORE on the (session_id, sequence) key makes a resend harmless: a repeat changes
    // 0 rows.
    SQLite::Statement ins(db_, "INSERT OR IGNORE INTO events (session_id, sequence, record) VALUES (?, ?, ?)");
    ins.bind(1, ev.sessionId);
    ins.bind(2, static_cast<std::int64_t>(ev.sequence));
    ins.bind(3, dump(ev.record));
    if (ins.exec() == 0) return EventOutcome::Duplicate;

    const std::string type = textOf(ev.record, "type");
    const json data = ev.record.is_object() && ev.record.contains("data") ? ev.record["data"] : json();
    auto status = statusFromEvent(type, data);
    // With a status, ?2 sets started_at only for agent.started, and ?4 sets ended_at for an ended
    // status and clears it otherwise. Without a status, only last_activity_at moves. Example:
    // agent.completed at T sets the status to completed, ended_at and last_activity_at to T, and
    // keeps started_at.
    SQLite::Statement u(db_, status ? "UPDATE sessions SET status = ?1, "
                                      "started_at = CASE WHEN ?2 THEN ?3 ELSE started_at END, "
                                      "ended_at = CASE WHEN ?4 THEN ?3 ELSE '' END, "
                                      "last_activity_at = ?3 WHERE id = ?5"
                                    : "UPDATE sessions SET last_activity_at = ?3 WHERE id = ?5");
    if (status) {
      u.bind(1, *status);
      u.bind(2, type == "agent.started" ? 1 : 0);
      u.bind(4, isEndedStatus(*status) ? 1 : 0);
    }
    u.bind(3, timestamp);
    u.bind(5, ev.sessionId);
    u.exec();
    return EventOutcome::Stored;
  }

  std::recursive_mutex mu_;
  SQLite::Database db_;
};

}  // namespace

// A linear search over the fixed statuses.
bool isAgentStatus(const std::string& s) {
  for (const char* v : kStatuses)
    if (s == v) return true;
  return false;
}

bool isEndedStatus(const std::string& s) { return s == "completed" || s == "failed" || s == "stopped"; }

// Example: agent.status_changed with data {status: "blocked"} gives blocked. A status of
// "sleeping", or a data value that is not an object, gives nullopt, so only last_activity_at
// changes.
std::optional<std::string> statusFromEvent(const std::string& type, const json& data) {
  if (type == "agent.started") return "running";
  if (type == "agent.completed") return "completed";
  if (type == "agent.failed") return "failed";
  if (type == "agent.status_changed" && data.is_object()) {
    auto it = data.find("status");
    if (it != data.end() && it->is_string() && isAgentStatus(it->get<std::string>())) return it->get<std::string>();
  }
  return std::nullopt;
}

// Creates the data directory as owner-only and creates the database file as 0600. It then opens
// and migrates the database, and finally attempts chmod 0600 on the -wal and -shm files; the
// results of those chmod calls are not checked.
Result<std::unique_ptr<Store>> Store::open(const std::string& dataDir) {
  if (auto r = makeDirs(dataDir, 0700); !r) return wrap("create data directory", r.error());
  ::chmod(dataDir.c_str(), 0700);
  const std::string path = joinPath(dataDir, "control-plane.db");
  // Create the file owner-only before SQLite opens it, so it never exists with wider permissions.
  int fd = ::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return failErrno("open", path, errno);
  ::fchmod(fd, 0600);
  ::close(fd);
  try {
    auto store = std::make_unique<SqliteStore>(path);
    if (auto r = store->init(); !r) return std::unexpected(r.error());
    for (const char* suffix : {"-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
    return std::unique_ptr<Store>(std::move(store));
  } catch (const std::exception& e) {
    return fail(std::string("open database: ") + e.what());
  }
}

}  // namespace mavo::cp
