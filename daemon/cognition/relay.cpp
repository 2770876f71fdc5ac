// Background news for the model: task, coach and guidance texts, each wrapped so the model can tell it from the
// user's own words, and held back while the user's turn is busy unless it is urgent.
#include <fmt/format.h>

#include <string_view>
#include <vector>

#include "core/log.hpp"
#include "core/secrets.hpp"
#include "daemon/cognition/cog.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::realtime_cog {

namespace {

constexpr std::string_view kTaskTag = "[TASK] ";
constexpr std::string_view kUrgentCoachTag = "[COACH!] ";
constexpr std::string_view kCoachTag = "[COACH] ";

constexpr std::string_view kTaskWrapper =
    "[SYSTEM EVENT — background task update, NOT the user speaking] {}. Relay this to the user in ONE short "
    "natural sentence. If the task is blocked and needs the user, ask them the question. If it's a minor "
    "progress step, a few words suffice.";
constexpr std::string_view kShortTaskWrapper =
    "[SYSTEM EVENT — background task update, NOT the user speaking] {}. Relay this to the user in ONE short "
    "natural sentence.";
constexpr std::string_view kCoachWrapper = "[SYSTEM EVENT — continuous coach mode, NOT the user speaking] {}";
constexpr std::string_view kGuidanceWrapper =
    "[SYSTEM EVENT — automated screen observation, NOT the user speaking] {}. If this shows the current guidance "
    "step is now done, advance the plan and give the next instruction (resolve and point at its target). If the "
    "step is not done or the change is unrelated, reply with at most one short sentence.";

std::shared_ptr<spdlog::logger> rt_log() { return log::get("ostrel::realtime"); }

std::string_view strip_leading(std::string_view text, std::string_view tag) {
  while (text.starts_with(tag)) text.remove_prefix(tag.size());
  return text;
}

// A tutor walkthrough within its idle limit (renewed by asking) or a running screen tutorial.
bool guidance_active() { return tutorial_session::touch() || tutorial_session::screen_tutorial_count() > 0; }

// Sends one wrapped event; on success the indicator shows the wait for the reply.
kit::Task<RelayOutcome> push_event(voice::VoiceSession& session, CogContext& ctx, std::string wrapped,
                                   fmt::format_string<std::string> failure_line) {
  auto status = co_await session.send_user_text(std::move(wrapped));
  if (!status) {
    rt_log()->warn(failure_line, status.error().text());
    co_return RelayOutcome::Failed;
  }
  note_asked(ctx, *status);
  hud::direct2d::post_state(ctx.indicator, hud::HudState::thinking());
  co_return RelayOutcome::Sent;
}

kit::Task<RelayOutcome> relay_guidance(std::string observation, voice::VoiceSession& session, CogContext& ctx,
                                       kit::Channel<SystemEventText>& system_events) {
  // Only the newest observation matters; task news queued meanwhile still reaches the model.
  std::vector<std::string> task_texts;
  while (auto next = system_events.try_recv()) {
    if (next->starts_with(kTaskTag))
      task_texts.push_back(std::move(*next));
    else
      observation = secrets::mask(std::move(*next));
  }
  for (auto& t : task_texts) {
    t = secrets::mask(std::move(t));
    auto status = co_await session.send_user_text(
        fmt::format(fmt::runtime(kShortTaskWrapper), strip_leading(t, kTaskTag)));
    if (status) {
      note_asked(ctx, *status);
    } else {
      rt_log()->warn("task event push_text: {}", status.error().text());
    }
  }
  if (!guidance_active() || ctx.turn->busy()) co_return RelayOutcome::Nothing;
  rt_log()->info("guidance event → nudging model: {}", observation);
  co_return co_await push_event(session, ctx, fmt::format(fmt::runtime(kGuidanceWrapper), observation),
                                "guidance push_text: {}; reconnecting");
}

}  // namespace

kit::Task<RelayOutcome> relay_system_event(SystemEventText raw, voice::VoiceSession& session, CogContext& ctx,
                                           kit::Channel<SystemEventText>& system_events) {
  // Task, coach and guidance texts quote providers' errors and screen text; the voice model is another vendor.
  SystemEventText text = secrets::mask(std::move(raw));
  if (text.starts_with(kTaskTag)) {
    const std::string body(strip_leading(text, kTaskTag));
    if (!body.starts_with("TASK ") && ctx.turn->busy()) {
      rt_log()->info("task event suppressed (turn busy): {}", body);
      co_return RelayOutcome::Nothing;
    }
    rt_log()->info("task event → model: {}", body);
    co_return co_await push_event(session, ctx, fmt::format(fmt::runtime(kTaskWrapper), body),
                                  "task event push_text: {}; reconnecting");
  }
  if (text.starts_with(kUrgentCoachTag) || text.starts_with(kCoachTag)) {
    const bool urgent = text.starts_with(kUrgentCoachTag);
    const std::string body(strip_leading(strip_leading(text, kUrgentCoachTag), kCoachTag));
    if (!urgent && ctx.turn->busy()) {
      rt_log()->info("coach event suppressed (turn busy)");
      co_return RelayOutcome::Nothing;
    }
    rt_log()->info("coach event → model: {}", body);
    co_return co_await push_event(session, ctx, fmt::format(fmt::runtime(kCoachWrapper), body),
                                  "coach event push_text: {}; reconnecting");
  }
  co_return co_await relay_guidance(std::move(text), session, ctx, system_events);
}

}  // namespace ostrel::realtime_cog
