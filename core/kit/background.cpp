#include "core/kit/background.hpp"

namespace ostrel::kit {

void BackgroundWrites::begin() {
  std::lock_guard lock(mu_);
  ++count_;
}

void BackgroundWrites::end() {
  std::vector<std::shared_ptr<Notify>> wake;
  {
    std::lock_guard lock(mu_);
    if (count_ > 0 && --count_ == 0) {
      wake.swap(waiters_);
      idle_.notify_all();
    }
  }
  for (auto& n : wake) n->notify();
}

std::size_t BackgroundWrites::in_flight() const {
  std::lock_guard lock(mu_);
  return count_;
}

Task<void> BackgroundWrites::settle() {
  std::shared_ptr<Notify> wait;
  {
    std::lock_guard lock(mu_);
    if (count_ == 0) co_return;
    wait = Notify::make();
    waiters_.push_back(wait);
  }
  co_await wait->wait();
}

bool BackgroundWrites::wait_settled(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return count_ == 0; });
}

BackgroundWrites& background_writes() {
  static BackgroundWrites* w = new BackgroundWrites;  // outlives static destruction, like the runtime's tasks
  return *w;
}

}  // namespace ostrel::kit
