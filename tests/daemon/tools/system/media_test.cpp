#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/status_fixture.hpp"
#include "daemon/tools/system/media.hpp"

namespace ostrel::actuator::media {
namespace {

using platform::ComFailure;
using platform::PlaybackStatus;
using Follows = platform::sim::SimMediaSessions::Follows;
using Player = platform::sim::SimMediaSessions::Player;
using tools::Json;

// A player with the given id; `set` fills in the rest.
Player make_player(std::string aumid, const std::function<void(Player&)>& set = {}) {
  Player p;
  p.aumid = std::move(aumid);
  if (set) set(p);
  return p;
}

// "YYYY-MM-DDTHH:MM:SSZ" of a Unix time.
std::string ts_at(std::int64_t unix_s) {
  using namespace std::chrono;
  const sys_seconds tp{seconds{unix_s}};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count());
}

Json call_of(const std::string& name, Json args, bool ok) {
  return Json{{"name", name}, {"args", std::move(args)}, {"result", {{"ok", ok}}}, {"latency_ms", 5}, {"verify", nullptr}};
}

std::string line_at(std::int64_t unix_s, Json calls) {
  return Json{{"ts", ts_at(unix_s)}, {"function_calls", std::move(calls)}, {"transcript", "x"}}.dump();
}

class MediaControl : public testing::StatusTest {
 protected:
  MediaControl() {
    media_sessions::set_selection(std::nullopt);
    media().add_player(make_player("Spotify.exe", [](Player& p) {
      p.title = "Teardrop";
      p.artist = "Massive Attack";
      p.album = "Mezzanine";
      p.status = PlaybackStatus::Paused;
      p.end_ms = 210'000;
      p.position_ms = 65'000;
    }));
    media().add_player(make_player("vlc.exe", [](Player& p) { p.title = "Film"; }));
    media().set_current("Spotify.exe");
  }
  ~MediaControl() override { media_sessions::set_selection(std::nullopt); }
  platform::sim::SimMediaSessions& media() { return *desktop->media; }
  std::int64_t now_s() const { return clock->now_ms() / 1000; }

  // Runs the tool named `name`, moving the clock over the pause after a transport request.
  tools::ToolResult run(const std::string& name) {
    MediaTool tool{tools::ToolSpec{name, "", Json::object(), false}};
    tools::ToolContext ctx;
    auto pending = std::async(std::launch::async, [&] { return kit::run_sync(tool.call(Json::object(), ctx)); });
    // A call pauses at most once.
    for (bool moved = false; pending.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready;) {
      if (!moved && clock->sleepers() > 0) {
        clock->advance(kSettle);
        moved = true;
      }
      std::this_thread::yield();
    }
    return pending.get();
  }
  tools::ToolOutput ok_run(const std::string& name) {
    auto r = run(name);
    EXPECT_TRUE(r) << name << ": " << r.error().text();
    return r ? *r : tools::ToolOutput{};
  }
  void write_trace(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    testing::write_file(state_dir() / "trace.jsonl", text);
  }
};

TEST_F(MediaControl, TransportOutcomes) {
  struct Case {
    const char* tool;
    PlaybackStatus before;
    Follows follows;
    std::int64_t delay_ms;
    bool ok;
    std::string summary_or_error;
    const char* from;
    const char* to;
    bool verified;
  };
  const Case cases[] = {
      {"media.play", PlaybackStatus::Paused, Follows::After, 100, true, "media play.", "paused", "playing", true},
      {"media.play", PlaybackStatus::Playing, Follows::After, 0, true, "media play.", "playing", "playing", true},
      {"media.pause", PlaybackStatus::Playing, Follows::After, 300, true,
       "media pause (state unchanged: playing\u2192playing; player may not have responded)", "playing", "playing",
       false},
      {"media.toggle", PlaybackStatus::Playing, Follows::After, 150, true, "media toggle.", "playing", "paused", true},
      {"media.toggle", PlaybackStatus::Stopped, Follows::After, 0, true,
       "media toggle (state unchanged: stopped\u2192playing; player may not have responded)", "stopped", "playing",
       false},
      {"media.toggle", PlaybackStatus::Changing, Follows::Never, 0, true,
       "media toggle (state unchanged: unknown\u2192unknown; player may not have responded)", "unknown", "unknown",
       false},
      {"media.next", PlaybackStatus::Paused, Follows::Never, 0, true, "media next.", "paused", "paused", true},
      {"media.prev", PlaybackStatus::Playing, Follows::Refuses, 0, false,
       "Session refused prev (player may not support it).", nullptr, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + std::string(" ") + c.summary_or_error);
    media().update_player("Spotify.exe", [&](Player& p) {
      p.status = c.before;
      p.follows = c.follows;
      p.delay_ms = c.delay_ms;
    });
    const auto out = ok_run(c.tool);
    EXPECT_EQ(out.ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(out.error, c.summary_or_error);
      EXPECT_EQ(out.summary, "");
      EXPECT_TRUE(out.data.is_null());
      continue;
    }
    EXPECT_EQ(out.summary, c.summary_or_error);
    EXPECT_EQ(out.error, "");
    EXPECT_EQ(out.data, (Json{{"action", std::string(c.tool).substr(6)},
                              {"from", c.from},
                              {"to", c.to},
                              {"verified", c.verified}}));
    clock->advance(std::chrono::milliseconds(1000));  // let a slow player catch up before the next case
  }
  EXPECT_EQ(media().commands("Spotify.exe"),
            (std::vector<std::string>{"play", "play", "pause", "toggle", "toggle", "toggle", "next", "prev"}));
  EXPECT_TRUE(media().commands("vlc.exe").empty());
}

TEST_F(MediaControl, TransportFailures) {
  media().update_player("Spotify.exe", [](Player& p) { p.failures["command"] = ComFailure{0x80004005, "Player busy"}; });
  auto req = run("media.play");
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error(), tools::ToolError::external("SMTC play req: Player busy (0x80004005)"));

  media().update_player("Spotify.exe", [](Player& p) {
    p.failures.clear();
    p.hangs = {"command"};
  });
  auto hung = run("media.pause");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().kind(), tools::ToolError::Kind::External);
  EXPECT_TRUE(hung.error().message().starts_with("SMTC pause get: ")) << hung.error().message();
  EXPECT_TRUE(hung.error().message().ends_with("(0x800705B4)"));
  EXPECT_EQ(media().wait_limits().back(), std::chrono::milliseconds(5000));

  media().fail(0x80070005);
  auto manager = run("media.status");
  ASSERT_FALSE(manager);
  EXPECT_TRUE(manager.error().message().starts_with("SMTC manager request: "));
}

TEST_F(MediaControl, SelectionWhileListedElseTheCurrentSession) {
  media_sessions::set_selection("vlc.exe");
  EXPECT_EQ(ok_run("media.status").data["app"], "vlc.exe");
  EXPECT_EQ(media().manager_requests(), 2u) << "the selection is looked up through a second manager request";
  media().remove_player("vlc.exe");
  ok_run("media.pause");
  EXPECT_EQ(media().commands("Spotify.exe"), std::vector<std::string>{"pause"});
  EXPECT_EQ(media_sessions::selection(), "vlc.exe") << "the selection stays";
  media().fail_call("sessions", ComFailure{0x80004005, {}});
  EXPECT_EQ(ok_run("media.status").data["app"], "Spotify.exe") << "a failed listing falls back too";
}

TEST_F(MediaControl, StatusLines) {
  struct Case {
    std::string title, artist;
    bool properties_fail;
    std::string summary;
  };
  const Case cases[] = {
      {"Teardrop", "Massive Attack", false, "Now: Teardrop \u2014 Massive Attack (paused)."},
      {"Teardrop", "", false, "Now: Teardrop (paused)."},
      {"", "Massive Attack", false, "Now: Spotify.exe: paused."},
      {"Teardrop", "Massive Attack", true, "Now: Spotify.exe: paused."},
  };
  for (const auto& c : cases) {
    media().update_player("Spotify.exe", [&](Player& p) {
      p.title = c.title;
      p.artist = c.artist;
      p.failures.clear();
      if (c.properties_fail) p.failures["properties_wait"] = ComFailure{0x80004005, {}};
    });
    const auto out = ok_run("media.status");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.summary, c.summary);
    const std::string album = c.properties_fail ? "" : "Mezzanine";
    EXPECT_EQ(out.data, (Json{{"app", "Spotify.exe"},
                              {"title", c.properties_fail ? "" : c.title},
                              {"artist", c.properties_fail ? "" : c.artist},
                              {"album", album},
                              {"playback", "paused"}}));
  }
}

TEST_F(MediaControl, Positions) {
  struct Case {
    std::int64_t start, end, pos;
    std::string summary;
    bool supported;
    std::uint64_t position_ms, duration_ms, remaining_ms;
    double progress;
  };
  const Case cases[] = {
      {0, 210'000, 65'000, "Position 1:05 / 3:30 (31%).", true, 65'000, 210'000, 145'000, 65.0 / 210.0 * 100.0},
      {0, 210'000, 250'000, "Position 4:10 / 3:30 (119%).", true, 250'000, 210'000, 0, 250.0 / 210.0 * 100.0},
      {0, 8'000, 1'000, "Position 0:01 / 0:08 (12%).", true, 1'000, 8'000, 7'000, 12.5},   // half to even
      {0, 8'000, 3'000, "Position 0:03 / 0:08 (38%).", true, 3'000, 8'000, 5'000, 37.5},
      {10'000, 70'000, 5'000, "Position 0:00 / 1:00 (0%).", true, 0, 60'000, 60'000, 0},  // before the start
      {0, 0, 42'000, "Position unavailable (no duration reported by player).", false, 42'000, 0, 0, 0},
      {5'000, 5'000, 9'000, "Position unavailable (no duration reported by player).", false, 4'000, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.summary);
    media().update_player("Spotify.exe", [&](Player& p) {
      p.start_ms = c.start;
      p.end_ms = c.end;
      p.position_ms = c.pos;
    });
    const auto out = ok_run("media.position");
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.summary, c.summary);
    EXPECT_EQ(out.data["supported"], c.supported);
    EXPECT_EQ(out.data["position_ms"], c.position_ms);
    EXPECT_EQ(out.data["duration_ms"], c.duration_ms);
    EXPECT_EQ(out.data["remaining_ms"], c.remaining_ms);
    EXPECT_DOUBLE_EQ(out.data["progress_pct"].get<double>(), c.progress);
  }
  media().update_player("Spotify.exe", [](Player& p) { p.failures["timeline"] = ComFailure{0x80004001, "Not implemented"}; });
  const auto none = ok_run("media.position");
  EXPECT_TRUE(none.ok);
  EXPECT_EQ(none.summary, "Position not supported by current player.");
  EXPECT_EQ(none.data, (Json{{"supported", false}, {"reason", "Not implemented (0x80004001)"}}));
}

TEST_F(MediaControl, NamesOutsideTheSevenAreRefused) {
  const auto unknown = ok_run("media.rewind");
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.error, "media.rewind: unknown action");
  media().set_current(std::nullopt);
  EXPECT_EQ(ok_run("media.rewind").error, "media.rewind: unknown action") << "also without a session";
  for (const char* name : {"media", "sys.media.play"}) {
    auto r = run(name);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tools::ToolError::internal("media tool missing prefix"));
  }
}

TEST_F(MediaControl, NoSessionAnswersAllSevenAlike) {
  media().set_current(std::nullopt);
  write_trace({line_at(now_s() - 190, Json::array({call_of("app.open", {{"appName", "SPOTIFY Premium"}}, true)}))});
  log::Capture logs;
  for (const char* name :
       {"media.toggle", "media.play", "media.pause", "media.next", "media.prev", "media.status", "media.position"}) {
    const auto out = ok_run(name);
    EXPECT_FALSE(out.ok) << name;
    EXPECT_EQ(out.summary, "");
    EXPECT_EQ(out.error,
              "No active media session \u2014 open a player and start something first (last media op: app.open "
              "SPOTIFY Premium (3 min ago)).");
    EXPECT_EQ(out.data, (Json{{"no_session", true}, {"hint", "last media op: app.open SPOTIFY Premium (3 min ago)"}}));
  }
  EXPECT_TRUE(logs.contains(
      R"x(INFO ostrel::media: media.toggle no_session hint="last media op: app.open SPOTIFY Premium (3 min ago)")x"));
  EXPECT_TRUE(media().commands("Spotify.exe").empty());

  std::filesystem::remove(state_dir() / "trace.jsonl");
  log::Capture quiet;
  const auto bare = ok_run("media.play");
  EXPECT_EQ(bare.error, "No active media session \u2014 open a player and start something first.");
  EXPECT_EQ(bare.data, (Json{{"no_session", true}, {"hint", nullptr}}));
  EXPECT_TRUE(quiet.contains("media.toggle no_session hint=none"));
  media().fail_call("current", ComFailure{0x80004005, {}});
  EXPECT_EQ(ok_run("media.status").data["no_session"], true) << "a failing GetCurrentSession is no session";
}

TEST(MediaHint, NewestQualifyingCallWithinTenMinutes) {
  const std::int64_t now = 1'800'000'000;
  auto open = [](const char* app, bool ok = true) { return call_of("app.open", {{"appName", app}}, ok); };
  auto yt = [](Json args) { return call_of("browser.youtube", std::move(args), true); };
  struct Case {
    const char* what;
    std::vector<std::string> lines;  // oldest first
    std::optional<std::string> hint;
  };
  const Case cases[] = {
      {"no player word is passed over for an earlier youtube call",
       {line_at(now - 300, Json::array({yt({{"query", "lofi beats"}}), open("Notepad")}))},
       "last media op: browser.youtube \"lofi beats\" (5 min ago)"},
      {"empty query", {line_at(now - 59, Json::array({yt({{"query", ""}})}))}, "last media op: browser.youtube (0 min ago)"},
      {"absent query", {line_at(now - 60, Json::array({yt(Json::object())}))}, "last media op: browser.youtube (1 min ago)"},
      {"a failed call never hints", {line_at(now - 10, Json::array({open("vlc", false)}))}, std::nullopt},
      {"601 seconds is too old", {line_at(now - 601, Json::array({open("vlc")}))}, std::nullopt},
      {"600 seconds still counts", {line_at(now - 600, Json::array({open("vlc")}))}, "last media op: app.open vlc (10 min ago)"},
      {"a recent line without calls ends the search",
       {line_at(now - 100, Json::array({open("Groove Music")})), Json{{"ts", ts_at(now - 5)}}.dump()},
       std::nullopt},
      {"an empty call list goes on to the line before",
       {line_at(now - 100, Json::array({open("Groove Music")})), line_at(now - 5, Json::array())},
       "last media op: app.open Groove Music (1 min ago)"},
      {"too old and future lines are skipped, broken lines too",
       {line_at(now - 120, Json::array({open("iTunes")})), "{\"ts\": \"cut", line_at(now + 30, Json::array()),
        line_at(now - 900, Json::array())},
       "last media op: app.open iTunes (2 min ago)"},
      {"a bad time stamp is skipped",
       {line_at(now - 120, Json::array({open("tidal")})),
        Json{{"ts", "2027/01/15 08:00:00Z"}, {"function_calls", "x"}}.dump()},
       "last media op: app.open tidal (2 min ago)"},
  };
  for (const auto& c : cases) {
    std::string tail;
    for (const auto& l : c.lines) tail += l + "\r\n";
    EXPECT_EQ(hint_from(tail, static_cast<std::uint64_t>(now)), c.hint) << c.what;
  }
  // A last line without a line feed counts, and bytes that are not UTF-8 do not stop the walk.
  const std::string tail =
      "\xff\xfe garbage\n" + line_at(now - 30, Json::array({open("wmplayer \xc3\xa9")}));
  EXPECT_EQ(hint_from(tail, static_cast<std::uint64_t>(now)), "last media op: app.open wmplayer \u00e9 (0 min ago)");
}

}  // namespace
}  // namespace ostrel::actuator::media
