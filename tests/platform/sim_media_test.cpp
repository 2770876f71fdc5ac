#include <gtest/gtest.h>

#include "platform/sim/desktop.hpp"

namespace ostrel::platform::sim {
namespace {

using Answer = SimMediaSessions::Answer;

TEST(SimMediaSessions, StatusNamesBothWays) {
  for (int i = 0; i <= 5; ++i) {
    const auto s = static_cast<PlaybackStatus>(i);
    EXPECT_EQ(playback_status_from_text(to_text(s)), s);
  }
  EXPECT_EQ(playback_status_from_text("PAUSED"), PlaybackStatus::Paused);
  EXPECT_FALSE(playback_status_from_text("pause"));
  EXPECT_FALSE(playback_status_from_text(""));
}

TEST(SimMediaSessions, StandingStatusScriptAndFailure) {
  Desktop d;
  auto& media = *d.media;
  EXPECT_EQ(media.current_playback_status(), Answer(std::nullopt));  // no session at first
  media.set_status(PlaybackStatus::Playing);
  media.script({Answer(PlaybackStatus::Changing), Answer(std::unexpected(0x80004005u)), Answer(std::nullopt)});
  EXPECT_EQ(media.current_playback_status(), Answer(PlaybackStatus::Changing));
  EXPECT_EQ(media.current_playback_status(), Answer(std::unexpected(0x80004005u)));
  EXPECT_EQ(media.current_playback_status(), Answer(std::nullopt));
  EXPECT_EQ(media.current_playback_status(), Answer(PlaybackStatus::Playing));  // the script ran out
  media.fail(0x8000000Eu);
  EXPECT_EQ(media.current_playback_status(), Answer(std::unexpected(0x8000000Eu)));
  media.fail(std::nullopt);
  EXPECT_EQ(media.current_playback_status(), Answer(PlaybackStatus::Playing));
  EXPECT_EQ(media.queries(), 7u);
  // What the program reaches through the installed set is this desktop's.
  EXPECT_EQ(d.platform()->media_sessions, d.media);
}

TEST(SimMediaSessions, SceneAndTimeline) {
  Desktop d;
  d.apply_scene(nlohmann::json::parse(R"({"media": {"status": "paused"},
      "timeline": [{"do": "media", "status": "playing"}]})"));
  EXPECT_EQ(d.media->current_playback_status(), Answer(PlaybackStatus::Paused));
  d.apply_scene(nlohmann::json::parse(R"({"media": {"status": null, "error": 2147500037}})"));
  EXPECT_EQ(d.media->current_playback_status(), Answer(std::unexpected(2147500037u)));
  EXPECT_THROW(d.apply_scene(nlohmann::json::parse(R"({"media": {"status": "rewinding"}})")), std::exception);
  EXPECT_THROW(d.apply_scene(nlohmann::json::parse(R"({"timeline": [{"do": "media", "status": "rewinding"}]})")),
               std::exception);
}

}  // namespace
}  // namespace ostrel::platform::sim
