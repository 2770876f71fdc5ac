#pragma once
// The local database ostrel.db: connections, the pool, the schema and SqliteStore.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/kit/error.hpp"
#include "core/world_model/store.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::world_model {

// The schema: six tables and nine indexes, each created only when missing.
extern const char* const WORLD_MODEL_SCHEMA;

namespace sqlite {

// One open connection with its prepared statements. Used by one thread at a time.
class Connection {
 public:
  // Opens `path` by its file name (never as a URI), read-write, created when missing; WAL, synchronous NORMAL,
  // the given busy time-out.
  static kit::Result<std::unique_ptr<Connection>> open(const std::filesystem::path& path, int busy_timeout_ms);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* raw() const { return db_; }
  // Runs a batch of statements (no results).
  kit::Status exec(std::string_view sql);
  // A prepared statement, cached per connection; reset and cleared before it is handed out.
  kit::Result<sqlite3_stmt*> prepare(const std::string& sql);
  std::string last_error() const;
  // The driver's message for a call that just failed; also notes whether it found the database locked.
  std::string failure();
  // Whether a failure since the last take_locked found the database locked, and its message.
  bool locked() const { return locked_.has_value(); }
  std::optional<std::string> take_locked() { return std::exchange(locked_, std::nullopt); }
  // A cheap round trip, to test a pooled connection before it is handed out.
  bool ping();
  // Once a change to the activity rows made beside the writer is committed, counts it again: a reload that began
  // between the change and its commit did not see the row.
  void settle_changes();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  static void note_change(void* self, int op, const char* db, const char* table, long long row);
  sqlite3* db_;
  bool change_pending_ = false;
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::optional<std::string> locked_;
};

struct PoolOptions {
  std::size_t max_connections = 2;
  std::int64_t acquire_timeout_ms = 30'000;
  std::int64_t idle_timeout_ms = 600'000;
  std::int64_t max_lifetime_ms = 1'800'000;
  int busy_timeout_ms = 5000;
};

// At most `max_connections` connections, opened on demand; waiters are served in arrival order. Acquiring blocks
// the calling thread, so it is only done on the blocking pool.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> make(std::filesystem::path path, PoolOptions options = {});
  ~Pool();

  class Lease {
   public:
    Lease(std::shared_ptr<Pool> pool, std::unique_ptr<Connection> conn, std::int64_t opened_ms);
    Lease(Lease&&) noexcept = default;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    std::shared_ptr<Pool> pool_;
    std::unique_ptr<Connection> conn_;
    std::int64_t opened_ms_;
  };

  kit::Result<Lease> acquire();
  const std::filesystem::path& path() const { return path_; }
  // Connections open right now (idle or leased).
  std::size_t open_connections() const;

 private:
  Pool(std::filesystem::path path, PoolOptions options);
  void give_back(std::unique_ptr<Connection> conn, std::int64_t opened_ms);

  struct Idle {
    std::unique_ptr<Connection> conn;
    std::int64_t opened_ms;
    std::int64_t idle_since_ms;
  };
  std::filesystem::path path_;
  PoolOptions options_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Idle> idle_;
  std::size_t open_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::deque<std::uint64_t> queue_;
};

class Writer;

}  // namespace sqlite

// Opens the pool on `file`, creating the parent folder, opening the first connection at once and applying the
// schema. Errors: "open sqlite pool at {path}", "apply sqlite schema" (the driver's error as the cause).
// Blocking: call it on the blocking pool.
kit::Result<std::shared_ptr<sqlite::Pool>> open_database_at(const std::filesystem::path& file);
// USERPROFILE/.ostrel/ostrel.db; none when USERPROFILE is unset, empty or relative.
std::optional<std::filesystem::path> database_path();

// Reads run on the blocking pool; every write goes through the store's one writer (sqlite::Writer), which takes
// them in arrival order with at most `write_backlog` waiting. The activity rows of the last minutes are also kept
// in memory: a read of every kind within them (the per-turn context reads one each turn) is answered at once.
class SqliteStore : public PersistenceStore {
 public:
  static constexpr std::size_t kWriteBacklog = 1024;
  // The activity kept in memory: rows at most this old, and at most this many of the newest.
  static constexpr std::int64_t kRecentSpanMs = 900'000;
  static constexpr std::size_t kRecentRows = 2048;
  // The rows one write of a retention pass deletes at most.
  static constexpr std::size_t kRetentionBatch = 2000;
  explicit SqliteStore(std::shared_ptr<sqlite::Pool> pool, std::size_t write_backlog = kWriteBacklog,
                       std::size_t retention_batch = kRetentionBatch);
  ~SqliteStore() override;

  kit::Task<kit::Status> save_snapshot(Snapshot snapshot, std::int64_t taken_ms) override;
  kit::Task<kit::Status> save_trace_run(std::string transcript, std::string payload,
                                        std::int64_t started_ms) override;
  kit::Task<kit::Status> apply_retention(std::int64_t cutoff_ms) override;
  kit::Task<kit::Result<std::vector<SnapshotRow>>> query_snapshots(std::int64_t from_ms, std::int64_t to_ms,
                                                                   std::uint32_t limit) override;
  kit::Task<kit::Result<std::vector<TraceRunRow>>> query_trace_runs(std::int64_t from_ms, std::int64_t to_ms,
                                                                    std::uint32_t limit) override;
  kit::Task<kit::Status> insert_ambient(ambient::AmbientEvent event) override;
  kit::Task<kit::Result<std::vector<AmbientRow>>> query_ambient(std::int64_t from_ms, std::int64_t to_ms,
                                                                std::optional<std::vector<std::string>> kinds,
                                                                std::uint32_t limit) override;
  kit::Task<kit::Result<std::uint64_t>> purge_ambient(std::optional<std::int64_t> older_than_ms) override;
  kit::Task<kit::Result<std::int64_t>> insert_task(std::string goal, std::string mode, std::int64_t now_ms) override;
  kit::Task<kit::Status> set_task_status(std::int64_t id, std::string status, std::string outcome,
                                         std::int64_t updated_ms) override;
  kit::Task<kit::Status> append_task_step(TaskStepRow step) override;
  kit::Task<kit::Status> update_task_goal(std::int64_t id, std::string goal) override;
  kit::Task<kit::Result<std::vector<TaskRow>>> list_tasks(std::optional<std::string> status,
                                                          std::uint32_t limit) override;
  kit::Task<kit::Result<std::vector<TaskStepRow>>> list_task_steps(std::int64_t task_id,
                                                                   std::uint32_t limit) override;
  kit::Task<kit::Result<StepTally>> tally_task_steps(std::int64_t task_id) override;
  kit::Task<kit::Result<std::int64_t>> add_journal(std::string app, std::optional<std::int64_t> task_id,
                                                   std::string note, std::int64_t ts_ms) override;
  kit::Task<kit::Result<std::vector<JournalRow>>> query_journal(std::optional<std::string> app,
                                                                std::uint32_t limit) override;

  const std::shared_ptr<sqlite::Pool>& pool() const { return pool_; }
  // Writes queued and not yet taken by the writer.
  std::size_t writes_waiting() const;

  struct Recent;

 private:
  // Queues a reload of the activity in memory, unless one is queued already.
  void reload_recent();

  std::shared_ptr<sqlite::Pool> pool_;
  std::size_t retention_batch_;
  std::shared_ptr<Recent> recent_;
  std::unique_ptr<sqlite::Writer> writer_;
};

}  // namespace ostrel::world_model
