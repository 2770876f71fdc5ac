#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/status_fixture.hpp"
#include "daemon/tools/system/process_list.hpp"
#include "daemon/tools/system/status_cache.hpp"

namespace ostrel::actuator::process_list {
namespace {

using Figures = platform::sim::SimProcesses::Figures;
using tools::Json;

class ProcessList : public testing::StatusTest {
 protected:
  ProcessList() {
    desktop->processes->set_processor_count(8);
    desktop->processes->start(100, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe",
                              Figures{1.0, 0, std::uint64_t{512} << 20});
    desktop->processes->start(200, "C:\\Windows\\explorer.exe", Figures{0.25, 0, std::uint64_t{90} << 20});
    desktop->processes->start(300, "C:\\tools\\idle.exe", Figures{0, 0, std::uint64_t{3} << 20});
  }
  // A call whose cold window the test steps: `during` runs while the call sleeps, then the clock moves 120 ms.
  tools::ToolOutput cold_call(const Json& params, const std::function<void()>& during = {}) {
    auto pending = std::async(std::launch::async, [&] { return kit::run_sync(tool.call(params, ctx)); });
    while (clock->sleepers() == 0) std::this_thread::yield();
    if (during) during();
    clock->advance(std::chrono::milliseconds(120));
    auto r = pending.get();
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : tools::ToolOutput{};
  }
  tools::ToolOutput warm_call(const Json& params) {
    auto r = kit::run_sync(tool.call(params, ctx));
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_EQ(clock->sleepers(), 0u);
    return r ? *r : tools::ToolOutput{};
  }
  ProcessListTool tool{tools::ToolSpec{"process.list", "", Json::object(), false}};
  tools::ToolContext ctx;
};

TEST_F(ProcessList, ColdWindowMeasuresOverItsOwnHundredTwentyMilliseconds) {
  log::Capture logs;
  const auto out = cold_call(Json::object(), [&] {
    desktop->processes->remove(200);                                     // exits between the readings
    desktop->processes->start(400, "C:\\new.exe", Figures{1.0, 0, 1});   // starts after the first reading
  });
  EXPECT_TRUE(logs.contains("process.list cache=miss elapsed_ms=120 pids="));
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::process: process.list returned=3 top=10"));
  EXPECT_EQ(out.summary, "Top: chrome 12% cpu, 512 MB");
  ASSERT_EQ(out.data["count"], 3) << out.data.dump();
  EXPECT_EQ(out.data["processes"][0], (Json{{"pid", 100}, {"exe", "chrome"}, {"cpu_pct", 12.5}, {"ws_mb", 512}}));
  for (const auto& row : out.data["processes"]) {
    EXPECT_NE(row["pid"], 200);
    EXPECT_NE(row["pid"], 400);
    EXPECT_NE(row["pid"], 0);
  }
  // The file holds the second reading.
  auto stored = status_cache::decode_process_sample(testing::read_file(cache_dir() / "process_sample.bin"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->unix_ms, static_cast<std::uint64_t>(clock->now_ms()));
}

TEST_F(ProcessList, StoredReadingServesBetweenFiftyMillisecondsAndThirtySeconds) {
  (void)cold_call(Json::object());
  // Explorer has run 0.25 processors for 120 ms so far and takes two from here.
  desktop->processes->set_figures(200, Figures{2.0, 300'000, std::uint64_t{90} << 20});
  clock->advance(std::chrono::milliseconds(10'000));
  log::Capture logs;
  const auto warm = warm_call(Json::object());
  EXPECT_TRUE(logs.contains("process.list cache=hit age_ms=10000 pids=4"));
  EXPECT_EQ(warm.data["processes"][0]["exe"], "explorer");
  EXPECT_EQ(warm.data["processes"][0]["cpu_pct"], 25.0);

  clock->advance(std::chrono::milliseconds(20));
  logs.clear();
  (void)cold_call(Json::object());
  EXPECT_TRUE(logs.contains("process.list cache=stale age_ms=20"));

  clock->advance(std::chrono::milliseconds(31'000));
  logs.clear();
  (void)cold_call(Json::object());
  EXPECT_TRUE(logs.contains("process.list cache=stale age_ms=31000"));
}

TEST_F(ProcessList, AFreshSampleWithoutEntriesTakesTheColdWindow) {
  testing::write_file(cache_dir() / "process_sample.bin",
                      status_cache::encode_process_sample({static_cast<std::uint64_t>(clock->now_ms()) - 1'000, {}}));
  const auto out = cold_call(Json::object());
  EXPECT_EQ(out.data["count"], 4) << "three processes and the program itself";
}

TEST_F(ProcessList, TopIsClampedAndOnlyAPlainIntegerCounts) {
  for (std::uint32_t pid = 1000; pid < 1035; ++pid)
    desktop->processes->start(pid, "C:\\w\\worker.exe", Figures{0.01, 0, 1});
  struct Case {
    Json params;
    std::size_t rows;
  };
  const Case cases[] = {{Json::object(), 10}, {Json{{"top", 0}}, 1},    {Json{{"top", 31}}, 30},
                        {Json{{"top", 3}}, 3}, {Json{{"top", "5"}}, 10}, {Json{{"top", 5.0}}, 10},
                        {Json{{"top", -1}}, 10}, {Json::array(), 10}};
  bool first = true;
  for (const auto& c : cases) {
    clock->advance(std::chrono::milliseconds(1'000));
    const auto out = first ? cold_call(c.params) : warm_call(c.params);
    first = false;
    EXPECT_EQ(out.data["count"], c.rows) << c.params.dump();
    EXPECT_EQ(out.data["processes"].size(), c.rows) << c.params.dump();
  }
}

TEST_F(ProcessList, RowsSortByCpuThenWorkingSet) {
  CpuSample before{{1, 0}, {2, 0}, {3, 0}};
  CpuSample after{{1, 10'000}, {2, 10'000}, {3, 50'000}};
  desktop->processes->start(1, "C:\\a\\small.exe", Figures{0, 0, std::uint64_t{1} << 20});
  desktop->processes->start(2, "C:\\a\\big.exe", Figures{0, 0, std::uint64_t{9} << 20});
  desktop->processes->start(3, "C:\\a\\busy.exe", Figures{0, 0, 0});
  auto rows = build_rows(after, before, 10, 1);
  std::stable_sort(rows.begin(), rows.end(), [](const ProcessRow& a, const ProcessRow& b) {
    return a.cpu_pct != b.cpu_pct ? a.cpu_pct > b.cpu_pct : a.ws_mb > b.ws_mb;
  });
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].exe, "busy");
  EXPECT_FLOAT_EQ(rows[0].cpu_pct, 50.0f);
  EXPECT_EQ(rows[1].exe, "big");
  EXPECT_EQ(rows[2].exe, "small");
  // No previous entry, a zero interval, a refused process, a path that cannot be read.
  EXPECT_TRUE(build_rows(after, {}, 10, 1).empty());
  EXPECT_FLOAT_EQ(build_rows({{3, 5}}, {{3, 0}}, 0, 1).at(0).cpu_pct, 0.0f);
  desktop->processes->refuse(2, 5);
  EXPECT_TRUE(build_rows({{2, 5}}, {{2, 0}}, 10, 1).empty());
  desktop->processes->set_image(3, u"");
  EXPECT_EQ(build_rows({{3, 5}}, {{3, 0}}, 10, 1).at(0).exe, "?");
}

TEST_F(ProcessList, CpuShowsOneDecimalInTheDataAndNoneInTheSummary) {
  desktop->processes->set_processor_count(1);
  desktop->processes->set_figures(100, Figures{0.1264, 0, std::uint64_t{512} << 20});
  desktop->processes->set_figures(200, Figures{0, 0, 0});
  const auto out = cold_call(Json::object());
  EXPECT_EQ(out.summary, "Top: chrome 13% cpu, 512 MB");
  EXPECT_EQ(out.data["processes"][0]["cpu_pct"], 12.6);
}

TEST_F(ProcessList, NamesLoseOnlyTheirLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\x\\chrome.exe", "chrome"}, {"C:\\x\\a.b.c", "a.b"}, {"C:\\x\\.hidden", ".hidden"},
      {"C:\\x\\..", ".."},             {"C:\\x\\noext", "noext"}, {"C:\\x\\", "?"}, {"plain.exe", "plain"}};
  for (const auto& [path, name] : cases) EXPECT_EQ(exe_stem(path), name) << path;
}

TEST_F(ProcessList, AFailedEnumerationListsNothingAndTouchesNoFile) {
  desktop->processes->fail_enumeration(5);
  const auto out = warm_call(Json::object());
  EXPECT_EQ(out.summary, "No processes sampled.");
  EXPECT_EQ(out.data, (Json{{"count", 0}, {"processes", Json::array()}}));
  EXPECT_FALSE(std::filesystem::exists(cache_dir() / "process_sample.bin"));
}

TEST_F(ProcessList, AtMostTwoThousandFortyEightIdsAreConsidered) {
  for (std::uint32_t pid = 10'000; pid < 12'100; ++pid) desktop->processes->set_image_text(pid, "C:\\p.exe");
  const auto ids = enum_pids();
  EXPECT_LE(ids.size(), 2048u);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), 0u), 0);
  EXPECT_EQ(ids.size(), 2047u) << "the first slot held the idle process, id 0";
}

}  // namespace
}  // namespace ostrel::actuator::process_list
