// The system media transport controls (Windows.Media.Control) through the Windows Runtime's ABI.
#include <windows.h>

#include <chrono>
#include <string>

#include "platform/media.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/winrt.hpp"

namespace ostrel::platform::win32 {

namespace media_detail {

using winrt::IAsyncOperationAbi;
using winrt::IVectorViewAbi;
using winrt::Ref;

// The interfaces, in their published method order (unused methods keep their slots); outside the anonymous
// namespace, as winrt.cpp says why.
struct MediaPropertiesAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Title(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Subtitle(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AlbumArtist(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Artist(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AlbumTitle(HSTRING* value) = 0;
};
struct PlaybackInfoAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Controls(IInspectable** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PlaybackStatus(INT32* value) = 0;
};
// TimeSpan is one 64-bit count of 100-nanosecond ticks.
struct TimelinePropertiesAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_StartTime(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EndTime(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MinSeekTime(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MaxSeekTime(INT64* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Position(INT64* value) = 0;
};
using BoolOperation = IAsyncOperationAbi<boolean>;
struct SessionAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_SourceAppUserModelId(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryGetMediaPropertiesAsync(IAsyncOperationAbi<MediaPropertiesAbi*>** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetTimelineProperties(TimelinePropertiesAbi** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetPlaybackInfo(PlaybackInfoAbi** value) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryPlayAsync(BoolOperation** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryPauseAsync(BoolOperation** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryStopAsync(BoolOperation** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryRecordAsync(BoolOperation** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryFastForwardAsync(BoolOperation** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryRewindAsync(BoolOperation** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TrySkipNextAsync(BoolOperation** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TrySkipPreviousAsync(BoolOperation** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangeChannelUpAsync(BoolOperation** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryChangeChannelDownAsync(BoolOperation** op) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryTogglePlayPauseAsync(BoolOperation** op) = 0;
};
struct ManagerAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetCurrentSession(SessionAbi** session) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetSessions(IVectorViewAbi<SessionAbi>** sessions) = 0;
};
struct ManagerStaticsAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RequestAsync(IAsyncOperationAbi<ManagerAbi*>** op) = 0;
};

namespace {

constexpr IID kIidManagerStatics = {0x2050C4EE, 0x11A0, 0x57DE, {0xAE, 0xD7, 0xC9, 0x7C, 0x70, 0x33, 0x82, 0x45}};
constexpr wchar_t kManagerClass[] = L"Windows.Media.Control.GlobalSystemMediaTransportControlsSessionManager";

ComFailure failed(HRESULT hr) { return winrt::failure(hr); }

ComResult<std::string> text_of(HRESULT hr, const winrt::Hstring& s) {
  if (FAILED(hr)) return std::unexpected(failed(hr));
  return s.utf8();
}

template <class Object, class Getter>
ComResult<std::string> read_text(Object& object, Getter getter) {
  winrt::Hstring s;
  const HRESULT hr = (object.*getter)(s.put());
  return text_of(hr, s);
}

template <class Object, class Getter>
ComResult<std::int64_t> read_span(Object& object, Getter getter) {
  INT64 ticks = 0;
  if (const HRESULT hr = (object.*getter)(&ticks); FAILED(hr)) return std::unexpected(failed(hr));
  return ticks;
}

// Waiting for a started operation: `take` turns its result into the caller's value (none for a null result).
template <class T, class Result, class Take>
MediaRequest<T> request(HRESULT hr, IAsyncOperationAbi<Result>* raw, Take take) {
  Ref<IAsyncOperationAbi<Result>> op(raw);
  if (FAILED(hr)) return std::unexpected(failed(hr));
  if (!op) return MediaWait<T>{};
  return MediaWait<T>([op = std::move(op), take](std::chrono::milliseconds limit) -> ComResult<std::optional<T>> {
    const winrt::ClosingOperation closing(op.get());
    if (const HRESULT waited = winrt::wait(op.get(), limit); waited != S_OK)
      return std::unexpected(winrt::wait_failure(waited));
    Result value{};
    if (const HRESULT got = op->GetResults(&value); FAILED(got)) return std::unexpected(failed(got));
    return take(value);
  });
}

class Session final : public MediaSession {
 public:
  explicit Session(Ref<SessionAbi> s) : s_(std::move(s)) {}

  ComResult<std::string> source_app_user_model_id() override {
    return read_text(*s_, &SessionAbi::get_SourceAppUserModelId);
  }

  MediaRequest<MediaProperties> try_get_media_properties() override {
    IAsyncOperationAbi<MediaPropertiesAbi*>* raw = nullptr;
    const HRESULT hr = s_->TryGetMediaPropertiesAsync(&raw);
    return request<MediaProperties>(hr, raw, [](MediaPropertiesAbi* got) -> std::optional<MediaProperties> {
      Ref<MediaPropertiesAbi> props(got);
      if (!props) return std::nullopt;
      return MediaProperties{read_text(*props, &MediaPropertiesAbi::get_Title),
                             read_text(*props, &MediaPropertiesAbi::get_Artist),
                             read_text(*props, &MediaPropertiesAbi::get_AlbumTitle)};
    });
  }

  ComResult<PlaybackStatus> playback_status() override {
    Ref<PlaybackInfoAbi> info;
    if (const HRESULT hr = s_->GetPlaybackInfo(info.put()); FAILED(hr)) return std::unexpected(failed(hr));
    if (!info) return std::unexpected(ComFailure{0, std::nullopt});
    INT32 status = 0;
    if (const HRESULT hr = info->get_PlaybackStatus(&status); FAILED(hr)) return std::unexpected(failed(hr));
    return static_cast<PlaybackStatus>(static_cast<std::uint8_t>(status));
  }

  MediaRequest<bool> try_command(MediaCommand command) override {
    BoolOperation* raw = nullptr;
    HRESULT hr = E_INVALIDARG;
    switch (command) {
      case MediaCommand::Play: hr = s_->TryPlayAsync(&raw); break;
      case MediaCommand::Pause: hr = s_->TryPauseAsync(&raw); break;
      case MediaCommand::SkipNext: hr = s_->TrySkipNextAsync(&raw); break;
      case MediaCommand::SkipPrevious: hr = s_->TrySkipPreviousAsync(&raw); break;
      case MediaCommand::TogglePlayPause: hr = s_->TryTogglePlayPauseAsync(&raw); break;
    }
    return request<bool>(hr, raw, [](boolean accepted) -> std::optional<bool> { return accepted != 0; });
  }

  ComResult<MediaTimeline> timeline_properties() override {
    Ref<TimelinePropertiesAbi> t;
    if (const HRESULT hr = s_->GetTimelineProperties(t.put()); FAILED(hr)) return std::unexpected(failed(hr));
    if (!t) return std::unexpected(ComFailure{0, std::nullopt});
    return MediaTimeline{read_span(*t, &TimelinePropertiesAbi::get_Position),
                         read_span(*t, &TimelinePropertiesAbi::get_EndTime),
                         read_span(*t, &TimelinePropertiesAbi::get_StartTime)};
  }

 private:
  Ref<SessionAbi> s_;
};

std::shared_ptr<MediaSession> session_or_null(Ref<SessionAbi> s) {
  return s ? std::make_shared<Session>(std::move(s)) : nullptr;
}

class SessionList final : public MediaSessionList {
 public:
  explicit SessionList(Ref<IVectorViewAbi<SessionAbi>> list) : list_(std::move(list)) {}

  ComResult<std::uint32_t> size() override {
    UINT32 n = 0;
    if (const HRESULT hr = list_->get_Size(&n); FAILED(hr)) return std::unexpected(failed(hr));
    return n;
  }

  ComResult<std::shared_ptr<MediaSession>> at(std::uint32_t index) override {
    Ref<SessionAbi> s;
    if (const HRESULT hr = list_->GetAt(index, s.put()); FAILED(hr)) return std::unexpected(failed(hr));
    return session_or_null(std::move(s));
  }

 private:
  Ref<IVectorViewAbi<SessionAbi>> list_;
};

class Manager final : public MediaSessionManager {
 public:
  explicit Manager(Ref<ManagerAbi> m) : m_(std::move(m)) {}

  ComResult<std::shared_ptr<MediaSessionList>> sessions() override {
    Ref<IVectorViewAbi<SessionAbi>> list;
    if (const HRESULT hr = m_->GetSessions(list.put()); FAILED(hr)) return std::unexpected(failed(hr));
    if (!list) return std::shared_ptr<MediaSessionList>();
    return std::make_shared<SessionList>(std::move(list));
  }

  ComResult<std::shared_ptr<MediaSession>> current_session() override {
    Ref<SessionAbi> s;
    if (const HRESULT hr = m_->GetCurrentSession(s.put()); FAILED(hr)) return std::unexpected(failed(hr));
    return session_or_null(std::move(s));
  }

 private:
  Ref<ManagerAbi> m_;
};

class WinrtMediaSessions final : public MediaSessions {
 public:
  MediaRequest<std::shared_ptr<MediaSessionManager>> request_manager() override {
    auto statics = winrt::factory_as<ManagerStaticsAbi>(kManagerClass, kIidManagerStatics);
    if (!statics) return std::unexpected(statics.error());
    IAsyncOperationAbi<ManagerAbi*>* raw = nullptr;
    const HRESULT hr = (*statics)->RequestAsync(&raw);
    using Found = std::shared_ptr<MediaSessionManager>;
    return request<Found>(hr, raw, [](ManagerAbi* got) -> std::optional<Found> {
      Ref<ManagerAbi> m(got);
      if (!m) return std::nullopt;
      return std::make_shared<Manager>(std::move(m));
    });
  }
};

}  // namespace
}  // namespace media_detail

std::shared_ptr<MediaSessions> make_media_sessions() { return std::make_shared<media_detail::WinrtMediaSessions>(); }

}  // namespace ostrel::platform::win32
