// A walkthrough through the dispatcher, with the side panel's own thread running: what the panel shows, what
// the next turn's context says and what the turn trace records.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/kit/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/tutor/sidecar.hpp"
#include "daemon/cognition/providers/sidecar.hpp"
#include "daemon/hud/sidecar.hpp"
#include "daemon/hud/sidecar_backend.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/trace.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel {
namespace {

class WalkthroughFlow : public testing::SimTest {
 protected:
  WalkthroughFlow() {
    hud::sidecar::reset_for_tests();
    thread = std::jthread([report = report] { hud::sidecar::thread_main(report); });
    std::optional<std::expected<std::uint64_t, std::string>> outcome;
    EXPECT_TRUE(testing::eventually([&] { return (outcome = report.try_recv()).has_value(); }));
    if (outcome && *outcome) {
      panel = **outcome;
      thread_id = desktop->messages->window_thread(panel);
      std::lock_guard lock(hud::sidecar::window_slot()->mu);
      hud::sidecar::window_slot()->window = panel;
    }
    actuator::sidecar::register_tools(*registry);
    tutorial_session::install_trace_lookup();
  }
  ~WalkthroughFlow() override {
    trace::set_tutor_lookup(nullptr);
    tutorial_session::clear();
    {
      std::lock_guard lock(hud::sidecar::window_slot()->mu);
      hud::sidecar::window_slot()->window.reset();
    }
    if (thread_id) desktop->messages->quit_thread(*thread_id);
    if (thread.joinable()) thread.join();
    hud::sidecar::reset_for_tests();
  }
  realtime_cog::ToolEnvelope dispatch(const std::string& name, nlohmann::json args) {
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, name, args.dump()));
    EXPECT_TRUE(env.ok) << name << ": " << env.error;
    if (thread_id) {
      EXPECT_TRUE(desktop->messages->wait_idle(*thread_id));
    }
    return env;
  }
  bool visible() { return desktop->windowing->own_window(panel)->visible; }

  hud::StartReport report;
  std::jthread thread;
  std::uint64_t panel = 0;
  std::optional<std::uint32_t> thread_id;
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  world_model::WorldModel world;
};

TEST_F(WalkthroughFlow, PanelContextAndTraceFollowTheWalkthrough) {
  ASSERT_NE(panel, 0u);
  using hud::sidecar::model_copy;
  dispatch("sidecar.start", {{"goal", "learn pivot tables"}, {"kind", "screen_walkthrough"}});
  EXPECT_EQ(model_copy().goal, "learn pivot tables");
  EXPECT_TRUE(visible());

  dispatch("sidecar.plan", {{"steps", {"Select the data", "Insert a PivotTable", "Drag fields"}}});
  EXPECT_EQ(model_copy().plan, (std::vector<std::string>{"Select the data", "Insert a PivotTable", "Drag fields"}));
  EXPECT_EQ(model_copy().current, 0u);

  dispatch("sidecar.step", {{"description", "Select A1:D20"}});
  EXPECT_EQ(model_copy().mode, (hud::sidecar::PanelMode{hud::sidecar::PanelMode::Step{"Select A1:D20", hud::StepStatus::Pending}}));
  dispatch("sidecar.advance", nlohmann::json::object());
  EXPECT_EQ(model_copy().current, 1u);
  dispatch("sidecar.ask", {{"question", "Do you see the Insert tab?"}});
  EXPECT_EQ(model_copy().mode, (hud::sidecar::PanelMode{hud::sidecar::PanelMode::Waiting{"Do you see the Insert tab?"}}));

  // The next turn's context: the side-panel provider reads the walkthrough.
  context_providers::sidecar::SidecarProvider provider(nullptr, tutorial_session::view);
  const auto body = kit::run_sync(provider.gather(true)).body;
  EXPECT_TRUE(body.starts_with("Sidecar walkthrough ACTIVE")) << body;
  EXPECT_NE(body.find("learn pivot tables"), std::string::npos) << body;
  EXPECT_NE(body.find("Insert a PivotTable"), std::string::npos) << body;

  // The turn's trace line carries the goal and the session id.
  const auto id = tutorial_session::snapshot()->session_id;
  trace::record_turn(world, "what next", {}, "Click Insert.", "final");
  const auto path = state_dir() / "trace.jsonl";
  nlohmann::json line;
  EXPECT_TRUE(testing::eventually([&] {
    std::ifstream in(path);
    std::string text;
    if (!std::getline(in, text)) return false;
    line = nlohmann::json::parse(text, nullptr, false);
    return !line.is_discarded();
  }));
  EXPECT_EQ(line["tutor_goal"], "learn pivot tables");
  EXPECT_EQ(line["tutor_session_id"], id);

  dispatch("sidecar.end", nlohmann::json::object());
  EXPECT_EQ(model_copy(), hud::sidecar::SidecarModel{});
  EXPECT_FALSE(visible());
  EXPECT_FALSE(kit::run_sync(provider.gather(true)).body.starts_with("Sidecar walkthrough ACTIVE"));
}

}  // namespace
}  // namespace ostrel
