#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/permissions.hpp"
#include "core/text.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/recording_clock.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/tools/desktop/ui.hpp"
#include "daemon/tools/desktop/uia_cache.hpp"
#include "daemon/senses/motor.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::actuator::ui {
namespace {

using platform::sim::SimUiProperty;
using tools::Json;
using tools::ToolError;
using tools::Verification;

// A save dialog of notepad.exe in front of everything.
const char* kDialogScene = R"({
  "windows": [
    {"hwnd": 300, "title": "Save As", "class": "#32770", "rect": [0, 0, 800, 600], "pid": 4100, "tid": 4101,
     "image": "C:\\Windows\\System32\\notepad.exe"},
    {"hwnd": 400, "title": "", "class": "Shell_TrayWnd", "rect": [0, 1040, 1920, 1080], "pid": 4300, "tid": 4301,
     "image": "C:\\Windows\\explorer.exe"}
  ],
  "foreground": 300,
  "automation": {"windows": [
    {"hwnd": 300, "elements": [
      {"name": "File name:", "automation_id": "1001", "role": "edit", "value_pattern": "writable",
       "value": "draft.txt", "rect": [10, 10, 300, 30]},
      {"name": "Save", "automation_id": "1", "role": "button", "rect": [100, 200, 201, 251]},
      {"name": "Cancel", "automation_id": "2", "role": "button", "rect": [220, 200, 300, 250]},
      {"name": "", "automation_id": "", "role": "pane", "children": [
        {"name": "OK button", "role": "BUTTON", "rect": [0, 0, 10, 10]},
        {"name": "\u00c9DITER", "automation_id": "", "role": "menu item", "rect": [0, 0, 10, 10]}]},
      {"name": "Status", "automation_id": "status", "role": "text", "value_property": null, "rect": [0, 580, 800, 600]},
      {"name": "Notes", "automation_id": "notes", "role": "edit", "value_pattern": "failing", "rect": [10, 40, 300, 90]}
    ]},
    {"hwnd": 400, "elements": [{"name": "Start", "automation_id": "StartButton", "role": "button",
                                "rect": [0, 1040, 48, 1080]}]}
  ]}
})";

class UiElements : public testing::SimTest {
 protected:
  UiElements() {
    desktop->apply_scene(Json::parse(kDialogScene));
    uia_cache::UIA_CACHE.reset_for_tests();
  }
  ~UiElements() override { uia_cache::UIA_CACHE.reset_for_tests(); }
  std::uint64_t id(const char* automation_id, std::uint64_t hwnd = 300) {
    return *desktop->automation->find(hwnd, automation_id);
  }
  std::vector<std::string> names(const std::vector<Element>& elements) {
    std::vector<std::string> out;
    for (const auto& e : elements) out.push_back(name_of(e));
    return out;
  }
};

TEST_F(UiElements, SelectorsReadTrimmedStringsAndOnlyTheExactDesktopScope) {
  EXPECT_EQ(selector_from_params(Json::array()), Selector{});
  EXPECT_EQ(selector_from_params({{"name", "  Save "}, {"automationId", "\t"}, {"role", "Button"}, {"scope", "desktop"}}),
            (Selector{"Save", std::nullopt, "Button", SelectorScope::Desktop}));
  for (const Json& scope : {Json("Desktop"), Json("focused"), Json(3), Json(nullptr)})
    EXPECT_EQ(selector_from_params({{"scope", scope}}).scope, SelectorScope::Focused) << scope.dump();
  EXPECT_EQ(selector_from_params({{"name", "   "}, {"automationId", 7}}), Selector{});
  EXPECT_EQ(debug_text(Selector{"Sa\"ve", std::nullopt, std::nullopt, SelectorScope::Focused}),
            "Selector { name: Some(\"Sa\\\"ve\"), automation_id: None, role: None, scope: Focused }");
}

TEST_F(UiElements, CandidatesByAutomationIdThenExactNameThenLooseName) {
  auto find = [&](Selector s) {
    auto r = find_candidates(s);
    EXPECT_TRUE(r) << r.error().message;
    return r ? names(*r) : std::vector<std::string>{};
  };
  // The automation id alone decides, whatever the name says.
  EXPECT_EQ(find({"Cancel", "1", std::nullopt, SelectorScope::Focused}), std::vector<std::string>{"Save"});
  EXPECT_EQ(find({std::nullopt, "save", std::nullopt, SelectorScope::Focused}), std::vector<std::string>{});
  // An exact match suppresses the loose pass ("Save" is inside no other name, but "Notes" is exact).
  EXPECT_EQ(find({"Save", std::nullopt, std::nullopt, SelectorScope::Focused}), std::vector<std::string>{"Save"});
  EXPECT_EQ(find({"ok", std::nullopt, std::nullopt, SelectorScope::Focused}), std::vector<std::string>{"OK button"});
  EXPECT_EQ(find({"a", std::nullopt, std::nullopt, SelectorScope::Focused}),
            (std::vector<std::string>{"File name:", "Save", "Cancel", "Status"}));
  // Full Unicode lower-casing: É and é.
  EXPECT_EQ(find({"\u00e9dit", std::nullopt, std::nullopt, SelectorScope::Focused}),
            std::vector<std::string>{"\u00c9DITER"});
  EXPECT_EQ(find({std::nullopt, std::nullopt, "button", SelectorScope::Focused}), std::vector<std::string>{});
  // The desktop scope reaches the taskbar; the focused scope does not.
  EXPECT_EQ(find({"Start", std::nullopt, std::nullopt, SelectorScope::Desktop}), std::vector<std::string>{"Start"});
  EXPECT_EQ(find({"Start", std::nullopt, std::nullopt, SelectorScope::Focused}), std::vector<std::string>{});
}

TEST_F(UiElements, PickNarrowsByRoleThenPrefersTheOneOnScreen) {
  auto candidates = [&](const char* name) { return *find_candidates({name, std::nullopt, std::nullopt, {}}); };
  // "a" matches four; the role keeps the two buttons (ASCII case ignored, never a prefix).
  auto buttons = pick_candidate(candidates("a"), "BUTTON");
  EXPECT_EQ(buttons.kind, ElementPick::Kind::Many);
  EXPECT_EQ(names(buttons.elements), (std::vector<std::string>{"Save", "Cancel"}));
  EXPECT_EQ(pick_candidate(candidates("a"), "butto").kind, ElementPick::Kind::None);
  EXPECT_EQ(pick_candidate(candidates("a"), "bouton").kind, ElementPick::Kind::None);
  EXPECT_EQ(pick_candidate({}, "button").kind, ElementPick::Kind::None);

  desktop->automation->set_offscreen(id("2"), true);
  auto one = pick_candidate(candidates("a"), "button");
  ASSERT_EQ(one.kind, ElementPick::Kind::One);
  EXPECT_EQ(name_of(one.elements[0]), "Save");
  // An off-screen read that fails counts as off-screen.
  desktop->automation->set_offscreen(id("2"), false);
  desktop->automation->fail_read(id("2"), SimUiProperty::Offscreen, 0x80004005);
  EXPECT_EQ(pick_candidate(candidates("a"), "button").kind, ElementPick::Kind::One);
  desktop->automation->set_offscreen(id("1"), true);
  auto none_on_screen = pick_candidate(candidates("a"), "button");
  EXPECT_EQ(none_on_screen.kind, ElementPick::Kind::Many);
  EXPECT_EQ(names(none_on_screen.elements), (std::vector<std::string>{"Save", "Cancel"}));
}

TEST_F(UiElements, ValueComesFromThePatternThenThePropertyThenTheName) {
  auto value = [&](const char* automation_id) {
    auto found = find_candidates({std::nullopt, automation_id, std::nullopt, {}});
    return element_value(found->at(0));
  };
  EXPECT_EQ(value("1001"), "draft.txt");
  desktop->automation->set_value_of(id("1001"), "");
  EXPECT_EQ(value("1001"), "File name:") << "an empty pattern value and no property read as the name";
  desktop->automation->set_value_of(id("1001"), "x");
  desktop->automation->fail_read(id("1001"), SimUiProperty::Value, 0x80004005);
  EXPECT_EQ(value("1001"), "x") << "the Value property stands in for a failing pattern";
  desktop->automation->fail_read(id("1001"), SimUiProperty::ValueProperty, 0x80004005);
  EXPECT_EQ(value("1001"), "File name:");
  EXPECT_EQ(value("status"), "Status");
}

TEST_F(UiElements, LabelsAndJson) {
  const std::pair<UiElement, std::optional<std::string>> cases[] = {
      {{"OK", "1", "button", true}, "[button] \"OK\" #1"},
      {{" Save ", "", "", true}, "[Element] \"Save\""},
      {{"", " id7 ", "edit", false}, "[edit] #id7"},
      {{"  ", "\t", "button", true}, std::nullopt},
  };
  for (const auto& [e, label] : cases) EXPECT_EQ(element_label(e), label) << e.name;
  EXPECT_EQ(elements_json({{"OK", "1", "button", true}}).dump(),
            R"([{"automationId":"1","isEnabled":true,"name":"OK","role":"button"}])");
}

TEST_F(UiElements, WalksKeepNamedElementsAndReportFailures) {
  auto listed = window_elements(300);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 7u) << "the unnamed pane is left out";
  EXPECT_EQ(listed->at(0), (UiElement{"File name:", "1001", "edit", true}));

  desktop->automation->add_tree_element(500, {});
  EXPECT_EQ(window_elements(500)->size(), 0u) << "no named element is an empty list, not an error";

  auto role = list_elements(SelectorScope::Focused, "Button");
  ASSERT_TRUE(role);
  EXPECT_EQ(role->size(), 3u);

  desktop->automation->fail_item(id("1"), 0x80004005);
  desktop->automation->fail_read(id("2"), SimUiProperty::Name, 0x80004005);
  desktop->automation->fail_read(id("2"), SimUiProperty::Enabled, 0x80004005);
  listed = window_elements(300);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 6u) << "an item that cannot be read is skipped";
  EXPECT_EQ(listed->at(1), (UiElement{"", "2", "button", false})) << "failed reads are empty text and false";

  desktop->automation->fail_find_all(0x80131509);
  EXPECT_EQ(window_elements(300).error().message, "Operation is not valid due to the current state of the object. (0x80131509)");
  EXPECT_EQ(window_elements(0).error().message, "The parameter is incorrect. (0x80070057)");
}

TEST_F(UiElements, EachThreadKeepsOneClientPerDesktop) {
  ASSERT_TRUE(automation());
  ASSERT_TRUE(automation());
  EXPECT_EQ(desktop->automation->clients_created(), 1u);
  auto other = platform::sim::install_fresh();
  other->automation->refuse_client(0x80040154);
  EXPECT_EQ(automation().error().message, "CoCreateInstance(CUIAutomation) failed: 0x80040154");
  other->automation->refuse_client(std::nullopt);
  EXPECT_TRUE(automation());
  EXPECT_EQ(other->automation->clients_created(), 1u) << "the failed creation left the slot empty";
}

// The five tools.
class UiTools : public UiElements {
 protected:
  UiTools() {
    permissions::table().replace({});
    register_tools(*registry);
    ctx.snapshot.foreground = world_model::ForegroundWindow{"notepad.exe", 300, {}, 0};
  }
  tools::ToolResult call(const std::string& name, const Json& args) {
    return kit::run_sync(tools::get(*registry, name)->call(args, ctx));
  }
  Verification verify(const std::string& name, const Json& args) {
    return kit::run_sync(tools::get(*registry, name)->verify(args, ctx, tools::ToolOutput{}));
  }
  std::shared_ptr<uia_cache::UiaCache> install_cache() {
    auto cache = std::make_shared<uia_cache::UiaCache>();
    uia_cache::UIA_CACHE.set(cache);
    return cache;
  }
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  tools::ToolContext ctx;
  std::shared_ptr<testing::RecordingClock> clock = std::make_shared<testing::RecordingClock>();
  testing::ScopedClock installed{clock};
};

TEST_F(UiTools, RegistersFiveToolsWithTheirSchemas) {
  EXPECT_EQ(tools::list_names(*registry),
            (std::vector<std::string>{"ui.list", "ui.click", "ui.fill", "ui.read", "screen.read"}));
  const auto fill = tools::get(*registry, "ui.fill")->spec().parameters;
  EXPECT_EQ(fill["required"], Json::array({"value"}));
  EXPECT_EQ(fill["anyOf"], Json::parse(R"([{"required":["name"]},{"required":["automationId"]}])"));
  EXPECT_EQ(fill["properties"]["scope"]["enum"], Json::array({"focused", "desktop"}));
  EXPECT_EQ(tools::get(*registry, "ui.list")->spec().parameters["properties"].size(), 2u);
  EXPECT_EQ(tools::get(*registry, "screen.read")->spec().parameters, Json::parse(R"({"properties":{},"type":"object"})"));
}

TEST_F(UiTools, ListServesAFreshCacheAndWalksOtherwise) {
  // No cache installed: a live walk, camel-case keys.
  auto live = call("ui.list", {{"role", " button "}});
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(live->summary, "Found 3 elements.");
  EXPECT_FALSE(live->data.contains("from_cache"));
  EXPECT_EQ(live->data["elements"][0], (Json{{"name", "Save"}, {"automationId", "1"}, {"role", "button"}, {"isEnabled", true}}));

  auto cache = install_cache();
  uia_cache::put(*cache, 300, {{"Only", "o", "button", true}});
  const auto walks = desktop->automation->find_all_calls();
  auto cached = call("ui.list", Json::object());
  ASSERT_TRUE(cached);
  EXPECT_EQ(cached->summary, "Found 1 element.");
  EXPECT_EQ(cached->data, (Json{{"elements", {{{"name", "Only"}, {"automation_id", "o"}, {"role", "button"}, {"is_enabled", true}}}},
                                {"from_cache", true}}));
  auto filtered = call("ui.list", {{"role", "edit"}});
  EXPECT_EQ(filtered->summary, "Found 0 elements.");
  EXPECT_EQ(filtered->data["from_cache"], true);
  EXPECT_EQ(desktop->automation->find_all_calls(), walks) << "cache hits walk nothing";

  // The desktop scope never reads the cache; an empty cached list falls through to a walk.
  auto desk = call("ui.list", {{"scope", "desktop"}, {"role", "button"}});
  EXPECT_EQ(desk->summary, "Found 4 elements.");
  EXPECT_FALSE(desk->data.contains("from_cache"));
  uia_cache::put(*cache, 300, {});
  EXPECT_FALSE(call("ui.list", Json::object())->data.contains("from_cache"));

  desktop->automation->fail_find_all(0x80004005);
  EXPECT_EQ(call("ui.list", {{"scope", "desktop"}}).error(), ToolError::external("Unspecified error (0x80004005)"));
}

TEST_F(UiTools, ScreenReadLabelsTheWindowAndStopsAtItsCap) {
  auto r = call("screen.read", Json::object());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Read 7 elements from \"Save As\".");
  EXPECT_EQ(r->data["foreground_app"], "notepad.exe");
  EXPECT_EQ(r->data["content"],
            "Window: Save As\n[edit] \"File name:\" #1001\n[button] \"Save\" #1\n[button] \"Cancel\" #2\n"
            "[BUTTON] \"OK button\"\n[menu item] \"\u00c9DITER\"\n[text] \"Status\" #status\n[edit] \"Notes\" #notes\n");

  // From a cached list, even an empty one, without a walk.
  auto cache = install_cache();
  uia_cache::put(*cache, 300, {});
  const auto walks = desktop->automation->find_all_calls();
  r = call("screen.read", Json::object());
  EXPECT_EQ(r->summary, "Read 0 elements from \"Save As\".");
  EXPECT_EQ(r->data["content"], "Window: Save As\n");
  EXPECT_EQ(desktop->automation->find_all_calls(), walks);

  // Labels of 49 bytes, mostly four-byte characters: the cap falls inside one and the cut moves back to its start.
  std::vector<UiElement> many;
  for (int i = 0; i < 200; ++i) {
    std::string name = fmt::format("{:03}", i);
    for (int k = 0; k < 10; ++k) name += "\xF0\x9F\x98\x80";
    many.push_back({name, "", "x", true});
  }
  many.insert(many.begin() + 1, UiElement{"", "", "pane", true});
  uia_cache::put(*cache, 300, many);
  r = call("screen.read", Json::object());
  const std::string content = r->data["content"];
  const std::string_view marker = "\n\u2026(truncated: 87 more elements not shown)";
  ASSERT_TRUE(content.ends_with(marker)) << content.substr(content.size() - 80);
  // Counted as written: quotes and line breaks take two bytes each.
  EXPECT_EQ(Json(content.substr(0, content.size() - marker.size())).dump().size() - 2, 5998u);
  EXPECT_TRUE(text::is_valid_utf8(content));
  // 113 shown (the one that crossed the cap among them), the unnamed one not counted at all.
  EXPECT_EQ(r->data["elements"], 200);
  EXPECT_EQ(r->data["not_shown"], 87);
  EXPECT_EQ(r->summary,
            "Read 200 elements from \"Save As\". 87 of them did not fit in the 6000-byte text and are not shown.");

  // Only the element that crossed the cap was cut: nothing left out to count.
  many.resize(114);
  uia_cache::put(*cache, 300, many);
  r = call("screen.read", Json::object());
  EXPECT_TRUE(r->data["content"].get<std::string>().ends_with("\n\u2026(truncated)"));
  EXPECT_EQ(r->data["elements"], 113);
  EXPECT_FALSE(r->data.contains("not_shown"));
  EXPECT_EQ(r->summary, "Read 113 elements from \"Save As\".");
}

TEST_F(UiTools, ScreenReadCutsALongTitleInItsSummary) {
  // 8001 bytes of title, two-byte characters at the cut: the summary names its first 60 characters.
  std::string long_title = std::string(59, 'T');
  while (long_title.size() < 8001) long_title += "\u00e9";
  long_title.resize(8001, 'x');
  auto window = desktop->windowing->foreign_window(300);
  ASSERT_TRUE(window);
  window->title = long_title;
  desktop->windowing->add_window(*window);
  auto r = call("screen.read", Json::object());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Read 7 elements from \"" + std::string(59, 'T') + "\u00e9\u2026\".");
  // The text and the data hold the title's first 500 characters: the elements still fit beside it.
  const std::string head = std::string(text::char_prefix(long_title, 500)) + "\u2026";
  EXPECT_EQ(r->data["title"], head);
  EXPECT_EQ(r->data["content"], "Window: " + head +
                                    "\n[edit] \"File name:\" #1001\n[button] \"Save\" #1\n[button] \"Cancel\" #2\n"
                                    "[BUTTON] \"OK button\"\n[menu item] \"\u00c9DITER\"\n[text] \"Status\" #status\n"
                                    "[edit] \"Notes\" #notes\n");

  // So does what the model reads.
  world_model::WorldModel world;
  world_model::set_foreground(world, world_model::ForegroundWindow{"notepad.exe", 300, {}, static_cast<std::uint64_t>(kit::now_ms())});
  auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "screen.read", "{}"));
  ASSERT_TRUE(env.ok && env.data) << env.error;
  EXPECT_EQ(env.data->at("title"), head);
  EXPECT_NE(env.data->at("content").get<std::string>().find("[edit] \"Notes\" #notes"), std::string::npos)
      << env.data->dump();
}

TEST_F(UiTools, LongListsReachTheModelAsTheirHead) {
  // Names with quotes of their own: the written result escapes four quotes a label.
  auto rows = [](int n) {
    std::vector<UiElement> out;
    for (int i = 0; i < n; ++i)
      out.push_back({fmt::format("Row {:03} \"{}\"", i, std::string(12, 'x')), fmt::format("r{}", i), "button", true});
    return out;
  };
  auto cache = install_cache();
  world_model::WorldModel world;
  const auto now = static_cast<std::uint64_t>(kit::now_ms());
  world_model::set_foreground(world, world_model::ForegroundWindow{"notepad.exe", 300, {}, now});
  auto dispatch = [&](const char* name) {
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, name, "{}"));
    EXPECT_TRUE(env.ok) << env.error;
    EXPECT_TRUE(env.data.has_value());
    Json data = env.data.value_or(Json::object());
    EXPECT_LE(realtime_cog::json_size(data), realtime_cog::kDataCap);
    EXPECT_FALSE(data.contains("_oversize"));
    return data;
  };

  // 150 labels stay under the cap as bytes, not once written.
  uia_cache::put(*cache, 300, rows(150));
  Json read = dispatch("screen.read");
  const std::string content = read["content"];
  EXPECT_TRUE(content.starts_with("Window: Save As\n[button] \"Row 000 \"xxxxxxxxxxxx\"\" #r0\n")) << content.substr(0, 80);
  ASSERT_TRUE(content.ends_with(" more elements not shown)")) << content.substr(content.size() - 60);
  EXPECT_EQ(read["elements"], 150);
  const std::size_t shown = std::ranges::count(content, '\n') - 1;  // less the window line, plus the cut row
  EXPECT_GT(shown, 100u);
  EXPECT_EQ(read["not_shown"], 150 - shown);
  EXPECT_TRUE(content.ends_with(fmt::format("(truncated: {} more elements not shown)", 150 - shown)));

  // 300 elements: the first ones, then how many were left out.
  uia_cache::put(*cache, 300, rows(300));
  Json listed = dispatch("ui.list");
  const Json& elements = listed["elements"];
  ASSERT_GT(elements.size(), 50u);
  for (std::size_t i = 0; i + 1 < elements.size(); ++i) EXPECT_EQ(elements[i]["automation_id"], fmt::format("r{}", i));
  EXPECT_EQ(elements.back()["_truncated"], 300 - (elements.size() - 1));
  EXPECT_EQ(listed["from_cache"], true);
}

TEST_F(UiTools, ScreenReadWithoutATitleNamesTheExecutable) {
  desktop->windowing->switch_foreground(400);
  ctx.snapshot.foreground.reset();
  auto r = call("screen.read", Json::object());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Read 1 element from \"explorer.exe\".");
  EXPECT_EQ(r->data["content"], "[button] \"Start\" #StartButton\n");
  desktop->automation->fail_find_all(0x80004005);
  EXPECT_EQ(call("screen.read", Json::object()).error(), ToolError::external("UIA list: Unspecified error (0x80004005)"));
}

TEST_F(UiTools, ClickHitsTheCentreOfTheOneMatch) {
  auto r = call("ui.click", {{"name", "Save"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Sent click to \"Save\" — effect NOT verified; confirm it worked from the next observation before relying on it.");
  EXPECT_EQ(r->data, (Json{{"target", {{"name", "Save"}}}, {"method", "cursor_click"}}));
  const auto clicks = desktop->mouse->injected();
  ASSERT_EQ(clicks.size(), 3u);
  EXPECT_EQ(clicks[0].dx, motor::absolute_move(150, 225).dx) << "the centre of a 101 x 51 rectangle at (100, 200)";
  EXPECT_EQ(clicks[0].dy, motor::absolute_move(150, 225).dy);
  EXPECT_EQ(clicks[1].flags, platform::kMouseLeftDown);
  EXPECT_EQ(clicks[2].extra_info, motor::SYNTHETIC_INPUT_MARKER);
  EXPECT_EQ(verify("ui.click", {{"name", "Save"}}), Verification::not_checked("invoke pattern has no observable state"));

  auto several = call("ui.click", {{"name", "a"}, {"role", "button"}});
  ASSERT_TRUE(several);
  EXPECT_TRUE(several->ok);
  EXPECT_TRUE(several->several_candidates);
  EXPECT_EQ(several->summary, "Multiple controls match — 2 candidates.");
  EXPECT_EQ(several->data["candidates"].size(), 2u);

  auto none = call("ui.click", {{"automationId", "nope"}});
  EXPECT_FALSE(none->ok);
  EXPECT_EQ(none->error, "No control matching \"nope\".");
  EXPECT_EQ(desktop->mouse->injected().size(), 3u) << "neither clicked";

  platform::sim::SimUiElement hidden;
  hidden.name = "Hidden";
  hidden.role = "button";
  hidden.rect = {40, 40, 40, 60};
  desktop->automation->add_tree_element(300, hidden);
  EXPECT_EQ(call("ui.click", {{"name", "Hidden"}}).error(),
            ToolError::external("element has an empty bounding rect (off-screen / not realized) — cannot click it with the real cursor"));
  EXPECT_EQ(call("ui.click", {{"role", "button"}}).error(), ToolError::bad_params("ui.* requires `name` or `automationId`"));
}

// The call gives up (its time limit passed) while the application answers the walk: the walk stops there and the
// tool answers the cancelled outcome, with nothing listed, clicked or filled.
TEST_F(UiTools, AWalkStopsWhenItsCallGivesUp) {
  const std::pair<const char*, Json> calls[] = {
      {"ui.list", Json::object()},
      {"screen.read", Json::object()},
      {"ui.read", {{"name", "Save"}}},
      {"ui.click", {{"name", "Save"}}},
      {"ui.fill", {{"automationId", "1001"}, {"value", "typed"}}},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    ctx.cancel = std::make_shared<std::atomic<bool>>(false);
    int fetched = 0;
    desktop->automation->on_name_read([&] {
      if (++fetched == 3) ctx.cancel->store(true);
    });
    auto r = call(tool, args);
    EXPECT_FALSE(r.has_value()) << "answered as if nobody had given up";
    if (!r) {
      EXPECT_EQ(r.error(), ToolError::cancelled());
    }
  }
  desktop->automation->on_name_read(nullptr);
  EXPECT_TRUE(desktop->mouse->injected().empty()) << "nothing clicked";
  EXPECT_EQ(desktop->automation->value_of(id("1001")), "draft.txt") << "nothing filled";

  // Given up before it began: no walk at all.
  const auto walks = desktop->automation->find_all_calls();
  EXPECT_EQ(call("ui.list", Json::object()).error(), ToolError::cancelled());
  EXPECT_EQ(find_candidates({"Save", std::nullopt, std::nullopt, {}}, ctx.cancel).error().kind, IoError::Kind::Cancelled);
  EXPECT_EQ(desktop->automation->find_all_calls(), walks);
}

TEST_F(UiTools, FillSetsTheValueOrSelectsAndTypesAndVerifiesBoth) {
  auto r = call("ui.fill", {{"automationId", "1001"}, {"value", "report.txt"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Filled \"File name:\".");
  EXPECT_EQ(r->data, (Json{{"target", {{"name", "File name:"}}}, {"value", "report.txt"}, {"method", "value_pattern"}}));
  EXPECT_EQ(desktop->automation->value_of(id("1001")), "report.txt");
  EXPECT_EQ(verify("ui.fill", {{"automationId", "1001"}, {"value", "report.txt  "}}), Verification::passed());

  // No value pattern: focus, select all, type over the old text.
  desktop->automation->set_value_of(id("notes"), "old text");
  r = call("ui.fill", {{"name", "Notes"}, {"value", "new"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["method"], "send_input");
  EXPECT_EQ(desktop->automation->value_of(id("notes")), "new");
  EXPECT_EQ(desktop->automation->focused(), id("notes"));
  EXPECT_EQ(verify("ui.fill", {{"name", "Notes"}, {"value", "new"}}), Verification::passed());
  EXPECT_EQ(verify("ui.fill", {{"name", "Notes"}, {"value", "other"}}),
            Verification::failed("value mismatch: got \"new\", expected \"other\""));

  // An empty value clears either way; a failing SetValue falls back to the keyboard.
  r = call("ui.fill", {{"name", "Notes"}, {"value", ""}});
  EXPECT_EQ(r->data["method"], "send_input");
  EXPECT_EQ(desktop->automation->value_of(id("notes")), "");
  desktop->automation->fail_set_value(id("1001"), 0x80004005);
  r = call("ui.fill", {{"automationId", "1001"}, {"value", "typed.txt"}});
  EXPECT_EQ(r->data["method"], "send_input");
  EXPECT_EQ(desktop->automation->value_of(id("1001")), "typed.txt");

  desktop->automation->fail_set_focus(id("notes"), 0x80004005);
  EXPECT_EQ(call("ui.fill", {{"name", "Notes"}, {"value", "x"}}).error(), ToolError::external("Unspecified error (0x80004005)"));
  EXPECT_EQ(call("ui.fill", {{"name", "Notes"}, {"value", 3}}).error(), ToolError::bad_params("ui.fill requires value"));

  auto several = call("ui.fill", {{"name", "a"}, {"value", "v"}});
  EXPECT_EQ(several->summary, "Multiple fields match — 4 candidates.");
  EXPECT_TRUE(several->several_candidates);
  EXPECT_EQ(call("ui.fill", {{"name", "zzz"}, {"value", "v"}})->error, "No field matching \"zzz\".");
  EXPECT_EQ(verify("ui.fill", {{"name", "zzz"}, {"value", "v"}}), Verification::failed("element gone after fill"));
  EXPECT_EQ(verify("ui.fill", {{"name", "a"}, {"value", "v"}}).kind, Verification::Kind::NotChecked);
  EXPECT_EQ(verify("ui.fill", {{"name", "a"}}), Verification::not_checked());
}

TEST_F(UiTools, ReadShowsTheFirst120Characters) {
  std::string long_value;
  for (int i = 0; i < 500; ++i) long_value += (i % 2) ? "\u00e9" : "a";
  desktop->automation->set_value_of(id("1001"), long_value);
  auto r = call("ui.read", {{"automationId", "1001"}});
  ASSERT_TRUE(r) << r.error().text();
  std::string first;
  for (int i = 0; i < 120; ++i) first += (i % 2) ? "\u00e9" : "a";
  EXPECT_EQ(r->summary, "\"File name:\" reads: " + first);
  EXPECT_EQ(r->data, (Json{{"target", {{"name", "File name:"}}}, {"value", long_value}}));

  EXPECT_EQ(call("ui.read", {{"name", "Status"}})->summary, "\"Status\" reads: Status");
  auto several = call("ui.read", {{"name", "a"}, {"role", "button"}});
  EXPECT_EQ(several->summary, "Multiple elements match — 2 candidates.");
  EXPECT_TRUE(several->several_candidates);
  EXPECT_EQ(call("ui.read", {{"name", "zzz"}})->error, "No element matching \"zzz\".");
  desktop->automation->fail_find_all(0x80004005);
  EXPECT_EQ(call("ui.read", {{"name", "Save"}}).error(), ToolError::external("Unspecified error (0x80004005)"));
}

TEST_F(UiTools, FillThroughTheDispatcherReplacesTheTextOnBothPaths) {
  auto all = tools::ToolRegistry::make();
  register_all(all, nullptr);
  world_model::WorldModel world;
  auto dispatch = [&](const Json& args) {
    return kit::run_sync(realtime_cog::dispatch_tool_call(all, world, "ui.fill", args.dump()));
  };
  desktop->automation->set_value_of(id("notes"), "a long old note");
  for (const char* field : {"1001", "notes"}) {
    auto env = dispatch({{"automationId", field}, {"value", "fresh"}});
    EXPECT_TRUE(env.ok) << env.error;
    EXPECT_EQ(env.verified, "ok") << field;
    EXPECT_EQ(desktop->automation->value_of(id(field)), "fresh");
  }
}

}  // namespace
}  // namespace ostrel::actuator::ui
