#include "daemon/cognition/envelope.hpp"

#include <array>

#include <fmt/format.h>

namespace ostrel::realtime_cog {

using nlohmann::json;

ToolEnvelope ToolEnvelope::failure(std::string error) {
  ToolEnvelope env;
  env.error = std::move(error);
  return env;
}

json envelope_to_json(const ToolEnvelope& env) {
  json out = json::object();
  out["ok"] = env.ok;
  if (!env.action.empty()) out["action"] = env.action;
  if (!env.error.empty()) out["error"] = env.error;
  if (env.needs_confirm) out["needs_confirm"] = true;
  if (!env.summary.empty()) out["summary"] = env.summary;
  if (!env.verified.empty()) out["verified"] = env.verified;
  if (env.data) out["data"] = *env.data;
  if (env.observation) out["observation"] = *env.observation;
  if (!env.hint.empty()) out["hint"] = env.hint;
  return out;
}

ToolEnvelope needs_confirm_envelope(std::string_view tool_name, const json& args) {
  json shown = args;
  if (shown.is_object()) shown.erase("confirmed");
  ToolEnvelope env;
  env.needs_confirm = true;
  if (shown.is_object() && shown.empty()) {
    env.summary = std::string(tool_name);
  } else {
    env.summary = fmt::format("{} {}", tool_name, shown.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return env;
}

bool is_ui_tool(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {"cursor.", "ui.",      "input.",
                                                                "app.",    "window.", "browser."};
  for (auto p : kPrefixes)
    if (tool_name.starts_with(p)) return true;
  return false;
}

std::string screen_change_line(const std::optional<world_model::ForegroundWindow>& before,
                               const std::optional<world_model::ForegroundWindow>& after) {
  if (!after) return "screen: no foreground window detected";
  if (!before) return fmt::format("screen: foreground is now {}", after->process_name);
  if (before->process_name != after->process_name)
    return fmt::format("screen: foreground is now {} (was {})", after->process_name, before->process_name);
  if (before->hwnd == after->hwnd)
    return fmt::format(
        "screen: foreground unchanged ({}) — if you expected a new window or dialog, it has not appeared",
        after->process_name);
  return fmt::format("screen: still {}, but the focused window changed (a dialog or new window likely opened)",
                     after->process_name);
}

std::string preview_line(std::string_view text) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\r' || c == '\n') c = ' ';
  if (flat.size() <= 200) return flat;
  // The cut counts characters; the tail count is in bytes.
  std::size_t end = 0;
  for (std::size_t chars = 0; end < flat.size() && chars < 200; ++chars) {
    ++end;
    while (end < flat.size() && (static_cast<unsigned char>(flat[end]) & 0xC0) == 0x80) ++end;
  }
  return fmt::format("{}…({} more)", std::string_view(flat).substr(0, end), flat.size() - end);
}

}  // namespace ostrel::realtime_cog
