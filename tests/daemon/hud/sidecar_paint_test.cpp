#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/hud/sidecar_backend.hpp"

namespace ostrel::hud::sidecar {
namespace {

SidecarModel with_turns(SidecarModel m, int count) {
  for (int i = 1; i <= count; ++i)
    m.turns.push_back({fmt::format("question number {} about the spreadsheet", i),
                       fmt::format("Answer {}: open the Insert tab and pick PivotTable from the ribbon.", i)});
  return m;
}

std::vector<std::string> plan_of(int n) {
  std::vector<std::string> items;
  for (int i = 1; i <= n; ++i) items.push_back(fmt::format("plan item {}", i));
  return items;
}

class SidecarPaint : public testing::SimTest {
 protected:
  ~SidecarPaint() override {
    for (auto& s : surfaces) desktop->overlay->release_surface(s.id);
  }

  const OverlaySurface& surface(std::int32_t w, std::int32_t h) {
    auto s = make_panel_surface(w, h);
    EXPECT_TRUE(s.has_value());
    surfaces.push_back(std::move(*s));
    return surfaces.back();
  }
  PanelLayout draw(const OverlaySurface& s, const SidecarModel& m) { return render(*desktop->overlay, s, m); }
  TextCanvas text_on(const OverlaySurface& s) { return {*desktop->overlay, s, {10, 10, s.width - 10, s.height - 10}}; }
  static std::uint32_t at(const OverlaySurface& s, std::int32_t x, std::int32_t y) {
    return s.pixels[static_cast<std::size_t>(y) * s.width + x];
  }
  static void picture(const char* name, const OverlaySurface& s) {
    EXPECT_FALSE(testing::write_png(name, s.span(), s.width, s.height).empty()) << name;
  }
  // The premultiplied form holds everywhere: no colour channel above the alpha.
  static void expect_premultiplied(const OverlaySurface& s) {
    std::size_t bad = 0;
    for (std::uint32_t p : s.span()) {
      const std::uint32_t a = p >> 24;
      if (((p >> 16) & 0xFF) > a || ((p >> 8) & 0xFF) > a || (p & 0xFF) > a) ++bad;
    }
    EXPECT_EQ(bad, 0u) << "pixels whose colour exceeds their alpha";
  }

  std::deque<OverlaySurface> surfaces;
};

// Values worked out by hand from the card's shapes: shadows, card, highlight, border, divider and footer box,
// composited in that order, at spots no text reaches.
TEST_F(SidecarPaint, CardShapesAtKnownPixels) {
  const auto& s = surface(420, 600);
  const PanelLayout layout = draw(s, {});
  struct Spot {
    const char* what;
    std::int32_t x, y;
    std::uint32_t pixel;
  } spots[] = {
      {"outside every shape", 0, 0, 0x00000000},
      {"outer shadow's corner only", 5, 5, 0x04000000},
      {"both shadows' corners", 9, 9, 0x18000000},
      {"card edge under the border", 10, 300, 0xAF9D988E},
      {"card's first full column under the border", 11, 300, 0xFBE6DFD2},
      {"card inside", 12, 300, 0xFAEFEAE1},
      {"card inside, far right", 407, 300, 0xFAEFEAE1},
      {"header divider over the highlight", 100, 62, 0xFDE8E0D3},
      {"footer box", 19, 570, 0xFEF9F6EE},
      {"below the card, away from its corners: no shadow", 200, 595, 0x00000000},
  };
  for (const auto& spot : spots) {
    SCOPED_TRACE(spot.what);
    EXPECT_EQ(at(s, spot.x, spot.y), spot.pixel) << fmt::format("{:#010x} at ({}, {})", at(s, spot.x, spot.y),
                                                                 spot.x, spot.y);
  }
  // The card is symmetric left to right wherever no text is drawn (the rows below the footer's contents).
  for (std::int32_t y = 575; y < 600; ++y)
    for (std::int32_t x = 0; x < 210; ++x) ASSERT_EQ(at(s, x, y), at(s, 419 - x, y)) << x << "," << y;
  // The footer's top divider lies one row above the box.
  EXPECT_EQ(at(s, 100, layout.footer_top - 1) >> 24, 0xFDu);
  expect_premultiplied(s);
  picture("sidecar_idle", s);
}

TEST_F(SidecarPaint, ButtonsAreOpaqueTextCellsWherePaintPutsThem) {
  const auto& s = surface(420, 600);
  draw(s, {});
  const ButtonRects b = buttons_for_width(420);
  EXPECT_EQ(b.copy, (platform::Rect{308, 25, 332, 47}));
  EXPECT_EQ(b.reset, (platform::Rect{338, 25, 362, 47}));
  EXPECT_EQ(b.close, (platform::Rect{368, 25, 392, 47}));
  for (const auto& r : {b.copy, b.reset, b.close}) {
    for (std::int32_t y = r.top; y < r.bottom; ++y)
      for (std::int32_t x = r.left; x < r.right; ++x) ASSERT_EQ(at(s, x, y) >> 24, 0xFFu) << x << "," << y;
    // The glyph starts at the left edge; the top-right corner of the cell is the card and highlight only.
    EXPECT_EQ(at(s, r.right - 1, r.top), 0xFFF0EBE2u);
  }
  // Between two buttons the card keeps its own alpha.
  EXPECT_EQ(at(s, 335, 30), 0xFAF0EBE2u);
}

TEST_F(SidecarPaint, IdleHintSitsBetweenTheHeaderAndTheFooter) {
  std::size_t chars = 0;
  for (unsigned char c : kIdleHint) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 281u);

  const auto& s = surface(420, 600);
  SidecarModel m;
  m.plan = {"a plan alone is not shown"};
  const PanelLayout layout = draw(s, m);
  const std::int32_t ready = measure_wrapped(text_on(s), Font::Body, kReady, 336);
  EXPECT_EQ(layout.footer_top, std::max(600 - 10 - std::max(ready + 53, 90), 142));
  const std::int32_t h = measure_wrapped(text_on(s), Font::Body, kIdleHint, 356);
  EXPECT_GT(h, 0);
  EXPECT_EQ(layout.hint_height, h);
  EXPECT_EQ(layout.hint_top, 84 + std::max(0, (layout.footer_top - h - 106) / 2));
  EXPECT_EQ(layout.plan_rows, 0u);
  EXPECT_FALSE(layout.conversation_top.has_value());
}

TEST_F(SidecarPaint, PlanRowsFitTheirRoom) {
  struct Case {
    const char* name;
    int items;
    std::int32_t height;
    std::size_t rows;
    bool more;
  } cases[] = {
      {"ten items: nine and a more line", 10, 600, 9, true},
      {"exactly nine: all of them", 9, 600, 9, false},
      {"short panel: what fits, no more line", 10, 300, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& s = surface(420, c.height);
    SidecarModel m;
    m.goal = "learn pivot tables";
    m.plan = plan_of(c.items);
    m.current = 3;
    const PanelLayout layout = draw(s, m);
    const std::size_t fit = static_cast<std::size_t>((layout.footer_top - 123) / 16);
    EXPECT_EQ(layout.plan_rows, c.rows == 0 ? std::min<std::size_t>(fit, c.items) : c.rows);
    EXPECT_EQ(layout.more_line, c.more);
    const std::int32_t after_rows = 101 + 16 * static_cast<std::int32_t>(layout.plan_rows) + (c.more ? 36 : 22);
    if (after_rows < layout.footer_top - 22)
      EXPECT_EQ(layout.conversation_top, after_rows);
    else
      EXPECT_FALSE(layout.conversation_top.has_value());
  }
}

TEST_F(SidecarPaint, PlanHeadingAndStatusLabel) {
  EXPECT_EQ(plan_heading(std::nullopt), "PLAN");
  const std::string fifty(50, 'g');
  EXPECT_EQ(plan_heading(fifty), "PLAN  \u00b7  " + fifty);
  EXPECT_EQ(plan_heading(fifty + "h"), "PLAN  \u00b7  " + std::string(49, 'g') + "\u2026");
  // Characters, not bytes: fifty-one accented letters are cut the same way.
  std::string accented;
  for (int i = 0; i < 51; ++i) accented += "\u00e9";
  EXPECT_EQ(plan_heading(accented), "PLAN  \u00b7  " + accented.substr(0, 98) + "\u2026");

  SidecarModel m;
  EXPECT_EQ(status_label(m), "SIDECAR \u00b7 IDLE");
  m.goal = "g";
  EXPECT_EQ(status_label(m), "SIDECAR \u00b7 TUTOR");
  m.mode.value = PanelMode::Step{"s", StepStatus::Done};
  EXPECT_EQ(status_label(m), "SIDECAR \u00b7 TUTOR");
  m.mode.value = PanelMode::Waiting{"q?"};
  EXPECT_EQ(status_label(m), "SIDECAR \u00b7 WAITING ON YOU");
  m.goal.reset();
  EXPECT_EQ(status_label(m), "SIDECAR \u00b7 WAITING ON YOU");
}

TEST_F(SidecarPaint, ConversationKeepsItsNewestRowsInView) {
  const auto& s = surface(420, 600);
  const auto on = text_on(s);
  // Few turns: from the top of the area, one row per non-empty text, 4 pixels within a turn and 12 between.
  SidecarModel few;
  few.turns = {{"  what next?  ", "Click Insert."}, {"", "Then PivotTable."}, {"ok", ""}};
  PanelLayout layout = draw(s, few);
  ASSERT_EQ(layout.conversation_top, 84);
  ASSERT_EQ(layout.rows.size(), 4u);
  const std::vector<bool> you{true, false, false, true};
  std::int32_t top = 84 + 17;
  const std::vector<std::string> texts{"what next?", "Click Insert.", "Then PivotTable.", "ok"};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(layout.rows[i].you, you[i]) << i;
    EXPECT_EQ(layout.rows[i].height, measure_wrapped(on, Font::Body, texts[i], 420 - 128)) << i;
    EXPECT_EQ(layout.rows[i].top, top) << i;
    if (i < 3) top += layout.rows[i].height + (i == 0 ? 4 : 12);
  }
  picture("sidecar_conversation", s);

  // Many turns: the last row ends exactly at the area's bottom, the first ones start above its top.
  layout = draw(s, with_turns({}, 24));
  ASSERT_EQ(layout.rows.size(), 48u);
  const auto& last = layout.rows.back();
  EXPECT_EQ(last.top + last.height, layout.footer_top - 22);
  EXPECT_LT(layout.rows.front().top, 84 + 17);
  expect_premultiplied(s);
}

TEST_F(SidecarPaint, FooterGrowsWithTheStepUpToItsLimit) {
  const auto& s = surface(420, 600);
  const auto on = text_on(s);
  SidecarModel m;
  m.goal = "set up the printer";
  m.mode.value = PanelMode::Step{"Open Settings, then Bluetooth & devices.", StepStatus::Pending};
  PanelLayout layout = draw(s, m);
  const std::int32_t c = measure_wrapped(on, Font::Step, "Open Settings, then Bluetooth & devices.", 336 - 28);
  EXPECT_EQ(layout.footer_top, std::max(600 - 10 - std::max(c + 53, 90), 142));
  EXPECT_EQ(layout.footer_text_height, measure_wrapped(on, Font::Step, "Open Settings, then Bluetooth & devices.", 334));
  picture("sidecar_step", s);

  std::string long_step;
  for (int i = 0; i < 80; ++i) long_step += "Then click the next button on the right. ";
  m.mode.value = PanelMode::Step{long_step, StepStatus::Blocked};
  layout = draw(s, m);
  EXPECT_EQ(layout.footer_top, 142);
  EXPECT_EQ(layout.footer_text_height, 600 - 21 - (142 + 28)) << "cut at H - 21";
  expect_premultiplied(s);
}

TEST_F(SidecarPaint, QuestionWaitsOnTheUser) {
  const auto& s = surface(420, 600);
  SidecarModel m = with_turns({}, 2);
  m.goal = "learn pivot tables";
  m.plan = {"open Insert", "pick PivotTable", "drag fields", "format"};
  m.current = 1;
  m.mode.value = PanelMode::Waiting{"Do you see the Insert tab at the top of the window?"};
  const PanelLayout layout = draw(s, m);
  EXPECT_EQ(layout.plan_rows, 4u);
  EXPECT_EQ(layout.conversation_top, 101 + 4 * 16 + 22);
  EXPECT_EQ(layout.rows.size(), 4u);
  EXPECT_GT(layout.footer_text_height, 0);
  picture("sidecar_waiting", s);
}

TEST_F(SidecarPaint, GoalPlanAndConversation) {
  const auto& s = surface(420, 600);
  SidecarModel m = with_turns({}, 3);
  m.goal = "Build a pivot table that sums sales by region in this workbook";
  m.plan = plan_of(10);
  m.current = 2;
  m.mode.value = PanelMode::Step{"Click Insert, then PivotTable.", StepStatus::Done};
  const PanelLayout layout = draw(s, m);
  EXPECT_EQ(layout.plan_rows, 9u);
  EXPECT_TRUE(layout.more_line);
  picture("sidecar_goal_plan_conversation", s);
  expect_premultiplied(s);
}

// A goal too long for the panel runs past the footer; nothing of it may show outside the card, where the
// text's repair would otherwise leave an opaque strip.
TEST_F(SidecarPaint, LongGoalStaysInsideTheCard) {
  const auto& idle = surface(300, 300);
  draw(idle, {});
  const auto& s = surface(300, 300);
  SidecarModel m;
  std::string goal;
  for (int i = 0; i < 40; ++i) goal += "walk me through every menu of this application ";
  m.goal = goal;
  const PanelLayout layout = draw(s, m);
  EXPECT_GT(101 + layout.goal_height, 300) << "the goal is meant to run past the panel";
  EXPECT_FALSE(layout.conversation_top.has_value());
  for (std::int32_t y = 290; y < 300; ++y)
    for (std::int32_t x = 0; x < 300; ++x) ASSERT_EQ(at(s, x, y), at(idle, x, y)) << x << "," << y;
  for (std::int32_t y = 0; y < 300; ++y)
    for (std::int32_t x : {0, 5, 9, 290, 295, 299}) ASSERT_EQ(at(s, x, y), at(idle, x, y)) << x << "," << y;
  expect_premultiplied(s);
  picture("sidecar_long_goal", s);
}

}  // namespace
}  // namespace ostrel::hud::sidecar
