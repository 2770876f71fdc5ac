// The two picture costs of every vision call: `capture_png` of a 1920 × 1080 monitor (goal: the program's share,
// from the copied pixels to the saved file, under 60 ms) and `prepare_image` of a 2560 × 1440 screenshot (goal:
// under 40 ms). The screen shows a busy desktop (lines of text-like glyphs, a photo-like area, flat panels), so
// the PNG encoder and decoder see what real screenshots give them rather than flat fills that compress to
// nothing. The stand-in screen composes its picture from the scene for every copy, which a real bit-block
// transfer does not: the capture times its copies and reports them apart (copy_s), and the program's share
// (own_s) is what remains; CopyArea shows the stand-in's copy on its own.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>

#include "bench/daemon/tools/screen/timed_screen.hpp"
#include "bench/goal.hpp"
#include "platform/platform.hpp"
#include "platform/sim/desktop.hpp"
#include "platform/sim/screen/windowing.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/image_file.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/tools/screen/vision.hpp"

namespace {

using namespace ostrel;
namespace image_file = actuator::image_file;

// A desktop-like picture: a title strip, a document of text lines, a photo with smooth colour and grain.
image_file::Rgba busy_picture(std::uint32_t w, std::uint32_t h) {
  image_file::Rgba img;
  img.width = w;
  img.height = h;
  img.px.assign(static_cast<std::size_t>(w) * h * 4, 255);
  std::uint32_t seed = 12345;
  auto next = [&seed] { return seed = seed * 1664525u + 1013904223u; };
  auto put = [&](std::uint32_t x, std::uint32_t y, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    auto* p = &img.px[(static_cast<std::size_t>(y) * w + x) * 4];
    p[0] = r;
    p[1] = g;
    p[2] = b;
  };
  const std::uint32_t photo_left = w * 3 / 5;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (y < 40) {
        put(x, y, 32, 48, static_cast<std::uint8_t>(80 + x * 60 / w));
      } else if (x >= photo_left && y < h * 2 / 3) {
        const float fx = static_cast<float>(x) / 97.0f, fy = static_cast<float>(y) / 61.0f;
        const auto grain = static_cast<int>(next() >> 28);
        put(x, y, static_cast<std::uint8_t>(110 + 80 * std::sin(fx) + grain),
            static_cast<std::uint8_t>(120 + 70 * std::cos(fy + fx / 3) + grain),
            static_cast<std::uint8_t>(100 + 60 * std::sin(fy * 1.7f) + grain));
      } else {
        put(x, y, 250, 249, 246);
      }
    }
  }
  // Text: rows of 7 × 12 glyph cells, each a random 5 × 9 pattern of dark strokes, with gaps between words.
  for (std::uint32_t line = 60; line + 12 < h; line += 18) {
    const std::uint32_t right = line < h * 2 / 3 ? photo_left - 20 : w - 20;
    for (std::uint32_t cell = 20; cell + 7 < right; cell += 7) {
      if (next() % 7 == 0) continue;  // a space
      const std::uint32_t pattern = next();
      for (std::uint32_t gy = 0; gy < 9; ++gy)
        for (std::uint32_t gx = 0; gx < 5; ++gx)
          if ((pattern >> ((gy * 5 + gx) % 31)) & 1u) put(cell + gx, line + gy, 40, 40, 48);
    }
  }
  return img;
}

struct BusyScreen {
  BusyScreen(std::int32_t w, std::int32_t h)
      : desktop(platform::sim::install_fresh()), env("USERPROFILE", profile.path().c_str()) {
    desktop->windowing->set_virtual_screen({0, 0, w, h});
    const auto content = profile.path() / "content.png";
    (void)image_file::save(busy_picture(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h) - 40), content);
    desktop->windowing->add_window({7, "Report - Editor", "Edit", {0, 0, w, h - 40}, 1234, 1});
    platform::sim::WindowLook look;
    look.content = content.string();
    desktop->windowing->set_look(7, look);
    desktop->windowing->switch_foreground(7);
    timed = bench::TimedScreen::install();
  }
  std::shared_ptr<platform::sim::Desktop> desktop;
  std::shared_ptr<bench::TimedScreen> timed;
  ostrel::testing::TempDir profile;
  ostrel::testing::ScopedEnv env;
};

void CapturePngMonitor1080p(benchmark::State& state) {
  BusyScreen screen(1920, 1080);
  const auto start = std::chrono::steady_clock::now();
  const double copied_before = screen.timed->seconds();
  for (auto _ : state) {
    auto shot = actuator::screen_capture::capture_png("monitor");
    if (!shot) state.SkipWithError(shot.error().c_str());
    benchmark::DoNotOptimize(shot);
  }
  const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double copied = screen.timed->seconds() - copied_before;
  // In seconds per capture, as the goal lines read counters.
  state.counters["copy_s"] = benchmark::Counter(copied, benchmark::Counter::kAvgIterations);
  state.counters["own_s"] = benchmark::Counter(all - copied, benchmark::Counter::kAvgIterations);
}
BENCHMARK(CapturePngMonitor1080p)->UseRealTime()->Unit(benchmark::kMillisecond);

// The stand-in's own share of the capture above.
void CopyAreaMonitor1080p(benchmark::State& state) {
  BusyScreen screen(1920, 1080);
  for (auto _ : state) {
    auto pixels = platform::screen_capture()->copy_area(0, 0, 1920, 1080);
    benchmark::DoNotOptimize(pixels);
  }
}
BENCHMARK(CopyAreaMonitor1080p)->Unit(benchmark::kMillisecond);

void PrepareImageScreenshot1440p(benchmark::State& state) {
  BusyScreen screen(2560, 1440);
  auto shot = actuator::screen_capture::capture_png("monitor");
  if (!shot) {
    state.SkipWithError(shot.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto prepared = actuator::vision::prepare_image(shot->path);
    if (!prepared) state.SkipWithError(prepared.error().message.c_str());
    benchmark::DoNotOptimize(prepared);
  }
}
BENCHMARK(PrepareImageScreenshot1440p)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(
      argc, argv,
      {
          {"capture_png of a 1080p monitor, the program's share", "CapturePngMonitor1080p/real_time", Better::Lower,
           60, kMillis, "own_s"},
          {"prepare_image of a 1440p screenshot", "PrepareImageScreenshot1440p", Better::Lower, 40, kMillis},
      });
}
