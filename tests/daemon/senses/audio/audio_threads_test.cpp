// The microphone and speaker threads against the stand-in engine, stepped period by period, with the retry
// pause on a manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "platform/sim/desktop.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/senses/audio/capture.hpp"
#include "daemon/senses/audio/playback.hpp"
#include "daemon/senses/ptt.hpp"

namespace ostrel::audio {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using platform::AudioFlow;
using platform::sim::AudioStep;
using platform::sim::SimAudio;
using Frames = kit::Channel<hud::AudioFrame>;
using Samples = std::vector<std::int16_t>;

constexpr std::uint32_t kPeriod = SimAudio::kPeriodFrames;
constexpr std::uint32_t kBuffer = 4800;  // 200 ms
constexpr std::uint32_t kLeadIn = 2400;  // 100 ms of silence before a reply that starts the stream
constexpr std::uint32_t kTail = 12000;   // 500 ms of silence after a reply before the stream stops

Samples ramp(std::size_t n, int from = 1) {
  Samples v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(from + static_cast<int>(i % 30000));
  return v;
}

class AudioThread : public testing::SimTest {
 protected:
  explicit AudioThread(AudioFlow f) : flow(f), channel(Frames::bounded(f == AudioFlow::Capture ? 100 : 200)) {
    kit::set_clock(clock);
    log::set_filter("info,ostrel::audio=debug");
  }
  ~AudioThread() override {
    stop();
    kit::set_clock(nullptr);
  }

  void start() {
    thread = std::thread([this] {
      if (flow == AudioFlow::Capture)
        capture::thread_main(channel, status, listening);
      else
        playback::thread_main(channel, status);
      ended = true;
    });
  }
  // Ends the thread as the daemon would: its partner closes the channel, and a fresh device lets a failing
  // thread get to where it notices.
  void stop() {
    if (!thread.joinable()) return;
    channel->close();
    audio.plug(flow);
    const bool over = eventually([&] {
      clock->advance(5s);
      audio.time_out_wait(flow);
      audio.step(flow);
      return ended.load();
    });
    if (over) {
      thread.join();
    } else {
      ADD_FAILURE() << "the audio thread did not end";
      thread.detach();
    }
  }
  // Starts the thread and returns once its stream runs and it waits for the engine. The speaker's stream runs
  // only while it has something to play: it gets `reply` first.
  void run(const Samples& reply = ramp(2 * kBuffer)) {
    if (flow == AudioFlow::Render) send(reply);
    start();
    ASSERT_TRUE(running());
    ASSERT_TRUE(audio.await_wait(flow, 1));
  }
  bool status_is(const AudioDeviceStatus& s) {
    return eventually([&] { return status->latest() == s; });
  }
  bool running() { return status_is(AudioDeviceStatus::running()); }
  std::size_t logged(std::string_view line) {
    auto lines = logs.lines();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::string daemon_log() { return testing::read_file(state_dir() / "logs" / "startup_error.log"); }
  // Everything waiting in the channel, in order, as one run of samples.
  Samples take_all() {
    Samples out;
    while (auto f = channel->try_recv()) out.insert(out.end(), f->samples.begin(), f->samples.end());
    return out;
  }
  void send(const Samples& s) { ASSERT_TRUE(channel->offer(hud::AudioFrame{s})); }
  // What the speaker played, without the silence after its last sound.
  Samples heard() const {
    Samples out = audio.rendered();
    while (!out.empty() && out.back() == 0) out.pop_back();
    return out;
  }
  // `reply` as a stream that starts from rest plays it: behind the lead-in.
  static Samples led(const Samples& reply) {
    Samples out(kLeadIn, 0);
    out.insert(out.end(), reply.begin(), reply.end());
    return out;
  }

  AudioFlow flow;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  SimAudio& audio = *desktop->audio;
  std::shared_ptr<Frames> channel;
  std::shared_ptr<DeviceStatusWatch> status = DeviceStatusWatch::make(AudioDeviceStatus::starting());
  std::shared_ptr<capture::HeardUntil> listening;  // the microphone's gate, when a test has one
  log::Capture logs;
  std::thread thread;
  std::atomic<bool> ended{false};
};

// ---- Both threads: how an attempt fails, and the retry 5 s later.

struct Failure {
  const char* name;
  std::function<void(SimAudio&, AudioFlow)> before_start;
  std::function<void(SimAudio&, AudioFlow)> in_use;  // once the stream runs
  std::string error;                                 // as the lines print it
  std::string message;                               // the Failed status
  std::string wait_result;                           // the wait's line, when the wait ended the attempt
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

const std::vector<Failure> kFailures = {
    {"NoDeviceAtStart", [](SimAudio& a, AudioFlow f) { a.unplug(f); }, nullptr, "Element not found. (0x80070490)",
     "Element not found.", ""},
    {"UnpluggedInUse", nullptr, [](SimAudio& a, AudioFlow f) { a.unplug(f); }, "0x88890004", "", ""},
    {"QuietDeviceThatHasGone", nullptr,
     [](SimAudio& a, AudioFlow f) {
       a.go_quiet(f, platform::kAudclntDeviceInvalidated);
       a.time_out_wait(f);
     },
     "0x88890004", "", "WAIT_EVENT(258)"},
    {"DeviceBusy", [](SimAudio& a, AudioFlow) { a.fail_next(AudioStep::Initialize, 0x8889000A); }, nullptr,
     "0x8889000A", "", ""},
    {"ComRefused", [](SimAudio& a, AudioFlow) { a.fail_next(AudioStep::ComInit, 0x80004005); }, nullptr,
     "Unspecified error (0x80004005)", "Unspecified error", ""},
    {"WaitFailed", nullptr,
     [](SimAudio& a, AudioFlow f) {
       a.fail_next(AudioStep::Wait, 6, f);  // ERROR_INVALID_HANDLE
       a.step(f);
     },
     "The handle is invalid. (0x80070006)", "The handle is invalid.", "WAIT_EVENT(4294967295)"},
    {"ReleaseFails", nullptr,
     [](SimAudio& a, AudioFlow f) {
       a.fail_next(AudioStep::ReleaseBuffer, 0x80070008, f);
       a.step(f);
     },
     "Not enough memory resources are available to process this command. (0x80070008)",
     "Not enough memory resources are available to process this command.", ""},
};

class AudioThreadFailure : public AudioThread, public ::testing::WithParamInterface<std::tuple<AudioFlow, Failure>> {
 protected:
  AudioThreadFailure() : AudioThread(std::get<0>(GetParam())) {}
};

TEST_P(AudioThreadFailure, FailsTheAttemptReleasesEverythingAndRetriesFiveSecondsLater) {
  const Failure& f = std::get<1>(GetParam());
  const std::string what = flow == AudioFlow::Capture ? "capture" : "playback";
  const std::string failed_line = "ERROR ostrel::audio: " + what + " failed: " + f.error + "; retrying in 5s";
  if (f.before_start) f.before_start(audio, flow);
  if (f.in_use) {
    run();
    f.in_use(audio, flow);
  } else {
    start();
  }
  ASSERT_TRUE(status_is(AudioDeviceStatus::failed(f.message)));
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(5000ms); })) << "the pause runs on the injected clock";
  EXPECT_EQ(logged(failed_line), 1u);
  if (!f.wait_result.empty()) {
    const std::string label = flow == AudioFlow::Capture ? "WaitForSingleObject" : "render WaitForSingleObject";
    EXPECT_EQ(logged("ERROR ostrel::audio: " + label + " -> " + f.wait_result), 1u);
  }
  EXPECT_NE(daemon_log().find("] ERROR audio " + what + ": " + f.error + "\n"), std::string::npos) << daemon_log();
  EXPECT_EQ(audio.live_objects(), 0);
  EXPECT_EQ(audio.com_balance(), 0) << "COM is left only when it was entered";
  EXPECT_FALSE(audio.running(flow));

  audio.plug(flow);
  clock->advance(4999ms);
  EXPECT_TRUE(clock->has_sleeper(1ms));
  clock->advance(1ms);
  ASSERT_TRUE(running()) << "a newly plugged device is picked up";
  if (flow == AudioFlow::Render) send(ramp(kBuffer));
  EXPECT_TRUE(audio.await_wait(flow, 1));
  EXPECT_EQ(logged(failed_line), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    BothThreads, AudioThreadFailure,
    ::testing::Combine(::testing::Values(AudioFlow::Capture, AudioFlow::Render), ::testing::ValuesIn(kFailures)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param) == AudioFlow::Capture ? "Capture" : "Playback") +
             std::get<1>(info.param).name;
    });

class AudioThreadQuiet : public AudioThread, public ::testing::WithParamInterface<AudioFlow> {
 protected:
  AudioThreadQuiet() : AudioThread(GetParam()) {}
};

TEST_P(AudioThreadQuiet, ASoundDeviceThatMerelyHadNothingToSayIsWaitedOnAgain) {
  run();
  EXPECT_EQ(audio.last_wait_limit(flow), 2000ms);
  audio.go_quiet(flow, platform::kSOk);
  audio.time_out_wait(flow);
  ASSERT_TRUE(audio.await_wait(flow, 2));
  EXPECT_FALSE(logs.contains("ERROR"));
  EXPECT_EQ(status->latest(), AudioDeviceStatus::running());
  EXPECT_EQ(audio.live_objects(), 5) << "the same stream: enumerator, device, client, event and service";

  audio.resume(flow);
  ASSERT_TRUE(audio.step_and_settle(flow));
  if (flow == AudioFlow::Capture)
    EXPECT_EQ(channel->size(), 1u);
  else
    EXPECT_EQ(audio.releases(), 3u) << "the lead-in and the reply before the start, then the room of one period";
}

INSTANTIATE_TEST_SUITE_P(BothThreads, AudioThreadQuiet, ::testing::Values(AudioFlow::Capture, AudioFlow::Render),
                         [](const auto& info) { return info.param == AudioFlow::Capture ? "Capture" : "Playback"; });

// ---- The microphone.

class CaptureThread : public AudioThread {
 protected:
  CaptureThread() : AudioThread(AudioFlow::Capture) {}
};

TEST_F(CaptureThread, OpensTheMicrophoneInTheFixedFormatAndHandsOnEveryPacketAsAFrame) {
  audio.capture_play(ramp(3 * kPeriod));
  run();
  const platform::StreamInit want{0x88040000, 2'000'000, 0, {1, 1, 24000, 48000, 2, 16, 0}};
  EXPECT_EQ(audio.last_init(AudioFlow::Capture), want);
  EXPECT_TRUE(logs.contains("DEBUG ostrel::audio: WASAPI capture started — 24000 Hz mono i16"));

  ASSERT_TRUE(audio.step_and_settle(flow, 3));
  ASSERT_EQ(channel->size(), 3u) << "one frame per packet";
  EXPECT_EQ(take_all(), ramp(3 * kPeriod));
}

// Under Wine, with its sound server gone, the engine keeps signalling but hands over no packet: after 3 s of
// that the device counts as failed and the microphone is opened again, as for any other failure.
TEST_F(CaptureThread, SignalsWithoutPacketsForThreeSecondsFailTheDeviceAndTheMicrophoneStartsAgain) {
  const std::string failed_line =
      "ERROR ostrel::audio: capture failed: This operation returned because the timeout period expired. "
      "(0x800705B4); retrying in 5s";
  run();
  ASSERT_TRUE(audio.step_and_settle(flow));
  ASSERT_EQ(take_all().size(), kPeriod);
  // Empty signals within the limit, and a packet that starts the count again.
  for (int i = 0; i < 2; ++i) {
    clock->advance(1400ms);
    ASSERT_TRUE(audio.step_and_settle(flow, 0));
  }
  ASSERT_TRUE(audio.step_and_settle(flow));
  EXPECT_EQ(take_all().size(), kPeriod) << "the packet between the empty signals is handed on";
  for (int i = 0; i < 2; ++i) {
    clock->advance(1400ms);
    ASSERT_TRUE(audio.step_and_settle(flow, 0));
  }
  EXPECT_EQ(status->latest(), AudioDeviceStatus::running());
  EXPECT_FALSE(logs.contains("ERROR"));
  // 3 s without a packet.
  clock->advance(200ms);
  audio.step(flow, 0);
  ASSERT_TRUE(status_is(AudioDeviceStatus::failed("This operation returned because the timeout period expired.")));
  EXPECT_EQ(logged("ERROR ostrel::audio: capture: the engine signals but has delivered no packet for 3s"), 1u);
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(5000ms); }));
  EXPECT_EQ(logged(failed_line), 1u);
  EXPECT_EQ(audio.live_objects(), 0);
  clock->advance(5000ms);
  ASSERT_TRUE(running());
  ASSERT_TRUE(audio.await_wait(flow, 1));
  ASSERT_TRUE(audio.step_and_settle(flow));
  EXPECT_EQ(take_all().size(), kPeriod) << "the new stream delivers";
}

TEST_F(CaptureThread, APacketFlaggedSilentBecomesZerosOfItsLength) {
  audio.capture_play(ramp(3 * kPeriod));
  run();
  audio.set_capture_silent(true);
  ASSERT_TRUE(audio.step_and_settle(flow));
  audio.set_capture_silent(false);
  ASSERT_TRUE(audio.step_and_settle(flow));
  auto silent = channel->try_recv();
  auto heard = channel->try_recv();
  ASSERT_TRUE(silent && heard);
  EXPECT_EQ(silent->samples, Samples(kPeriod, 0));
  EXPECT_EQ(heard->samples, ramp(kPeriod, 1 + static_cast<int>(kPeriod)));
}

// While no key is held the microphone hands nothing on and keeps only the last 100 ms, whatever the length of
// the engine's packets (a long one is cut); once the key is held that goes first, then every packet as it comes.
TEST_F(CaptureThread, WhileNoKeyIsHeldOnlyTheLast100MsAreKept) {
  struct Case {
    const char* name;
    std::uint32_t packet;  // frames
    std::size_t quiet;     // packets before the key
  };
  const Case cases[] = {
      {"10-ms packets", kPeriod, 15},
      {"800-ms packets, as Wine delivers them behind a sound server with a long latency", 19200, 3},
  };
  listening = std::make_shared<capture::HeardUntil>(capture::kNothingHeard);
  run();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    listening->store(capture::kNothingHeard);
    audio.set_capture_packet_frames(c.packet);
    const std::uint32_t periods = c.packet / kPeriod;
    const Samples all = ramp((c.quiet + 2) * c.packet);
    audio.capture_play(all);
    // The engine holds 200 ms or one packet: each is taken before the next comes.
    for (std::size_t i = 0; i < c.quiet; ++i) ASSERT_TRUE(audio.step_and_settle(flow, periods));
    EXPECT_EQ(channel->size(), 0u) << "nobody listens";

    listening->store(capture::kKeyHeld);
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(audio.step_and_settle(flow, periods));
    const auto pre_roll = static_cast<std::ptrdiff_t>(c.quiet * c.packet - 2400);
    EXPECT_EQ(take_all(), Samples(all.begin() + pre_roll, all.end()))
        << "the pre-roll, then the packets heard while the key is held";

    listening->store(capture::kNothingHeard);
    ASSERT_TRUE(audio.step_and_settle(flow, 3 * periods));
    EXPECT_EQ(channel->size(), 0u);
  }
  audio.set_capture_packet_frames(kPeriod);
  channel->close();
  audio.step(flow);
  ASSERT_TRUE(eventually([&] { return ended.load(); })) << "a gate that has gone is noticed without a key";
}

// The microphone and the push-to-talk gate together, on a device with 800-ms packets: a press sends the 100 ms
// before the key went down and everything until it went up, cut inside the packets that hold those moments,
// whether the engine dates a packet by its first sample (as Windows documents) or by when it filled it (Wine).
class CaptureWithTheGate : public CaptureThread, public ::testing::WithParamInterface<bool> {};

TEST_P(CaptureWithTheGate, APressIsCutAtTheKeysMomentsInsideLongPackets) {
  constexpr std::uint32_t kPacket = 19200;  // 800 ms
  const Samples all = ramp(6 * kPacket);
  audio.set_capture_packet_frames(kPacket);
  audio.set_capture_dated_when_filled(GetParam());
  audio.capture_play(all);
  listening = std::make_shared<capture::HeardUntil>(capture::kNothingHeard);
  auto keys = hotkeys::HotkeyChannel::unbounded();
  auto utterances = kit::Channel<hud::UtteranceEvent>::bounded(256);
  run();
  kit::spawn(ptt::run_gate(keys, channel, utterances, nullptr, listening));
  // The engine's periods and the clock move together, from the stream's first period at 0 ms.
  std::int64_t now_ms = 0;
  auto play_to = [&](std::int64_t ms) {
    const auto periods = static_cast<std::uint32_t>((ms - now_ms) / 10);
    clock->advance(std::chrono::milliseconds(ms - now_ms));
    now_ms = ms;
    return audio.step_and_settle(flow, periods);
  };
  ASSERT_TRUE(play_to(800));
  ASSERT_TRUE(play_to(1250));
  ASSERT_TRUE(keys->offer(hotkeys::HotkeyEvent::PttDown));
  ASSERT_TRUE(eventually([&] { return listening->load() == capture::kKeyHeld; }));
  ASSERT_TRUE(play_to(1600));
  ASSERT_TRUE(play_to(2400));
  ASSERT_TRUE(play_to(2900));
  ASSERT_TRUE(keys->offer(hotkeys::HotkeyEvent::PttUp));
  ASSERT_TRUE(eventually([&] { return listening->load() == 2900; }));
  ASSERT_TRUE(play_to(3200));
  ASSERT_TRUE(play_to(4000));

  Samples sent;
  bool ended_press = false;
  ASSERT_TRUE(eventually([&] {
    while (auto u = utterances->try_recv()) {
      if (auto* f = std::get_if<hud::UtteranceEvent::Frame>(&u->value)) {
        EXPECT_FALSE(ended_press) << "nothing after the End";
        sent.insert(sent.end(), f->frame.samples.begin(), f->frame.samples.end());
      } else {
        EXPECT_TRUE(std::holds_alternative<hud::UtteranceEvent::End>(u->value));
        ended_press = true;
      }
    }
    return ended_press;
  }));
  EXPECT_EQ(sent, Samples(all.begin() + 1150 * 24, all.begin() + 2900 * 24))
      << "from 100 ms before the press (1250 ms) to the release (2900 ms)";
  keys->close();
}

INSTANTIATE_TEST_SUITE_P(EitherDate, CaptureWithTheGate, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "DatedWhenFilled" : "DatedByFirstSample"; });

TEST_F(CaptureThread, AFullChannelDropsFramesWithOneWarningPerRunOfDrops) {
  const std::string warning = "WARN ostrel::audio: capture channel full — dropping frames";
  audio.capture_play(ramp(200 * kPeriod));
  run();
  for (int i = 0; i < 11; ++i) ASSERT_TRUE(audio.step_and_settle(flow, 10));
  EXPECT_EQ(channel->size(), 100u);
  EXPECT_EQ(logged(warning), 1u) << "ten drops in a row, one warning";
  EXPECT_EQ(take_all(), ramp(100 * kPeriod)) << "the newest frames are the ones dropped";

  ASSERT_TRUE(audio.step_and_settle(flow, 1));
  EXPECT_EQ(logged(warning), 1u);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(audio.step_and_settle(flow, 10));
  EXPECT_EQ(logged(warning), 2u) << "frames flowed again, so the next run of drops warns again";
  EXPECT_EQ(status->latest(), AudioDeviceStatus::running());
}

TEST_F(CaptureThread, EndsAtTheNextPacketOnceTheGateHasGone) {
  run();
  channel->close();
  audio.step(flow);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_TRUE(logs.contains("DEBUG ostrel::audio: capture consumer dropped; exiting"));
  EXPECT_TRUE(status->is_closed());
  EXPECT_EQ(audio.live_objects(), 0);
  EXPECT_EQ(audio.com_balance(), 0);
  EXPECT_FALSE(audio.running(flow)) << "the stream is stopped";
}

TEST_F(CaptureThread, AFailureAfterTheGateHasGoneEndsTheThreadWithoutAPause) {
  audio.unplug(flow);
  channel->close();
  start();
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(logged("ERROR ostrel::audio: capture failed: Element not found. (0x80070490); retrying in 5s"), 1u);
  EXPECT_EQ(clock->sleepers(), 0u);
  EXPECT_EQ(status->latest(), AudioDeviceStatus::failed("Element not found."));
  EXPECT_TRUE(status->is_closed());
}

// ---- The speaker.

class PlaybackThread : public AudioThread {
 protected:
  PlaybackThread() : AudioThread(AudioFlow::Render) {}
  // Steps the engine until `n` samples have been released.
  void play_until(std::size_t n) {
    for (int i = 0; i < 100 && audio.rendered().size() < n; ++i) ASSERT_TRUE(audio.step_and_settle(flow, 7));
    ASSERT_GE(audio.rendered().size(), n);
  }
};

TEST_F(PlaybackThread, AReplyFasterThanRealTimeIsPlayedInFullAndInOrderThenItsTailThenTheStreamStops) {
  const Samples reply = ramp(60 * 480);  // 1.2 s in chunks of 20 ms, all at once
  for (std::size_t at = 0; at < reply.size(); at += 480)
    send(Samples(reply.begin() + static_cast<std::ptrdiff_t>(at), reply.begin() + static_cast<std::ptrdiff_t>(at + 480)));
  start();
  ASSERT_TRUE(running());
  ASSERT_TRUE(audio.await_wait(flow, 1));
  EXPECT_TRUE(logs.contains(
      "DEBUG ostrel::audio: WASAPI render started — 24000 Hz mono i16, buffer 4800 frames"));
  EXPECT_EQ(channel->size(), 0u) << "every waiting chunk moves to the local queue at once";
  EXPECT_EQ(audio.rendered(), led(Samples(reply.begin(), reply.begin() + kBuffer - kLeadIn)))
      << "the whole buffer before the start: the lead-in, then the reply";

  play_until(kLeadIn + reply.size());
  EXPECT_EQ(heard(), led(reply));
  // The end of the reply may still be on its way to the loudspeaker: the stream runs on until half a second of
  // silence after it has played.
  play_until(kLeadIn + reply.size() + kTail);
  EXPECT_TRUE(audio.running(flow));
  audio.step(flow, kBuffer / kPeriod);
  ASSERT_TRUE(eventually([&] { return !audio.running(flow); })) << "once the tail has played the stream stops";
  audio.step(flow, 10);
  Samples want = led(reply);
  want.resize(want.size() + kTail, 0);
  EXPECT_EQ(audio.rendered(), want) << "the tail is silence, flagged so, and nothing after it";
  EXPECT_GT(audio.silent_releases(), 1u);
}

// A reply that starts the stream from rest comes behind a lead-in of silence: a device that wakes with its
// stream, or a sound server that mixes again what it had mixed ahead, drops the first milliseconds played.
// One that comes while the last one's tail plays follows it at once.
TEST_F(PlaybackThread, AtRestTheThreadSleepsAndTheNextReplyComesBehindALeadIn) {
  start();
  ASSERT_TRUE(running());
  send(Samples(100, 7000));
  ASSERT_TRUE(audio.await_wait(flow, 1));
  EXPECT_EQ(heard(), led(Samples(100, 7000))) << "written before the stream starts: nothing of it is lost";
  play_until(kLeadIn + 100 + kTail);
  audio.step(flow, kBuffer / kPeriod);
  ASSERT_TRUE(eventually([&] { return !audio.running(flow); }));
  const std::size_t waits = audio.waits(flow);
  audio.step(flow, 50);
  EXPECT_EQ(audio.waits(flow), waits) << "at rest the thread does not wait on the engine";

  send(ramp(300));
  ASSERT_TRUE(audio.await_wait(flow, waits + 1));
  Samples want = led(Samples(100, 7000));
  want.resize(want.size() + kTail, 0);
  const Samples second = led(ramp(300));
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(heard(), want) << "the next reply whole, behind its lead-in, and no repeat";

  // Within the tail: no second lead-in, only the silence already written before it.
  ASSERT_TRUE(audio.step_and_settle(flow, 30));
  const std::size_t before = audio.rendered().size();
  send(Samples(50, -5));
  ASSERT_TRUE(audio.step_and_settle(flow));
  Samples third = audio.rendered();
  ASSERT_GT(third.size(), before);
  third.erase(third.begin(), third.begin() + static_cast<std::ptrdiff_t>(before));
  Samples want_third(50, -5);
  want_third.resize(kPeriod, 0);
  EXPECT_EQ(third, want_third) << "the room of one period: the reply behind the silence written before, and more";
}

TEST_F(PlaybackThread, WithoutADeviceChunksWaitInTheChannelUntilOneRuns) {
  audio.unplug(flow);
  start();
  ASSERT_TRUE(status_is(AudioDeviceStatus::failed("Element not found.")));
  send(ramp(300));
  send(ramp(300, 1000));
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(5000ms); }));
  EXPECT_EQ(channel->size(), 2u);

  audio.plug(flow);
  clock->advance(5s);
  ASSERT_TRUE(running());
  ASSERT_TRUE(audio.await_wait(flow, 1));
  Samples want = ramp(300);
  const Samples second = ramp(300, 1000);
  want.insert(want.end(), second.begin(), second.end());
  EXPECT_EQ(heard(), led(want));
}

TEST_F(PlaybackThread, UnpluggingWhileSpeakingLosesTheRestOfTheReply) {
  run(ramp(2 * kBuffer));
  audio.unplug(flow);
  ASSERT_TRUE(status_is(AudioDeviceStatus::failed("")));
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(5000ms); }));
  audio.plug(flow);
  clock->advance(5s);
  ASSERT_TRUE(running());
  send(Samples(100, 9));
  ASSERT_TRUE(audio.await_wait(flow, 1));
  Samples want = led(ramp(kBuffer - kLeadIn));
  const Samples next = led(Samples(100, 9));
  want.insert(want.end(), next.begin(), next.end());
  EXPECT_EQ(heard(), want) << "the next reply follows what the lost device had";
}

TEST_F(PlaybackThread, EndsAtTheNextEventOnceTheDriverHasGoneWithoutPlayingWhatIsLeft) {
  audio.unplug(flow);
  start();
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(5000ms); }));
  send(ramp(100));
  channel->close();
  clock->advance(5s);
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(5000ms); })) << "it does not look at its channel while failing";
  EXPECT_FALSE(ended);

  audio.plug(flow);
  clock->advance(5s);
  ASSERT_TRUE(running());
  audio.step(flow);
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_TRUE(logs.contains("DEBUG ostrel::audio: playback producer dropped; exiting"));
  EXPECT_EQ(audio.releases(), 0u) << "the chunk taken at the last event is not played";
  EXPECT_TRUE(status->is_closed());
  EXPECT_EQ(audio.live_objects(), 0);
  EXPECT_EQ(audio.com_balance(), 0);
}

TEST_F(PlaybackThread, TheSpeakerRecordingIsAValidWavWhileTheThreadStillRuns) {
  testing::TempDir dir;
  const auto wav = dir.path() / "speaker.wav";
  audio.record_to(wav);
  run(ramp(500));
  ASSERT_TRUE(audio.step_and_settle(flow));
  ASSERT_TRUE(audio.step_and_settle(flow));
  Samples written = platform::sim::read_wav_24k_mono(wav);
  while (!written.empty() && written.back() == 0) written.pop_back();
  EXPECT_EQ(written, led(ramp(500)));
}

}  // namespace
}  // namespace ostrel::audio
