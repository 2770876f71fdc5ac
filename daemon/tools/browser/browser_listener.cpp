#include "daemon/tools/browser/browser_listener.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "daemon/tools/browser/browser.hpp"

namespace ostrel::actuator::browser_listener {

using world_model::TabInfo;

namespace {

auto listener_log() { return log::get("ostrel::browser_listener"); }

kit::Task<void> loop(world_model::WorldModel world, testing::Hooks hooks) {
  auto clock = kit::clock();
  std::vector<TabInfo> last;
  std::chrono::milliseconds retry = kFirstRetry;
  std::uint32_t consecutive_fails = 0;
  std::int64_t next_tick = clock->steady_ms();
  for (;;) {
    if (hooks.stop && hooks.stop->load()) co_return;
    // A late tick is taken at once and the next one counts from it, so a slow round never sets off a burst.
    const std::int64_t now = clock->steady_ms();
    if (now < next_tick) co_await clock->sleep(std::chrono::milliseconds(next_tick - now));
    next_tick = std::max(next_tick, now) + kPeriod.count();
    if (hooks.stop && hooks.stop->load()) co_return;

    auto tabs = co_await hooks.poll();
    if (tabs) {
      retry = kFirstRetry;
      consecutive_fails = 0;
      if (*tabs == last) continue;
      listener_log()->debug("tab list changed: {} → {}", last.size(), tabs->size());
      world_model::set_tabs(world, *tabs);
      last = std::move(*tabs);
      continue;
    }
    ++consecutive_fails;
    listener_log()->debug("cdp poll failed ({}); consecutive_fails={} retry in {}", tabs.error(), consecutive_fails,
                          duration_text(retry));
    if (consecutive_fails == kClearCacheAt) {
      listener_log()->debug("consecutive_fails reached {}; clearing CDP cache so next call reconnects",
                            consecutive_fails);
      co_await hooks.invalidate();
    }
    co_await clock->sleep(retry);
    retry = std::min(retry * 2, kMaxRetry);
    if (!last.empty()) {
      last.clear();
      world_model::set_tabs(world, {});
    }
  }
}

}  // namespace

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms < 1000) return fmt::format("{}ms", ms);
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  std::string s = fmt::format("{:.3f}", static_cast<double>(ms) / 1000.0);
  while (s.back() == '0') s.pop_back();
  return s + "s";
}

kit::Task<std::expected<std::vector<TabInfo>, std::string>> poll() {
  auto conn = co_await browser::connect();
  if (!conn) co_return std::unexpected(conn.error().text());
  std::vector<browser::CdpPage> pages;
  {
    auto held = co_await (*conn)->lock();
    auto listed = co_await (*conn)->browser().pages();
    if (!listed) co_return std::unexpected(listed.error().text);
    pages = std::move(*listed);
  }
  std::vector<TabInfo> tabs;
  tabs.reserve(pages.size());
  bool found_active = false;
  for (const auto& page : pages) {
    TabInfo row;
    row.tab_id = page.target_id();
    // The list already carries each page's address and title: asking again would cost two round trips a tab.
    row.url = page.listed().url.value_or("");
    row.title = page.listed().title.value_or("");
    if (!found_active) {
      auto probing = browser::probe_visible(page);
      const auto visible = co_await std::move(probing);
      if (visible == true) {
        row.active = found_active = true;
        listener_log()->debug("active tab id={} url={} title={}", row.tab_id, row.url, row.title);
      }
    }
    tabs.push_back(std::move(row));
  }
  co_return tabs;
}

kit::Task<void> run(world_model::WorldModel world) {
  // A named value: g++ 12 destroys a braced temporary in a co_await argument twice.
  testing::Hooks hooks{poll, browser::invalidate_cache, nullptr};
  co_await loop(std::move(world), std::move(hooks));
}

namespace testing {
kit::Task<void> run_with(world_model::WorldModel world, Hooks hooks) {
  co_await loop(std::move(world), std::move(hooks));
}
}  // namespace testing

}  // namespace ostrel::actuator::browser_listener
