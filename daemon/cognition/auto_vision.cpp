// Keeps a recent screenshot of the foreground window in a screen walkthrough, so the per-turn context that
// follows the commit can describe what the user sees. Bounded in time; never fails the commit.
#include <algorithm>
#include <chrono>

#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/cognition/cog.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::realtime_cog {

namespace {
constexpr std::uint64_t kFreshMs = 15'000;
constexpr std::chrono::milliseconds kCaptureDeadline{400};

}  // namespace

kit::Task<void> auto_vision() {
  auto session = tutorial_session::snapshot();
  if (!session || !session->auto_vision) co_return;
  // A capture time ahead of now (the clock was set back) counts as age 0.
  const auto now = tutorial_session::now_ms();
  if (session->last_screenshot && (now > session->screenshot_at_ms ? now - session->screenshot_at_ms : 0) <= kFreshMs)
    co_return;

  auto log = log::get("ostrel::sidecar");
  std::optional<std::expected<actuator::screen_capture::Capture, std::string>> captured;
  try {
    // On the deadline the capture is abandoned: it runs to its end on the pool and its result is dropped.
    captured = co_await kit::with_timeout(
        kit::blocking([] { return actuator::screen_capture::capture_png("foreground"); }), kCaptureDeadline);
  } catch (const std::exception& e) {
    log->warn("auto-vision spawn-blocking join failed: {}", e.what());
    co_return;
  } catch (...) {
    log->warn("auto-vision spawn-blocking join failed: {}", "<non-string panic payload>");
    co_return;
  }
  if (!captured) {
    log->warn("auto-vision capture exceeded 400ms — using stale screenshot if any");
    co_return;
  }
  if (!*captured) {
    log->warn("auto-vision capture failed: {}", captured->error());
    co_return;
  }
  // The walkthrough may have ended, or been replaced, while the capture ran.
  tutorial_session::update([&](tutorial_session::TutorSession& s) {
    s.last_screenshot = std::move((*captured)->path);
    s.screenshot_at_ms = tutorial_session::now_ms();
  });
}

}  // namespace ostrel::realtime_cog
