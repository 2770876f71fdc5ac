#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "tests/support/status_fixture.hpp"
#include "daemon/tools/desktop/apps_list.hpp"
#include "daemon/tools/system/media_sessions.hpp"
#include "daemon/tools/system/network.hpp"
#include "daemon/tools/system/process_list.hpp"
#include "daemon/tools/system/sys_status.hpp"
#include "daemon/typed_request.hpp"

namespace ostrel::main {
namespace {

using nlohmann::json;

class PrewarmTest : public testing::StatusTest {
 protected:
  PrewarmTest() { actuator::apps_list::reset_for_tests(); }
  ~PrewarmTest() override { actuator::apps_list::reset_for_tests(); }
  bool cached(std::string_view name) const { return std::filesystem::exists(cache_dir() / name); }
  template <class T>
  void call_tool(std::string name) {
    T tool{tools::ToolSpec{std::move(name), "", json::object(), false}};
    tools::ToolContext ctx;
    auto r = kit::run_sync(tool.call(json::object(), ctx));
    EXPECT_TRUE(r.has_value()) << r.error().text();
  }
};

TEST_F(PrewarmTest, FillsTheStatusCachesThatTheToolsThenAnswerFrom) {
  log::Capture logs;
  desktop->processes->start(100, "C:\\tools\\busy.exe", platform::sim::SimProcesses::Figures{1.0, 0, 1 << 20});
  platform::sim::SimMediaSessions::Player player;
  player.aumid = "vlc.exe";
  player.title = "Film";
  desktop->media->add_player(player);
  kit::run_sync(prewarm_caches());
  for (auto name : {"network_snapshot.json", "sys_status.json", "media_sessions.json", "process_sample.bin",
                    "apps_list.json"})
    EXPECT_TRUE(cached(name)) << name;
  const auto pids = actuator::process_list::enum_pids();
  const auto readable = std::count_if(pids.begin(), pids.end(),
                                      [](std::uint32_t pid) { return actuator::process_list::cpu_time(pid).has_value(); });
  ASSERT_GE(readable, 2);
  EXPECT_TRUE(logs.contains(fmt::format("DEBUG ostrel::actuator::process: process.list prewarm pids={}", readable)));

  // Right after, the status tools answer from what the pre-warm left.
  clock->advance(std::chrono::milliseconds(50));
  call_tool<actuator::sys_status::SysStatusTool>("sys.status");
  call_tool<actuator::network::NetworkStatusTool>("network.status");
  call_tool<actuator::process_list::ProcessListTool>("process.list");
  const auto requests = desktop->media->manager_requests();
  call_tool<actuator::media_sessions::SessionsTool>("media.sessions");
  EXPECT_EQ(desktop->media->manager_requests(), requests) << "answered without asking the system";
  EXPECT_TRUE(logs.contains("media.sessions cache=hit age_ms=50"));
  EXPECT_TRUE(logs.contains("sys.status cache=hit age_ms=50"));
  EXPECT_TRUE(logs.contains("network.status cache=hit age_ms=50"));
  EXPECT_TRUE(logs.contains("process.list cache=hit age_ms=50"));
  EXPECT_EQ(clock->sleepers(), 0u) << "no cold measuring window";
}

TEST_F(PrewarmTest, AFailingMediaManagerLeavesTheOtherCachesWarm) {
  desktop->media->fail(0x80070005);
  kit::run_sync(prewarm_caches());
  EXPECT_FALSE(cached("media_sessions.json"));
  for (auto name : {"network_snapshot.json", "sys_status.json", "process_sample.bin", "apps_list.json"})
    EXPECT_TRUE(cached(name)) << name;
}

TEST_F(PrewarmTest, WithoutProcessIdsTheSampleIsLeftAlone) {
  log::Capture logs;
  desktop->processes->fail_enumeration(5);
  kit::run_sync(prewarm_caches());
  EXPECT_FALSE(cached("process_sample.bin"));
  EXPECT_FALSE(logs.contains("process.list prewarm"));
  for (auto name : {"network_snapshot.json", "sys_status.json", "media_sessions.json", "apps_list.json"})
    EXPECT_TRUE(cached(name)) << name;
}

TEST_F(PrewarmTest, TheInstalledApplicationsAreListedBeforeAnyToolAsks) {
  desktop->apply_scene(json::parse(R"({"registry": {
    "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Paint": {"DisplayName": "Paint"}}})"));
  kit::run_sync(prewarm_caches());
  std::ifstream in(state_dir() / "cache" / "apps_list.json");
  ASSERT_TRUE(in) << "no installed-applications file";
  auto doc = json::parse(in);
  ASSERT_EQ(doc["apps"].size(), 1u);
  EXPECT_EQ(doc["apps"][0]["name"], "Paint");
  // The next reader is served from memory.
  EXPECT_TRUE(actuator::apps_list::load().second);
}

}  // namespace
}  // namespace ostrel::main
