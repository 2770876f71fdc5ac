#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "tests/support/recording_store.hpp"
#include "tests/support/sim_fixture.hpp"
#include "windows/ambient_emitter.hpp"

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

}  // namespace
}  // namespace ostrel::ambient_emitter
