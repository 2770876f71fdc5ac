#pragma once
// The voice loop's tool-call step: per-turn limits that stop a model which loops, repeats itself or acts for
// a user who is being taught, then the shared tool step and the answer to the model.
#include <array>
#include <cstdint>
#include <string_view>

#include "core/kit/async.hpp"
#include "core/kit/error.hpp"
#include "core/voice/voice.hpp"
#include "daemon/cognition/cog.hpp"

namespace ostrel::realtime_cog {

// Calls of tools other than draw.* per turn.
inline constexpr std::uint32_t STEP_BUDGET = 18;
// Calls of draw.* tools per turn; draw.clear is not counted and is never refused.
inline constexpr std::uint32_t DRAW_BUDGET = 240;
// Identical calls (name and argument text) per turn.
inline constexpr std::uint32_t kRepeatLimit = 2;
// From this many failed verifications of one tool in a turn, the envelope carries a hint.
inline constexpr std::uint32_t kVerifyHintAt = 2;

// Tools that act for the user; while a walkthrough runs the model is to guide instead. The pointer's button
// presses (click, drag, draw) act as ui.click does.
inline constexpr std::array<std::string_view, 47> GUIDE_MODE_ACTION_TOOLS = {
    "app.open",          "app.focus",          "window.minimize",        "window.maximize",
    "window.snap",       "window.close",       "window.restore",         "window.move",
    "browser.goto",      "browser.click",      "browser.search",         "browser.research",
    "browser.site",      "browser.read",       "browser.fill",           "browser.youtube",
    "browser.youtube.pause", "browser.youtube.resume", "browser.youtube.adskip", "browser.youtube.nextvideo",
    "input.type",        "input.key",          "input.shortcut",         "ui.click",
    "ui.fill",           "screen.point",       "composio.tool.execute",  "composio.connect.start",
    "composio.connect.complete", "file.create", "file.delete",           "file.move",
    "clipboard.write",   "notes.add",          "time.remind",            "time.timer",
    "time.cancel",       "system.volume",      "system.brightness",      "media.toggle",
    "media.next",        "media.prev",         "audio_devices.set_default", "action.undo",
    "cursor.click",      "cursor.drag",        "cursor.draw",
};

// One tool call of the open session, from the model's wire name to the answer. Fails only with
// "submit_tool_result: {}".
kit::Task<kit::Result<void>> guarded_tool_call(voice::VoiceEvent::ToolCall call, CogContext& ctx,
                                               voice::VoiceSession& session);

}  // namespace ostrel::realtime_cog
