#include <gtest/gtest.h>

#include <thread>

#include "core/ambient/sink.hpp"
#include "core/kit/runtime.hpp"
#include "core/log.hpp"
#include "tests/support/recording_store.hpp"

namespace ostrel::ambient {
namespace {

using K = AmbientEventKind;

TEST(SqliteAmbientSink, WritesEventsEmittedFromAnyThread) {
  auto store = std::make_shared<testing::RecordingStore>();
  SqliteAmbientSink sink(kit::runtime().executor(), store, false);
  log::Capture cap;
  // A plain thread, like the clipboard listener's window thread.
  std::thread([&] { sink.emit({42, K::ClipboardChanged{5, "hello", std::nullopt}}); }).join();
  sink.emit({43, K::ToolDispatched{"app.open", true, "done"}});
  ASSERT_TRUE(store->wait_for_calls(2));
  auto events = store->ambient_events();
  ASSERT_EQ(events.size(), 2u);
  std::sort(events.begin(), events.end(), [](const auto& a, const auto& b) { return a.ts_ms < b.ts_ms; });
  EXPECT_EQ(events[0], (AmbientEvent{42, K::ClipboardChanged{5, "hello", std::nullopt}}));
  EXPECT_TRUE(cap.contains("INFO ostrel::ambient: emit kind=clipboard_changed ts_ms=42"));
}

TEST(SqliteAmbientSink, DisabledSinkDropsSilently) {
  auto store = std::make_shared<testing::RecordingStore>();
  SqliteAmbientSink sink(kit::runtime().executor(), store, true);
  log::Capture cap;
  sink.emit({1, K::SessionStart{}});
  // A later write through a live sink: had the disabled one spawned a write, it would have been queued first.
  SqliteAmbientSink(kit::runtime().executor(), store, false).emit({2, K::SessionEnd{}});
  ASSERT_TRUE(store->wait_for_calls(1));
  EXPECT_EQ(store->ambient_events(), (std::vector<AmbientEvent>{{2, K::SessionEnd{}}}));
  EXPECT_FALSE(cap.contains("kind=session_start"));
}

TEST(SqliteAmbientSink, FailedWriteLogsOneWarning) {
  auto store = std::make_shared<testing::RecordingStore>("database is locked");
  SqliteAmbientSink sink(kit::runtime().executor(), store, false);
  log::Capture cap;
  sink.emit({7, K::NoteAdded{"1", "x"}});
  ASSERT_TRUE(store->wait_for_calls(1));
  for (int i = 0; i < 1000 && !cap.contains("ambient write failed"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto lines = cap.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "WARN ostrel::ambient: ambient write failed kind=note_added: database is locked"),
            1);
}

}  // namespace
}  // namespace ostrel::ambient
