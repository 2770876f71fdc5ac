// draw.stamp: the overlay's image through the clipboard into another application, with every way it can fail.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/png.hpp"
#include "tests/support/recording_clock.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/screen_draw.hpp"
#include "daemon/hud/chalk.hpp"
#include "daemon/hud/chalk_backend.hpp"

namespace ostrel::actuator::screen_draw {
namespace {

using tools::Json;
using tools::ToolError;
using Call = platform::sim::SimClipboard::Call;

const std::string kNothing =
    "draw.stamp: nothing is on the overlay to stamp \u2014 draw the figure first with the draw.* tools, then stamp it";

std::string couldnt_bring(std::string_view app) {
  return fmt::format("draw.stamp: couldn't bring \"{}\" to the foreground \u2014 open it first with app.open, then stamp",
                     app);
}

std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t{b[at + 3]} << 24);
}

// Task sleeps pass at once and are noted with the number of keys injected when they began.
class StampClock : public testing::PassingClock {
 public:
  explicit StampClock(std::function<std::size_t()> keys) : keys_(std::move(keys)) {}
  kit::Task<void> sleep(std::chrono::milliseconds ms) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.emplace_back(ms.count(), keys_());
    }
    advance(ms);
    co_return;
  }
  std::vector<std::pair<long, std::size_t>> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::function<std::size_t()> keys_;
  mutable std::mutex mu_;
  std::vector<std::pair<long, std::size_t>> sleeps_;
};

class DrawStamp : public testing::SimTest {
 protected:
  DrawStamp() {
    Json paint{{"hwnd", 0x700u}, {"pid", 70u}, {"tid", 71u}, {"image", "C:\\Windows\\System32\\mspaint.exe"},
               {"rect", {0, 0, 1200, 900}}, {"title", "Untitled - Paint"}};
    Json notes{{"hwnd", 0x710u}, {"pid", 80u}, {"tid", 81u}, {"image", "C:\\Windows\\notepad.exe"},
               {"rect", {100, 100, 900, 700}}, {"title", "Notes"}};
    desktop->apply_scene(Json{{"windows", Json::array({paint, notes})}, {"foreground", 0x710u}});
    register_tools(*registry);
  }
  ~DrawStamp() override {
    if (auto thread = hud::chalk::reset_for_tests()) desktop->messages->wait_ended(*thread);
  }

  tools::ToolResult call(const std::string& name, const Json& params) {
    tools::ToolContext ctx;
    return kit::run_sync(tools::get(*registry, name)->call(params, ctx));
  }
  void draw_figure() {
    ASSERT_TRUE(call("draw.rect", {{"x", 300}, {"y", 200}, {"width", 240}, {"height", 140}, {"color", "blue"},
                                   {"fill", true}}));
    ASSERT_TRUE(call("draw.label", {{"x", 320}, {"y", 360}, {"text", "a stamped box"}}));
  }
  std::size_t mark_count() {
    auto handle = hud::chalk::overlay_handle();
    if (!handle || !handle->started) return 0;
    std::size_t n = 0;
    EXPECT_TRUE(desktop->messages->wait_idle(handle->thread));
    EXPECT_TRUE(desktop->messages->call_on_thread(handle->thread, [&] { n = hud::chalk::backend::live_marks().size(); }));
    return n;
  }
  std::size_t keys() { return desktop->keyboard->key_inputs().size(); }

  std::shared_ptr<StampClock> clock = std::make_shared<StampClock>([this] { return keys(); });
  testing::ScopedClock scoped{clock};
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  log::Capture logs;
};

TEST_F(DrawStamp, NothingDrawnLeavesTheClipboardAlone) {
  EXPECT_EQ(call("draw.stamp", Json::object()), std::unexpected(ToolError::bad_params(kNothing)));
  EXPECT_EQ(desktop->clipboard->opens(), 0);
  EXPECT_EQ(keys(), 0u);
  // Cleared marks count as nothing too.
  draw_figure();
  ASSERT_TRUE(call("draw.clear", {{"all", true}}));
  EXPECT_EQ(call("draw.stamp", Json::object()), std::unexpected(ToolError::bad_params(kNothing)));
  EXPECT_EQ(desktop->clipboard->opens(), 0);
}

TEST_F(DrawStamp, PastesTheOverlaysBitmapIntoPaintBetweenTwoPauses) {
  draw_figure();
  auto snap = hud::chalk::request_snapshot(testing::kTestWait);
  ASSERT_TRUE(snap);
  const auto w = static_cast<std::size_t>(snap->width), h = static_cast<std::size_t>(snap->height);

  auto out = call("draw.stamp", {{"clear", false}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->summary, "Stamped the diagram into mspaint.");
  EXPECT_EQ(out->data, (Json{{"width", w}, {"height", h}, {"app", "mspaint"}}));
  EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::actuator::draw: draw.stamp {}x{} -> mspaint", w, h)));

  auto dib = desktop->clipboard->dib();
  ASSERT_TRUE(dib);
  ASSERT_EQ(dib->size(), 40 + w * h * 4);
  EXPECT_EQ(u32_at(*dib, 0), 40u);
  EXPECT_EQ(u32_at(*dib, 4), w);
  EXPECT_EQ(u32_at(*dib, 8), h);
  EXPECT_EQ(dib->at(12) | (dib->at(13) << 8), 1);   // planes
  EXPECT_EQ(dib->at(14) | (dib->at(15) << 8), 32);  // bits per pixel
  EXPECT_EQ(u32_at(*dib, 16), 0u);                  // BI_RGB
  EXPECT_EQ(u32_at(*dib, 20), w * h * 4);
  for (std::size_t at = 24; at < 40; at += 4) EXPECT_EQ(u32_at(*dib, at), 0u) << at;
  std::vector<std::uint32_t> words(w * h);
  for (std::size_t y = 0; y < h; ++y) {
    // Bottom-up: the image's top row is the last one.
    const std::uint8_t* row = dib->data() + 40 + (h - 1 - y) * w * 4;
    ASSERT_TRUE(std::equal(row, row + w * 4, snap->pixels.data() + y * w * 4)) << y;
    for (std::size_t x = 0; x < w; ++x)
      words[y * w + x] = u32_at(*dib, static_cast<std::size_t>(row - dib->data()) + x * 4);
  }
  EXPECT_FALSE(testing::write_png("draw_stamp", words, snap->width, snap->height).empty());
  EXPECT_FALSE(desktop->clipboard->held());
  EXPECT_EQ(desktop->clipboard->live_blocks(), 0u);

  EXPECT_EQ(desktop->windowing->foreground_window(), 0x700u);
  std::vector<std::uint16_t> vks;
  for (const auto& k : desktop->keyboard->key_inputs()) vks.push_back(k.vk);
  EXPECT_EQ(vks, (std::vector<std::uint16_t>{0x11, 'V', 'V', 0x11}));
  // 180 ms before Ctrl+V, 120 ms after it.
  EXPECT_EQ(clock->sleeps(), (std::vector<std::pair<long, std::size_t>>{{180, 0}, {120, 4}}));
  EXPECT_EQ(mark_count(), 2u) << "clear false keeps the marks";

  // Anything but false clears them afterwards.
  ASSERT_TRUE(call("draw.stamp", {{"clear", "no"}}));
  EXPECT_EQ(mark_count(), 0u);
  EXPECT_EQ(call("draw.stamp", Json::object()), std::unexpected(ToolError::bad_params(kNothing)));
}

TEST_F(DrawStamp, TheTargetIsAppThenTargetAppThenPaint) {
  draw_figure();
  const struct {
    Json params;
    std::optional<std::string> app;  // none: refused naming `refused`
    std::string refused;
  } cases[] = {
      {{{"targetApp", "mspaint"}}, "mspaint", ""},
      {{{"app", 5}, {"targetApp", "winword"}}, "mspaint", ""},
      {{{"app", "PAINT"}}, "PAINT", ""},
      {{{"app", "winword"}, {"targetApp", "mspaint"}}, std::nullopt, "winword"},
      // A blank name would match whatever window is in front: it counts as absent.
      {{{"app", ""}, {"targetApp", "winword"}}, std::nullopt, "winword"},
      {{{"app", "  "}, {"targetApp", ""}}, "mspaint", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    desktop->windowing->switch_foreground(0x710);
    desktop->clipboard->clear();
    const std::size_t before = keys();
    Json params = c.params;
    params["clear"] = false;
    auto out = call("draw.stamp", params);
    if (c.app) {
      ASSERT_TRUE(out) << out.error().text();
      EXPECT_EQ(out->data["app"], *c.app);
      EXPECT_EQ(keys(), before + 4);
    } else {
      EXPECT_EQ(out, std::unexpected(ToolError::bad_params(couldnt_bring(c.refused))));
      EXPECT_EQ(keys(), before);
      EXPECT_TRUE(desktop->clipboard->dib()) << "the image stays on the clipboard";
    }
    EXPECT_EQ(mark_count(), 2u);
  }
  // A window that will not come to the front is as good as none.
  desktop->windowing->switch_foreground(0x710);
  desktop->windowing->set_focus_policy(platform::sim::FocusPolicy::Refuse);
  EXPECT_EQ(call("draw.stamp", Json::object()), std::unexpected(ToolError::bad_params(couldnt_bring("mspaint"))));
  EXPECT_EQ(mark_count(), 2u);
}

TEST_F(DrawStamp, EachClipboardStepCanFailAndLeavesNothingBehind) {
  draw_figure();
  const std::string prefix = "draw.stamp: clipboard set failed: ";
  const struct {
    Call step;
    std::uint32_t error;
    std::string text;
  } cases[] = {
      {Call::Open, 5, "Access is denied. (0x80070005)"},
      {Call::Empty, 5, "Access is denied. (0x80070005)"},
      {Call::Alloc, 8, "Not enough memory resources are available to process this command. (0x80070008)"},
      {Call::Lock, 8, "GlobalLock returned null"},
      {Call::SetBlock, 0, "Not enough memory resources are available to process this command. (0x80070008)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    desktop->clipboard->copy_text("kept");
    desktop->clipboard->fail_call(c.step, c.error);
    EXPECT_EQ(call("draw.stamp", Json::object()), std::unexpected(ToolError::external(prefix + c.text)));
    desktop->clipboard->fail_call(c.step, std::nullopt);
    EXPECT_FALSE(desktop->clipboard->held());
    EXPECT_EQ(desktop->clipboard->live_blocks(), 0u);
    EXPECT_FALSE(desktop->clipboard->dib());
    EXPECT_EQ(keys(), 0u);
    EXPECT_EQ(desktop->windowing->foreground_window(), 0x710u);
    EXPECT_EQ(mark_count(), 2u);
  }
  desktop->clipboard->set_busy(true);
  EXPECT_EQ(call("draw.stamp", Json::object()), std::unexpected(ToolError::external(prefix + "Access is denied. (0x80070005)")));
  desktop->clipboard->set_busy(false);

  // A refused paste: the image is on the clipboard, Paint in front, the marks stay.
  desktop->keyboard->limit_key_injection(0);
  auto pasted = call("draw.stamp", Json::object());
  ASSERT_FALSE(pasted);
  EXPECT_EQ(pasted.error().kind(), ToolError::Kind::External);
  EXPECT_TRUE(pasted.error().message().starts_with("draw.stamp: paste failed: ")) << pasted.error().message();
  EXPECT_TRUE(desktop->clipboard->dib());
  EXPECT_EQ(mark_count(), 2u);
}

TEST_F(DrawStamp, TheDibOfAnImageAndImagesItRefuses) {
  hud::chalk::ChalkSnapshot snap;
  snap.width = 300;
  snap.height = 200;
  snap.pixels.resize(300 * 200 * 4);
  for (std::size_t i = 0; i < snap.pixels.size(); ++i) snap.pixels[i] = static_cast<std::uint8_t>(i / 1200);  // row
  ASSERT_TRUE(set_clipboard_dib(snap));
  auto dib = desktop->clipboard->dib();
  ASSERT_TRUE(dib);
  EXPECT_EQ(u32_at(*dib, 8), 200u);
  EXPECT_EQ(u32_at(*dib, 20), 240000u);
  EXPECT_EQ(dib->at(40), 199);        // the bottom row first
  EXPECT_EQ(dib->back(), 0);          // the top row last
  EXPECT_EQ(desktop->clipboard->formats(), std::vector{platform::ClipboardFormat::Image});

  hud::chalk::ChalkSnapshot thin = snap;
  thin.width = 0;
  EXPECT_EQ(set_clipboard_dib(thin), std::unexpected(std::string("bad image dims")));
  thin = snap;
  thin.height = 0;
  EXPECT_EQ(set_clipboard_dib(thin), std::unexpected(std::string("bad image dims")));
  thin = snap;
  thin.pixels.pop_back();
  EXPECT_EQ(set_clipboard_dib(thin), std::unexpected(std::string("image buffer too small")));
  EXPECT_EQ(desktop->clipboard->opens(), 1);
}

TEST_F(DrawStamp, AnOverlayThatCannotAnswerIsNothingToStamp) {
  draw_figure();
  auto handle = hud::chalk::overlay_handle();
  ASSERT_TRUE(handle && handle->started);

  // The query cannot be posted.
  desktop->messages->set_refusing(handle->hwnd, true);
  EXPECT_EQ(call("draw.stamp", Json::object()), std::unexpected(ToolError::bad_params(kNothing)));
  desktop->messages->set_refusing(handle->hwnd, false);

  // The overlay is busy past the 2 s of the program's clock.
  auto manual = std::make_shared<kit::ManualClock>();
  kit::set_clock(manual);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::jthread staller([&, released] {
    desktop->messages->call_on_thread(handle->thread, [&entered, released] {
      entered.set_value();
      released.wait();
    });
  });
  entered.get_future().wait();
  auto stamped = std::async(std::launch::async, [&] { return call("draw.stamp", Json::object()); });
  ASSERT_TRUE(testing::eventually([&] { return manual->has_sleeper(std::chrono::milliseconds(2000)); }));
  manual->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(stamped.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  manual->advance(std::chrono::milliseconds(1));
  EXPECT_EQ(stamped.get(), std::unexpected(ToolError::bad_params(kNothing)));
  release.set_value();
  staller.join();
  EXPECT_EQ(desktop->clipboard->opens(), 0);
  EXPECT_EQ(mark_count(), 2u);
}

TEST_F(DrawStamp, AnOverlayThatNeverStartedIsNothingToStamp) {
  desktop->windowing->refuse_windows(5);
  ASSERT_TRUE(call("draw.line", {{"from", {0, 0}}, {"to", {50, 50}}}));  // an id, but no window
  EXPECT_EQ(call("draw.stamp", Json::object()), std::unexpected(ToolError::bad_params(kNothing)));
  EXPECT_EQ(desktop->clipboard->opens(), 0);
}

}  // namespace
}  // namespace ostrel::actuator::screen_draw
