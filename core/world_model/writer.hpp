#pragma once
// The store's one writer: a thread of its own that takes queued writes in arrival order, so that no thread of the
// blocking pool ever waits on the database's write lock. Consecutive activity rows go in as one transaction.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/kit/async.hpp"
#include "core/kit/error.hpp"
#include "core/world_model/sqlite.hpp"

namespace ostrel::world_model::sqlite {

// The error of a write that found the backlog full.
inline constexpr const char* kBacklogFull = "database write queue is full";

// One queued write. The writer runs it, or ends it with an error, then finishes it exactly once.
class WriteJob {
 public:
  explicit WriteJob(bool activity_row, bool spare = false) : activity_row_(activity_row), spare_(spare) {}
  virtual ~WriteJob() = default;
  // Runs the write on the writer's connection and keeps its result; returns its outcome.
  virtual kit::Status run(Connection& c) = 0;
  // Keeps an error as the result instead: the write did not run, or its transaction was rolled back.
  virtual void fail(const kit::Error& e) = 0;
  // Hands the kept result to whoever waits for it.
  virtual void finish() = 0;
  // Activity rows may be batched, and give way to other writes when the backlog is full.
  bool activity_row() const { return activity_row_; }
  // A write whose loss costs no data (a reload of what is stored): the first to make room when the backlog is
  // full, and refused rather than making room itself.
  bool spare() const { return spare_; }

 private:
  bool activity_row_;
  bool spare_;
};

// Whether the calling thread is a store writer's.
bool on_writer_thread();

class Writer {
 public:
  // Started on the first write; at most `backlog` writes wait at once.
  Writer(std::shared_ptr<Pool> pool, std::size_t backlog);
  // Runs what is still queued, then stops.
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Queues `job`. When the backlog is full, the oldest queued spare write makes room, else the oldest queued
  // activity row (it fails with kBacklogFull); a spare `job`, or one that finds neither queued, fails with
  // kBacklogFull itself. Never blocks.
  void submit(std::unique_ptr<WriteJob> job);
  // Writes queued and not yet taken by the writer.
  std::size_t waiting() const;

  // Queues `f`, to run with the writer's connection after every write queued before it; the task gives its result.
  template <class F, class R = std::invoke_result_t<F&, Connection&>>
  kit::Task<R> write(F f, bool activity_row = false);
  // The same, and `settled` sees the write's final result on the writer's thread (a batch rolled back and run
  // again is settled once), in queue order, before the waiter hears of it. A refused write settles where it
  // was submitted.
  template <class F, class S, class R = std::invoke_result_t<F&, Connection&>>
  kit::Task<R> write(F f, bool activity_row, S settled);
  // The same for a spare write (see WriteJob::spare).
  template <class F, class S, class R = std::invoke_result_t<F&, Connection&>>
  kit::Task<R> write_spare(F f, S settled);

 private:
  void run(std::stop_token stop);
  void take_turn(std::deque<std::unique_ptr<WriteJob>>& batch);

  std::shared_ptr<Pool> pool_;
  std::size_t backlog_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::unique_ptr<WriteJob>> queue_;
  bool full_reported_ = false;
  std::jthread thread_;  // last: stopped and joined before the queue goes
};

namespace detail {

struct NoSettle {
  template <class R>
  void operator()(const R&) const {}
};

template <class R, class F, class S = NoSettle>
class TypedJob final : public WriteJob {
 public:
  struct Outcome {
    std::shared_ptr<kit::Notify> done = kit::Notify::make();
    std::optional<R> result;
  };
  TypedJob(F f, bool activity_row, std::shared_ptr<Outcome> out, S settled = {}, bool spare = false)
      : WriteJob(activity_row, spare), f_(std::move(f)), out_(std::move(out)), settled_(std::move(settled)) {}
  kit::Status run(Connection& c) override {
    out_->result.emplace(f_(c));
    if (*out_->result) return {};
    return std::unexpected(out_->result->error());
  }
  void fail(const kit::Error& e) override { out_->result.emplace(std::unexpected(e)); }
  void finish() override {
    if (out_->result) settled_(*out_->result);
    out_->done->notify();
  }

 private:
  F f_;
  std::shared_ptr<Outcome> out_;
  S settled_;
};

template <class R, class Outcome>
kit::Task<R> await_outcome(std::shared_ptr<Outcome> out) {
  // An abandoned wait leaves the write queued; it still runs, and its result is dropped.
  auto waiting = out->done->wait();  // named: g++ 12 mishandles a temporary task inside the co_await expression
  const bool done = co_await std::move(waiting);
  if (!done) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return std::move(*out->result);
}

}  // namespace detail

// Not coroutines: the write is queued at the call, and no argument lives in a coroutine frame.
template <class F, class R>
kit::Task<R> Writer::write(F f, bool activity_row) {
  using Job = detail::TypedJob<R, F>;
  auto out = std::make_shared<typename Job::Outcome>();
  submit(std::make_unique<Job>(std::move(f), activity_row, out));
  return detail::await_outcome<R>(std::move(out));
}

template <class F, class S, class R>
kit::Task<R> Writer::write(F f, bool activity_row, S settled) {
  using Job = detail::TypedJob<R, F, S>;
  auto out = std::make_shared<typename Job::Outcome>();
  submit(std::make_unique<Job>(std::move(f), activity_row, out, std::move(settled)));
  return detail::await_outcome<R>(std::move(out));
}

template <class F, class S, class R>
kit::Task<R> Writer::write_spare(F f, S settled) {
  using Job = detail::TypedJob<R, F, S>;
  auto out = std::make_shared<typename Job::Outcome>();
  submit(std::make_unique<Job>(std::move(f), false, out, std::move(settled), true));
  return detail::await_outcome<R>(std::move(out));
}

}  // namespace ostrel::world_model::sqlite
