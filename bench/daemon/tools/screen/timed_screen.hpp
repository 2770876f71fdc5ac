#pragma once
// The installed screen with the time its copies take added up, so a benchmark can tell the stand-in's copy from
// the program's own work.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"

namespace ostrel::bench {

class TimedScreen : public platform::ScreenCapture {
 public:
  explicit TimedScreen(std::shared_ptr<platform::ScreenCapture> inner) : inner_(std::move(inner)) {}

  // Puts a timed copy of the installed screen in its place, in a copy of the installed platform.
  static std::shared_ptr<TimedScreen> install() {
    auto p = std::make_shared<platform::Platform>(*platform::current());
    auto timed = std::make_shared<TimedScreen>(p->screen_capture);
    p->screen_capture = timed;
    platform::install(p);
    return timed;
  }

  std::expected<std::vector<std::uint8_t>, std::string> copy_area(std::int32_t left, std::int32_t top,
                                                                  std::int32_t width, std::int32_t height) override {
    const auto start = std::chrono::steady_clock::now();
    auto pixels = inner_->copy_area(left, top, width, height);
    const auto took = std::chrono::steady_clock::now() - start;
    spent_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(took).count();
    return pixels;
  }
  std::expected<std::vector<std::uint8_t>, std::string> scaled_area(std::int32_t left, std::int32_t top,
                                                                    std::int32_t width, std::int32_t height,
                                                                    std::int32_t out_width,
                                                                    std::int32_t out_height) override {
    return inner_->scaled_area(left, top, width, height, out_width, out_height);
  }
  // Spent in copies so far, on whichever thread copied.
  double seconds() const { return static_cast<double>(spent_ns_.load()) / 1e9; }

 private:
  std::shared_ptr<platform::ScreenCapture> inner_;
  std::atomic<std::int64_t> spent_ns_{0};
};

}  // namespace ostrel::bench
