#include "core/kit/child.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/kit/timeout.hpp"
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
#include <boost/asio/posix/stream_descriptor.hpp>
#endif


namespace ostrel::kit {

namespace child = platform::child;

#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
namespace {

using Descriptor = asio::posix::stream_descriptor;

// Both outputs are read at once, so a child that fills one pipe while the other is waited on never stalls.
// The readers share this with the run; closing the ends stops them.
struct Outputs {
  Descriptor out, err;
  std::string out_text, err_text;
  int open = 2;
  std::shared_ptr<Notify> closed = Notify::make();
  Outputs(const asio::any_io_executor& ex, int o, int e) : out(ex, o), err(ex, e) {}
  void close() {
    error_code ignored;
    out.close(ignored);
    err.close(ignored);
  }
};

Task<void> read_to_end(std::shared_ptr<Outputs> outputs, Descriptor& from, std::string& into) {
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    into.append(buf, n);
    // The end of the pipe, or a pipe that cannot be read any more: either way nothing more comes from it.
    if (ec) break;
  }
  if (--outputs->open == 0) outputs->closed->notify();
}

}  // namespace
#endif

Task<std::expected<child::Exited, child::RunError>> run_child(child::Request request) {
  auto started = child::start(request);
  if (!started) {
    auto run = [request] { return child::run(request); };
    co_return co_await blocking(std::move(run));
  }
  if (!*started) co_return std::unexpected(started->error());
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
  const child::Started s = **started;
  auto ex = co_await asio::this_coro::executor;
  Descriptor ended(ex, s.ended), abandoned(ex, s.abandoned);
  // Real time, as the blocking run counts it: the child runs in the real world whatever clock the tasks see.
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  };
  // Given up unless collected: a cancelled call, or one whose limit passed, leaves nothing waiting behind it.
  struct Pending {
    std::int64_t pid;
    bool kill;
    bool collected = false;
    ~Pending() {
      if (!collected) child::give_up(pid, kill);
    }
  } pending{s.pid, request.kill_on_stop};

  auto outputs = std::make_shared<Outputs>(ex, s.out, s.err);
  struct CloseOutputs {
    std::shared_ptr<Outputs> o;
    ~CloseOutputs() { o->close(); }
  } close_outputs{outputs};
  asio::co_spawn(ex, read_to_end(outputs, outputs->out, outputs->out_text), asio::detached);
  asio::co_spawn(ex, read_to_end(outputs, outputs->err, outputs->err_text), asio::detached);
  auto wait_all = [outputs, &ended, ex]() -> Task<void> {
    co_await ended.async_wait(Descriptor::wait_read, asio::use_awaitable);
    if (outputs->open == 0) co_return;
    // The child has ended: what it wrote is in the pipes, read for a short while more; a program it started that
    // keeps them open is not waited for.
    auto drained = Notify::make();
    asio::steady_timer drain(ex, child::kDrainAfterExit);
    drain.async_wait([drained](error_code ec) {
      if (!ec) drained->notify();
    });
    co_await unless_notified(outputs->closed->wait(), drained);
    drain.cancel();
  };
  // The limit or the process's end stops the wait; all of these complete on this task's strand.
  auto stop = Notify::make();
  auto timed_out = std::make_shared<bool>(false);
  asio::steady_timer limit(ex, request.limit);
  limit.async_wait([stop, timed_out](error_code ec) {
    if (ec) return;
    *timed_out = true;
    stop->notify();
  });
  abandoned.async_wait(Descriptor::wait_read, [stop](error_code ec) {
    if (!ec) stop->notify();
  });
  auto waited = co_await unless_notified(wait_all(), stop);
  limit.cancel();
  abandoned.cancel();
  // The process's end is noted before it kills the children, so a child it killed can look like one that ended
  // first, whichever wait the loop served first: a run still waiting then is cancelled, as the blocking run has it.
  if (!waited || child::runs_abandoned()) {
    const auto kind = *timed_out ? child::RunError::Kind::TimedOut : child::RunError::Kind::Cancelled;
    co_return std::unexpected(child::RunError{kind, {}, elapsed()});
  }
  // What the child started and left running: killed with it when the request kills on stop, else left with the
  // outputs it still holds.
  int out = -1, err = -1;
  if (!request.kill_on_stop && outputs->open > 0) {
    out = outputs->out.release();
    err = outputs->err.release();
  }
  outputs->close();
  child::Exited done{0, std::move(outputs->out_text), std::move(outputs->err_text)};
  pending.collected = true;
  auto code = request.kill_on_stop || out >= 0 ? child::collect_leaving(s.pid, request.kill_on_stop, out, err)
                                               : child::collect(s.pid);
  if (!code) co_return std::unexpected(child::RunError{code.error().kind, code.error().text, elapsed()});
  done.code = *code;
  co_return done;
#else
  co_return std::unexpected(child::RunError{child::RunError::Kind::Start, "no started child", 0});
#endif
}

}  // namespace ostrel::kit
