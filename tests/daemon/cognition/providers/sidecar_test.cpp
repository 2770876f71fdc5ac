#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/providers/sidecar.hpp"

namespace ostrel::context_providers::sidecar {
namespace {

const std::string kGuideClosing =
    "You are a CONVERSATIONAL guide. The user performs every action; you say what to do next in ONE short sentence. "
    "Use the OCR'd text silently to know where the user is — never announce that you read the screen. Point at "
    "something (`vision_find`, then `screen_point_park`) only when the user explicitly asks where it is.\n"
    "QUOTE-DON'T-INVENT: a label you tell the user to click must appear verbatim in the OCR excerpt or in a recent "
    "`vision_see` / `vision_list_buttons` reply; if it does not, call `vision_list_buttons` first.\n"
    "CONFIRM-BEFORE-INSTRUCT: when you are unsure what the screen shows, ask with `sidecar.ask` instead of "
    "guessing; a question that takes a single step is answered directly.";

TutorView walkthrough(std::uint64_t cursor, std::uint32_t turns) {
  TutorView v;
  v.goal = "Set up Stripe in Lovable";
  v.kind = WalkthroughKind::ScreenWalkthrough;
  v.plan = {"Open project settings", "Find Integrations", "Click Stripe", "Paste the key", "Test a payment"};
  v.current_index = cursor;
  v.turns_without_advance = turns;
  return v;
}

TEST(SidecarBody, WalkthroughGolden) {
  auto v = walkthrough(2, 3);
  v.step_log = {{"Opened settings", StepStatus::Done},    {"Looked for integrations", StepStatus::Done},
                {"Scrolled down", StepStatus::Pending},   {"Clicked Integrations", StepStatus::Done},
                {"Stripe tile missing", StepStatus::Blocked}, {"Try the search box", StepStatus::Pending}};
  v.last_screenshot = std::filesystem::path("/p/.ostrel/screens/shot-1.png");
  const std::string expected =
      "Sidecar walkthrough ACTIVE — anchor every turn to the plan below.\n"
      "Goal: Set up Stripe in Lovable\n"
      "\n"
      "PLAN (anchor your guidance to this — every turn references it):\n"
      "  1. ✓ Open project settings\n"
      "  2. ✓ Find Integrations\n"
      "  3. → Click Stripe    ← CURRENT\n"
      "  4.   Paste the key\n"
      "  5.   Test a payment\n"
      "The plan is a HYPOTHESIS from training data; the live screen is ground truth. If on-screen content doesn't "
      "match step 3, decide which: the user wandered onto a distractor (steer back) OR the plan's target doesn't "
      "exist in this app (the PLAN is wrong → call sidecar.replan). When step 3 is genuinely done, call "
      "sidecar.advance.\n"
      "⚠ STUCK: you've been on step 3 for 3 turns without advancing. The plan is probably WRONG for this app — stop "
      "hunting the screen. Either call sidecar.replan, or call sidecar.ask to ask the user how THIS tool exposes the "
      "feature (e.g. \"does this app have an AI chat or a connect button for it?\").\n"
      "\n"
      "Recent recorded steps: 6\n"
      "  3. [·] Scrolled down\n"
      "  4. [✓] Clicked Integrations\n"
      "  5. [!] Stripe tile missing\n"
      "  6. [·] Try the search box\n"
      "Latest screenshot: /p/.ostrel/screens/shot-1.png (foreground capture).\n"
      "OCR'd text on screen (truncated to 800 chars):\n"
      "Integrations\nSearch\n"
      "\n" +
      kGuideClosing;
  EXPECT_EQ(active_body(v, std::string("Integrations\nSearch")), expected);
}

struct StuckCase {
  WalkthroughKind kind;
  std::uint64_t cursor;
  std::uint32_t turns;
  bool stuck;
};

TEST(SidecarBody, StuckLineOnlyForAWalkthroughInsideItsPlan) {
  for (const auto& c : std::vector<StuckCase>{{WalkthroughKind::ScreenWalkthrough, 2, 3, true},
                                              {WalkthroughKind::ScreenWalkthrough, 2, 2, false},
                                              {WalkthroughKind::ScreenWalkthrough, 5, 9, false},
                                              {WalkthroughKind::SkillCurriculum, 2, 9, false},
                                              {WalkthroughKind::Advisory, 2, 9, false}}) {
    auto v = walkthrough(c.cursor, c.turns);
    v.kind = c.kind;
    EXPECT_EQ(active_body(v, std::nullopt).find("⚠ STUCK") != std::string::npos, c.stuck)
        << static_cast<int>(c.kind) << " cursor " << c.cursor << " turns " << c.turns;
  }
}

TEST(SidecarBody, LessonAndAdvisoryTextsNoPlanAndNoScreenshot) {
  TutorView lesson;
  lesson.goal = "Learn Blender";
  lesson.kind = WalkthroughKind::SkillCurriculum;
  lesson.plan = {"Viewport", "Modes"};
  lesson.current_index = 1;
  const auto body = active_body(lesson, std::nullopt);
  EXPECT_TRUE(body.starts_with("Sidecar lesson ACTIVE — you are TEACHING this skill. The plan below is your "
                               "curriculum.\nGoal: Learn Blender\n\nCURRICULUM (teach the current module; advance "
                               "when the user has it):\n  1. ✓ Viewport\n  2. → Modes    ← CURRENT\nTeach module 2:"));
  EXPECT_NE(body.find("\nRecent recorded steps: 0\n\nYou are a TEACHER."), std::string::npos);
  EXPECT_EQ(body.find("Latest screenshot"), std::string::npos);
  EXPECT_FALSE(body.ends_with("\n"));

  TutorView advice;
  advice.goal = "File my taxes";
  advice.kind = WalkthroughKind::Advisory;
  const auto a = active_body(advice, std::nullopt);
  EXPECT_TRUE(a.starts_with("Sidecar advisory ACTIVE — you are ADVISING (no screen). The plan below is the set of "
                            "considerations to cover.\nGoal: File my taxes\n\n⚠ NO OUTLINE YET. Your next call MUST be "
                            "`sidecar.plan`"));
  EXPECT_NE(a.find("\nYou are an ADVISOR."), std::string::npos);

  // A screenshot whose text could not be read keeps its own line only.
  auto v = walkthrough(0, 0);
  v.last_screenshot = std::filesystem::path("/s.png");
  const auto w = active_body(v, std::nullopt);
  EXPECT_NE(w.find("Latest screenshot: /s.png (foreground capture).\n\nYou are a CONVERSATIONAL guide."),
            std::string::npos);
  EXPECT_EQ(w.find("OCR'd text on screen"), std::string::npos);
}

TEST(SidecarText, ClipCharsCountsCharactersNotBytes) {
  EXPECT_EQ(clip_chars("abc", 3), "abc");
  EXPECT_EQ(clip_chars("abcd", 3), "ab…");
  EXPECT_EQ(clip_chars("ééé", 3), "ééé");
  EXPECT_EQ(clip_chars("éééé", 3), "éé…");
  EXPECT_EQ(clip_chars(std::string(201, 'g'), 200), std::string(199, 'g') + "…");
  EXPECT_EQ(clip_chars("", 5), "");
}

TEST(SidecarText, RecallAges) {
  const std::vector<std::pair<std::uint64_t, const char*>> cases = {
      {0, "moments ago"},          {59'999, "moments ago"},      {60'000, "1 minute ago"},
      {119'999, "1 minute ago"},   {120'000, "2 minutes ago"},   {3'599'999, "59 minutes ago"},
      {3'600'000, "1 hour ago"},   {7'199'999, "1 hour ago"},    {7'200'000, "2 hours ago"},
  };
  for (const auto& [age, text] : cases) EXPECT_EQ(recall_age_text(age), text) << age;
}

class SidecarOcr : public testing::SimTest {
 protected:
  SidecarOcr() {
    kit::set_clock(clock);
    shot = profile_dir.path() / "shot.png";
  }
  ~SidecarOcr() override { kit::set_clock(kit::system_clock()); }

  SidecarProvider provider_with(TutorView v) {
    return SidecarProvider(nullptr, [v] { return std::optional<TutorView>(v); });
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::filesystem::path shot;
};

TEST_F(SidecarOcr, ReadsTheScreenshotAndClipsTo800Characters) {
  auto v = walkthrough(0, 0);
  v.last_screenshot = shot;
  auto provider = provider_with(v);

  desktop->ocr->set_text(shot, std::string(801, 'x'));
  auto s = kit::run_sync(provider.gather(true));
  EXPECT_NE(s.body.find("OCR'd text on screen (truncated to 800 chars):\n" + std::string(799, 'x') + "…\n"),
            std::string::npos);
  EXPECT_EQ(s.name, "sidecar");
  EXPECT_EQ(s.budget, 2048u);
  EXPECT_EQ(s.priority, 1);

  desktop->ocr->set_text(shot, std::string(800, 'y'));
  EXPECT_NE(kit::run_sync(provider.gather(true)).body.find("\n" + std::string(800, 'y') + "\n"), std::string::npos);

  // A failed or empty read drops only the OCR line.
  for (bool failing : {true, false}) {
    if (failing) desktop->ocr->set_error(shot, "decoder failed"); else desktop->ocr->set_text(shot, "");
    auto body = kit::run_sync(provider.gather(true)).body;
    EXPECT_NE(body.find("Latest screenshot: " + shot.string()), std::string::npos);
    EXPECT_EQ(body.find("OCR'd text on screen"), std::string::npos);
  }
}

TEST_F(SidecarOcr, SlowRecognitionIsSkippedAfter350Milliseconds) {
  auto v = walkthrough(0, 0);
  v.last_screenshot = shot;
  auto provider = provider_with(v);
  desktop->ocr->set_text(shot, "late text");
  desktop->ocr->hold();
  log::Capture logs;

  auto pending = std::async(std::launch::async, [&] { return kit::run_sync(provider.gather(false)); });
  // Wait until the provider is waiting on the clock, then let 349 ms pass (nothing), then the 350th.
  while (clock->sleepers() == 0 || desktop->ocr->calls() == 0) std::this_thread::yield();
  clock->advance(std::chrono::milliseconds(349));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto s = pending.get();
  desktop->ocr->release();

  EXPECT_NE(s.body.find("Latest screenshot: "), std::string::npos);
  EXPECT_EQ(s.body.find("late text"), std::string::npos);
  EXPECT_TRUE(logs.contains("WARN ostrel::sidecar: OCR exceeded 350ms — skipping for this turn"));
}

}  // namespace
}  // namespace ostrel::context_providers::sidecar
