#include "daemon/watchers/guidance_watch.hpp"

#include <chrono>
#include <optional>
#include <utility>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::guidance_watch {

namespace {

// Two notices are the same when the program's name and the window handle (or its absence) are.
using NoticeKey = std::pair<std::string, std::optional<std::uint64_t>>;

bool teaching() { return tutorial_session::touch() || tutorial_session::screen_tutorial_count() > 0; }

}  // namespace

std::string compose_line(std::string_view process, std::string_view title) {
  std::string line = "screen changed: the user is now in ";
  line += process;
  if (!title.empty()) {
    line += " \u2014 window title \"";
    line += title;
    line += '"';
  }
  return line;
}

kit::Task<void> run(std::shared_ptr<perception::ForegroundBroadcast::Receiver> notices,
                    std::shared_ptr<kit::Channel<std::string>> system_events) {
  auto log = log::get("ostrel::guidance");
  std::optional<NoticeKey> last_key;
  std::optional<std::int64_t> last_line_at;
  for (;;) {
    std::uint64_t missed = 0;  // a watcher that fell behind goes on with the oldest notice still held
    auto notice = co_await notices->recv(&missed);
    if (!notice || system_events->is_closed()) co_return;
    NoticeKey key{notice->process_name, notice->hwnd};
    if (last_key == key) continue;
    last_key = std::move(key);
    if (!teaching()) continue;
    auto clk = kit::clock();
    if (last_line_at) {
      const auto now = clk->steady_ms();
      if (now < *last_line_at || now - *last_line_at < kGapMs) continue;
    }
    co_await clk->sleep(std::chrono::milliseconds(kSettleMs));
    auto windows = platform::windowing();
    const std::uint64_t front = windows ? windows->foreground_window() : 0;
    if (front == 0 || (notice->hwnd && *notice->hwnd != front)) continue;
    const std::string title = text::from_utf16_lossy(windows->window_text(front, kTitleUnits));
    last_line_at = clk->steady_ms();
    std::string line = compose_line(notice->process_name, title);
    log->debug("{}", line);
    if (!system_events->offer(std::move(line))) co_return;
  }
}

}  // namespace ostrel::guidance_watch
