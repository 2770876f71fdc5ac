#include "daemon/tools/system/media_sessions.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/tools/system/status_cache.hpp"

namespace ostrel::actuator::media_sessions {
namespace {

namespace cache = status_cache;
using platform::ComFailure;
using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

// E_NOTIMPL: a desktop without the media transport controls.
constexpr std::uint32_t kNotImplemented = 0x80004001;

std::shared_ptr<spdlog::logger> sessions_log() { return log::get("ostrel::actuator::media_sessions"); }
std::shared_ptr<spdlog::logger> media_log() { return log::get("ostrel::media"); }

struct Selected {
  std::mutex mu;
  std::optional<std::string> aumid;
};
Selected& selected() {
  static auto& s = *new Selected;
  return s;
}

std::string read_aumid(const Session& s) {
  auto id = s->source_app_user_model_id();
  return id ? *id : std::string();
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += debug_text(names[i]);
  }
  return out + "]";
}

}  // namespace

std::string windows_error(const ComFailure& f) { return io_error(f.hr, f.description).message; }

std::string playback_name(const platform::ComResult<platform::PlaybackStatus>& status) {
  if (!status) return "unknown";
  switch (*status) {
    case platform::PlaybackStatus::Stopped: return "stopped";
    case platform::PlaybackStatus::Playing: return "playing";
    case platform::PlaybackStatus::Paused: return "paused";
    default: return "unknown";
  }
}

std::expected<std::shared_ptr<platform::MediaSessionManager>, ToolError> manager() {
  auto media = platform::media_sessions();
  if (!media) return std::unexpected(ToolError::external(fmt::format("SMTC manager request: {}", windows_error({kNotImplemented, {}}))));
  auto request = media->request_manager();
  if (!request) return std::unexpected(ToolError::external(fmt::format("SMTC manager request: {}", windows_error(request.error()))));
  if (!*request)
    return std::unexpected(ToolError::external(fmt::format("SMTC manager request: {}", windows_error({0, {}}))));
  auto got = wait_for(*request);
  if (got && !*got) got = std::unexpected(ComFailure{0, std::nullopt});
  if (!got) return std::unexpected(ToolError::external(fmt::format("SMTC manager get: {}", windows_error(got.error()))));
  return *got;
}

std::expected<std::vector<Session>, ToolError> request_manager() {
  auto m = manager();
  if (!m) return std::unexpected(m.error());
  auto list = (*m)->sessions();
  if (list && !*list) list = std::unexpected(ComFailure{0, std::nullopt});
  if (!list) return std::unexpected(ToolError::external(fmt::format("SMTC GetSessions: {}", windows_error(list.error()))));
  std::vector<Session> out;
  const std::uint32_t size = (*list)->size().value_or(0);
  for (std::uint32_t i = 0; i < size; ++i) {
    auto entry = (*list)->at(i);
    if (entry && *entry) out.push_back(std::move(*entry));
  }
  return out;
}

Json collect(const std::vector<Session>& sessions) {
  Json out = Json::array();
  for (const auto& s : sessions) {
    const std::string aumid = read_aumid(s);
    std::string title, artist;
    if (auto request = s->try_get_media_properties(); request && *request) {
      if (auto props = wait_for(*request)) {
        title = props->title.value_or(std::string());
        artist = props->artist.value_or(std::string());
      }
    }
    out.push_back(Json{{"aumid", aumid},
                       {"friendly", aumid.empty() ? std::string() : friendly_name(aumid)},
                       {"title", std::move(title)},
                       {"artist", std::move(artist)},
                       {"playback", playback_name(s->playback_status())}});
  }
  return out;
}

void write_cache(const Json& descriptors, std::uint64_t fetched_unix_ms) {
  // The record keeps its declared field order; the descriptors inside keep their sorted keys.
  (void)cache::write_record(cache::File::MediaSessions, fetched_unix_ms, "sessions",
                            nlohmann::ordered_json::parse(descriptors.dump()));
}

std::optional<CacheHit> read_cache(std::uint64_t now_ms) {
  auto record = cache::read_record(cache::File::MediaSessions, "sessions");
  if (!record || !record->payload.is_array()) return std::nullopt;
  for (const auto& d : record->payload)
    if (!d.is_object()) return std::nullopt;
  auto age = cache::fresh_age(cache::File::MediaSessions, now_ms, record->fetched_unix_ms);
  if (!age) return std::nullopt;
  return CacheHit{*age, std::move(record->payload)};
}

std::string friendly_name(std::string_view aumid) {
  if (auto bang = aumid.rfind('!'); bang != std::string_view::npos) return std::string(aumid.substr(bang + 1));
  if (aumid.size() > 4 && (aumid.ends_with(".exe") || aumid.ends_with(".EXE")))
    return std::string(aumid.substr(0, aumid.size() - 4));
  return std::string(aumid);
}

std::vector<std::string> available_names(const std::vector<Session>& sessions) {
  std::vector<std::string> names;
  for (const auto& s : sessions) {
    auto id = s->source_app_user_model_id();
    if (!id) continue;
    names.push_back(id->empty() ? std::string() : friendly_name(*id));
  }
  return names;
}

std::optional<std::string> selection() {
  auto& s = selected();
  std::lock_guard lock(s.mu);
  return s.aumid;
}

void set_selection(std::optional<std::string> aumid) {
  auto& s = selected();
  std::lock_guard lock(s.mu);
  s.aumid = std::move(aumid);
}

namespace {

ToolOutput sessions_answer(Json descriptors, const std::optional<std::string>& selected_aumid) {
  const std::size_t n = descriptors.size();
  return ToolOutput::success(fmt::format("Found {} media session{}.", n, n == 1 ? "" : "s"),
                             Json{{"count", n},
                                  {"selected_aumid", selected_aumid ? Json(*selected_aumid) : Json(nullptr)},
                                  {"sessions", std::move(descriptors)}});
}

}  // namespace

ToolResult snapshot() {
  auto sessions = request_manager();
  if (!sessions) return std::unexpected(sessions.error());
  Json descriptors = collect(*sessions);
  auto chosen = selection();
  const std::uint64_t now = cache::unix_now_ms();
  write_cache(descriptors, now);
  sessions_log()->info("media.sessions cache=miss count={}", descriptors.size());
  return sessions_answer(std::move(descriptors), chosen);
}

ToolResult switch_to(const std::string& name, const Cancel& cancel) {
  auto sessions = request_manager();
  if (!sessions) return std::unexpected(sessions.error());
  const std::string query = ascii_lower(name);
  Session match;
  for (const auto& s : *sessions) {
    auto id = s->source_app_user_model_id();
    if (id && *id == name) {
      match = s;
      break;
    }
  }
  if (!match) {
    for (const auto& s : *sessions) {
      auto id = s->source_app_user_model_id();
      if (id && ascii_lower(friendly_name(*id)).find(query) != std::string::npos) {
        match = s;
        break;
      }
    }
  }
  if (!match) {
    auto names = available_names(*sessions);
    return ToolOutput::failure({}, fmt::format("media.switch: no session matching {}. Available: {}", debug_text(name),
                                               quoted_list(names)),
                               Json{{"available", names}});
  }
  auto id = match->source_app_user_model_id();
  if (!id) return std::unexpected(ToolError::external(fmt::format("read AUMID: {}", windows_error(id.error()))));
  const std::string friendly = friendly_name(*id);
  if (cancel && cancel->load()) return std::unexpected(ToolError::cancelled());
  set_selection(*id);
  media_log()->info("media.switch active=AUMID={} friendly={}", *id, friendly);
  return ToolOutput::success(fmt::format("Now controlling {}.", friendly),
                             Json{{"selected_aumid", *id}, {"friendly", friendly}});
}

boost::asio::awaitable<ToolResult> SessionsTool::call(const Json&, tools::ToolContext&) {
  std::optional<ToolResult> result;
  try {
    auto job = kit::blocking([]() -> ToolResult {
      if (auto hit = read_cache(cache::unix_now_ms())) {
        sessions_log()->info("media.sessions cache=hit age_ms={}", hit->age_ms);
        return sessions_answer(std::move(hit->sessions), selection());
      }
      return snapshot();
    });
    result = co_await std::move(job);
  } catch (const std::exception& e) {
    result = std::unexpected(ToolError::internal(fmt::format("media.sessions join: {}", e.what())));
  }
  co_return std::move(*result);
}

boost::asio::awaitable<ToolResult> SwitchTool::call(const Json& params, tools::ToolContext& ctx) {
  const Json* app = nullptr;
  if (params.is_object())
    if (auto it = params.find("appName"); it != params.end() && it->is_string()) app = &*it;
  if (!app) co_return std::unexpected(ToolError::bad_params("media.switch requires appName"));
  std::string name = app->get<std::string>();
  if (name.empty()) {
    set_selection(std::nullopt);
    media_log()->info("media.switch cleared selection (revert to current session)");
    co_return ToolOutput::success("Cleared media-session selection.", Json{{"selected_aumid", nullptr}});
  }
  std::optional<ToolResult> result;
  try {
    auto job = kit::blocking([name = std::move(name), cancel = ctx.cancel] { return switch_to(name, cancel); });
    result = co_await std::move(job);
  } catch (const std::exception& e) {
    result = std::unexpected(ToolError::internal(fmt::format("media.switch join: {}", e.what())));
  }
  co_return std::move(*result);
}

}  // namespace ostrel::actuator::media_sessions
