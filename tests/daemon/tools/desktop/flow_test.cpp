#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/desktop/cursor.hpp"
#include "daemon/tools/desktop/flow.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::actuator::flow {
namespace {

using tools::Json;

TEST(WaitParsing, PredicateErrorsComeInOrder) {
  struct Case {
    Json element;
    std::string error;
  };
  const Case cases[] = {
      {Json::array(), "flow.wait.* predicate missing 'for'"},
      {{{"for", 5}, {"value", "x"}}, "flow.wait.* predicate missing 'for'"},
      {{{"for", "nope"}}, "flow.wait.* predicate missing 'value'"},
      {{{"for", "window"}, {"value", 3}}, "flow.wait.* predicate missing 'value'"},
      {{{"for", "Window"}, {"value", "x"}}, "flow.wait.* unknown 'for': Window"},
      {{{"for", "URL_CONTAINS"}, {"value", "x"}}, "flow.wait.* unknown 'for': URL_CONTAINS"},
      {{{"for", "seconds"}, {"value", "-1"}}, "flow.wait.* seconds value not an int: -1"},
      {{{"for", "seconds"}, {"value", "5.0"}}, "flow.wait.* seconds value not an int: 5.0"},
      {{{"for", "seconds"}, {"value", " 5"}}, "flow.wait.* seconds value not an int:  5"},
      {{{"for", "seconds"}, {"value", ""}}, "flow.wait.* seconds value not an int: "},
      {{{"for", "seconds"}, {"value", "++5"}}, "flow.wait.* seconds value not an int: ++5"},
      {{{"for", "seconds"}, {"value", "18446744073709551616"}},
       "flow.wait.* seconds value not an int: 18446744073709551616"},
  };
  for (const auto& c : cases) {
    auto p = parse_predicate(c.element);
    ASSERT_FALSE(p) << c.element;
    EXPECT_EQ(p.error().text(), "bad params: " + c.error) << c.element;
  }
  EXPECT_EQ(parse_predicate({{"for", "seconds"}, {"value", "+5"}, {"extra", 1}})->threshold_ms, 5000u);
  EXPECT_EQ(parse_predicate({{"for", "seconds"}, {"value", "18446744073709551615"}})->threshold_ms, UINT64_MAX);
  EXPECT_EQ(parse_predicate({{"for", "dom_ready"}, {"value", ""}})->kind, WaitPredicateKind::DomReady);

  Json six = Json::array();
  for (int i = 0; i < 6; ++i) six.push_back({{"for", "file"}, {"value", "x"}});
  EXPECT_EQ(parse_predicates({{"predicates", six}})->size(), 6u);
  Json seven = six;
  seven.push_back(42);
  const std::pair<Json, std::string> lists[] = {
      {Json::object(), "flow.wait.* requires 'predicates' array"},
      {{{"predicates", Json::object()}}, "flow.wait.* requires 'predicates' array"},
      {{{"predicates", Json::array()}}, "flow.wait.* predicates must not be empty"},
      {{{"predicates", seven}}, "flow.wait.* allows at most 6 predicates"},
      {{{"predicates", Json::array({{{"for", "file"}, {"value", "a"}}, {{"for", "file"}}})}},
       "flow.wait.* predicate missing 'value'"},
  };
  for (const auto& [args, error] : lists) EXPECT_EQ(parse_predicates(args).error().message(), error) << args;
}

TEST(WaitParsing, TimeArguments) {
  const std::tuple<Json, std::uint64_t, std::uint64_t> cases[] = {
      {Json::object(), 5000, 200},
      {{{"timeout_ms", 0}, {"poll_ms", 10}}, 100, 50},
      {{{"timeout_ms", 50}, {"poll_ms", 5000}}, 100, 2000},
      {{{"timeout_ms", 20000}}, 15000, 200},
      {{{"timeout_ms", 3000.0}, {"poll_ms", -5}}, 5000, 200},
      {{{"timeout_ms", "3000"}, {"poll_ms", nullptr}}, 5000, 200},
      {{{"timeout_ms", 18446744073709551615ull}}, 15000, 200},
  };
  for (const auto& [args, timeout, poll] : cases) {
    EXPECT_EQ(timeout_arg(args), timeout) << args;
    EXPECT_EQ(poll_arg(args), poll) << args;
  }
}

// Pages of a browser that a test describes.
class FakePages : public BrowserPages {
 public:
  kit::Task<std::expected<std::vector<BrowserPage>, std::string>> list_pages() override {
    std::lock_guard lock(mu);
    ++lists;
    if (fail_list) co_return std::unexpected(std::string("list failed"));
    co_return pages;
  }
  kit::Task<std::expected<Json, std::string>> evaluate(const BrowserPage& page, std::string expression) override {
    std::lock_guard lock(mu);
    evaluated.push_back(page.id + ":" + expression);
    auto it = ready.find(page.id);
    if (it == ready.end()) co_return std::unexpected(std::string("no such page"));
    co_return it->second;
  }
  std::mutex mu;
  std::vector<BrowserPage> pages;
  std::map<std::string, Json> ready;
  std::vector<std::string> evaluated;
  bool fail_list = false;
  int lists = 0;
};

class WaitTools : public testing::SimTest {
 protected:
  WaitTools() {
    kit::set_clock(clock);
    register_tools(*registry);
  }
  ~WaitTools() override {
    kit::set_clock(nullptr);
    set_browser_connect(nullptr);
  }
  void plug_browser() {
    set_browser_connect([p = pages]() -> kit::Task<std::expected<std::shared_ptr<BrowserPages>, std::string>> {
      co_return std::shared_ptr<BrowserPages>(p);
    });
  }
  void window(std::uint64_t hwnd, const char* image, const char* title, bool front = false) {
    desktop->apply_scene({{"windows", Json::array({{{"hwnd", hwnd}, {"pid", hwnd + 1}, {"tid", hwnd + 2}, {"image", image},
                                                     {"rect", {0, 0, 800, 600}}, {"title", title}}})}});
    if (front) desktop->windowing->switch_foreground(hwnd);
  }
  // Runs the tool while the clock moves one poll at a time; `world` may change the desktop before each step,
  // given the milliseconds since the call began.
  tools::ToolResult drive(const std::string& name, const Json& args,
                          std::function<void(std::int64_t)> world = [](std::int64_t) {}) {
    auto tool = tools::get(*registry, name);
    const std::int64_t start = clock->steady_ms();
    auto running = std::async(std::launch::async, [&] { return kit::run_sync(tool->call(args, ctx)); });
    while (running.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
      if (clock->sleepers() == 0) {
        std::this_thread::yield();
        continue;
      }
      // The world as the next cycle will find it.
      world(clock->steady_ms() + step_ms - start);
      clock->advance(std::chrono::milliseconds(step_ms));
    }
    return running.get();
  }
  tools::ToolOutput drive_ok(const std::string& name, const Json& args,
                             std::function<void(std::int64_t)> world = [](std::int64_t) {}) {
    auto r = drive(name, args, std::move(world));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : tools::ToolOutput{};
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
  std::shared_ptr<FakePages> pages = std::make_shared<FakePages>();
  std::int64_t step_ms = 200;
  tools::ToolContext ctx;
};

TEST_F(WaitTools, SingleWaitErrorsAndSeconds) {
  struct Case {
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {{{"for", 5}, {"value", "x"}}, "flow.wait requires 'for'"},
      {{{"for", "window"}}, "flow.wait requires 'value'"},
      {{{"for", "nope"}}, "flow.wait requires 'value'"},
      {{{"for", "Window"}, {"value", "x"}}, "flow.wait unknown 'for': Window"},
      {{{"for", "seconds"}, {"value", "2.5"}}, "flow.wait seconds value not an int: 2.5"},
  };
  for (const auto& c : cases) {
    auto r = drive("flow.wait", c.args);
    ASSERT_FALSE(r) << c.args;
    EXPECT_EQ(r.error().message(), c.error);
  }
  step_ms = 1000;
  auto slept = drive_ok("flow.wait", {{"for", "seconds"}, {"value", "30"}});
  EXPECT_EQ(slept.summary, "Waited for seconds \"30\" (5000ms).");
  EXPECT_EQ(slept.data, (Json{{"elapsed_ms", 5000}, {"for", "seconds"}, {"satisfied", true}, {"value", "30"}}));
  EXPECT_EQ(clock->steady_ms(), 5000) << "slept five whole seconds of the clock";
  // A seconds wait cut by the limit still reports satisfied.
  EXPECT_EQ(drive_ok("flow.wait", {{"for", "seconds"}, {"value", "3"}, {"timeout_ms", 999}}).data["elapsed_ms"], 0);
}

TEST_F(WaitTools, SingleWaitPollsUntilTheWindowOrTimesOut) {
  window(0x500, "C:\\Windows\\notepad.exe", "Untitled - Notepad", true);
  auto at_once = drive_ok("flow.wait", {{"for", "window"}, {"value", "NOTEPAD"}});
  EXPECT_EQ(at_once.data["elapsed_ms"], 0);
  EXPECT_FALSE(at_once.data.contains("attempts"));

  const auto missing = (profile_dir.path() / "never.txt").string();
  auto r = drive_ok("flow.wait", {{"for", "file"}, {"value", missing}, {"timeout_ms", 1000}, {"poll_ms", 200}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "flow.wait timed out after 1000ms waiting for file " + Json(missing).dump());
  EXPECT_EQ(r.data["attempts"], 6);
  EXPECT_EQ(r.data["elapsed_ms"], 1000);

  const auto late = profile_dir.path() / "late.txt";
  auto found = drive_ok("flow.wait", {{"for", "file"}, {"value", late.string()}}, [&](std::int64_t ms) {
    if (ms == 600) std::ofstream(late) << "x";
  });
  EXPECT_TRUE(found.ok);
  EXPECT_EQ(found.data["elapsed_ms"], 600);
  EXPECT_TRUE(drive_ok("flow.wait", {{"for", "file"}, {"value", profile_dir.path().string()}}).ok) << "a folder counts";
}

TEST_F(WaitTools, AnyAndAllOverTheDesktop) {
  window(0x600, "C:\\Apps\\mspaint.exe", "Untitled - Paint", true);
  desktop->media->set_status(platform::PlaybackStatus::Paused);

  auto two = drive_ok("flow.wait.any", {{"predicates",
                                         {{{"for", "text_contains"}, {"value", "PAINT"}},
                                          {{"for", "window"}, {"value", "notepad"}},
                                          {{"for", "media_state"}, {"value", "Paused"}}}}});
  EXPECT_EQ(two.summary, "Waited (flow.wait.any) \u2014 2 of 3 matched in 0ms.");
  EXPECT_EQ(two.data, (Json{{"attempts", 1},
                            {"elapsed_ms", 0},
                            {"matched", {"text_contains=PAINT", "media_state=Paused"}},
                            {"mode", "any"},
                            {"predicates", {"text_contains=PAINT", "window=notepad", "media_state=Paused"}},
                            {"satisfied", true}}));

  // Any: the window never opens, three seconds pass.
  auto timed = drive_ok("flow.wait.any", {{"predicates",
                                           {{{"for", "window"}, {"value", "notepad"}}, {{"for", "seconds"}, {"value", "3"}}}}});
  EXPECT_EQ(timed.data["elapsed_ms"], 3000);
  EXPECT_EQ(timed.data["attempts"], 16);
  EXPECT_EQ(timed.data["matched"], Json::array({"seconds=3"}));

  // All: media plays and stops in turn while the title stays; they never hold together.
  auto alternating = drive_ok(
      "flow.wait.all",
      {{"predicates", {{{"for", "media_state"}, {"value", "playing"}}, {{"for", "media_state"}, {"value", "stopped"}}}},
       {"timeout_ms", 1000}},
      [&](std::int64_t ms) {
        desktop->media->set_status((ms / 200) % 2 ? platform::PlaybackStatus::Stopped : platform::PlaybackStatus::Playing);
      });
  EXPECT_FALSE(alternating.ok);
  EXPECT_EQ(alternating.error, "flow.wait.all timed out after 1000ms; pending: [\"media_state=playing\"]");
  EXPECT_EQ(alternating.data["pending"], Json::array({"media_state=playing"}));
  EXPECT_EQ(alternating.data["mode"], "all");

  // The values closed and an empty value never hold, nor does a failing session manager.
  desktop->media->set_status(platform::PlaybackStatus::Closed);
  for (const char* v : {"closed", ""})
    EXPECT_FALSE(kit::run_sync(check_predicate(WaitPredicateKind::MediaState, v)));
  desktop->media->set_status(platform::PlaybackStatus::Paused);
  desktop->media->fail(0x80004005u);
  EXPECT_FALSE(kit::run_sync(check_predicate(WaitPredicateKind::MediaState, "paused")));
  desktop->windowing->switch_foreground(0);
  EXPECT_FALSE(kit::run_sync(check_predicate(WaitPredicateKind::TextContains, "")));
  desktop->windowing->switch_foreground(0x600);
  EXPECT_TRUE(kit::run_sync(check_predicate(WaitPredicateKind::TextContains, "")));
}

TEST_F(WaitTools, BrowserPredicatesThroughThePageSeam) {
  // No browser connection: never holds, and the wait ends with the time-out, not a connection error.
  auto none = drive_ok("flow.wait", {{"for", "url_contains"}, {"value", ""}, {"timeout_ms", 100}});
  EXPECT_EQ(none.error, "flow.wait timed out after 100ms waiting for url_contains \"\"");

  plug_browser();
  pages->pages = {{"a", std::nullopt}, {"b", "https://Example.com/Docs"}, {"c", "https://other.org/"}};
  pages->ready = {{"b", false}, {"c", true}};
  EXPECT_TRUE(kit::run_sync(check_predicate(WaitPredicateKind::UrlContains, "EXAMPLE.com/docs")));
  EXPECT_TRUE(kit::run_sync(check_predicate(WaitPredicateKind::UrlContains, "")));
  EXPECT_FALSE(kit::run_sync(check_predicate(WaitPredicateKind::UrlContains, "nowhere")));
  EXPECT_FALSE(kit::run_sync(check_predicate(WaitPredicateKind::DomReady, "example")));
  EXPECT_TRUE(kit::run_sync(check_predicate(WaitPredicateKind::DomReady, "")));
  EXPECT_EQ(pages->evaluated, (std::vector<std::string>{"b:document.readyState === 'complete'",
                                                        "a:document.readyState === 'complete'",
                                                        "b:document.readyState === 'complete'",
                                                        "c:document.readyState === 'complete'"}));
  pages->ready["b"] = "complete";  // not a boolean
  EXPECT_FALSE(kit::run_sync(check_predicate(WaitPredicateKind::DomReady, "example")));
  pages->fail_list = true;
  EXPECT_FALSE(kit::run_sync(check_predicate(WaitPredicateKind::UrlContains, "")));

  pages->fail_list = false;
  auto loaded = drive_ok("flow.wait.all",
                         {{"predicates", {{{"for", "url_contains"}, {"value", "docs"}}, {{"for", "dom_ready"}, {"value", "docs"}}}}},
                         [&](std::int64_t ms) {
                           if (ms == 400) pages->ready["b"] = true;
                         });
  EXPECT_TRUE(loaded.ok);
  EXPECT_EQ(loaded.data["elapsed_ms"], 400);
  EXPECT_EQ(loaded.data["attempts"], 3);
}

TEST_F(WaitTools, ThroughTheDispatcherALateWindowThenAGuardedClick) {
  cursor::register_tools(*registry);
  world_model::WorldModel world;
  // The application's window shows up 600 ms after the wait began (as a launched program's would).
  auto waiting = std::async(std::launch::async, [&] {
    return kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "flow.wait",
                                                          R"({"for": "window", "value": "calc"})"));
  });
  std::int64_t moved = 0;
  while (waiting.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    // The dispatcher's own limit is one sleeper; the tool's poll is the other.
    if (clock->sleepers() < 2) {
      std::this_thread::yield();
      continue;
    }
    moved += 200;
    if (moved == 600) window(0x700, "C:\\Windows\\System32\\calc.exe", "Calculator");
    clock->advance(std::chrono::milliseconds(200));
  }
  auto env = waiting.get();
  EXPECT_TRUE(env.ok) << env.error;
  EXPECT_EQ(env.action, "Waited for window \"calc\" (600ms).");

  auto refused = kit::run_sync(realtime_cog::dispatch_tool_call(
      registry, world, "cursor.click", R"({"x": 1500, "y": 900, "targetApp": "calc"})"));
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error,
            "Won't click: (1500,900) is outside the \"calc\" window (it spans x[0..800] y[0..600]). Don't guess canvas "
            "coordinates \u2014 use vision.find to locate the exact spot inside calc, then retry with those coordinates.");
  EXPECT_TRUE(desktop->mouse->injected().empty()) << "nothing was clicked";
  EXPECT_EQ(desktop->windowing->foreground_window(), 0x700u) << "the guard brought it to the front";
}

}  // namespace
}  // namespace ostrel::actuator::flow
