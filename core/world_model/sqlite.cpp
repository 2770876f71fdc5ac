#include "core/world_model/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <system_error>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/world_model/writer.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"

namespace ostrel::world_model {

const char* const WORLD_MODEL_SCHEMA = R"sql(
-- The world model's local store. Every time is Unix epoch milliseconds (UTC).
-- Rows refer to each other by convention only: there are no foreign keys.

-- Snapshots ring-buffer the live world (foreground, tabs, file, last action) so that
-- "what was open 5 minutes ago" can be answered across restarts. Retention keeps one hour.
CREATE TABLE IF NOT EXISTS snapshots (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  taken_ms INTEGER NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS snapshots_taken_ms ON snapshots(taken_ms);

-- One finished turn per row; trace.jsonl is written beside it as an easy-to-tail fallback.
CREATE TABLE IF NOT EXISTS trace_runs (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  started_ms INTEGER NOT NULL,
  transcript TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS trace_runs_started_ms ON trace_runs(started_ms);

-- The activity timeline, kept 7 days. `kind` repeats the payload's tag so that reads filtered
-- by kind need not parse JSON. Producers redact before a row is written: no screenshots, no full
-- URL query strings, no credential-like text.
CREATE TABLE IF NOT EXISTS ambient_events (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts_ms INTEGER NOT NULL,
  kind TEXT NOT NULL,
  payload TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS ambient_events_ts_ms ON ambient_events(ts_ms);
CREATE INDEX IF NOT EXISTS ambient_events_kind ON ambient_events(kind);

-- The task ledger: one row per task arc. Rows still 'active' are the resume surface.
CREATE TABLE IF NOT EXISTS tasks (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  created_ms INTEGER NOT NULL,
  updated_ms INTEGER NOT NULL,
  goal TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT 'act',
  status TEXT NOT NULL DEFAULT 'active',
  outcome TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS tasks_status ON tasks(status);
CREATE INDEX IF NOT EXISTS tasks_updated_ms ON tasks(updated_ms);

-- What the agent actually did inside a task, step by step.
CREATE TABLE IF NOT EXISTS task_steps (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_id INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  ts_ms INTEGER NOT NULL,
  tool TEXT NOT NULL,
  params TEXT NOT NULL DEFAULT '',
  ok INTEGER NOT NULL,
  result TEXT NOT NULL DEFAULT '',
  observation TEXT NOT NULL DEFAULT ''
);
CREATE INDEX IF NOT EXISTS task_steps_task ON task_steps(task_id, seq);

-- Post-task learnings per application ('' = general), kept 90 days. Notes are data the model
-- wrote; they never choose code paths.
CREATE TABLE IF NOT EXISTS journal (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  ts_ms INTEGER NOT NULL,
  app TEXT NOT NULL DEFAULT '',
  task_id INTEGER,
  note TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS journal_app ON journal(app);
CREATE INDEX IF NOT EXISTS journal_ts_ms ON journal(ts_ms);
)sql";

namespace sqlite {

namespace {

std::int64_t pool_now_ms() { return kit::clock()->steady_ms(); }

// Activity rows changed through a connection of this process other than by a store's writer.
std::atomic<std::uint64_t>& activity_changed_aside() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

}  // namespace

// Counted as the change is made, before it is committed, so that reads stop trusting memory at once; counted again
// once committed (settle_changes).
void Connection::note_change(void* self, int, const char*, const char* table, long long) {
  if (on_writer_thread() || std::string_view(table) != "ambient_events") return;
  static_cast<Connection*>(self)->change_pending_ = true;
  ++activity_changed_aside();
}

void Connection::settle_changes() {
  if (!change_pending_ || !sqlite3_get_autocommit(db_)) return;
  change_pending_ = false;
  ++activity_changed_aside();
}

kit::Result<std::unique_ptr<Connection>> Connection::open(const std::filesystem::path& path, int busy_timeout_ms) {
  sqlite3* db = nullptr;
  // A plain file name, never a URI: '?', '#' or '%' in the profile path must stay part of the name. SQLite
  // takes UTF-8 names on every system.
  int rc = sqlite3_open_v2(path.string().c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    // SQLite's own text ("unable to open database file") leaves out the likeliest reason, which only a look tells.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
      msg += " (" + std::make_error_code(std::errc::is_a_directory).message() + ")";
    sqlite3_close_v2(db);
    return kit::fail(std::move(msg));
  }
  std::unique_ptr<Connection> conn(new Connection(db));
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
  // The activity kept in memory is exact for the writer's writes; a write beside it sends reads to the file.
  sqlite3_update_hook(db, &Connection::note_change, conn.get());
  if (auto st = conn->exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"); !st) {
    return std::unexpected(st.error());
  }
  return conn;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

kit::Status Connection::exec(std::string_view sql) {
  char* err = nullptr;
  std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  settle_changes();
  if (rc != SQLITE_OK) {
    std::string msg = failure();
    if (err) msg = err;
    sqlite3_free(err);
    return kit::fail(std::move(msg));
  }
  return {};
}

kit::Result<sqlite3_stmt*> Connection::prepare(const std::string& sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) return it->second;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt,
                         nullptr) != SQLITE_OK) {
    return kit::fail(last_error());
  }
  cache_.emplace(sql, stmt);
  return stmt;
}

std::string Connection::last_error() const { return sqlite3_errmsg(db_); }

std::string Connection::failure() {
  std::string msg = last_error();
  const int code = sqlite3_extended_errcode(db_) & 0xff;
  if (code == SQLITE_BUSY || code == SQLITE_LOCKED) locked_ = msg;
  return msg;
}

bool Connection::ping() {
  auto st = prepare("SELECT 1");
  if (!st) return false;
  bool ok = sqlite3_step(*st) == SQLITE_ROW;
  sqlite3_reset(*st);
  return ok;
}

std::shared_ptr<Pool> Pool::make(std::filesystem::path path, PoolOptions options) {
  return std::shared_ptr<Pool>(new Pool(std::move(path), options));
}

Pool::Pool(std::filesystem::path path, PoolOptions options) : path_(std::move(path)), options_(options) {}

Pool::~Pool() = default;

Pool::Lease::Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, std::int64_t opened_ms)
    : pool_(std::move(pool)), conn_(std::move(conn)), opened_ms_(opened_ms) {}

Pool::Lease::~Lease() {
  if (pool_ && conn_) pool_->give_back(std::move(conn_), opened_ms_);
}

std::size_t Pool::open_connections() const {
  std::lock_guard lock(mu_);
  return open_;
}

void Pool::give_back(std::unique_ptr<Connection> conn, std::int64_t opened_ms) {
  std::unique_ptr<Connection> retired;
  {
    std::lock_guard lock(mu_);
    auto now = pool_now_ms();
    if (now - opened_ms >= options_.max_lifetime_ms) {
      retired = std::move(conn);
      --open_;
    } else {
      idle_.push_back({std::move(conn), opened_ms, now});
    }
  }
  cv_.notify_all();
}

kit::Result<Pool::Lease> Pool::acquire() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.acquire_timeout_ms);
  std::unique_lock lock(mu_);
  const auto ticket = next_ticket_++;
  queue_.push_back(ticket);
  for (;;) {
    if (queue_.front() == ticket) {
      // Retire idle connections that sat too long or lived too long.
      auto now = pool_now_ms();
      std::vector<std::unique_ptr<Connection>> retired;
      std::erase_if(idle_, [&](Idle& c) {
        if (now - c.idle_since_ms >= options_.idle_timeout_ms || now - c.opened_ms >= options_.max_lifetime_ms) {
          retired.push_back(std::move(c.conn));
          --open_;
          return true;
        }
        return false;
      });
      if (!idle_.empty()) {
        Idle c = std::move(idle_.back());
        idle_.pop_back();
        queue_.pop_front();
        lock.unlock();
        cv_.notify_all();
        retired.clear();
        // Checked before use: a connection that no longer answers is replaced.
        if (c.conn->ping()) return Lease(shared_from_this(), std::move(c.conn), c.opened_ms);
        c.conn.reset();
        {
          std::lock_guard l(mu_);
          --open_;
        }
        cv_.notify_all();
        return acquire();
      }
      if (open_ < options_.max_connections) {
        ++open_;
        queue_.pop_front();
        lock.unlock();
        cv_.notify_all();
        retired.clear();
        auto conn = Connection::open(path_, options_.busy_timeout_ms);
        if (!conn) {
          {
            std::lock_guard l(mu_);
            --open_;
          }
          cv_.notify_all();
          return std::unexpected(conn.error());
        }
        return Lease(shared_from_this(), std::move(*conn), pool_now_ms());
      }
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) {
      std::erase(queue_, ticket);
      lock.unlock();
      cv_.notify_all();
      return kit::fail("pool timed out while waiting for an open connection");
    }
  }
}

}  // namespace sqlite

std::optional<std::filesystem::path> database_path() {
  auto profile = platform::profile_from_environment();
  if (!profile) return std::nullopt;
  return *profile / ".ostrel" / "ostrel.db";
}

kit::Result<std::shared_ptr<sqlite::Pool>> open_database_at(const std::filesystem::path& file) {
  // Failures show up at the open below. SQLite gives its journal files the rights of the database file, so
  // making that file owner-only first keeps them all private.
  namespace files = platform::files;
  if (!files::create_private_folders(file.parent_path()))
    (void)files::open_owner_only(file, files::Write::Append);
  auto pool = sqlite::Pool::make(file);
  auto lease = pool->acquire();
  if (!lease) return kit::fail(fmt::format("open sqlite pool at {}", file.string()), lease.error());
  if (auto st = (*lease)->exec(WORLD_MODEL_SCHEMA); !st) return kit::fail("apply sqlite schema", st.error());
  return pool;
}

namespace {

using sqlite::Connection;

// A cached statement in use: bound in order, stepped, and reset when it goes out of scope.
class Stmt {
 public:
  Stmt(Connection& c, sqlite3_stmt* s) : conn_(c), s_(s) {}
  ~Stmt() {
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    conn_.settle_changes();
  }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& bind(std::int64_t v) { return check(sqlite3_bind_int64(s_, ++n_, v)); }
  Stmt& bind(std::string_view v) {
    return check(sqlite3_bind_text64(s_, ++n_, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  }
  Stmt& bind(std::optional<std::int64_t> v) { return v ? bind(*v) : check(sqlite3_bind_null(s_, ++n_)); }

  // True while a row is there.
  kit::Result<bool> step() {
    if (bind_error_) return kit::fail(*bind_error_);
    int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return kit::fail(conn_.failure());
  }
  kit::Status run() {
    for (;;) {
      auto r = step();
      if (!r) return std::unexpected(r.error());
      if (!*r) return {};
    }
  }
  std::int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
  std::uint64_t time(int col) const {
    auto v = i64(col);
    return v < 0 ? 0 : static_cast<std::uint64_t>(v);
  }
  bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
  std::string text(int col) const {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col))) : std::string();
  }

 private:
  Stmt& check(int rc) {
    if (rc != SQLITE_OK && !bind_error_) bind_error_ = conn_.last_error();
    return *this;
  }
  Connection& conn_;
  sqlite3_stmt* s_;
  int n_ = 0;
  std::optional<std::string> bind_error_;
};

kit::Result<std::unique_ptr<Stmt>> statement(Connection& c, const std::string& sql) {
  auto s = c.prepare(sql);
  if (!s) return std::unexpected(s.error());
  return std::make_unique<Stmt>(c, *s);
}

template <class Row, class F>
kit::Result<std::vector<Row>> collect(Stmt& st, F&& make_row) {
  std::vector<Row> rows;
  for (;;) {
    auto r = st.step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return rows;
    rows.push_back(make_row(st));
  }
}

// Runs `f` with a pooled connection on the blocking pool. `f` owns everything it touches: an abandoned await
// leaves the job running on its own. A plain function, not a coroutine, so no argument lives in a frame.
template <class F, class R = std::invoke_result_t<F&, Connection&>>
kit::Task<R> with_connection(std::shared_ptr<sqlite::Pool> pool, F f) {
  return kit::blocking([pool = std::move(pool), f = std::move(f)]() mutable -> R {
    auto lease = pool->acquire();
    if (!lease) return std::unexpected(lease.error());
    return f(**lease);
  });
}

// One statement run to completion with its arguments bound in order.
template <class... Args>
kit::Status run_one(Connection& c, const std::string& sql, const Args&... args) {
  auto st = statement(c, sql);
  if (!st) return std::unexpected(st.error());
  ((*st)->bind(args), ...);
  return (*st)->run();
}

// Runs `body` inside one transaction; any failure rolls it back.
template <class F>
kit::Status in_transaction(Connection& c, F&& body) {
  if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return st;
  auto r = body();
  if (!r) {
    (void)c.exec("ROLLBACK");
    return r;
  }
  if (auto st = c.exec("COMMIT"); !st) {
    (void)c.exec("ROLLBACK");
    return st;
  }
  return {};
}

std::int64_t days_before_now(std::int64_t days_ms) {
  auto now = kit::now_ms();
  if (now < 0) now = 0;
  return now > days_ms ? now - days_ms : 0;
}

constexpr const char* kStepColumns =
    "SELECT task_id, seq, ts_ms, tool, params, ok, result, observation FROM task_steps WHERE ";

TaskStepRow step_row(Stmt& s) {
  auto seq = std::clamp<std::int64_t>(s.i64(1), 0, std::numeric_limits<std::uint32_t>::max());
  return TaskStepRow{s.i64(0), static_cast<std::uint32_t>(seq), s.time(2), s.text(3), s.text(4),
                     s.i64(5) != 0, s.text(6), s.text(7)};
}

std::int64_t limit_arg(std::uint32_t limit) { return static_cast<std::int64_t>(limit); }

}  // namespace

// The activity rows of the last minutes as the database holds them. It changes only on the writer's thread, as a
// write of this process settles or a reload lands, in the writer's order, so it holds every row this process
// wrote the moment the write's caller hears of it. Rows another process writes come in with the next reload,
// which every read answered here queues.
struct SqliteStore::Recent {
  struct Row {
    std::int64_t ts = 0;
    std::int64_t id = 0;
    std::string kind;
    std::string payload;
  };
  struct Loaded {
    std::uint64_t aside = 0;
    std::int64_t floor = 0;
    std::vector<Row> rows;
  };

  std::mutex mu;
  bool loaded = false;
  bool reload_queued = false;
  // activity_changed_aside() as the last load began.
  std::uint64_t aside = 0;
  // Every row with ts >= floor is here, oldest first by (ts, id), the order the database's time index keeps.
  std::int64_t floor = 0;
  std::vector<Row> rows;

  static bool before(const Row& a, const Row& b) { return a.ts != b.ts ? a.ts < b.ts : a.id < b.id; }

  // The rows with from <= ts <= to, newest first, at most `limit`; none when they are not all here.
  std::optional<std::vector<AmbientRow>> read(std::int64_t from, std::int64_t to, std::uint32_t limit) {
    std::lock_guard lock(mu);
    if (!loaded || from < floor || aside != sqlite::activity_changed_aside().load()) return std::nullopt;
    std::vector<AmbientRow> out;
    for (auto it = rows.rbegin(); it != rows.rend() && out.size() < limit; ++it) {
      if (it->ts > to) continue;
      if (it->ts < from) break;
      out.push_back({static_cast<std::uint64_t>(std::max<std::int64_t>(0, it->ts)), it->kind, it->payload});
    }
    return out;
  }

  // Under mu: drops what is older than the span or beyond the row limit, and raises the floor past it.
  void trim(std::int64_t now) {
    raise_floor(now - SqliteStore::kRecentSpanMs);
    if (rows.size() > SqliteStore::kRecentRows) raise_floor(rows[rows.size() - SqliteStore::kRecentRows - 1].ts + 1);
  }
  void raise_floor(std::int64_t to) {
    if (to <= floor) return;
    floor = to;
    drop_below(to);
  }
  void drop_below(std::int64_t ts) {
    auto end = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.ts >= ts; });
    rows.erase(rows.begin(), end);
  }

  void inserted(Row row) {
    std::lock_guard lock(mu);
    if (!loaded || row.ts < floor) return;
    rows.insert(std::upper_bound(rows.begin(), rows.end(), row, before), std::move(row));
    trim(kit::now_ms());
  }
  void deleted_below(std::optional<std::int64_t> ts) {
    std::lock_guard lock(mu);
    if (ts) {
      drop_below(*ts);
    } else {
      rows.clear();
    }
  }
  void reloaded(const kit::Result<Loaded>& r) {
    std::lock_guard lock(mu);
    // A refused reload never began, and a failed one left nothing loaded: the next read asks again. What is here
    // stays exact for this process's own writes.
    if (!r) {
      reload_queued = false;
      return;
    }
    loaded = true;
    aside = r->aside;
    floor = r->floor;
    rows = r->rows;
    trim(kit::now_ms());
  }
};

SqliteStore::SqliteStore(std::shared_ptr<sqlite::Pool> pool, std::size_t write_backlog, std::size_t retention_batch)
    : pool_(std::move(pool)),
      retention_batch_(std::max<std::size_t>(1, retention_batch)),
      recent_(std::make_shared<Recent>()),
      writer_(std::make_unique<sqlite::Writer>(pool_, write_backlog)) {}

void SqliteStore::reload_recent() {
  {
    std::lock_guard lock(recent_->mu);
    if (recent_->reload_queued) return;
    recent_->reload_queued = true;
  }
  // On the writer's thread: the rows it reads are exactly those of the writes queued before it, and each later
  // write settles after it lands. Once it has begun to read, a later read asks for a reload of its own: this one
  // may not see what another process wrote meanwhile.
  auto load = [recent = recent_](Connection& c) -> kit::Result<Recent::Loaded> {
    {
      std::lock_guard lock(recent->mu);
      recent->reload_queued = false;
    }
    Recent::Loaded out;
    out.aside = sqlite::activity_changed_aside().load();
    out.floor = kit::now_ms() - kRecentSpanMs;
    auto st = statement(c, "SELECT id, ts_ms, kind, payload FROM ambient_events WHERE ts_ms >= ? ORDER BY ts_ms DESC, "
                           "id DESC LIMIT ?");
    if (!st) return std::unexpected(st.error());
    (*st)->bind(out.floor).bind(static_cast<std::int64_t>(kRecentRows + 1));
    auto rows = collect<Recent::Row>(**st, [](Stmt& s) { return Recent::Row{s.i64(1), s.i64(0), s.text(2), s.text(3)}; });
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() > kRecentRows) {
      // Not all of the span fits: keep the newest, and only whole instants of them.
      out.floor = rows->back().ts + 1;
      std::erase_if(*rows, [&](const Recent::Row& r) { return r.ts < out.floor; });
    }
    out.rows.assign(std::make_move_iterator(rows->rbegin()), std::make_move_iterator(rows->rend()));
    return out;
  };
  // Nobody waits for it: the reload lands on its own, and a failed one is tried again on the next read.
  // A spare write: with the queue full it is dropped (and asked for again) before any row is.
  (void)writer_->write_spare(std::move(load), [recent = recent_](const kit::Result<Recent::Loaded>& r) {
    recent->reloaded(r);
  });
}

SqliteStore::~SqliteStore() = default;

std::size_t SqliteStore::writes_waiting() const { return writer_->waiting(); }

kit::Task<kit::Status> SqliteStore::save_snapshot(Snapshot snapshot, std::int64_t taken_ms) {
  std::string payload;
  try {
    payload = to_json_text(snapshot);
  } catch (const std::exception& e) {
    co_return kit::fail(e.what());
  }
  auto job = writer_->write([=](Connection& c) {
    return run_one(c, "INSERT INTO snapshots(taken_ms, payload) VALUES (?, ?)", taken_ms, std::string_view(payload));
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Status> SqliteStore::save_trace_run(std::string transcript, std::string payload,
                                                   std::int64_t started_ms) {
  auto job = writer_->write([=](Connection& c) {
    return run_one(c, "INSERT INTO trace_runs(started_ms, transcript, payload) VALUES (?, ?, ?)", started_ms,
                   std::string_view(transcript), std::string_view(payload));
  });
  co_return co_await std::move(job);
}

namespace {

// Deletes at most `batch` of the oldest rows of `table` whose `column` is below `cutoff`; returns how many went.
kit::Result<std::uint64_t> delete_oldest(Connection& c, std::string_view table, std::string_view column,
                                         std::int64_t cutoff, std::int64_t batch) {
  auto st = run_one(c,
                    fmt::format("DELETE FROM {0} WHERE id IN (SELECT id FROM {0} WHERE {1} < ? ORDER BY {1} LIMIT ?)",
                                table, column),
                    cutoff, batch);
  if (!st) return std::unexpected(st.error());
  return static_cast<std::uint64_t>(sqlite3_changes64(c.raw()));
}

}  // namespace

kit::Task<kit::Status> SqliteStore::apply_retention(std::int64_t cutoff_ms) {
  constexpr std::int64_t kWeekMs = 604'800'000;
  constexpr std::int64_t kNinetyDaysMs = 7'776'000'000;
  const auto batch = static_cast<std::int64_t>(retention_batch_);
  // Each table goes in batches, each a write of its own, so that a pass over a large database never holds the
  // writer: what is queued meanwhile (a tool's bookkeeping) goes in between. A failed batch ends the pass; what
  // went before it stays gone, and the next pass goes on from there.
  auto prune = [&](std::string_view table, std::string_view column, auto cutoff_of, auto settled) -> kit::Task<kit::Status> {
    for (;;) {
      auto job = writer_->write(
          [table, column, cutoff_of, batch](Connection& c) { return delete_oldest(c, table, column, cutoff_of(), batch); },
          false, settled);
      auto gone = co_await std::move(job);
      if (!gone) co_return std::unexpected(gone.error());
      if (*gone < static_cast<std::uint64_t>(batch)) co_return kit::Status{};
    }
  };
  auto fixed = [](std::int64_t v) { return [v] { return v; }; };
  auto no_settle = [](const kit::Result<std::uint64_t>&) {};
  {
    auto pass = prune("snapshots", "taken_ms", fixed(cutoff_ms), no_settle);
    if (auto st = co_await std::move(pass); !st) co_return st;
  }
  {
    auto pass = prune("trace_runs", "started_ms", fixed(cutoff_ms), no_settle);
    if (auto st = co_await std::move(pass); !st) co_return st;
  }
  {
    // The activity cut-off as each batch used it, for the rows in memory.
    auto used = std::make_shared<std::int64_t>(0);
    auto week = [used] { return *used = days_before_now(kWeekMs); };
    auto pass = prune("ambient_events", "ts_ms", week, [recent = recent_, used](const kit::Result<std::uint64_t>& r) {
      if (r) recent->deleted_below(*used);
    });
    if (auto st = co_await std::move(pass); !st) co_return st;
  }
  auto tasks = [=](Connection& c) {
    return in_transaction(c, [&]() -> kit::Status {
      const auto task_cutoff = days_before_now(kWeekMs);
      if (auto st = run_one(c, "UPDATE tasks SET status = 'abandoned' WHERE status = 'active' AND updated_ms < ?",
                            task_cutoff);
          !st) {
        return st;
      }
      if (auto st = run_one(c,
                            "DELETE FROM task_steps WHERE task_id IN (SELECT id FROM tasks WHERE status != 'active' "
                            "AND updated_ms < ?)",
                            task_cutoff);
          !st) {
        return st;
      }
      return run_one(c, "DELETE FROM tasks WHERE status != 'active' AND updated_ms < ?", task_cutoff);
    });
  };
  {
    auto job = writer_->write(std::move(tasks));
    if (auto st = co_await std::move(job); !st) co_return st;
  }
  auto pass = prune("journal", "ts_ms", [] { return days_before_now(kNinetyDaysMs); }, no_settle);
  co_return co_await std::move(pass);
}

kit::Task<kit::Result<std::vector<SnapshotRow>>> SqliteStore::query_snapshots(std::int64_t from_ms,
                                                                              std::int64_t to_ms,
                                                                              std::uint32_t limit) {
  auto job = with_connection(pool_, [=](Connection& c) -> kit::Result<std::vector<SnapshotRow>> {
    auto st = statement(
        c, "SELECT taken_ms, payload FROM snapshots WHERE taken_ms BETWEEN ? AND ? ORDER BY taken_ms DESC LIMIT ?");
    if (!st) return std::unexpected(st.error());
    (*st)->bind(from_ms).bind(to_ms).bind(limit_arg(limit));
    return collect<SnapshotRow>(**st, [](Stmt& s) { return SnapshotRow{s.time(0), s.text(1)}; });
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Result<std::vector<TraceRunRow>>> SqliteStore::query_trace_runs(std::int64_t from_ms,
                                                                               std::int64_t to_ms,
                                                                               std::uint32_t limit) {
  auto job = with_connection(pool_, [=](Connection& c) -> kit::Result<std::vector<TraceRunRow>> {
    auto st = statement(c,
                        "SELECT started_ms, transcript, payload FROM trace_runs WHERE started_ms BETWEEN ? AND ? "
                        "ORDER BY started_ms DESC LIMIT ?");
    if (!st) return std::unexpected(st.error());
    (*st)->bind(from_ms).bind(to_ms).bind(limit_arg(limit));
    return collect<TraceRunRow>(**st, [](Stmt& s) { return TraceRunRow{s.time(0), s.text(1), s.text(2)}; });
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Status> SqliteStore::insert_ambient(ambient::AmbientEvent event) {
  const std::string tag(event.kind.tag());
  std::string payload;
  try {
    payload = event.to_json_text();
  } catch (const std::exception& e) {
    co_return kit::fail(e.what());
  }
  const auto ts = static_cast<std::int64_t>(std::min<std::uint64_t>(event.ts_ms, std::numeric_limits<std::int64_t>::max()));
  auto insert = [=](Connection& c) -> kit::Result<std::int64_t> {
    auto st = run_one(c, "INSERT INTO ambient_events(ts_ms, kind, payload) VALUES (?, ?, ?)", ts, std::string_view(tag),
                      std::string_view(payload));
    if (!st) return std::unexpected(st.error());
    return sqlite3_last_insert_rowid(c.raw());
  };
  auto job = writer_->write(std::move(insert), true, [recent = recent_, ts, tag, payload](const kit::Result<std::int64_t>& id) {
    if (id) recent->inserted({ts, *id, tag, payload});
  });
  auto id = co_await std::move(job);
  if (!id) co_return std::unexpected(id.error());
  log::get("ostrel::persistence")->debug("ambient row written kind={} ts_ms={}", tag, event.ts_ms);
  co_return kit::Status{};
}

kit::Task<kit::Result<std::vector<AmbientRow>>> SqliteStore::query_ambient(
    std::int64_t from_ms, std::int64_t to_ms, std::optional<std::vector<std::string>> kinds, std::uint32_t limit) {
  const bool filter = kinds && !kinds->empty();
  // Only reads of every kind come from memory: they follow the time index, whose order memory keeps for equal
  // times too.
  if (!filter) {
    if (auto rows = recent_->read(from_ms, to_ms, limit)) {
      reload_recent();
      co_return std::move(*rows);
    }
    if (from_ms >= kit::now_ms() - kRecentSpanMs) reload_recent();
  }
  auto job = with_connection(pool_, [=](Connection& c) -> kit::Result<std::vector<AmbientRow>> {
    std::string sql;
    if (filter) {
      std::string marks;
      for (std::size_t i = 0; i < kinds->size(); ++i) marks += i == 0 ? "?" : ",?";
      sql = fmt::format(
          "SELECT ts_ms, kind, payload FROM ambient_events WHERE ts_ms BETWEEN ? AND ? AND kind IN ({}) ORDER BY "
          "ts_ms DESC LIMIT ?",
          marks);
    } else {
      sql = "SELECT ts_ms, kind, payload FROM ambient_events WHERE ts_ms BETWEEN ? AND ? ORDER BY ts_ms DESC LIMIT ?";
    }
    auto st = statement(c, sql);
    if (!st) return std::unexpected(st.error());
    (*st)->bind(from_ms).bind(to_ms);
    if (filter) {
      for (const auto& k : *kinds) (*st)->bind(std::string_view(k));
    }
    (*st)->bind(limit_arg(limit));
    return collect<AmbientRow>(**st, [](Stmt& s) { return AmbientRow{s.time(0), s.text(1), s.text(2)}; });
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Result<std::uint64_t>> SqliteStore::purge_ambient(std::optional<std::int64_t> older_than_ms) {
  auto purge = [=](Connection& c) -> kit::Result<std::uint64_t> {
    auto st = older_than_ms ? run_one(c, "DELETE FROM ambient_events WHERE ts_ms < ?", *older_than_ms)
                            : run_one(c, "DELETE FROM ambient_events");
    if (!st) return std::unexpected(st.error());
    return static_cast<std::uint64_t>(sqlite3_changes64(c.raw()));
  };
  auto job = writer_->write(std::move(purge), false, [recent = recent_, older_than_ms](const kit::Result<std::uint64_t>& r) {
    if (r) recent->deleted_below(older_than_ms);
  });
  auto r = co_await std::move(job);
  if (r) {
    log::get("ostrel::persistence")
        ->info("ambient purge older_than_ms={} rows_deleted={}",
               older_than_ms ? fmt::format("Some({})", *older_than_ms) : std::string("None"), *r);
  }
  co_return r;
}

kit::Task<kit::Result<std::int64_t>> SqliteStore::insert_task(std::string goal, std::string mode,
                                                              std::int64_t now_ms) {
  auto job = writer_->write([=](Connection& c) -> kit::Result<std::int64_t> {
    auto st = run_one(c, "INSERT INTO tasks(created_ms, updated_ms, goal, mode) VALUES (?, ?, ?, ?)", now_ms, now_ms,
                      std::string_view(goal), std::string_view(mode));
    if (!st) return std::unexpected(st.error());
    return sqlite3_last_insert_rowid(c.raw());
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Status> SqliteStore::set_task_status(std::int64_t id, std::string status, std::string outcome,
                                                    std::int64_t updated_ms) {
  auto job = writer_->write([=](Connection& c) {
    return run_one(c, "UPDATE tasks SET status = ?, outcome = ?, updated_ms = ? WHERE id = ?",
                   std::string_view(status), std::string_view(outcome), updated_ms, id);
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Status> SqliteStore::append_task_step(TaskStepRow step) {
  auto job = writer_->write([=](Connection& c) {
    return in_transaction(c, [&]() -> kit::Status {
      const auto ts = static_cast<std::int64_t>(step.ts_ms);
      auto st = run_one(c,
                        "INSERT INTO task_steps(task_id, seq, ts_ms, tool, params, ok, result, observation) VALUES "
                        "(?, ?, ?, ?, ?, ?, ?, ?)",
                        step.task_id, static_cast<std::int64_t>(step.seq), ts, std::string_view(step.tool),
                        std::string_view(step.params), std::int64_t{step.ok ? 1 : 0}, std::string_view(step.result),
                        std::string_view(step.observation));
      if (!st) return st;
      return run_one(c, "UPDATE tasks SET updated_ms = ? WHERE id = ?", ts, step.task_id);
    });
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Status> SqliteStore::update_task_goal(std::int64_t id, std::string goal) {
  auto job = writer_->write(
      [=](Connection& c) { return run_one(c, "UPDATE tasks SET goal = ? WHERE id = ?", std::string_view(goal), id); });
  co_return co_await std::move(job);
}

kit::Task<kit::Result<std::vector<TaskRow>>> SqliteStore::list_tasks(std::optional<std::string> status,
                                                                     std::uint32_t limit) {
  auto job = with_connection(pool_, [=](Connection& c) -> kit::Result<std::vector<TaskRow>> {
    auto st = statement(c, status ? "SELECT id, created_ms, updated_ms, goal, mode, status, outcome FROM tasks WHERE "
                                    "status = ? ORDER BY updated_ms DESC LIMIT ?"
                                  : "SELECT id, created_ms, updated_ms, goal, mode, status, outcome FROM tasks ORDER "
                                    "BY updated_ms DESC LIMIT ?");
    if (!st) return std::unexpected(st.error());
    if (status) (*st)->bind(std::string_view(*status));
    (*st)->bind(limit_arg(limit));
    return collect<TaskRow>(**st, [](Stmt& s) {
      return TaskRow{s.i64(0), s.time(1), s.time(2), s.text(3), s.text(4), s.text(5), s.text(6)};
    });
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Result<std::vector<TaskStepRow>>> SqliteStore::list_task_steps(std::int64_t task_id,
                                                                              std::uint32_t limit) {
  auto job = with_connection(pool_, [=](Connection& c) -> kit::Result<std::vector<TaskStepRow>> {
    auto st = statement(c, std::string(kStepColumns) + "task_id = ? ORDER BY seq ASC LIMIT ?");
    if (!st) return std::unexpected(st.error());
    (*st)->bind(task_id).bind(limit_arg(limit));
    return collect<TaskStepRow>(**st, step_row);
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Result<StepTally>> SqliteStore::tally_task_steps(std::int64_t task_id) {
  auto job = with_connection(pool_, [=](Connection& c) -> kit::Result<StepTally> {
    auto count = statement(c, "SELECT count(*) FROM task_steps WHERE task_id = ?");
    if (!count) return std::unexpected(count.error());
    (*count)->bind(task_id);
    auto counted = (*count)->step();
    if (!counted) return std::unexpected(counted.error());
    StepTally tally{static_cast<std::uint64_t>(std::max<std::int64_t>(0, (*count)->i64(0))), std::nullopt};
    // The step that comes last in seq order, ties in the order the rows were written.
    auto last = statement(c, std::string(kStepColumns) + "task_id = ? ORDER BY seq DESC, id DESC LIMIT 1");
    if (!last) return std::unexpected(last.error());
    (*last)->bind(task_id);
    auto rows = collect<TaskStepRow>(**last, step_row);
    if (!rows) return std::unexpected(rows.error());
    if (!rows->empty()) tally.last = std::move(rows->front());
    return tally;
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Result<std::int64_t>> SqliteStore::add_journal(std::string app, std::optional<std::int64_t> task_id,
                                                              std::string note, std::int64_t ts_ms) {
  auto job = writer_->write([=](Connection& c) -> kit::Result<std::int64_t> {
    auto st = run_one(c, "INSERT INTO journal(ts_ms, app, task_id, note) VALUES (?, ?, ?, ?)", ts_ms,
                      std::string_view(app), task_id, std::string_view(note));
    if (!st) return std::unexpected(st.error());
    return sqlite3_last_insert_rowid(c.raw());
  });
  co_return co_await std::move(job);
}

kit::Task<kit::Result<std::vector<JournalRow>>> SqliteStore::query_journal(std::optional<std::string> app,
                                                                           std::uint32_t limit) {
  auto job = with_connection(pool_, [=](Connection& c) -> kit::Result<std::vector<JournalRow>> {
    auto st = statement(c, app ? "SELECT id, ts_ms, app, task_id, note FROM journal WHERE app = ? ORDER BY ts_ms DESC "
                                 "LIMIT ?"
                               : "SELECT id, ts_ms, app, task_id, note FROM journal ORDER BY ts_ms DESC LIMIT ?");
    if (!st) return std::unexpected(st.error());
    if (app) (*st)->bind(std::string_view(*app));
    (*st)->bind(limit_arg(limit));
    return collect<JournalRow>(**st, [](Stmt& s) {
      return JournalRow{s.i64(0), s.time(1), s.text(2),
                        s.is_null(3) ? std::nullopt : std::optional<std::int64_t>(s.i64(3)), s.text(4)};
    });
  });
  co_return co_await std::move(job);
}

}  // namespace ostrel::world_model
