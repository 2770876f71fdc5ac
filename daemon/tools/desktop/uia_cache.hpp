#pragma once
// The element lists of foreground windows, kept so that the listing tools and the per-turn context avoid a walk:
// a map from window to the time of its walk and its elements, refreshed as windows come to the front.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"
#include "core/kit/slot.hpp"
#include "core/world_model/records.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/tools/desktop/ui.hpp"

namespace ostrel::actuator::uia_cache {

struct UiaCacheEntry {
  std::int64_t walked_at_ms = 0;  // the program's monotonic clock
  std::vector<ui::UiElement> elements;
};

class UiaCache {
 public:
  std::shared_mutex mu;
  std::unordered_map<std::uint64_t, UiaCacheEntry> entries;
};

// An entry is served while fewer than this many whole seconds have passed since its walk.
inline constexpr std::int64_t kStaleAfterSeconds = 600;

// The process-wide cache: set at daemon start and in the modes that run tools; readers skip it when unset.
extern kit::OnceSlot<UiaCache>& UIA_CACHE;

// A copy of the window's elements while its entry is fresh; a stale entry stays in the map.
std::optional<std::vector<ui::UiElement>> get(UiaCache& cache, std::uint64_t hwnd);
void put(UiaCache& cache, std::uint64_t hwnd, std::vector<ui::UiElement> elements);
// Whether the window has an entry, fresh or not.
bool contains(UiaCache& cache, std::uint64_t hwnd);

using ForegroundReceiver = kit::Broadcast<world_model::ForegroundWindow>::Receiver;
// Follows the foreground changes until the broadcast closes: evicts the window that lost the front and walks
// the new one on the blocking pool.
kit::Task<void> run_refresher(std::shared_ptr<UiaCache> cache, std::shared_ptr<ForegroundReceiver> changes);
// Blocking: walks the window and stores its elements; a failed walk only logs.
void refresh_window(const std::shared_ptr<UiaCache>& cache, std::uint64_t hwnd);
// The one-line labels of the window's fresh cached elements in cache order (none for an element without one),
// from the process-wide cache; nothing when it is unset or holds no fresh entry. What the per-turn context shows.
std::optional<std::vector<std::optional<std::string>>> cached_labels(std::uint64_t hwnd);

// Blocking: a cold walk of the foreground window against 1000 cache hits, printed as three lines.
std::expected<void, IoError> bench();

}  // namespace ostrel::actuator::uia_cache
