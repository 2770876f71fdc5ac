#pragma once
// Process-wide slots that are filled at most once: the first value wins, later offers are dropped. A slot that
// hook, window or listener threads read until the process ends is made with `*new` and never destroyed, so the
// end of the process cannot pull it from under a running thread.
#include <memory>
#include <mutex>

namespace ostrel::kit {

template <class T>
class OnceSlot {
 public:
  // Returns true when this call filled the slot.
  bool set(std::shared_ptr<T> value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_ = std::move(value);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Tests only: each test starts from an empty process state.
  void reset_for_tests() {
    std::lock_guard lock(mu_);
    value_.reset();
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace ostrel::kit
