#include "core/world_model/writer.hpp"

#include <algorithm>

#include "core/kit/background.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"

namespace ostrel::world_model::sqlite {

namespace {

// Ends jobs [from, to) of `jobs` with `e`.
void fail_range(std::deque<std::unique_ptr<WriteJob>>& jobs, std::size_t from, std::size_t to, const kit::Error& e) {
  for (std::size_t i = from; i < to; ++i) jobs[i]->fail(e);
}

// Runs jobs [from, to) of `jobs`, all activity rows, as one transaction. When a row fails for any reason but a
// locked database, the batch is rolled back and each row runs again on its own, so that one bad row does not take
// the others with it.
void run_rows(Connection& c, std::deque<std::unique_ptr<WriteJob>>& jobs, std::size_t from, std::size_t to) {
  if (to - from > 1) {
    // A failed BEGIN means the write lock did not come within the busy time-out: the rows fail as one write would.
    if (auto st = c.exec("BEGIN IMMEDIATE"); !st) return fail_range(jobs, from, to, st.error());
    kit::Status st;
    for (std::size_t i = from; i < to && st; ++i) st = jobs[i]->run(c);
    if (st) st = c.exec("COMMIT");
    if (st) return;
    const bool locked = c.locked();
    (void)c.exec("ROLLBACK");
    if (locked) return fail_range(jobs, from, to, st.error());
  }
  for (std::size_t i = from; i < to; ++i) (void)jobs[i]->run(c);
}

}  // namespace

Writer::Writer(std::shared_ptr<Pool> pool, std::size_t backlog) : pool_(std::move(pool)), backlog_(backlog) {}

// The jthread asks the loop to stop and joins it; the loop empties the queue first. Jobs own only their values,
// never the store, so the last share of the writer is never dropped on its own thread.
Writer::~Writer() = default;

std::size_t Writer::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void Writer::submit(std::unique_ptr<WriteJob> job) {
  std::unique_ptr<WriteJob> refused;
  bool displaced = false;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() >= backlog_) {
      if (!full_reported_) {
        full_reported_ = true;
        log::get("ostrel::persistence")
            ->warn("database write queue full ({} writes waiting): new writes displace the oldest activity rows, "
                   "and fail while none is queued",
                   queue_.size());
      }
      // A reload goes before any row: dropping it loses nothing that is not on disk already.
      auto oldest = queue_.end();
      if (!job->spare()) {
        oldest = std::find_if(queue_.begin(), queue_.end(), [](const auto& j) { return j->spare(); });
        if (oldest == queue_.end())
          oldest = std::find_if(queue_.begin(), queue_.end(), [](const auto& j) { return j->activity_row(); });
      }
      if (oldest == queue_.end()) {
        refused = std::move(job);
      } else {
        refused = std::move(*oldest);
        queue_.erase(oldest);
        displaced = true;
      }
    }
    if (job) {
      // A background write until it is finished, so that a process which lets those settle before it exits keeps
      // everything still queued here.
      kit::background_writes().begin();
      queue_.push_back(std::move(job));
      if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
    }
  }
  cv_.notify_one();
  if (refused) {
    refused->fail(kit::Error(kBacklogFull));
    refused->finish();
    if (displaced) kit::background_writes().end();
  }
}

namespace {
thread_local bool t_writer_thread = false;
}  // namespace

bool on_writer_thread() { return t_writer_thread; }

void Writer::run(std::stop_token stop) {
  platform::process::set_thread_name("ostrel-db-writer");
  t_writer_thread = true;
  for (;;) {
    std::deque<std::unique_ptr<WriteJob>> batch;
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return !queue_.empty(); })) return;  // stopped with nothing queued
      batch.swap(queue_);
      full_reported_ = false;
    }
    take_turn(batch);
    for (auto& job : batch) {
      job->finish();
      job.reset();
      kit::background_writes().end();
    }
  }
}

void Writer::take_turn(std::deque<std::unique_ptr<WriteJob>>& batch) {
  auto lease = pool_->acquire();
  if (!lease) return fail_range(batch, 0, batch.size(), lease.error());
  Connection& c = **lease;
  (void)c.take_locked();  // left by an earlier user of the connection
  for (std::size_t i = 0; i < batch.size();) {
    std::size_t next = i + 1;
    if (batch[i]->activity_row()) {
      while (next < batch.size() && batch[next]->activity_row()) ++next;
      run_rows(c, batch, i, next);
    } else {
      (void)batch[i]->run(c);
    }
    // Another connection kept the write lock through a whole busy time-out just now: the writes taken with this one
    // fail with the same error instead of each waiting as long again.
    if (auto locked = c.take_locked()) return fail_range(batch, next, batch.size(), kit::Error(*locked));
    i = next;
  }
}

}  // namespace ostrel::world_model::sqlite
