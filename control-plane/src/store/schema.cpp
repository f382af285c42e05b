// Schema steps of the control plane database and their application (SQLiteCpp exceptions stop here).
#include "store/schema.hpp"

#include <string>

#include <SQLiteCpp/SQLiteCpp.h>

namespace mavo::cp {

namespace {

// Applied in order; user_version records how many have run. Never edit a released step, append a new one.
const char* const kMigrations[] = {
    R"sql(
CREATE TABLE hosts (
  id TEXT PRIMARY KEY,
  alias TEXT NOT NULL UNIQUE,
  hostname TEXT NOT NULL,
  user TEXT,
  port INTEGER NOT NULL,
  metadata TEXT NOT NULL DEFAULT '{}',
  created_at TEXT NOT NULL
);
CREATE TABLE registration_tokens (
  token_hash TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  used_at TEXT
);
CREATE TABLE runners (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  name TEXT NOT NULL,
  version TEXT NOT NULL DEFAULT '',
  os TEXT NOT NULL DEFAULT '',
  architecture TEXT NOT NULL DEFAULT '',
  credential_hash TEXT NOT NULL,
  created_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL DEFAULT '',
  listening TEXT
);
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  host_id TEXT NOT NULL,
  runner_id TEXT NOT NULL,
  adapter TEXT NOT NULL,
  name TEXT NOT NULL,
  status TEXT NOT NULL,
  started_at TEXT NOT NULL DEFAULT '',
  ended_at TEXT NOT NULL DEFAULT '',
  last_activity_at TEXT NOT NULL DEFAULT '',
  launch_spec TEXT,
  created_at TEXT NOT NULL
);
CREATE INDEX sessions_runner ON sessions(runner_id);
CREATE TABLE events (
  session_id TEXT NOT NULL,
  sequence INTEGER NOT NULL,
  record TEXT NOT NULL,
  PRIMARY KEY (session_id, sequence)
);
CREATE TABLE forwards (
  host_id TEXT NOT NULL,
  remote_port INTEGER NOT NULL,
  local_port INTEGER NOT NULL,
  PRIMARY KEY (host_id, remote_port)
);
)sql",
    // The machine the control plane itself runs on, reached without ssh; set only by its own command line.
    R"sql(
ALTER TABLE hosts ADD COLUMN this_computer INTEGER NOT NULL DEFAULT 0;
)sql",
};

}  // namespace

// Exposes the step array as a span; its length is the schema version this program expects.
std::span<const char* const> schemaMigrations() { return kMigrations; }

// Reads user_version and refuses any value outside 0 to steps.size(). Each remaining step then
// runs with its version bump in one transaction.
Result<SchemaChange> migrateSchema(SQLite::Database& db, std::span<const char* const> steps) {
  const int target = static_cast<int>(steps.size());
  SchemaChange change;
  try {
    change.from = db.execAndGet("PRAGMA user_version").getInt();
  } catch (const std::exception& e) {
    return fail(std::string("read database schema version: ") + e.what());
  }
  // Example: with 2 steps, version 3 is refused and the database is left untouched, while version
  // 2 runs nothing and returns from = to = 2.
  if (change.from < 0 || change.from > target)
    return fail("database schema version " + std::to_string(change.from) + " is newer than this program's (" +
                std::to_string(target) + "): run a newer mavo-control-plane on it");
  change.to = change.from;
  for (int v = change.from; v < target; ++v) {
    try {
      SQLite::Transaction tx(db);
      db.exec(steps[static_cast<std::size_t>(v)]);
      // The version is written in the same transaction as the step, so a crash leaves both applied
      // or neither.
      db.exec("PRAGMA user_version=" + std::to_string(v + 1));
      tx.commit();
    } catch (const std::exception& e) {
      // Earlier steps stay committed. The error names the version that failed, and the database
      // stays at the one before it.
      return fail("migrate database schema to version " + std::to_string(v + 1) + ": " + e.what());
    }
    change.to = v + 1;
  }
  return change;
}

}  // namespace mavo::cp
