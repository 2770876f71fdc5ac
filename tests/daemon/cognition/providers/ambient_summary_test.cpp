#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "daemon/cognition/providers/ambient_recent.hpp"

namespace ostrel::context_providers::ambient_recent {
namespace {

using K = ambient::AmbientEventKind;
using ambient::AmbientEvent;

AmbientEvent fg(std::uint64_t ts, std::string name) { return {ts, K::ForegroundChanged{std::move(name), "app", {}}}; }
AmbientEvent tool(std::uint64_t ts, std::string name) { return {ts, K::ToolDispatched{std::move(name), true, ""}}; }
AmbientEvent clip(std::uint64_t ts, std::optional<std::string> host) { return {ts, K::ClipboardChanged{3, "abc", host}}; }
AmbientEvent note(std::uint64_t ts) { return {ts, K::NoteAdded{"n1", "milk"}}; }

struct SummaryCase {
  const char* what;
  std::vector<AmbientEvent> events;
  std::string expected;
};

void PrintTo(const SummaryCase& c, std::ostream* os) { *os << c.what; }

class SummaryTest : public ::testing::TestWithParam<SummaryCase> {};

TEST_P(SummaryTest, Renders) { EXPECT_EQ(summary(GetParam().events), GetParam().expected); }

std::vector<AmbientEvent> many_tools() {
  std::vector<AmbientEvent> v;
  std::uint64_t t = 1;
  for (int i = 0; i < 2; ++i) v.push_back(tool(t++, "app.open"));
  for (int i = 0; i < 2; ++i) v.push_back(tool(t++, "zeta"));
  for (int i = 0; i < 2; ++i) v.push_back(tool(t++, "file.read"));
  v.push_back(tool(t++, "draw.line"));
  for (int i = 0; i < 5; ++i) v.push_back(tool(t++, "media.play"));
  return v;
}

INSTANTIATE_TEST_SUITE_P(
    Parts, SummaryTest,
    ::testing::Values(
        SummaryCase{"no events", {}, ""},
        SummaryCase{"one event of another kind", {{5, K::SessionStart{}}}, "Recent activity (last 10m): 1 event."},
        SummaryCase{"foreground repeats and the last four",
                    {fg(1, "A"), fg(2, "A"), fg(3, "B"), fg(4, "A"), fg(5, "C"), fg(6, "D"), fg(7, "E")},
                    "Recent activity (last 10m): 7 events; fg=A→C→D→E."},
        SummaryCase{"time order, equal times keep their order",
                    {fg(9, "Last.exe"), fg(3, "First.exe"), fg(5, "Mid1.exe"), fg(5, "Mid2.exe")},
                    "Recent activity (last 10m): 4 events; fg=First.exe→Mid1.exe→Mid2.exe→Last.exe."},
        SummaryCase{"tools by count, then name", many_tools(),
                    "Recent activity (last 10m): 12 events; tools=media.play(5),app.open(2),file.read(2),zeta(2)."},
        SummaryCase{"clipboard hosts, first three distinct",
                    {clip(1, "x"), clip(2, std::nullopt), clip(3, "y"), clip(4, "x"), clip(5, "z"), clip(6, "w")},
                    "Recent activity (last 10m): 6 events; clip=x,y,z."},
        SummaryCase{"all parts in order",
                    {note(1), clip(2, "github.com"), tool(3, "app.open"), fg(4, "Code.exe"), fg(5, "chrome.exe"),
                     note(6)},
                    "Recent activity (last 10m): 6 events; fg=Code.exe→chrome.exe; tools=app.open(1); "
                    "clip=github.com; notes+=2."}));

TEST(AmbientSummary, CutAt400BytesOnACharacterBoundary) {
  const std::string prefix = "Recent activity (last 10m): 1 event; fg=";
  ASSERT_EQ(prefix.size(), 40u);
  // 400 bytes with the final ".": whole.
  const std::string exact(359, 'a');
  EXPECT_EQ(summary({fg(1, exact)}), prefix + exact + ".");
  // 401 bytes: the first 400 kept, "…" appended.
  EXPECT_EQ(summary({fg(1, exact + "a")}), prefix + exact + "a" + "…");
  // A 3-byte character across the 400-byte mark is left out whole.
  const std::string straddling = std::string(358, 'b') + "€";
  EXPECT_EQ(summary({fg(1, straddling)}), prefix + std::string(358, 'b') + "…");
}

}  // namespace
}  // namespace ostrel::context_providers::ambient_recent
