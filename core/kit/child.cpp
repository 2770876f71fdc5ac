#include "core/kit/child.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
#include <boost/asio/posix/stream_descriptor.hpp>
#endif


namespace ostrel::kit {

namespace child = platform::child;

#if defined(BOOST_ASIO_HAS_POSIX_STREAM_DESCRIPTOR)
namespace {

using Descriptor = asio::posix::stream_descriptor;

Task<void> read_to_end(Descriptor& from, std::string& into) {
  char buf[65536];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    into.append(buf, n);
    // The end of the pipe, or a pipe that cannot be read any more: either way nothing more comes from it.
    if (ec) {
      if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
      co_return;
    }
  }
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
  Descriptor out(ex, s.out), err(ex, s.err), ended(ex, s.ended), abandoned(ex, s.abandoned);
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

  child::Exited done;
  using namespace asio::experimental::awaitable_operators;
  auto wait_all = [&]() -> Task<void> {
    co_await (read_to_end(out, done.out) && read_to_end(err, done.err));
    // Both outputs closed: the child has ended or handed them on; the rest of the wait keeps the limit.
    co_await ended.async_wait(Descriptor::wait_read, asio::use_awaitable);
  };
  asio::steady_timer limit(ex, request.limit);
  auto first = co_await (wait_all() || limit.async_wait(asio::use_awaitable) ||
                         abandoned.async_wait(Descriptor::wait_read, asio::use_awaitable));
  if (first.index() != 0) {
    const auto kind = first.index() == 1 ? child::RunError::Kind::TimedOut : child::RunError::Kind::Cancelled;
    co_return std::unexpected(child::RunError{kind, {}, elapsed()});
  }
  pending.collected = true;
  auto code = child::collect(s.pid);
  if (!code) co_return std::unexpected(child::RunError{code.error().kind, code.error().text, elapsed()});
  done.code = *code;
  co_return done;
#else
  co_return std::unexpected(child::RunError{child::RunError::Kind::Start, "no started child", 0});
#endif
}

}  // namespace ostrel::kit
