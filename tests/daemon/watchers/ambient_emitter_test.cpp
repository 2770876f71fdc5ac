#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "core/secrets.hpp"
#include "tests/support/recording_store.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/watchers/ambient_emitter.hpp"

namespace ostrel::ambient_emitter {
namespace {

TEST(InitSink, EnvironmentSwitchTurnsTheTimelineOff) {
  const std::pair<const char*, bool> cases[] = {
      {nullptr, false}, {"1", true}, {"on", true}, {"yes", true}, {"true", true},
      {"TRUE", false},  {"True", false}, {"0", false}, {"", false}, {"off", false},
  };
  for (const auto& [value, disabled] : cases) {
    testing::ScopedEnv env("OSTREL_AMBIENT_DISABLE", value);
    log::Capture cap;
    auto store = std::make_shared<testing::RecordingStore>();
    auto sink = init_sink(store);
    EXPECT_EQ(sink->disabled(), disabled) << (value ? value : "<unset>");
    const bool warned = cap.contains(
        "WARN ostrel::ambient: OSTREL_AMBIENT_DISABLE set \u2014 ambient activity timeline is OFF for this session");
    EXPECT_EQ(warned, disabled) << (value ? value : "<unset>");
  }
}

TEST(InitSink, SinkBuiltOffTheRuntimeStillWrites) {
  testing::ScopedEnv env("OSTREL_AMBIENT_DISABLE", nullptr);
  auto store = std::make_shared<testing::RecordingStore>();
  std::shared_ptr<ambient::SqliteAmbientSink> sink;
  std::thread([&] { sink = init_sink(store); }).join();
  std::thread([&] { sink->emit({9, ambient::AmbientEventKind::SessionStart{}}); }).join();
  ASSERT_TRUE(store->wait_for_calls(1));
  EXPECT_EQ(store->ambient_events().size(), 1u);
}

TEST(ToolDispatched, SummaryIsRedactedBeforeItIsCut) {
  using Env = realtime_cog::ToolEnvelope;
  auto ok = [](std::string action) {
    Env e;
    e.ok = true;
    e.action = std::move(action);
    return e;
  };
  // The credential sits past the 200-byte cut: redaction runs on the whole text.
  const std::string late_key = std::string(190, '.') + " real one AKIAIOSFODNN7EXAMPLE";
  struct Case {
    Env env;
    std::string summary;
  } cases[] = {
      {ok("Recalled 3 events."), "Recalled 3 events."},
      {ok(""), "ambient.recall ok"},
      {Env::failure(""), "ambient.recall failed"},
      {Env::failure("bad params: unknown kind \"the bearer of bad news; Authorization: Bearer abcdefgh12345678\""),
       "[REDACTED]"},
      {Env::failure(late_key), "[REDACTED]"},
      {ok(std::string(250, 'x')), std::string(200, 'x') + "\u2026"},
  };
  for (const auto& c : cases) {
    auto event = tool_dispatched(7, "ambient.recall", c.env);
    EXPECT_EQ(event.ts_ms, 7u);
    EXPECT_EQ(event.kind, (ambient::AmbientEventKind::ToolDispatched{"ambient.recall", c.env.ok, c.summary}))
        << c.env.action << c.env.error;
  }
}

TEST(InitSink, StoredRowsNeverHoldARegisteredSecret) {
  testing::ScopedEnv env("OSTREL_AMBIENT_DISABLE", nullptr);
  secrets::add("row-secret-0001");
  auto store = std::make_shared<testing::RecordingStore>();
  auto sink = init_sink(store);
  sink->emit({9, ambient::AmbientEventKind::ForegroundChanged{"app.exe", "app", "key=row-secret-0001 - Notepad"}});
  ASSERT_TRUE(store->wait_for_calls(1));
  ASSERT_EQ(store->ambient_events().size(), 1u);
  EXPECT_EQ(store->ambient_events()[0].kind,
            (ambient::AmbientEventKind::ForegroundChanged{"app.exe", "app", "key=<redacted-key> - Notepad"}));
}

}  // namespace
}  // namespace ostrel::ambient_emitter
