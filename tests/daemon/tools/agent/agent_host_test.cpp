// The task agent's desktop host: tool calls through the dispatcher (permissions, the user's Yes/No, the after-
// action line after the settling wait on the injected clock) and the text observation of the screen.
#include <gtest/gtest.h>

#include <future>

#include "core/kit/clock.hpp"
#include "core/permissions.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/agent/agent_host.hpp"

namespace ostrel::agent_host {
namespace {

using Json = nlohmann::json;

// A tool that records its calls and answers as told.
class HostFakeTool : public tools::Tool {
 public:
  HostFakeTool(std::string name, bool confirm, std::function<tools::ToolResult(const Json&)> answer)
      : Tool(tools::ToolSpec{std::move(name), "d", Json::object(), confirm}), answer_(std::move(answer)) {}
  boost::asio::awaitable<tools::ToolResult> call(const Json& params, tools::ToolContext&) override {
    {
      std::lock_guard lock(mu);
      calls.push_back(params);
    }
    co_return answer_(params);
  }
  std::vector<Json> seen() {
    std::lock_guard lock(mu);
    return calls;
  }

 private:
  std::mutex mu;
  std::vector<Json> calls;
  std::function<tools::ToolResult(const Json&)> answer_;
};

tools::ToolResult ok_with(Json data = nullptr) { return tools::ToolOutput::success("done", std::move(data)); }

class AgentHost : public testing::SimTest {
 protected:
  AgentHost() {
    kit::set_clock(clock);
    permissions::table().replace({});
  }
  ~AgentHost() override {
    permissions::table().replace({});
    kit::set_clock(nullptr);
  }
  std::shared_ptr<HostFakeTool> add(std::string name, bool confirm = false,
                                    std::function<tools::ToolResult(const Json&)> answer = [](const Json&) {
                                      return ok_with();
                                    }) {
    auto t = std::make_shared<HostFakeTool>(std::move(name), confirm, std::move(answer));
    tools::register_(*registry, t);
    return t;
  }
  void foreground(std::string process, std::uint64_t hwnd) {
    world_model::set_foreground(world, world_model::ForegroundWindow{std::move(process), hwnd,
                                                                     world_model::ForegroundKind::App, 1});
  }
  agent::HostCallResult call(std::string name, Json params) {
    return kit::run_sync(host.call_tool(std::move(name), std::move(params), "why"));
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  world_model::WorldModel world{0};
  DesktopAgentHost host{registry, world};
};

TEST_F(AgentHost, AUserInterfaceActionGetsItsAfterLineOnceTheScreenSettled) {
  foreground("notepad.exe", 1);
  add("window.minimize", false, [this](const Json&) {
    foreground("calc.exe", 2);
    return ok_with();
  });
  std::promise<agent::HostCallResult> got;
  auto fut = got.get_future();
  kit::spawn([](DesktopAgentHost& h, std::promise<agent::HostCallResult>& p) -> kit::Task<void> {
    auto calling = h.call_tool("window.minimize", Json::object(), "why");
    p.set_value(co_await std::move(calling));
  }(host, got));
  ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(250)); }));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout) << "waits for the screen";
  clock->advance(std::chrono::milliseconds(250));
  auto r = fut.get();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.after, "screen: foreground is now calc.exe (was notepad.exe)");
  EXPECT_EQ(r.envelope["observation"], r.after);
  EXPECT_EQ(r.envelope["action"], "done");
}

TEST_F(AgentHost, OtherCallsAndFailuresReturnWithoutWaiting) {
  add("file.read");
  add("ui.click", false, [](const Json&) { return tools::ToolOutput::failure("", "no such button"); });
  auto read = call("file.read", {{"name", "a.txt"}});  // returns without the clock moving
  EXPECT_TRUE(read.ok);
  EXPECT_EQ(read.after, "");
  EXPECT_FALSE(read.envelope.contains("observation"));
  auto click = call("ui.click", Json::object());
  EXPECT_FALSE(click.ok);
  EXPECT_EQ(click.after, "");
  EXPECT_EQ(click.envelope, (Json{{"ok", false}, {"error", "no such button"}}));
  auto unknown = call("no.such", Json::object());
  EXPECT_FALSE(unknown.ok);
}

TEST_F(AgentHost, TheUserAnswersForRiskyCalls) {
  auto risky = add("file.delete", true);
  auto asked = add("notes.add");
  auto denied = add("notes.clear");
  permissions::table().replace({{"notes.add", permissions::PermissionDecision::Ask},
                                {"notes.clear", permissions::PermissionDecision::Deny}});

  desktop->dialogs->script({platform::BoxAnswer::Yes, platform::BoxAnswer::No, platform::BoxAnswer::Yes});
  EXPECT_TRUE(call("file.delete", {{"name", "x"}, {"confirmed", false}}).ok);
  ASSERT_EQ(risky->seen().size(), 1u);
  EXPECT_EQ(risky->seen()[0], (Json{{"name", "x"}}));

  auto refused = call("file.delete", {{"name", "y"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.envelope["error"], "file.delete cancelled \u2014 not confirmed by the user.");
  EXPECT_EQ(risky->seen().size(), 1u);

  EXPECT_TRUE(call("notes.add", {{"text", "t"}}).ok) << "the user's own ask is put to the user too";
  EXPECT_EQ(asked->seen().size(), 1u);
  EXPECT_EQ(desktop->dialogs->shown().size(), 3u);

  EXPECT_FALSE(call("notes.clear", Json::object()).ok);
  EXPECT_TRUE(denied->seen().empty());
  EXPECT_EQ(desktop->dialogs->shown().size(), 3u);

  // Arguments that are not an object go through unchanged: the dispatcher asks for confirmation instead.
  auto listed = call("file.delete", Json::array({1, 2}));
  EXPECT_FALSE(listed.ok);
  EXPECT_EQ(listed.envelope["needs_confirm"], true);
  EXPECT_EQ(risky->seen().size(), 1u);
}

TEST_F(AgentHost, ObservationFromTheForegroundTheWindowsAndTheScreen) {
  EXPECT_EQ(kit::run_sync(host.observe()), "(no screen state available)");
  EXPECT_EQ(kit::run_sync(host.foreground_process()), "");

  foreground("code.exe", 7);
  auto list = add("windows.list", false, [](const Json&) {
    Json windows = Json::array({
        {{"exe", "code.exe"}, {"title", std::string(80, 't')}, {"minimized", false}},
        {{"exe", "skipped.exe"}},
        {{"exe", "calc.exe"}, {"title", "Calculator"}, {"minimized", true}},
        {{"exe", "x.exe"}, {"title", "X"}, {"minimized", "yes"}},
    });
    return ok_with(Json{{"windows", windows}});
  });
  std::string content = std::string(1599, 'a') + "\u00e9";  // 1601 bytes, the last character across the mark
  auto screen = add("screen.read", false, [&](const Json&) { return ok_with(Json{{"content", content}}); });
  auto seen = kit::run_sync(host.observe());
  EXPECT_EQ(seen, "foreground: code.exe\nwindows open: code.exe \"" + std::string(60, 't') +
                      "\" | calc.exe \"Calculator\" (minimized) | x.exe \"X\"\n" + std::string(1599, 'a') +
                      "\u2026(truncated)");
  EXPECT_EQ(list->seen().at(0), (Json{{"limit", 10}}));
  EXPECT_EQ(screen->seen().at(0), Json::object());
  EXPECT_EQ(kit::run_sync(host.foreground_process()), "code.exe");

  content = std::string(1600, 'b');
  EXPECT_TRUE(kit::run_sync(host.observe()).ends_with("\n" + content)) << "exactly 1600 bytes stay whole";

  // Tools the user denied or wants to be asked about are not called for a look at the screen.
  permissions::table().replace({{"windows.list", permissions::PermissionDecision::Deny},
                                {"screen.read", permissions::PermissionDecision::Ask}});
  EXPECT_EQ(kit::run_sync(host.observe()), "foreground: code.exe\n");
  EXPECT_EQ(list->seen().size(), 2u);
  EXPECT_EQ(screen->seen().size(), 2u);
}

TEST_F(AgentHost, ScreenDataWithoutTextIsShownAsJson) {
  add("screen.read", false, [](const Json&) { return ok_with(Json{{"content", 5}, {"title", "T"}}); });
  add("windows.list", false, [](const Json&) { return tools::ToolResult(std::unexpected(tools::ToolError::internal("x"))); });
  EXPECT_EQ(kit::run_sync(host.observe()), R"({"content":5,"title":"T"})");
}

}  // namespace
}  // namespace ostrel::agent_host
