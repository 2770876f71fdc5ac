#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/status_fixture.hpp"
#include "daemon/tools/system/media_sessions.hpp"
#include "daemon/tools/system/status_cache.hpp"

namespace ostrel::actuator::media_sessions {
namespace {

using platform::ComFailure;
using platform::PlaybackStatus;
using Player = platform::sim::SimMediaSessions::Player;
using tools::Json;

constexpr const char* kSpotify = "SpotifyAB.SpotifyMusic_zpdnekdrzrea0!Spotify";

// A player with the given id; `set` fills in the rest.
Player make_player(std::string aumid, const std::function<void(Player&)>& set = {}) {
  Player p;
  p.aumid = std::move(aumid);
  if (set) set(p);
  return p;
}

class MediaSessionsTool : public testing::StatusTest {
 protected:
  MediaSessionsTool() {
    set_selection(std::nullopt);
    media().add_player(make_player(kSpotify, [](Player& p) {
      p.title = "Teardrop";
      p.artist = "Massive Attack";
      p.album = "Mezzanine";
    }));
    media().add_player(make_player("vlc.exe", [](Player& p) {
      p.title = "Film";
      p.status = PlaybackStatus::Paused;
    }));
    media().set_current(kSpotify);
  }
  ~MediaSessionsTool() override { set_selection(std::nullopt); }
  platform::sim::SimMediaSessions& media() { return *desktop->media; }
  tools::ToolResult sessions() { return kit::run_sync(sessions_tool.call(Json::object(), ctx)); }
  tools::ToolResult switch_(const Json& params) { return kit::run_sync(switch_tool.call(params, ctx)); }
  std::filesystem::path record() const { return cache_dir() / "media_sessions.json"; }

  SessionsTool sessions_tool{tools::ToolSpec{"media.sessions", "", Json::object(), false}};
  SwitchTool switch_tool{tools::ToolSpec{"media.switch", "", Json::object(), false}};
  tools::ToolContext ctx;
};

TEST(MediaFriendlyName, Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"SpotifyAB.SpotifyMusic_zpdnekdrzrea0!Spotify", "Spotify"},
      {"a!b!Music", "Music"},
      {"Microsoft.ZuneMusic!", ""},
      {"vlc.exe", "vlc"},
      {"VLC.EXE", "VLC"},
      {"vlc.Exe", "vlc.Exe"},
      {".exe", ".exe"},
      {"chrome", "chrome"},
      {"", ""},
  };
  for (const auto& [id, friendly] : cases) EXPECT_EQ(friendly_name(id), friendly) << id;
}

TEST_F(MediaSessionsTool, ListsEverySessionWithUnreadablePartsLeftEmpty) {
  media().add_player(make_player("broken", [](Player& p) {
    p.title = "hidden";
    p.failures = {{"aumid", ComFailure{0x80004005, {}}},
                  {"properties", ComFailure{0x80004005, {}}},
                  {"playback", ComFailure{0x80004005, {}}}};
  }));
  media().add_player(make_player("unlisted.exe"));
  media().add_player(make_player("empty.exe"));
  media().add_player(make_player("opened", [](Player& p) {
    p.title = "T";
    p.artist = "A";
    p.status = PlaybackStatus::Opened;
    p.failures["artist"] = ComFailure{0x80004005, {}};
  }));
  media().fail_call("entry:3", ComFailure{0x8000000B, {}});
  media().set_empty_entry(4, true);
  log::Capture logs;
  auto r = sessions();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->summary, "Found 4 media sessions.");
  EXPECT_EQ(r->data["count"], 4);
  EXPECT_TRUE(r->data["selected_aumid"].is_null());
  const Json expected = Json::parse(R"([
    {"aumid": "SpotifyAB.SpotifyMusic_zpdnekdrzrea0!Spotify", "friendly": "Spotify", "title": "Teardrop",
     "artist": "Massive Attack", "playback": "playing"},
    {"aumid": "vlc.exe", "friendly": "vlc", "title": "Film", "artist": "", "playback": "paused"},
    {"aumid": "", "friendly": "", "title": "", "artist": "", "playback": "unknown"},
    {"aumid": "opened", "friendly": "opened", "title": "T", "artist": "", "playback": "unknown"}])");
  EXPECT_EQ(r->data["sessions"], expected);
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::media_sessions: media.sessions cache=miss count=4"));
  // Compact, fields in declared order, descriptor keys sorted.
  EXPECT_EQ(testing::read_file(record()),
            fmt::format(R"({{"version":1,"fetched_unix_ms":{},"sessions":{}}})", clock->now_ms(), expected.dump()));
  for (auto limit : media().wait_limits()) EXPECT_EQ(limit, kWaitLimit);
}

TEST_F(MediaSessionsTool, CountsAndSingular) {
  media().fail_call("size", ComFailure{0x80004005, {}});
  auto none = sessions();
  ASSERT_TRUE(none);
  EXPECT_EQ(none->summary, "Found 0 media sessions.") << "an unreadable size lists nothing";
  EXPECT_EQ(none->data["sessions"], Json::array());
  media().fail_call("size", std::nullopt);
  media().remove_player("vlc.exe");
  clock->advance(std::chrono::milliseconds(2001));
  auto one = sessions();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->summary, "Found 1 media session.");
}

TEST_F(MediaSessionsTool, CacheServesForTwoSecondsThenIsReplaced) {
  ASSERT_TRUE(sessions());
  const std::uint64_t written = static_cast<std::uint64_t>(clock->now_ms());
  media().remove_player("vlc.exe");
  set_selection("vlc.exe");  // read at answer time, never from the file
  clock->advance(std::chrono::milliseconds(2000));
  {
    log::Capture logs;
    auto hit = sessions();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->data["count"], 2) << "served from the file";
    EXPECT_EQ(hit->data["selected_aumid"], "vlc.exe");
    EXPECT_TRUE(logs.contains("media.sessions cache=hit age_ms=2000"));
  }
  const std::size_t requests = media().manager_requests();
  EXPECT_EQ(requests, 1u) << "a hit makes no Windows call";
  clock->advance(std::chrono::milliseconds(1));
  auto miss = sessions();
  ASSERT_TRUE(miss);
  EXPECT_EQ(miss->data["count"], 1);
  auto stored = status_cache::read_record(status_cache::File::MediaSessions, "sessions");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->fetched_unix_ms, written + 2001);
}

TEST_F(MediaSessionsTool, ForeignOrFutureRecords) {
  const auto now = static_cast<std::uint64_t>(clock->now_ms());
  std::filesystem::create_directories(cache_dir());
  // Another version is a miss and is replaced by version 1.
  testing::write_file(record(), fmt::format(R"({{"version":2,"fetched_unix_ms":{},"sessions":[]}})", now));
  auto replaced = sessions();
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->data["count"], 2);
  EXPECT_TRUE(testing::read_file(record()).starts_with(R"({"version":1,)"));
  // A stamp a little ahead of the clock is age 0; sessions that are not objects are a miss.
  testing::write_file(record(), fmt::format(R"({{"version":1,"fetched_unix_ms":{},"sessions":[]}})", now + 500));
  log::Capture logs;
  auto ahead = sessions();
  ASSERT_TRUE(ahead);
  EXPECT_EQ(ahead->data["count"], 0);
  EXPECT_TRUE(logs.contains("cache=hit age_ms=0"));
  testing::write_file(record(), fmt::format(R"({{"version":1,"fetched_unix_ms":{},"sessions":[1]}})", now));
  auto bad = sessions();
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->data["count"], 2);
}

TEST_F(MediaSessionsTool, NoProfileMeansNoCache) {
  testing::ScopedProfileEnv gone(nullptr);
  ASSERT_TRUE(sessions());
  ASSERT_TRUE(sessions());
  EXPECT_EQ(media().manager_requests(), 2u);
  EXPECT_FALSE(std::filesystem::exists(record()));
}

TEST_F(MediaSessionsTool, ManagerAndListFailures) {
  using Answer = platform::sim::SimMediaSessions::ManagerAnswer;
  media().fail(0x80070005);
  auto refused = sessions();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), tools::ToolError::Kind::External);
  EXPECT_TRUE(refused.error().message().starts_with("SMTC manager request: ")) << refused.error().message();
  EXPECT_TRUE(refused.error().message().ends_with("(0x80070005)"));
  media().fail(std::nullopt);

  media().set_manager_answer(Answer::WithoutResult);
  auto empty = switch_(Json{{"appName", "vlc"}});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().message().starts_with("SMTC manager get: ")) << empty.error().message();
  EXPECT_TRUE(empty.error().message().ends_with("0x00000000")) << "a completion without result is HRESULT 0";

  media().set_manager_answer(Answer::Never);
  auto hung = sessions();
  ASSERT_FALSE(hung);
  EXPECT_TRUE(hung.error().message().starts_with("SMTC manager get: ")) << hung.error().message();
  EXPECT_TRUE(hung.error().message().ends_with("(0x800705B4)"));
  EXPECT_EQ(media().wait_limits().back(), std::chrono::milliseconds(5000)) << "the wait is bounded";
  media().set_manager_answer(Answer::Manager);

  media().fail_call("sessions", ComFailure{0x80004005, "Class not registered  \r\n"});
  auto listing = sessions();
  ASSERT_FALSE(listing);
  EXPECT_EQ(listing.error().message(), "SMTC GetSessions: Class not registered (0x80004005)");
  media().fail_call("sessions", std::nullopt);
  media().set_no_list(true);
  auto none = switch_(Json{{"appName", "vlc"}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().message().starts_with("SMTC GetSessions: "));
  EXPECT_FALSE(selection());
}

TEST_F(MediaSessionsTool, SwitchPrefersTheExactIdThenAPieceOfTheFriendlyName) {
  media().add_player(make_player("Spotify"));  // an id equal to the name, listed after Spotify's friendly name
  auto exact = switch_(Json{{"appName", "Spotify"}});
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->summary, "Now controlling Spotify.");
  EXPECT_EQ(exact->data, (Json{{"selected_aumid", "Spotify"}, {"friendly", "Spotify"}}));
  EXPECT_EQ(selection(), "Spotify");

  log::Capture logs;
  auto piece = switch_(Json{{"appName", "OTIF"}});
  ASSERT_TRUE(piece);
  EXPECT_EQ(selection(), kSpotify) << "the full id is stored";
  EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::media: media.switch active=AUMID={} friendly=Spotify", kSpotify)));

  media().add_player(make_player("Ärzte.exe"));
  auto folded = switch_(Json{{"appName", "äRZTE"}});
  ASSERT_TRUE(folded);
  EXPECT_FALSE(folded->ok) << "only A-Z fold";
  EXPECT_EQ(selection(), kSpotify) << "no match keeps the selection";
  auto kept = switch_(Json{{"appName", "ÄRZ"}});
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->ok);
  EXPECT_EQ(selection(), "Ärzte.exe");
}

TEST_F(MediaSessionsTool, NoMatchListsEveryReadableName) {
  set_selection("vlc.exe");
  media().add_player(make_player(""));
  media().add_player(make_player("x", [](Player& p) { p.failures["aumid"] = ComFailure{0x80004005, {}}; }));
  auto r = switch_(Json{{"appName", "no \"such\" \\ app\n"}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->summary, "");
  EXPECT_EQ(r->error,
            R"(media.switch: no session matching "no \"such\" \\ app\n". Available: ["Spotify", "vlc", ""])");
  EXPECT_EQ(r->data, (Json{{"available", {"Spotify", "vlc", ""}}}));
  EXPECT_EQ(selection(), "vlc.exe");
}

TEST_F(MediaSessionsTool, SwitchParametersAndClearing) {
  for (const Json& params : {Json::array(), Json::object(), Json{{"appName", 3}}, Json{{"appName", nullptr}}}) {
    auto r = switch_(params);
    ASSERT_FALSE(r) << params.dump();
    EXPECT_EQ(r.error(), tools::ToolError::bad_params("media.switch requires appName"));
  }
  set_selection("vlc.exe");
  media().fail(0x80004005);  // an empty name makes no Windows call
  log::Capture logs;
  auto cleared = switch_(Json{{"appName", ""}});
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->summary, "Cleared media-session selection.");
  EXPECT_EQ(cleared->data, (Json{{"selected_aumid", nullptr}}));
  EXPECT_FALSE(selection());
  EXPECT_EQ(media().manager_requests(), 0u);
  EXPECT_TRUE(logs.contains("media.switch cleared selection (revert to current session)"));
}

TEST_F(MediaSessionsTool, AbandonedSwitchStoresNothing) {
  ctx.cancel->store(true);
  auto r = switch_(Json{{"appName", "vlc"}});
  EXPECT_FALSE(r);
  EXPECT_FALSE(selection());
}

TEST_F(MediaSessionsTool, PreWarmLeavesAnAnswerOnDisk) {
  auto listed = request_manager();
  ASSERT_TRUE(listed);
  write_cache(collect(*listed), status_cache::unix_now_ms());
  clock->advance(std::chrono::milliseconds(1500));
  auto r = sessions();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data["count"], 2);
  EXPECT_EQ(media().manager_requests(), 1u);
}

}  // namespace
}  // namespace ostrel::actuator::media_sessions
