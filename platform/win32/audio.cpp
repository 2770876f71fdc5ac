// The shared-mode audio engine (Core Audio): the device enumerator, the default endpoints, event-driven audio
// clients in the fixed 16-bit mono format, and the endpoint volume. Every call's HRESULT is handed back as it
// came; each object releases its interface when dropped.
#include <windows.h>

#include <audioclient.h>
#include <endpointvolume.h>
#include <mmdeviceapi.h>
#include <oleauto.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "platform/win32/factories.hpp"
#include "platform/win32/com.hpp"
#include "platform/win32/file_support.hpp"

namespace ostrel::platform::win32::audio_detail {

namespace {

constexpr HResult kEPointer = 0x80004003;     // a call that succeeded handed back no interface
constexpr HResult kEInvalidArg = 0x80070057;  // an event that this engine did not make

HResult hr_of(HRESULT hr) { return static_cast<HResult>(hr); }

template <class I>
using Com = ComRef<I>;

// The description the failed call left in the thread's error-information object, when it left one.
ComFailure com_failure(HRESULT hr) {
  ComFailure f{hr_of(hr), std::nullopt};
  IErrorInfo* raw = nullptr;
  if (::GetErrorInfo(0, &raw) != S_OK || !raw) return f;
  Com<IErrorInfo> info(raw);
  BSTR text = nullptr;
  if (SUCCEEDED(info->GetDescription(&text)) && text) {
    if (const UINT n = ::SysStringLen(text); n > 0) f.description = *win32::narrow(std::wstring_view(text, n), win32::Utf::Lossy);
    ::SysFreeString(text);
  }
  return f;
}

class Win32AudioEvent final : public AudioEvent {
 public:
  explicit Win32AudioEvent(HANDLE h) : h_(h) {}
  ~Win32AudioEvent() override { ::CloseHandle(h_); }
  Win32AudioEvent(const Win32AudioEvent&) = delete;
  Win32AudioEvent& operator=(const Win32AudioEvent&) = delete;

  WaitResult wait(std::chrono::milliseconds limit) override {
    // INFINITE is one above the longest finite wait.
    const auto ms = static_cast<DWORD>(std::clamp<std::int64_t>(limit.count(), 0, INFINITE - 1));
    const DWORD r = ::WaitForSingleObject(h_, ms);
    return {r, r == WAIT_FAILED ? ::GetLastError() : 0};
  }
  HANDLE handle() const { return h_; }

 private:
  HANDLE h_;
};

// The packet's performance-counter position (in 100-ns units) against the counter now; none when the engine
// gave none or one that is not behind now.
std::optional<std::chrono::microseconds> age_of(UINT64 qpc_position_100ns) {
  LARGE_INTEGER now{}, frequency{};
  if (qpc_position_100ns == 0 || !::QueryPerformanceCounter(&now) || !::QueryPerformanceFrequency(&frequency) ||
      frequency.QuadPart <= 0)
    return std::nullopt;
  const auto ticks = static_cast<unsigned __int128>(now.QuadPart);
  const auto now_100ns = static_cast<UINT64>(ticks * 10'000'000u / static_cast<UINT64>(frequency.QuadPart));
  if (now_100ns < qpc_position_100ns) return std::nullopt;
  return std::chrono::microseconds(static_cast<std::int64_t>((now_100ns - qpc_position_100ns) / 10));
}

class Win32CaptureClient final : public AudioCaptureClient {
 public:
  explicit Win32CaptureClient(Com<IAudioCaptureClient> c) : c_(std::move(c)) {}

  HResultOr<std::uint32_t> next_packet_size() override {
    UINT32 frames = 0;
    if (const HRESULT hr = c_->GetNextPacketSize(&frames); FAILED(hr)) return std::unexpected(hr_of(hr));
    return frames;
  }
  HResultOr<CapturePacket> get_buffer() override {
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    UINT64 device_position = 0;
    UINT64 qpc_position = 0;
    const HRESULT hr = c_->GetBuffer(&data, &frames, &flags, &device_position, &qpc_position);
    if (FAILED(hr)) return std::unexpected(hr_of(hr));
    // AUDCLNT_S_BUFFER_EMPTY lends nothing, and nothing is to be released.
    if (hr == AUDCLNT_S_BUFFER_EMPTY || frames == 0 || !data) return CapturePacket{};
    lent_ = true;
    return CapturePacket{std::span<const std::int16_t>(reinterpret_cast<const std::int16_t*>(data), frames),
                         static_cast<std::uint32_t>(flags), age_of(qpc_position), device_position};
  }
  HResult release_buffer(std::uint32_t frames) override {
    // An empty packet was never lent: giving back nothing of it is no call at all.
    if (!lent_ && frames == 0) return kSOk;
    const HRESULT hr = c_->ReleaseBuffer(frames);
    if (SUCCEEDED(hr)) lent_ = false;
    return hr_of(hr);
  }

 private:
  Com<IAudioCaptureClient> c_;
  bool lent_ = false;
};

class Win32RenderClient final : public AudioRenderClient {
 public:
  explicit Win32RenderClient(Com<IAudioRenderClient> c) : c_(std::move(c)) {}

  HResultOr<std::span<std::int16_t>> get_buffer(std::uint32_t frames) override {
    BYTE* data = nullptr;
    if (const HRESULT hr = c_->GetBuffer(frames, &data); FAILED(hr)) return std::unexpected(hr_of(hr));
    if (!data) return std::span<std::int16_t>();
    return std::span<std::int16_t>(reinterpret_cast<std::int16_t*>(data), frames);
  }
  HResult release_buffer(std::uint32_t frames, std::uint32_t flags) override {
    return hr_of(c_->ReleaseBuffer(frames, flags));
  }

 private:
  Com<IAudioRenderClient> c_;
};

class Win32AudioClient final : public AudioClient {
 public:
  Win32AudioClient(Com<IMMDevice> device, Com<IAudioClient> client)
      : device_(std::move(device)), client_(std::move(client)) {}

  HResult initialize(const StreamInit& init) override {
    WAVEFORMATEX wf{};
    wf.wFormatTag = init.format.format_tag;
    wf.nChannels = init.format.channels;
    wf.nSamplesPerSec = init.format.samples_per_sec;
    wf.nAvgBytesPerSec = init.format.avg_bytes_per_sec;
    wf.nBlockAlign = init.format.block_align;
    wf.wBitsPerSample = init.format.bits_per_sample;
    wf.cbSize = init.format.extra_size;
    return hr_of(client_->Initialize(AUDCLNT_SHAREMODE_SHARED, init.stream_flags, init.buffer_duration,
                                     init.periodicity, &wf, nullptr));
  }
  HResult set_event_handle(AudioEvent& event) override {
    auto* ours = dynamic_cast<Win32AudioEvent*>(&event);
    if (!ours) return kEInvalidArg;
    return hr_of(client_->SetEventHandle(ours->handle()));
  }
  HResultOr<std::unique_ptr<AudioCaptureClient>> capture_client() override {
    auto service = get_service<IAudioCaptureClient>();
    if (!service) return std::unexpected(service.error());
    return std::make_unique<Win32CaptureClient>(std::move(*service));
  }
  HResultOr<std::unique_ptr<AudioRenderClient>> render_client() override {
    auto service = get_service<IAudioRenderClient>();
    if (!service) return std::unexpected(service.error());
    return std::make_unique<Win32RenderClient>(std::move(*service));
  }
  HResultOr<std::uint32_t> buffer_size() override {
    UINT32 frames = 0;
    if (const HRESULT hr = client_->GetBufferSize(&frames); FAILED(hr)) return std::unexpected(hr_of(hr));
    return frames;
  }
  HResultOr<std::uint32_t> current_padding() override {
    UINT32 frames = 0;
    if (const HRESULT hr = client_->GetCurrentPadding(&frames); FAILED(hr)) return std::unexpected(hr_of(hr));
    return frames;
  }
  HResult start() override { return hr_of(client_->Start()); }
  HResult stop() override { return hr_of(client_->Stop()); }
  HResult reset() override { return hr_of(client_->Reset()); }
  HResult check() override {
    DWORD state = 0;
    if (const HRESULT hr = device_->GetState(&state); FAILED(hr)) return hr_of(hr);
    if (state != DEVICE_STATE_ACTIVE) return kAudclntDeviceInvalidated;
    // A client whose device went answers this with AUDCLNT_E_DEVICE_INVALIDATED.
    UINT32 padding = 0;
    return hr_of(client_->GetCurrentPadding(&padding));
  }

 private:
  template <class I>
  HResultOr<Com<I>> get_service() {
    Com<I> service;
    if (const HRESULT hr = client_->GetService(__uuidof(I), service.out()); FAILED(hr))
      return std::unexpected(hr_of(hr));
    if (!service) return std::unexpected(kEPointer);
    return service;
  }

  Com<IMMDevice> device_;  // for the device's state in check()
  Com<IAudioClient> client_;
};

class Win32EndpointVolume final : public EndpointVolume {
 public:
  explicit Win32EndpointVolume(Com<IAudioEndpointVolume> v) : v_(std::move(v)) {}

  ComResult<float> master_level() override {
    float level = 0;
    if (const HRESULT hr = v_->GetMasterVolumeLevelScalar(&level); FAILED(hr)) return std::unexpected(com_failure(hr));
    return level;
  }
  ComResult<void> set_master_level(float level) override {
    if (const HRESULT hr = v_->SetMasterVolumeLevelScalar(level, nullptr); FAILED(hr))
      return std::unexpected(com_failure(hr));
    return {};
  }
  ComResult<bool> mute() override {
    BOOL muted = FALSE;
    if (const HRESULT hr = v_->GetMute(&muted); FAILED(hr)) return std::unexpected(com_failure(hr));
    return muted != FALSE;
  }
  ComResult<void> set_mute(bool muted) override {
    if (const HRESULT hr = v_->SetMute(muted ? TRUE : FALSE, nullptr); FAILED(hr))
      return std::unexpected(com_failure(hr));
    return {};
  }

 private:
  Com<IAudioEndpointVolume> v_;
};

class Win32AudioDevice final : public AudioDevice {
 public:
  explicit Win32AudioDevice(Com<IMMDevice> d) : d_(std::move(d)) {}

  HResultOr<std::unique_ptr<AudioClient>> activate() override {
    Com<IAudioClient> client;
    if (const HRESULT hr = d_->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, client.out()); FAILED(hr))
      return std::unexpected(hr_of(hr));
    if (!client) return std::unexpected(kEPointer);
    return std::make_unique<Win32AudioClient>(d_, std::move(client));
  }
  ComResult<std::unique_ptr<EndpointVolume>> activate_endpoint_volume() override {
    Com<IAudioEndpointVolume> volume;
    if (const HRESULT hr = d_->Activate(__uuidof(IAudioEndpointVolume), CLSCTX_ALL, nullptr, volume.out());
        FAILED(hr))
      return std::unexpected(com_failure(hr));
    if (!volume) return std::unexpected(ComFailure{kEPointer, std::nullopt});
    return std::make_unique<Win32EndpointVolume>(std::move(volume));
  }

 private:
  Com<IMMDevice> d_;
};

class Win32DeviceEnumerator final : public AudioDeviceEnumerator {
 public:
  explicit Win32DeviceEnumerator(Com<IMMDeviceEnumerator> e) : e_(std::move(e)) {}

  HResultOr<std::unique_ptr<AudioDevice>> default_endpoint(AudioFlow flow) override {
    const bool capture = flow == AudioFlow::Capture;
    Com<IMMDevice> device;
    const HRESULT hr = e_->GetDefaultAudioEndpoint(capture ? eCapture : eRender,
                                                   capture ? eCommunications : eMultimedia,
                                                   reinterpret_cast<IMMDevice**>(device.out()));
    if (FAILED(hr)) return std::unexpected(hr_of(hr));
    if (!device) return std::unexpected(kEPointer);
    return std::make_unique<Win32AudioDevice>(std::move(device));
  }

 private:
  Com<IMMDeviceEnumerator> e_;
};

class Win32Audio final : public Audio {
 public:
  HResult initialize_com() override { return hr_of(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)); }
  void uninitialize_com() override { ::CoUninitialize(); }
  HResultOr<std::unique_ptr<AudioDeviceEnumerator>> create_enumerator() override {
    Com<IMMDeviceEnumerator> e;
    if (const HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                              __uuidof(IMMDeviceEnumerator), e.out());
        FAILED(hr))
      return std::unexpected(hr_of(hr));
    if (!e) return std::unexpected(kEPointer);
    return std::make_unique<Win32DeviceEnumerator>(std::move(e));
  }
  HResultOr<std::unique_ptr<AudioEvent>> create_event() override {
    HANDLE h = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!h) return std::unexpected(hresult_from_win32(::GetLastError()));
    return std::make_unique<Win32AudioEvent>(h);
  }
};

}  // namespace

}  // namespace ostrel::platform::win32::audio_detail

namespace ostrel::platform::win32 {

std::shared_ptr<Audio> make_audio() { return std::make_shared<audio_detail::Win32Audio>(); }

}  // namespace ostrel::platform::win32
