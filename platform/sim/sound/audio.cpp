#include "platform/sim/sound/audio.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <fstream>
#include <set>
#include <stdexcept>
#include <utility>

#include "platform/files.hpp"
#include "platform/sim/timeline.hpp"

namespace ostrel::platform::sim {

namespace {

constexpr HResult kENoInterface = 0x80004002;
constexpr HResult kAudclntNotStopped = 0x88890005;
constexpr HResult kAudclntEventHandleNotSet = 0x88890014;
// The engine converts to and from this one stream format.
constexpr WaveFormat kEngineFormat{1, 1, 24000, 48000, 2, 16, 0};
constexpr std::uint32_t kRate = 24000;
// What a render buffer holds before the program writes it: not silence, so that unwritten room shows.
constexpr std::int16_t kUnwritten = 0x5A5A;

std::size_t index(AudioFlow f) { return f == AudioFlow::Capture ? 0 : 1; }

struct Packet {
  std::vector<std::int16_t> samples;
  std::uint32_t flags = 0;
  bool speech = false;  // carries played samples, for capture_idle
  std::uint64_t first_period = 0;  // the stream's period in which its first sample was recorded
  std::uint64_t dated_period = 0;  // the period the engine dates it by: its first, or the end of its last
};

// A WAV file that is valid after every append: the sizes in the header are rewritten each time.
class WavWriter {
 public:
  explicit WavWriter(const std::filesystem::path& path) : out_(path, std::ios::binary | std::ios::trunc) {
    if (!out_) throw std::runtime_error("cannot create " + path.string());
    write_header();
  }
  void append(const std::vector<std::int16_t>& samples) {
    out_.seekp(0, std::ios::end);
    for (auto s : samples) put16(static_cast<std::uint16_t>(s));
    data_bytes_ += static_cast<std::uint32_t>(samples.size() * 2);
    write_header();
  }

 private:
  void put16(std::uint16_t v) {
    const char b[2] = {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
    out_.write(b, 2);
  }
  void put32(std::uint32_t v) {
    put16(static_cast<std::uint16_t>(v & 0xFFFF));
    put16(static_cast<std::uint16_t>(v >> 16));
  }
  void write_header() {
    out_.seekp(0);
    out_.write("RIFF", 4);
    put32(36 + data_bytes_);
    out_.write("WAVEfmt ", 8);
    put32(16);
    put16(kEngineFormat.format_tag);
    put16(kEngineFormat.channels);
    put32(kEngineFormat.samples_per_sec);
    put32(kEngineFormat.avg_bytes_per_sec);
    put16(kEngineFormat.block_align);
    put16(kEngineFormat.bits_per_sample);
    out_.write("data", 4);
    put32(data_bytes_);
    out_.flush();
  }
  std::ofstream out_;
  std::uint32_t data_bytes_ = 0;
};

}  // namespace

struct SimAudio::State {
  struct EventState {
    bool signalled = false;
    std::optional<AudioFlow> flow;  // set once a client takes the event
  };
  struct Stream {
    AudioFlow flow = AudioFlow::Capture;
    std::uint64_t device = 0;  // the device generation it was activated on
    bool initialized = false;
    bool started = false;
    std::uint32_t event_callback = 0;
    std::uint32_t buffer_frames = 0;
    std::shared_ptr<EventState> event;
    // Microphone: packets the program has not taken; the front one is lent out between GetBuffer and
    // ReleaseBuffer.
    std::deque<Packet> packets;
    bool lent = false;
    // The packet the engine is filling, period by period, until it holds a packet's length.
    Packet forming;
    // Periods the stream has run: the engine's clock, which dates each packet.
    std::uint64_t periods = 0;
    // Speaker: frames waiting in the endpoint buffer, and the room lent out.
    std::uint32_t padding = 0;
    std::vector<std::int16_t> room;
    bool room_lent = false;
  };
  struct Flow {
    bool present = true;
    std::uint64_t generation = 1;
    bool quiet = false;
    HResult quiet_check = kSOk;
    std::weak_ptr<Stream> stream;
    std::optional<StreamInit> last_init;
    std::size_t waits = 0;
    std::size_t resets = 0;
    std::chrono::milliseconds last_limit{0};
    std::shared_ptr<EventState> waiting_on;
    bool time_out = false;
  };
  struct Injection {
    AudioStep step;
    HResult hr;
    std::optional<AudioFlow> flow;
  };

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::array<Flow, 2> flows;
  std::vector<Injection> injections;
  int com = 0;
  int live = 0;
  bool real_time = false;

  std::vector<std::int16_t> play;
  std::size_t play_pos = 0;
  std::size_t speech_packets = 0;
  bool capture_silent = false;
  bool capture_dated_when_filled = false;
  std::uint32_t capture_packet_frames = kPeriodFrames;
  std::map<std::filesystem::path, std::vector<std::int16_t>> wavs;
  std::optional<std::filesystem::path> default_wav;

  std::vector<std::int16_t> rendered;
  std::size_t releases = 0;
  std::size_t silent_releases = 0;
  std::unique_ptr<WavWriter> recording;
  // The speaker's endpoint volume: what reaches the recording is scaled by the level, silent while muted.
  float level = 1.0f;
  bool muted = false;
  struct VolumeFailure {
    VolumeCall call;
    ComFailure failure;
  };
  std::vector<VolumeFailure> volume_failures;
  std::optional<ComFailure> volume_failed(VolumeCall call) {
    for (auto it = volume_failures.begin(); it != volume_failures.end(); ++it) {
      if (it->call != call) continue;
      ComFailure f = it->failure;
      volume_failures.erase(it);
      return f;
    }
    return std::nullopt;
  }

  Flow& flow(AudioFlow f) { return flows[index(f)]; }
  const Flow& flow(AudioFlow f) const { return flows[index(f)]; }

  // An injected failure for the step, taken once.
  std::optional<HResult> injected(AudioStep step, std::optional<AudioFlow> f) {
    for (auto it = injections.begin(); it != injections.end(); ++it) {
      if (it->step != step || (it->flow && it->flow != f)) continue;
      HResult hr = it->hr;
      injections.erase(it);
      return hr;
    }
    return std::nullopt;
  }
  bool alive(const Stream& st) const {
    const auto& fl = flow(st.flow);
    return fl.present && fl.generation == st.device;
  }
  // The common gate of a call on a stream's objects: an injected failure, then a device that has gone.
  std::optional<HResult> gate(AudioStep step, const Stream& st) {
    if (auto hr = injected(step, st.flow)) return hr;
    if (!alive(st)) return kAudclntDeviceInvalidated;
    return std::nullopt;
  }
  void signal(const std::shared_ptr<EventState>& ev) {
    if (!ev) return;
    ev->signalled = true;
    cv.notify_all();
  }

  static std::size_t frames_of(const std::deque<Packet>& packets) {
    std::size_t n = 0;
    for (const auto& p : packets) n += p.samples.size();
    return n;
  }
  void capture_period(Stream& st) {
    Packet& p = st.forming;
    if (p.samples.empty()) p.first_period = st.periods;
    ++st.periods;
    const std::size_t take = std::min<std::size_t>(kPeriodFrames, play.size() - play_pos);
    p.samples.insert(p.samples.end(), play.begin() + static_cast<std::ptrdiff_t>(play_pos),
                     play.begin() + static_cast<std::ptrdiff_t>(play_pos + take));
    p.samples.resize(p.samples.size() + kPeriodFrames - take, 0);
    play_pos += take;
    p.speech = p.speech || take > 0;
    if (p.samples.size() < capture_packet_frames) return;
    if (capture_silent) p.flags |= kBufferFlagsSilent;
    p.dated_period = capture_dated_when_filled ? st.periods : p.first_period;
    Packet done = std::exchange(p, Packet{});
    // The engine holds one buffer's worth (at least one packet); what the program does not take in time is lost.
    const std::size_t room = std::max<std::size_t>(st.buffer_frames, capture_packet_frames);
    if (frames_of(st.packets) + done.samples.size() > room) return;
    if (done.speech) ++speech_packets;
    st.packets.push_back(std::move(done));
  }
  void render_period(Stream& st) { st.padding -= std::min(st.padding, kPeriodFrames); }

  void step_locked(AudioFlow f, std::uint32_t periods) {
    auto& fl = flow(f);
    auto st = fl.stream.lock();
    if (!st || !st->started || !alive(*st) || fl.quiet) return;
    for (std::uint32_t i = 0; i < periods; ++i) {
      if (f == AudioFlow::Capture)
        capture_period(*st);
      else
        render_period(*st);
    }
    signal(st->event);
  }

  void record(std::vector<std::int16_t> samples, bool silent) {
    ++releases;
    if (silent) ++silent_releases;
    if (muted || level != 1.0f)
      for (auto& v : samples) v = muted ? std::int16_t{0} : static_cast<std::int16_t>(static_cast<float>(v) * level);
    if (recording)
      recording->append(samples);
    else
      rendered.insert(rendered.end(), samples.begin(), samples.end());
  }

  // Under mu: in real time, starts the engine's clock once a stream runs; a program that opens none never has
  // the thread.
  void start_pacer_locked() {
    if (!real_time || pacer.joinable()) return;
    const bool running = std::any_of(flows.begin(), flows.end(), [](const Flow& fl) {
      auto st = fl.stream.lock();
      return st && st->started;
    });
    if (!running) return;
    pacer = std::jthread([this](std::stop_token stop) {
      // The engine's own thread (on Windows it runs outside the program), not one of the program's.
      process::set_thread_name("sim-audio-pacer");
      constexpr auto kPeriod = std::chrono::milliseconds(10);
      auto next = std::chrono::steady_clock::now();
      while (!stop.stop_requested()) {
        next += kPeriod;
        std::this_thread::sleep_until(next);
        // After a long stall (a debugger, a loaded machine) the engine goes on from now rather than catching up.
        if (auto now = std::chrono::steady_clock::now(); now - next > 20 * kPeriod) next = now;
        std::lock_guard lock(mu);
        step_locked(AudioFlow::Capture, 1);
        step_locked(AudioFlow::Render, 1);
      }
    });
  }

  // Last: it stops before the rest of the state goes.
  std::jthread pacer;
};

namespace {

using State = SimAudio::State;

// Every engine object counts itself among the live ones while it exists; made under the state's lock.
class Counted {
 public:
  explicit Counted(std::shared_ptr<State> s) : s_(std::move(s)) { ++s_->live; }
  ~Counted() {
    std::lock_guard lock(s_->mu);
    --s_->live;
  }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 protected:
  std::shared_ptr<State> s_;
};

class SimEvent : public AudioEvent, Counted {
 public:
  SimEvent(std::shared_ptr<State> s, std::shared_ptr<State::EventState> ev) : Counted(std::move(s)), ev_(std::move(ev)) {}
  const std::shared_ptr<State::EventState>& state() const { return ev_; }

  WaitResult wait(std::chrono::milliseconds limit) override {
    std::unique_lock lock(s_->mu);
    const auto f = ev_->flow;
    if (auto hr = s_->injected(AudioStep::Wait, f)) return {kWaitFailed, *hr};
    State::Flow* fl = f ? &s_->flow(*f) : nullptr;
    if (fl) {
      ++fl->waits;
      fl->last_limit = limit;
      fl->waiting_on = ev_;
      s_->cv.notify_all();
    }
    const auto until = std::chrono::steady_clock::now() + limit;
    WaitResult r{kWaitTimeout, 0};
    for (;;) {
      if (ev_->signalled) {
        ev_->signalled = false;
        r = {kWaitObject0, 0};
        break;
      }
      if (fl && fl->time_out) {
        fl->time_out = false;
        break;
      }
      if (!s_->real_time) {
        if (limit.count() <= 0) break;  // a poll needs no time to pass
        s_->cv.wait(lock);
      } else if (s_->cv.wait_until(lock, until) == std::cv_status::timeout && !ev_->signalled) {
        break;
      }
    }
    if (fl && fl->waiting_on == ev_) fl->waiting_on.reset();
    return r;
  }

 private:
  std::shared_ptr<State::EventState> ev_;
};

class SimCaptureClient : public AudioCaptureClient, Counted {
 public:
  SimCaptureClient(std::shared_ptr<State> s, std::shared_ptr<State::Stream> st) : Counted(std::move(s)), st_(std::move(st)) {}

  HResultOr<std::uint32_t> next_packet_size() override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::NextPacketSize, *st_)) return std::unexpected(*hr);
    return st_->packets.empty() ? 0u : static_cast<std::uint32_t>(st_->packets.front().samples.size());
  }
  HResultOr<CapturePacket> get_buffer() override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::GetBuffer, *st_)) return std::unexpected(*hr);
    if (st_->lent) return std::unexpected(kAudclntOutOfOrder);
    if (st_->packets.empty()) return CapturePacket{};  // AUDCLNT_S_BUFFER_EMPTY
    st_->lent = true;
    // Packets behind the front one may be added meanwhile; a deque keeps the front where it is.
    const auto& p = st_->packets.front();
    const auto age = std::chrono::microseconds(10'000 * static_cast<std::int64_t>(st_->periods - p.dated_period));
    return CapturePacket{std::span<const std::int16_t>(p.samples), p.flags, age};
  }
  HResult release_buffer(std::uint32_t frames) override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::ReleaseBuffer, *st_)) return *hr;
    if (!st_->lent) return frames == 0 ? kSOk : kAudclntOutOfOrder;
    const auto& p = st_->packets.front();
    if (frames != 0 && frames != p.samples.size()) return kAudclntInvalidSize;
    st_->lent = false;
    if (frames == 0) return kSOk;
    if (p.speech) --s_->speech_packets;
    st_->packets.pop_front();
    return kSOk;
  }

 private:
  std::shared_ptr<State::Stream> st_;
};

class SimRenderClient : public AudioRenderClient, Counted {
 public:
  SimRenderClient(std::shared_ptr<State> s, std::shared_ptr<State::Stream> st) : Counted(std::move(s)), st_(std::move(st)) {}

  HResultOr<std::span<std::int16_t>> get_buffer(std::uint32_t frames) override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::GetBuffer, *st_)) return std::unexpected(*hr);
    if (st_->room_lent) return std::unexpected(kAudclntOutOfOrder);
    if (frames > st_->buffer_frames - st_->padding) return std::unexpected(kAudclntBufferTooLarge);
    st_->room.assign(frames, kUnwritten);
    st_->room_lent = true;
    return std::span<std::int16_t>(st_->room);
  }
  HResult release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::ReleaseBuffer, *st_)) return *hr;
    if (!st_->room_lent) return kAudclntOutOfOrder;
    if (frames > st_->room.size()) return kAudclntInvalidSize;
    st_->room_lent = false;
    const bool silent = (flags & kBufferFlagsSilent) != 0;
    std::vector<std::int16_t> written(st_->room.begin(), st_->room.begin() + frames);
    if (silent) std::fill(written.begin(), written.end(), 0);
    s_->record(std::move(written), silent);
    st_->padding += frames;
    return kSOk;
  }

 private:
  std::shared_ptr<State::Stream> st_;
};

class SimClient : public AudioClient, Counted {
 public:
  SimClient(std::shared_ptr<State> s, std::shared_ptr<State::Stream> st) : Counted(std::move(s)), st_(std::move(st)) {}
  ~SimClient() override {
    std::lock_guard lock(s_->mu);
    st_->started = false;
  }

  HResult initialize(const StreamInit& init) override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::Initialize, *st_)) return *hr;
    if (st_->initialized) return kAudclntAlreadyInitialized;
    // The device's own format is 48000 Hz stereo float: the stream's format needs the engine's conversion, and
    // the stand-in's engine converts only to and from this one.
    if (init.format != kEngineFormat || !(init.stream_flags & kStreamFlagsAutoConvertPcm))
      return kAudclntUnsupportedFormat;
    s_->flow(st_->flow).last_init = init;
    st_->initialized = true;
    st_->event_callback = init.stream_flags & kStreamFlagsEventCallback;
    const std::int64_t frames = init.buffer_duration * kRate / 10'000'000;
    st_->buffer_frames = static_cast<std::uint32_t>(std::max<std::int64_t>(frames, SimAudio::kPeriodFrames));
    return kSOk;
  }
  HResult set_event_handle(AudioEvent& event) override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::SetEventHandle, *st_)) return *hr;
    if (!st_->initialized) return kAudclntNotInitialized;
    if (!st_->event_callback) return kAudclntEventHandleNotExpected;
    auto* sim = dynamic_cast<SimEvent*>(&event);
    if (!sim) return 0x80070057;  // E_INVALIDARG: not an event of this engine
    st_->event = sim->state();
    st_->event->flow = st_->flow;
    return kSOk;
  }
  HResultOr<std::unique_ptr<AudioCaptureClient>> capture_client() override {
    std::lock_guard lock(s_->mu);
    if (auto hr = service_gate(AudioFlow::Capture)) return std::unexpected(*hr);
    return std::make_unique<SimCaptureClient>(s_, st_);
  }
  HResultOr<std::unique_ptr<AudioRenderClient>> render_client() override {
    std::lock_guard lock(s_->mu);
    if (auto hr = service_gate(AudioFlow::Render)) return std::unexpected(*hr);
    return std::make_unique<SimRenderClient>(s_, st_);
  }
  HResultOr<std::uint32_t> buffer_size() override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::BufferSize, *st_)) return std::unexpected(*hr);
    if (!st_->initialized) return std::unexpected(kAudclntNotInitialized);
    return st_->buffer_frames;
  }
  HResultOr<std::uint32_t> current_padding() override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::Padding, *st_)) return std::unexpected(*hr);
    if (!st_->initialized) return std::unexpected(kAudclntNotInitialized);
    if (st_->flow == AudioFlow::Render) return st_->padding;
    return static_cast<std::uint32_t>(State::frames_of(st_->packets));
  }
  HResult start() override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::Start, *st_)) return *hr;
    if (!st_->initialized) return kAudclntNotInitialized;
    if (st_->event_callback && !st_->event) return kAudclntEventHandleNotSet;
    if (st_->started) return kAudclntNotStopped;
    st_->started = true;
    s_->start_pacer_locked();
    return kSOk;
  }
  HResult stop() override {
    std::lock_guard lock(s_->mu);
    st_->started = false;
    return s_->alive(*st_) ? kSOk : kAudclntDeviceInvalidated;
  }
  HResult reset() override {
    std::lock_guard lock(s_->mu);
    if (!s_->alive(*st_)) return kAudclntDeviceInvalidated;
    if (!st_->initialized) return kAudclntNotInitialized;
    if (st_->started) return kAudclntNotStopped;
    st_->padding = 0;
    st_->packets.clear();
    st_->forming = Packet{};
    st_->lent = false;
    ++s_->flow(st_->flow).resets;
    return kSOk;
  }
  HResult check() override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->gate(AudioStep::Check, *st_)) return *hr;
    const auto& fl = s_->flow(st_->flow);
    return fl.quiet ? fl.quiet_check : kSOk;
  }

 private:
  std::optional<HResult> service_gate(AudioFlow wanted) {
    if (auto hr = s_->gate(AudioStep::Service, *st_)) return hr;
    if (!st_->initialized) return kAudclntNotInitialized;
    if (st_->flow != wanted) return kAudclntWrongEndpointType;
    return std::nullopt;
  }
  std::shared_ptr<State::Stream> st_;
};

class SimEndpointVolume : public EndpointVolume, Counted {
 public:
  SimEndpointVolume(std::shared_ptr<State> s, std::uint64_t generation) : Counted(std::move(s)), generation_(generation) {}
  ComResult<float> master_level() override {
    std::lock_guard lock(s_->mu);
    if (auto f = gate(VolumeCall::GetLevel)) return std::unexpected(*f);
    return s_->level;
  }
  ComResult<void> set_master_level(float level) override {
    std::lock_guard lock(s_->mu);
    if (auto f = gate(VolumeCall::SetLevel)) return std::unexpected(*f);
    if (!(level >= 0.0f && level <= 1.0f)) return std::unexpected(ComFailure{0x80070057, std::nullopt});  // E_INVALIDARG
    s_->level = level;
    return {};
  }
  ComResult<bool> mute() override {
    std::lock_guard lock(s_->mu);
    if (auto f = gate(VolumeCall::GetMute)) return std::unexpected(*f);
    return s_->muted;
  }
  ComResult<void> set_mute(bool muted) override {
    std::lock_guard lock(s_->mu);
    if (auto f = gate(VolumeCall::SetMute)) return std::unexpected(*f);
    s_->muted = muted;
    return {};
  }

 private:
  std::optional<ComFailure> gate(VolumeCall call) {
    if (auto f = s_->volume_failed(call)) return f;
    const auto& fl = s_->flow(AudioFlow::Render);
    if (!fl.present || fl.generation != generation_) return ComFailure{kAudclntDeviceInvalidated, std::nullopt};
    return std::nullopt;
  }
  std::uint64_t generation_;
};

class SimDevice : public AudioDevice, Counted {
 public:
  SimDevice(std::shared_ptr<State> s, AudioFlow flow, std::uint64_t generation)
      : Counted(std::move(s)), flow_(flow), generation_(generation) {}
  HResultOr<std::unique_ptr<AudioClient>> activate() override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->injected(AudioStep::Activate, flow_)) return std::unexpected(*hr);
    auto& fl = s_->flow(flow_);
    if (!fl.present || fl.generation != generation_) return std::unexpected(kAudclntDeviceInvalidated);
    auto st = std::make_shared<State::Stream>();
    st->flow = flow_;
    st->device = generation_;
    fl.stream = st;
    return std::make_unique<SimClient>(s_, st);
  }
  ComResult<std::unique_ptr<EndpointVolume>> activate_endpoint_volume() override {
    std::lock_guard lock(s_->mu);
    if (auto f = s_->volume_failed(VolumeCall::Activate)) return std::unexpected(*f);
    if (auto hr = s_->injected(AudioStep::Activate, flow_)) return std::unexpected(ComFailure{*hr, std::nullopt});
    const auto& fl = s_->flow(flow_);
    if (!fl.present || fl.generation != generation_) return std::unexpected(ComFailure{kAudclntDeviceInvalidated, std::nullopt});
    if (flow_ != AudioFlow::Render) return std::unexpected(ComFailure{kENoInterface, std::nullopt});
    return std::make_unique<SimEndpointVolume>(s_, generation_);
  }

 private:
  AudioFlow flow_;
  std::uint64_t generation_;
};

class SimEnumerator : public AudioDeviceEnumerator, Counted {
 public:
  using Counted::Counted;
  HResultOr<std::unique_ptr<AudioDevice>> default_endpoint(AudioFlow flow) override {
    std::lock_guard lock(s_->mu);
    if (auto hr = s_->injected(AudioStep::Endpoint, flow)) return std::unexpected(*hr);
    const auto& fl = s_->flow(flow);
    if (!fl.present) return std::unexpected(kENotFound);
    return std::make_unique<SimDevice>(s_, flow, fl.generation);
  }
};

}  // namespace

SimAudio::SimAudio() : s_(std::make_shared<State>()) {}

SimAudio::~SimAudio() = default;

HResult SimAudio::initialize_com() {
  std::lock_guard lock(s_->mu);
  if (auto hr = s_->injected(AudioStep::ComInit, std::nullopt)) return *hr;
  ++s_->com;
  return kSOk;
}

void SimAudio::uninitialize_com() {
  std::lock_guard lock(s_->mu);
  --s_->com;
}

HResultOr<std::unique_ptr<AudioDeviceEnumerator>> SimAudio::create_enumerator() {
  std::lock_guard lock(s_->mu);
  if (auto hr = s_->injected(AudioStep::Enumerator, std::nullopt)) return std::unexpected(*hr);
  return std::make_unique<SimEnumerator>(s_);
}

HResultOr<std::unique_ptr<AudioEvent>> SimAudio::create_event() {
  std::lock_guard lock(s_->mu);
  if (auto hr = s_->injected(AudioStep::CreateEvent, std::nullopt)) return std::unexpected(*hr);
  return std::make_unique<SimEvent>(s_, std::make_shared<State::EventState>());
}

void SimAudio::set_real_time(bool on) {
  std::jthread stopped;
  std::lock_guard lock(s_->mu);
  s_->real_time = on;
  s_->cv.notify_all();
  if (on) {
    s_->start_pacer_locked();
  } else {
    stopped = std::move(s_->pacer);  // joined once the lock is let go: each step takes it
  }
}

void SimAudio::step(AudioFlow flow, std::uint32_t periods) {
  std::lock_guard lock(s_->mu);
  s_->step_locked(flow, periods);
}

bool SimAudio::step_and_settle(AudioFlow flow, std::uint32_t periods) {
  const std::size_t before = waits(flow);
  step(flow, periods);
  return await_wait(flow, before + 1);
}

void SimAudio::time_out_wait(AudioFlow flow) {
  std::lock_guard lock(s_->mu);
  s_->flow(flow).time_out = true;
  s_->cv.notify_all();
}

std::size_t SimAudio::waits(AudioFlow flow) const {
  std::lock_guard lock(s_->mu);
  return s_->flow(flow).waits;
}

std::size_t SimAudio::resets(AudioFlow flow) const {
  std::lock_guard lock(s_->mu);
  return s_->flow(flow).resets;
}

std::chrono::milliseconds SimAudio::last_wait_limit(AudioFlow flow) const {
  std::lock_guard lock(s_->mu);
  return s_->flow(flow).last_limit;
}

bool SimAudio::await_wait(AudioFlow flow, std::size_t count) const {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, kSettleLimit, [&] {
    const auto& fl = s_->flow(flow);
    return fl.waits >= count && fl.waiting_on && !fl.waiting_on->signalled && !fl.time_out;
  });
}

void SimAudio::plug(AudioFlow flow) {
  std::lock_guard lock(s_->mu);
  auto& fl = s_->flow(flow);
  fl.present = true;
  ++fl.generation;
  fl.quiet = false;
}

void SimAudio::unplug(AudioFlow flow) {
  std::lock_guard lock(s_->mu);
  auto& fl = s_->flow(flow);
  fl.present = false;
  if (auto st = fl.stream.lock()) s_->signal(st->event);
}

void SimAudio::go_quiet(AudioFlow flow, HResult check) {
  std::lock_guard lock(s_->mu);
  s_->flow(flow).quiet = true;
  s_->flow(flow).quiet_check = check;
}

void SimAudio::resume(AudioFlow flow) {
  std::lock_guard lock(s_->mu);
  s_->flow(flow).quiet = false;
}

void SimAudio::fail_next(AudioStep step, HResult hr, std::optional<AudioFlow> flow) {
  std::lock_guard lock(s_->mu);
  s_->injections.push_back({step, hr, flow});
}

void SimAudio::capture_play(std::vector<std::int16_t> samples) {
  std::lock_guard lock(s_->mu);
  s_->play = std::move(samples);
  s_->play_pos = 0;
}

void SimAudio::set_capture_silent(bool on) {
  std::lock_guard lock(s_->mu);
  s_->capture_silent = on;
}

void SimAudio::set_capture_dated_when_filled(bool on) {
  std::lock_guard lock(s_->mu);
  s_->capture_dated_when_filled = on;
}

void SimAudio::set_capture_packet_frames(std::uint32_t frames) {
  std::lock_guard lock(s_->mu);
  s_->capture_packet_frames = std::max(frames, kPeriodFrames) / kPeriodFrames * kPeriodFrames;
}

bool SimAudio::capture_idle() const {
  std::lock_guard lock(s_->mu);
  if (s_->play_pos < s_->play.size()) return false;
  auto st = s_->flow(AudioFlow::Capture).stream.lock();
  return !st || (!st->forming.speech &&
                 std::none_of(st->packets.begin(), st->packets.end(), [](const Packet& p) { return p.speech; }));
}

void SimAudio::record_to(const std::filesystem::path& wav) {
  auto writer = std::make_unique<WavWriter>(wav);
  std::lock_guard lock(s_->mu);
  s_->recording = std::move(writer);
}

void SimAudio::fail_volume(VolumeCall call, HResult hr, std::optional<std::string> description) {
  std::lock_guard lock(s_->mu);
  s_->volume_failures.push_back({call, ComFailure{hr, std::move(description)}});
}

float SimAudio::level() const {
  std::lock_guard lock(s_->mu);
  return s_->level;
}

bool SimAudio::muted() const {
  std::lock_guard lock(s_->mu);
  return s_->muted;
}

void SimAudio::set_volume(float level, bool muted) {
  std::lock_guard lock(s_->mu);
  s_->level = level;
  s_->muted = muted;
}

std::vector<std::int16_t> SimAudio::rendered() const {
  std::lock_guard lock(s_->mu);
  return s_->rendered;
}

std::size_t SimAudio::releases() const {
  std::lock_guard lock(s_->mu);
  return s_->releases;
}

std::size_t SimAudio::silent_releases() const {
  std::lock_guard lock(s_->mu);
  return s_->silent_releases;
}

void SimAudio::load_wav(const std::filesystem::path& wav) {
  auto samples = read_wav_24k_mono(wav);
  std::lock_guard lock(s_->mu);
  s_->wavs[wav] = std::move(samples);
}

void SimAudio::set_default_wav(const std::filesystem::path& wav) {
  load_wav(wav);
  std::lock_guard lock(s_->mu);
  s_->default_wav = wav;
}

void SimAudio::capture_play_wav(const std::optional<std::filesystem::path>& wav) {
  std::filesystem::path path;
  {
    std::lock_guard lock(s_->mu);
    if (!wav && !s_->default_wav) throw std::runtime_error("capture_play: no WAV named and none in the scene");
    path = wav ? *wav : *s_->default_wav;
    if (auto it = s_->wavs.find(path); it != s_->wavs.end()) {
      s_->play = it->second;
      s_->play_pos = 0;
      return;
    }
  }
  capture_play(read_wav_24k_mono(path));
}

bool SimAudio::running(AudioFlow flow) const {
  std::lock_guard lock(s_->mu);
  auto st = s_->flow(flow).stream.lock();
  return st && st->started && s_->alive(*st);
}

std::optional<StreamInit> SimAudio::last_init(AudioFlow flow) const {
  std::lock_guard lock(s_->mu);
  return s_->flow(flow).last_init;
}

int SimAudio::com_balance() const {
  std::lock_guard lock(s_->mu);
  return s_->com;
}

int SimAudio::live_objects() const {
  std::lock_guard lock(s_->mu);
  return s_->live;
}

namespace {

std::uint32_t le(const std::string& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<std::size_t>(i)]);
  return v;
}

}  // namespace

std::vector<std::int16_t> read_wav_24k_mono(const std::filesystem::path& wav) {
  std::ifstream in(wav, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + wav.string());
  const std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto bad = [&](const std::string& why) { return std::runtime_error(wav.string() + ": " + why); };
  if (b.size() < 12 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 4, "WAVE") != 0) throw bad("not a WAV file");
  std::uint32_t channels = 0, rate = 0, bits = 0;
  std::size_t data_at = 0, data_len = 0;
  bool have_data = false;
  for (std::size_t at = 12; at + 8 <= b.size();) {
    const std::string id = b.substr(at, 4);
    const std::size_t len = le(b, at + 4, 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (len < 16 || body + 16 > b.size()) throw bad("short format chunk");
      const std::uint32_t tag = le(b, body, 2);
      if (tag != 1 && tag != 0xFFFE) throw bad("not PCM");
      channels = le(b, body + 2, 2);
      rate = le(b, body + 4, 4);
      bits = le(b, body + 14, 2);
    } else if (id == "data") {
      data_at = body;
      // Writers that stream may leave the length unset; the data then runs to the end of the file.
      data_len = std::min(len, b.size() - body);
      have_data = true;
    }
    at = body + len + (len & 1);
  }
  if (!have_data || channels == 0 || rate == 0) throw bad("no format or no data");
  if (bits != 16) throw bad("only 16-bit samples are supported");

  const std::size_t frames = data_len / (2 * channels);
  std::vector<double> mono(frames);
  for (std::size_t i = 0; i < frames; ++i) {
    double sum = 0;
    for (std::uint32_t c = 0; c < channels; ++c)
      sum += static_cast<std::int16_t>(le(b, data_at + (i * channels + c) * 2, 2));
    mono[i] = sum / channels;
  }
  const double ratio = static_cast<double>(rate) / kRate;  // input samples per output sample
  const auto out_len = static_cast<std::size_t>(static_cast<double>(frames) / ratio);
  std::vector<std::int16_t> out(out_len);
  for (std::size_t i = 0; i < out_len; ++i) {
    double v;
    const double pos = static_cast<double>(i) * ratio;
    if (ratio > 1) {
      // Down: the mean of the input samples the output sample covers.
      const auto from = static_cast<std::size_t>(pos);
      const auto to = std::min(frames, std::max(from + 1, static_cast<std::size_t>(pos + ratio)));
      double sum = 0;
      for (std::size_t k = from; k < to; ++k) sum += mono[k];
      v = sum / static_cast<double>(to - from);
    } else {
      // Up (or equal): straight between the two neighbours.
      const auto k = static_cast<std::size_t>(pos);
      const double frac = pos - static_cast<double>(k);
      v = mono[k] * (1 - frac) + (k + 1 < frames ? mono[k + 1] : mono[k]) * frac;
    }
    out[i] = static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
  }
  return out;
}

namespace {

AudioFlow device_of(const nlohmann::json& entry) {
  const std::string d = entry.value("device", "");
  if (d == "capture") return AudioFlow::Capture;
  if (d == "render") return AudioFlow::Render;
  throw std::runtime_error("audio: \"device\" must be \"capture\" or \"render\", not \"" + d + "\"");
}

HResult check_of(const nlohmann::json& entry) {
  auto it = entry.find("check");
  if (it == entry.end()) return kAudclntDeviceInvalidated;
  if (it->is_number_unsigned()) return it->get<HResult>();
  if (it->is_string()) {
    const auto s = it->get<std::string>();
    std::size_t used = 0;
    unsigned long v = 0;
    try {
      v = std::stoul(s, &used, 16);
    } catch (const std::exception&) {
      used = 0;
    }
    if (used == s.size() && v <= 0xFFFFFFFFul) return static_cast<HResult>(v);
  }
  throw std::runtime_error("audio: \"check\" must be an HRESULT such as \"0x88890004\"");
}

// "capture": false (no device) or {"present": bool, "wav": path, "silent": bool}; "render": false or
// {"present": bool, "wav": path}.
void apply_device(SimAudio& audio, AudioFlow flow, const nlohmann::json& v) {
  if (v.is_boolean()) {
    if (!v.get<bool>()) audio.unplug(flow);
    return;
  }
  if (!v.is_object()) throw std::runtime_error("audio: a device is false or an object");
  if (!v.value("present", true)) audio.unplug(flow);
  if (auto w = v.find("wav"); w != v.end()) {
    if (flow == AudioFlow::Capture)
      audio.set_default_wav(w->get<std::string>());
    else
      audio.record_to(w->get<std::string>());
  }
  if (flow == AudioFlow::Capture && v.value("silent", false)) audio.set_capture_silent(true);
}

const std::set<std::string> kDeviceActions = {"plug", "unplug", "go_quiet", "resume"};

}  // namespace

void apply_audio_scene(SimAudio& audio, const nlohmann::json& scene) {
  bool has_scene_wav = false;
  if (auto a = scene.find("audio"); a != scene.end()) {
    if (!a->is_object()) throw std::runtime_error("audio must be an object");
    if (auto c = a->find("capture"); c != a->end()) {
      apply_device(audio, AudioFlow::Capture, *c);
      has_scene_wav = c->is_object() && c->contains("wav");
    }
    if (auto r = a->find("render"); r != a->end()) apply_device(audio, AudioFlow::Render, *r);
  }
  // The timeline's audio entries are checked, and their WAVs read, now: a bad one makes the scene malformed
  // rather than ending the timeline halfway.
  auto t = scene.find("timeline");
  if (t == scene.end() || !t->is_array()) return;
  for (const auto& e : *t) {
    if (!e.is_object() || !e.contains("do") || !e["do"].is_string()) continue;
    const auto what = e["do"].get<std::string>();
    if (what == "capture_play") {
      if (auto w = e.find("wav"); w != e.end())
        audio.load_wav(w->get<std::string>());
      else if (!has_scene_wav)
        throw std::runtime_error("timeline: capture_play names no \"wav\" and the scene's capture has none");
    } else if (kDeviceActions.contains(what)) {
      device_of(e);
      if (what == "go_quiet") check_of(e);
    }
  }
}

void add_audio_timeline(Timeline& timeline, const std::shared_ptr<SimAudio>& audio) {
  timeline.on("capture_play", [audio](const nlohmann::json& e) {
    std::optional<std::filesystem::path> wav;
    if (auto w = e.find("wav"); w != e.end()) wav = w->get<std::string>();
    audio->capture_play_wav(wav);
  });
  timeline.on("capture_silent", [audio](const nlohmann::json& e) { audio->set_capture_silent(e.value("on", true)); });
  timeline.on("plug", [audio](const nlohmann::json& e) { audio->plug(device_of(e)); });
  timeline.on("unplug", [audio](const nlohmann::json& e) { audio->unplug(device_of(e)); });
  timeline.on("go_quiet", [audio](const nlohmann::json& e) { audio->go_quiet(device_of(e), check_of(e)); });
  timeline.on("resume", [audio](const nlohmann::json& e) { audio->resume(device_of(e)); });
  timeline.condition("capture_idle", [audio] { return audio->capture_idle(); });
  timeline.condition("capture_running", [audio] { return audio->running(AudioFlow::Capture); });
  timeline.condition("render_running", [audio] { return audio->running(AudioFlow::Render); });
}

}  // namespace ostrel::platform::sim
