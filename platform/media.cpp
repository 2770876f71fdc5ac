#include "platform/media.hpp"

#include <array>

namespace ostrel::platform {

namespace {
constexpr std::array<std::string_view, 6> kNames{"Closed", "Opened", "Changing", "Stopped", "Playing", "Paused"};

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

std::string_view to_text(PlaybackStatus s) {
  const auto i = static_cast<std::size_t>(s);
  return i < kNames.size() ? kNames[i] : std::string_view("?");
}

std::optional<PlaybackStatus> playback_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (same_ignoring_case(kNames[i], text)) return static_cast<PlaybackStatus>(i);
  return std::nullopt;
}

std::expected<std::optional<PlaybackStatus>, std::uint32_t> MediaSessions::current_playback_status() {
  constexpr std::chrono::milliseconds kLimit{5000};
  auto request = request_manager();
  if (!request) return std::unexpected(request.error().hr);
  if (!*request) return std::unexpected(std::uint32_t{0});
  auto manager = (*request)(kLimit);
  if (!manager) return std::unexpected(manager.error().hr);
  if (!*manager || !**manager) return std::unexpected(std::uint32_t{0});
  auto session = (**manager)->current_session();
  if (!session) return std::unexpected(session.error().hr);
  if (!*session) return std::nullopt;
  auto status = (*session)->playback_status();
  if (!status) return std::unexpected(status.error().hr);
  return *status;
}

}  // namespace ostrel::platform
