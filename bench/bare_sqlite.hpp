#pragma once
// Shared by the database benchmarks: a fresh ostrel.db with the schema, and a bare sqlite3 connection to it with
// the pragmas the store uses, for the side-by-side figures.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "core/world_model/sqlite.hpp"

namespace ostrel::bench {

// A new database file with the schema applied, in a folder of its own; empty when it could not be made.
inline std::filesystem::path fresh_db(const char* name) {
  namespace fs = std::filesystem;
  auto dir = fs::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  auto path = dir / "ostrel.db";
  if (!world_model::open_database_at(path)) return {};
  return path;
}

// One statement prepared on a plain connection: WAL, synchronous NORMAL, 5 s busy time-out.
struct BareInsert {
  sqlite3* db = nullptr;
  sqlite3_stmt* st = nullptr;
  BareInsert(const std::filesystem::path& path, const char* sql) {
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
    sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  }
  ~BareInsert() {
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  // Steps and resets the statement; false on a database error.
  BareInsert(const BareInsert&) = delete;
  BareInsert& operator=(const BareInsert&) = delete;
  bool run() {
    bool ok = sqlite3_step(st) == SQLITE_DONE;
    sqlite3_reset(st);
    return ok;
  }
  const char* error() const { return sqlite3_errmsg(db); }
};

}  // namespace ostrel::bench
