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

TEST(SimMediaSessions, ScenePlayersFollowRequestsOnTheDesktopClock) {
  Desktop d;
  std::int64_t now = 0;
  d.set_time_source([&now] { return now; });
  d.apply_scene(nlohmann::json::parse(R"({"media": {
      "players": [
        {"aumid": "a.exe", "title": "One", "status": "paused", "follows": "after", "delay_ms": 100,
         "timeline": {"start_ms": 0, "end_ms": 2000, "position_ms": 500}},
        {"aumid": "b", "status": 9, "follows": "refuses", "timeline": null,
         "fail": {"artist": {"hr": 2147500037, "description": "gone"}}, "hangs": ["properties"]}],
      "current": "a.exe",
      "fail": {"entry:5": 2147483659}}})"));
  auto manager = (*d.media->request_manager())(std::chrono::milliseconds(5000));
  ASSERT_TRUE(manager && *manager && **manager);
  auto list = (**manager)->sessions();
  ASSERT_TRUE(list && *list);
  EXPECT_EQ((*list)->size(), ComResult<std::uint32_t>(2u));
  EXPECT_FALSE((*list)->at(5));
  auto a = (**manager)->current_session();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->source_app_user_model_id(), ComResult<std::string>("a.exe"));
  auto timeline = (*a)->timeline_properties();
  ASSERT_TRUE(timeline);
  EXPECT_EQ(timeline->position, ComResult<std::int64_t>(5'000'000)) << "100-nanosecond ticks";
  auto play = (*(*a)->try_command(MediaCommand::Play))(std::chrono::milliseconds(5000));
  EXPECT_EQ(play, (ComResult<std::optional<bool>>(true)));
  now = 99;
  EXPECT_EQ((*a)->playback_status(), ComResult<PlaybackStatus>(PlaybackStatus::Paused));
  now = 100;
  EXPECT_EQ((*a)->playback_status(), ComResult<PlaybackStatus>(PlaybackStatus::Playing));

  auto b = (*list)->at(1);
  ASSERT_TRUE(b && *b);
  EXPECT_EQ((*b)->playback_status(), ComResult<PlaybackStatus>(static_cast<PlaybackStatus>(9)));
  EXPECT_FALSE((*b)->timeline_properties());
  auto refused = (*(*b)->try_command(MediaCommand::SkipNext))(std::chrono::milliseconds(5000));
  EXPECT_EQ(refused, (ComResult<std::optional<bool>>(false)));
  auto props = (*(*b)->try_get_media_properties())(std::chrono::milliseconds(1234));
  ASSERT_FALSE(props);
  EXPECT_EQ(props.error().hr, kWaitTimedOut);
  EXPECT_EQ(d.media->wait_limits().back(), std::chrono::milliseconds(1234));
  EXPECT_EQ(d.media->commands("b"), std::vector<std::string>{"next"});

  d.media->remove_player("a.exe");
  EXPECT_FALSE((*a)->source_app_user_model_id()) << "a closed player's session object fails";
  EXPECT_THROW(d.apply_scene(nlohmann::json::parse(R"({"media": {"manager": "sometimes"}})")), std::exception);
  EXPECT_THROW(d.apply_scene(nlohmann::json::parse(R"({"timeline": [{"do": "media", "players": [{"follows": "x"}]}]})")),
               std::exception);
}

}  // namespace
}  // namespace ostrel::platform::sim
