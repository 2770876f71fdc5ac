#include "daemon/tools/desktop/uia_cache.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace ostrel::actuator::uia_cache {

kit::OnceSlot<UiaCache>& UIA_CACHE = *new kit::OnceSlot<UiaCache>();

namespace {
std::shared_ptr<spdlog::logger> cache_log() { return log::get("ostrel::uia_cache"); }
constexpr std::size_t kBenchSamples = 1000;
}  // namespace

std::optional<std::vector<ui::UiElement>> get(UiaCache& cache, std::uint64_t hwnd) {
  const std::int64_t now = kit::clock()->steady_ms();
  std::shared_lock lock(cache.mu);
  auto it = cache.entries.find(hwnd);
  if (it == cache.entries.end()) return std::nullopt;
  const std::int64_t elapsed_ms = std::max<std::int64_t>(0, now - it->second.walked_at_ms);
  if (elapsed_ms / 1000 >= kStaleAfterSeconds) return std::nullopt;
  return it->second.elements;
}

void put(UiaCache& cache, std::uint64_t hwnd, std::vector<ui::UiElement> elements) {
  UiaCacheEntry entry{kit::clock()->steady_ms(), std::move(elements)};
  {
    std::unique_lock lock(cache.mu);
    std::swap(cache.entries[hwnd], entry);
  }
  // `entry` now holds the replaced list, freed here so that readers never wait for it.
}

bool contains(UiaCache& cache, std::uint64_t hwnd) {
  std::shared_lock lock(cache.mu);
  return cache.entries.contains(hwnd);
}

std::optional<std::vector<std::optional<std::string>>> cached_labels(std::uint64_t hwnd) {
  auto cache = UIA_CACHE.get();
  if (!cache) return std::nullopt;
  auto elements = get(*cache, hwnd);
  if (!elements) return std::nullopt;
  std::vector<std::optional<std::string>> labels;
  labels.reserve(elements->size());
  for (const auto& e : *elements) labels.push_back(ui::element_label(e));
  return labels;
}

void refresh_window(const std::shared_ptr<UiaCache>& cache, std::uint64_t hwnd) {
  auto walked = ui::window_elements(hwnd);
  if (!walked) {
    cache_log()->warn("pre-warm failed for hwnd={}: {}", hwnd, walked.error().message);
    return;
  }
  const std::size_t n = walked->size();
  put(*cache, hwnd, std::move(*walked));
  cache_log()->debug("pre-warmed hwnd={} items={}", hwnd, n);
}

kit::Task<void> run_refresher(std::shared_ptr<UiaCache> cache, std::shared_ptr<ForegroundReceiver> changes) {
  std::optional<std::uint64_t> last;
  for (;;) {
    std::uint64_t skipped = 0;
    auto event = co_await changes->recv(&skipped);
    if (skipped > 0) cache_log()->warn("broadcast lagged ({} events dropped)", skipped);
    if (!event) co_return;
    if (!event->hwnd) continue;
    const std::uint64_t w = *event->hwnd;
    if (last && *last != w) {
      decltype(cache->entries)::node_type evicted;
      {
        std::unique_lock lock(cache->mu);
        evicted = cache->entries.extract(*last);
      }
    }
    last = w;
    // Not awaited: the next change is handled while this walk runs.
    kit::spawn([](std::shared_ptr<UiaCache> c, std::uint64_t hwnd) -> kit::Task<void> {
      auto job = [c, hwnd] { refresh_window(c, hwnd); };
      co_await kit::blocking(std::move(job));
    }(cache, w));
  }
}

std::expected<void, IoError> bench() {
  auto wm = platform::windowing();
  const std::uint64_t fg = wm ? wm->foreground_window() : 0;
  if (fg == 0) return std::unexpected(IoError{IoError::Kind::Other, "no foreground window"});
  UiaCache cache;
  // The walk on a miss, as a reader without the refresher would do it.
  auto lookup = [&]() -> std::expected<std::size_t, IoError> {
    if (auto hit = get(cache, fg)) return hit->size();
    auto walked = ui::window_elements(fg);
    if (!walked) return std::unexpected(walked.error());
    const std::size_t n = walked->size();
    put(cache, fg, std::move(*walked));
    return n;
  };
  const auto cold_start = std::chrono::steady_clock::now();
  auto cold = lookup();
  if (!cold) return std::unexpected(cold.error());
  const double cold_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cold_start).count();
  std::fputs(fmt::format("cold walk: {:.1f} ms ({} items)\nrunning {} cache hits\u2026\n", cold_ms, *cold, kBenchSamples)
                 .c_str(),
             stdout);
  std::vector<std::int64_t> samples;
  samples.reserve(kBenchSamples);
  for (std::size_t i = 0; i < kBenchSamples; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (auto hit = lookup(); !hit) return std::unexpected(hit.error());
    samples.push_back(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  auto quantile = [&](double q) {
    const auto n = samples.size();
    const auto at = std::min(n - 1, static_cast<std::size_t>(q * static_cast<double>(n)));
    return static_cast<double>(samples[at]) / 1000.0;
  };
  std::fputs(fmt::format("p50={:.3f} ms  p95={:.3f} ms  p99={:.3f} ms  (n={})\n", quantile(0.5), quantile(0.95),
                         quantile(0.99), kBenchSamples)
                 .c_str(),
             stdout);
  std::fflush(stdout);
  return {};
}

}  // namespace ostrel::actuator::uia_cache
