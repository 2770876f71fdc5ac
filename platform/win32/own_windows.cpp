// The program's own windows: classes whose procedures are std::functions, their windows, visibility, timers and
// capture exclusion.
#include <windows.h>
#include <dwmapi.h>

#include <map>
#include <memory>
#include <shared_mutex>

#include "platform/win32/factories.hpp"
#include "platform/win32/file_support.hpp"
#include "platform/win32/windowing.hpp"

namespace ostrel::platform::win32::ownwin {
namespace {

using SharedProc = std::shared_ptr<const WindowProc>;

// The procedure of every class the program registered, by class atom. Classes are never unregistered, so the
// table only grows; it lives as long as the process, as windows may get messages while it shuts down.
struct ClassTable {
  std::shared_mutex mu;
  std::map<ATOM, SharedProc> procs;
};

ClassTable& classes() {
  static auto* table = new ClassTable;
  return *table;
}

SharedProc procedure_of(HWND hwnd) {
  const auto atom = static_cast<ATOM>(::GetClassLongPtrW(hwnd, GCW_ATOM));
  auto& table = classes();
  std::shared_lock lock(table.mu);
  auto it = table.procs.find(atom);
  return it == table.procs.end() ? nullptr : it->second;
}

std::intptr_t call(const WindowProc& proc, HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  const auto id = reinterpret_cast<std::uint64_t>(hwnd);
  if (message == WM_GETMINMAXINFO && lparam != 0) {
    // The procedure sees the portable shape; what it raises goes back into the system's structure.
    auto* info = reinterpret_cast<MINMAXINFO*>(lparam);
    MinMaxInfo portable{info->ptMinTrackSize.x, info->ptMinTrackSize.y};
    const auto result =
        proc(id, message, static_cast<std::uint64_t>(wparam), reinterpret_cast<std::intptr_t>(&portable));
    info->ptMinTrackSize.x = portable.min_track_width;
    info->ptMinTrackSize.y = portable.min_track_height;
    return result;
  }
  return proc(id, message, static_cast<std::uint64_t>(wparam), static_cast<std::intptr_t>(lparam));
}

LRESULT CALLBACK trampoline(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  // Copied out of the table: the procedure may register classes or make windows itself.
  const SharedProc proc = procedure_of(hwnd);
  if (!proc || !*proc) return ::DefWindowProcW(hwnd, message, wparam, lparam);
  // No exception may unwind through the system's frames.
  try {
    return static_cast<LRESULT>(call(*proc, hwnd, message, wparam, lparam));
  } catch (...) {
    return 0;
  }
}

HWND hwnd_of(std::uint64_t hwnd) { return reinterpret_cast<HWND>(hwnd); }

// The last error, or `fallback` when a failing call left none.
std::uint32_t last_error_or(DWORD fallback) {
  const DWORD code = ::GetLastError();
  return code != ERROR_SUCCESS ? code : fallback;
}

}  // namespace
}  // namespace ostrel::platform::win32::ownwin

namespace ostrel::platform::win32 {

std::expected<void, std::uint32_t> Win32Windowing::window_resources() {
  ::SetLastError(ERROR_SUCCESS);
  if (!::GetModuleHandleW(nullptr)) return std::unexpected(ownwin::last_error_or(ERROR_MOD_NOT_FOUND));
  if (!::LoadCursorW(nullptr, IDC_ARROW))
    return std::unexpected(ownwin::last_error_or(ERROR_RESOURCE_NOT_FOUND));
  return {};
}

bool Win32Windowing::register_class(const std::string& class_name, WindowProc procedure) {
  // A class is found again by its exact name.
  const auto name = wide(class_name, Utf::Strict);
  if (!name) return false;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = 0;
  wc.lpfnWndProc = ownwin::trampoline;
  wc.hInstance = ::GetModuleHandleW(nullptr);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.lpszClassName = name->c_str();
  auto& table = ownwin::classes();
  // Held across the registration so that no window of the class can be made before its procedure is known.
  std::unique_lock lock(table.mu);
  const ATOM atom = ::RegisterClassExW(&wc);
  if (atom == 0) return false;
  table.procs[atom] = std::make_shared<const WindowProc>(std::move(procedure));
  return true;
}

std::expected<std::uint64_t, std::uint32_t> Win32Windowing::create_window(const CreateWindowRequest& request) {
  const auto class_name = wide(request.class_name, Utf::Strict);
  if (!class_name) return std::unexpected(static_cast<std::uint32_t>(ERROR_NO_UNICODE_TRANSLATION));
  const std::wstring title = *wide(request.title, Utf::Lossy);
  ::SetLastError(ERROR_SUCCESS);
  HWND hwnd = ::CreateWindowExW(request.ex_style, class_name->c_str(), title.c_str(), request.style & ~WS_VISIBLE,
                                request.x, request.y, request.width, request.height,
                                request.message_only ? HWND_MESSAGE : nullptr, nullptr, ::GetModuleHandleW(nullptr),
                                nullptr);
  if (!hwnd) return std::unexpected(ownwin::last_error_or(ERROR_INVALID_WINDOW_HANDLE));
  return reinterpret_cast<std::uint64_t>(hwnd);
}

bool Win32Windowing::destroy_window(std::uint64_t hwnd) {
  return ::DestroyWindow(ownwin::hwnd_of(hwnd)) != FALSE;
}

std::intptr_t Win32Windowing::default_window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam,
                                                  std::intptr_t lparam) {
  // The procedure saw the portable structure, not the system's; the system's default leaves it alone anyway.
  if (message == WM_GETMINMAXINFO) return 0;
  return static_cast<std::intptr_t>(::DefWindowProcW(ownwin::hwnd_of(hwnd), message, static_cast<WPARAM>(wparam),
                                                     static_cast<LPARAM>(lparam)));
}

bool Win32Windowing::show_no_activate(std::uint64_t hwnd) {
  return ::ShowWindow(ownwin::hwnd_of(hwnd), SW_SHOWNOACTIVATE) != FALSE;
}

bool Win32Windowing::hide(std::uint64_t hwnd) {
  return ::ShowWindow(ownwin::hwnd_of(hwnd), SW_HIDE) != FALSE;
}

bool Win32Windowing::raise_topmost(std::uint64_t hwnd) {
  return ::SetWindowPos(ownwin::hwnd_of(hwnd), HWND_TOPMOST, 0, 0, 0, 0,
                        SWP_NOMOVE | SWP_NOSIZE | SWP_NOREDRAW | SWP_NOACTIVATE) != FALSE;
}

bool Win32Windowing::is_visible(std::uint64_t hwnd) {
  return ::IsWindowVisible(ownwin::hwnd_of(hwnd)) != FALSE;
}

bool Win32Windowing::set_window_pos(std::uint64_t hwnd, const Rect& rect) {
  return ::SetWindowPos(ownwin::hwnd_of(hwnd), HWND_TOPMOST, rect.left, rect.top, rect.width(), rect.height(),
                        SWP_NOACTIVATE | SWP_NOREDRAW) != FALSE;
}

bool Win32Windowing::set_timer(std::uint64_t hwnd, std::uint64_t id, std::uint32_t period_ms) {
  return ::SetTimer(ownwin::hwnd_of(hwnd), static_cast<UINT_PTR>(id), period_ms, nullptr) != 0;
}

bool Win32Windowing::kill_timer(std::uint64_t hwnd, std::uint64_t id) {
  return ::KillTimer(ownwin::hwnd_of(hwnd), static_cast<UINT_PTR>(id)) != FALSE;
}

bool Win32Windowing::set_display_affinity(std::uint64_t hwnd, std::uint32_t affinity) {
  return ::SetWindowDisplayAffinity(ownwin::hwnd_of(hwnd), affinity) != FALSE;
}

bool Win32Windowing::enable_blur_behind(std::uint64_t hwnd) {
  DWM_BLURBEHIND blur{};
  blur.dwFlags = DWM_BB_ENABLE;
  blur.fEnable = TRUE;
  blur.hRgnBlur = nullptr;
  blur.fTransitionOnMaximized = FALSE;
  return SUCCEEDED(::DwmEnableBlurBehindWindow(ownwin::hwnd_of(hwnd), &blur));
}

}  // namespace ostrel::platform::win32
