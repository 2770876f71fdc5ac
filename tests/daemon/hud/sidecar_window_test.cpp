#include <gtest/gtest.h>

#include <thread>

#include "core/log.hpp"
#include "core/text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/hud/sidecar_backend.hpp"

namespace ostrel::hud::sidecar {
namespace {

using platform::HitTest;

// What the stand-in clipboard holds as text, without the terminating zero.
std::optional<std::string> clipboard_text(const platform::sim::Desktop& desktop) {
  auto units = desktop.clipboard->units();
  if (!units) return std::nullopt;
  if (!units->empty() && units->back() == u'\0') units->pop_back();
  return text::from_utf16(*units);
}

// The panel's window procedure on the test's own thread, which holds the panel's surface as the panel's
// thread does.
class SidecarProc : public testing::SimTest {
 protected:
  SidecarProc() {
    reset_for_tests();
    RESET_SENDER.reset_for_tests();
    auto s = make_panel_surface(420, 600);
    EXPECT_TRUE(s.has_value());
    set_thread_surface(std::move(*s));
    desktop->windowing->register_class(kClassName, window_proc);
    auto hwnd = desktop->windowing->create_window({.class_name = kClassName,
                                                   .title = kTitle,
                                                   .x = 1480,
                                                   .y = 344,
                                                   .width = 420,
                                                   .height = 600});
    EXPECT_TRUE(hwnd.has_value());
    panel = hwnd.value_or(0);
  }
  ~SidecarProc() override {
    if (auto* s = thread_surface()) desktop->overlay->release_surface(s->id);
    desktop->windowing->destroy_window(panel);
    set_thread_surface(std::nullopt);
    reset_for_tests();
    RESET_SENDER.reset_for_tests();
  }
  std::intptr_t send(std::uint32_t message, std::intptr_t lparam = 0) { return window_proc(panel, message, 0, lparam); }
  std::intptr_t click(std::int32_t x, std::int32_t y) {
    return send(platform::kWmLButtonUp, platform::point_lparam(x, y));
  }
  void apply(SidecarCommand c) { apply_command(panel, std::move(c)); }

  std::uint64_t panel = 0;  // a window of the test's thread, as the panel's is of its own
  log::Capture logs;
};

TEST(SidecarHitTest, EdgesCornersCaptionAndButtons) {
  reset_for_tests();
  struct Case {
    std::int32_t x, y;
    HitTest hit;
  } before_paint[] = {
      {0, 0, HitTest::TopLeft},       {7, 7, HitTest::TopLeft},      {8, 7, HitTest::Top},
      {412, 0, HitTest::TopRight},    {411, 3, HitTest::Top},        {419, 7, HitTest::TopRight},
      {0, 592, HitTest::BottomLeft},  {7, 599, HitTest::BottomLeft}, {200, 592, HitTest::Bottom},
      {412, 599, HitTest::BottomRight}, {0, 300, HitTest::Left},     {7, 8, HitTest::Left},
      {412, 300, HitTest::Right},     {8, 8, HitTest::Caption},      {200, 65, HitTest::Caption},
      {200, 66, HitTest::Client},     {320, 30, HitTest::Caption},  // no buttons before the first paint
  };
  for (const auto& c : before_paint)
    EXPECT_EQ(hit_test(c.x, c.y, 420, 600), c.hit) << c.x << "," << c.y;
}

TEST_F(SidecarProc, ButtonsAreClientAreaOnceDrawn) {
  apply({SidecarCommand::SetGoal{"g"}});  // paints
  EXPECT_EQ(button_rects(), buttons_for_width(420));
  struct Case {
    std::int32_t x, y;
    HitTest hit;
  } cases[] = {
      {308, 25, HitTest::Client},  {331, 46, HitTest::Client},  {332, 30, HitTest::Caption}, {335, 30, HitTest::Caption},
      {338, 30, HitTest::Client},  {368, 30, HitTest::Client},  {391, 46, HitTest::Client},  {392, 46, HitTest::Caption},
      {320, 24, HitTest::Caption}, {320, 47, HitTest::Caption}, {100, 40, HitTest::Caption},
  };
  for (const auto& c : cases) EXPECT_EQ(hit_test(c.x, c.y, 420, 600), c.hit) << c.x << "," << c.y;
  // The procedure takes the point in screen coordinates, relative to the window's rectangle.
  EXPECT_EQ(send(platform::kWmNcHitTest, platform::point_lparam(1480 + 320, 344 + 30)),
            static_cast<std::intptr_t>(HitTest::Client));
  EXPECT_EQ(send(platform::kWmNcHitTest, platform::point_lparam(1480 + 100, 344 + 30)),
            static_cast<std::intptr_t>(HitTest::Caption));
  EXPECT_EQ(send(platform::kWmNcHitTest, platform::point_lparam(1899, 943)),
            static_cast<std::intptr_t>(HitTest::BottomRight));
}

TEST_F(SidecarProc, MinimumTrackingSize) {
  platform::MinMaxInfo info{100, 100};
  EXPECT_EQ(send(platform::kWmGetMinMaxInfo, reinterpret_cast<std::intptr_t>(&info)), 0);
  EXPECT_EQ(info.min_track_width, 280);
  EXPECT_EQ(info.min_track_height, 240);
}

TEST_F(SidecarProc, CopyPutsTheConversationOnTheClipboard) {
  apply({SidecarCommand::AppendTurn{" what next? ", "Click Insert."}});
  click(310, 30);
  const std::string first = "you    what next?\ntamrivo Click Insert.\n";
  EXPECT_EQ(clipboard_text(*desktop), first);
  click(320, 40);
  apply({SidecarCommand::SetGoal{"learn pivot tables \u2014 fast"}});
  const std::string second =
      "[Sidecar walkthrough \u2014 learn pivot tables \u2014 fast]\n\nyou    what next?\ntamrivo Click Insert.\n";
  click(331, 46);
  EXPECT_EQ(clipboard_text(*desktop), second);
  // Characters, not bytes: the two dashes are one character each.
  EXPECT_TRUE(logs.contains(
      fmt::format("INFO ostrel::sidecar: copied {} chars of conversation to clipboard", first.size())));
  EXPECT_TRUE(logs.contains(
      fmt::format("INFO ostrel::sidecar: copied {} chars of conversation to clipboard", second.size() - 4)));

  // Another program holds the clipboard: the copy only logs why.
  desktop->clipboard->set_busy(true);
  click(320, 40);
  EXPECT_TRUE(logs.contains("WARN ostrel::sidecar: copy-to-clipboard failed: Access is denied. (0x80070005)"))
      << ::testing::PrintToString(logs.lines());
  desktop->clipboard->set_busy(false);
  // A click beside the buttons copies nothing.
  desktop->clipboard->clear();
  click(335, 30);
  click(307, 30);
  EXPECT_EQ(desktop->clipboard->units(), std::nullopt);
}

TEST_F(SidecarProc, ResetAsksTheSessionDriverAndLeavesThePanelAlone) {
  apply({SidecarCommand::SetGoal{"g"}});
  const SidecarModel before = model_copy();
  click(340, 30);
  EXPECT_TRUE(logs.contains("WARN ostrel::sidecar: Reset button clicked but no reset sender installed"));

  auto resets = kit::Channel<bool>::unbounded();
  RESET_SENDER.set(resets);
  logs.clear();
  click(361, 46);
  EXPECT_TRUE(resets->try_recv().has_value());
  EXPECT_FALSE(resets->try_recv().has_value()) << "exactly one request";
  EXPECT_FALSE(logs.contains("Reset button clicked"));

  resets->close();  // the session driver has ended
  click(340, 30);
  EXPECT_TRUE(logs.contains("WARN ostrel::sidecar: Reset button clicked but no reset sender installed"));
  EXPECT_EQ(model_copy(), before);
}

TEST_F(SidecarProc, ResizeReplacesTheSurfaceAtTheEndOfAMove) {
  apply({SidecarCommand::SetGoal{"learn pivot tables"}});
  const auto first = thread_surface()->id;

  // A move that keeps the size: nothing to do.
  desktop->windowing->move_window(panel, {100, 100, 520, 700});
  EXPECT_EQ(send(platform::kWmExitSizeMove), 0);
  EXPECT_EQ(thread_surface()->width, 420);

  // Narrower and shorter: a new bitmap for the same device context, the new size everywhere.
  desktop->windowing->move_window(panel, {100, 100, 400, 500});
  EXPECT_EQ(send(platform::kWmExitSizeMove), 0);
  const OverlaySurface* s = thread_surface();
  EXPECT_EQ(s->id, first);
  EXPECT_EQ(s->width, 300);
  EXPECT_EQ(s->height, 400);
  EXPECT_EQ(desktop->overlay->pixels(s->id), s->pixels);
  EXPECT_EQ(panel_size().width.load(), 300);
  EXPECT_EQ(panel_size().height.load(), 400);
  EXPECT_EQ(button_rects(), buttons_for_width(300)) << "repainted at the new size";
  EXPECT_NE(s->pixels[200 * 300 + 12], 0u) << "the card is drawn";
  testing::write_png("sidecar_resized_narrow", s->span(), s->width, s->height);

  // Below the minimum (the system would not allow it): the minimum.
  desktop->windowing->move_window(panel, {0, 0, 200, 100});
  send(platform::kWmExitSizeMove);
  EXPECT_EQ(thread_surface()->width, 280);
  EXPECT_EQ(thread_surface()->height, 240);
}

TEST_F(SidecarProc, FailedResizeKeepsTheOldSurface) {
  apply({SidecarCommand::SetGoal{"g"}});
  const std::vector<std::uint32_t> picture(thread_surface()->span().begin(), thread_surface()->span().end());
  desktop->overlay->fail_bitmaps(8);  // ERROR_NOT_ENOUGH_MEMORY
  desktop->windowing->move_window(panel, {0, 0, 500, 700});
  EXPECT_EQ(send(platform::kWmExitSizeMove), 0);
  EXPECT_TRUE(logs.contains("WARN ostrel::sidecar: DIB resize to 500\u00d7700 failed: ")) << ::testing::PrintToString(logs.lines());
  const OverlaySurface* s = thread_surface();
  EXPECT_EQ(s->width, 420);
  EXPECT_EQ(s->height, 600);
  EXPECT_EQ(panel_size().width.load(), 420);
  EXPECT_EQ(panel_size().height.load(), 600);
  EXPECT_TRUE(std::equal(picture.begin(), picture.end(), s->span().begin())) << "not repainted";
  apply({SidecarCommand::SetStep{"still paints", StepStatus::Pending}});
  EXPECT_EQ(button_rects(), buttons_for_width(420));

  // The next resize tries again (the paint above gave the window the surface's size back, as presenting a
  // layered window does).
  desktop->overlay->fail_bitmaps(std::nullopt);
  desktop->windowing->move_window(panel, {0, 0, 500, 700});
  send(platform::kWmExitSizeMove);
  EXPECT_EQ(thread_surface()->width, 500);
  EXPECT_EQ(panel_size().height.load(), 700);
}

TEST_F(SidecarProc, CommandsArriveBoxed) {
  const auto ticket = overlay::file_boxed(panel, SidecarCommand{SidecarCommand::SetGoal{"boxed"}});
  EXPECT_EQ(window_proc(panel, platform::kWmCommand, 0, static_cast<std::intptr_t>(ticket)), 0);
  EXPECT_EQ(model_copy().goal, "boxed");
  EXPECT_EQ(send(platform::kWmCommand, 0), 0);  // a null box changes nothing
  EXPECT_EQ(model_copy().goal, "boxed");
}

TEST_F(SidecarProc, VisibilityFollowsTheCommands) {
  auto presents = [&] { return desktop->overlay->presents(panel); };
  auto visible = [&] { return desktop->windowing->is_visible(panel); };
  // A command that changes the model repaints a hidden panel and leaves it hidden.
  apply({SidecarCommand::SetGoal{"learn pivot tables"}});
  EXPECT_EQ(presents(), 1u);
  EXPECT_FALSE(visible());
  apply({SidecarCommand::Toggle{}});
  EXPECT_TRUE(visible());
  EXPECT_EQ(presents(), 2u) << "shown from hidden: repainted";
  apply({SidecarCommand::Toggle{}});
  EXPECT_FALSE(visible());
  EXPECT_EQ(presents(), 2u) << "hiding paints nothing";
  apply({SidecarCommand::Hide{}});
  EXPECT_FALSE(visible());
  apply({SidecarCommand::Show{}});
  apply({SidecarCommand::Show{}});
  EXPECT_TRUE(visible());
  EXPECT_EQ(presents(), 4u) << "a second show only repaints";
  EXPECT_EQ(desktop->windowing->own_window(panel)->shows, 3);

  // Reset empties the panel and hides it without a paint; the next show draws the idle panel.
  apply({SidecarCommand::AppendTurn{"u", "r"}});
  apply({SidecarCommand::SetPlan{{"a", "b"}, 1}});
  const auto before = presents();
  apply({SidecarCommand::Reset{}});
  EXPECT_FALSE(visible());
  EXPECT_EQ(presents(), before);
  EXPECT_EQ(model_copy(), SidecarModel{});
  apply({SidecarCommand::Show{}});
  const auto frame = desktop->overlay->last_frame(panel);
  ASSERT_TRUE(frame.has_value());
  std::vector<std::string> texts;
  for (const auto& t : frame->texts) texts.push_back(text::from_utf16(t.text).value_or(""));
  EXPECT_NE(std::find(texts.begin(), texts.end(), "SIDECAR \u00b7 IDLE"), texts.end()) << ::testing::PrintToString(texts);
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "PLAN"), texts.end());

  // The close button hides, as Hide does.
  click(370, 30);
  EXPECT_FALSE(visible());
}

// The panel's own thread: its window, its start report, commands posted from elsewhere and the user's mouse.
class SidecarThread : public testing::SimTest {
 protected:
  SidecarThread() { reset_for_tests(); }
  ~SidecarThread() override {
    if (thread_id) desktop->messages->quit_thread(*thread_id);
    if (thread.joinable()) thread.join();
    reset_for_tests();
  }
  std::expected<std::uint64_t, std::string> start() {
    thread = std::jthread([report = report] { thread_main(report); });
    std::optional<std::expected<std::uint64_t, std::string>> outcome;
    EXPECT_TRUE(testing::eventually([&] { return (outcome = report.try_recv()).has_value(); }));
    if (outcome && *outcome) {
      panel = **outcome;
      thread_id = desktop->messages->window_thread(panel);
    }
    return outcome.value_or(std::unexpected(std::string("no report")));
  }
  void post(SidecarCommand c) {
    auto handle = std::make_shared<SidecarHandle>();
    handle->window = panel;
    sidecar::post(handle, std::move(c));
    ASSERT_TRUE(desktop->messages->wait_idle(*thread_id));
  }
  platform::Rect rect() { return desktop->windowing->own_window(panel)->rect; }

  StartReport report;
  std::jthread thread;
  std::uint64_t panel = 0;
  std::optional<std::uint32_t> thread_id;
  log::Capture logs;
};

TEST_F(SidecarThread, StartsHiddenAtTheBottomRightOfTheWorkArea) {
  desktop->windowing->set_work_area(platform::Rect{0, 0, 2560, 1400});
  auto started = start();
  ASSERT_TRUE(started.has_value()) << started.error();
  const auto own = desktop->windowing->own_window(panel);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->class_name, "OstrelSidecarClass");
  EXPECT_EQ(own->title, "Tamrivo Sidecar");
  EXPECT_EQ(own->ex_style, platform::kWsExNoActivate | platform::kWsExLayered | platform::kWsExToolWindow |
                               platform::kWsExTopmost);
  EXPECT_EQ(own->style, platform::kWsPopup);
  EXPECT_EQ(own->rect, (platform::Rect{2120, 704, 2540, 1304}));
  EXPECT_FALSE(own->visible);
  EXPECT_TRUE(desktop->windowing->excluded_from_capture(panel));
  EXPECT_TRUE(own->blur_behind);
  EXPECT_EQ(desktop->overlay->live_surfaces(), 1u);
}

TEST_F(SidecarThread, WithoutAWorkAreaItStandsAt100) {
  desktop->windowing->set_work_area(std::nullopt);
  ASSERT_TRUE(start().has_value());
  EXPECT_EQ(rect(), (platform::Rect{100, 100, 520, 700}));
}

TEST_F(SidecarThread, StartFailuresAreReported) {
  desktop->overlay->fail_bitmaps(8);
  auto started = start();
  ASSERT_FALSE(started.has_value());
  EXPECT_FALSE(started.error().empty());
  EXPECT_TRUE(logs.contains("ERROR ostrel::sidecar: sidecar boot failed: " + started.error()))
      << ::testing::PrintToString(logs.lines());
  thread.join();  // the thread ends after its report
  EXPECT_EQ(desktop->overlay->live_surfaces(), 0u);
}

TEST_F(SidecarThread, FontsThatCannotBeMadeFailTheStart) {
  desktop->overlay->fail_fonts(8);
  ASSERT_FALSE(start().has_value());
  thread.join();
  EXPECT_EQ(desktop->overlay->live_surfaces(), 0u) << "the surface made before is released";
}

TEST_F(SidecarThread, TheUserDragsResizesAndClicks) {
  ASSERT_TRUE(start().has_value());
  post({SidecarCommand::SetGoal{"learn pivot tables"}});
  post({SidecarCommand::AppendTurn{"what next?", "Click Insert."}});
  post({SidecarCommand::Show{}});
  ASSERT_TRUE(desktop->windowing->is_visible(panel));
  const auto shown = desktop->overlay->presents(panel);

  // The header drags the panel; the size stays and nothing is repainted.
  platform::Rect r = rect();
  desktop->windowing->drag({r.left + 100, r.top + 30}, {r.left + 40, r.top + 10});
  EXPECT_EQ(rect(), (platform::Rect{r.left - 60, r.top - 20, r.right - 60, r.bottom - 20}));
  EXPECT_EQ(desktop->overlay->presents(panel), shown);

  // The bottom-right corner resizes it, no narrower than 280.
  r = rect();
  desktop->windowing->drag({r.right - 2, r.bottom - 2}, {r.right - 302, r.bottom - 152});
  EXPECT_EQ(rect(), (platform::Rect{r.left, r.top, r.left + 280, r.bottom - 150}));
  auto frame = desktop->overlay->last_frame(panel);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 280);
  EXPECT_EQ(frame->height, 450);
  EXPECT_EQ(panel_size().width.load(), 280);
  EXPECT_EQ(button_rects(), buttons_for_width(280));
  testing::write_png("sidecar_resized_narrow", frame->pixels, frame->width, frame->height);

  // The buttons at their new places: copy, then close.
  r = rect();
  const ButtonRects b = button_rects();
  desktop->windowing->click({r.left + b.copy.left + 4, r.top + b.copy.top + 4});
  EXPECT_EQ(clipboard_text(*desktop), "[Sidecar walkthrough \u2014 learn pivot tables]\n\nyou    what next?\ntamrivo Click Insert.\n");
  EXPECT_TRUE(desktop->windowing->is_visible(panel));
  desktop->windowing->click({r.left + b.close.left + 4, r.top + b.close.top + 4});
  EXPECT_FALSE(desktop->windowing->is_visible(panel));
  EXPECT_EQ(desktop->windowing->foreground_window(), 0u) << "the panel never takes the focus";
}

TEST_F(SidecarThread, PostsAfterTheWindowIsGoneAreDropped) {
  ASSERT_TRUE(start().has_value());
  desktop->messages->quit_thread(*thread_id);
  thread.join();
  thread_id.reset();
  auto handle = std::make_shared<SidecarHandle>();
  handle->window = panel;
  sidecar::post(handle, {SidecarCommand::SetGoal{std::string(4096, 'x')}});  // freed, not leaked
  EXPECT_FALSE(model_copy().goal.has_value());
}

}  // namespace
}  // namespace ostrel::hud::sidecar
