#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/world_model/sqlite.hpp"
#include "tests/support/recording_store.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/memory/ambient.hpp"

namespace ostrel::actuator {
namespace {

using tools::Json;
using K = ::ostrel::ambient::AmbientEventKind;
using Event = ::ostrel::ambient::AmbientEvent;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kMin = 60'000;

tools::ToolSpec spec_named(std::string name) {
  tools::ToolSpec spec;
  spec.name = std::move(name);
  return spec;
}

TEST(U64Arg, ReadsAndClamps) {
  struct Case {
    const char* args;
    const char* key;
    std::uint32_t def, max;
    ClampedArg want;
  };
  const Case cases[] = {
      {"{}", "minutes_ago", 60, 1440, {60, 60, false}},
      {R"({"minutes_ago":5000})", "minutes_ago", 60, 1440, {1440, 5000, true}},
      {R"({"minutes_ago":90.9})", "minutes_ago", 60, 1440, {90, 90, false}},
      {R"({"minutes_ago":1e3})", "minutes_ago", 60, 1440, {1000, 1000, false}},
      {R"({"minutes_ago":4294967296})", "minutes_ago", 60, 1440, {1440, 1440, false}},
      {R"({"limit":0})", "limit", 40, 200, {1, 0, true}},
      {R"({"minutes_ago":0})", "minutes_ago", 60, 1440, {0, 0, false}},
  };
  for (const auto& c : cases) {
    auto r = u64_arg(Json::parse(c.args), c.key, c.def, c.max);
    ASSERT_TRUE(r) << c.args;
    EXPECT_EQ(*r, c.want) << c.args;
  }
  const std::pair<const char*, const char*> errors[] = {
      {R"({"minutes_ago":-1})", "ambient.recall: minutes_ago must be non-negative; got -1"},
      {R"({"minutes_ago":"30"})", R"(ambient.recall: minutes_ago must be a number; got "30")"},
      {R"({"minutes_ago":[1]})", "ambient.recall: minutes_ago must be a number; got [1]"},
      {R"({"minutes_ago":-0.5})", "ambient.recall: minutes_ago must be a finite non-negative number; got -0.5"},
  };
  for (const auto& [args, error] : errors) {
    auto r = u64_arg(Json::parse(args), "minutes_ago", 60, 1440);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), error);
  }
}

class AmbientToolsTest : public ::testing::Test {
 protected:
  AmbientToolsTest() {
    kit::set_clock(clock);
    auto pool = world_model::open_database_at(db());
    EXPECT_TRUE(pool);
    store = std::make_shared<world_model::SqliteStore>(*pool);
  }
  ~AmbientToolsTest() override { kit::set_clock(nullptr); }

  std::filesystem::path db() const { return dir.path() / "ostrel.db"; }
  void seed(const Event& e) { ASSERT_TRUE(kit::run_sync(store->insert_ambient(e))); }
  void seed_raw(std::int64_t ts, const char* kind, const char* payload) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO ambient_events(ts_ms, kind, payload) VALUES (?, ?, ?)", -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, ts);
    sqlite3_bind_text(st, 2, kind, -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, payload, -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
    sqlite3_finalize(st);
    sqlite3_close(raw);
  }
  template <class T>
  tools::ToolResult call(const char* args) {
    T tool(spec_named("t"), store);
    tools::ToolContext ctx;
    return kit::run_sync(tool.call(Json::parse(args), ctx));
  }
  std::int64_t rows() {
    return static_cast<std::int64_t>(kit::run_sync(store->query_ambient(0, INT64_MAX, std::nullopt, 1000))->size());
  }

  testing::TempDir dir;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(kNow);
  std::shared_ptr<world_model::SqliteStore> store;
};

using ambient::AmbientPurgeTool;
using ambient::AmbientRecallTool;
using ambient::AmbientSummaryTool;

TEST_F(AmbientToolsTest, RecallListsEventsNewestFirstWithCorruptRowsMarked) {
  seed({kNow - 10 * kMin, K::ClipboardChanged{5, "hello", std::nullopt}});
  seed({kNow - 5 * kMin, K::ToolDispatched{"app.open", true, "opened"}});
  seed_raw(kNow - kMin, "clipboard_changed", "{broken");
  seed({kNow - 2 * 3'600'000, K::SessionStart{}});  // outside the default hour
  log::Capture cap;
  auto r = call<AmbientRecallTool>("{}");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Recalled 3 events from the last 60 minutes.");
  EXPECT_EQ(r->data, Json::parse(R"({"events":[
      {"kind":{"_corrupt":true,"type":"clipboard_changed"},"ts_ms":1699999940000},
      {"kind":{"ok":true,"summary":"opened","tool":"app.open","type":"tool_dispatched"},"ts_ms":1699999700000},
      {"kind":{"byte_len":5,"host":null,"redacted_preview":"hello","type":"clipboard_changed"},"ts_ms":1699999400000}],
    "from_ms":1699996400000,
    "requested_clamped":{"limit":{"clamped":false,"original":40,"value":40},"minutes_ago":{"clamped":false,"original":60,"value":60}},
    "to_ms":1700000000000})"));
  EXPECT_TRUE(cap.contains("INFO ostrel::ambient: ambient.recall window=1699996400000..1700000000000 limit=40 kinds=*"));
  EXPECT_TRUE(cap.contains("INFO ostrel::ambient: ambient.recall: returned 3 events"));
}

TEST_F(AmbientToolsTest, RecallKindFilterAndLimits) {
  for (int i = 1; i <= 3; ++i) seed({static_cast<std::uint64_t>(kNow - i * 1000), K::ClipboardChanged{1, "x", std::nullopt}});
  seed({kNow - 500, K::NoteAdded{"n", "p"}});
  struct Case {
    const char* args;
    std::size_t events;
    const char* logged_kinds;
  };
  const Case cases[] = {
      {R"({"kinds":["clipboard_changed","clipboard_changed"]})", 3, "kinds=clipboard_changed"},
      {R"({"kinds":["note_added","clipboard_changed"]})", 4, "kinds=note_added,clipboard_changed"},
      {R"({"kinds":[]})", 4, "kinds="},
      {R"({"kinds":null,"limit":0})", 1, "kinds=*"},
  };
  for (const auto& c : cases) {
    log::Capture cap;
    auto r = call<AmbientRecallTool>(c.args);
    ASSERT_TRUE(r) << c.args;
    EXPECT_EQ(r->data["events"].size(), c.events) << c.args;
    bool logged = false;
    for (const auto& l : cap.lines()) logged |= l.ends_with(c.logged_kinds) && l.find("window=") != std::string::npos;
    EXPECT_TRUE(logged) << c.args;
  }
  auto one = call<AmbientRecallTool>(R"({"minutes_ago":1,"limit":1})");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->summary, "Recalled 1 event from the last 1 minute.");
}

TEST_F(AmbientToolsTest, RecallArgumentErrors) {
  const std::string tags =
      "session_start, session_end, foreground_changed, clipboard_changed, browser_navigated, tool_dispatched, "
      "note_added, file_touched, assistant_spoke, user_spoke";
  const std::pair<const char*, std::string> cases[] = {
      {R"({"kinds":"clipboard_changed"})", "ambient.recall: kinds must be an array"},
      {R"({"kinds":[1]})", "ambient.recall: kinds entries must be strings"},
      {R"({"kinds":["Clipboard_changed"]})", "ambient.recall: unknown kind \"Clipboard_changed\". Allowed: " + tags},
      {R"({"kinds":["a\"b"]})", "ambient.recall: unknown kind \"a\\\"b\". Allowed: " + tags},
      {R"({"minutes_ago":-1})", "ambient.recall: minutes_ago must be non-negative; got -1"},
  };
  for (const auto& [args, error] : cases) {
    auto r = call<AmbientRecallTool>(args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), tools::ToolError::bad_params(error)) << args;
  }
}

TEST_F(AmbientToolsTest, SummaryDigestsReadableEvents) {
  seed({kNow - 20 * kMin, K::ForegroundChanged{"excel.exe", "app", std::nullopt}});
  seed({kNow - 10 * kMin, K::ForegroundChanged{"chrome.exe", "browser", std::nullopt}});
  seed({kNow - 5 * kMin, K::ClipboardChanged{3, "x", "example.com"}});
  seed_raw(kNow - kMin, "tool_dispatched", "not json");
  log::Capture cap;
  auto r = call<AmbientSummaryTool>(R"({"minutes_ago":30})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Summarised 3 events across 2 apps.");
  EXPECT_EQ(r->data["event_count"], 3);
  EXPECT_EQ(r->data["apps"], Json::parse(R"([{"name":"chrome.exe","segments_count":1,"total_seconds":600},
    {"name":"excel.exe","segments_count":1,"total_seconds":600}])"));
  EXPECT_EQ(r->data["to_ms"], kNow);
  EXPECT_TRUE(cap.contains("INFO ostrel::ambient: ambient.summary window=1699998200000..1700000000000 (last 30 min)"));
  EXPECT_TRUE(cap.contains("INFO ostrel::ambient: ambient.summary: apps=2 hosts=1 tools=0 notes=0"));
}

// A day of 2,000 events: the digest keeps to the 500 newest, and its data says which stretch that is, so that the
// morning's app missing from it is not taken for a morning without it.
TEST_F(AmbientToolsTest, ASummaryCutByItsLimitSaysWhichStretchItCovers) {
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db().c_str(), &raw), SQLITE_OK);
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(raw, "INSERT INTO ambient_events(ts_ms, kind, payload) VALUES (?, ?, ?)", -1, &st, nullptr);
    for (int i = 0; i < 2000; ++i) {
      // Excel through the morning, Chrome for the last 500 events, one a minute.
      const std::int64_t ts = kNow - (2000 - i) * kMin / 2;
      const Event e{static_cast<std::uint64_t>(ts),
                    K::ForegroundChanged{i < 1500 ? "excel.exe" : "chrome.exe", "app", std::nullopt}};
      const auto text = e.to_json_text();
      sqlite3_bind_int64(st, 1, ts);
      sqlite3_bind_text(st, 2, "foreground_changed", -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(st, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      ASSERT_EQ(sqlite3_step(st), SQLITE_DONE);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  auto r = call<AmbientSummaryTool>(R"({"minutes_ago":1440})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Summarised 500 events across 1 app.");
  EXPECT_EQ(r->data["event_limit_reached"], true);
  EXPECT_EQ(r->data["covers_from_ms"], kNow - 500 * kMin / 2);
  EXPECT_EQ(r->data["covers_to_ms"], kNow);

  // Under the limit the digest covers the whole window asked for.
  auto hour = call<AmbientSummaryTool>(R"({"minutes_ago":60})");
  ASSERT_TRUE(hour);
  EXPECT_EQ(hour->data["event_count"], 120);
  EXPECT_EQ(hour->data["event_limit_reached"], false);
  EXPECT_EQ(hour->data["covers_from_ms"], kNow - 60 * kMin);
  EXPECT_EQ(hour->data["covers_to_ms"], kNow);
}

TEST_F(AmbientToolsTest, SummaryOfAnEmptyWindow) {
  auto r = call<AmbientSummaryTool>("{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "No ambient activity in the last 60 minutes.");
  EXPECT_EQ(r->data["from_ms"], kNow);
  EXPECT_EQ(r->data["to_ms"], kNow);
  EXPECT_EQ(r->data["event_count"], 0);
  auto bad = call<AmbientSummaryTool>(R"({"minutes_ago":"x"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(ambient.recall: minutes_ago must be a number; got "x")");
}

TEST_F(AmbientToolsTest, PurgeByAgeOrEverything) {
  struct Step {
    const char* args;
    std::int64_t seeded_ago_ms[3];  // rows added before the call (0 = none)
    const char* summary;
    const char* data;
    std::int64_t rows_left;
  };
  const Step steps[] = {
      {"{}", {0, 0, 0}, "No ambient events to purge.", R"({"older_than_minutes":null,"removed":0})", 0},
      {R"({"older_than_minutes":60})", {30 * kMin, 90 * kMin, 61 * kMin}, "Purged 2 ambient events older than 60 minutes.",
       R"({"older_than_minutes":60,"removed":2})", 1},
      {R"({"older_than_minutes":1})", {0, 0, 0}, "Purged 1 ambient event older than 1 minute.",
       R"({"older_than_minutes":1,"removed":1})", 0},
      {R"({"older_than_minutes":5})", {kMin, 0, 0}, "No ambient events older than 5 minutes to purge.",
       R"({"older_than_minutes":5,"removed":0})", 1},
      {R"({"older_than_minutes":0})", {2, 0, 0}, "Purged 2 ambient events older than 0 minutes.",
       R"({"older_than_minutes":0,"removed":2})", 0},
      {R"({"older_than_minutes":9223372036854775807})", {kMin, 0, 0}, "No ambient events older than 9223372036854775807 minutes to purge.",
       R"({"older_than_minutes":9223372036854775807,"removed":0})", 1},
      {"{}", {kMin, 0, 0}, "Purged 2 ambient events (all history).", R"({"older_than_minutes":null,"removed":2})", 0},
  };
  for (const auto& s : steps) {
    for (auto ago : s.seeded_ago_ms) {
      if (ago) seed({static_cast<std::uint64_t>(kNow - ago), K::SessionEnd{}});
    }
    auto r = call<AmbientPurgeTool>(s.args);
    ASSERT_TRUE(r) << s.args;
    EXPECT_EQ(r->summary, s.summary) << s.args;
    EXPECT_EQ(r->data, Json::parse(s.data)) << s.args;
    EXPECT_EQ(rows(), s.rows_left) << s.args;
  }
}

TEST_F(AmbientToolsTest, PurgeArgumentAndStoreErrors) {
  seed({kNow - kMin, K::SessionEnd{}});
  const std::pair<const char*, const char*> cases[] = {
      {R"({"older_than_minutes":-5})", "ambient.purge: older_than_minutes must be non-negative"},
      {R"({"older_than_minutes":1.5})", "ambient.purge: older_than_minutes must be an integer"},
      {R"({"older_than_minutes":9223372036854775808})", "ambient.purge: older_than_minutes must be an integer"},
      {R"({"older_than_minutes":"60"})", "ambient.purge: older_than_minutes must be a number"},
  };
  for (const auto& [args, error] : cases) {
    auto r = call<AmbientPurgeTool>(args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error(), tools::ToolError::bad_params(error)) << args;
  }
  EXPECT_EQ(rows(), 1);  // nothing was deleted

  auto broken = std::make_shared<testing::RecordingStore>("database is locked");
  tools::ToolContext ctx;
  auto purge = kit::run_sync(AmbientPurgeTool(spec_named("ambient.purge"), broken).call(Json::object(), ctx));
  EXPECT_EQ(purge.error().text(), "external error: purge ambient: database is locked");
  auto recall = kit::run_sync(AmbientRecallTool(spec_named("ambient.recall"), broken).call(Json::object(), ctx));
  EXPECT_EQ(recall.error().text(), "external error: read ambient: database is locked");
  auto summary = kit::run_sync(AmbientSummaryTool(spec_named("ambient.summary"), broken).call(Json::object(), ctx));
  EXPECT_EQ(summary.error().text(), "external error: read ambient: database is locked");
}

}  // namespace
}  // namespace ostrel::actuator
