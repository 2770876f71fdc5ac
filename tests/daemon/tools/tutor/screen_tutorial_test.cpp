// The click tutorials' parts on their own: the element search on stand-in trees, the id and argument rules, the
// reaper's boundaries, the judgement of clicks, and the start, status and cancel tools.
#include "daemon/tools/tutor/screen_tutorial.hpp"

#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/notepad_scene.hpp"
#include "tests/support/overlay_windows.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/hud/pointer.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::actuator::screen_tutorial {
namespace {

using tools::Json;
using tools::ToolError;


class TutorialTest : public testing::SimTest {
 protected:
  TutorialTest() {
    // The reaper sleeps on the clock of the test that started it for as long as the process lives: so do the clocks.
    static auto* kept = new std::vector<std::shared_ptr<kit::ManualClock>>();
    kept->push_back(clock);
    desktop->windowing->set_virtual_screen({0, 0, 1920, 1080});
    desktop->apply_scene(testing::notepad_scene());
    kit::set_clock(clock);
    register_tools(*registry);
    panel.attach_to_slot();
  }
  ~TutorialTest() override {
    std::map<std::uint64_t, SessionRef> left;
    {
      auto& r = SCREEN_TUTORIAL_SESSIONS();
      std::lock_guard lock(r.mu);
      left.swap(r.sessions);
    }
    left.clear();
    {
      std::lock_guard lock(CURRENT_STEP_TARGET().mu);
      CURRENT_STEP_TARGET().target.reset();
    }
    tutorial_session::clear();
    (void)hud::pointer::dismiss_all();
    EXPECT_TRUE(testing::eventually([&] {
      if (hud::pointer::SPRITE_THREADS.prune() == 0) return true;
      clock->advance(std::chrono::milliseconds(hud::pointer::kFrameMs));
      return false;
    }));
    kit::set_clock(kit::system_clock());
  }

  tools::ToolResult call(const std::string& name, const Json& args) {
    auto tool = tools::get(*registry, name);
    EXPECT_NE(tool, nullptr) << name;
    tools::ToolContext ctx;
    return kit::run_sync(tool->call(args, ctx));
  }
  Json ok_data(const std::string& name, const Json& args) {
    auto r = call(name, args);
    EXPECT_TRUE(r.has_value()) << name << ": " << (r ? "" : r.error().text());
    if (!r) return nullptr;
    EXPECT_TRUE(r->ok) << r->summary;
    return r->data;
  }
  std::string start(const Json& args = Json{{"app", "notepad"}}) { return ok_data("screen.tutorial.start", args)["session_id"]; }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  testing::SidecarWindow panel{*desktop};
};

// --- the element search ---

TEST_F(TutorialTest, SearchFindsLabelsLooselyAndTreatsTheTypeAsAdvice) {
  struct Case {
    const char* wanted;
    std::optional<std::string> asked;
    std::optional<UiaMatch> want;
    bool name_only;
  };
  const UiaMatch file{"File", "_File", "Button", 130, 134};
  const Case cases[] = {
      {"file", std::nullopt, file, false},                // access-key underscore, ASCII case
      {"  FILE ", std::nullopt, file, false},             // blanks around the wanted name
      {"save", std::nullopt, UiaMatch{"Save", "  Save  ", "Button", 170, 134}, false},  // blanks around the element's
      {"Save As...", std::nullopt, std::nullopt, false},  // three full stops are not the ellipsis character
      {"Save As\u2026", std::nullopt, UiaMatch{"SaveAs", "Save As\u2026", "MenuItem", 220, 134}, false},
      {"File", "MenuItem", file, true},                   // the only File is a button: returned by name
      {"File", "button", file, false},
      {"File", "Button", file, false},
      {"status", "text", UiaMatch{"Status", "Status", "Text", 500, 690}, false},
      {"body", "pane", UiaMatch{"Body", "Body", "Pane", 500, 415}, false},
      {"Open", std::nullopt, UiaMatch{"OpenInner", "Open", "MenuItem", 320, 134}, false},  // empty rectangle skipped
      {"notes.txt", std::nullopt, UiaMatch{"Recent1", "notes.txt", "ListItem", 450, 160}, false},  // its children searched
      {"Print", std::nullopt, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.wanted) + " / " + c.asked.value_or("-"));
    const auto got = find_in_foreground(c.wanted, c.asked);
    EXPECT_EQ(got.match, c.want);
    EXPECT_EQ(got.stats.name_only, c.name_only);
    EXPECT_FALSE(got.stats.hit_deadline);
  }
  // A miss visits every element: the window's own element and its ten.
  EXPECT_EQ(find_in_foreground("Print", std::nullopt).stats.visited, 11u);
}

TEST_F(TutorialTest, SearchStopsAtTheDeadlineAndTheVisitCap) {
  // Each element read costs 20 ms of the program's clock: the budget of 100 ms ends the walk at the fifth.
  desktop->automation->on_name_read([this] { clock->advance(std::chrono::milliseconds(20)); });
  auto slow = find_in_foreground("Body", std::nullopt);
  EXPECT_FALSE(slow.match);
  EXPECT_TRUE(slow.stats.hit_deadline);
  EXPECT_EQ(slow.stats.visited, 6u);
  desktop->automation->on_name_read(nullptr);

  // 5000 elements ahead of the target.
  platform::sim::SimUiElement big;
  big.name = "list";
  big.rect = {0, 0, 10, 10};
  for (int i = 0; i < 5000; ++i) {
    platform::sim::SimUiElement item;
    item.name = "row";
    item.rect = {0, 0, 10, 10};
    big.children.push_back(item);
  }
  desktop->automation->clear_window(256);
  desktop->automation->add_tree_element(256, big);
  platform::sim::SimUiElement target;
  target.name = "Target";
  target.rect = {0, 0, 10, 10};
  desktop->automation->add_tree_element(256, target);
  auto capped = find_in_foreground("Target", std::nullopt);
  EXPECT_FALSE(capped.match);
  EXPECT_EQ(capped.stats.visited, kSearchVisitCap);

  // A failed walker call ends that list of children.
  desktop->automation->fail_first_child(*desktop->automation->find(256, ""), 0x80040201);
  EXPECT_EQ(find_in_foreground("Target", std::nullopt).stats.visited, 3u);  // window, list, Target

  desktop->windowing->switch_foreground(0);
  desktop->windowing->remove_window(256);
  desktop->windowing->remove_window(512);
  const auto none = find_in_foreground("Target", std::nullopt);
  EXPECT_FALSE(none.match);
  EXPECT_EQ(none.stats, (UiaSearchStats{0, false, false}));
}

TEST(TutorialTables, RoleNamesAndRoleWords) {
  EXPECT_EQ(role_name(50000), "Button");
  EXPECT_EQ(role_name(50033), "Pane");
  EXPECT_EQ(role_name(50014), "Unknown");
  EXPECT_EQ(control_type_id("MenuItem"), 50011);
  EXPECT_EQ(control_type_id("TEXT"), 50020);
  EXPECT_EQ(control_type_id("menu item"), std::nullopt);
  EXPECT_EQ(control_type_id("calendar"), std::nullopt);  // a role name without a role word
}

// --- ids and arguments ---

TEST(TutorialIds, StartAtOneAndNeverNameZero) {
  auto& counter = SCREEN_TUTORIAL_SESSIONS().next_id;
  const auto kept = counter.load();
  counter.store(0);
  EXPECT_EQ(new_session_id(), 1u);
  EXPECT_EQ(new_session_id(), 2u);
  counter.store(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(new_session_id(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(new_session_id(), 1u) << "the counter's wrap skips 0";
  counter.store(kept);
}

TEST(TutorialArgs, SessionIdIsADecimalString) {
  struct Case {
    Json args;
    std::optional<std::uint64_t> id;
    std::string error;
  };
  const std::string required = "bad params: screen.tutorial.status: session_id (string) is required";
  auto invalid = [](const char* quoted) {
    return std::string("bad params: screen.tutorial.status: session_id ") + quoted + " is not a valid u64";
  };
  const Case cases[] = {
      {Json{{"session_id", "7"}}, 7, ""},
      {Json{{"session_id", "+7"}}, 7, ""},
      {Json{{"session_id", "007"}}, 7, ""},
      {Json{{"session_id", "18446744073709551615"}}, std::numeric_limits<std::uint64_t>::max(), ""},
      {Json{{"session_id", 7}}, std::nullopt, required},
      {Json::object(), std::nullopt, required},
      {Json{{"session_id", "abc"}}, std::nullopt, invalid("\"abc\"")},
      {Json{{"session_id", "-1"}}, std::nullopt, invalid("\"-1\"")},
      {Json{{"session_id", ""}}, std::nullopt, invalid("\"\"")},
      {Json{{"session_id", "++7"}}, std::nullopt, invalid("\"++7\"")},
      {Json{{"session_id", "18446744073709551616"}}, std::nullopt, invalid("\"18446744073709551616\"")},
      {Json{{"session_id", "7\"\n"}}, std::nullopt, invalid("\"7\\\"\\n\"")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto got = session_id_arg(c.args, "screen.tutorial.status");
    if (c.id) {
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(*got, *c.id);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

TEST(TutorialArgs, ApplicationNamesAreNormalised) {
  EXPECT_EQ(normalize_exe("Notepad"), "notepad.exe");
  EXPECT_EQ(normalize_exe("C:\\Windows\\System32\\notepad.exe"), "notepad.exe");
  EXPECT_EQ(normalize_exe(" chrome.EXE "), "chrome.exe");
  EXPECT_EQ(normalize_exe("   "), "");
  EXPECT_TRUE(exe_matches("NOTEPAD.EXE", "notepad"));
  EXPECT_FALSE(exe_matches(std::nullopt, "notepad"));
  EXPECT_FALSE(exe_matches("notepad++.exe", "notepad"));
}

// --- the judgement of a click ---

TEST(TutorialJudge, EachRuleInOrder) {
  using click_listener::ClickIdentity;
  using click_listener::ResolvedClick;
  const StepTarget full{"FileMenu", "File", 100, 100, 1, 24};
  const StepTarget named{std::nullopt, "File", std::nullopt, std::nullopt, 1, 24};
  auto named_click = [](std::int32_t x, std::string name, std::string id, std::string type) {
    ResolvedClick c;
    c.x = x;
    c.y = 100;
    c.identity = ClickIdentity{std::move(name), std::move(id), std::move(type), 0, 0, 10, 10};
    return c;
  };
  ResolvedClick fast;
  fast.x = 900;
  fast.geometry_fast = true;
  ResolvedClick fast_before = fast;
  fast_before.arming = 1;
  fast_before.geometry_arming = 1;
  ResolvedClick bare_near;
  bare_near.x = 124;
  bare_near.y = 100;
  ResolvedClick bare_far = bare_near;
  bare_far.x = 125;
  struct Case {
    const char* name;
    std::optional<StepTarget> target;
    ResolvedClick click;
    ClickVerdict want;
  };
  const Case cases[] = {
      {"nothing armed", std::nullopt, fast, {Verdict::Ignored, ""}},
      {"geometry fast path", full, fast, {Verdict::Correct, ""}},
      // Marked against the target of an earlier arming: the point alone decides, and it is far away.
      {"geometry fast path against another target", StepTarget{"FileMenu", "File", 100, 100, 1, 24, 2, 2}, fast_before,
       {Verdict::Ignored, ""}},
      {"same automation id far away", full, named_click(900, "Other", "FileMenu", "50000"), {Verdict::Correct, ""}},
      {"automation id bytes differ", named, named_click(900, "Other", "filemenu", "50000"), {Verdict::Wrong, "50000"}},
      {"name in another case far away", full, named_click(900, "FILE", "", "50011"), {Verdict::Correct, ""}},
      {"another element near the point", full, named_click(110, "Edit", "EditMenu", "50000"), {Verdict::Correct, ""}},
      {"another element far away", full, named_click(900, "Edit", "EditMenu", "50000"), {Verdict::Wrong, "50000"}},
      {"an element without name or id", full, named_click(900, "", "", "50033"), {Verdict::Ignored, ""}},
      {"no identity 24 px away", full, bare_near, {Verdict::Correct, ""}},
      {"no identity 25 px away", full, bare_far, {Verdict::Ignored, ""}},
      {"no identity, no point armed", named, bare_near, {Verdict::Ignored, ""}},
      {"identity mismatch, no point armed", named, named_click(100, "Edit", "", ""), {Verdict::Wrong, ""}},
      {"tolerance 0: the exact pixel", StepTarget{std::nullopt, std::nullopt, 124, 100, 1, 0}, bare_near, {Verdict::Correct, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(CURRENT_STEP_TARGET().mu);
      CURRENT_STEP_TARGET().target = c.target;
    }
    EXPECT_EQ(judge_click(c.click), c.want);
  }
  std::lock_guard lock(CURRENT_STEP_TARGET().mu);
  CURRENT_STEP_TARGET().target.reset();
}

// --- the reaper ---

TEST_F(TutorialTest, TheReaperSweepsStrictlyPastItsLimits) {
  struct Case {
    const char* name;
    std::int64_t created_ago;
    std::int64_t touched_ago;
    bool reaped;
  };
  const Case cases[] = {
      {"idle exactly 600 s", 700'000, 600'000, false},
      {"idle 600 s and 1 ms", 700'000, 600'001, true},
      {"touched a minute ago, 1800 s and 1 ms old", 1'800'001, 60'000, true},
      {"exactly 1800 s old", 1'800'000, 60'000, false},
      {"touched in the future", 1000, -5000, false},
  };
  auto installed = click_listener::install();
  ASSERT_TRUE(installed);
  log::Capture logs;
  EXPECT_TRUE(reap_sweep(clock->steady_ms()).empty()) << "nothing to sweep";
  EXPECT_TRUE(logs.lines().empty());
  clock->advance(std::chrono::hours(1));
  const auto now = clock->steady_ms();
  std::map<std::uint64_t, bool> want;
  {
    auto& r = SCREEN_TUTORIAL_SESSIONS();
    std::lock_guard lock(r.mu);
    for (const auto& c : cases) {
      auto s = std::make_shared<ScreenTutorialSession>();
      s->id = new_session_id();
      s->created_at = now - c.created_ago;
      s->last_activity.set(now - c.touched_ago);
      s->listener = installed->first;
      r.sessions.emplace(s->id, s);
      want[s->id] = c.reaped;
    }
  }
  const auto reaped = reap_sweep(now);
  for (const auto& [id, gone] : want) {
    SCOPED_TRACE(id);
    EXPECT_EQ(get_session(id) == nullptr, gone);
    EXPECT_EQ(logs.contains(fmt::format("INFO ostrel::tutorial::session: reaped idle session id={}", id)), gone);
  }
  EXPECT_EQ(reaped.size(), 2u);
  for (const auto& s : reaped) EXPECT_TRUE(s->stopped.load());
}

TEST_F(TutorialTest, TheReaperTaskCleansUpAfterTheSessionsItEnds) {
  auto installed = click_listener::install();
  ASSERT_TRUE(installed);
  auto s = std::make_shared<ScreenTutorialSession>();
  s->id = new_session_id();
  s->created_at = clock->steady_ms();
  s->last_activity.set(clock->steady_ms());
  s->listener = installed->first;
  s->parked_sprite.set(hud::pointer::spawn_sprite(0, 0, 100, 100, "File", {}));
  const auto sprite = *s->parked_sprite.get();
  installed->first->set_expected(100, 100, 24);
  {
    std::lock_guard lock(CURRENT_STEP_TARGET().mu);
    CURRENT_STEP_TARGET().target = StepTarget{std::nullopt, "File", 100, 100, s->id, 24};
  }
  ASSERT_FALSE(insert_if_none(s));
  std::weak_ptr<ScreenTutorialSession> watched = s;
  s.reset();

  kit::spawn(tutorial_session::reap_idle());
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::seconds(60)); }));
  clock->advance(std::chrono::seconds(60));  // a sweep finds it fresh
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::seconds(60)); }));
  EXPECT_EQ(session_count(), 1u);
  clock->advance(std::chrono::seconds(541));  // the next finds it idle 601 s
  ASSERT_TRUE(testing::eventually([&] { return session_count() == 0; }));
  ASSERT_TRUE(testing::eventually([&] { return watched.expired(); }));
  // The parked sprite was asked to go: it fades out and its thread ends.
  EXPECT_TRUE(testing::eventually([&] {
    if (hud::pointer::SPRITE_THREADS.prune() == 0) return true;
    clock->advance(std::chrono::milliseconds(hud::pointer::kFrameMs));
    return false;
  }));
  EXPECT_FALSE(hud::pointer::dismiss(sprite));
  {
    std::lock_guard lock(CURRENT_STEP_TARGET().mu);
    EXPECT_FALSE(CURRENT_STEP_TARGET().target);
  }
  ASSERT_TRUE(testing::eventually([&] { return !panel.commands().empty(); }));
  EXPECT_EQ(panel.commands().back(), hud::SidecarCommand{hud::SidecarCommand::Reset{}});
  // The expected point was cleared: a click far from any element resolves the cold way.
  desktop->mouse->click(platform::sim::SimButton::Left, {100, 100});
  std::optional<click_listener::ResolvedClick> got;
  ASSERT_TRUE(testing::eventually([&] { return (got = installed->second->try_recv()).has_value(); }));
  EXPECT_FALSE(got->geometry_fast);
}

// --- start, status and cancel ---

TEST_F(TutorialTest, StartChecksItsArgumentsAndTheApplicationInFront) {
  struct Case {
    Json steps;
    std::optional<std::string> error;
    Json shown;
  };
  const Case cases[] = {
      {0, "bad params: screen.tutorial.start: expected_steps must be in [1, 20], got 0", nullptr},
      {21, "bad params: screen.tutorial.start: expected_steps must be in [1, 20], got 21", nullptr},
      {-3, "bad params: screen.tutorial.start: expected_steps must be in [1, 20], got -3", nullptr},
      {1, std::nullopt, 1},
      {20, std::nullopt, 20},
      {7.0, std::nullopt, nullptr},
      {"7", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps.dump());
    auto r = call("screen.tutorial.start", Json{{"expected_steps", c.steps}});
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), *c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->data["expected_steps"], c.shown);
    EXPECT_EQ(r->data["target_app"], nullptr);
    EXPECT_TRUE(ok_data("screen.tutorial.cancel", Json{{"session_id", r->data["session_id"]}})["cancelled"]);
  }

  // Another application in front: refused, naming both, and no id drawn.
  desktop->windowing->switch_foreground(512);
  const auto before = SCREEN_TUTORIAL_SESSIONS().next_id.load();
  auto refused = call("screen.tutorial.start", Json{{"app", "Notepad"}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_FALSE(refused->ok);
  EXPECT_EQ(refused->summary, "Tutorial start refused: notepad.exe is not foreground (foreground=calc.exe).");
  EXPECT_EQ(refused->data["result"], "app_not_focused");
  EXPECT_EQ(refused->data["expected_app"], "notepad.exe");
  EXPECT_EQ(refused->data["foreground"], "calc.exe");
  EXPECT_TRUE(refused->error.starts_with(refused->summary + " {")) << "the model hears the data with the refusal";
  EXPECT_EQ(SCREEN_TUTORIAL_SESSIONS().next_id.load(), before);
  // A foreground process whose image cannot be read.
  desktop->processes->refuse(5252, 5);
  refused = call("screen.tutorial.start", Json{{"app", "notepad"}});
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->summary, "Tutorial start refused: notepad.exe is not foreground (foreground=unknown).");
  EXPECT_EQ(refused->data["foreground"], nullptr);
  // Blanks, or no text, mean no check.
  auto blank = ok_data("screen.tutorial.start", Json{{"app", "   "}});
  EXPECT_EQ(blank["target_app"], nullptr);
  ok_data("screen.tutorial.cancel", Json{{"session_id", blank["session_id"]}});
}

// A target point no click can reach is refused as screen.point refuses it, before any session is looked at.
TEST_F(TutorialTest, NextRefusesATargetOffTheScreen) {
  struct Case {
    Json target;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {Json{{"x", 99999}, {"y", 99999}},
       "bad params: screen.tutorial.next: (99999,99999) outside virtual-screen bounds [0,0]..[1919,1079]"},
      {Json{{"x", -1}, {"y", 0}}, "bad params: screen.tutorial.next: (-1,0) outside virtual-screen bounds [0,0]..[1919,1079]"},
      {Json{{"x", 1919}, {"y", 1080}},
       "bad params: screen.tutorial.next: (1919,1080) outside virtual-screen bounds [0,0]..[1919,1079]"},
      {Json{{"x", 1919}, {"y", 1079}}, std::nullopt},
      {Json{{"name", "File"}}, std::nullopt},
  };
  // Two monitors of different heights leave a gap below the shorter one, inside the rectangle around both: a
  // target there (the middle of a window lying in the gap) is refused as one beyond that rectangle is.
  const Case gap_cases[] = {
      {Json{{"x", 750}, {"y", 1600}},
       "bad params: screen.tutorial.next: (750,1600) outside virtual-screen bounds [0,0]..[3839,2159]"},
      {Json{{"x", 1919}, {"y", 1080}},
       "bad params: screen.tutorial.next: (1919,1080) outside virtual-screen bounds [0,0]..[3839,2159]"},
      {Json{{"x", 1919}, {"y", 1079}}, std::nullopt},
      {Json{{"x", 1920}, {"y", 2159}}, std::nullopt},
  };
  auto check = [&](const Case& c) {
    SCOPED_TRACE(c.target.dump());
    auto r = call("screen.tutorial.next", Json{{"session_id", "4242"}, {"target", c.target}});
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), *c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->data["result"], "inactive_session");
    }
  };
  for (const auto& c : cases) check(c);
  desktop->windowing->set_monitors({{0x41, {0, 0, 1920, 1080}, 96}, {0x42, {1920, 0, 3840, 2160}, 96}});
  for (const auto& c : gap_cases) check(c);
}

TEST_F(TutorialTest, StartShowsGoalAndPlanAndAllowsOneSessionAtATime) {
  log::Capture logs;
  const std::string goal(250, 'g');
  Json plan = Json::array();
  for (int i = 0; i < 10; ++i) plan.push_back("step " + std::to_string(i));
  plan[1] = 5;  // not a text: skipped
  auto first = ok_data("screen.tutorial.start",
                       Json{{"app", "NOTEPAD.EXE"}, {"goal", goal}, {"expected_steps", 5}, {"plan", plan}});
  const std::string id = first["session_id"];
  EXPECT_EQ(first, (Json{{"session_id", id},
                         {"listener_alive", true},
                         {"goal", std::string(200, 'g')},
                         {"expected_steps", 5},
                         {"target_app", "notepad.exe"}}));
  EXPECT_TRUE(logs.contains(fmt::format(
      "INFO ostrel::tutorial::session: tutorial session started id={} goal_chars=200 expected_steps=Some(5) "
      "target_app=Some(\"notepad.exe\")",
      id)));
  EXPECT_TRUE(logs.contains("INFO ostrel::click_listener: click listener installed"));
  std::vector<std::string> shown;
  for (int i : {0, 2, 3, 4, 5, 6, 7, 8}) shown.push_back("step " + std::to_string(i));
  EXPECT_EQ(panel.commands(), (std::vector<hud::SidecarCommand>{{hud::SidecarCommand::SetGoal{std::string(200, 'g')}},
                                                                 {hud::SidecarCommand::SetPlan{shown, 0}},
                                                                 {hud::SidecarCommand::Show{}}}));
  auto status = ok_data("screen.tutorial.status", Json{{"session_id", "+" + id}});
  EXPECT_EQ(status, (Json{{"active", true},
                          {"session_id", id},
                          {"current_step_idx", 0},
                          {"wrong_count", 0},
                          {"listener_alive", true},
                          {"elapsed_ms", 0},
                          {"current_step_elapsed_ms", 0}}));

  // A second start draws an id, is refused, and leaves the first untouched; the listener is reused.
  logs.clear();
  auto second = call("screen.tutorial.start", Json{{"goal", "again"}});
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->ok);
  EXPECT_EQ(second->summary, fmt::format("Another tutorial is already active (id={}). Cancel it first.", id));
  EXPECT_EQ(second->data, (Json{{"error", "another_session_active"}, {"existing_session_id", id}}));
  EXPECT_FALSE(logs.contains("click listener installed"));
  EXPECT_FALSE(logs.contains("click listener torn down"));
  EXPECT_EQ(desktop->mouse->hook_threads().size(), 1u);

  // Cancel twice: the second finds nothing. The listener goes with its last session.
  EXPECT_EQ(ok_data("screen.tutorial.cancel", Json{{"session_id", "00" + id}}),
            (Json{{"cancelled", true}, {"session_id", id}}));
  EXPECT_TRUE(logs.contains("INFO ostrel::click_listener: click listener torn down"));
  EXPECT_TRUE(desktop->mouse->hook_threads().empty());
  auto again = call("screen.tutorial.cancel", Json{{"session_id", id}});
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->summary, fmt::format("No tutorial session with id {} (already gone).", id));
  EXPECT_EQ(again->data, (Json{{"cancelled", false}, {"session_id", id}}));
  EXPECT_EQ(ok_data("screen.tutorial.status", Json{{"session_id", id}}), (Json{{"active", false}, {"session_id", id}}));

  // With a walkthrough active the goal is not posted; the next id is two higher than the first.
  tutorial_session::TutorSession walkthrough;
  walkthrough.goal = "pivot tables";
  walkthrough.last_activity_ms = tutorial_session::now_ms();
  tutorial_session::begin(walkthrough);
  panel.clear();
  logs.clear();
  const std::string third = start(Json{{"goal", "new goal"}});
  EXPECT_EQ(std::stoull(third), std::stoull(id) + 2);
  EXPECT_TRUE(logs.contains("click listener installed"));
  EXPECT_EQ(panel.commands(), std::vector<hud::SidecarCommand>{{hud::SidecarCommand::Show{}}});
}

TEST_F(TutorialTest, AHookThatCannotBeInstalledFailsTheStartAndKeepsNoSession) {
  desktop->mouse->refuse_hooks(5);
  auto r = call("screen.tutorial.start", Json{{"app", "notepad"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ToolError::Kind::External);
  EXPECT_TRUE(r.error().message().starts_with("SetWindowsHookExW(WH_MOUSE_LL) failed: ")) << r.error().message();
  EXPECT_EQ(session_count(), 0u);
  desktop->mouse->refuse_hooks(std::nullopt);
  start();
  EXPECT_EQ(session_count(), 1u);
}

}  // namespace
}  // namespace ostrel::actuator::screen_tutorial
