#pragma once
// Stand-in audio endpoints: a microphone that plays PCM the test or the scene hands it and a speaker that
// records what the program wrote. The engine moves in periods of 10 ms: in the program's desktop at real pace,
// in tests only when the test steps it, so that no test waits out real time. Devices can be missing, unplugged
// in use, go quiet, or fail any step once.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/audio.hpp"

namespace ostrel::platform::sim {

class Timeline;

// The steps a test can make fail once (see SimAudio::fail_next).
enum class AudioStep {
  ComInit, Enumerator, Endpoint, Activate, Initialize, CreateEvent, SetEventHandle, Service, BufferSize, Start,
  NextPacketSize, GetBuffer, ReleaseBuffer, Padding, Check, Wait
};

// The endpoint volume calls a test can make fail once (see SimAudio::fail_volume).
enum class VolumeCall { Activate, GetLevel, SetLevel, GetMute, SetMute };

class SimAudio : public Audio {
 public:
  // One engine period: 10 ms at 24000 Hz.
  static constexpr std::uint32_t kPeriodFrames = 240;
  // How long the test helpers wait for the program's thread to get somewhere before giving up.
  static constexpr std::chrono::seconds kSettleLimit{10};

  SimAudio();
  ~SimAudio() override;
  SimAudio(const SimAudio&) = delete;
  SimAudio& operator=(const SimAudio&) = delete;

  HResult initialize_com() override;
  void uninitialize_com() override;
  HResultOr<std::unique_ptr<AudioDeviceEnumerator>> create_enumerator() override;
  HResultOr<std::unique_ptr<AudioEvent>> create_event() override;

  // Pace. Off (the default): the engine moves only in step(). On: every running stream gets one period each
  // 10 ms of real time, and waits honour their time limit in real time.
  void set_real_time(bool on);
  // `periods` periods of the flow's running stream, then one signal: the microphone queues a packet each time
  // its periods make one (the engine keeps at most its buffer's worth, newer packets are lost beyond), the
  // speaker plays 240 frames per period. Nothing without a running stream or while the device is quiet.
  void step(AudioFlow flow, std::uint32_t periods = 1);
  // step(), then waits until the stream's thread has taken everything and waits on its event again; false when
  // it does not get there within kSettleLimit.
  bool step_and_settle(AudioFlow flow, std::uint32_t periods = 1);
  // The flow's pending wait (else its next one) ends with WAIT_TIMEOUT, as when its limit has run out.
  void time_out_wait(AudioFlow flow);
  // Waits begun on the flow's event so far, and the limit of the latest.
  std::size_t waits(AudioFlow flow) const;
  std::chrono::milliseconds last_wait_limit(AudioFlow flow) const;
  // How often a stream of the flow dropped its endpoint buffer (IAudioClient::Reset).
  std::size_t resets(AudioFlow flow) const;
  // Until at least `count` waits have begun and the thread is blocked in the latest with no signal pending;
  // false after kSettleLimit.
  bool await_wait(AudioFlow flow, std::size_t count) const;

  // Devices. Both are present at first.
  // A new device becomes the flow's default (streams of an earlier device stay invalid).
  void plug(AudioFlow flow);
  // The device goes: every later call on its objects fails with AUDCLNT_E_DEVICE_INVALIDATED and a waiting
  // stream is woken to notice; without a device the default endpoint is E_NOTFOUND.
  void unplug(AudioFlow flow);
  // The device stops signalling; checks of its stream answer `check` (kSOk: healthy, merely quiet).
  void go_quiet(AudioFlow flow, HResult check);
  void resume(AudioFlow flow);
  // The next call of `step` (on `flow`, or on any flow) fails with `hr`; for Wait, WAIT_FAILED with `hr` as the
  // thread's last error.
  void fail_next(AudioStep step, HResult hr, std::optional<AudioFlow> flow = std::nullopt);

  // Microphone. Plays the samples (24000 Hz mono) from the next period on; silence before and after.
  void capture_play(std::vector<std::int16_t> samples);
  // While on, packets are flagged silent; their buffers still hold what they would have carried.
  void set_capture_silent(bool on);
  // The microphone's packets from now on: one per this many frames (whole periods, at least one), as a device
  // with a long period delivers them, or Wine's capture behind a sound server with a long latency. 240 at first.
  void set_capture_packet_frames(std::uint32_t frames);
  // While on, each packet is dated by when it was filled (its last sample), as Wine's driver dates it, instead of
  // by its first sample, as Windows documents the date.
  void set_capture_dated_when_filled(bool on);
  // What was played has all been taken by the program.
  bool capture_idle() const;

  // Speaker. Everything the program wrote, in order, silent releases as zeros; kept in memory unless a file
  // records it. record_to writes a 24000 Hz mono 16-bit WAV that is valid after every release; throws when the
  // file cannot be created.
  void record_to(const std::filesystem::path& wav);
  std::vector<std::int16_t> rendered() const;
  // The speaker's endpoint volume (1.0 and not muted at first): what the program writes reaches rendered() and
  // the recording scaled by the level, and as silence while muted.
  float level() const;
  bool muted() const;
  void set_volume(float level, bool muted);
  // The next such call fails with the HRESULT and, when given, the error-information object's description.
  void fail_volume(VolumeCall call, HResult hr, std::optional<std::string> description = std::nullopt);
  std::size_t releases() const;
  std::size_t silent_releases() const;

  // Scenes: WAV files read once (the scene's own and those its timeline names), and the one capture_play plays
  // when its entry names none.
  void load_wav(const std::filesystem::path& wav);
  void set_default_wav(const std::filesystem::path& wav);
  // Plays a WAV (read now unless loaded before); without a path the default one. Throws when there is none.
  void capture_play_wav(const std::optional<std::filesystem::path>& wav);

  // Inspection.
  bool running(AudioFlow flow) const;
  std::optional<StreamInit> last_init(AudioFlow flow) const;
  // COM initialisations not yet undone, and engine objects (enumerators, devices, clients, events, services)
  // not yet released.
  int com_balance() const;
  int live_objects() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// A 16-bit PCM WAV (any rate, any number of channels) as 24000 Hz mono, mixed and resampled as the engine
// converts; throws with the reason when the file is not one.
std::vector<std::int16_t> read_wav_24k_mono(const std::filesystem::path& wav);

// The scene's "audio" key (see README.md); throws on a malformed value.
void apply_audio_scene(SimAudio& audio, const nlohmann::json& scene);
// The audio actions and conditions of the timeline.
void add_audio_timeline(Timeline& timeline, const std::shared_ptr<SimAudio>& audio);

}  // namespace ostrel::platform::sim
