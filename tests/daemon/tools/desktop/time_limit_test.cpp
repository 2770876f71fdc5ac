// Calls cut off by their time limit, on the stand-in desktop: each tool whose work can outlast the dispatcher's
// limit runs while the program's clock passes that limit. Once the model has been told that the call timed out,
// nothing more reaches the desktop, whatever the call borrowed is free again, and the next call works.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "core/kit/clock.hpp"
#include "core/permissions.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/notepad_scene.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/tools/tutor/screen_tutorial.hpp"
#include "daemon/hud/pointer.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::actuator::time_limits {
namespace {

using nlohmann::json;
namespace st = screen_tutorial;

class CutOffCalls : public testing::SimTest {
 public:
  using testing::SimTest::desktop;  // the cases reach the desktop through the fixture
  CutOffCalls() {
    // The tutorials' reaper sleeps on the clock of the test that first registered them, for as long as the
    // process lives: so does the clock.
    static auto* kept = new std::vector<std::shared_ptr<kit::Clock>>();
    kept->push_back(clock);
    kit::set_clock(clock);
    permissions::table().replace({});
    desktop->apply_scene(testing::notepad_scene());
    desktop->windowing->set_virtual_screen({0, 0, 1920, 1080});
    register_all(registry, nullptr);
  }
  ~CutOffCalls() override {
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
    EXPECT_TRUE(testing::eventually([&] {
      if (hud::pointer::SPRITE_THREADS.prune() == 0) return true;
      clock->advance(std::chrono::milliseconds(hud::pointer::kFrameMs));
      return false;
    }));
    permissions::table().replace({});
    kit::set_clock(kit::system_clock());
  }

  realtime_cog::ToolEnvelope dispatch(const std::string& name, const json& args) {
    return kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, name, args.dump()));
  }
  std::future<realtime_cog::ToolEnvelope> dispatch_later(const std::string& name, const json& args) {
    return std::async(std::launch::async, [this, name, args] { return dispatch(name, args); });
  }
  void advance(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
  bool parked_for(std::int64_t ms) const { return clock->has_sleeper(std::chrono::milliseconds(ms)); }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  world_model::WorldModel world;
  std::string session;  // the tutorial's
};

struct CutOffCase {
  std::string tool;
  std::function<json(CutOffCalls&)> setup;  // prepares the desktop, answers the call's arguments
  // The pause the tool's blocking work takes between its steps on the program's clock; 0 for a tool that waits
  // on the runtime, which the cut ends at once.
  std::int64_t pause_ms;
  std::function<std::size_t(CutOffCalls&)> activity;  // grows with every step that reaches the desktop
  std::function<void(CutOffCalls&)> next;           // the next call, and what it must find
};

TEST_F(CutOffCalls, NothingHappensAfterTheTimeoutAndTheNextCallWorks) {
  const CutOffCase cases[] = {
      {"input.type",
       [](CutOffCalls& t) {
         t.desktop->clipboard->copy_image();  // so the long text is typed, not pasted
         return json{{"text", std::string(25000, 'x')}};
       },
       2, [](CutOffCalls& t) { return t.desktop->keyboard->key_send_calls(); },
       [](CutOffCalls& t) {
         const auto before = t.desktop->keyboard->key_send_calls();
         auto env = t.dispatch("input.type", {{"text", "ok"}});
         EXPECT_TRUE(env.ok) << env.error;
         EXPECT_EQ(t.desktop->keyboard->key_send_calls(), before + 1);
       }},
      {"ui.fill",
       [](CutOffCalls& t) {
         t.desktop->clipboard->copy_image();
         return json{{"name", "Body"}, {"value", std::string(25000, 'y')}};  // no value pattern: typed
       },
       2, [](CutOffCalls& t) { return t.desktop->keyboard->key_send_calls(); },
       [](CutOffCalls& t) {
         auto env = t.dispatch("ui.fill", {{"name", "Body"}, {"value", "ok"}});
         EXPECT_TRUE(env.ok) << env.error;
       }},
      {"cursor.draw",
       [](CutOffCalls&) {
         json path = json::array();
         for (int i = 0; i < 256; ++i) path.push_back(i % 2 ? json{1800, 1000} : json{120, 160});
         return json{{"path", path}};
       },
       16,
       [](CutOffCalls& t) {  // the pointer's moves; letting the button go after the cut is giving it back
         std::size_t moves = 0;
         for (const auto& r : t.desktop->mouse->injected()) moves += (r.flags & platform::kMouseMove) != 0;
         return moves;
       },
       [](CutOffCalls& t) {
         // The next motion waits for the pointer until the abandoned stroke has let it go.
         auto env = t.dispatch("cursor.move", {{"x", 400}, {"y", 300}});
         EXPECT_TRUE(env.ok) << env.error;
         EXPECT_EQ(t.desktop->mouse->cursor_pos(), (platform::ScreenPoint{400, 300}));
         const auto sent = t.desktop->mouse->injected();
         const auto pressed = std::find_if(sent.rbegin(), sent.rend(),
                                           [](const auto& r) { return (r.flags & platform::kMouseLeftDown) != 0; });
         ASSERT_NE(pressed, sent.rend());
         EXPECT_TRUE(std::any_of(sent.rbegin(), pressed, [](const auto& r) { return (r.flags & platform::kMouseLeftUp) != 0; }))
             << "the button is let go";
       }},
      // screen.tutorial.next is not here: its own limit outlasts the longest wait its parameters allow, and its
      // cut-off (the click feed given back) is tested with the tutorials.
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    const json args = c.setup(*this);
    // Sleepers due within the limit: the tutorials' reaper arms a minute-long alarm whenever its start comes round.
    const auto short_sleepers = [&] { return clock->sleepers_within(std::chrono::seconds(10)); };
    const auto idle = short_sleepers();
    const auto limit = static_cast<std::int64_t>(realtime_cog::kDefaultTimeLimitMs);
    auto pending = dispatch_later(c.tool, args);
    // Under way: the limit is armed, and the work sleeps between its steps (the tutorial in its settle time).
    ASSERT_TRUE(testing::eventually([&] { return parked_for(limit) && parked_for(c.pause_ms > 0 ? c.pause_ms : 250); }));
    advance(limit - 1);
    // The blocking work took one more step and sleeps again across the limit.
    if (c.pause_ms > 0) {
      ASSERT_TRUE(testing::eventually([&] { return parked_for(c.pause_ms); }));
    }
    advance(1);
    EXPECT_EQ(pending.get().error, "tool " + c.tool + " timed out after 5s");

    const auto at_return = c.activity(*this);
    if (c.pause_ms > 0) {
      // Woken again, the abandoned work ends without another step.
      advance(4 * c.pause_ms);
      ASSERT_TRUE(
          testing::eventually([&] { return short_sleepers() == idle || c.activity(*this) != at_return; }));
      EXPECT_EQ(c.activity(*this), at_return) << "a step reached the desktop after the call had timed out";
      EXPECT_EQ(short_sleepers(), idle);
    }
    c.next(*this);
  }
}

}  // namespace
}  // namespace ostrel::actuator::time_limits
