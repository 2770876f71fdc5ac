#include <gtest/gtest.h>

#include "core/ambient/summarize.hpp"

namespace ostrel::ambient::summarize {
namespace {

using K = AmbientEventKind;
using Json = nlohmann::json;
constexpr std::uint64_t T = 1'000'000;

AmbientEvent fg(std::uint64_t ts, std::string name, std::string kind = "app") {
  return {ts, K::ForegroundChanged{std::move(name), std::move(kind), std::nullopt}};
}

TEST(Digest, NoEventsGivesEmptyListsAtNow) {
  EXPECT_EQ(digest({}, T), Json::parse(R"({"apps":[],"browser_hosts":[],"clipboard_count":0,"clipboard_hosts":[],
    "event_count":0,"files_touched":[],"foreground_segments":[],"from_ms":1000000,"notes_added":0,"to_ms":1000000,"tools":[]})"));
}

TEST(Digest, ForegroundSegmentsAndDwell) {
  // Given newest first, as the store returns them.
  auto d = digest({fg(T + 3500, "A.exe"), fg(T + 1000, "B.exe", "browser"), fg(T, "A.exe")}, T + 4000);
  EXPECT_EQ(d["foreground_segments"], Json::parse(R"([
    {"duration_seconds":1,"end_ms":1001000,"kind":"app","process_name":"A.exe","start_ms":1000000},
    {"duration_seconds":2,"end_ms":1003500,"kind":"browser","process_name":"B.exe","start_ms":1001000},
    {"duration_seconds":0,"end_ms":1004000,"kind":"app","process_name":"A.exe","start_ms":1003500}])"));
  // A sums to 1500 ms: one whole second, from the summed milliseconds.
  EXPECT_EQ(d["apps"], Json::parse(R"([{"name":"B.exe","segments_count":1,"total_seconds":2},
    {"name":"A.exe","segments_count":2,"total_seconds":1}])"));
  EXPECT_EQ(d["from_ms"], T);
  EXPECT_EQ(d["to_ms"], T + 4000);
  EXPECT_EQ(d.dump().find("\"apps\""), 1u);  // keys come in byte order
}

TEST(Digest, SingleSegmentRunsToNowAndFutureEventsClampToZero) {
  auto one = digest({fg(T - 90000, "x.exe")}, T);
  EXPECT_EQ(one["apps"], Json::parse(R"([{"name":"x.exe","segments_count":1,"total_seconds":90}])"));
  EXPECT_EQ(one["foreground_segments"][0]["end_ms"], T);

  auto future = digest({fg(T + 5000, "y.exe")}, T);
  EXPECT_EQ(future["foreground_segments"][0]["duration_seconds"], 0);
  EXPECT_EQ(future["foreground_segments"][0]["end_ms"], T);
  EXPECT_EQ(future["to_ms"], T + 5000);
}

TEST(Digest, EqualTotalsAndCountsSortByName) {
  auto d = digest({fg(T, "b.exe"), fg(T + 1000, "a.exe"), fg(T + 2000, "c.exe")}, T + 3000);
  EXPECT_EQ(d["apps"][0]["name"], "a.exe");
  EXPECT_EQ(d["apps"][1]["name"], "b.exe");
  EXPECT_EQ(d["apps"][2]["name"], "c.exe");
}

TEST(Digest, CountsHostsToolsNotesAndFiles) {
  std::vector<AmbientEvent> events = {
      {T + 9, K::ClipboardChanged{1, "x", "b.com"}},
      {T + 8, K::ClipboardChanged{1, "x", std::nullopt}},
      {T + 7, K::ClipboardChanged{1, "x", "a.com"}},
      {T + 6, K::ClipboardChanged{1, "x", "b.com"}},
      {T + 5, K::BrowserNavigated{"news.site", "t", std::nullopt}},
      {T + 5, K::BrowserNavigated{"news.site", "t2", "x"}},
      {T + 4, K::ToolDispatched{"zeta", true, ""}},
      {T + 4, K::ToolDispatched{"alpha", false, ""}},
      {T + 4, K::ToolDispatched{"alpha", true, ""}},
      {T + 4, K::ToolDispatched{"zeta", false, ""}},
      {T + 4, K::ToolDispatched{"only.fails", false, ""}},
      {T + 3, K::NoteAdded{"1", "p"}},
      {T + 2, K::FileTouched{"z.txt", "read"}},
      {T + 2, K::FileTouched{"a.txt", "write"}},
      {T + 2, K::FileTouched{"a.txt", "read"}},
      {T + 2, K::FileTouched{"a.txt", "write"}},
      {T + 1, K::SessionStart{}},
      {T + 1, K::SessionEnd{}},
      {T + 1, K::AssistantSpoke{"a"}},
      {T + 1, K::UserSpoke{"u"}},
  };
  auto d = digest(events, T + 10);
  EXPECT_EQ(d["clipboard_count"], 4);
  EXPECT_EQ(d["clipboard_hosts"], Json::parse(R"(["b.com","a.com"])"));
  EXPECT_EQ(d["browser_hosts"], Json::parse(R"(["news.site"])"));
  EXPECT_EQ(d["tools"], Json::parse(R"([{"count":2,"fail_count":1,"name":"alpha"},{"count":2,"fail_count":1,"name":"zeta"},
    {"count":1,"fail_count":1,"name":"only.fails"}])"));
  EXPECT_EQ(d["notes_added"], 1);
  EXPECT_EQ(d["files_touched"], Json::parse(R"([{"name":"a.txt","ops":["write","read"]},{"name":"z.txt","ops":["read"]}])"));
  EXPECT_EQ(d["event_count"], events.size());
  EXPECT_TRUE(d["apps"].empty());
  EXPECT_EQ(d["from_ms"], T + 1);
}

}  // namespace
}  // namespace ostrel::ambient::summarize
