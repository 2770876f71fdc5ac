#pragma once
// Keeps the world model's list of open Chrome tabs current: one background task that reads the tabs over the
// shared DevTools connection every 100 ms and hands the list over only when it changed.
#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/async.hpp"
#include "core/world_model/world_model.hpp"

namespace ostrel::actuator::browser_listener {

inline constexpr std::chrono::milliseconds kPeriod{100};
inline constexpr std::chrono::milliseconds kFirstRetry{200};
inline constexpr std::chrono::milliseconds kMaxRetry{5000};
inline constexpr std::uint32_t kClearCacheAt = 5;

// Runs until the process ends.
kit::Task<void> run(world_model::WorldModel world);

// One read of the tab list; the failure is the text the debug log shows.
kit::Task<std::expected<std::vector<world_model::TabInfo>, std::string>> poll();

// "200ms", "1.6s", "5s".
std::string duration_text(std::chrono::milliseconds d);

namespace testing {
// The loop with its poll and its cache clearing replaced; it ends once `stop` is set.
struct Hooks {
  std::function<kit::Task<std::expected<std::vector<world_model::TabInfo>, std::string>>()> poll;
  std::function<kit::Task<void>()> invalidate;
  std::shared_ptr<std::atomic<bool>> stop;
};
kit::Task<void> run_with(world_model::WorldModel world, Hooks hooks);
}  // namespace testing

}  // namespace ostrel::actuator::browser_listener
