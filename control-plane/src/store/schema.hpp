// The control plane database's schema: its ordered migration steps and the one routine that applies them.
#pragma once

#include <span>

#include "mavo/common/error.hpp"

namespace SQLite {
class Database;
}

namespace mavo::cp {

// Every step the program knows, in order; `PRAGMA user_version` counts how many a database has had.
std::span<const char* const> schemaMigrations();

struct SchemaChange {
  int from = 0;  // user_version found
  int to = 0;    // user_version now
};

// Brings the database up to `steps.size()`, one transaction per step, so that a failed step leaves the
// database at the last completed version with every row. A database newer than `steps` is refused untouched.
// The caller holds the connection exclusively for the duration.
Result<SchemaChange> migrateSchema(SQLite::Database& db, std::span<const char* const> steps);

}  // namespace mavo::cp
