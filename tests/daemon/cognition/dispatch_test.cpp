#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/permissions.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/confirm.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::realtime_cog {
namespace {

using nlohmann::json;
using platform::BoxAnswer;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;
using tools::Verification;

// A tool that answers as its test says, and remembers what reached it.
class ScriptedTool : public tools::Tool {
 public:
  using Answer = std::function<ToolResult(const json& args, const tools::ToolContext& ctx)>;
  struct Script {
    bool risky = false;
    Answer answer;
    Verification verification = Verification::not_checked();
    std::optional<std::uint64_t> timeout;
    bool hang = false;  // waits until abandoned
    bool verify_hangs = false;  // the check waits until abandoned
  };
  ScriptedTool(std::string name, Script s)
      : Tool(tools::ToolSpec{std::move(name), "scripted", json::object(), s.risky}), script_(std::move(s)) {}

  boost::asio::awaitable<ToolResult> call(const json& args, tools::ToolContext& ctx) override {
    {
      std::lock_guard lock(mu_);
      received_.push_back(args);
      cancel_ = ctx.cancel;
    }
    if (script_.hang) {
      auto never = kit::Notify::make();
      co_await never->wait();
      co_return std::unexpected(ToolError::cancelled());
    }
    co_return script_.answer(args, ctx);
  }
  boost::asio::awaitable<Verification> verify(const json&, tools::ToolContext&, const ToolOutput&) override {
    if (script_.verify_hangs) {
      auto never = kit::Notify::make();
      co_await never->wait();
    }
    co_return script_.verification;
  }
  std::optional<std::uint64_t> timeout_ms() const override { return script_.timeout; }

  std::vector<json> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  std::shared_ptr<std::atomic<bool>> cancel_flag() const {
    std::lock_guard lock(mu_);
    return cancel_;
  }

 private:
  Script script_;
  mutable std::mutex mu_;
  std::vector<json> received_;
  std::shared_ptr<std::atomic<bool>> cancel_;
};

ToolResult ok(std::string summary, json data = nullptr) { return ToolOutput::success(std::move(summary), data); }

class DispatchTest : public testing::SimTest {
 protected:
  DispatchTest() {
    kit::set_clock(clock);
    permissions::table().replace({});
    add("notes.read", [](auto&, auto&) { return ok("read 2 notes", json{{"n", 2}}); }, false,
        Verification::passed());
    add("echo.args", [](const json& a, auto&) { return ok("echoed", a); });
    add("file.delete", [](const json& a, auto&) { return ok("moved to bin", a); }, true);
    add("lock.workstation", [](auto&, auto&) { return ok("locked"); }, true);
    add("app.close", [](const json& a, auto&) { return ok("closed", a); });
    add("bad.params", [](auto&, auto&) -> ToolResult { return std::unexpected(ToolError::bad_params("missing `path`")); });
    add("not.ok", [](auto&, auto&) { return ToolResult(ToolOutput::failure("s", "disk full", 1)); });
    add("not.ok.echo", [](const json& a, auto&) {
      return ToolResult(ToolOutput::failure(
          "", fmt::format("No visible window for {}.", a.value("appName", "")), json{{"failure_kind", "NoWindow"}}));
    });
    add("errs.echo", [](const json& a, auto&) -> ToolResult {
      return std::unexpected(ToolError::not_found(a.value("name", "")));
    });
    add("not.ok.silent", [](auto&, auto&) { return ToolResult(ToolOutput::failure("s", "")); });
    add("empty.summary", [](auto&, auto&) { return ok(""); });
    add("verify.fail.msg", [](auto&, auto&) { return ok("typed"); }, false,
        Verification::failed("title did not change"));
    add("verify.fail", [](auto&, auto&) { return ok("typed"); }, false, Verification::failed());
    add("foreground.name", [](auto&, const tools::ToolContext& ctx) {
      return ok("seen", ctx.snapshot.foreground ? json(ctx.snapshot.foreground->process_name) : json("none"));
    });
  }
  ~DispatchTest() override {
    kit::set_clock(nullptr);
    permissions::table().replace({});
  }

  std::shared_ptr<ScriptedTool> add(std::string name, ScriptedTool::Answer answer, bool risky = false,
                                    Verification verification = Verification::not_checked()) {
    ScriptedTool::Script s;
    s.answer = std::move(answer);
    s.risky = risky;
    s.verification = verification;
    return add_script(std::move(name), std::move(s));
  }
  std::shared_ptr<ScriptedTool> add_hanging(std::string name, std::optional<std::uint64_t> timeout) {
    ScriptedTool::Script s;
    s.hang = true;
    s.timeout = timeout;
    return add_script(std::move(name), std::move(s));
  }
  std::shared_ptr<ScriptedTool> add_script(std::string name, ScriptedTool::Script s) {
    auto tool = std::make_shared<ScriptedTool>(name, std::move(s));
    tools::register_(*registry, tool);
    tools_[name] = tool;
    return tool;
  }
  ScriptedTool& tool(const std::string& name) { return *tools_.at(name); }

  ToolEnvelope run(std::string name, std::string args) {
    return kit::run_sync(dispatch_tool_call(registry, world, std::move(name), std::move(args)));
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  world_model::WorldModel world;
  std::map<std::string, std::shared_ptr<ScriptedTool>> tools_;
};

TEST_F(DispatchTest, GatesOutcomesAndVerification) {
  permissions::table().replace({{"lock.workstation", permissions::PermissionDecision::Deny},
                                {"app.close", permissions::PermissionDecision::Ask},
                                {"notes.read", permissions::PermissionDecision::Allow}});
  const std::string unknown =
      "unknown tool: no.such. This tool does not exist — do NOT call it again. Pick another tool from your declared "
      "function list.";
  struct Case {
    const char* what;
    std::string name, args;
    std::string envelope;  // the JSON text; a text ending in "*" is compared as a prefix
    std::optional<std::string> verification;
    std::string log;  // a line the call must log, if any
    int runs;         // how often the tool ran
  } cases[] = {
      {"no name", "", "{}", R"({"error":"function call had no name","ok":false})", {}, "", 0},
      {"unknown before JSON", "no.such", "not json", json{{"error", unknown}, {"ok", false}}.dump(), {},
       "WARN ostrel::realtime: unknown tool dispatched: no.such", 0},
      {"deny beats confirmation", "lock.workstation", R"({"confirmed":true})",
       json{{"error",
             "lock.workstation is blocked by your permission settings (Deny). Do not call it again; pick another "
             "tool or tell the user it is disabled."},
            {"ok", false}}
           .dump(),
       {}, "WARN ostrel::realtime: tool lock.workstation blocked by permission grid (Deny)", 0},
      {"arguments not JSON", "notes.read", "{bad", R"({"error":"bad arguments JSON: *)", {}, "", 0},
      {"arguments nested too deep", "notes.read", testing::deep_object(),
       R"({"error":"bad arguments JSON: nesting deeper than 256 levels","ok":false})", {}, "", 0},
      {"string true is not confirmed", "file.delete", R"({"path":"a.txt","confirmed":"true"})",
       R"({"needs_confirm":true,"ok":false,"summary":"file.delete {\"path\":\"a.txt\"}"})", {}, "", 0},
      {"null arguments carry no confirmation", "file.delete", "null",
       R"({"needs_confirm":true,"ok":false,"summary":"file.delete null"})", {}, "", 0},
      {"the user's ask needs confirmation too", "app.close", R"({"name":"notepad"})",
       R"({"needs_confirm":true,"ok":false,"summary":"app.close {\"name\":\"notepad\"}"})", {}, "", 0},
      {"confirmed on a plain tool reaches it", "echo.args", R"({"x":1,"confirmed":true})",
       R"({"action":"echoed","data":{"confirmed":true,"x":1},"ok":true})", "skipped", "", 1},
      {"any JSON value passes", "echo.args", "[1,2]", R"({"action":"echoed","data":[1,2],"ok":true})", "skipped", "",
       1},
      {"tool error", "bad.params", "{}", R"({"error":"tool error: bad params: missing `path`","ok":false})", {},
       "WARN ostrel::realtime: tool bad.params errored in 0ms — bad params: missing `path`", 1},
      {"not ok: its data tells the model more", "not.ok", "{}", R"({"data":1,"error":"disk full","ok":false})", {},
       "WARN ostrel::realtime: tool not.ok returned not-ok in 0ms — disk full", 1},
      // A credential the tool echoes reaches the model as the user wrote it, and the log masked.
      {"not ok, echoing a credential", "not.ok.echo", R"({"appName":"password=APPF3333"})",
       R"({"data":{"failure_kind":"NoWindow"},"error":"No visible window for password=APPF3333.","ok":false})",
       {}, "WARN ostrel::realtime: tool not.ok.echo returned not-ok in 0ms — No visible window for password=<redacted-key>",
       1},
      {"tool error, echoing a credential", "errs.echo", R"({"name":"token: ab12-cd34"})",
       R"({"error":"tool error: tool not found: token: ab12-cd34","ok":false})", {},
       "WARN ostrel::realtime: tool errs.echo errored in 0ms — tool not found: token: <redacted-key>", 1},
      {"not ok without a message", "not.ok.silent", "{}",
       R"({"error":"not.ok.silent failed without a message","ok":false})", {},
       "WARN ostrel::realtime: tool not.ok.silent returned not-ok in 0ms — ", 1},
      {"empty summary, skipped verification", "empty.summary", "{}", R"({"action":"empty.summary ok","ok":true})",
       "skipped", "INFO ostrel::dispatch::verify: empty.summary verify=skipped", 1},
      {"allowed, verified", "notes.read", "{}",
       R"({"action":"read 2 notes","data":{"n":2},"ok":true,"verified":"ok"})", "ok",
       "INFO ostrel::realtime: tool notes.read ok in 0ms — read 2 notes", 1},
      {"failed verification stays ok", "verify.fail.msg", "{}",
       R"({"action":"typed","ok":true,"verified":"failed: title did not change"})", "failed: title did not change",
       "INFO ostrel::dispatch::verify: verify.fail.msg verify=failed: title did not change", 1},
      {"failed verification without a message", "verify.fail", "{}",
       R"({"action":"typed","ok":true,"verified":"fail"})", "fail", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int before = c.name.empty() || !tools_.count(c.name) ? 0 : static_cast<int>(tool(c.name).received().size());
    log::Capture logs;
    auto env = run(c.name, c.args);
    auto text = envelope_to_json(env).dump();
    if (c.envelope.ends_with('*')) {
      EXPECT_TRUE(text.starts_with(c.envelope.substr(0, c.envelope.size() - 1))) << text;
    } else {
      EXPECT_EQ(text, c.envelope);
    }
    EXPECT_EQ(env.verification, c.verification);
    if (!c.log.empty()) {
      EXPECT_TRUE(logs.contains(c.log)) << ::testing::PrintToString(logs.lines());
    }
    if (tools_.count(c.name)) {
      EXPECT_EQ(static_cast<int>(tool(c.name).received().size()) - before, c.runs);
    }
  }
}

TEST_F(DispatchTest, BadArgumentsCarryTheParsersMessageAndLogNothing) {
  log::Capture logs;
  auto env = run("notes.read", "{\"a\":");
  EXPECT_GT(env.error.size(), std::string("bad arguments JSON: ").size());
  EXPECT_TRUE(logs.lines().empty()) << ::testing::PrintToString(logs.lines());
}

TEST_F(DispatchTest, ConfirmationBox) {
  permissions::table().replace({{"app.close", permissions::PermissionDecision::Ask}});
  namespace s = platform::box_style;
  const auto style = s::kYesNo | s::kIconWarning | s::kSetForeground | s::kTopmost;
  struct Case {
    const char* what;
    std::string name, args;
    BoxAnswer answer;
    std::string envelope;
    std::string box_text;
    std::optional<json> received;  // what reached the tool, when it ran
  } cases[] = {
      {"yes runs without the confirmed member", "file.delete", R"({"path":"C:\\a.txt","confirmed":true})",
       BoxAnswer::Yes, R"({"action":"moved to bin","data":{"path":"C:\\a.txt"},"ok":true})",
       "Move this file to the Recycle Bin?\n\nC:\\a.txt\n(file.delete)", json{{"path", "C:\\a.txt"}}},
      {"no refuses", "file.delete", R"({"path":"C:\\a.txt","confirmed":true})", BoxAnswer::No,
       R"({"error":"file.delete cancelled — not confirmed by the user.","ok":false})",
       "Move this file to the Recycle Bin?\n\nC:\\a.txt\n(file.delete)", std::nullopt},
      {"a box closed another way is no", "lock.workstation", R"({"confirmed":true})", BoxAnswer::Cancel,
       R"({"error":"lock.workstation cancelled — not confirmed by the user.","ok":false})",
       "Allow this action?\n\n(lock.workstation)", std::nullopt},
      {"the user's ask gets the box", "app.close", R"({"name":"notepad","confirmed":true})", BoxAnswer::Yes,
       R"({"action":"closed","data":{"name":"notepad"},"ok":true})", "Allow this action?\n\nnotepad\n(app.close)",
       json{{"name", "notepad"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto shown_before = desktop->dialogs->shown().size();
    auto runs_before = tool(c.name).received().size();
    desktop->dialogs->script({c.answer});
    auto env = run(c.name, c.args);
    EXPECT_EQ(envelope_to_json(env).dump(), c.envelope);
    auto shown = desktop->dialogs->shown();
    ASSERT_EQ(shown.size(), shown_before + 1);
    EXPECT_EQ(shown.back().text, c.box_text);
    EXPECT_EQ(shown.back().caption, "Tamrivo — confirm");
    EXPECT_EQ(shown.back().style, style);
    auto received = tool(c.name).received();
    if (c.received) {
      ASSERT_EQ(received.size(), runs_before + 1);
      EXPECT_EQ(received.back(), *c.received);
    } else {
      EXPECT_EQ(received.size(), runs_before);
    }
  }
}

TEST_F(DispatchTest, ABoxThatCannotBeShownDenies) {
  desktop->dialogs->script({BoxAnswer::Failed});
  log::Capture logs;
  auto env = run("file.delete", R"({"path":"a","confirmed":true})");
  EXPECT_EQ(env.error, "file.delete cancelled — not confirmed by the user.");
  EXPECT_TRUE(tool("file.delete").received().empty());
  EXPECT_TRUE(logs.contains("WARN ostrel::confirm: confirm dialog task failed: ")) << ::testing::PrintToString(logs.lines());
}

TEST_F(DispatchTest, BoxDetailComesFromTheFirstPresentMember) {
  struct Case {
    const char* args;
    const char* text;
  } cases[] = {
      {R"({"name":"notepad","path":"C:\\x"})", "Allow this action?\n\nC:\\x\n(app.close)"},
      {R"({"path":3,"name":"notepad"})", "Allow this action?\n\n(app.close)"},
      {R"({"path":"","name":"notepad"})", "Allow this action?\n\n(app.close)"},
      {R"({"appName":"Excel","newName":"b"})", "Allow this action?\n\nExcel\n(app.close)"},
      {R"({"newName":"b.txt"})", "Allow this action?\n\nb.txt\n(app.close)"},
      {R"({"title":"x"})", "Allow this action?\n\n(app.close)"},
      {"[\"C:\\\\x\"]", "Allow this action?\n\n(app.close)"},
  };
  for (const auto& c : cases) EXPECT_EQ(confirm::box_for("app.close", json::parse(c.args)).text, c.text) << c.args;
}

TEST_F(DispatchTest, TimeLimitOnTheInjectedClock) {
  struct Case {
    std::optional<std::uint64_t> own;
    std::int64_t limit_ms;
    const char* text;
  } cases[] = {
      {std::nullopt, 5000, "tool hang.case timed out after 5s"},
      {65000, 30000, "tool hang.case timed out after 30s"},
      {12500, 12500, "tool hang.case timed out after 12s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto hung = add_hanging("hang.case", c.own);
    log::Capture logs;
    std::promise<ToolEnvelope> done;
    auto result = done.get_future();
    kit::spawn([](auto self, std::promise<ToolEnvelope>& p) -> kit::Task<void> {
      p.set_value(co_await dispatch_tool_call(self->registry, self->world, "hang.case", "{}"));
    }(this, done));
    while (clock->sleepers() == 0) std::this_thread::yield();
    clock->advance(std::chrono::milliseconds(c.limit_ms - 1));
    EXPECT_EQ(clock->sleepers(), 1u) << "still running one millisecond before the limit";
    clock->advance(std::chrono::milliseconds(1));
    auto env = result.get();
    EXPECT_EQ(envelope_to_json(env).dump(), json({{"error", c.text}, {"ok", false}}).dump());
    EXPECT_TRUE(logs.contains(std::string("WARN ostrel::realtime: ") + c.text));
    ASSERT_TRUE(hung->cancel_flag());
    EXPECT_TRUE(hung->cancel_flag()->load()) << "the abandoned call is told";
  }
}

// A check that waits on what it looks at (a pipe, a device) ends with the call's limit: the answer comes, the
// result stays successful and says the check did not finish.
TEST_F(DispatchTest, ACheckThatNeverEndsAnswersWithinTheCallsLimit) {
  struct Case {
    std::optional<std::uint64_t> own;
    std::int64_t limit_ms;
    const char* verified;
  } cases[] = {
      {std::nullopt, 5000, "failed: check timed out after 5s"},
      {12500, 12500, "failed: check timed out after 12s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.verified);
    ScriptedTool::Script s;
    s.answer = [](auto&, auto&) { return ok("wrote"); };
    s.verify_hangs = true;
    s.timeout = c.own;
    auto checked = add_script("check.hangs", std::move(s));
    std::promise<ToolEnvelope> done;
    auto result = done.get_future();
    kit::spawn([](auto self, std::promise<ToolEnvelope>& p) -> kit::Task<void> {
      p.set_value(co_await dispatch_tool_call(self->registry, self->world, "check.hangs", "{}"));
    }(this, done));
    ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() > 0 && !checked->received().empty(); }));
    // The call answered at once; its check then has what is left of the limit, and no more.
    ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(c.limit_ms)); }));
    clock->advance(std::chrono::milliseconds(c.limit_ms - 1));
    EXPECT_NE(result.wait_for(std::chrono::milliseconds(0)), std::future_status::ready);
    clock->advance(std::chrono::milliseconds(1));
    ASSERT_EQ(result.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "no answer past the limit";
    auto env = result.get();
    EXPECT_TRUE(env.ok);
    EXPECT_EQ(env.verified, c.verified);
    EXPECT_TRUE(checked->cancel_flag()->load()) << "the abandoned check is told";
  }
}

// Whatever a tool answers, its envelope can be written for the model, the trace and the ledger: text that is
// not UTF-8 anywhere in the answer (a file name that is no text, say) makes the answer an error, never an end.
TEST_F(DispatchTest, AnAnswerThatCannotBeWrittenIsAnError) {
  const std::string bad = "caf\xe9.txt";
  json long_list = json::array();
  for (int i = 0; i < 2000; ++i) long_list.push_back(fmt::format("entry {}", i));
  long_list.push_back(bad);
  struct Case {
    const char* what;
    ScriptedTool::Answer answer;
    Verification verification = Verification::not_checked();
  } cases[] = {
      {"a text in the data", [&](auto&, auto&) { return ok("listed", json{{"entries", {json{{"path", bad}}}}}); }},
      {"a key of the data", [&](auto&, auto&) { return ok("listed", json{{bad, 1}}); }},
      {"the summary", [&](auto&, auto&) { return ok("Read " + bad); }},
      {"past the cap, in what the trace keeps", [&](auto&, auto&) { return ok("listed", json{{"files", long_list}}); }},
      {"a failure's text", [&](auto&, auto&) { return ToolResult(ToolOutput::failure("", "file not found: " + bad)); }},
      {"a tool error", [&](auto&, auto&) -> ToolResult { return std::unexpected(ToolError::external("read: " + bad)); }},
      {"the check's message", [&](auto&, auto&) { return ok("wrote"); }, Verification::failed("missing: " + bad)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    add("answers.bytes", c.answer, false, c.verification);
    log::Capture logs;
    auto env = run("answers.bytes", "{}");
    EXPECT_FALSE(env.ok);
    EXPECT_EQ(env.error, "tool error: internal error: the answer holds text that is not UTF-8");
    EXPECT_NO_THROW((void)envelope_to_json(env).dump());
    EXPECT_FALSE(env.full_data);
    EXPECT_TRUE(logs.contains("WARN ostrel::realtime: tool answers.bytes answered with text that is not UTF-8"))
        << ::testing::PrintToString(logs.lines());
  }
}

// A tool that puts its own box to the user (opening a program, say), then works until it is abandoned.
class AskingTool : public tools::Tool {
 public:
  AskingTool() : Tool(tools::ToolSpec{"asks.first", "asks", json::object(), false}) {}
  boost::asio::awaitable<ToolResult> call(const json&, tools::ToolContext& ctx) override {
    auto asking = confirm::ask(ctx, "asks.first", json::object());
    const bool yes = co_await std::move(asking);
    answered = yes ? 1 : 2;
    auto never = kit::Notify::make();
    co_await never->wait();
    co_return std::unexpected(ToolError::cancelled());
  }
  std::atomic<int> answered{0};
};

// The user's time to answer a box the tool itself shows is not the tool's: its limit stands still meanwhile and
// goes on with what was left afterwards.
TEST_F(DispatchTest, ABoxTheToolShowsDoesNotSpendItsTimeLimit) {
  auto asking = std::make_shared<AskingTool>();
  tools::register_(*registry, asking);
  desktop->dialogs->script({BoxAnswer::Yes});
  desktop->dialogs->set_while_shown([this] { clock->advance(std::chrono::seconds(60)); });
  std::promise<ToolEnvelope> done;
  auto result = done.get_future();
  kit::spawn([](auto self, std::promise<ToolEnvelope>& p) -> kit::Task<void> {
    p.set_value(co_await dispatch_tool_call(self->registry, self->world, "asks.first", "{}"));
  }(this, done));
  ASSERT_TRUE(testing::eventually([&] {
    return asking->answered.load() != 0 || result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));
  desktop->dialogs->set_while_shown(nullptr);
  ASSERT_EQ(asking->answered.load(), 1) << "the call outlived the minute the box was up";
  ASSERT_TRUE(testing::eventually([&] { return clock->sleepers() == 1; }));
  clock->advance(std::chrono::milliseconds(4999));
  EXPECT_EQ(result.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(result.get().error, "tool asks.first timed out after 5s");
}

TEST_F(DispatchTest, ToolSeesTheWorldSnapshot) {
  world_model::set_foreground(world, {"notepad.exe", 42, world_model::ForegroundKind::App,
                                     static_cast<std::uint64_t>(clock->now_ms())});
  auto env = run("foreground.name", "{}");
  EXPECT_EQ(env.data, json("notepad.exe"));
}

// The cut's marker sends the model to the trace only when the trace keeps the data whole; the envelope's data and
// the whole data follow one rule: the program's own keys masked, the user's names whole.
TEST_F(DispatchTest, LargeDataIsCappedInTheEnvelope) {
  secrets::add("registered-in-capped-0001");
  const struct {
    std::size_t rows;
    std::size_t row_bytes;
    bool traced;
    const char* hint;
  } cases[] = {
      {1000, 1, true, "envelope cap hit; full data lives in the trace"},
      {1100, 1000, false, "envelope cap hit; the rest is not kept, ask for a narrower query"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rows);
    json big = json::array();
    big.push_back({{"name", "password=hunter2.txt"}, {"key", "registered-in-capped-0001"}});
    for (std::size_t i = 1; i < c.rows; ++i) big.push_back({{"i", i}, {"pad", std::string(c.row_bytes, 'p')}});
    ASSERT_EQ(json_size(big) <= kTracedDataCap, c.traced);
    auto env = run("echo.args", big.dump());
    ASSERT_TRUE(env.data && env.data->is_array());
    EXPECT_EQ(env.data->back(), json({{"_truncated", c.rows - (env.data->size() - 1)}, {"_hint", c.hint}}));
    EXPECT_EQ(env.data->front()["name"], "password=hunter2.txt");
    EXPECT_EQ(env.data->front()["key"], secrets::kMask);
    ASSERT_EQ(env.full_data.has_value(), c.traced);
    if (!c.traced) continue;
    EXPECT_EQ(env.full_data->size(), c.rows);
    EXPECT_EQ(env.full_data->front()["name"], "password=hunter2.txt");
    EXPECT_EQ(env.full_data->front()["key"], secrets::kMask);
    EXPECT_EQ(env.full_data->back()["i"], c.rows - 1);
  }
}

TEST_F(DispatchTest, AKeyAcrossTheCutLeavesNothingOfItself) {
  const std::string key = "sk-cut-7d1e9f2a4b6c8e0d";
  secrets::add(key);
  // Unmasked, the head the cap keeps would end inside the key.
  auto env = run("echo.args", json{{"text", std::string(6100, 'a') + key + std::string(2000, 'b')}}.dump());
  ASSERT_TRUE(env.ok) << env.error;
  ASSERT_TRUE(env.data);
  EXPECT_LE(json_size(*env.data), kDataCap);
  const std::string text = (*env.data)["text"];
  EXPECT_TRUE(text.starts_with(std::string(6100, 'a')));
  EXPECT_EQ(text.find(key.substr(0, 6)), std::string::npos) << text.substr(6090);
}

// The cap as the plain rule reads: measure, drop one element from the end, measure again.
json reference_cap(json data) {
  auto size = [](const json& v) { return v.dump().size(); };
  auto marker = [](std::size_t n) {
    return json{{"_truncated", n}, {"_hint", "envelope cap hit; full data lives in the trace"}};
  };
  if (size(data) <= 6144) return data;
  if (data.is_array()) {
    std::size_t dropped = 0;
    while (size(data) > 6016) {
      data.erase(data.end() - 1);
      ++dropped;
    }
    if (dropped) data.push_back(marker(dropped));
    return data;
  }
  bool shortened = false;
  if (data.is_object()) {
    for (const char* key : {"items", "events", "messages", "results", "data", "files"}) {
      if (!data.contains(key) || !data[key].is_array()) continue;
      std::size_t dropped = 0;
      while (size(data[key]) > 5888 && !data[key].empty()) {
        data[key].erase(data[key].end() - 1);
        ++dropped;
      }
      if (dropped) {
        data[key].push_back(marker(dropped));
        shortened = true;
      }
    }
    if (shortened && size(data) <= 6144) return data;
  }
  return json{{"_oversize", true}, {"bytes", size(data)}, {"_hint", "tool result exceeded envelope cap; ask for a narrower query"}};
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

json padded_object(std::size_t total) {
  // {"s":"…"} is 8 bytes around the string.
  return json{{"s", std::string(total - 8, 'x')}};
}

json rows(std::size_t count, std::size_t width) {
  json a = json::array();
  for (std::size_t i = 0; i < count; ++i) a.push_back({{"id", i}, {"text", std::string(width + i % 7, 'r')}});
  return a;
}

// Whether `cut` is what a cut leaves of `whole`: texts are the same or a head with the count of the bytes left
// out, arrays keep a head of their elements (the last may be cut) and end with a count of the rest, objects
// keep every member.
::testing::AssertionResult is_head_of(const json& cut, const json& whole, const std::string& at = "$") {
  if (cut == whole) return ::testing::AssertionSuccess();
  if (cut.is_string() && whole.is_string()) {
    const std::string& c = cut.get_ref<const std::string&>();
    const std::string& w = whole.get_ref<const std::string&>();
    const auto note = c.rfind("\u2026(");
    if (note == std::string::npos) return ::testing::AssertionFailure() << at << ": text changed without a note";
    const std::string head = c.substr(0, note);
    if (!w.starts_with(head)) return ::testing::AssertionFailure() << at << ": not a head of the text";
    if (c.substr(note) != fmt::format("\u2026({} more bytes)", w.size() - head.size()))
      return ::testing::AssertionFailure() << at << ": wrong note " << c.substr(note);
    return ::testing::AssertionSuccess();
  }
  if (cut.is_array() && whole.is_array()) {
    std::size_t kept = cut.size();
    if (!cut.empty() && cut.back().is_object() && cut.back().contains("_truncated")) {
      --kept;
      if (cut.back() != json{{"_truncated", whole.size() - kept}, {"_hint", "envelope cap hit; full data lives in the trace"}})
        return ::testing::AssertionFailure() << at << ": wrong count " << cut.back().dump();
    } else if (kept != whole.size()) {
      return ::testing::AssertionFailure() << at << ": elements dropped without a count";
    }
    for (std::size_t i = 0; i < kept; ++i)
      if (auto r = is_head_of(cut[i], whole[i], fmt::format("{}[{}]", at, i)); !r) return r;
    return ::testing::AssertionSuccess();
  }
  if (cut.is_object() && whole.is_object()) {
    if (cut.size() != whole.size()) return ::testing::AssertionFailure() << at << ": members lost";
    for (const auto& [key, value] : whole.items()) {
      if (!cut.contains(key)) return ::testing::AssertionFailure() << at << ": lost " << key;
      if (auto r = is_head_of(cut[key], value, at + "." + key); !r) return r;
    }
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << at << ": " << cut.dump() << " is not a head of a " << whole.type_name();
}

TEST(DataCap, MatchesThePlainRuleWhereItKeepsAHead) {
  const struct Case {
    const char* what;
    json data;
    std::optional<json> expected;  // when the outcome is worth stating outright
  } cases[] = {
      {"exactly at the cap passes", padded_object(6144), padded_object(6144)},
      {"array of 1000 small objects", rows(1000, 3), std::nullopt},
      {"items trimmed, the rest fits", json{{"items", rows(300, 30)}, {"total", 300}}, std::nullopt},
      {"non-ASCII text measured in bytes", json{{"data", json::array({std::string(4000, 'a'), "\u00e9\u00e9\u00e9",
                                                                        std::string(3000, 'c')})}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto capped = cap_data(c.data);
    EXPECT_EQ(capped, reference_cap(c.data));
    if (c.expected) {
      EXPECT_EQ(capped, *c.expected);
    }
    EXPECT_EQ(json_size(c.data), c.data.dump().size());
  }
}

TEST(DataCap, WhatTheListedArraysCannotShrinkStillFitsWithItsHead) {
  json deep = json{{"page", json{{"title", "t"}, {"body", std::string(8000, 'p')}}}};
  const struct Case {
    const char* what;
    json data;
    std::optional<json> expected;
  } cases[] = {
      {"one byte over", padded_object(6145),
       json{{"s", std::string(6116, 'x') + "\u2026(21 more bytes)"}}},
      {"long string", json(std::string(7000, 'z')), std::nullopt},
      {"array with one huge element", json::array({std::string(9000, 'q')}), std::nullopt},
      {"huge first element of many", json::array({std::string(9000, 'q'), "r", "s"}), std::nullopt},
      {"large part under an unlisted key", json{{"rows", rows(200, 40)}, {"total", 200}}, std::nullopt},
      {"items trimmed, other members still too big",
       json{{"items", rows(300, 30)}, {"notes", std::string(3000, 'n')}}, std::nullopt},
      {"two listed arrays each trimmed, together too big", json{{"events", rows(300, 30)}, {"files", rows(300, 30)}},
       std::nullopt},
      {"listed key that is not an array", json{{"results", std::string(7000, 'w')}}, std::nullopt},
      {"listed arrays already small", json{{"items", rows(5, 3)}, {"blob", std::string(7000, 'b')}}, std::nullopt},
      {"escapes count as written", json{{"text", std::string(4000, '"') + std::string(4000, '\n')}}, std::nullopt},
      {"control characters count as written", json(std::string(3000, '\x01')), std::nullopt},
      {"two-byte characters", json(repeated("\u00e9", 4000)), std::nullopt},
      {"three-byte characters", json(repeated("\u20ac", 3000)), std::nullopt},
      {"nested text", deep, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto capped = cap_data(c.data);
    EXPECT_LE(json_size(capped), kDataCap);
    EXPECT_EQ(json_size(capped), capped.dump().size());
    EXPECT_FALSE(capped.contains("_oversize"));
    EXPECT_TRUE(is_head_of(capped, c.data));
    EXPECT_NE(capped, c.data);
    if (c.expected) {
      EXPECT_EQ(capped, *c.expected);
    }
    if (capped.is_string()) {
      EXPECT_TRUE(text::is_valid_utf8(capped.get<std::string>())) << "a character was split";
    }
  }

  // Bytes that are not UTF-8 are written as replacement characters, three bytes each, and measured so.
  auto repaired = cap_data(json(std::string(5000, '\xff')));
  EXPECT_LE(json_size(repaired), kDataCap);
  EXPECT_TRUE(repaired.get<std::string>().starts_with("\ufffd\ufffd"));

  // The largest part gives way; the small ones stay whole.
  auto listed = cap_data(json{{"rows", rows(200, 40)}, {"total", 200}, {"title", "report"}});
  EXPECT_EQ(listed["total"], 200);
  EXPECT_EQ(listed["title"], "report");
  EXPECT_GT(listed["rows"].size(), 50u);
  auto paged = cap_data(deep);
  EXPECT_EQ(paged["page"]["title"], "t");
  EXPECT_TRUE(paged["page"]["body"].get<std::string>().starts_with(std::string(6000, 'p')));
  // A first element too big for the cap keeps its own head, ahead of the count of the others.
  auto first = cap_data(json::array({std::string(9000, 'q'), "r", "s"}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[1]["_truncated"], 2);
}

TEST(DataCap, OnlyWhatHasNothingToCutIsReplaced) {
  json scalars = json::object();
  for (int i = 0; i < 1000; ++i) scalars[fmt::format("k{:04}", i)] = i;
  json short_texts = json::object();
  for (int i = 0; i < 600; ++i) short_texts[fmt::format("k{:04}", i)] = "abc";
  for (const json& data : {scalars, short_texts}) {
    EXPECT_EQ(cap_data(data), (json{{"_oversize", true},
                                    {"bytes", json_size(data)},
                                    {"_hint", "tool result exceeded envelope cap; ask for a narrower query"}}));
  }
}

TEST(DataCap, ArrayPrefixIsTheLongestThatFits) {
  auto capped = cap_data(rows(1000, 3));
  auto prefix = capped;
  prefix.erase(prefix.end() - 1);
  EXPECT_LE(prefix.dump().size(), kArrayTarget);
  auto longer = prefix;
  longer.push_back(rows(1000, 3)[prefix.size()]);
  EXPECT_GT(longer.dump().size(), kArrayTarget);
  EXPECT_EQ(capped.back()["_truncated"], 1000 - prefix.size());
}

}  // namespace
}  // namespace ostrel::realtime_cog
