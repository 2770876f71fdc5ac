// The stand-in audio engine: WAV input, devices from scenes and timelines, and the engine's own rules, which
// the audio threads' tests rely on to catch misuse.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/sim/desktop.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::platform::sim {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr WaveFormat kFormat{1, 1, 24000, 48000, 2, 16, 0};
constexpr std::uint32_t kFlags = 0x88040000;

void put(std::string& b, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A WAV file of interleaved samples (`bits` other than 16 only for the header).
fs::path write_wav(const fs::path& path, std::uint32_t rate, std::uint16_t channels,
                   const std::vector<std::int16_t>& samples, std::uint16_t bits = 16) {
  std::string b = "RIFF";
  put(b, 36 + static_cast<std::uint32_t>(samples.size() * 2), 4);
  b += "WAVEfmt ";
  put(b, 16, 4);
  put(b, 1, 2);
  put(b, channels, 2);
  put(b, rate, 4);
  put(b, rate * channels * bits / 8, 4);
  put(b, channels * bits / 8, 2);
  put(b, bits, 2);
  b += "data";
  put(b, static_cast<std::uint32_t>(samples.size() * 2), 4);
  for (auto s : samples) put(b, static_cast<std::uint16_t>(s), 2);
  std::ofstream(path, std::ios::binary) << b;
  return path;
}

std::vector<std::int16_t> ramp(std::size_t n, std::int16_t from = 1) {
  std::vector<std::int16_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(from + static_cast<std::int16_t>(i));
  return v;
}

// A stream as the audio threads open it, up to (not including) the start.
struct Stream {
  std::unique_ptr<AudioDeviceEnumerator> enumerator;
  std::unique_ptr<AudioDevice> device;
  std::unique_ptr<AudioClient> client;
  std::unique_ptr<AudioEvent> event;
};

Stream open_stream(SimAudio& audio, AudioFlow flow) {
  Stream s;
  s.enumerator = std::move(*audio.create_enumerator());
  s.device = std::move(*s.enumerator->default_endpoint(flow));
  s.client = std::move(*s.device->activate());
  EXPECT_EQ(s.client->initialize({kFlags, 2'000'000, 0, kFormat}), kSOk);
  s.event = std::move(*audio.create_event());
  EXPECT_EQ(s.client->set_event_handle(*s.event), kSOk);
  return s;
}

class SimAudioTest : public testing::SimTest {
 protected:
  SimAudio& audio = *desktop->audio;
  testing::TempDir dir;
};

TEST_F(SimAudioTest, WavFilesOfAnyRateAndChannelCountBecome24kMono) {
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
    std::vector<std::int16_t> in;
    std::vector<std::int16_t> out;
  };
  const std::vector<Case> cases = {
      {"as is", 24000, 1, {5, -7, 9, 32767}, {5, -7, 9, 32767}},
      {"stereo 48 kHz mixed and halved", 48000, 2, {1000, 3000, 1000, 3000, -100, -300, -500, -700},
       {2000, -400}},
      {"12 kHz doubled between neighbours", 12000, 1, {0, 1000, 3000}, {0, 500, 1000, 2000, 3000, 3000}},
  };
  for (const auto& c : cases) {
    auto path = write_wav(dir.path() / "in.wav", c.rate, c.channels, c.in);
    EXPECT_EQ(read_wav_24k_mono(path), c.out) << c.name;
  }
  std::ofstream(dir.path() / "text.wav") << "not a sound";
  write_wav(dir.path() / "8bit.wav", 24000, 1, {1, 2}, 8);
  for (const char* bad : {"text.wav", "8bit.wav", "missing.wav"})
    EXPECT_THROW(read_wav_24k_mono(dir.path() / bad), std::runtime_error) << bad;
}

TEST_F(SimAudioTest, TheMicrophonePlaysThenFallsSilentAndTellsWhenItsSpeechWasTaken) {
  auto s = open_stream(audio, AudioFlow::Capture);
  ASSERT_EQ(s.client->start(), kSOk);
  auto capture = std::move(*s.client->capture_client());
  audio.capture_play(ramp(600));
  EXPECT_FALSE(audio.capture_idle());
  audio.step(AudioFlow::Capture, 3);
  audio.set_capture_silent(true);
  audio.step(AudioFlow::Capture, 1);
  EXPECT_EQ(s.event->wait(0ms).result, kWaitObject0);
  EXPECT_EQ(s.event->wait(0ms).result, kWaitTimeout) << "auto-reset: one signal for the step";

  std::vector<std::int16_t> got;
  std::vector<std::uint32_t> flags;
  while (*capture->next_packet_size() > 0) {
    EXPECT_EQ(audio.capture_idle(), got.size() >= 600) << "idle once every packet with speech was taken";
    auto p = *capture->get_buffer();
    EXPECT_EQ(p.samples.size(), SimAudio::kPeriodFrames);
    got.insert(got.end(), p.samples.begin(), p.samples.end());
    flags.push_back(p.flags);
    EXPECT_EQ(capture->release_buffer(static_cast<std::uint32_t>(p.samples.size())), kSOk);
  }
  auto want = ramp(600);
  want.resize(960, 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(flags, (std::vector<std::uint32_t>{0, 0, 0, kBufferFlagsSilent}))
      << "a silent packet still holds what it would have carried";
  EXPECT_TRUE(audio.capture_idle());
}

TEST_F(SimAudioTest, TheEngineRefusesWhatARealOneRefuses) {
  auto en = std::move(*audio.create_enumerator());
  auto client = std::move(*std::move(*en->default_endpoint(AudioFlow::Render))->activate());
  EXPECT_EQ(client->start(), kAudclntNotInitialized);
  EXPECT_EQ(client->initialize({kFlags & ~kStreamFlagsAutoConvertPcm, 2'000'000, 0, kFormat}),
            kAudclntUnsupportedFormat)
      << "the device's own format is not the stream's";
  ASSERT_EQ(client->initialize({kFlags, 2'000'000, 0, kFormat}), kSOk);
  EXPECT_EQ(client->initialize({kFlags, 2'000'000, 0, kFormat}), kAudclntAlreadyInitialized);
  EXPECT_EQ(client->start(), 0x88890014u) << "event-driven without an event";
  EXPECT_EQ(client->capture_client().error(), kAudclntWrongEndpointType);
  EXPECT_EQ(*client->buffer_size(), 4800u) << "200 ms at 24000 Hz";

  auto render = std::move(*client->render_client());
  EXPECT_EQ(render->get_buffer(4801).error(), kAudclntBufferTooLarge);
  EXPECT_EQ(render->release_buffer(10, 0), kAudclntOutOfOrder);
  auto room = *render->get_buffer(4800);
  EXPECT_EQ(render->get_buffer(1).error(), kAudclntOutOfOrder);
  std::fill(room.begin(), room.begin() + 3, std::int16_t{9});
  EXPECT_EQ(render->release_buffer(4801, 0), kAudclntInvalidSize);
  EXPECT_EQ(render->release_buffer(4, 0), kSOk);
  EXPECT_EQ(*client->current_padding(), 4u);
  EXPECT_EQ(audio.rendered(), (std::vector<std::int16_t>{9, 9, 9, 0x5A5A})) << "room the program did not write";
}

TEST_F(SimAudioTest, SceneAndTimelineTakeDevicesAwayAndBringThemBack) {
  const auto out = dir.path() / "speaker.wav";
  const auto speech = write_wav(dir.path() / "speech.wav", 24000, 1, ramp(480));
  desktop->apply_scene({{"audio", {{"capture", false}, {"render", {{"wav", out.string()}}}}},
                        {"timeline",
                         {{{"do", "plug"}, {"device", "capture"}},
                          {{"do", "capture_play"}, {"wav", speech.string()}},
                          {{"do", "unplug"}, {"device", "render"}}}}});
  auto en = std::move(*audio.create_enumerator());
  EXPECT_EQ(en->default_endpoint(AudioFlow::Capture).error(), kENotFound);
  EXPECT_TRUE(en->default_endpoint(AudioFlow::Render).has_value());
  EXPECT_EQ(fs::file_size(out), 44u) << "an empty recording is a valid WAV already";

  desktop->timeline->run_here();
  EXPECT_TRUE(en->default_endpoint(AudioFlow::Capture).has_value());
  EXPECT_EQ(en->default_endpoint(AudioFlow::Render).error(), kENotFound);
  EXPECT_FALSE(audio.capture_idle()) << "the speech waits for a running microphone";
}

TEST_F(SimAudioTest, MalformedAudioEntriesMakeTheSceneMalformed) {
  const std::vector<nlohmann::json> scenes = {
      {{"audio", {{"capture", 3}}}},
      {{"audio", {{"capture", {{"wav", (dir.path() / "missing.wav").string()}}}}}},
      {{"timeline", {{{"do", "unplug"}, {"device", "speaker"}}}}},
      {{"timeline", {{{"do", "capture_play"}}}}},
      {{"timeline", {{{"do", "go_quiet"}, {"device", "capture"}, {"check", "zz"}}}}},
  };
  for (const auto& scene : scenes) {
    Desktop fresh;
    EXPECT_THROW(fresh.apply_scene(scene), std::exception) << scene.dump();
  }
}

TEST_F(SimAudioTest, InRealTimeTheEngineSignalsByItselfAndAQuietDeviceLetsWaitsRunOut) {
  audio.set_real_time(true);
  auto s = open_stream(audio, AudioFlow::Render);
  auto render = std::move(*s.client->render_client());
  ASSERT_EQ(s.client->start(), kSOk);
  EXPECT_EQ(s.event->wait(10s).result, kWaitObject0);
  audio.go_quiet(AudioFlow::Render, kAudclntDeviceInvalidated);
  (void)s.event->wait(0ms);  // a signal given just before
  EXPECT_EQ(s.event->wait(20ms).result, kWaitTimeout);
  EXPECT_EQ(s.client->check(), kAudclntDeviceInvalidated);
  audio.unplug(AudioFlow::Render);
  EXPECT_EQ(s.client->current_padding().error(), kAudclntDeviceInvalidated);
}

TEST_F(SimAudioTest, InRealTimeAStreamIsPacedWhicheverComesFirstAndStopsBeingPacedWhenItEnds) {
  for (const bool real_time_first : {true, false}) {
    SCOPED_TRACE(real_time_first ? "real time, then start" : "start, then real time");
    SimAudio engine;
    if (real_time_first) engine.set_real_time(true);
    auto s = open_stream(engine, AudioFlow::Capture);
    ASSERT_EQ(s.client->start(), kSOk);
    if (!real_time_first) engine.set_real_time(true);
    EXPECT_EQ(s.event->wait(10s).result, kWaitObject0);
    engine.set_real_time(false);
    (void)s.event->wait(0ms);  // a signal given just before
    EXPECT_EQ(s.event->wait(0ms).result, kWaitTimeout) << "nothing paces it any more";
  }
}

}  // namespace
}  // namespace ostrel::platform::sim
