#pragma once
// The low-level hooks of one kind (keyboard or mouse): installed per thread, called newest first on their own
// threads inside those threads' message waits, gone with unhook or with their thread.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input.hpp"
#include "platform/sim/screen/messages.hpp"

namespace ostrel::platform::sim {

// The time stamp of a hook event: milliseconds since the stand-in first stamped one, as the system's tick count.
inline std::uint32_t hook_event_time_ms() {
  static const auto origin = std::chrono::steady_clock::now();
  return static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - origin).count());
}

template <class Proc>
class HookChain {
 public:
  HookChain(std::shared_ptr<SimMessages> queues, HookHandle first) : queues_(std::move(queues)), next_(first) {}

  std::expected<HookHandle, std::uint32_t> install(Proc proc) {
    const auto thread = queues_->ensure_queue();
    std::lock_guard lock(mu_);
    if (refuse_error_) return std::unexpected(*refuse_error_);
    auto handle = next_++;
    hooks_.push_back({handle, proc, thread});
    return handle;
  }
  bool unhook(HookHandle hook) {
    std::lock_guard lock(mu_);
    return std::erase_if(hooks_, [&](const Hook& h) { return h.handle == hook; }) > 0;
  }
  void refuse(std::optional<std::uint32_t> error) {
    std::lock_guard lock(mu_);
    refuse_error_ = error;
  }
  // What call-next-hook does: the hook running now passed the event on.
  void pass_on() { passed_on_ = true; }

  struct Outcome {
    int called = 0;
    bool swallowed = false;
  };
  // Offers one event to the hooks, newest first: `call(proc)` runs on each hook's thread and gives its result.
  // The chain ends at a hook that returns non-zero (it swallowed the event) or does not pass the event on.
  // The caller serialises events.
  template <class Call>
  Outcome run(Call call) {
    std::vector<Hook> chain;
    {
      std::lock_guard lock(mu_);
      chain.assign(hooks_.rbegin(), hooks_.rend());
    }
    Outcome out;
    for (const auto& h : chain) {
      std::intptr_t result = 0;
      passed_on_ = false;
      if (!queues_->call_on_thread(h.thread, [&] { result = call(h.proc); })) {
        unhook(h.handle);  // the owning thread has ended
        continue;
      }
      ++out.called;
      if (result != 0) out.swallowed = true;
      if (out.swallowed || !passed_on_) break;
    }
    return out;
  }
  // The live hooks' threads, newest first.
  std::vector<std::uint32_t> threads() const {
    std::lock_guard lock(mu_);
    std::vector<std::uint32_t> out;
    for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it)
      if (queues_->has_queue(it->thread)) out.push_back(it->thread);
    return out;
  }

 private:
  struct Hook {
    HookHandle handle;
    Proc proc;
    std::uint32_t thread;
  };
  std::shared_ptr<SimMessages> queues_;
  std::atomic<bool> passed_on_{false};
  mutable std::mutex mu_;
  std::vector<Hook> hooks_;
  HookHandle next_;
  std::optional<std::uint32_t> refuse_error_;
};

}  // namespace ostrel::platform::sim
