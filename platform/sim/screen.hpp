#pragma once
// The stand-in screen: a picture composed from the desktop's windows, read by screen captures. Other programs'
// windows are painted bottom to top, each with the PNG the scene names as its content or plainly with its UI
// Automation elements; the program's own windows show their last presented frame unless their display
// affinity excludes them from capture.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen_capture.hpp"

namespace ostrel::platform::sim {

class SimWindowing;
class SimAutomation;
class SimOverlay;

class SimScreen : public ScreenCapture {
 public:
  // The desktop's background, 0xRRGGBB.
  static constexpr std::uint32_t kBackground = 0x2B4F6E;
  static constexpr std::uint32_t kWindowFill = 0xF3F1EC;
  static constexpr std::uint32_t kTitleBar = 0x3B6EA8;
  static constexpr std::uint32_t kElementFill = 0xD9D4CA;
  static constexpr std::uint32_t kElementEdge = 0x5A554C;
  static constexpr std::int32_t kTitleHeight = 24;

  SimScreen(std::shared_ptr<SimWindowing> windowing, std::shared_ptr<SimAutomation> automation,
            std::shared_ptr<SimOverlay> overlay);

  std::expected<std::vector<std::uint8_t>, std::string> copy_area(std::int32_t left, std::int32_t top,
                                                                  std::int32_t width, std::int32_t height) override;

  // The next captures fail with this step's text ("BitBlt failed", ...) until cleared.
  void fail_with(std::optional<std::string> step);
  int copies() const;

 private:
  std::shared_ptr<SimWindowing> windowing_;
  std::shared_ptr<SimAutomation> automation_;
  std::shared_ptr<SimOverlay> overlay_;
  mutable std::mutex mu_;
  std::optional<std::string> failing_;
  int copies_ = 0;
};

}  // namespace ostrel::platform::sim
