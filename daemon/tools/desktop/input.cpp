#include "daemon/tools/desktop/input.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/files/clipboard.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/desktop/ui.hpp"
#include "daemon/tools/desktop/window_lookup.hpp"

namespace ostrel::actuator::input {

namespace {

using platform::KeyInput;

constexpr std::uint16_t kVkReturn = 0x0D;
// A text pasted rather than typed: above this many characters, or with a line feed.
constexpr std::size_t kTypeLimitChars = 40;
// A chunk is sent once more than this many records are queued.
constexpr std::size_t kChunkRecords = 7;
constexpr auto kChunkPause = std::chrono::milliseconds(2);
constexpr auto kBeforePaste = std::chrono::milliseconds(15);
constexpr auto kAfterPaste = std::chrono::milliseconds(120);

constexpr std::pair<std::string_view, std::uint16_t> kKeyNames[] = {
    {"enter", 0x0D},  {"return", 0x0D},    {"esc", 0x1B},      {"escape", 0x1B},    {"tab", 0x09},
    {"space", 0x20},  {"spacebar", 0x20},  {"back", 0x08},     {"backspace", 0x08}, {"del", 0x2E},
    {"delete", 0x2E}, {"ins", 0x2D},       {"insert", 0x2D},   {"home", 0x24},      {"end", 0x23},
    {"pgup", 0x21},   {"pageup", 0x21},    {"pgdn", 0x22},     {"pagedown", 0x22},  {"up", 0x26},
    {"uparrow", 0x26}, {"down", 0x28},     {"downarrow", 0x28}, {"left", 0x25},     {"leftarrow", 0x25},
    {"right", 0x27},  {"rightarrow", 0x27},
};

constexpr std::pair<std::string_view, std::uint16_t> kModifierNames[] = {
    {"ctrl", 0x11}, {"control", 0x11}, {"alt", 0x12},  {"menu", 0x12},  {"shift", 0x10},
    {"win", 0x5B},  {"cmd", 0x5B},     {"meta", 0x5B}, {"super", 0x5B},
};

KeyInput vk_record(std::uint16_t vk, bool up) {
  return KeyInput{vk, 0, up ? platform::kKeyEventKeyUp : 0u, 0, platform::kOwnInputTag};
}
KeyInput unit_record(char16_t unit, bool up) {
  return KeyInput{0, unit, platform::kKeyEventUnicode | (up ? platform::kKeyEventKeyUp : 0u), 0, platform::kOwnInputTag};
}

// The modifiers a user may still hold (right Alt for push-to-talk, say): SendInput does not reset the keyboard's
// state, so a held one would turn every typed letter into a shortcut.
constexpr std::uint16_t kHeldModifiers[] = {
    static_cast<std::uint16_t>(platform::kVkLShift), static_cast<std::uint16_t>(platform::kVkRShift),
    static_cast<std::uint16_t>(platform::kVkLControl), static_cast<std::uint16_t>(platform::kVkRControl),
    static_cast<std::uint16_t>(platform::kVkLMenu), static_cast<std::uint16_t>(platform::kVkRMenu),
    static_cast<std::uint16_t>(platform::kVkLWin), static_cast<std::uint16_t>(platform::kVkRWin),
};

// Key-ups for the modifiers held now, to go ahead of the program's own keys. A lone Alt or Windows key release
// would open the menu bar or the Start menu, so an unassigned key goes down and up first. They are not pressed
// again afterwards: a key the user let go of meanwhile would stay down.
std::vector<KeyInput> releases_of_held_modifiers(platform::Input& in) {
  std::vector<KeyInput> out;
  bool masked = false;
  for (const std::uint16_t vk : kHeldModifiers) {
    if (!in.key_held(vk)) continue;
    const bool opens_menu = vk == platform::kVkLMenu || vk == platform::kVkRMenu || vk == platform::kVkLWin ||
                            vk == platform::kVkRWin;
    if (opens_menu && !masked) {
      out.push_back(vk_record(platform::kVkMenuMask, false));
      out.push_back(vk_record(platform::kVkMenuMask, true));
      masked = true;
    }
    out.push_back(vk_record(vk, true));
  }
  return out;
}

InputError key_system_error() {
  auto in = platform::input();
  return {InputError::Kind::System, os_error_text(in ? in->last_input_error() : 0)};
}

// One SendInput call; a system error when the system injected fewer records than given.
std::expected<void, InputError> send_all(const std::vector<KeyInput>& records) {
  auto in = platform::input();
  if (!in) return std::unexpected(key_system_error());
  std::vector<KeyInput> all = releases_of_held_modifiers(*in);
  all.insert(all.end(), records.begin(), records.end());
  const std::uint32_t sent = in->send_key_input(all);
  if (sent < all.size()) return std::unexpected(key_system_error());
  return {};
}

std::expected<std::string, InputError> type_records(std::string_view text, const TypingGuard& guard) {
  const std::u16string units = text::to_utf16(text);
  const std::size_t total = text::char_count(text);
  std::size_t queued_chars = 0;
  std::size_t sent_chars = 0;
  std::vector<KeyInput> queue;
  auto flush = [&]() -> std::expected<void, InputError> {
    if (auto stop = typing_stopped(guard, sent_chars, total)) return std::unexpected(std::move(*stop));
    if (auto sent = send_all(queue); !sent) return sent;
    queue.clear();
    sent_chars = queued_chars;
    return {};
  };
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    ++queued_chars;
    if (u == u'\n') {
      queue.push_back(vk_record(kVkReturn, false));
      queue.push_back(vk_record(kVkReturn, true));
    } else if (u != u'\r') {
      queue.push_back(unit_record(u, false));
      queue.push_back(unit_record(u, true));
      if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
        ++i;
        queue.push_back(unit_record(units[i], false));
        queue.push_back(unit_record(units[i], true));
      }
    }
    if (queue.size() > kChunkRecords) {
      if (auto sent = flush(); !sent) return std::unexpected(sent.error());
      kit::clock()->sleep_thread(kChunkPause);
    }
  }
  if (!queue.empty())
    if (auto sent = flush(); !sent) return std::unexpected(sent.error());
  return std::string("type");
}

}  // namespace

std::optional<std::uint16_t> key_code(std::string_view name) {
  const std::string lower = ascii_lower(name);
  const std::u16string units = text::to_utf16(lower);
  if (text::char_count(lower) == 1) {
    auto in = platform::input();
    if (units.size() != 1 || !in) return std::nullopt;
    const std::int16_t scan = in->vk_key_scan(units[0]);
    if (scan == -1) return std::nullopt;
    return static_cast<std::uint16_t>(static_cast<std::uint16_t>(scan) & 0xFF);
  }
  if (lower.size() >= 2 && lower.size() <= 3 && lower[0] == 'f') {
    int n = 0;
    for (char c : lower.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (lower[1] != '0' && n >= 1 && n <= 12) return static_cast<std::uint16_t>(0x70 + n - 1);
    return std::nullopt;
  }
  for (auto [key, vk] : kKeyNames)
    if (key == lower) return vk;
  return std::nullopt;
}

std::optional<std::uint16_t> modifier_code(std::string_view name) {
  const std::string lower = ascii_lower(name);
  for (auto [key, vk] : kModifierNames)
    if (key == lower) return vk;
  return std::nullopt;
}

std::expected<void, InputError> send_combo(std::string_view combo) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    const std::size_t plus = combo.find('+', start);
    std::string piece = text::trim(combo.substr(start, plus == std::string_view::npos ? combo.npos : plus - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  if (pieces.empty()) return std::unexpected(InputError{InputError::Kind::InvalidInput, "empty combo"});
  std::vector<std::uint16_t> modifiers;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i)
    if (auto vk = modifier_code(pieces[i])) modifiers.push_back(*vk);
  const auto key = key_code(pieces.back());
  if (!key)
    return std::unexpected(
        InputError{InputError::Kind::InvalidInput, fmt::format("unknown key in combo: {}", pieces.back())});
  std::vector<KeyInput> records;
  for (auto vk : modifiers) records.push_back(vk_record(vk, false));
  records.push_back(vk_record(*key, false));
  records.push_back(vk_record(*key, true));
  for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it) records.push_back(vk_record(*it, true));
  return send_all(records);
}

std::optional<InputError> typing_stopped(const TypingGuard& guard, std::size_t done, std::size_t total) {
  if (guard.cancel && guard.cancel->load()) return InputError{InputError::Kind::Cancelled, "cancelled"};
  if (guard.window) {
    auto wm = platform::windowing();
    const std::uint64_t fg = wm ? wm->foreground_window() : 0;
    if (fg != *guard.window) {
      // A window that was closed (its program ended or was killed) is told apart from one the user left.
      const bool gone = wm && *guard.window != 0 && !wm->window_rect(*guard.window);
      return InputError{InputError::Kind::WindowChanged,
                        fmt::format("typing stopped after {} of {} chars: {}", done, total,
                                    gone ? "the window typed into is gone" : "another window came to the front")};
    }
  }
  return std::nullopt;
}

namespace {

// A target that went away while its keys were on their way (its program ended or was killed) received none of
// them that were still queued: the call does not count as done.
std::expected<std::string, InputError> unless_target_gone(std::expected<std::string, InputError> done,
                                                          const TypingGuard& guard, std::size_t total) {
  if (!done || !guard.window || *guard.window == 0) return done;
  auto wm = platform::windowing();
  if (wm && wm->window_rect(*guard.window)) return done;
  return std::unexpected(InputError{
      InputError::Kind::WindowChanged,
      fmt::format("the window typed into is gone: {} chars went out but may not have arrived", total)});
}

std::expected<std::string, InputError> type_text_into(std::string_view text, const TypingGuard& guard);

}  // namespace

std::expected<std::string, InputError> type_text(std::string_view text, const TypingGuard& guard) {
  return unless_target_gone(type_text_into(text, guard), guard, text::char_count(text));
}

namespace {

std::expected<std::string, InputError> type_text_into(std::string_view text, const TypingGuard& guard) {
  if (text.empty()) return std::string("type");
  const std::size_t total = text::char_count(text);
  const bool long_or_lines = text.find('\n') != std::string_view::npos || total > kTypeLimitChars;
  // A paste keeps only the clipboard's text: an image or copied files would be lost for good, so they are
  // typed around instead.
  if (!long_or_lines || clipboard::holds_non_text()) return type_records(text, guard);

  if (auto stop = typing_stopped(guard, 0, total)) return std::unexpected(std::move(*stop));
  auto saved = clipboard::get_text();
  if (!clipboard::set_text(text)) return type_records(text, guard);
  kit::clock()->sleep_thread(kBeforePaste);
  // The last moment to back out: the clipboard gets its text back and nothing is pasted.
  if (auto stop = typing_stopped(guard, 0, total)) {
    if (saved) (void)clipboard::set_text(*saved);
    return std::unexpected(std::move(*stop));
  }
  auto pasted = send_combo("ctrl+v");
  kit::clock()->sleep_thread(kAfterPaste);
  if (saved) (void)clipboard::set_text(*saved);
  if (pasted) return std::string("paste");
  return type_records(text, guard);
}

}  // namespace

bool matches_target(std::string_view foreground_exe, std::string_view target) {
  return ascii_lower(foreground_exe).find(ascii_lower(target)) != std::string::npos;
}

tools::ToolOutput wrong_window_output(std::string_view target, std::optional<std::string_view> foreground_exe) {
  const std::string fg(foreground_exe.value_or("(none)"));
  return tools::ToolOutput::failure(
      "",
      fmt::format("refusing to type — targetApp=\"{}\" but foreground is \"{}\". Call flow.wait {{ for: \"window\", "
                  "value: \"{}\" }} to wait for it, then retry.",
                  target, fg, target),
      tools::Json{{"foreground_app", fg}, {"target_app", std::string(target)}, {"wrong_window", true}});
}

}  // namespace ostrel::actuator::input

// ---------------------------------------------------------------------------------------------------------
// The keyboard tools.

namespace ostrel::actuator::input {

namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;
using tools::Verification;

constexpr std::string_view kNoPostState = "input.* injects keys into a foreign process; no observable post-state";
// input.type lets a window it brought forward settle before typing.
constexpr auto kSettleAfterFocus = std::chrono::milliseconds(180);
// How much of the typed text the check looks for in the focused control.
constexpr std::size_t kVerifyPrefixChars = 24;

std::shared_ptr<spdlog::logger> input_log() { return log::get("ostrel::actuator"); }

std::optional<std::string> string_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The foreground executable's file name (empty without a foreground window), or the refusal when a target
// application was named and another one is in front.
struct Guarded {
  std::optional<std::pair<std::string, std::string>> foreground;  // title, executable
  std::optional<ToolOutput> refusal;
  std::string exe() const { return foreground ? foreground->second : std::string(); }
};

Guarded foreground_guard(const std::optional<std::string>& target) {
  Guarded g{ui::foreground_window_info(), std::nullopt};
  if (!target) return g;
  if (!g.foreground) {
    g.refusal = wrong_window_output(*target, std::nullopt);
  } else if (!matches_target(g.foreground->second, *target)) {
    g.refusal = wrong_window_output(*target, g.foreground->second);
  }
  return g;
}

ToolError tool_error(const InputError& e) {
  return e.kind == InputError::Kind::Cancelled ? ToolError::cancelled() : ToolError::external(e.message);
}

std::string without_cr(std::string_view s) {
  std::string out(s);
  std::erase(out, '\r');
  return out;
}

}  // namespace

boost::asio::awaitable<ToolResult> InputKeyTool::call(const Json& params, tools::ToolContext& ctx) {
  auto key = string_param(params, "key");
  if (!key) co_return std::unexpected(ToolError::bad_params("input.key requires key"));
  auto job = [key = *key, target = string_param(params, "targetApp"),
              cancel = ctx.cancel]() -> std::expected<ToolOutput, ToolError> {
    if (cancel->load()) return std::unexpected(ToolError::cancelled());
    Guarded g = foreground_guard(target);
    if (g.refusal) return std::move(*g.refusal);
    input_log()->debug("input.key: {} (foreground={})", key, g.exe());
    const auto vk = key_code(key);
    if (!vk) return std::unexpected(ToolError::external(fmt::format("unknown key: {}", key)));
    if (auto sent = send_all({vk_record(*vk, false), vk_record(*vk, true)}); !sent)
      return std::unexpected(ToolError::external(sent.error().message));
    return ToolOutput::success(fmt::format("Pressed {} (foreground: {}).", key, g.foreground ? g.exe() : "none"),
                               Json{{"foreground_app", g.exe()}, {"key", key}});
  };
  co_return co_await kit::blocking(std::move(job));
}

boost::asio::awaitable<Verification> InputKeyTool::verify(const Json&, tools::ToolContext&, const ToolOutput&) {
  co_return Verification::not_checked(std::string(kNoPostState));
}

boost::asio::awaitable<ToolResult> InputShortcutTool::call(const Json& params, tools::ToolContext& ctx) {
  auto combo = string_param(params, "combo");
  if (!combo) co_return std::unexpected(ToolError::bad_params("input.shortcut requires combo"));
  auto job = [combo = *combo, target = string_param(params, "targetApp"),
              cancel = ctx.cancel]() -> std::expected<ToolOutput, ToolError> {
    if (cancel->load()) return std::unexpected(ToolError::cancelled());
    Guarded g = foreground_guard(target);
    if (g.refusal) return std::move(*g.refusal);
    input_log()->debug("input.shortcut: {} (foreground={})", combo, g.exe());
    if (auto sent = send_combo(combo); !sent) return std::unexpected(ToolError::external(sent.error().message));
    return ToolOutput::success(fmt::format("Pressed {} (foreground: {}).", combo, g.foreground ? g.exe() : "none"),
                               Json{{"combo", combo}, {"foreground_app", g.exe()}});
  };
  co_return co_await kit::blocking(std::move(job));
}

boost::asio::awaitable<Verification> InputShortcutTool::verify(const Json&, tools::ToolContext&, const ToolOutput&) {
  co_return Verification::not_checked(std::string(kNoPostState));
}

boost::asio::awaitable<ToolResult> InputTypeTool::call(const Json& params, tools::ToolContext& ctx) {
  auto text = string_param(params, "text");
  if (!text) co_return std::unexpected(ToolError::bad_params("input.type requires text"));
  auto job = [text = *text, target = string_param(params, "targetApp"),
              cancel = ctx.cancel]() -> std::expected<ToolOutput, ToolError> {
    // A job that starts after its call gave up does nothing.
    if (cancel->load()) return std::unexpected(ToolError::cancelled());
    Guarded g = foreground_guard(target);
    if (g.refusal) return std::move(*g.refusal);
    const std::size_t chars = text::char_count(text);
    input_log()->debug("input.type: {} chars (foreground={}, target={})", chars, g.exe(), target.value_or(""));
    if (target) {
      if (auto hwnd = find_window(*target)) (void)force_foreground(*hwnd);
      kit::clock()->sleep_thread(kSettleAfterFocus);
    }
    // The keys are meant for the window in front now; typing stops if the call gives up or the user switches.
    auto wm = platform::windowing();
    const TypingGuard guard{cancel, wm ? std::optional<std::uint64_t>(wm->foreground_window()) : std::nullopt};
    auto method = type_text(text, guard);
    if (!method) return std::unexpected(tool_error(method.error()));
    return ToolOutput::success(fmt::format("{} {} chars into {}.", *method == "paste" ? "Pasted" : "Typed", chars,
                                           g.foreground ? g.exe() : "foreground"),
                               Json{{"chars", chars}, {"foreground_app", g.exe()}, {"method", *method}});
  };
  co_return co_await kit::blocking(std::move(job));
}

boost::asio::awaitable<Verification> InputTypeTool::verify(const Json& params, tools::ToolContext&, const ToolOutput&) {
  auto text = string_param(params, "text");
  if (!text) co_return Verification::not_checked(std::string(kNoPostState));
  const std::string trimmed = text::trim(*text);
  if (trimmed.empty()) co_return Verification::passed("empty text");
  auto job = [trimmed]() -> Verification {
    auto client = ui::automation();
    if (!client) return Verification::not_checked(std::string(kNoPostState));
    auto focused = (*client)->focused_element();
    if (!focused || !*focused) return Verification::not_checked(std::string(kNoPostState));
    const std::string actual = ui::element_value(*focused);
    const std::string expected = std::string(text::char_prefix(without_cr(trimmed), kVerifyPrefixChars));
    if (without_cr(actual).find(expected) != std::string::npos)
      return Verification::passed("focused control contains typed text");
    return Verification::failed(
        fmt::format("focused control did not receive the text (it holds {} chars)", text::char_count(actual)));
  };
  co_return co_await kit::blocking(std::move(job));
}

}  // namespace ostrel::actuator::input
