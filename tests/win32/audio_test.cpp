// The shared-mode audio engine on the real API. Under Wine it is served by the Windows stage's own PulseAudio
// daemon (scripts/test-win64): a null sink as the speaker and a pipe source as the microphone, both 24 kHz mono
// 16-bit, which gives silence while nothing is said; PULSE_SERVER names it and OSTREL_PULSE_FIFO the FIFO that
// takes what the microphone hears. On Windows they are the machine's own default devices.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/second_process.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

constexpr HResult kAudclntEventHandleNotSet = 0x88890014;
constexpr HResult kEInvalidArg = 0x80070057;
constexpr HResult kENotImpl = 0x80004001;
constexpr std::uint32_t kRate = 24000;
// The program's own stream: event-driven, converted by the engine, 200 ms.
constexpr StreamInit kInit{kStreamFlagsEventCallback | kStreamFlagsAutoConvertPcm | kStreamFlagsSrcDefaultQuality,
                           2'000'000, 0, WaveFormat{1, 1, kRate, kRate * 2, 2, 16, 0}};
// The engine signals every period (about 10 ms); a loaded machine gets far more.
constexpr auto kEventLimit = 10s;

bool failed(HResult hr) { return (hr & 0x80000000u) != 0; }

template <class T>
HResult code(const HResultOr<T>& r) {
  return r ? kSOk : r.error();
}

std::string hex(HResult hr) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", static_cast<unsigned>(hr));
  return b;
}

std::optional<std::wstring> env(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring v(n, L'\0');
  v.resize(::GetEnvironmentVariableW(name, v.data(), n));
  return v;
}

// The microphone FIFO of the stage's daemon, in the Windows spelling (drive Z: is the Unix root under Wine).
std::optional<std::wstring> microphone_fifo() {
  auto unix_path = env(L"OSTREL_PULSE_FIFO");
  if (!unix_path) return std::nullopt;
  std::replace(unix_path->begin(), unix_path->end(), L'/', L'\\');
  return L"Z:" + *unix_path;
}

// A rising tone, 300 to 1200 Hz: no two stretches of it look alike, so an alignment is unambiguous.
std::vector<std::int16_t> chirp(std::size_t n) {
  std::vector<std::int16_t> out(n);
  double phase = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const double hz = 300.0 + 900.0 * static_cast<double>(i) / static_cast<double>(n);
    phase += 2 * std::numbers::pi * hz / kRate;
    out[i] = static_cast<std::int16_t>(10000 * std::sin(phase));
  }
  return out;
}

// The best normalised correlation of `expected` with `got` near the place where both first become loud: the
// engine may shift the samples and smooth them when it converts, but the shape stays.
double match(const std::vector<std::int16_t>& got, const std::vector<std::int16_t>& expected) {
  auto onset = [](const std::vector<std::int16_t>& s) {
    return std::find_if(s.begin(), s.end(), [](std::int16_t v) { return std::abs(v) > 2000; }) - s.begin();
  };
  const std::ptrdiff_t g = onset(got), e = onset(expected);
  if (g == static_cast<std::ptrdiff_t>(got.size())) return 0;
  double best = 0;
  for (std::ptrdiff_t lag = -64; lag <= 64; ++lag) {
    const std::ptrdiff_t shift = g - e + lag;
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
      const std::ptrdiff_t j = static_cast<std::ptrdiff_t>(i) + shift;
      const double y = j >= 0 && j < static_cast<std::ptrdiff_t>(got.size()) ? got[static_cast<std::size_t>(j)] : 0;
      xy += expected[i] * y;
      xx += static_cast<double>(expected[i]) * expected[i];
      yy += y * y;
    }
    if (xx > 0 && yy > 0) best = std::max(best, xy / std::sqrt(xx * yy));
  }
  return best;
}

// The second process, started under Wine with PULSE_SERVER naming no server: looks up both default endpoints
// and writes what the lookups gave to the file its second argument names, then sets the event its first names.
[[maybe_unused]] const bool kWithoutServer = [] {
  auto args = testing::win32::role_arguments(L"audio-without-server");
  if (!args) return false;
  if (args->size() < 2) ::ExitProcess(2);
  std::string result;
  auto audio = win32::make_audio();
  (void)audio->initialize_com();
  if (auto enumerator = audio->create_enumerator(); !enumerator) {
    result = "enumerator " + hex(enumerator.error());
  } else {
    for (auto flow : {AudioFlow::Capture, AudioFlow::Render}) {
      auto device = (*enumerator)->default_endpoint(flow);
      result += (flow == AudioFlow::Capture ? "capture " : " render ") + (device ? "found" : hex(device.error()));
    }
  }
  testing::win32::answer_role(*args, result);
}();

class AudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Windows has its own devices; Wine's come from a PulseAudio daemon, the stage's one.
    if (win32_test::under_wine() && !env(L"PULSE_SERVER"))
      GTEST_SKIP() << "under Wine the devices are the Windows stage's PulseAudio daemon's (PULSE_SERVER)";
    const HResult hr = audio_->initialize_com();
    ASSERT_FALSE(failed(hr)) << hex(hr);
    com_ = true;
    auto e = audio_->create_enumerator();
    ASSERT_TRUE(e) << hex(e.error());
    enumerator_ = std::move(*e);
  }
  void TearDown() override {
    enumerator_.reset();
    if (com_) audio_->uninitialize_com();
  }

  std::unique_ptr<AudioClient> client(AudioFlow flow) {
    auto device = enumerator_->default_endpoint(flow);
    EXPECT_TRUE(device) << hex(device.error());
    if (!device) return nullptr;
    auto c = (*device)->activate();
    EXPECT_TRUE(c) << hex(c.error());
    return c ? std::move(*c) : nullptr;
  }

  // A client of the flow initialised as the program does, with its event; started by the caller.
  struct Stream {
    std::unique_ptr<AudioClient> client;
    std::unique_ptr<AudioEvent> event;
  };
  Stream stream(AudioFlow flow) {
    Stream s;
    s.client = client(flow);
    if (!s.client) return {};
    EXPECT_EQ(s.client->initialize(kInit), kSOk);
    auto ev = audio_->create_event();
    EXPECT_TRUE(ev) << hex(ev.error());
    if (!ev) return {};
    s.event = std::move(*ev);
    EXPECT_EQ(s.client->set_event_handle(*s.event), kSOk);
    return s;
  }

  std::shared_ptr<Audio> audio_ = win32::make_audio();
  bool com_ = false;
  std::unique_ptr<AudioDeviceEnumerator> enumerator_;
};

TEST_F(AudioTest, BothDefaultEndpointsTakeTheProgramsStreamFormat) {
  for (auto flow : {AudioFlow::Capture, AudioFlow::Render}) {
    SCOPED_TRACE(flow == AudioFlow::Capture ? "capture" : "render");
    auto s = stream(flow);
    ASSERT_TRUE(s.client && s.event);
    auto size = s.client->buffer_size();
    ASSERT_TRUE(size) << hex(size.error());
    EXPECT_GE(*size, kRate / 5) << "200 ms at 24 kHz";
    EXPECT_EQ(s.client->check(), kSOk);
    if (flow == AudioFlow::Capture) {
      auto service = s.client->capture_client();
      EXPECT_TRUE(service) << hex(service.error());
    } else {
      auto service = s.client->render_client();
      EXPECT_TRUE(service) << hex(service.error());
    }
  }
}

// Each step hands back the engine's own code, unchanged, for the caller's retry and its error text.
TEST_F(AudioTest, StepsOutOfOrderGiveTheEnginesCodes) {
  auto ev = audio_->create_event();
  ASSERT_TRUE(ev) << hex(ev.error());

  auto fresh = client(AudioFlow::Render);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(hex(fresh->set_event_handle(**ev)), hex(kAudclntNotInitialized));
  EXPECT_EQ(hex(code(fresh->buffer_size())), hex(kAudclntNotInitialized));
  EXPECT_EQ(hex(code(fresh->current_padding())), hex(kAudclntNotInitialized));
  EXPECT_EQ(hex(code(fresh->render_client())), hex(kAudclntNotInitialized));
  EXPECT_EQ(hex(fresh->start()), hex(kAudclntNotInitialized));

  auto twice = client(AudioFlow::Render);
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->initialize(kInit), kSOk);
  EXPECT_EQ(hex(twice->initialize(kInit)), hex(kAudclntAlreadyInitialized));
  EXPECT_EQ(hex(twice->start()), hex(kAudclntEventHandleNotSet)) << "event-driven, but no event given";
  EXPECT_EQ(hex(code(twice->capture_client())), hex(kAudclntWrongEndpointType));

  struct Foreign : AudioEvent {
    WaitResult wait(std::chrono::milliseconds) override { return {}; }
  } foreign;
  EXPECT_EQ(hex(twice->set_event_handle(foreign)), hex(kEInvalidArg)) << "not an event this engine made";

  auto polled = client(AudioFlow::Render);
  ASSERT_TRUE(polled);
  StreamInit no_events = kInit;
  no_events.stream_flags &= ~kStreamFlagsEventCallback;
  ASSERT_EQ(polled->initialize(no_events), kSOk);
  EXPECT_EQ(hex(polled->set_event_handle(**ev)), hex(kAudclntEventHandleNotExpected));
}

// The speaker: what the program writes is taken by the engine period by period, each period signalled; once the
// program stops writing, the buffer drains.
TEST_F(AudioTest, RenderStreamIsConsumedAndSignalledPeriodByPeriod) {
  auto s = stream(AudioFlow::Render);
  ASSERT_TRUE(s.client && s.event);
  auto service = s.client->render_client();
  ASSERT_TRUE(service) << hex(service.error());
  auto& render = **service;
  const auto size = s.client->buffer_size();
  ASSERT_TRUE(size) << hex(size.error());
  EXPECT_EQ(hex(code(render.get_buffer(*size + 1))), hex(kAudclntBufferTooLarge));
  ASSERT_EQ(s.client->start(), kSOk);

  const auto tone = chirp(kRate / 2);
  std::size_t written = 0;
  int events = 0;
  std::uint32_t padding = 0;
  // Half a second of tone, then nothing until the engine has played it all; a stuck engine ends the loop.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    const auto w = s.event->wait(kEventLimit);
    ASSERT_EQ(w.result, kWaitObject0) << "the engine stopped signalling; last error " << w.last_error;
    ++events;
    auto p = s.client->current_padding();
    ASSERT_TRUE(p) << hex(p.error());
    padding = *p;
    if (written == tone.size()) {
      if (padding == 0) break;
      continue;
    }
    const auto room = static_cast<std::uint32_t>(std::min<std::size_t>(*size - padding, tone.size() - written));
    if (room == 0) continue;
    auto out = render.get_buffer(room);
    ASSERT_TRUE(out) << hex(out.error());
    ASSERT_EQ(out->size(), room);
    std::copy_n(tone.begin() + static_cast<std::ptrdiff_t>(written), room, out->begin());
    ASSERT_EQ(render.release_buffer(room, 0), kSOk);
    written += room;
  }
  EXPECT_EQ(written, tone.size());
  EXPECT_EQ(padding, 0u) << "the engine did not play what it was given";
  // Half a second takes many periods of about 10 ms.
  EXPECT_GT(events, 10);
  EXPECT_EQ(s.client->stop(), kSOk);
}

// The microphone: samples written into the pipe source's FIFO, in real time as a sound card would deliver them,
// come out of the capture client as the same signal. Under Wine the pipe source gives nothing until the stage's
// microphone writes its FIFO; on Windows the microphone is a real one, whose sound the test cannot choose: there
// its samples have to keep coming, whatever they are.
TEST_F(AudioTest, CaptureStreamDeliversWhatTheMicrophoneHears) {
  const auto fifo = microphone_fifo();
  if (!fifo && win32_test::under_wine())
    GTEST_SKIP() << "under Wine the microphone is fed by the Windows stage's microphone (OSTREL_PULSE_FIFO)";
  auto s = stream(AudioFlow::Capture);
  ASSERT_TRUE(s.client && s.event);
  auto service = s.client->capture_client();
  ASSERT_TRUE(service) << hex(service.error());
  auto& capture = **service;
  ASSERT_EQ(s.client->start(), kSOk);

  const auto tone = chirp(kRate * 6 / 10);
  HANDLE pipe = INVALID_HANDLE_VALUE;
  if (fifo) {
    pipe = ::CreateFileW(fifo->c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(pipe, INVALID_HANDLE_VALUE) << "cannot open the microphone FIFO, error " << ::GetLastError();
  }
  std::atomic<bool> fed{!fifo};
  std::jthread feeder([&] {
    if (!fifo) return;
    // 20 ms at a time on the clock; a late chunk catches up rather than leaving a gap.
    constexpr std::size_t kChunk = kRate / 50;
    auto next = std::chrono::steady_clock::now();
    for (std::size_t at = 0; at < tone.size(); at += kChunk) {
      const auto n = static_cast<DWORD>(std::min(kChunk, tone.size() - at) * 2);
      DWORD done = 0;
      if (!::WriteFile(pipe, tone.data() + at, n, &done, nullptr) || done != n) break;
      next += 20ms;
      std::this_thread::sleep_until(next);
    }
    fed = true;
  });

  std::vector<std::int16_t> got;
  int silent_packets = 0;
  std::optional<std::uint64_t> next_position;
  // Until the whole tone has come through, or a stuck engine ends the loop.
  const auto until = std::chrono::steady_clock::now() + 120s;
  while (std::chrono::steady_clock::now() < until) {
    const auto w = s.event->wait(kEventLimit);
    ASSERT_EQ(w.result, kWaitObject0) << "the engine stopped signalling; last error " << w.last_error;
    for (;;) {
      auto n = capture.next_packet_size();
      ASSERT_TRUE(n) << hex(n.error());
      if (*n == 0) break;
      auto packet = capture.get_buffer();
      ASSERT_TRUE(packet) << hex(packet.error());
      const auto frames = static_cast<std::uint32_t>(packet->samples.size());
      // The device position goes on from the packet before, unless the engine says sound was lost between them
      // (AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY).
      ASSERT_TRUE(packet->position) << "no device position";
      if (next_position && !(packet->flags & 0x1)) {
        EXPECT_EQ(*packet->position, *next_position);
      }
      next_position = *packet->position + frames;
      if (packet->flags & kBufferFlagsSilent) {
        ++silent_packets;
        got.insert(got.end(), frames, 0);
      } else {
        got.insert(got.end(), packet->samples.begin(), packet->samples.end());
      }
      ASSERT_EQ(capture.release_buffer(frames), kSOk);
    }
    if (fed && got.size() >= tone.size() && (!fifo || match(got, tone) > 0.9)) break;
  }
  feeder.join();
  if (pipe != INVALID_HANDLE_VALUE) ::CloseHandle(pipe);
  EXPECT_EQ(s.client->stop(), kSOk);
  ASSERT_GE(got.size(), tone.size()) << silent_packets << " silent packets";
  if (fifo) {
    EXPECT_GT(match(got, tone), 0.9) << got.size() << " samples captured";
  }
}

TEST_F(AudioTest, SpeakerMuteIsSetAndReadBack) {
  auto device = enumerator_->default_endpoint(AudioFlow::Render);
  ASSERT_TRUE(device) << hex(device.error());
  auto volume = (*device)->activate_endpoint_volume();
  ASSERT_TRUE(volume) << hex(volume.error().hr);
  auto& v = **volume;
  const auto before = v.mute();
  ASSERT_TRUE(before) << hex(before.error().hr);
  for (bool muted : {true, true, false, false}) {  // setting the state it has already is no failure
    auto set = v.set_mute(muted);
    ASSERT_TRUE(set) << hex(set.error().hr);
    auto read = v.mute();
    ASSERT_TRUE(read) << hex(read.error().hr);
    EXPECT_EQ(*read, muted);
  }
  EXPECT_TRUE(v.set_mute(*before));
}

TEST_F(AudioTest, SpeakerLevelIsSetAndReadBack) {
  auto device = enumerator_->default_endpoint(AudioFlow::Render);
  ASSERT_TRUE(device) << hex(device.error());
  auto volume = (*device)->activate_endpoint_volume();
  ASSERT_TRUE(volume) << hex(volume.error().hr);
  auto& v = **volume;
  const auto before = v.master_level();
  ASSERT_TRUE(before) << hex(before.error().hr);
  auto first = v.set_master_level(0.25f);
  if (!first && first.error().hr == kENotImpl && win32_test::under_wine()) {
    // Wine 8.0's endpoint volume keeps no level: it reads back full volume whatever was asked.
    auto read = v.master_level();
    ASSERT_TRUE(read) << hex(read.error().hr);
    EXPECT_EQ(*read, 1.0f);
    GTEST_SKIP() << "Wine's IAudioEndpointVolume::SetMasterVolumeLevelScalar is a stub (E_NOTIMPL)";
  }
  ASSERT_TRUE(first) << hex(first.error().hr);
  for (float level : {0.25f, 0.8f, 0.0f, 1.0f}) {
    auto set = v.set_master_level(level);
    ASSERT_TRUE(set) << hex(set.error().hr);
    auto read = v.master_level();
    ASSERT_TRUE(read) << hex(read.error().hr);
    EXPECT_NEAR(*read, level, 0.02) << "set " << level;
  }
  auto outside = v.set_master_level(1.5f);
  ASSERT_FALSE(outside) << "a level above 1.0 was taken";
  EXPECT_EQ(hex(outside.error().hr), hex(kEInvalidArg));
  EXPECT_TRUE(v.set_master_level(*before));
}

// With no sound server there is no device for either flow: the lookup answers "not found" at once, and nothing
// hangs or crashes. A Wine process of its own, since the audio driver reads PULSE_SERVER from the Unix
// environment the process started with: env(1) starts it with one that names no server.
TEST(AudioWithoutServerTest, DefaultEndpointsAreNotFound) {
  const auto answered = testing::win32::run_role_in_wine_process(
      L"PULSE_SERVER=unix:/nonexistent/ostrel-no-sound-server", L"audio-without-server");
  if (!answered) GTEST_SKIP() << "starts a second Wine process with another sound server: only under Wine";
  ASSERT_TRUE(*answered) << answered->error();
  const std::string& result = **answered;
  EXPECT_EQ(result, "capture " + hex(kENotFound) + " render " + hex(kENotFound));
}

}  // namespace
}  // namespace ostrel::platform
