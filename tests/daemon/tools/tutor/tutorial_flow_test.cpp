// Click tutorials through the dispatcher on a Notepad-like desktop: the user's clicks come from the scene's
// timeline or from the test, the click listener's threads judge them, and the sprite and side panel follow.
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/notepad_scene.hpp"
#include "tests/support/overlay_windows.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/tutor/screen_tutorial.hpp"
#include "daemon/hud/pointer.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"
#include "daemon/senses/motor.hpp"

namespace ostrel {
namespace {

using nlohmann::json;
using platform::sim::SimButton;
namespace st = actuator::screen_tutorial;


class TutorialFlow : public testing::SimTest {
 protected:
  explicit TutorialFlow(std::shared_ptr<kit::Clock> c = kit::system_clock()) : clock_in_use(std::move(c)) {
    // The reaper sleeps on the clock of the test that started it for as long as the process lives: so do the clocks.
    static auto* kept = new std::vector<std::shared_ptr<kit::Clock>>();
    kept->push_back(clock_in_use);
    desktop->windowing->set_virtual_screen({0, 0, 1920, 1080});
    kit::set_clock(clock_in_use);
    st::register_tools(*registry);
    panel.attach_to_slot();
  }
  ~TutorialFlow() override {
    std::map<std::uint64_t, st::SessionRef> left;
    {
      auto& r = st::SCREEN_TUTORIAL_SESSIONS();
      std::lock_guard lock(r.mu);
      left.swap(r.sessions);
    }
    left.clear();
    {
      std::lock_guard lock(st::CURRENT_STEP_TARGET().mu);
      st::CURRENT_STEP_TARGET().target.reset();
    }
    (void)hud::pointer::dismiss_all();
    auto manual = std::dynamic_pointer_cast<kit::ManualClock>(clock_in_use);
    EXPECT_TRUE(testing::eventually([&] {
      if (hud::pointer::SPRITE_THREADS.prune() == 0) return true;
      if (manual) manual->advance(std::chrono::milliseconds(hud::pointer::kFrameMs));
      return false;
    }));
    kit::set_clock(kit::system_clock());
  }

  realtime_cog::ToolEnvelope dispatch(const std::string& name, const json& args) {
    return kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, name, args.dump()));
  }
  std::future<realtime_cog::ToolEnvelope> dispatch_later(const std::string& name, const json& args) {
    return std::async(std::launch::async, [this, name, args] { return dispatch(name, args); });
  }
  // The data a refused outcome carries in its error text, after "tutorial: {word} ".
  static json refused_data(const realtime_cog::ToolEnvelope& env, const std::string& word) {
    const std::string head = "tutorial: " + word + " ";
    EXPECT_FALSE(env.ok);
    EXPECT_TRUE(env.error.starts_with(head)) << env.error;
    if (!env.error.starts_with(head)) return nullptr;
    return json::parse(env.error.substr(head.size()));
  }
  std::string start_notepad() {
    auto env = dispatch("screen.tutorial.start", json{{"app", "Notepad"}, {"goal", "Save a file"}});
    EXPECT_TRUE(env.ok) << env.error;
    return env.data ? (*env.data)["session_id"].get<std::string>() : std::string();
  }
  static bool armed() {
    std::lock_guard lock(st::CURRENT_STEP_TARGET().mu);
    return st::CURRENT_STEP_TARGET().target.has_value();
  }

  std::shared_ptr<kit::Clock> clock_in_use;
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  world_model::WorldModel world;
  testing::SidecarWindow panel{*desktop};
};

// The user's clicks come from the scene's timeline: each is queued and judged by the wait that follows.
TEST_F(TutorialFlow, ATutorialOfTwoStepsWithAWrongClickBetween) {
  auto scene = testing::notepad_scene();
  scene["timeline"] = json::parse(R"([
    {"wait_for": "mouse_hook"},
    {"after_ms": 20, "do": "click", "at": [130, 134]},
    {"after_ms": 20, "do": "click", "at": [170, 134]},
    {"after_ms": 20, "do": "click", "at": [131, 135]}
  ])");
  desktop->apply_scene(scene);
  desktop->timeline->start();
  log::Capture logs;

  auto started = dispatch("screen.tutorial.start", json{{"app", "Notepad"},
                                                        {"goal", "Open the File menu twice"},
                                                        {"expected_steps", 2},
                                                        {"plan", {"Open File", "Open it again"}}});
  ASSERT_TRUE(started.ok) << started.error;
  const std::string id = (*started.data)["session_id"];
  EXPECT_EQ((*started.data)["target_app"], "notepad.exe");

  auto first = dispatch("screen.tutorial.next", json{{"session_id", id},
                                                     {"find", {{"uia_name", "file"}}},
                                                     {"label", "File"},
                                                     {"narration", "Open the File menu."}});
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.action, "tutorial: correct");
  EXPECT_EQ((*first.data)["result"], "correct");
  EXPECT_EQ((*first.data)["step_idx"], 0);
  EXPECT_EQ((*first.data)["speak"], "Open the File menu.");
  EXPECT_EQ((*first.data)["ready_for_next"], true);
  EXPECT_EQ((*first.data)["step_perf"]["settle_ms"], 200);

  const json second_step{{"session_id", id},
                         {"target", {{"x", 130}, {"y", 134}, {"name", "File"}}},
                         {"label", "File again"},
                         {"on_wrong", "That is Edit; File is just left of it."}};
  auto wrong = refused_data(dispatch("screen.tutorial.next", second_step), "wrong");
  EXPECT_EQ(wrong, (json{{"result", "wrong"},
                         {"session_id", id},
                         {"step_idx", 1},
                         {"wrong_count", 1},
                         {"wrong_control_type", "50000"},
                         {"speak", "That is Edit; File is just left of it."}}));
  auto right = dispatch("screen.tutorial.next", second_step);
  ASSERT_TRUE(right.ok) << right.error;
  EXPECT_EQ((*right.data)["step_idx"], 1);
  EXPECT_FALSE(right.data->contains("speak")) << "no narration, nothing to say";

  auto status = dispatch("screen.tutorial.status", json{{"session_id", id}});
  EXPECT_EQ(status.action, fmt::format("Tutorial {}: step 2, wrong=1", id));
  auto cancelled = dispatch("screen.tutorial.cancel", json{{"session_id", id}});
  EXPECT_EQ(cancelled.action, fmt::format("Cancelled tutorial session {}.", id));

  // The panel showed the goal, the plan, each step line as it was armed and as it was done.
  using Cmd = hud::SidecarCommand;
  EXPECT_EQ(panel.commands(), (std::vector<Cmd>{{Cmd::SetGoal{"Open the File menu twice"}},
                                                {Cmd::SetPlan{{"Open File", "Open it again"}, 0}},
                                                {Cmd::Show{}},
                                                {Cmd::SetStep{"Open the File menu.", hud::StepStatus::Pending}},
                                                {Cmd::SetStep{"File", hud::StepStatus::Done}},
                                                {Cmd::SetStep{"File again", hud::StepStatus::Pending}},
                                                {Cmd::SetStep{"File again", hud::StepStatus::Done}}}));
  // One listener for the whole tutorial, gone with its session.
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO ostrel::click_listener: click listener installed"), 1);
  EXPECT_TRUE(logs.contains("INFO ostrel::click_listener: click listener torn down"));
  EXPECT_TRUE(desktop->mouse->hook_threads().empty());
  EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::tutorial::perf: step_perf session_id={} step_idx=0 ", id)));
  EXPECT_TRUE(logs.contains("result=correct used_find=true"));
}

// The last session released while the resolver hands out a click: the listener still goes, and a new one comes.
TEST_F(TutorialFlow, CancellingWhileTheResolverDeliversAClickTearsTheListenerDown) {
  desktop->apply_scene(testing::notepad_scene());
  for (int i = 0; i < 20; ++i) {
    const std::string id = start_notepad();
    desktop->mouse->click(SimButton::Left, {130, 134});
    std::this_thread::yield();
    EXPECT_TRUE(dispatch("screen.tutorial.cancel", json{{"session_id", id}}).ok);
  }
  ASSERT_TRUE(testing::eventually([&] { return desktop->mouse->hook_threads().empty(); }));
  const std::string id = start_notepad();
  auto pending = dispatch_later("screen.tutorial.next",
                                json{{"session_id", id}, {"target", {{"x", 130}, {"y", 134}}}, {"settle_ms", 0}});
  ASSERT_TRUE(testing::eventually([] { return armed(); }));
  desktop->mouse->click(SimButton::Left, {131, 134});
  auto env = pending.get();
  ASSERT_TRUE(env.ok) << env.error;
  EXPECT_EQ((*env.data)["result"], "correct");
}

// The same tool calls on the program's clock, with the user's clicks made by the test.
class TutorialFlowOnTheClock : public TutorialFlow {
 protected:
  TutorialFlowOnTheClock() : TutorialFlow(std::make_shared<kit::ManualClock>()) {
    clock = std::static_pointer_cast<kit::ManualClock>(clock_in_use);
    desktop->apply_scene(testing::notepad_scene());
  }
  // Lets the waiting call arm its slice of `ms`, then moves the clock on by it.
  void tick(std::int64_t ms) {
    ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(ms)); }));
    clock->advance(std::chrono::milliseconds(ms));
  }
  std::shared_ptr<kit::ManualClock> clock;
};

TEST_F(TutorialFlowOnTheClock, AnIgnoredClickTwoWrongOnesAndTheThirdEndsTheSession) {
  const std::string id = start_notepad();
  const json step{{"session_id", id},
                  {"target", {{"x", 130}, {"y", 134}, {"name", "File"}}},
                  {"settle_ms", 0},
                  {"on_wrong", "Not that one."}};
  // A click on an element without name or automation id counts for nothing.
  auto pending = dispatch_later("screen.tutorial.next", step);
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
  desktop->mouse->click(SimButton::Left, {850, 134});
  auto ignored = pending.get();
  ASSERT_TRUE(ignored.ok) << ignored.error;
  EXPECT_EQ(*ignored.data, (json{{"result", "waiting"},
                                 {"session_id", id},
                                 {"step_idx", 0},
                                 {"ignored_reason", "outside_any_known_element"},
                                 {"elapsed_ms", 0}}));
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    pending = dispatch_later("screen.tutorial.next", step);
    ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
    desktop->mouse->click(SimButton::Left, {170, 134});
    auto env = pending.get();
    if (n < 3) {
      EXPECT_EQ(refused_data(env, "wrong")["wrong_count"], n);
      EXPECT_EQ(refused_data(env, "wrong")["speak"], "Not that one.");
    } else {
      EXPECT_EQ(refused_data(env, "failed_step_exceeded_retries"),
                (json{{"result", "failed_step_exceeded_retries"}, {"session_id", id}, {"step_idx", 0}, {"wrong_count", 3}}));
    }
  }
  EXPECT_FALSE(armed()) << "the ended session's target is cleared";
  EXPECT_EQ(panel.commands().back(), hud::SidecarCommand{hud::SidecarCommand::Reset{}});
  EXPECT_EQ(refused_data(dispatch("screen.tutorial.next", step), "inactive_session"),
            (json{{"result", "inactive_session"}, {"session_id", id}}));
  ASSERT_TRUE(testing::eventually([&] { return desktop->mouse->hook_threads().empty(); }));
}

// Only the user's click is judged: the program's own click on the target, queued ahead of the user's, counts for
// nothing, and the user's click on it is correct.
TEST_F(TutorialFlowOnTheClock, TheProgramsOwnClickOnTheTargetIsNotTheUsers) {
  const std::string id = start_notepad();
  const json step{{"session_id", id}, {"target", {{"x", 130}, {"y", 134}, {"name", "File"}}}, {"settle_ms", 0}};
  auto pending = dispatch_later("screen.tutorial.next", step);
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
  ASSERT_TRUE(motor::click(platform::ScreenPoint{130, 134}, motor::MouseButton::Left, 1,
                           std::make_shared<std::atomic<bool>>(false)));
  desktop->mouse->click(SimButton::Left, {850, 134});
  auto env = pending.get();
  ASSERT_TRUE(env.ok) << env.error;
  EXPECT_EQ((*env.data)["result"], "waiting");
  EXPECT_EQ((*env.data)["ignored_reason"], "outside_any_known_element") << "the user's click was the one judged";

  pending = dispatch_later("screen.tutorial.next", step);
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
  desktop->mouse->click(SimButton::Left, {130, 134});
  env = pending.get();
  ASSERT_TRUE(env.ok) << env.error;
  EXPECT_EQ((*env.data)["result"], "correct");
}

// A burst of clicks on one step's target (a double click, an impatient user): the first answers that step, and
// the rest, made for it, answer nothing of the next step, which keeps waiting; the user's click on the next
// target once it is armed does answer it.
TEST_F(TutorialFlowOnTheClock, ClicksMadeForAStepAreNoAnswerToTheNext) {
  for (const int more : {1, 2, 30}) {
    SCOPED_TRACE(more);
    const std::string id = start_notepad();
    auto pending = dispatch_later(
        "screen.tutorial.next",
        json{{"session_id", id}, {"target", {{"x", 130}, {"y", 134}, {"name", "File"}}}, {"settle_ms", 0}});
    ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
    for (int i = 0; i <= more; ++i) desktop->mouse->click(SimButton::Left, {130, 134});
    auto first = pending.get();
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ((*first.data)["result"], "correct");

    const json next{{"session_id", id},
                    {"target", {{"x", 170}, {"y", 134}, {"name", "Edit"}}},
                    {"settle_ms", 0},
                    {"poll_ms", 300}};
    auto polled = dispatch_later("screen.tutorial.next", next);
    tick(300);
    auto waiting = polled.get();
    ASSERT_TRUE(waiting.ok) << waiting.error;
    EXPECT_EQ(*waiting.data, (json{{"result", "waiting"},
                                   {"session_id", id},
                                   {"step_idx", 1},
                                   {"elapsed_ms", 300},
                                   {"step_elapsed_ms", 300}}));

    auto judged = dispatch_later("screen.tutorial.next", next);
    ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
    desktop->mouse->click(SimButton::Left, {171, 135});
    auto env = judged.get();
    ASSERT_TRUE(env.ok) << env.error;
    EXPECT_EQ((*env.data)["result"], "correct");
    EXPECT_EQ((*env.data)["step_idx"], 1);
    EXPECT_TRUE(dispatch("screen.tutorial.cancel", json{{"session_id", id}}).ok);
  }
}

// A second call while one waits finds the click feed lent out: it answers at once and the session goes on.
TEST_F(TutorialFlowOnTheClock, AnOverlappingCallWaitsAndLeavesTheSessionAlone) {
  const std::string id = start_notepad();
  const json step{{"session_id", id}, {"target", {{"x", 130}, {"y", 134}}}, {"settle_ms", 0}};
  auto first = dispatch_later("screen.tutorial.next", step);
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
  auto overlapping = dispatch("screen.tutorial.next", step);
  ASSERT_TRUE(overlapping.ok) << overlapping.error;
  EXPECT_EQ(*overlapping.data,
            (json{{"result", "waiting"}, {"session_id", id}, {"step_idx", 0}, {"elapsed_ms", 0}, {"step_elapsed_ms", 0}}));
  desktop->mouse->click(SimButton::Left, {130, 134});
  auto env = first.get();
  ASSERT_TRUE(env.ok) << env.error;
  EXPECT_EQ((*env.data)["result"], "correct");
  EXPECT_EQ(st::session_count(), 1u);
}

// The longest settle and the longest poll the parameters allow fit in the call's own limit: the poll runs out
// and answers, rather than the call being cut off.
TEST_F(TutorialFlowOnTheClock, ThePollsLongestWaitAnswersWaiting) {
  const std::string id = start_notepad();
  auto pending = dispatch_later("screen.tutorial.next", json{{"session_id", id},
                                                            {"target", {{"x", 130}, {"y", 134}}},
                                                            {"settle_ms", 5000},
                                                            {"poll_ms", 5000}});
  tick(5000);
  for (int i = 0; i < 16; ++i) tick(300);
  tick(200);
  auto env = pending.get();
  ASSERT_TRUE(env.ok) << env.error;
  EXPECT_EQ(*env.data,
            (json{{"result", "waiting"}, {"session_id", id}, {"step_idx", 0}, {"elapsed_ms", 5000}, {"step_elapsed_ms", 5000}}));
}

// A call cut off while it waits for the click (its caller gave up after 5 s) gives the click feed back: the time
// it waited counts against the step, and the next call judges the user's click.
TEST_F(TutorialFlowOnTheClock, ACallCutOffWhileWaitingGivesTheClickFeedBack) {
  const std::string id = start_notepad();
  json step{{"session_id", id}, {"target", {{"x", 130}, {"y", 134}}}, {"settle_ms", 200}, {"poll_ms", 5000}};
  auto tool = tools::get(*registry, "screen.tutorial.next");
  auto cut = std::async(std::launch::async, [&] {
    tools::ToolContext ctx;
    return kit::run_sync(kit::with_timeout(tool->call(step, ctx), std::chrono::milliseconds(5000))).has_value();
  });
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(5000)); }));
  tick(200);
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
  for (int i = 0; i < 48; ++i) clock->advance(std::chrono::milliseconds(100));  // 5 s after the call
  EXPECT_FALSE(cut.get()) << "the call was cut off";

  step["poll_ms"] = 300;
  auto polled = dispatch_later("screen.tutorial.next", step);
  tick(300);
  auto waiting = polled.get();
  ASSERT_TRUE(waiting.ok) << waiting.error;
  EXPECT_EQ(*waiting.data, (json{{"result", "waiting"},
                                 {"session_id", id},
                                 {"step_idx", 0},
                                 {"elapsed_ms", 300},
                                 {"step_elapsed_ms", 5100}}))
      << "the 4800 ms of the cut-off wait count";

  auto judged = dispatch_later("screen.tutorial.next", step);
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
  desktop->mouse->click(SimButton::Left, {130, 134});
  auto env = judged.get();
  ASSERT_TRUE(env.ok) << env.error;
  EXPECT_EQ((*env.data)["result"], "correct");
}

TEST_F(TutorialFlowOnTheClock, AWindowAwayForTwoSecondsEndsTheSession) {
  const std::string id = start_notepad();
  // Refused while a session runs, and with another application in front.
  auto second = dispatch("screen.tutorial.start", json{{"app", "notepad"}});
  EXPECT_FALSE(second.ok);
  EXPECT_TRUE(second.error.starts_with(fmt::format("Another tutorial is already active (id={}).", id))) << second.error;

  auto pending = dispatch_later("screen.tutorial.next", json{{"session_id", id},
                                                            {"target", {{"x", 130}, {"y", 134}}},
                                                            {"settle_ms", 0},
                                                            {"poll_ms", 5000}});
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
  desktop->windowing->switch_foreground(512);
  // Seen away at the end of the first slice (300 ms); the wait gives up once 2000 ms have passed since.
  for (int i = 0; i < 7; ++i) tick(300);
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  tick(300);
  auto env = pending.get();
  EXPECT_EQ(refused_data(env, "target_window_gone"),
            (json{{"result", "target_window_gone"}, {"session_id", id}, {"step_idx", 0}}));
  EXPECT_EQ(st::session_count(), 0u);
  auto refused = dispatch("screen.tutorial.start", json{{"app", "notepad"}});
  EXPECT_TRUE(refused.error.starts_with("Tutorial start refused: notepad.exe is not foreground (foreground=calc.exe).")) << refused.error;
}

TEST_F(TutorialFlowOnTheClock, AStepTimesOutAndIsArmedAfreshAfterwards) {
  const std::string id = start_notepad();
  const json step{{"session_id", id},
                  {"find", {{"uia_name", "save"}}},
                  {"settle_ms", 0},
                  {"step_timeout_ms", 1000},
                  {"poll_ms", 3000}};
  auto pending = dispatch_later("screen.tutorial.next", step);
  for (int ms : {300, 300, 300, 100}) tick(ms);
  auto waiting = pending.get();
  ASSERT_TRUE(waiting.ok) << waiting.error;
  EXPECT_EQ(*waiting.data,
            (json{{"result", "waiting"}, {"session_id", id}, {"step_idx", 0}, {"elapsed_ms", 1000}, {"step_elapsed_ms", 1000}}));
  auto status = dispatch("screen.tutorial.status", json{{"session_id", id}});
  EXPECT_EQ((*status.data)["current_step_elapsed_ms"], 1000);

  EXPECT_EQ(refused_data(dispatch("screen.tutorial.next", step), "step_timeout"),
            (json{{"result", "step_timeout"}, {"session_id", id}, {"step_idx", 0}, {"elapsed_ms", 1000}}));
  // Armed afresh: a new sprite, a fresh budget, and the click on Save is correct by the geometry fast path.
  pending = dispatch_later("screen.tutorial.next", step);
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(300)); }));
  desktop->mouse->click(SimButton::Left, {172, 136});
  auto correct = pending.get();
  ASSERT_TRUE(correct.ok) << correct.error;
  EXPECT_EQ((*correct.data)["geometry_fast"], true);
  EXPECT_EQ((*correct.data)["step_idx"], 0);
}

// What the user sees on an armed step: the parked sprite's last frame over the stand-in's screen.
TEST_F(TutorialFlowOnTheClock, TheParkedSpriteOnTheScreenIsWrittenAsAPicture) {
  const std::string id = start_notepad();
  auto pending = dispatch_later("screen.tutorial.next", json{{"session_id", id},
                                                            {"find", {{"uia_name", "save"}}},
                                                            {"label", "Save"},
                                                            {"settle_ms", 0},
                                                            {"from", {{"x", 600}, {"y", 500}}}});
  std::vector<std::uint64_t> sprites;
  ASSERT_TRUE(testing::eventually([&] {
    sprites = desktop->windowing->own_windows("OstrelPointerSprite");
    return !sprites.empty();
  }));
  // Through fade-in, flight and overshoot to the park.
  ASSERT_TRUE(testing::eventually([&] {
    if (desktop->overlay->presentations(sprites[0]).size() >= 50) return true;
    clock->advance(std::chrono::milliseconds(hud::pointer::kFrameMs));
    return false;
  }));
  auto frame = desktop->overlay->last_frame(sprites[0]);
  ASSERT_TRUE(frame && frame->x && frame->y);
  auto screen = desktop->screen->copy_area(0, 0, 1920, 1080);
  ASSERT_TRUE(screen.has_value()) << screen.error();
  std::vector<std::uint32_t> picture(1920 * 1080);
  for (std::size_t i = 0; i < picture.size(); ++i)
    picture[i] = 0xFF000000u | (std::uint32_t{(*screen)[i * 4 + 2]} << 16) | (std::uint32_t{(*screen)[i * 4 + 1]} << 8) |
                 (*screen)[i * 4];
  // Premultiplied source over an opaque picture, scaled by the window's constant alpha.
  const std::uint32_t ca = frame->constant_alpha;
  for (std::int32_t y = 0; y < frame->height; ++y) {
    for (std::int32_t x = 0; x < frame->width; ++x) {
      const std::int32_t px = *frame->x + x, py = *frame->y + y;
      if (px < 0 || py < 0 || px >= 1920 || py >= 1080) continue;
      const std::uint32_t s = frame->at(x, y);
      auto& d = picture[static_cast<std::size_t>(py) * 1920 + static_cast<std::size_t>(px)];
      const std::uint32_t a = ((s >> 24) * ca) / 255;
      std::uint32_t out = 0xFF000000u;
      for (int shift : {16, 8, 0}) {
        const std::uint32_t sc = (((s >> shift) & 0xFF) * ca) / 255;
        const std::uint32_t dc = (d >> shift) & 0xFF;
        out |= std::min<std::uint32_t>(255, sc + dc * (255 - a) / 255) << shift;
      }
      d = out;
    }
  }
  EXPECT_FALSE(testing::write_png("tutorial_armed_step", picture, 1920, 1080).empty());
  // The tip sits on Save's centre (170, 134): the sprite's dark fill is drawn just below and right of it,
  // over the light menu.
  int dark = 0;
  for (int y = 134; y < 156; ++y)
    for (int x = 170; x < 186; ++x) {
      const std::uint32_t p = picture[static_cast<std::size_t>(y) * 1920 + static_cast<std::size_t>(x)];
      dark += ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) < 3 * 0x50;
    }
  EXPECT_GT(dark, 10);
  clock->advance(std::chrono::milliseconds(3000));
  (void)pending.get();
}

}  // namespace
}  // namespace ostrel
