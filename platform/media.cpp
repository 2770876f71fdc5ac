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

std::string_view to_text(PlaybackStatus s) { return kNames[static_cast<std::size_t>(s)]; }

std::optional<PlaybackStatus> playback_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (same_ignoring_case(kNames[i], text)) return static_cast<PlaybackStatus>(i);
  return std::nullopt;
}

}  // namespace ostrel::platform
