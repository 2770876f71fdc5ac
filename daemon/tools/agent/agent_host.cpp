#include "daemon/tools/agent/agent_host.hpp"

#include <exception>
#include <optional>

#include "core/kit/clock.hpp"
#include "core/permissions.hpp"
#include "core/text.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/cognition/envelope.hpp"
#include "daemon/tools/desktop_text.hpp"

namespace ostrel::agent_host {

namespace {

using Json = nlohmann::json;

std::string host_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// The observation calls its two tools directly, past the dispatcher's permission check; a tool the user
// denied, or wants to be asked about, is therefore not called for it at all.
std::shared_ptr<tools::Tool> observation_tool(const tools::ToolRegistry& registry, std::string_view name) {
  auto decision = permissions::decision_for(name);
  if (decision && *decision != permissions::PermissionDecision::Allow) return nullptr;
  return tools::get(registry, name);
}

// The tool's output when the call succeeded and said ok; nothing otherwise.
kit::Task<std::optional<tools::ToolOutput>> call_directly(std::shared_ptr<tools::Tool> tool, Json params,
                                                          world_model::WorldModel world) {
  tools::ToolContext ctx;
  ctx.snapshot = world_model::snapshot(world);
  std::optional<tools::ToolResult> result;
  try {
    auto calling = tool->call(params, ctx);
    result = co_await std::move(calling);
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (!*result || !(*result)->ok) co_return std::nullopt;
  co_return std::move(**result);
}

std::string window_entries(const Json& data) {
  if (!data.is_object()) return {};
  auto list = data.find("windows");
  if (list == data.end() || !list->is_array()) return {};
  std::string joined;
  for (const auto& w : *list) {
    if (!w.is_object()) continue;
    auto exe = w.find("exe");
    auto title = w.find("title");
    if (exe == w.end() || !exe->is_string() || title == w.end() || !title->is_string()) continue;
    auto minimized = w.find("minimized");
    if (!joined.empty()) joined += " | ";
    joined += exe->get_ref<const std::string&>();
    joined += " \"";
    joined += actuator::shown_title(title->get_ref<const std::string&>());
    joined += '"';
    if (minimized != w.end() && minimized->is_boolean() && minimized->get<bool>()) joined += " (minimized)";
  }
  return joined;
}

std::string screen_text(const Json& data) {
  std::string out = host_compact(data);
  if (data.is_object()) {
    auto content = data.find("content");
    if (content != data.end() && content->is_string()) out = content->get<std::string>();
  }
  if (out.size() > kObservedScreenBytes) {
    out = std::string(text::utf8_prefix(out, kObservedScreenBytes)) + "\u2026(truncated)";
  }
  return out;
}

}  // namespace

kit::Task<agent::HostCallResult> DesktopAgentHost::call_tool(std::string name, Json params, std::string) {
  Json args = params;
  // The user, not the agent, answers for a risky call: with "confirmed" the dispatcher shows its Yes/No box.
  if (args.is_object() && realtime_cog::requires_confirmation(*registry, name)) args["confirmed"] = true;
  auto before = world_model::snapshot(world).foreground;

  auto dispatching = realtime_cog::dispatch_tool_call(registry, world, name, host_compact(args));
  realtime_cog::ToolEnvelope env = co_await std::move(dispatching);
  Json envelope;
  try {
    envelope = realtime_cog::envelope_to_json(env);
  } catch (const std::exception&) {
    envelope = nullptr;
  }

  agent::HostCallResult out;
  auto ok = envelope.is_object() ? envelope.find("ok") : envelope.end();
  out.ok = envelope.is_object() && ok != envelope.end() && ok->is_boolean() && ok->get<bool>();
  if (out.ok && realtime_cog::is_ui_tool(name)) {
    auto settling = kit::sleep_ms(kAgentSettleMs);
    co_await std::move(settling);
    auto after = world_model::snapshot(world).foreground;
    out.after = realtime_cog::screen_change_line(before, after);
    envelope["observation"] = out.after;
  }
  out.envelope = std::move(envelope);
  co_return out;
}

kit::Task<std::string> DesktopAgentHost::observe() {
  std::string text;
  if (auto fg = world_model::snapshot(world).foreground) text += "foreground: " + fg->process_name + "\n";

  if (auto tool = observation_tool(*registry, "windows.list")) {
    auto calling = call_directly(std::move(tool), Json{{"limit", kObservedWindows}}, world);
    auto output = co_await std::move(calling);
    if (output) {
      auto entries = window_entries(output->data);
      if (!entries.empty()) text += "windows open: " + entries + "\n";
    }
  }
  if (auto tool = observation_tool(*registry, "screen.read")) {
    auto calling = call_directly(std::move(tool), Json::object(), world);
    auto output = co_await std::move(calling);
    if (output) text += screen_text(output->data);
  }
  if (text.empty()) text = "(no screen state available)";
  co_return text;
}

kit::Task<std::string> DesktopAgentHost::foreground_process() {
  auto fg = world_model::snapshot(world).foreground;
  co_return fg ? fg->process_name : std::string();
}

}  // namespace ostrel::agent_host
