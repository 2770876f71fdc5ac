#include "core/kit/clock.hpp"
#include "core/kit/utc_time.hpp"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>

namespace ostrel::kit {

namespace {
class SystemClock : public Clock {
 public:
  std::int64_t now_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  }
  std::int64_t steady_ms() override {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  }
  Task<void> sleep(std::chrono::milliseconds ms) override {
    asio::steady_timer t(co_await asio::this_coro::executor, ms);
    co_await t.async_wait(asio::use_awaitable);
  }
};

std::mutex g_clock_mu;
std::shared_ptr<Clock>& slot() {
  static std::shared_ptr<Clock> c = system_clock();
  return c;
}
}  // namespace

std::shared_ptr<Clock> system_clock() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

std::shared_ptr<Clock> clock() {
  std::lock_guard lock(g_clock_mu);
  return slot();
}

void set_clock(std::shared_ptr<Clock> c) {
  std::lock_guard lock(g_clock_mu);
  slot() = c ? std::move(c) : system_clock();
}

ManualClock::ManualClock(std::int64_t start_ms) : wall_(start_ms) {}

std::int64_t ManualClock::now_ms() {
  std::lock_guard lock(mu_);
  return wall_;
}
std::int64_t ManualClock::steady_ms() {
  std::lock_guard lock(mu_);
  return steady_;
}

Task<void> ManualClock::sleep(std::chrono::milliseconds ms) {
  auto n = Notify::make();
  {
    std::lock_guard lock(mu_);
    if (ms.count() <= 0) co_return;
    sleepers_.push_back({steady_ + ms.count(), n});
  }
  if (!co_await n->wait()) throw boost::system::system_error(asio::error::operation_aborted);
}

void ManualClock::advance(std::chrono::milliseconds ms) {
  std::vector<std::shared_ptr<Notify>> due;
  {
    std::lock_guard lock(mu_);
    steady_ += ms.count();
    wall_ += ms.count();
    std::erase_if(sleepers_, [&](const Sleeper& s) {
      if (s.n->fired()) return true;  // cancelled
      if (s.deadline <= steady_) {
        due.push_back(s.n);
        return true;
      }
      return false;
    });
  }
  for (auto& n : due) n->notify();
}

void ManualClock::set_now_ms(std::int64_t ms) {
  std::lock_guard lock(mu_);
  wall_ = ms;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(sleepers_.begin(), sleepers_.end(), [](const Sleeper& s) { return !s.n->fired(); }));
}

UtcTime utc_time(std::int64_t unix_secs) {
  using namespace std::chrono;
  const sys_seconds at{seconds(unix_secs < 0 ? 0 : unix_secs)};
  const auto day = floor<days>(at);
  const year_month_day date{day};
  const hh_mm_ss time{at - day};
  return {static_cast<int>(date.year()), static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
          static_cast<unsigned>(time.hours().count()), static_cast<unsigned>(time.minutes().count()),
          static_cast<unsigned>(time.seconds().count())};
}

}  // namespace ostrel::kit
