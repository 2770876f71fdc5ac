#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/providers/world.hpp"

namespace ostrel::context_providers::world {
namespace {

using world_model::ForegroundWindow;
using world_model::LastAction;
using world_model::Snapshot;
using world_model::TabInfo;

class WorldJson : public testing::SimTest {};

TEST_F(WorldJson, EmptySnapshotHasNullsAndTheScreenOnly) {
  EXPECT_EQ(snapshot_json(Snapshot{}),
            R"({"browser_attached":false,"foreground":null,"last_action":null,)"
            R"("screen":{"height":1080,"origin":[0,0],"width":1920},"tabs":[]})");
}

TEST_F(WorldJson, ForegroundRectLastActionAndTabs) {
  desktop->windowing->set_virtual_screen({-1920, -200, 3840, 1280});
  desktop->windowing->put_window(42, {10, 20, 810, 620});
  Snapshot s;
  s.foreground = ForegroundWindow{"notepad.exe", 42};
  s.last_action = LastAction{"app.open", {{"appName", "notepad"}}, nullptr, "open notepad", 1};
  s.tabs = {TabInfo{"t1", "Inbox", "https://mail.example.com/", true}};
  EXPECT_EQ(snapshot_json(s),
            R"({"browser_attached":true,"foreground":"notepad.exe","last_action":"app.open {\"appName\":\"notepad\"}",)"
            R"("screen":{"foreground_rect":[10,20,810,620],"height":1280,"origin":[-1920,-200],"width":3840},)"
            R"("tabs":[{"title":"Inbox","url":"https://mail.example.com/"}]})");

  // A handle whose rectangle cannot be read, and a foreground without a handle: no rectangle.
  s.foreground->hwnd = 7;
  EXPECT_EQ(nlohmann::json::parse(snapshot_json(s))["screen"].count("foreground_rect"), 0u);
  s.foreground->hwnd.reset();
  EXPECT_EQ(nlohmann::json::parse(snapshot_json(s))["screen"].count("foreground_rect"), 0u);
}

TEST_F(WorldJson, DropsTabsFromTheFrontUntilItFits) {
  Snapshot s;
  for (int i = 0; i < 25; ++i) {
    s.tabs.push_back(TabInfo{std::to_string(i), "Tab number " + std::to_string(i) + std::string(40, 'x'),
                             "https://example.com/" + std::to_string(i), false});
  }
  const auto text = snapshot_json(s);
  ASSERT_LE(text.size(), 1024u);
  const auto tabs = nlohmann::json::parse(text)["tabs"];
  ASSERT_FALSE(tabs.empty());
  const std::size_t kept = tabs.size();
  // The survivors are the last tabs of the list, and one more would not have fitted.
  EXPECT_EQ(tabs.back()["url"], "https://example.com/24");
  EXPECT_EQ(tabs.front()["url"], "https://example.com/" + std::to_string(25 - kept));
  auto full = nlohmann::json::parse(text);
  full["tabs"].insert(full["tabs"].begin(), {{"title", s.tabs[24 - kept].title}, {"url", s.tabs[24 - kept].url}});
  EXPECT_GT(full.dump().size(), 1024u);

  // When the other keys alone are too long, every tab goes and the text stays long.
  s.last_action = LastAction{"file.create", {{"text", std::string(1500, 'z')}}, nullptr, "", 1};
  const auto long_text = snapshot_json(s);
  EXPECT_GT(long_text.size(), 1024u);
  EXPECT_TRUE(nlohmann::json::parse(long_text)["tabs"].empty());
}

struct ControlsCase {
  const char* what;
  std::vector<std::optional<std::string>> labels;
  std::string expected;
};

void PrintTo(const ControlsCase& c, std::ostream* os) { *os << c.what; }

class VisibleControls : public ::testing::TestWithParam<ControlsCase> {};

TEST_P(VisibleControls, Renders) { EXPECT_EQ(visible_controls(GetParam().labels), GetParam().expected); }

// "\nVisible controls: " is 19 bytes.
INSTANTIATE_TEST_SUITE_P(
    Labels, VisibleControls,
    ::testing::Values(
        ControlsCase{"none", {}, ""},
        ControlsCase{"label-less elements take no separator",
                     {std::nullopt, "[Button] \"Save\"", std::nullopt, "[Edit] #search"},
                     "\nVisible controls: [Button] \"Save\" | [Edit] #search"},
        // 19 + 600 = 619; next: 619 + 78 + 3 = 700 fits; then 700 + 1 + 3 > 700 stops.
        ControlsCase{"stops before the label that passes 700 bytes",
                     {std::string(600, 'a'), std::string(78, 'b'), "c"},
                     "\nVisible controls: " + std::string(600, 'a') + " | " + std::string(78, 'b') + " …"},
        ControlsCase{"a first label that is too long leaves only the ellipsis",
                     {std::string(698, 'a'), "b"},
                     " …"}));

}  // namespace
}  // namespace ostrel::context_providers::world
