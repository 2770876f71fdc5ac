#pragma once
// Windows and monitors: the geometry the daemon reads of the desktop.
#include <cstdint>
#include <optional>

namespace ostrel::platform {

// A rectangle in physical screen pixels; right and bottom are exclusive, as the system reports them.
struct Rect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const Rect&) const = default;
};

// The bounding rectangle of all monitors; its origin may be negative.
struct VirtualScreen {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const VirtualScreen&) const = default;
};

class Windowing {
 public:
  virtual ~Windowing() = default;
  // Read afresh on every call (monitors come and go).
  virtual VirtualScreen virtual_screen() = 0;
  // The top-level window's rectangle; none when the handle names no window or the read fails.
  virtual std::optional<Rect> window_rect(std::uint64_t hwnd) = 0;
};

}  // namespace ostrel::platform
