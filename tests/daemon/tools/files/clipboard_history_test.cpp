#include <gtest/gtest.h>

#include <thread>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_sink.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/files/clipboard_history.hpp"

namespace ostrel::actuator::clipboard_history {
namespace {

using tools::Json;

class ClipboardHistoryTest : public testing::SimTest {
 protected:
  ClipboardHistoryTest() {
    reset_for_tests();
    AMBIENT_SINK.reset_for_tests();
    clock = std::make_shared<kit::ManualClock>(1'700'000'000'000);
    kit::set_clock(clock);
    sink = std::make_shared<testing::RecordingSink>();
  }
  ~ClipboardHistoryTest() override {
    kit::set_clock(kit::system_clock());
    AMBIENT_SINK.reset_for_tests();
    reset_for_tests();
  }
  Json history(Json params) {
    tools::ToolSpec spec;
    spec.name = "clipboard.history";
    auto tool = std::make_shared<ClipboardHistoryTool>(std::move(spec));
    auto r = kit::run_sync([](std::shared_ptr<ClipboardHistoryTool> t, Json p) -> kit::Task<tools::ToolResult> {
      tools::ToolContext ctx;
      co_return co_await t->call(p, ctx);
    }(tool, std::move(params)));
    EXPECT_TRUE(r && r->ok);
    summary = r->summary;
    return r->data;
  }
  std::shared_ptr<kit::ManualClock> clock;
  std::shared_ptr<testing::RecordingSink> sink;
  std::string summary;
};

TEST_F(ClipboardHistoryTest, HostOfAddresses) {
  struct Case {
    std::string text;
    std::optional<std::string> host;
  } cases[] = {
      {"  HTTPS://user:pw@Docs.Example.COM:8443/a/b?q=1#x ", "docs.example.com"},
      {"http://example.org", "example.org"},
      {"https://localhost:3000/", std::nullopt},
      {"ftp://files.example.com/x", std::nullopt},
      {"see https://example.com", std::nullopt},
      {"https://a@b@host.net path", "host.net"},
      {"https://", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(host_of(c.text), c.host) << c.text;
}

TEST_F(ClipboardHistoryTest, DedupeRingCutAndEvents) {
  AMBIENT_SINK.set(sink);
  EXPECT_TRUE(record("A"));
  clock->advance(std::chrono::seconds(4));
  EXPECT_FALSE(record("A"));  // the same text within 4 s
  clock->advance(std::chrono::seconds(1));
  EXPECT_TRUE(record("A"));  // 5 s after the first
  EXPECT_TRUE(record("B"));
  EXPECT_TRUE(record("A"));  // only the newest entry is compared
  EXPECT_FALSE(record(""));
  EXPECT_EQ(newest(20).size(), 4u);

  EXPECT_TRUE(record(std::string(20000, 'x')));
  EXPECT_EQ(newest(1)[0].text.size(), 16384u);
  EXPECT_TRUE(record("   "));
  EXPECT_TRUE(record("Authorization: BEARER " + std::string(40, 'z')));
  EXPECT_TRUE(record("https://user@Example.COM/x password=hunter2"));

  auto events = sink->events();
  ASSERT_EQ(events.size(), 8u);
  auto changed = [&](std::size_t i) {
    return std::get<ostrel::ambient::AmbientEventKind::ClipboardChanged>(events[i].kind.value);
  };
  EXPECT_EQ(events[0].ts_ms, 1'700'000'000'000u);
  EXPECT_EQ(changed(4).byte_len, 16384u);
  EXPECT_EQ(changed(4).redacted_preview, std::string(60, 'x') + "\u2026");
  EXPECT_EQ(changed(5).redacted_preview, "");
  EXPECT_EQ(changed(5).host, std::nullopt);
  EXPECT_EQ(changed(6).redacted_preview, "[REDACTED]");
  EXPECT_EQ(changed(7).redacted_preview, "[REDACTED]");
  EXPECT_EQ(changed(7).host, "example.com");
  // The history itself keeps the whole text.
  EXPECT_EQ(newest(1)[0].text, "https://user@Example.COM/x password=hunter2");
}

TEST_F(ClipboardHistoryTest, ToolCountsAndRing) {
  for (int i = 1; i <= 21; ++i) record("text " + std::to_string(i));
  auto all = history(Json{{"n", 50}});
  EXPECT_EQ(all["count"], 20);
  EXPECT_EQ(all["ring_cap"], 20);
  EXPECT_EQ(all["entries"][0], (Json{{"len", 7}, {"text", "text 21"}, {"ts", 1'700'000'000}}));
  EXPECT_EQ(all["entries"][19]["text"], "text 2");
  EXPECT_EQ(summary, "Read 20 clipboard history entr(ies).");
  struct Case {
    Json n;
    std::size_t count;
  } cases[] = {{0, 1}, {-3, 10}, {"5", 10}, {Json(), 10}, {3, 3}};
  for (const auto& c : cases) EXPECT_EQ(history(Json{{"n", c.n}})["count"], c.count) << c.n.dump();
  EXPECT_EQ(history(Json::object())["count"], 10);
}

TEST_F(ClipboardHistoryTest, ListenerThreadHearsCopies) {
  log::Capture logs;
  AMBIENT_SINK.set(sink);
  std::jthread listener([] { thread_main(); });
  ASSERT_TRUE(testing::eventually([&] { return !desktop->clipboard->listeners().empty(); }));
  const auto hwnd = desktop->clipboard->listeners().front();
  const auto window = desktop->windowing->own_window(hwnd);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->class_name, "OstrelClipboardListener");
  EXPECT_TRUE(window->message_only);
  EXPECT_TRUE(testing::eventually([&] {
    return logs.contains(fmt::format("INFO ostrel::actuator::clipboard: clipboard listener installed hwnd={:#x}", hwnd));
  }));

  desktop->clipboard->copy_text("password=hunter2 and more");
  ASSERT_TRUE(desktop->messages->wait_idle(window->thread));
  desktop->clipboard->copy_image();  // no text: nothing recorded
  ASSERT_TRUE(desktop->messages->wait_idle(window->thread));
  EXPECT_EQ(newest(20), (std::vector<ClipboardEntry>{{"password=hunter2 and more", 1'700'000'000}}));
  EXPECT_EQ(sink->events().size(), 1u);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;

  desktop->messages->quit_thread(window->thread);
}


// A password manager's copy carries marks that keep it out of every clipboard history: the listener records
// nothing of it, reports nothing to the timeline and logs none of it; an unmarked copy or one whose marks allow
// the history is recorded.
TEST_F(ClipboardHistoryTest, CopiesMarkedPrivateStayOutOfTheHistory) {
  log::Capture logs;
  AMBIENT_SINK.set(sink);
  std::jthread listener([] { thread_main(); });
  ASSERT_TRUE(testing::eventually([&] { return !desktop->clipboard->listeners().empty(); }));
  const auto window = desktop->windowing->own_window(desktop->clipboard->listeners().front());
  ASSERT_TRUE(window);

  using Bytes = std::vector<std::uint8_t>;
  const Bytes zero{0, 0, 0, 0}, one{1, 0, 0, 0};
  struct Case {
    const char* text;
    platform::sim::SimClipboard::Registered marks;
    bool recorded;
  };
  const std::vector<Case> cases = {
      {"secret-exclude", {{"ExcludeClipboardContentFromMonitorProcessing", {}}}, false},
      {"secret-exclude-data", {{"ExcludeClipboardContentFromMonitorProcessing", one}}, false},
      {"secret-no-history", {{"CanIncludeInClipboardHistory", zero}}, false},
      {"secret-no-cloud", {{"CanUploadToCloudClipboard", zero}}, false},
      {"secret-short-mark", {{"CanIncludeInClipboardHistory", Bytes{0, 0}}}, false},
      {"secret-one-of-two", {{"CanIncludeInClipboardHistory", one}, {"CanUploadToCloudClipboard", zero}}, false},
      {"allowed-history", {{"CanIncludeInClipboardHistory", one}}, true},
      {"allowed-both", {{"CanIncludeInClipboardHistory", one}, {"CanUploadToCloudClipboard", one}}, true},
      {"plain copy", {}, true},
  };
  std::vector<ClipboardEntry> want;
  for (const auto& c : cases) {
    desktop->clipboard->copy_text(c.text, c.marks);
    ASSERT_TRUE(desktop->messages->wait_idle(window->thread));
    if (c.recorded) want.insert(want.begin(), ClipboardEntry{c.text, 1'700'000'000});
  }
  EXPECT_EQ(newest(20), want);
  EXPECT_EQ(sink->events().size(), want.size());
  EXPECT_EQ(history(Json{{"n", 20}})["count"], want.size());
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;

  desktop->messages->quit_thread(window->thread);
}

}  // namespace
}  // namespace ostrel::actuator::clipboard_history
