#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/desktop/apps_list.hpp"

namespace ostrel::actuator::apps_list {
namespace {

using tools::Json;
namespace fs = std::filesystem;

constexpr const char* kMachine = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char* kWow = "HKLM\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";
constexpr const char* kUser = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\";

std::string file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class AppsList : public testing::SimTest {
 protected:
  AppsList() {
    reset_for_tests();
    kit::set_clock(clock);
    desktop->apply_scene({{"registry",
                           {
                               {std::string(kMachine) + "Acrobat", {{"DisplayName", "Acrobat Reader"}, {"Publisher", "Adobe Inc."}, {"InstallLocation", "C:\\Adobe"}}},
                               {std::string(kMachine) + "Driver", {{"DisplayName", "Audio Driver"}, {"SystemComponent", {{"dword", 1}}}}},
                               {std::string(kMachine) + "Wide", {{"DisplayName", "Wide Flag"}, {"SystemComponent", {{"bytes", {1, 0, 0, 0, 0, 0, 0, 0}}}}}},
                               {std::string(kMachine) + "Update", {{"DisplayName", "Update 5"}, {"ParentDisplayName", "Office"}}},
                               {std::string(kMachine) + "Blank", {{"DisplayName", "   "}}},
                               {std::string(kMachine) + "Empty", {{"DisplayName", ""}}},
                               {std::string(kMachine) + "NoName", {{"Publisher", "Nobody"}}},
                               {std::string(kMachine) + "Trail", {{"DisplayName", "Zip Tool "}, {"Publisher", ""}}},
                               {std::string(kMachine) + "NoNul", {{"DisplayName", {{"bytes", {'G', 0, 'i', 0, 'm', 0, 'p', 0}}}}}},
                               {std::string(kMachine) + "Odd", {{"DisplayName", {{"bytes", {'V', 0, 'L', 0, 'C', 0, 'X'}}}}}},
                               {std::string(kWow) + "Photo", {{"DisplayName", "Photo Editor by ADOBE"}}},
                               {std::string(kWow) + "AcrobatOld", {{"DisplayName", "ACROBAT READER"}, {"Publisher", "Old"}}},
                           }}});
  }
  ~AppsList() override {
    reset_for_tests();
    kit::set_clock(nullptr);
  }
  tools::ToolResult run(const Json& params) { return kit::run_sync(tool.call(params, ctx)); }
  fs::path cache_file() const { return state_dir() / "cache" / "apps_list.json"; }
  static std::vector<std::string> names(const std::vector<InstalledApp>& apps) {
    std::vector<std::string> out;
    for (const auto& a : apps) out.push_back(a.name);
    return out;
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  AppsListTool tool{tools::ToolSpec{"apps.list", "", {}, false}};
  tools::ToolContext ctx;
};

TEST_F(AppsList, WalkHidesSystemComponentsAndUpdatesSortsAndDeduplicates) {
  auto [apps, cached] = load();
  EXPECT_FALSE(cached);
  EXPECT_EQ(names(apps), (std::vector<std::string>{"Acrobat Reader", "Gimp", "Photo Editor by ADOBE", "VLC",
                                                   "Wide Flag", "Zip Tool "}));
  EXPECT_EQ(apps[0], (InstalledApp{"Acrobat Reader", "Adobe Inc.", "C:\\Adobe"})) << "the machine key's entry wins";
  EXPECT_EQ(apps[5].publisher, std::optional<std::string>("")) << "an empty string is an empty text";
  EXPECT_EQ(desktop->registry->open_keys(), 0u);
  const auto written = file_text(cache_file());
  EXPECT_TRUE(written.starts_with(
      "{\"version\":1,\"fetched_unix_ms\":1700000000000,\"apps\":[{\"name\":\"Acrobat Reader\",\"publisher\":"
      "\"Adobe Inc.\",\"install_location\":\"C:\\\\Adobe\"}"))
      << written;
  EXPECT_TRUE(written.ends_with("]}")) << "compact, no line break at the end";
  EXPECT_NE(file_text(cache_file()).find("{\"name\":\"Gimp\",\"publisher\":null,\"install_location\":null}"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(state_dir() / "cache" / "apps_list.json.tmp"));
}

TEST_F(AppsList, MemoryThenFileThenRegistry) {
  EXPECT_EQ(run(Json::object())->data["cache"], "miss");
  desktop->registry->set_string(std::string(kUser) + "New", "DisplayName", "Newcomer");
  clock->advance(std::chrono::seconds(10));
  EXPECT_EQ(run(Json::object())->data["cache"], "hit");
  clock->advance(std::chrono::seconds(291));
  reset_for_tests();  // a restarted daemon: only the file is left
  auto from_file = run(Json::object());
  EXPECT_EQ(from_file->data["cache"], "hit");
  EXPECT_EQ(from_file->data["total_seen"], 6);
  clock->advance(std::chrono::minutes(60));
  reset_for_tests();
  auto walked = run(Json::object());
  EXPECT_EQ(walked->data["cache"], "miss") << "a file an hour old is walked again";
  EXPECT_EQ(walked->data["total_seen"], 7);
}

TEST_F(AppsList, UnusableFilesAreWalkedAgain) {
  log::Capture logs;
  fs::create_directories(cache_file().parent_path());
  const struct {
    const char* text;
    bool warns;
  } cases[] = {
      {R"({"version":2,"fetched_unix_ms":1700000000000,"apps":[]})", false},
      {R"({"version":1,"fetched_unix_ms":1700000000000,"apps":[],"apps":[]})", true},
      {R"({"version":1,"apps":[]})", true},
      {R"({"version":1,"fetched_unix_ms":"x","apps":[]})", true},
      {"{\"version\":1,\"fetched_unix_ms\":1,\"apps\":[{\"name\":\"\xff\"}]}", true},
      {R"({"version":1,"fetched_unix_ms":1700000000000,"apps":[]} x)", true},
  };
  for (const auto& c : cases) {
    reset_for_tests();
    logs.clear();
    std::ofstream(cache_file(), std::ios::binary) << c.text;
    auto [apps, cached] = load();
    EXPECT_FALSE(cached) << c.text;
    EXPECT_EQ(apps.size(), 6u);
    EXPECT_EQ(logs.contains("will re-enumerate"), c.warns) << c.text;
  }
  // A file from the future is fresh; a missing publisher reads as absent.
  reset_for_tests();
  std::ofstream(cache_file(), std::ios::binary)
      << R"({"apps":[{"name":"Only","install_location":null,"extra":1}],"fetched_unix_ms":1800000000000,"version":1})";
  auto [apps, cached] = load();
  EXPECT_TRUE(cached);
  EXPECT_EQ(apps, (std::vector<InstalledApp>{{"Only", std::nullopt, std::nullopt}}));
}

TEST_F(AppsList, FilterAndLimit) {
  const std::pair<Json, std::vector<std::string>> cases[] = {
      {{{"filter", "  ADOBE "}}, {"Acrobat Reader", "Photo Editor by ADOBE"}},
      {{{"filter", "   "}}, {"Acrobat Reader", "Gimp", "Photo Editor by ADOBE", "VLC", "Wide Flag", "Zip Tool "}},
      {{{"filter", 5}, {"limit", 0}}, {"Acrobat Reader"}},
      {{{"filter", "c:\\adobe"}}, {}},
      {{{"limit", 2}}, {"Acrobat Reader", "Gimp"}},
      {{{"limit", 7.5}}, {"Acrobat Reader", "Gimp", "Photo Editor by ADOBE", "VLC", "Wide Flag", "Zip Tool "}},
      {{{"limit", -3}}, {"Acrobat Reader", "Gimp", "Photo Editor by ADOBE", "VLC", "Wide Flag", "Zip Tool "}},
  };
  for (const auto& [params, want] : cases) {
    auto r = run(params);
    ASSERT_TRUE(r);
    std::vector<std::string> got;
    for (const auto& a : r->data["apps"]) got.push_back(a["name"]);
    EXPECT_EQ(got, want) << params;
    EXPECT_EQ(r->data["count"], want.size());
    EXPECT_EQ(r->data["total_seen"], 6);
    EXPECT_EQ(r->summary, "Found " + std::to_string(want.size()) + " app(s).");
  }
  auto r = run({{"filter", "gimp"}});
  EXPECT_EQ(r->data["apps"][0], (Json{{"install_location", nullptr}, {"name", "Gimp"}, {"publisher", nullptr}}));
}

TEST_F(AppsList, AFailedWriteLeavesNoTemporaryFile) {
  log::Capture logs;
  // The final name is a folder: the rename fails, the temporary goes, the list is still served.
  fs::create_directories(cache_file() / "inside");
  auto [apps, cached] = load();
  EXPECT_EQ(apps.size(), 6u);
  EXPECT_TRUE(logs.contains("apps_list cache rename"));
  EXPECT_FALSE(fs::exists(state_dir() / "cache" / "apps_list.json.tmp"));
  EXPECT_TRUE(load().second) << "kept in memory all the same";
}

}  // namespace
}  // namespace ostrel::actuator::apps_list
