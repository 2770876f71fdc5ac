#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/status_fixture.hpp"
#include "daemon/tools/system/status_cache.hpp"
#include "daemon/tools/system/sys_status.hpp"

namespace ostrel::actuator::sys_status {
namespace {

namespace fs = std::filesystem;
using platform::sim::SimNetwork;
using tools::Json;

class SysStatus : public testing::StatusTest {
 protected:
  SysStatus() {
    desktop->system_status->set_load(0.25, 0.25, 8);
    desktop->system_status->set_power(platform::PowerStatus{1, 85, 5400});
    desktop->system_status->set_memory(platform::MemoryStatus{std::uint64_t{16'234} << 20, std::uint64_t{8'111} << 20});
  }
  tools::ToolOutput call() {
    auto r = kit::run_sync(tool.call(Json::object(), ctx));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : tools::ToolOutput{};
  }
  fs::path record() const { return cache_dir() / "sys_status.json"; }
  SysStatusTool tool{tools::ToolSpec{"sys.status", "", Json::object(), false}};
  tools::ToolContext ctx;
};

TEST_F(SysStatus, MissSamplesAndWritesThenAHitAnswersFromTheRecordUntouched) {
  desktop->windowing->add_window({0x500, "Inbox", "Chrome_WidgetWin_1", {0, 0, 800, 600}, 4242, 1});
  desktop->processes->set_image_text(4242, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  desktop->windowing->switch_foreground(0x500);
  log::Capture logs;

  const tools::ToolOutput first = call();
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::sys_status: sys.status cache=miss"));
  EXPECT_EQ(first.summary, "Status: time 14:03 (2026-12-13), battery 85% (plugged), mem 8123/16234 MB, foreground chrome.exe.");
  EXPECT_EQ(first.data["cpu_percent"], nullptr) << "no earlier CPU reading";
  EXPECT_EQ(first.data["battery"], (Json{{"percent", 85}, {"plugged", true}, {"minutes_left", 90}}));
  EXPECT_EQ(first.data["online"], false) << "the public resolver is routed nowhere";
  const std::string written = testing::read_file(record());
  ASSERT_FALSE(written.empty());
  EXPECT_EQ(written.rfind(R"({"version":1,"fetched_unix_ms":)" + std::to_string(clock->now_ms()) +
                              R"(,"snapshot":{"battery_percent":85,"battery_plugged":true,"battery_minutes_left":90,)", 0),
            0u)
      << written;

  clock->advance(std::chrono::milliseconds(3'000));
  desktop->system_status->set_power(std::nullopt);
  logs.clear();
  const tools::ToolOutput second = call();
  EXPECT_TRUE(logs.contains("sys.status cache=hit age_ms=3000"));
  EXPECT_EQ(second.summary, first.summary);
  EXPECT_EQ(second.data, first.data);
  EXPECT_EQ(testing::read_file(record()), written);

  clock->advance(std::chrono::milliseconds(1));
  logs.clear();
  const tools::ToolOutput third = call();
  EXPECT_TRUE(logs.contains("sys.status cache=miss"));
  EXPECT_EQ(third.data["battery"], (Json{{"percent", nullptr}, {"plugged", nullptr}, {"minutes_left", nullptr}}));
}

TEST_F(SysStatus, CpuIsTheAverageLoadSinceTheStoredReading) {
  EXPECT_FALSE(sample().cpu_percent);
  EXPECT_EQ(testing::read_file(cache_dir() / "cpu_sample.bin").size(), 32u);

  clock->advance(std::chrono::milliseconds(4'000));
  auto s = sample();
  ASSERT_TRUE(s.cpu_percent);
  EXPECT_NEAR(*s.cpu_percent, 25.0f, 0.01f);
  EXPECT_NE(summary_text(s).find("cpu 25%"), std::string::npos) << summary_text(s);

  desktop->system_status->set_load(0.5);
  clock->advance(std::chrono::milliseconds(2'000));
  ASSERT_TRUE(sample().cpu_percent);

  // Too old a reading gives none, and is replaced all the same.
  clock->advance(std::chrono::milliseconds(30'001));
  EXPECT_FALSE(sample().cpu_percent);
  clock->advance(std::chrono::milliseconds(1'000));
  const auto after = sample().cpu_percent;
  ASSERT_TRUE(after);
  EXPECT_NEAR(*after, 50.0f, 0.01f);
  EXPECT_FALSE(sample().cpu_percent) << "no time passed since the latest reading";
}

TEST_F(SysStatus, CpuTimesThatCannotBeReadLeaveTheStoredReadingAlone) {
  (void)sample();
  const std::string before = testing::read_file(cache_dir() / "cpu_sample.bin");
  desktop->system_status->fail_system_times(true);
  clock->advance(std::chrono::milliseconds(1'000));
  EXPECT_FALSE(sample().cpu_percent);
  EXPECT_EQ(testing::read_file(cache_dir() / "cpu_sample.bin"), before);
}

TEST_F(SysStatus, PowerAndMemoryReadings) {
  struct Case {
    const char* what;
    std::optional<platform::PowerStatus> power;
    Json battery;
    const char* piece;  // the summary's battery piece, or null
  };
  const Case cases[] = {
      {"no battery reading", platform::PowerStatus{1, 255, 0xFFFFFFFF},
       Json{{"percent", nullptr}, {"plugged", true}, {"minutes_left", nullptr}}, nullptr},
      {"no estimate", platform::PowerStatus{0, 40, 0xFFFFFFFF},
       Json{{"percent", 40}, {"plugged", false}, {"minutes_left", nullptr}}, "battery 40%,"},
      {"charger unknown", platform::PowerStatus{255, 40, 119}, Json{{"percent", 40}, {"plugged", nullptr}, {"minutes_left", 1}},
       "battery 40%,"},
      {"call fails", std::nullopt, Json{{"percent", nullptr}, {"plugged", nullptr}, {"minutes_left", nullptr}}, nullptr},
  };
  for (const auto& c : cases) {
    desktop->system_status->set_power(c.power);
    const auto s = sample();
    EXPECT_EQ(snapshot_data(s)["battery"], c.battery) << c.what;
    const std::string summary = summary_text(s);
    if (c.piece) EXPECT_NE(summary.find(c.piece), std::string::npos) << c.what << ": " << summary;
    else EXPECT_EQ(summary.find("battery"), std::string::npos) << c.what << ": " << summary;
  }
  desktop->system_status->set_memory(std::nullopt);
  EXPECT_EQ(snapshot_data(sample())["memory"], (Json{{"used_mb", nullptr}, {"total_mb", nullptr}}));
}

TEST_F(SysStatus, LocalTimeCarriesTheOffsetInForce) {
  struct Case {
    platform::TimeZoneReading zone;
    const char* ends;
    int offset;
  };
  const Case cases[] = {
      {{platform::kTimeZoneIdStandard, -60, 0, -60}, "+01:00", 60},
      {{platform::kTimeZoneIdDaylight, -60, 0, -60}, "+02:00", 120},
      {{platform::kTimeZoneIdStandard, 180, 0, -60}, "-03:00", -180},
      {{platform::kTimeZoneIdUnknown, -330, 15, 15}, "+05:30", 330},
      {{platform::kTimeZoneIdInvalid, 0, -60, -60}, "+00:00", 0},
      {{platform::kTimeZoneIdDaylight, 210, 0, -60}, "-02:30", -150},
  };
  desktop->system_status->set_local_time({2026, 3, 4, 5, 6, 7});
  for (const auto& c : cases) {
    desktop->system_status->set_time_zone(c.zone);
    const auto s = sample();
    EXPECT_EQ(s.local_time, std::string("2026-03-04T05:06:07") + c.ends);
    EXPECT_EQ(s.tz_offset_minutes, c.offset) << c.ends;
  }
}

TEST_F(SysStatus, SummaryPieces) {
  StatusSnapshot s;
  EXPECT_EQ(summary_text(s), "Status read.");
  s.local_time = "noon";
  EXPECT_EQ(summary_text(s), "Status: time noon.");
  s.local_time = "2026-12-13T14:03:07+01:00";
  s.cpu_percent = 12.5f;
  s.mem_used_mb = 1;
  EXPECT_EQ(summary_text(s), "Status: time 14:03 (2026-12-13), cpu 12%.") << "memory needs both figures";
  s.mem_total_mb = 2;
  s.battery_percent = 100;
  s.battery_plugged = false;
  EXPECT_EQ(summary_text(s), "Status: time 14:03 (2026-12-13), battery 100%, mem 1/2 MB, cpu 12%.");
}

TEST_F(SysStatus, TheRecordReadsBackStrictly) {
  StatusSnapshot s;
  s.cpu_percent = 12.64f;
  s.local_time = "2026-12-13T14:03:07+01:00";
  s.tz_offset_minutes = -180;
  s.uptime_seconds = 99;
  s.online = true;
  const auto j = s.serialize();
  EXPECT_EQ(j.dump(),
            R"({"battery_percent":null,"battery_plugged":null,"battery_minutes_left":null,"mem_used_mb":null,)"
            R"("mem_total_mb":null,"cpu_percent":12.64,"foreground_app":null,"local_time":"2026-12-13T14:03:07+01:00",)"
            R"("tz_offset_minutes":-180,"uptime_seconds":99,"online":true})");
  EXPECT_EQ(StatusSnapshot::deserialize(Json::parse(j.dump())), s);

  Json missing = Json::parse(j.dump());
  missing.erase("local_time");
  EXPECT_EQ(StatusSnapshot::deserialize(missing).error(), "missing field `local_time`");
  Json fewer = Json::parse(j.dump());
  for (const char* k : {"battery_percent", "online", "cpu_percent"}) fewer.erase(k);
  fewer["something_new"] = 1;
  EXPECT_TRUE(StatusSnapshot::deserialize(fewer)) << "optional fields may be missing, unknown keys are ignored";
  for (const auto& [key, value] : {std::pair<const char*, Json>{"battery_percent", 256}, {"battery_percent", -1},
                                   {"uptime_seconds", 1.5}, {"tz_offset_minutes", "0"}, {"online", 1}}) {
    Json bad = Json::parse(j.dump());
    bad[key] = value;
    EXPECT_FALSE(StatusSnapshot::deserialize(bad)) << key << " = " << value.dump();
  }
}

TEST_F(SysStatus, RecordsThatCannotServeAreReplaced) {
  const auto stamp = static_cast<std::uint64_t>(clock->now_ms());
  const std::string body =
      R"({"local_time":"2026-01-01T00:00:00+00:00","tz_offset_minutes":0,"uptime_seconds":1,"foreground_app":"old.exe"})";
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"another version", R"({"version":2,"fetched_unix_ms":)" + std::to_string(stamp) + R"(,"snapshot":)" + body + "}"},
      {"a clock set back an hour",
       R"({"version":1,"fetched_unix_ms":)" + std::to_string(stamp + 3'600'000) + R"(,"snapshot":)" + body + "}"},
      {"a snapshot without its time", R"({"version":1,"fetched_unix_ms":)" + std::to_string(stamp) +
                                          R"(,"snapshot":{"tz_offset_minutes":0,"uptime_seconds":1}})"},
  };
  for (const auto& c : cases) {
    testing::write_file(record(), c.bytes);
    const auto out = call();
    EXPECT_EQ(out.data["foreground_app"], nullptr) << c.what;
    EXPECT_EQ(testing::read_file(record()).rfind(R"({"version":1,)", 0), 0u) << c.what;
  }
  // A small skew ahead is still served.
  testing::write_file(record(), R"({"version":1,"fetched_unix_ms":)" + std::to_string(stamp + 2'000) +
                                    R"(,"snapshot":)" + body + "}");
  EXPECT_EQ(call().data["foreground_app"], "old.exe");
}

TEST_F(SysStatus, ForegroundApplication) {
  desktop->windowing->add_window({0x600, "Report", "OpusApp", {0, 0, 800, 600}, 777, 1});
  desktop->windowing->switch_foreground(0x600);
  desktop->processes->set_image(777, u"C:\\Office\\WIN\xD800WORD.EXE");
  EXPECT_EQ(sample().foreground_app, "WIN\xEF\xBF\xBDWORD.EXE") << "an unpaired surrogate reads as U+FFFD";
  desktop->processes->set_image(777, u"C:\\Office\\" + std::u16string(300, u'x') + u".exe");
  EXPECT_EQ(sample().foreground_app, std::string(259 - 10, 'x')) << "the path is cut at 260 units";
  desktop->processes->refuse(777, 5);
  const auto refused = sample();
  EXPECT_FALSE(refused.foreground_app);
  EXPECT_EQ(summary_text(refused).find("foreground"), std::string::npos);
}

TEST_F(SysStatus, TheProbeCountsOnlyAnEstablishedConnection) {
  struct Case {
    SimNetwork::Route route;
    bool online;
  };
  // The silent listener never completes the handshake: that case waits out the probe's 800 ms.
  for (const Case c : {Case{SimNetwork::Route::Nowhere, false}, Case{SimNetwork::Route::Listener, true},
                       Case{SimNetwork::Route::Closed, false}, Case{SimNetwork::Route::Silent, false}}) {
    desktop->network->route_public(c.route);
    EXPECT_EQ(sample().online, c.online) << static_cast<int>(c.route);
  }
  const auto probes = desktop->network->probes();
  ASSERT_EQ(probes.size(), 4u);
  EXPECT_EQ(probes[0], kProbeResolver);
}

TEST_F(SysStatus, WithoutAProfileEveryCallSamplesAndNothingIsWritten) {
  testing::ScopedProfileEnv env(nullptr);
  log::Capture logs;
  (void)call();
  clock->advance(std::chrono::milliseconds(1'000));
  const auto second = call();
  EXPECT_EQ(second.data["cpu_percent"], nullptr);
  EXPECT_FALSE(logs.contains("cache=hit"));
  EXPECT_FALSE(fs::exists(cache_dir()));
}

}  // namespace
}  // namespace ostrel::actuator::sys_status
