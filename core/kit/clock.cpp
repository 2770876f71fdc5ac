#include "core/kit/clock.hpp"
#include "core/kit/utc_time.hpp"

#include <algorithm>
#include <thread>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ostrel::kit {

namespace {
class TimerAlarm : public Alarm {
 public:
  explicit TimerAlarm(asio::any_io_executor ex) : timer(std::move(ex)) {}
  void cancel() override {
    // A timer that expired already has its handler queued; the flag stops `due` there.
    cancelled = true;
    timer.cancel();
  }
  asio::steady_timer timer;
  bool cancelled = false;
};

class NotifyAlarm : public Alarm {
 public:
  explicit NotifyAlarm(std::shared_ptr<Notify> n) : n_(std::move(n)) {}
  void cancel() override {
    if (n_) n_->cancel();
  }

 private:
  std::shared_ptr<Notify> n_;
};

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
  std::shared_ptr<Alarm> start_alarm(asio::any_io_executor ex, std::chrono::milliseconds ms,
                                     std::move_only_function<void()> due) override {
    auto a = std::make_shared<TimerAlarm>(std::move(ex));
    a->timer.expires_after(ms);
    a->timer.async_wait([a, due = std::move(due)](error_code ec) mutable {
      if (!ec && !a->cancelled) due();
    });
    return a;
  }
};

std::mutex g_clock_mu;
std::shared_ptr<Clock>& slot() {
  // Outlives static destruction: tasks still running on the workers at exit may read the clock.
  static auto* c = new std::shared_ptr<Clock>(system_clock());
  return *c;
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

void Clock::sleep_thread(std::chrono::milliseconds ms) { std::this_thread::sleep_for(ms); }

ManualClock::ManualClock(std::int64_t start_ms) : wall_(start_ms) {}

void ManualClock::sleep_thread(std::chrono::milliseconds ms) {
  std::unique_lock lock(mu_);
  if (ms.count() <= 0) return;
  const std::int64_t deadline = steady_ + ms.count();
  thread_deadlines_.push_back(deadline);
  thread_wake_.wait(lock, [&] { return steady_ >= deadline; });
  thread_deadlines_.erase(std::find(thread_deadlines_.begin(), thread_deadlines_.end(), deadline));
}

std::int64_t ManualClock::now_ms() {
  std::lock_guard lock(mu_);
  return wall_;
}
std::int64_t ManualClock::steady_ms() {
  std::lock_guard lock(mu_);
  return steady_;
}

std::shared_ptr<Notify> ManualClock::add_sleeper(std::chrono::milliseconds ms) {
  std::lock_guard lock(mu_);
  if (ms.count() <= 0) return nullptr;
  auto n = Notify::make();
  sleepers_.push_back({steady_ + ms.count(), n});
  return n;
}

Task<void> ManualClock::sleep(std::chrono::milliseconds ms) {
  auto n = add_sleeper(ms);
  if (!n) co_return;
  if (!co_await n->wait()) throw boost::system::system_error(asio::error::operation_aborted);
}

std::shared_ptr<Alarm> ManualClock::start_alarm(asio::any_io_executor ex, std::chrono::milliseconds ms,
                                                std::move_only_function<void()> due) {
  auto n = add_sleeper(ms);
  if (!n) {
    asio::post(ex, std::move(due));
    return std::make_shared<NotifyAlarm>(nullptr);
  }
  n->async_wait(asio::bind_executor(ex, [due = std::move(due)](error_code ec) mutable {
    if (!ec) due();
  }));
  return std::make_shared<NotifyAlarm>(n);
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
  thread_wake_.notify_all();
  for (auto& n : due) n->notify();
}

void ManualClock::set_now_ms(std::int64_t ms) {
  std::lock_guard lock(mu_);
  wall_ = ms;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return thread_deadlines_.size() + static_cast<std::size_t>(std::count_if(
                                        sleepers_.begin(), sleepers_.end(),
                                        [](const Sleeper& s) { return !s.n->fired(); }));
}

std::size_t ManualClock::sleepers_within(std::chrono::milliseconds ms) const {
  std::lock_guard lock(mu_);
  const auto soon = [&](std::int64_t deadline) { return deadline - steady_ <= ms.count(); };
  return static_cast<std::size_t>(std::count_if(thread_deadlines_.begin(), thread_deadlines_.end(), soon)) +
         static_cast<std::size_t>(std::count_if(sleepers_.begin(), sleepers_.end(), [&](const Sleeper& s) {
           return !s.n->fired() && soon(s.deadline);
         }));
}

bool ManualClock::has_sleeper(std::chrono::milliseconds left) const {
  std::lock_guard lock(mu_);
  return std::any_of(sleepers_.begin(), sleepers_.end(),
                     [&](const Sleeper& s) { return !s.n->fired() && s.deadline - steady_ == left.count(); }) ||
         std::any_of(thread_deadlines_.begin(), thread_deadlines_.end(),
                     [&](std::int64_t d) { return d - steady_ == left.count(); });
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
