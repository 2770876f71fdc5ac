#include "daemon/tools/system/media.hpp"

#include <array>
#include <cmath>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/desktop/undo.hpp"

namespace ostrel::actuator::media {
namespace {

using media_sessions::wait_for;
using media_sessions::windows_error;
using platform::ComFailure;
using platform::MediaCommand;
using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

constexpr std::array<std::string_view, 10> kPlayerWords{"spotify", "vlc",        "music",  "groove", "wmplayer",
                                                       "wmp",     "applemusic", "itunes", "tidal",  "youtube"};

std::shared_ptr<spdlog::logger> media_log() { return log::get("ostrel::media"); }

std::optional<MediaCommand> command_of(std::string_view action) {
  if (action == "play") return MediaCommand::Play;
  if (action == "pause") return MediaCommand::Pause;
  if (action == "next") return MediaCommand::SkipNext;
  if (action == "prev") return MediaCommand::SkipPrevious;
  if (action == "toggle") return MediaCommand::TogglePlayPause;
  return std::nullopt;
}

bool verified(std::string_view action, const std::string& from, const std::string& to) {
  if (action == "play") return to == "playing";
  if (action == "pause") return to == "paused";
  if (action == "toggle") return to != from && (from == "playing" || from == "paused");
  return true;
}

// "m:ss" of a millisecond count.
std::string clock_text(std::uint64_t ms) { return fmt::format("{}:{:02}", ms / 60'000, (ms / 1'000) % 60); }

// A TimeSpan read as whole milliseconds; a failed read or a negative span is 0.
std::uint64_t span_ms(const platform::ComResult<std::int64_t>& ticks) {
  return ticks && *ticks > 0 ? static_cast<std::uint64_t>(*ticks) / 10'000 : 0;
}

// The session chosen by media.switch while it is listed, else the manager's current one; null for none.
Session choose(const std::shared_ptr<platform::MediaSessionManager>& manager) {
  if (auto chosen = media_sessions::selection()) {
    if (auto listed = media_sessions::request_manager()) {
      for (const auto& s : *listed) {
        auto id = s->source_app_user_model_id();
        if (id && *id == *chosen) return s;
      }
    }
  }
  auto current = manager->current_session();
  return current ? *current : nullptr;
}

bool has_player_word(const std::string& app) {
  const std::string lower = ascii_lower(app);
  for (auto w : kPlayerWords)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

const std::string* string_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The hint of one call, or none when the call does not qualify.
std::optional<std::string> call_hint(const Json& call, std::uint64_t minutes) {
  auto name = string_at(call, "name");
  if (!name || !call.contains("result") || !call["result"].is_object()) return std::nullopt;
  auto ok = call["result"].find("ok");
  if (ok == call["result"].end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
  const Json args = call.contains("args") ? call["args"] : Json(nullptr);
  if (*name == "app.open") {
    auto app = string_at(args, "appName");
    const std::string app_name = app ? *app : std::string();
    if (!has_player_word(app_name)) return std::nullopt;
    return fmt::format("last media op: app.open {} ({} min ago)", app_name, minutes);
  }
  if (*name == "browser.youtube") {
    auto query = string_at(args, "query");
    if (query && !query->empty()) return fmt::format("last media op: browser.youtube \"{}\" ({} min ago)", *query, minutes);
    return fmt::format("last media op: browser.youtube ({} min ago)", minutes);
  }
  return std::nullopt;
}

}  // namespace

std::string playback_name(const Session& session) { return media_sessions::playback_name(session->playback_status()); }

ToolOutput action_result(std::string_view action, bool accepted, const std::string& from, const std::string& to) {
  if (!accepted) return ToolOutput::failure({}, fmt::format("Session refused {} (player may not support it).", action));
  const bool ok = verified(action, from, to);
  std::string summary = ok ? fmt::format("media {}.", action)
                           : fmt::format("media {} (state unchanged: {}\u2192{}; player may not have responded)", action,
                                         from, to);
  return ToolOutput::success(std::move(summary),
                             Json{{"action", std::string(action)}, {"from", from}, {"to", to}, {"verified", ok}});
}

ToolResult transport(const Session& session, std::string_view action) {
  if (!session) return no_session_hint();
  auto command = command_of(action);
  if (!command) return ToolOutput::failure({}, fmt::format("media.{}: unknown action", action));
  const std::string from = playback_name(session);
  auto request = session->try_command(*command);
  if (request && !*request) request = std::unexpected(ComFailure{0, std::nullopt});
  if (!request)
    return std::unexpected(ToolError::external(fmt::format("SMTC {} req: {}", action, windows_error(request.error()))));
  auto accepted = wait_for(*request);
  if (!accepted)
    return std::unexpected(ToolError::external(fmt::format("SMTC {} get: {}", action, windows_error(accepted.error()))));
  kit::clock()->sleep_thread(kSettle);
  const std::string to = playback_name(session);
  return action_result(action, *accepted, from, to);
}

ToolResult toggle(const Session& session) { return transport(session, "toggle"); }

ToolOutput status(const Session& session) {
  if (!session) return no_session_hint();
  const std::string app = session->source_app_user_model_id().value_or(std::string());
  std::string title, artist, album;
  if (auto request = session->try_get_media_properties(); request && *request) {
    if (auto props = wait_for(*request)) {
      title = props->title.value_or(std::string());
      artist = props->artist.value_or(std::string());
      album = props->album.value_or(std::string());
    }
  }
  const std::string playback = playback_name(session);
  std::string line = !title.empty() && !artist.empty() ? fmt::format("{} \u2014 {} ({})", title, artist, playback)
                     : !title.empty()                  ? fmt::format("{} ({})", title, playback)
                                                       : fmt::format("{}: {}", app, playback);
  return ToolOutput::success(
      fmt::format("Now: {}.", line),
      Json{{"app", app}, {"title", title}, {"artist", artist}, {"album", album}, {"playback", playback}});
}

ToolOutput position(const Session& session) {
  if (!session) return no_session_hint();
  auto timeline = session->timeline_properties();
  if (!timeline)
    return ToolOutput::success("Position not supported by current player.",
                               Json{{"supported", false}, {"reason", windows_error(timeline.error())}});
  const std::uint64_t pos = span_ms(timeline->position);
  const std::uint64_t end = span_ms(timeline->end_time);
  const std::uint64_t start = span_ms(timeline->start_time);
  const std::uint64_t rel = pos > start ? pos - start : 0;
  const bool supported = end > start;
  std::uint64_t duration = 0, remaining = 0;
  double progress = 0;
  std::string text = "Position unavailable (no duration reported by player).";
  if (supported) {
    duration = end - start;
    progress = static_cast<double>(rel) / static_cast<double>(duration) * 100.0;
    remaining = rel > duration ? 0 : duration - rel;
    // nearbyint rounds halves to the even neighbour.
    text = fmt::format("Position {} / {} ({:.0f}%).", clock_text(rel), clock_text(duration), std::nearbyint(progress));
  }
  return ToolOutput::success(std::move(text), Json{{"supported", supported},
                                                   {"position_ms", rel},
                                                   {"duration_ms", duration},
                                                   {"remaining_ms", remaining},
                                                   {"progress_pct", std::isfinite(progress) ? Json(progress) : Json()}});
}

std::optional<std::string> hint_from(std::string_view tail, std::uint64_t now_s) {
  const std::string text = text::utf8_lossy(tail);
  std::string_view rest = text;
  // A final line without a line feed counts; the empty text after the last line feed is an empty line.
  while (true) {
    const std::size_t lf = rest.rfind('\n');
    std::string_view line = lf == std::string_view::npos ? rest : rest.substr(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const Json record = Json::parse(text::trim(line), nullptr, false);
    if (!record.is_discarded() && record.is_object()) {
      if (auto when = undo::record_time(record)) {
        const std::uint64_t age = now_s - static_cast<std::uint64_t>(*when);
        if (age <= undo::kWindowSeconds) {
          auto calls = record.find("function_calls");
          if (calls == record.end() || !calls->is_array()) return std::nullopt;
          for (std::size_t i = calls->size(); i-- > 0;)
            if (auto hint = call_hint((*calls)[i], age / 60)) return hint;
        }
      }
    }
    if (lf == std::string_view::npos) return std::nullopt;
    rest = rest.substr(0, lf);
  }
}

ToolOutput no_session_hint() {
  std::optional<std::string> hint;
  if (auto profile = platform::profile_from_environment()) {
    if (auto tail = undo::read_tail(*profile / ".ostrel" / "trace.jsonl"); tail && !tail->empty()) {
      const auto now_ms = kit::clock()->now_ms();
      hint = hint_from(*tail, now_ms > 0 ? static_cast<std::uint64_t>(now_ms / 1000) : 0);
    }
  }
  constexpr std::string_view kText = "No active media session \u2014 open a player and start something first";
  media_log()->info("media.toggle no_session hint={}", hint ? debug_text(*hint) : std::string("none"));
  return ToolOutput::failure({}, hint ? fmt::format("{} ({}).", kText, *hint) : fmt::format("{}.", kText),
                             Json{{"no_session", true}, {"hint", hint ? Json(*hint) : Json(nullptr)}});
}

ToolResult control(std::string_view action) {
  auto manager = media_sessions::manager();
  if (!manager) return std::unexpected(manager.error());
  const Session session = choose(*manager);
  if (command_of(action)) return transport(session, action);
  if (action == "status") return status(session);
  if (action == "position") return position(session);
  return ToolOutput::failure({}, fmt::format("media.{}: unknown action", action));
}

boost::asio::awaitable<ToolResult> MediaTool::call(const Json&, tools::ToolContext&) {
  const std::string& name = spec().name;
  if (name.size() < 6 || !name.starts_with("media.")) co_return std::unexpected(ToolError::internal("media tool missing prefix"));
  std::optional<ToolResult> result;
  try {
    auto job = kit::blocking([action = name.substr(6)] { return control(action); });
    result = co_await std::move(job);
  } catch (const std::exception& e) {
    result = std::unexpected(ToolError::internal(fmt::format("media join: {}", e.what())));
  }
  co_return std::move(*result);
}

}  // namespace ostrel::actuator::media
