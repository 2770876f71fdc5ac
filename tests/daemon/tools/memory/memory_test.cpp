#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/world_model/sqlite.hpp"
#include "tests/support/recording_store.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/memory/memory.hpp"

namespace ostrel::actuator::memory {
namespace {

using tools::Json;
using namespace world_model;

// 2023-11-14 22:13:20 UTC.
constexpr std::int64_t kNow = 1'700'000'000'000;

TEST(ClampedArg, ReadsNumbersAsTheModelSendsThem) {
  struct Case {
    const char* args;
    ClampedArg want;
  };
  const Case cases[] = {
      {"{}", {5, 5, false}},
      {"[]", {5, 5, false}},
      {R"({"minutes_ago":null})", {5, 5, false}},
      {R"({"minutes_ago":90})", {60, 90, true}},
      {R"({"minutes_ago":2.7})", {2, 2, false}},
      {R"({"minutes_ago":75.5})", {60, 60, false}},
      {R"({"minutes_ago":5000000000})", {60, 60, false}},
      {R"({"minutes_ago":18446744073709551615})", {60, 60, false}},
      {R"({"minutes_ago":0})", {0, 0, false}},
  };
  for (const auto& c : cases) {
    auto r = clamped_arg(Json::parse(c.args), "minutes_ago", 5, 60);
    ASSERT_TRUE(r) << c.args << ": " << r.error();
    EXPECT_EQ(*r, c.want) << c.args;
  }
  const std::pair<const char*, const char*> errors[] = {
      {R"({"minutes_ago":-1})", "memory.recall: minutes_ago must be non-negative; got -1"},
      {R"({"minutes_ago":-1.5})", "memory.recall: minutes_ago must be a finite non-negative number; got -1.5"},
      {R"({"minutes_ago":"30"})", R"(memory.recall: minutes_ago must be a number; got "30")"},
      {R"({"minutes_ago":true})", "memory.recall: minutes_ago must be a number; got true"},
  };
  for (const auto& [args, error] : errors) {
    auto r = clamped_arg(Json::parse(args), "minutes_ago", 5, 60);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), error);
  }
  EXPECT_EQ(clamped_json({60, 90, true}).dump(), R"({"clamped":true,"original":90,"value":60})");
}

TEST(ClipPreview, CountsCharactersNotBytes) {
  std::string eighty, hundred;
  for (int i = 0; i < 80; ++i) eighty += "\u00e9";
  EXPECT_EQ(clip_preview(eighty), eighty);
  for (int i = 0; i < 100; ++i) hundred += "\u4e2d";
  std::string want;
  for (int i = 0; i < 79; ++i) want += "\u4e2d";
  EXPECT_EQ(clip_preview(hundred), want + "\u2026");
  EXPECT_EQ(clip_preview(""), "");
  // Bytes that are no character count as the replacement each part shows as, here two stray bytes as two.
  const std::string a79(79, 'a');
  EXPECT_EQ(clip_preview(a79 + "\x80\x80"), a79 + "\u2026");
  EXPECT_EQ(clip_preview(a79 + "\xE2\x80"), a79 + "\xE2\x80") << "a cut-off sequence is one";
}

class MemoryRecallTest : public ::testing::Test {
 protected:
  MemoryRecallTest() {
    kit::set_clock(clock);
    auto pool = open_database_at(dir.path() / "ostrel.db");
    EXPECT_TRUE(pool);
    store = std::make_shared<SqliteStore>(*pool);
    tool = std::make_shared<MemoryRecallTool>(tools::ToolSpec{"memory.recall", "d"}, store);
  }
  ~MemoryRecallTest() override { kit::set_clock(nullptr); }

  void seed(std::int64_t taken_ms, const Snapshot& s) { ASSERT_TRUE(kit::run_sync(store->save_snapshot(s, taken_ms))); }
  tools::ToolResult call(const char* args) {
    tools::ToolContext ctx;
    return kit::run_sync(tool->call(Json::parse(args), ctx));
  }

  testing::TempDir dir;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(kNow);
  std::shared_ptr<SqliteStore> store;
  std::shared_ptr<MemoryRecallTool> tool;
};

TEST_F(MemoryRecallTest, DefaultWindowWithEntries) {
  Snapshot full;
  full.foreground = ForegroundWindow{"chrome.exe", 1, ForegroundKind::Browser, 0};
  for (int i = 0; i < 7; ++i) {
    full.tabs.push_back(TabInfo{std::to_string(i), "tab " + std::to_string(i),
                                i == 0 ? " https://mail.example/inbox?token=secret#x " : "https://site/" + std::to_string(i),
                                i == 0});
  }
  full.tabs[1].url = "#only-fragment";
  full.tabs[2].url = "";
  full.last_action = LastAction{"app.open", Json::object(), Json{{"ok", true}}, "open", 0};
  full.file = RecentFile{"report.docx", "C:\\report.docx", 0};
  Snapshot failed;
  failed.last_action = LastAction{"ui.click", nullptr, Json{{"ok", "yes"}}, "", 0};
  seed(kNow - 59'900, full);
  seed(kNow - 2 * 60'000, failed);
  seed(kNow - 3 * 60'000, Snapshot{});
  // A row whose payload does not parse counts as an empty snapshot.
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() / "ostrel.db").c_str(), &raw), SQLITE_OK);
    auto sql = "INSERT INTO snapshots(taken_ms, payload) VALUES (" + std::to_string(kNow - 4 * 60'000) + ", 'not json')";
    EXPECT_EQ(sqlite3_exec(raw, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
  }
  log::Capture cap;
  auto r = call("{}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Recalled 4 snapshots from 22:03 to 22:13.");
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->error, "");
  const auto& d = r->data;
  EXPECT_EQ(d["from_ms"], kNow - 600'000);
  EXPECT_EQ(d["to_ms"], kNow);
  EXPECT_EQ(d["requested_clamped"], Json::parse(R"({"limit":{"clamped":false,"original":12,"value":12},
    "minutes_ago":{"clamped":false,"original":5,"value":5},"minutes_window":{"clamped":false,"original":10,"value":10}})"));
  ASSERT_EQ(d["snapshots"].size(), 4u);
  EXPECT_EQ(d["snapshots"][0], Json::parse(R"j({"ago_seconds":59,"foreground":"chrome.exe (browser)","label":"59s ago",
    "last_action":"app.open \u2192 ok","recent_file":"report.docx","taken_ms":1699999940100,"tabs_total":7,
    "tabs_preview":[{"title":"tab 0","url":"https://mail.example/inbox (\u2026)"},{"title":"tab 1","url":" (\u2026)"},
      {"title":"tab 2","url":""},{"title":"tab 3","url":"https://site/3"},{"title":"tab 4","url":"https://site/4"}]})j"));
  EXPECT_EQ(d["snapshots"][1]["last_action"], "ui.click \u2192 fail");
  EXPECT_EQ(d["snapshots"][1]["label"], "2m ago");
  EXPECT_EQ(d["snapshots"][2], Json::parse(R"({"ago_seconds":180,"foreground":null,"label":"3m ago","last_action":null,
    "recent_file":null,"taken_ms":1699999820000,"tabs_preview":[],"tabs_total":0})"));
  EXPECT_EQ(d["snapshots"][3]["foreground"], nullptr);
  EXPECT_EQ(d["snapshots"][3]["tabs_total"], 0);
  EXPECT_TRUE(cap.contains("INFO ostrel::memory: memory.recall window=1699999400000..1700000000000 limit=12"));
  EXPECT_TRUE(cap.contains("INFO ostrel::memory: memory.recall: returned 4 snapshot(s)"));
}

TEST_F(MemoryRecallTest, AgeLabelsAcrossTheUnits) {
  for (std::int64_t age : {59'900, 60'000, 3'600'000, 3'660'000}) seed(kNow - age, Snapshot{});
  struct Case {
    const char* args;  // each window holds two of the rows
    const char* labels[2];
  };
  const Case cases[] = {{R"({"minutes_ago":0,"minutes_window":2})", {"59s ago", "1m ago"}},
                        {R"({"minutes_ago":60,"minutes_window":2})", {"1h ago", "1h1m ago"}}};
  for (const auto& c : cases) {
    auto r = call(c.args);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->data["snapshots"].size(), 2u) << c.args;
    for (std::size_t i = 0; i < 2; ++i) EXPECT_EQ(r->data["snapshots"][i]["label"], c.labels[i]) << c.args;
  }
}

TEST_F(MemoryRecallTest, WindowEdgesAndEmptyWindow) {
  seed(kNow - 3 * 3'600'000, Snapshot{});  // older than any window
  auto r = call(R"({"minutes_ago":90,"minutes_window":1,"limit":1})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data["from_ms"], kNow - 3'600'000 - 30'000);
  EXPECT_EQ(r->data["to_ms"], kNow - 3'600'000 + 30'000);
  EXPECT_EQ(r->data["requested_clamped"]["minutes_ago"], Json::parse(R"({"clamped":true,"original":90,"value":60})"));
  EXPECT_EQ(r->summary,
            "No snapshots in the 21:12\u201321:13 window (the local history goes back at most 60 minutes).");
  EXPECT_TRUE(r->data["snapshots"].empty());

  auto now_window = call(R"({"minutes_ago":0})");
  ASSERT_TRUE(now_window);
  EXPECT_EQ(now_window->data["to_ms"], kNow);

  seed(kNow - 1000, Snapshot{});
  auto one = call("{}");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->summary, "Recalled 1 snapshot from 22:03 to 22:13.");
}

TEST_F(MemoryRecallTest, FailuresBecomeToolErrors) {
  auto bad = call(R"({"minutes_window":-3})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), tools::ToolError::bad_params("memory.recall: minutes_window must be non-negative; got -3"));
  MemoryRecallTool broken({"memory.recall", "d"}, std::make_shared<testing::RecordingStore>("disk I/O error"));
  tools::ToolContext ctx;
  auto r = kit::run_sync(broken.call(Json::object(), ctx));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "external error: read snapshots: disk I/O error");
}

}  // namespace
}  // namespace ostrel::actuator::memory
