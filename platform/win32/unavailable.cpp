// The desktop facilities this build does not have on the Windows API yet (windows, messages, input, hotkeys,
// clipboard, capture, overlay, audio, UI Automation, text recognition, media sessions). Each call answers that
// the facility is not available in this build; calls without an error path answer the empty or neutral value.
// Never a stand-in: nothing here pretends that a window, a key or a sound exists.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

class UnavailableWindowing final : public Windowing {
  static constexpr std::uint32_t kCode = not_available_code(Missing::Windowing);

 public:
  VirtualScreen virtual_screen() override { return {}; }
  std::optional<Rect> window_rect(std::uint64_t) override { return std::nullopt; }
  std::expected<void, std::uint32_t> window_resources() override { return std::unexpected(kCode); }
  bool register_class(const std::string&, WindowProc) override { return false; }
  std::expected<std::uint64_t, std::uint32_t> create_window(const CreateWindowRequest&) override {
    return std::unexpected(kCode);
  }
  bool destroy_window(std::uint64_t) override { return false; }
  std::intptr_t default_window_proc(std::uint64_t, std::uint32_t, std::uint64_t, std::intptr_t) override { return 0; }
  bool show_no_activate(std::uint64_t) override { return false; }
  bool hide(std::uint64_t) override { return false; }
  bool raise_topmost(std::uint64_t) override { return false; }
  bool is_visible(std::uint64_t) override { return false; }
  bool set_window_pos(std::uint64_t, const Rect&) override { return false; }
  bool set_timer(std::uint64_t, std::uint64_t, std::uint32_t) override { return false; }
  bool kill_timer(std::uint64_t, std::uint64_t) override { return false; }
  bool set_display_affinity(std::uint64_t, std::uint32_t) override { return false; }
  bool enable_blur_behind(std::uint64_t) override { return false; }
  std::uint64_t monitor_from_point(std::int32_t, std::int32_t) override { return 0; }
  bool enum_display_monitors(MonitorEnumProc, std::intptr_t) override { return false; }
  std::optional<std::pair<std::uint32_t, std::uint32_t>> effective_dpi(std::uint64_t) override { return std::nullopt; }
  std::optional<Rect> work_area() override { return std::nullopt; }
  ScreenSize primary_size() override { return {}; }
  std::optional<std::string> class_name(std::uint64_t, std::size_t) override { return std::nullopt; }
  std::uint32_t ex_style(std::uint64_t) override { return 0; }
  bool is_iconic(std::uint64_t) override { return false; }
  using Windowing::enum_windows;
  bool enum_windows(WindowEnumProc, std::intptr_t) override { return false; }
  std::uint64_t foreground_window() override { return 0; }
  std::uint32_t window_process_id(std::uint64_t) override { return 0; }
  std::uint64_t set_win_event_hook(std::uint32_t, std::uint32_t, WinEventProc, std::uint32_t) override { return 0; }
  bool unhook_win_event(std::uint64_t) override { return false; }
  std::int32_t window_text_length(std::uint64_t) override { return 0; }
  std::u16string window_text(std::uint64_t, std::size_t) override { return {}; }
  std::uint32_t window_thread_id(std::uint64_t) override { return 0; }
  bool show_window(std::uint64_t, std::int32_t) override { return false; }
  std::optional<std::int32_t> placement_show_state(std::uint64_t) override { return std::nullopt; }
  std::optional<Rect> restored_rect(std::uint64_t) override { return std::nullopt; }
  bool position_window(std::uint64_t, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                       std::uint32_t) override {
    return false;
  }
  std::uint64_t monitor_from_window(std::uint64_t) override { return 0; }
  std::optional<MonitorInfo> monitor_info(std::uint64_t) override { return std::nullopt; }
  std::optional<std::uint32_t> cloaked(std::uint64_t) override { return std::nullopt; }
  bool attach_thread_input(std::uint32_t, std::uint32_t, bool) override { return false; }
  bool bring_window_to_top(std::uint64_t) override { return false; }
  bool set_foreground_window(std::uint64_t) override { return false; }
  bool post_close(std::uint64_t) override { return false; }
  std::uint32_t last_error() override { return kCode; }
};

// No message ever arrives: a loop that waits for one ends at once, as after WM_QUIT.
class UnavailableMessages final : public Messages {
 public:
  bool post(std::uint64_t, std::uint32_t, std::uint64_t, std::uintptr_t) override { return false; }
  std::uint32_t current_thread_id() override { return 0; }
  std::optional<ThreadMessage> get_message() override { return std::nullopt; }
  bool post_thread_message(std::uint32_t, std::uint32_t, std::uint64_t, std::uintptr_t) override { return false; }
  std::optional<ThreadMessage> peek_message(std::uint64_t) override { return std::nullopt; }
  void translate_dispatch(const ThreadMessage&) override {}
};

class UnavailableInput final : public Input {
  static constexpr std::uint32_t kCode = not_available_code(Missing::Input);

 public:
  std::expected<HookHandle, std::uint32_t> install_keyboard_hook(KeyboardHookProc) override {
    return std::unexpected(kCode);
  }
  std::intptr_t call_next_hook(int, std::uintptr_t, const KeyboardEvent*) override { return 0; }
  bool unhook(HookHandle) override { return false; }
  std::uint32_t send_key_input(std::span<const KeyInput>) override { return 0; }
  std::uint32_t last_input_error() override { return kCode; }
  std::int16_t vk_key_scan(char16_t) override { return -1; }
  std::uint32_t send_input(std::span<const MouseInput>) override { return 0; }
  std::optional<ScreenPoint> cursor_pos() override { return std::nullopt; }
  std::expected<HookHandle, std::uint32_t> install_mouse_hook(MouseHookProc) override { return std::unexpected(kCode); }
  std::intptr_t call_next_mouse_hook(int, std::uintptr_t, const MouseEvent*) override { return 0; }
};

class UnavailableHotkeys final : public Hotkeys {
 public:
  std::expected<void, std::uint32_t> register_hotkey(int, std::uint32_t, std::uint32_t) override {
    return std::unexpected(not_available_code(Missing::Hotkeys));
  }
};

class UnavailableClipboard final : public Clipboard {
  static constexpr std::uint32_t kCode = not_available_code(Missing::Clipboard);

 public:
  std::expected<void, std::uint32_t> open() override { return std::unexpected(kCode); }
  void close() override {}
  std::expected<void, std::uint32_t> empty() override { return std::unexpected(kCode); }
  std::expected<void, std::uint32_t> set_text(const std::u16string&) override { return std::unexpected(kCode); }
  std::expected<std::u16string, std::uint32_t> get_text(std::size_t) override { return std::unexpected(kCode); }
  std::vector<ClipboardFormat> formats() override { return {}; }
  std::expected<std::uint64_t, std::uint32_t> alloc_block(std::size_t) override { return std::unexpected(kCode); }
  std::uint8_t* lock_block(std::uint64_t) override { return nullptr; }
  void unlock_block(std::uint64_t) override {}
  void free_block(std::uint64_t) override {}
  std::expected<void, std::uint32_t> set_block(std::uint32_t, std::uint64_t) override { return std::unexpected(kCode); }
  std::expected<void, std::uint32_t> add_format_listener(std::uint64_t) override { return std::unexpected(kCode); }
};

class UnavailableScreenCapture final : public ScreenCapture {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> copy_area(std::int32_t, std::int32_t, std::int32_t,
                                                                  std::int32_t) override {
    return std::unexpected(not_available_text(Missing::ScreenCapture));
  }
  std::expected<std::vector<std::uint8_t>, std::string> scaled_area(std::int32_t, std::int32_t, std::int32_t,
                                                                    std::int32_t, std::int32_t, std::int32_t) override {
    return std::unexpected(not_available_text(Missing::ScreenCapture));
  }
};

class UnavailableOverlay final : public Overlay {
  static constexpr std::uint32_t kCode = not_available_code(Missing::Overlay);

 public:
  std::expected<SurfaceId, std::uint32_t> create_surface(std::int32_t, std::int32_t) override {
    return std::unexpected(kCode);
  }
  std::expected<void, std::uint32_t> replace_bitmap(SurfaceId, std::int32_t, std::int32_t) override {
    return std::unexpected(kCode);
  }
  std::uint32_t* pixels(SurfaceId) override { return nullptr; }
  void release_surface(SurfaceId) override {}
  std::expected<FontId, std::uint32_t> create_font(const FontRequest&) override { return std::unexpected(kCode); }
  FontId select_font(SurfaceId, FontId) override { return 0; }
  void delete_font(FontId) override {}
  void set_transparent_background(SurfaceId) override {}
  void set_text_color(SurfaceId, std::uint32_t) override {}
  std::int32_t set_character_extra(SurfaceId, std::int32_t) override { return 0; }
  std::int32_t draw_text(SurfaceId, std::u16string_view, Rect&, std::uint32_t) override { return 0; }
  bool present(std::uint64_t, SurfaceId, const Presentation&) override { return false; }
};

class UnavailableAudio final : public Audio {
  static constexpr HResult kCode = not_available_code(Missing::Audio);

 public:
  HResult initialize_com() override { return kCode; }
  void uninitialize_com() override {}
  HResultOr<std::unique_ptr<AudioDeviceEnumerator>> create_enumerator() override { return std::unexpected(kCode); }
  HResultOr<std::unique_ptr<AudioEvent>> create_event() override { return std::unexpected(kCode); }
};

class UnavailableAutomation final : public Automation {
  static constexpr std::uint32_t kCode = not_available_code(Missing::Automation);

 public:
  std::expected<std::shared_ptr<AutomationClient>, std::uint32_t> create_client() override {
    return std::unexpected(kCode);
  }
  std::expected<AutomationElement, std::uint32_t> element_from_point(std::int32_t, std::int32_t) override {
    return std::unexpected(kCode);
  }
};

class UnavailableOcr final : public Ocr {
 public:
  std::expected<OcrText, std::string> recognize_file(const std::filesystem::path&) override {
    return std::unexpected(not_available_text(Missing::Ocr));
  }
};

class UnavailableMediaSessions final : public MediaSessions {
 public:
  MediaRequest<std::shared_ptr<MediaSessionManager>> request_manager() override {
    return std::unexpected(ComFailure{not_available_code(Missing::MediaSessions),
                                      not_available_text(Missing::MediaSessions)});
  }
};

}  // namespace

std::shared_ptr<Windowing> make_windowing() { return std::make_shared<UnavailableWindowing>(); }
std::shared_ptr<Messages> make_messages() { return std::make_shared<UnavailableMessages>(); }
std::shared_ptr<Input> make_input() { return std::make_shared<UnavailableInput>(); }
std::shared_ptr<Hotkeys> make_hotkeys() { return std::make_shared<UnavailableHotkeys>(); }
std::shared_ptr<Clipboard> make_clipboard() { return std::make_shared<UnavailableClipboard>(); }
std::shared_ptr<ScreenCapture> make_screen_capture() { return std::make_shared<UnavailableScreenCapture>(); }
std::shared_ptr<Overlay> make_overlay() { return std::make_shared<UnavailableOverlay>(); }
std::shared_ptr<Audio> make_audio() { return std::make_shared<UnavailableAudio>(); }
std::shared_ptr<Automation> make_automation() { return std::make_shared<UnavailableAutomation>(); }
std::shared_ptr<Ocr> make_ocr() { return std::make_shared<UnavailableOcr>(); }
std::shared_ptr<MediaSessions> make_media_sessions() { return std::make_shared<UnavailableMediaSessions>(); }

}  // namespace ostrel::platform::win32
