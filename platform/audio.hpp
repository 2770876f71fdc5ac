#pragma once
// The audio endpoints as the shared-mode audio engine offers them. One attempt at a stream holds, in order: the
// thread's COM apartment, the device enumerator, the default device of a flow, its audio client, an auto-reset
// event and the capture or render service; each is released by dropping it, in the reverse order. Every step
// reports an HRESULT (0 is success); the stream's format is fixed at 16-bit mono PCM, so one frame is one sample.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/errors.hpp"

namespace ostrel::platform {

using HResult = std::uint32_t;
template <class T>
using HResultOr = std::expected<T, HResult>;

inline constexpr HResult kSOk = 0;
inline constexpr HResult kENotFound = 0x80070490;                  // no device for the flow
inline constexpr HResult kAudclntNotInitialized = 0x88890001;
inline constexpr HResult kAudclntAlreadyInitialized = 0x88890002;
inline constexpr HResult kAudclntWrongEndpointType = 0x88890003;  // a capture service of a render client, or back
inline constexpr HResult kAudclntDeviceInvalidated = 0x88890004;   // the device was unplugged or disabled
inline constexpr HResult kAudclntBufferTooLarge = 0x88890006;
inline constexpr HResult kAudclntOutOfOrder = 0x88890007;
inline constexpr HResult kAudclntUnsupportedFormat = 0x88890008;
inline constexpr HResult kAudclntDeviceInUse = 0x8889000A;
inline constexpr HResult kAudclntInvalidSize = 0x88890009;
inline constexpr HResult kAudclntEventHandleNotExpected = 0x88890011;

// eCapture with the role eCommunications (the microphone); eRender with eMultimedia (the speaker).
enum class AudioFlow { Capture, Render };

// WAVEFORMATEX.
struct WaveFormat {
  std::uint16_t format_tag = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_sec = 0;
  std::uint32_t avg_bytes_per_sec = 0;
  std::uint16_t block_align = 0;
  std::uint16_t bits_per_sample = 0;
  std::uint16_t extra_size = 0;
  bool operator==(const WaveFormat&) const = default;
};

inline constexpr std::uint32_t kStreamFlagsEventCallback = 0x00040000;
inline constexpr std::uint32_t kStreamFlagsSrcDefaultQuality = 0x08000000;
inline constexpr std::uint32_t kStreamFlagsAutoConvertPcm = 0x80000000;
inline constexpr std::uint32_t kBufferFlagsSilent = 0x2;

// IAudioClient::Initialize in shared mode without a session.
struct StreamInit {
  std::uint32_t stream_flags = 0;
  std::int64_t buffer_duration = 0;  // hundred-nanosecond units
  std::int64_t periodicity = 0;
  WaveFormat format;
  bool operator==(const StreamInit&) const = default;
};

// WaitForSingleObject's results.
inline constexpr std::uint32_t kWaitObject0 = 0;
inline constexpr std::uint32_t kWaitTimeout = 0x102;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFF;

struct WaitResult {
  std::uint32_t result = kWaitObject0;
  std::uint32_t last_error = 0;  // the thread's last error (a Win32 code) after kWaitFailed
};

// An unnamed auto-reset event, created not signalled; the engine signals it once per period.
class AudioEvent {
 public:
  virtual ~AudioEvent() = default;
  virtual WaitResult wait(std::chrono::milliseconds limit) = 0;
};

// One packet of GetBuffer: valid until release_buffer.
struct CapturePacket {
  std::span<const std::int16_t> samples;
  std::uint32_t flags = 0;  // kBufferFlagsSilent: treat the samples as silence
  // How long before GetBuffer returned the first sample was recorded (the engine's performance-counter position
  // of the packet against the counter now); none when the engine does not say.
  std::optional<std::chrono::microseconds> age;
  // The device position of the first sample: samples from the start of the stream, lost ones included.
  std::optional<std::uint64_t> position;
};

// IAudioCaptureClient.
class AudioCaptureClient {
 public:
  virtual ~AudioCaptureClient() = default;
  virtual HResultOr<std::uint32_t> next_packet_size() = 0;
  virtual HResultOr<CapturePacket> get_buffer() = 0;
  virtual HResult release_buffer(std::uint32_t frames) = 0;
};

// IAudioRenderClient.
class AudioRenderClient {
 public:
  virtual ~AudioRenderClient() = default;
  // Room for `frames` frames, valid until release_buffer.
  virtual HResultOr<std::span<std::int16_t>> get_buffer(std::uint32_t frames) = 0;
  virtual HResult release_buffer(std::uint32_t frames, std::uint32_t flags) = 0;
};

// IAudioClient.
class AudioClient {
 public:
  virtual ~AudioClient() = default;
  virtual HResult initialize(const StreamInit& init) = 0;
  virtual HResult set_event_handle(AudioEvent& event) = 0;
  virtual HResultOr<std::unique_ptr<AudioCaptureClient>> capture_client() = 0;
  virtual HResultOr<std::unique_ptr<AudioRenderClient>> render_client() = 0;
  virtual HResultOr<std::uint32_t> buffer_size() = 0;
  virtual HResultOr<std::uint32_t> current_padding() = 0;
  virtual HResult start() = 0;
  virtual HResult stop() = 0;
  // IAudioClient::Reset: drops what waits in the endpoint buffer; only while stopped.
  virtual HResult reset() = 0;
  // Whether the endpoint still serves the stream (the device is active and the client answers): for a thread
  // whose wait ran out, since an engine that lost its device may simply stop signalling.
  virtual HResult check() = 0;
};

// IAudioEndpointVolume: the endpoint's master level (0.0 to 1.0) and its mute state.
class EndpointVolume {
 public:
  virtual ~EndpointVolume() = default;
  virtual ComResult<float> master_level() = 0;
  virtual ComResult<void> set_master_level(float level) = 0;
  virtual ComResult<bool> mute() = 0;
  virtual ComResult<void> set_mute(bool muted) = 0;
};

// IMMDevice.
class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual HResultOr<std::unique_ptr<AudioClient>> activate() = 0;
  // Activate for IAudioEndpointVolume.
  virtual ComResult<std::unique_ptr<EndpointVolume>> activate_endpoint_volume() = 0;
};

// IMMDeviceEnumerator.
class AudioDeviceEnumerator {
 public:
  virtual ~AudioDeviceEnumerator() = default;
  virtual HResultOr<std::unique_ptr<AudioDevice>> default_endpoint(AudioFlow flow) = 0;
};

class Audio {
 public:
  virtual ~Audio() = default;
  // CoInitializeEx as a multithreaded apartment, on the calling thread; undone by uninitialize_com.
  virtual HResult initialize_com() = 0;
  virtual void uninitialize_com() = 0;
  virtual HResultOr<std::unique_ptr<AudioDeviceEnumerator>> create_enumerator() = 0;
  // A failure is the thread's last error as an HRESULT.
  virtual HResultOr<std::unique_ptr<AudioEvent>> create_event() = 0;
};

}  // namespace ostrel::platform
