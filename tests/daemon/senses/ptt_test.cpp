#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "daemon/senses/ptt.hpp"

namespace ostrel::ptt {
namespace {

namespace asio = boost::asio;
using E = hotkeys::HotkeyEvent;
using Samples = std::vector<std::int16_t>;
using Out = std::vector<std::string>;

// The gate runs on a context of the test's own, which runs it only when told: after each input the gate is
// run until it waits again, so the order in which it meets its inputs is the test's to choose.
struct GateRig {
  explicit GateRig(std::size_t room = 256) : utterances(kit::Channel<hud::UtteranceEvent>::bounded(room)) {
    log::set_filter("info,ostrel::ptt=debug");
    kit::set_clock(clock);
  }
  ~GateRig() {
    kit::set_clock(nullptr);
    // A gate that still waits is ended, so its frame does not outlive the context.
    hotkey_events->close();
    utterances->close();
    work.reset();
    io.restart();
    io.poll();
    log::set_filter("info");
  }

  // `linked`: the gate tells a microphone which sound it wants, and so cuts dated frames at the release too.
  void start(bool linked = false) {
    if (linked) heard = std::make_shared<audio::capture::HeardUntil>(audio::capture::kNothingHeard);
    asio::co_spawn(io, run_gate(hotkey_events, capture_frames, utterances, levels, heard),
                   asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr) { ended = true; }));
    run();
  }
  void run() {
    io.restart();
    io.poll();
  }
  // Each input is handed over and the gate run, unless the input is queued to meet the next one.
  void key(E e, bool queued = false) {
    ASSERT_TRUE(hotkey_events->offer(e));
    if (!queued) run();
  }
  void frame(Samples s, bool queued = false) {
    ASSERT_TRUE(capture_frames->offer(hud::AudioFrame{std::move(s)}));
    if (!queued) run();
  }
  // Time passes while the key is held.
  void wait(std::int64_t ms) { clock->advance(std::chrono::milliseconds(ms)); }
  // What the driver has been given so far.
  Out taken() {
    Out out;
    while (auto u = utterances->try_recv()) {
      if (auto* f = std::get_if<hud::UtteranceEvent::Frame>(&u->value)) {
        std::string s = "F";
        // A long frame by its length.
        if (f->frame.samples.size() > 8) s += " x" + std::to_string(f->frame.samples.size());
        else for (auto v : f->frame.samples) s += " " + std::to_string(v);
        out.push_back(s);
      } else {
        out.push_back(std::holds_alternative<hud::UtteranceEvent::End>(u->value) ? "End" : "Cancel");
      }
    }
    run();  // room again for a gate that waited
    return out;
  }
  std::vector<float> levels_sent() {
    std::vector<float> out;
    while (auto l = levels->try_recv()) out.push_back(*l);
    return out;
  }
  // The gate has returned, said so and closed all four channels.
  void expect_stopped() {
    EXPECT_TRUE(ended);
    EXPECT_TRUE(logs.contains("DEBUG ostrel::ptt: gating task exited"));
    EXPECT_TRUE(hotkey_events->is_closed());
    EXPECT_TRUE(capture_frames->is_closed());
    EXPECT_TRUE(utterances->is_closed());
    EXPECT_TRUE(levels->is_closed());
  }

  log::Capture logs;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::cancellation_signal stop;
  bool ended = false;
  std::shared_ptr<hotkeys::HotkeyChannel> hotkey_events = hotkeys::HotkeyChannel::unbounded();
  std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames = kit::Channel<hud::AudioFrame>::bounded(100);
  std::shared_ptr<kit::Channel<hud::UtteranceEvent>> utterances;
  std::shared_ptr<kit::Channel<float>> levels = kit::Channel<float>::unbounded();
  std::shared_ptr<audio::capture::HeardUntil> heard;
};

// The sound recorded from `from_ms` to `to_ms` of the gate's clock, dated: sample k of the recording (k / 24 ms
// from the clock's origin) holds k % 30000.
hud::AudioFrame recorded(std::int64_t from_ms, std::int64_t to_ms) {
  hud::AudioFrame f;
  for (std::int64_t k = from_ms * 24; k < to_ms * 24; ++k) f.samples.push_back(static_cast<std::int16_t>(k % 30000));
  f.recorded_at_ms = from_ms;
  return f;
}

TEST(MicLevel, RootMeanSquareOverFullScale) {
  const std::pair<Samples, float> cases[] = {
      {{}, 0.0f},
      {{-32768, -32768, -32768}, 1.0f},
      {{32767, 32767}, static_cast<float>(32767.0 / 32768.0)},
      {{3, -4}, static_cast<float>(std::sqrt(12.5) / 32768.0)},
      {{0, 0, 16384, -16384}, static_cast<float>(std::sqrt(16384.0 * 16384.0 / 2.0) / 32768.0)},
  };
  for (const auto& [samples, level] : cases) EXPECT_FLOAT_EQ(mic_level(hud::AudioFrame{samples}), level);
}

TEST(Gate, FollowsTheKeyThroughItsEvents) {
  GateRig g;
  struct Step {
    std::optional<E> key;
    Samples frame;
    bool queued = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Out expected;
  };
  auto k = [](E e, bool queued = false) { return Step{e, {}, queued}; };
  auto f = [](Samples s, bool queued = false) { return Step{std::nullopt, std::move(s), queued}; };
  const std::vector<Case> cases{
      {"a tap without frames is a lone End", {k(E::PttDown), k(E::PttUp)}, {"End"}},
      {"a key-up without key-down gives nothing", {k(E::PttUp), f({1})}, {}},
      {"frames while idle are dropped", {f({1}), f({2})}, {}},
      {"frames while held, then End", {f({1}), k(E::PttDown), f({2}), f({3, 4}), k(E::PttUp), f({5})},
       {"F 2", "F 3 4", "End"}},
      {"Cancel while idle", {k(E::Cancel)}, {"Cancel"}},
      {"Cancel while held: no End after it, frames dropped until the next press",
       {k(E::PttDown), f({1}), k(E::Cancel), f({2}), k(E::PttUp), f({3}), k(E::PttDown), f({4}), k(E::PttUp)},
       {"F 1", "Cancel", "F 4", "End"}},
      {"a frame waiting when the key goes down is forwarded", {f({7}, true), k(E::PttDown), k(E::PttUp)},
       {"F 7", "End"}},
      {"frames waiting when the key goes up are dropped", {k(E::PttDown), f({7}, true), f({8}, true), k(E::PttUp)},
       {"End"}},
      {"the other hotkeys change nothing",
       {k(E::PttDown), k(E::SidecarToggle), f({1}), k(E::Reset), k(E::CoachToggle), f({2}), k(E::PttUp)},
       {"F 1", "F 2", "End"}},
      {"an empty frame is forwarded", {k(E::PttDown), f({}), k(E::PttUp)}, {"F", "End"}},
  };
  g.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& s : c.steps) {
      if (s.key) {
        g.key(*s.key, s.queued);
      } else {
        g.frame(s.frame, s.queued);
      }
    }
    g.run();
    EXPECT_EQ(g.taken(), c.expected);
    EXPECT_EQ(g.levels_sent().size(), static_cast<std::size_t>(std::count_if(
                                          c.expected.begin(), c.expected.end(), [](auto& o) { return o[0] == 'F'; })));
  }
  EXPECT_FALSE(g.ended);
  EXPECT_TRUE(g.logs.contains("DEBUG ostrel::ptt: PTT down — capturing"));
  EXPECT_TRUE(g.logs.contains("DEBUG ostrel::ptt: PTT up — final"));
}

// The first 300 ms of a hold wait until it is clear that no other key goes down with right Alt: a chord (AltGr
// typing @) sends nothing, or takes back with Cancel what went out already. The window is time, whatever the
// length of the microphone's packets.
TEST(Gate, AChordDropsTheHold) {
  const Samples packet(240);         // 10 ms
  const Samples long_packet(19200);  // 800 ms, as a device with a long period delivers them
  struct Step {
    std::optional<E> key;
    Samples frame;
    std::int64_t wait_ms = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Out expected;
  };
  auto k = [](E e) { return Step{e, {}}; };
  auto f = [](Samples s) { return Step{std::nullopt, std::move(s)}; };
  auto w = [](std::int64_t ms) { return Step{std::nullopt, {}, ms}; };
  const std::vector<Case> cases{
      {"frames wait until the window has passed", {k(E::PttDown), f(packet), w(kChordWindowMs - 1), f(packet)}, {}},
      {"then go out together, and the next at once",
       {k(E::PttDown), f(packet), w(kChordWindowMs), f(packet), f({1})}, {"F x240", "F x240", "F 1"}},
      {"a chord within the window sends nothing",
       {k(E::PttDown), f({1}), w(kChordWindowMs - 1), f(packet), k(E::PttChord), f({2}), k(E::PttUp)}, {}},
      {"a chord after it cancels", {k(E::PttDown), f(packet), w(kChordWindowMs), f({1}), k(E::PttChord), f({2}),
                                    k(E::PttUp)},
       {"F x240", "F 1", "Cancel"}},
      {"long packets do not fill the window",
       {k(E::PttDown), f(long_packet), w(100), f(long_packet), k(E::PttChord), k(E::PttUp)}, {}},
      {"nor does time before the press",
       {w(1000), k(E::PttDown), f(long_packet), k(E::PttChord), k(E::PttUp)}, {}},
      {"a long packet after the window goes out", {k(E::PttDown), w(kChordWindowMs), f(long_packet), k(E::PttUp)},
       {"F x19200", "End"}},
      {"a chord while idle is nothing", {k(E::PttChord), f({1})}, {}},
      {"the hold after a chord is heard", {k(E::PttDown), f({1}), k(E::PttChord), k(E::PttUp), k(E::PttDown), f({2}),
                                           k(E::PttUp)},
       {"F 2", "End"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig g;
    g.start();
    for (const auto& s : c.steps) {
      if (s.key) {
        g.key(*s.key);
      } else if (s.wait_ms > 0) {
        g.wait(s.wait_ms);
      } else {
        g.frame(s.frame);
      }
    }
    EXPECT_EQ(g.taken(), c.expected);
    EXPECT_FALSE(g.ended);
  }
}

// Frames that carry their recording time are cut by it, inside the packets: a press sends the 100 ms before
// the key went down and everything until it went up, however long the packets and wherever the key's moments
// fall in them. The frame that holds the release may come after it; End waits for it, within a limit.
TEST(Gate, CutsAPressInsideItsPacketsByTheirTimes) {
  using Span = std::pair<std::int64_t, std::int64_t>;
  struct Step {
    std::int64_t at_ms;
    std::optional<E> key;
    std::optional<Span> frame;
    bool queued = false;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Out expected;  // runs of sound as "{from}-{to}" in ms, End and Cancel
  };
  auto k = [](std::int64_t at, E e, bool queued = false) { return Step{at, e, std::nullopt, queued}; };
  auto f = [](std::int64_t at, Span span, bool queued = false) { return Step{at, std::nullopt, span, queued}; };
  auto w = [](std::int64_t at) { return Step{at, std::nullopt, std::nullopt}; };
  const std::vector<Case> cases{
      {"press and release inside 800-ms packets",
       {f(800, {0, 800}), k(1250, E::PttDown), f(1600, {800, 1600}), f(2400, {1600, 2400}), k(2900, E::PttUp),
        f(3200, {2400, 3200}), f(4000, {3200, 4000})},
       {"1150-2900", "End"}},
      {"a frame still waiting when the key goes up is sent up to the release",
       {k(100, E::PttDown), f(500, {0, 400}), f(800, {400, 800}, true), k(800, E::PttUp, true)},
       {"0-800", "End"}},
      {"the wait for the release's frame is bounded",
       {k(0, E::PttDown), f(400, {0, 400}), k(500, E::PttUp), w(500 + kReleaseWaitMs - 1)},
       {"0-400"}},
      {"then End comes without it",
       {k(0, E::PttDown), f(400, {0, 400}), k(500, E::PttUp), w(500 + kReleaseWaitMs), f(1200, {400, 1200})},
       {"0-400", "End"}},
      {"a press soon after a release sends nothing from before that release",
       {k(1000, E::PttDown), f(1600, {800, 1600}), k(1700, E::PttUp), k(1750, E::PttDown), f(2400, {1600, 2400}),
        k(2500, E::PttUp), f(3200, {2400, 3200})},
       {"900-1700", "End", "1700-2500", "End"}},
      {"a cancel while the release's frame is awaited",
       {k(0, E::PttDown), f(400, {0, 400}), k(500, E::PttUp), k(600, E::Cancel), f(800, {400, 800})},
       {"0-400", "Cancel"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig g;
    g.start(true);
    for (const auto& s : c.steps) {
      g.wait(s.at_ms - g.clock->steady_ms());
      if (s.key) g.key(*s.key, true);
      if (s.frame) {
        ASSERT_TRUE(g.capture_frames->offer(recorded(s.frame->first, s.frame->second)));
      }
      if (!s.queued) g.run();
    }
    g.run();
    Out got;
    std::optional<Span> run;
    auto close_run = [&] {
      if (run) got.push_back(std::to_string(run->first) + "-" + std::to_string(run->second));
      run.reset();
    };
    while (auto u = g.utterances->try_recv()) {
      if (auto* fr = std::get_if<hud::UtteranceEvent::Frame>(&u->value)) {
        ASSERT_TRUE(fr->frame.recorded_at_ms);
        const std::int64_t from = *fr->frame.recorded_at_ms;
        const std::int64_t to = from + static_cast<std::int64_t>(fr->frame.samples.size()) / 24;
        EXPECT_EQ(fr->frame, recorded(from, to)) << "the samples of its time, whole";
        if (run && run->second == from) {
          run->second = to;
        } else {
          close_run();
          run = Span{from, to};
        }
      } else {
        close_run();
        got.push_back(std::holds_alternative<hud::UtteranceEvent::End>(u->value) ? "End" : "Cancel");
      }
    }
    close_run();
    EXPECT_EQ(got, c.expected);
    EXPECT_FALSE(g.ended);
  }
}

TEST(Gate, ForwardedFramesCarryTheirLevel) {
  GateRig g;
  g.start();
  g.key(E::PttDown);
  g.frame({});
  g.frame({-32768, -32768});
  g.frame({3, -4});
  EXPECT_EQ(g.levels_sent(), (std::vector<float>{0.0f, 1.0f, mic_level(hud::AudioFrame{{3, -4}})}));
  // The level forwarder going away does not stop the gate.
  g.levels->close();
  g.frame({9});
  g.key(E::PttUp);
  EXPECT_EQ(g.taken(), (Out{"F", "F -32768 -32768", "F 3 -4", "F 9", "End"}));
  EXPECT_FALSE(g.ended);
}

TEST(Gate, WaitsForRoomWithoutReadingItsInputs) {
  GateRig g(1);
  g.start();
  g.key(E::PttDown);
  g.wait(kChordWindowMs);
  g.frame(Samples(7200));  // the window has passed: out at once
  g.frame({2});  // waits: the first is still there
  g.key(E::PttUp);
  g.frame({3});
  EXPECT_EQ(g.hotkey_events->size(), 1u);
  EXPECT_EQ(g.capture_frames->size(), 1u);
  Out got;
  for (int i = 0; i < 5; ++i)
    for (auto& o : g.taken()) got.push_back(o);
  // The key went up before the gate took frame 3.
  EXPECT_EQ(got, (Out{"F x7200", "F 2", "End"}));
  EXPECT_EQ(g.capture_frames->size(), 0u);
  EXPECT_FALSE(g.ended);
}

TEST(Gate, StopsWhenAnInputClosesOrTheDriverHasGone) {
  struct Case {
    const char* name;
    std::function<void(GateRig&)> act;
    Out delivered;
  };
  const std::vector<Case> cases{
      {"hotkey events closed", [](GateRig& g) { g.hotkey_events->close(); g.run(); }, {}},
      {"capture frames closed", [](GateRig& g) { g.capture_frames->close(); g.run(); }, {}},
      // Key events come first even then.
      {"capture frames closed behind a key tap",
       [](GateRig& g) {
         g.key(E::PttDown, true);
         g.key(E::PttUp, true);
         g.capture_frames->close();
         g.run();
       },
       {"End"}},
      {"driver gone, then End", [](GateRig& g) {
         g.key(E::PttDown);
         g.utterances->close();
         g.key(E::PttUp);
       }, {}},
      // A dropped frame does not notice the driver is gone; the Cancel after it does.
      {"driver gone, then Cancel", [](GateRig& g) {
         g.utterances->close();
         g.frame({1});
         EXPECT_FALSE(g.ended);
         g.key(E::Cancel);
       }, {}},
      {"driver gone, then a frame while held", [](GateRig& g) {
         g.key(E::PttDown);
         g.utterances->close();
         g.wait(kChordWindowMs);
         g.frame({1});
       }, {}},
      {"cancelled", [](GateRig& g) { g.stop.emit(asio::cancellation_type::terminal); g.run(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GateRig g;
    g.start();
    c.act(g);
    g.expect_stopped();
    EXPECT_EQ(g.taken(), c.delivered);
  }
}

}  // namespace
}  // namespace ostrel::ptt
