// Upgrades of the database in place: a file left by the first released schema opens with every row, later
// steps apply in order, a failed step rolls back to the last good version, and a newer file is refused as is.
#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>

#include "../../runner/tests/testutil.hpp"
#include "mavo/common/fs.hpp"
#include "store/schema.hpp"
#include "store/store.hpp"

namespace mavo::cp {
namespace {

using nlohmann::json;

const int kCurrent = static_cast<int>(schemaMigrations().size());

// A data directory whose database is the checked-in fixture of schema version 1.
std::string firstSchemaDataDir(const testing::TempDir& dir) {
  // The data directory sits inside the temporary directory, so it is removed with it; 0700 keeps
  // the directory private to the test user.
  const std::string data = dir / "cp";
  EXPECT_TRUE(makeDirs(data, 0700));
  // EXPECT rather than ASSERT here, because ASSERT's bare return can only be used in a function
  // returning void, and this one returns the directory path.
  auto sql = readFile(MAVO_SCHEMA_FIXTURES "/control-plane-v1.sql");
  EXPECT_TRUE(sql) << sql.error().text;
  // OPEN_CREATE makes an empty file, and exec runs the whole fixture script in one call. The
  // connection closes at the end of this function, before any store opens the file.
  SQLite::Database db(data + "/control-plane.db", SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  db.exec(*sql);
  return data;
}

int userVersion(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  return db.execAndGet("PRAGMA user_version").getInt();
}

// Every row of every table of the fixture, as text, in a fixed order; columns added later are not included.
std::string rowsOfFirstSchema(const std::string& path) {
  // Only the columns of the first schema are listed, so columns added by later steps, such as note
  // or half in the tests below, leave the text unchanged. ORDER BY 1, 2 sorts on the first two
  // listed columns, which gives every run the same row order.
  static const char* const tables[][2] = {
      {"hosts", "id, alias, hostname, user, port, metadata, created_at"},
      {"registration_tokens", "token_hash, host_id, expires_at, used_at"},
      {"runners", "id, host_id, name, version, os, architecture, credential_hash, created_at, last_seen_at, listening"},
      {"sessions", "id, host_id, runner_id, adapter, name, status, started_at, ended_at, last_activity_at, "
                   "launch_spec, created_at"},
      {"events", "session_id, sequence, record"},
      {"forwards", "host_id, remote_port, local_port"},
  };
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  std::string out;
  for (const auto& [table, cols] : tables) {
    SQLite::Statement q(db, std::string("SELECT ") + cols + " FROM " + table + " ORDER BY 1, 2");
    out += std::string(table) + ":\n";
    while (q.executeStep()) {
      for (int i = 0; i < q.getColumnCount(); ++i)
        out += (q.getColumn(i).isNull() ? std::string("NULL") : q.getColumn(i).getString()) + "|";
      out += "\n";
    }
  }
  return out;
}

// The schema as SQLite holds it, for comparing an upgraded file with a new one.
std::string schemaOf(const std::string& path) {
  SQLite::Database db(path, SQLite::OPEN_READONLY);
  // sqlite_master holds the CREATE text of every table, index and trigger. Its sql column is NULL
  // for indexes SQLite makes itself, hence the check below.
  SQLite::Statement q(db, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name");
  std::string out;
  while (q.executeStep()) out += q.getColumn(0).getString() + " " + q.getColumn(1).getString() + " " +
                                (q.getColumn(2).isNull() ? "" : q.getColumn(2).getString()) + "\n";
  return out;
}

// Opening twice covers both paths. The first start upgrades from version 1; the second finds the
// file already current and must change nothing.
TEST(Schema, FirstSchemaFileOpensWithEveryRowAndReopensUnchanged) {
  testing::TempDir dir;
  const std::string data = firstSchemaDataDir(dir);
  const std::string db = data + "/control-plane.db";
  const std::string before = rowsOfFirstSchema(db);
  // Guards against an empty or partly loaded fixture, which would make the later equality checks
  // pass trivially.
  ASSERT_NE(before.find("session_three"), std::string::npos);

  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "second start");
    {
      auto s = Store::open(data);
      ASSERT_TRUE(s) << s.error().text;
      // The rows read back through the store, not only through SQL.
      auto hosts = (*s)->hosts();
      ASSERT_TRUE(hosts && hosts->size() == 2u);
      EXPECT_EQ((*hosts)[0].metadata, (json{{"os", "linux"}, {"tags", json::array({"gpu"})}}));
      EXPECT_FALSE((*hosts)[1].user.has_value());
      EXPECT_EQ((*hosts)[1].port, 2222);
      // No machine recorded before the mark existed is taken for this computer.
      EXPECT_FALSE((*hosts)[0].thisComputer || (*hosts)[1].thisComputer);
      auto runner = (*s)->runner("0123456789abcdef0123456789abcdef");
      ASSERT_TRUE(runner && runner->has_value());
      EXPECT_EQ((*runner)->listening, (std::vector<int>{3000, 8080}));
      auto sessions = (*s)->sessions();
      ASSERT_TRUE(sessions && sessions->size() == 3u);
      auto one = (*s)->session("session_one");
      ASSERT_TRUE(one && one->has_value());
      EXPECT_EQ((*one)->launchSpec.value("cwd", ""), "/home/dev/repo");
      auto events = (*s)->events("session_one");
      ASSERT_TRUE(events && events->size() == 3u);
      EXPECT_EQ((*events)[2].value("type", ""), "agent.completed");
      auto forwards = (*s)->allForwards();
      ASSERT_TRUE(forwards && forwards->size() == 2u);
      // The expected pairs are session_one with 3 and session_two with 1, for the runner named in
      // the fixture.
      auto seq = (*s)->contiguousSequences("0123456789abcdef0123456789abcdef");
      ASSERT_TRUE(seq);
      EXPECT_EQ(*seq, (std::vector<std::pair<std::string, std::uint64_t>>{{"session_one", 3}, {"session_two", 1}}));
    }
    // The version after open equals the number of migration steps, and the fixture rows read back
    // byte for byte.
    EXPECT_EQ(userVersion(db), kCurrent);
    EXPECT_EQ(rowsOfFirstSchema(db), before);
  }

  // An upgraded file has the schema a new one gets.
  testing::TempDir fresh;
  // A store opened on an empty directory builds the current schema from nothing. Comparing
  // sqlite_master text shows the upgrade path arrives at the same tables and indexes.
  ASSERT_TRUE(Store::open(fresh / "cp"));
  EXPECT_EQ(schemaOf(db), schemaOf(fresh / "cp/control-plane.db"));
}

TEST(Schema, LaterStepsApplyInOrderOnceKeepingRows) {
  testing::TempDir dir;
  const std::string db = firstSchemaDataDir(dir) + "/control-plane.db";
  const std::string before = rowsOfFirstSchema(db);
  // The real steps are copied and two test-only steps are appended. Running them from version 1
  // must land at kCurrent + 2.
  std::vector<const char*> steps(schemaMigrations().begin(), schemaMigrations().end());
  steps.push_back("ALTER TABLE hosts ADD COLUMN note TEXT NOT NULL DEFAULT 'none'");
  steps.push_back("CREATE TABLE host_notes (host_id TEXT PRIMARY KEY, note TEXT NOT NULL);"
                  "INSERT INTO host_notes SELECT id, note || ':' || alias FROM hosts");
  {
    SQLite::Database conn(db, SQLite::OPEN_READWRITE);
    auto change = migrateSchema(conn, steps);
    ASSERT_TRUE(change) << change.error().text;
    EXPECT_EQ(change->from, 1);
    EXPECT_EQ(change->to, kCurrent + 2);
    // The second step saw the first one's column: they ran in order.
    EXPECT_EQ(conn.execAndGet("SELECT note FROM host_notes WHERE host_id = 'host_b2'").getString(), "none:laptop");
    // A second run with the same list finds nothing to do, so from equals to. The count staying at
    // 2 shows the INSERT step was not run again.
    auto again = migrateSchema(conn, steps);
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_EQ(again->from, again->to);
    EXPECT_EQ(conn.execAndGet("SELECT count(*) FROM host_notes").getInt(), 2);
  }
  EXPECT_EQ(userVersion(db), kCurrent + 2);
  // rowsOfFirstSchema leaves out the added note column, so the original rows are unchanged.
  EXPECT_EQ(rowsOfFirstSchema(db), before);
}

// Step kCurrent + 1 succeeds and is kept. Step kCurrent + 2 fails partway, and everything it did
// is undone.
TEST(Schema, FailedStepRollsBackToTheLastGoodVersion) {
  testing::TempDir dir;
  const std::string db = firstSchemaDataDir(dir) + "/control-plane.db";
  const std::string before = rowsOfFirstSchema(db);
  std::vector<const char*> steps(schemaMigrations().begin(), schemaMigrations().end());
  steps.push_back("CREATE TABLE good (x INTEGER)");
  // The third statement fails. The ALTER and the DELETE before it in the same step must both be
  // undone.
  steps.push_back("ALTER TABLE hosts ADD COLUMN half TEXT; DELETE FROM events; INSERT INTO missing VALUES (1)");
  {
    SQLite::Database conn(db, SQLite::OPEN_READWRITE);
    auto change = migrateSchema(conn, steps);
    ASSERT_FALSE(change);
    EXPECT_EQ(change.error().text,
              "migrate database schema to version " + std::to_string(kCurrent + 2) + ": no such table: missing");
  }
  // The version stops at the last step that succeeded: kCurrent + 1, not the starting version 1.
  EXPECT_EQ(userVersion(db), kCurrent + 1);
  // Unchanged rows prove the DELETE FROM events in the failed step was rolled back.
  EXPECT_EQ(rowsOfFirstSchema(db), before);
  EXPECT_EQ(schemaOf(db).find("half"), std::string::npos);
  EXPECT_NE(schemaOf(db).find("CREATE TABLE good"), std::string::npos);
}

TEST(Schema, NewerFileIsRefusedUntouched) {
  testing::TempDir dir;
  const std::string data = firstSchemaDataDir(dir);
  const std::string db = data + "/control-plane.db";
  {
    SQLite::Database conn(db, SQLite::OPEN_READWRITE);
    conn.exec("PRAGMA user_version=" + std::to_string(kCurrent + 3));
  }
  const std::string before = rowsOfFirstSchema(db);
  auto s = Store::open(data);
  ASSERT_FALSE(s);
  // Store::open refuses the file rather than running a downgrade. The message names both versions.
  EXPECT_EQ(s.error().text, "open database: database schema version " + std::to_string(kCurrent + 3) +
                                " is newer than this program's (" + std::to_string(kCurrent) +
                                "): run a newer mavo-control-plane on it");
  // Refusing writes nothing: the version and every row stay as they were.
  EXPECT_EQ(userVersion(db), kCurrent + 3);
  EXPECT_EQ(rowsOfFirstSchema(db), before);
}

}  // namespace
}  // namespace mavo::cp
