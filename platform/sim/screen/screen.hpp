#pragma once
// The stand-in screen: a picture composed from the desktop's windows, read by screen captures. Other programs'
// windows are painted bottom to top, each with the PNG the scene names as its content or plainly with its UI
// Automation elements; the program's own windows show their last presented frame unless their display
// affinity excludes them from capture.
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
  std::expected<std::vector<std::uint8_t>, std::string> scaled_area(std::int32_t left, std::int32_t top,
                                                                    std::int32_t width, std::int32_t height,
                                                                    std::int32_t out_width,
                                                                    std::int32_t out_height) override;

  // The GDI calls a capture makes; a full copy passes BitBlt, a scaled one StretchBlt.
  enum class Step { GetDC, CreateCompatibleDC, CreateCompatibleBitmap, BitBlt, StretchBlt, GetDIBits };
  // "GetDC", ... as the scene names them; nothing for an unknown name.
  static std::optional<Step> step_from_name(std::string_view name);
  // "GetDC failed", ..., "GetDIBits returned 0".
  static std::string failure_text(Step step);

  // Every capture that reaches this step fails there with its text, until cleared.
  void fail_step(std::optional<Step> step);
  // Every capture, full or scaled, fails with this text until cleared.
  void fail_with(std::optional<std::string> text);
  // Full copies asked for, failed ones included.
  int copies() const;
  // Every scaled capture asked for, failed ones included, oldest first.
  struct ScaledCopy {
    std::int32_t left, top, width, height, out_width, out_height;
    bool operator==(const ScaledCopy&) const = default;
  };
  std::vector<ScaledCopy> scaled_copies() const;

  // "screen": {"fail": "StretchBlt" or null}.
  void apply_scene(const nlohmann::json& scene);

 private:
  std::shared_ptr<SimWindowing> windowing_;
  std::shared_ptr<SimAutomation> automation_;
  std::shared_ptr<SimOverlay> overlay_;
  std::vector<std::uint32_t> compose(std::int32_t left, std::int32_t top, std::int32_t width,
                                     std::int32_t height) const;
  // The failure of the first of `steps` that is set to fail, if any.
  std::optional<std::string> failure(std::initializer_list<Step> steps) const;

  mutable std::mutex mu_;
  std::optional<std::string> failing_;
  std::optional<Step> failing_step_;
  int copies_ = 0;
  std::vector<ScaledCopy> scaled_;
};

}  // namespace ostrel::platform::sim
