#pragma once
// The stand-in screen as the window manager holds it: the desktop's background, then other programs' shown
// windows from the bottom of the Z order to the top, each a frame with a title bar and its title.
#include <cstdint>
#include <vector>

namespace ostrel::platform::sim {

class SimWindowing;

struct ScreenPicture {
  std::int32_t left = 0;  // the virtual screen's origin
  std::int32_t top = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::vector<std::uint32_t> pixels;  // 0xAARRGGBB, opaque, row 0 on top
};

inline constexpr std::uint32_t kScreenBackground = 0xFF2B4F6E;
inline constexpr std::uint32_t kFrameFill = 0xFFF3F1EC;
inline constexpr std::uint32_t kFrameEdge = 0xFF5A554C;
inline constexpr std::uint32_t kTitleBar = 0xFF3B6EA8;
inline constexpr std::int32_t kTitleBarHeight = 28;

// Hidden, cloaked and minimised windows are not painted.
ScreenPicture paint_window_frames(SimWindowing& windowing);

}  // namespace ostrel::platform::sim
