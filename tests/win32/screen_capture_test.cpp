#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

// The error text of a capture, empty for success.
std::string error_of(const std::expected<std::vector<std::uint8_t>, std::string>& r) { return r ? "" : r.error(); }

// Pixels as GetDIBits gives them: blue, green, red, x.
struct Bgr {
  std::uint8_t b, g, r;
  bool operator==(const Bgr&) const = default;
};
constexpr Bgr kRed{0, 0, 255}, kBlue{255, 0, 0}, kGreen{0, 255, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

std::string shown(Bgr c) {
  return "(b " + std::to_string(c.b) + ", g " + std::to_string(c.g) + ", r " + std::to_string(c.r) + ")";
}


Bgr pixel_at(const std::vector<std::uint8_t>& pixels, int width, int x, int y) {
  const auto* p = pixels.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  return {p[0], p[1], p[2]};
}

// A top-most borderless window that paints the pixels it was given, where it was asked to stand.
class PaintedWindow {
 public:
  PaintedWindow(int left, int top, int width, int height, const std::function<Bgr(int, int)>& colour)
      : width_(width), height_(height), pixels_(static_cast<std::size_t>(width) * height) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const Bgr c = colour(x, y);
        pixels_[static_cast<std::size_t>(y) * width + x] = c.b | (c.g << 8) | (c.r << 16);
      }
    static const ATOM cls = [] {
      WNDCLASSW wc{};
      wc.lpfnWndProc = proc;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = L"ScreenCaptureTestPainted";
      return ::RegisterClassW(&wc);
    }();
    hwnd_ = ::CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW, MAKEINTATOM(cls), L"painted", WS_POPUP, left, top,
                              width, height, nullptr, nullptr, ::GetModuleHandleW(nullptr), this);
    if (hwnd_ != nullptr) {
      ::ShowWindow(hwnd_, SW_SHOWNOACTIVATE);
      ::UpdateWindow(hwnd_);
    }
  }
  ~PaintedWindow() {
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
    pump();
  }
  PaintedWindow(const PaintedWindow&) = delete;
  PaintedWindow& operator=(const PaintedWindow&) = delete;
  HWND hwnd() const { return hwnd_; }

  static void pump() {
    MSG msg;
    while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&msg);
  }

 private:
  static LRESULT CALLBACK proc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      auto* self = static_cast<PaintedWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<PaintedWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (message == WM_ERASEBKGND) return 1;
    if (message == WM_PAINT && self != nullptr) {
      PAINTSTRUCT ps;
      HDC dc = ::BeginPaint(hwnd, &ps);
      BITMAPINFO info{};
      info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      info.bmiHeader.biWidth = self->width_;
      info.bmiHeader.biHeight = -self->height_;
      info.bmiHeader.biPlanes = 1;
      info.bmiHeader.biBitCount = 32;
      info.bmiHeader.biCompression = BI_RGB;
      ::SetDIBitsToDevice(dc, 0, 0, self->width_, self->height_, 0, 0, 0, self->height_, self->pixels_.data(),
                          &info, DIB_RGB_COLORS);
      ::EndPaint(hwnd, &ps);
      return 0;
    }
    return ::DefWindowProcW(hwnd, message, wparam, lparam);
  }

  int width_, height_;
  std::vector<std::uint32_t> pixels_;
  HWND hwnd_ = nullptr;
};

// Captures until `good` holds for the capture (the window reaches the display a moment after it is painted),
// pumping this thread's messages in between. The last capture, good or not.
std::expected<std::vector<std::uint8_t>, std::string> capture_until(
    const std::function<std::expected<std::vector<std::uint8_t>, std::string>()>& take,
    const std::function<bool(const std::vector<std::uint8_t>&)>& good) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    PaintedWindow::pump();
    auto got = take();
    if (!got || good(*got) || std::chrono::steady_clock::now() > until) return got;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
}

TEST(ScreenCaptureTest, CopiesWhatTheScreenShowsAtTheArea) {
  auto capture = win32::make_screen_capture();
  // Red on the left half, blue on the right, a green top row.
  constexpr int kLeft = 300, kTop = 200, kW = 120, kH = 60;
  PaintedWindow window(kLeft, kTop, kW, kH, [](int x, int y) { return y == 0 ? kGreen : x < kW / 2 ? kRed : kBlue; });
  ASSERT_NE(window.hwnd(), nullptr);
  auto whole = capture_until([&] { return capture->copy_area(kLeft, kTop, kW, kH); },
                             [&](const auto& p) { return pixel_at(p, kW, kW - 1, kH - 1) == kBlue; });
  ASSERT_TRUE(whole.has_value()) << whole.error();
  ASSERT_EQ(whole->size(), std::size_t{kW} * kH * 4);
  struct Probe {
    int x, y;
    Bgr colour;
  };
  for (const Probe& at : {Probe{0, 0, kGreen}, Probe{kW - 1, 0, kGreen}, Probe{0, 1, kRed}, Probe{kW / 2 - 1, kH - 1, kRed},
                          Probe{kW / 2, 1, kBlue}, Probe{kW - 1, kH - 1, kBlue}, Probe{0, kH - 1, kRed}})
    EXPECT_EQ(pixel_at(*whole, kW, at.x, at.y), at.colour) << "at " << at.x << "," << at.y << ": "
                                                           << shown(pixel_at(*whole, kW, at.x, at.y));

  // A smaller area starts where it is asked to: 4 red columns, then 4 blue ones, on the second row.
  auto part = capture->copy_area(kLeft + kW / 2 - 4, kTop + 1, 8, 2);
  ASSERT_TRUE(part.has_value()) << part.error();
  ASSERT_EQ(part->size(), 8u * 2 * 4);
  for (int x = 0; x < 8; ++x) EXPECT_EQ(pixel_at(*part, 8, x, 0), x < 4 ? kRed : kBlue) << "column " << x;
}

TEST(ScreenCaptureTest, AreaOffEveryMonitorReadsBlack) {
  auto capture = win32::make_screen_capture();
  // A white window in the screen's top-left corner, captured from up and left of the screen.
  PaintedWindow window(0, 0, 40, 40, [](int, int) { return kWhite; });
  ASSERT_NE(window.hwnd(), nullptr);
  auto got = capture_until([&] { return capture->copy_area(-20, -20, 40, 40); },
                           [](const auto& p) { return pixel_at(p, 40, 39, 39) == kWhite; });
  ASSERT_TRUE(got.has_value()) << got.error();
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const Bgr expected = x >= 20 && y >= 20 ? kWhite : kBlack;
      ASSERT_EQ(pixel_at(*got, 40, x, y), expected) << "at " << x << "," << y;
    }

  // Shrunk to half, the same: the on-screen quarter lands on the output's own quarter.
  auto half = capture->scaled_area(-20, -20, 40, 40, 20, 20);
  ASSERT_TRUE(half.has_value()) << half.error();
  for (int y = 0; y < 20; ++y)
    for (int x = 0; x < 20; ++x) {
      const Bgr expected = x >= 10 && y >= 10 ? kWhite : kBlack;
      ASSERT_EQ(pixel_at(*half, 20, x, y), expected) << "at " << x << "," << y << " of the half-size capture";
    }

  const int beyond = ::GetSystemMetrics(SM_XVIRTUALSCREEN) + ::GetSystemMetrics(SM_CXVIRTUALSCREEN) + 1000;
  auto away = capture->copy_area(beyond, 0, 16, 8);
  ASSERT_TRUE(away.has_value()) << away.error();
  EXPECT_EQ(*away, std::vector<std::uint8_t>(16 * 8 * 4, 0));
  auto away_scaled = capture->scaled_area(beyond, 0, 16, 8, 4, 2);
  ASSERT_TRUE(away_scaled.has_value()) << away_scaled.error();
  EXPECT_EQ(*away_scaled, std::vector<std::uint8_t>(4 * 2 * 4, 0));
}

TEST(ScreenCaptureTest, ScaledCaptureAveragesWhatEachPixelCovers) {
  auto capture = win32::make_screen_capture();
  // The left half a one-pixel black and white checkerboard, the right half green.
  constexpr int kLeft = 500, kTop = 400, kSize = 64;
  PaintedWindow window(kLeft, kTop, kSize, kSize, [](int x, int y) {
    return x >= kSize / 2 ? kGreen : (x + y) % 2 == 0 ? kWhite : kBlack;
  });
  ASSERT_NE(window.hwnd(), nullptr);
  // Wait for the window at full size first, so that the scaled capture sees it whole.
  auto full = capture_until([&] { return capture->copy_area(kLeft, kTop, kSize, kSize); },
                            [](const auto& p) { return pixel_at(p, kSize, kSize - 1, kSize - 1) == kGreen; });
  ASSERT_TRUE(full.has_value()) << full.error();

  constexpr int kOut = kSize / 2;
  auto half = capture->scaled_area(kLeft, kTop, kSize, kSize, kOut, kOut);
  ASSERT_TRUE(half.has_value()) << half.error();
  ASSERT_EQ(half->size(), std::size_t{kOut} * kOut * 4);
  int grey = 0, extreme = 0;
  for (int y = 1; y < kOut - 1; ++y)
    for (int x = 1; x < kOut / 2 - 1; ++x) {
      const Bgr c = pixel_at(*half, kOut, x, y);
      if (c.r >= 96 && c.r <= 160 && c.g >= 96 && c.g <= 160 && c.b >= 96 && c.b <= 160) ++grey;
      if (c == kBlack || c == kWhite) ++extreme;
    }
  for (int y = 1; y < kOut - 1; ++y)
    for (int x = kOut / 2 + 1; x < kOut - 1; ++x)
      EXPECT_EQ(pixel_at(*half, kOut, x, y), kGreen) << "at " << x << "," << y;
  const int cells = (kOut - 2) * (kOut / 2 - 2);
  if (win32_test::under_wine() && extreme == cells)
    GTEST_SKIP() << "this Wine's StretchBlt ignores HALFTONE: each output pixel is one source pixel";
  EXPECT_EQ(grey, cells) << extreme << " of " << cells << " pixels kept a single source pixel: no averaging";
}

TEST(ScreenCaptureTest, EmptySizesFailAtTheBitmap) {
  auto capture = win32::make_screen_capture();
  EXPECT_EQ(error_of(capture->copy_area(0, 0, 0, 10)), "CreateCompatibleBitmap failed");
  EXPECT_EQ(error_of(capture->copy_area(0, 0, 10, -1)), "CreateCompatibleBitmap failed");
  EXPECT_EQ(error_of(capture->scaled_area(0, 0, 10, 10, 0, 5)), "CreateCompatibleBitmap failed");
  EXPECT_EQ(error_of(capture->scaled_area(0, 0, 0, 10, 5, 5)), "StretchBlt failed");
}

// More captures, good and failing, than a process may hold GDI objects (10,000 on Windows, 65,536 under
// Wine): one object kept per capture would make the later ones fail.
TEST(ScreenCaptureTest, EveryPathReleasesWhatItTook) {
  auto capture = win32::make_screen_capture();
  const DWORD before = ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS);
  constexpr int kRounds = 70000;
  for (int i = 0; i < kRounds; ++i) {
    std::string error;
    switch (i % 4) {
      case 0: error = error_of(capture->copy_area(0, 0, 4, 4)); break;
      case 1: error = error_of(capture->scaled_area(0, 0, 8, 8, 2, 2)); break;
      case 2: error = error_of(capture->copy_area(0, 0, 0, 4)) == "CreateCompatibleBitmap failed" ? "" : "wrong"; break;
      default: error = error_of(capture->scaled_area(0, 0, 0, 8, 2, 2)) == "StretchBlt failed" ? "" : "wrong"; break;
    }
    ASSERT_EQ(error, "") << "capture " << i;
  }
  const DWORD after = ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS);
  EXPECT_EQ(after, before);
}

}  // namespace
}  // namespace ostrel::platform
