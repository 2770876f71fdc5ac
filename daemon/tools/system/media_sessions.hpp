#pragma once
// media.sessions and media.switch: the players that report to the system's media transport controls, listed
// from a 2-second disk cache or afresh, and the one the playback tools act on, chosen by id or by a piece of its
// friendly name. Every Windows Runtime call of a tool call runs in one blocking job.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tools/tool.hpp"
#include "platform/media.hpp"

namespace ostrel::actuator::media_sessions {

using Session = std::shared_ptr<platform::MediaSession>;
using Cancel = std::shared_ptr<std::atomic<bool>>;

// Every wait on an asynchronous media operation ends here at the latest, so a player that never answers cannot
// hold a pool thread.
inline constexpr std::chrono::milliseconds kWaitLimit{5000};
inline constexpr std::uint64_t kCacheWindowMs = 2000;

// The Windows error of a failed call: "{description} (0xXXXXXXXX)", or the code alone.
std::string windows_error(const platform::ComFailure& f);

// Waits for a started operation; one that completed without a result fails with the HRESULT 0.
template <class T>
platform::ComResult<T> wait_for(const platform::MediaWait<T>& op) {
  auto r = op(kWaitLimit);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(platform::ComFailure{0, std::nullopt});
  return std::move(**r);
}

// "stopped", "playing", "paused", else "unknown" (a failed read too).
std::string playback_name(const platform::ComResult<platform::PlaybackStatus>& status);

// The manager, obtained and waited for: External "SMTC manager request: {}" or "SMTC manager get: {}".
std::expected<std::shared_ptr<platform::MediaSessionManager>, tools::ToolError> manager();
// The listed sessions in the manager's order (unreadable or empty entries skipped; an unreadable size lists
// none), or the manager's errors and External "SMTC GetSessions: {}". Blocking.
std::expected<std::vector<Session>, tools::ToolError> request_manager();
// One descriptor {artist, aumid, friendly, playback, title} per session, in order; blocking, never fails.
nlohmann::json collect(const std::vector<Session>& sessions);
// media_sessions.json {version 1, fetched_unix_ms, sessions}; failures are ignored.
void write_cache(const nlohmann::json& descriptors, std::uint64_t fetched_unix_ms);

struct CacheHit {
  std::uint64_t age_ms = 0;
  nlohmann::json sessions;
};
// The cached descriptors when the file holds a version-1 record at most 2,000 ms old at `now_ms`.
std::optional<CacheHit> read_cache(std::uint64_t now_ms);

// The text after the last "!", else the id without a final ".exe" / ".EXE" (unless nothing would be left),
// else the id.
std::string friendly_name(std::string_view aumid);
// The friendly names of the sessions whose id reads, in list order.
std::vector<std::string> available_names(const std::vector<Session>& sessions);

// SELECTED_AUMID: the full id of the session media.switch chose, for the process's lifetime.
std::optional<std::string> selection();
void set_selection(std::optional<std::string> aumid);

// The blocking work of media.sessions on a cache miss.
tools::ToolResult snapshot();
// The blocking work of media.switch for a name that is not empty. A call whose cancel flag is set by the time a
// match is found stores nothing: its caller has given up on it.
tools::ToolResult switch_to(const std::string& name, const Cancel& cancel = nullptr);

class SessionsTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

class SwitchTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::media_sessions
