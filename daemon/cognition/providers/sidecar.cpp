#include "daemon/cognition/providers/sidecar.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/bounded_json.hpp"
#include "core/kit/clock.hpp"
#include "core/text.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace ostrel::context_providers::sidecar {

namespace {
constexpr std::int64_t kRecallWindowMs = 86'400'000;
constexpr std::uint32_t kRecallRows = 20;
constexpr std::size_t kOcrChars = 800;

struct KindTexts {
  std::string_view header;
  std::string_view plan_header;
  std::string_view no_plan;
  std::string_view closing;
};

constexpr KindTexts kWalkthrough{
    "Sidecar walkthrough ACTIVE — anchor every turn to the plan below.\n",
    "PLAN (anchor your guidance to this — every turn references it):",
    "⚠ NO PLAN YET. Your next call MUST be `sidecar.plan` with the 4–8 canonical steps to accomplish this goal — "
    "write them from your training-data knowledge BEFORE looking at the screen. First, though: is there a faster "
    "NATIVE path (the app's own AI chat / a one-click connect / a setup wizard)? If so, make that step 1 instead of "
    "a menu crawl.",
    "You are a CONVERSATIONAL guide. The user performs every action; you say what to do next in ONE short "
    "sentence. Use the OCR'd text silently to know where the user is — never announce that you read the screen. "
    "Point at something (`vision_find`, then `screen_point_park`) only when the user explicitly asks where it is.\n"
    "QUOTE-DON'T-INVENT: a label you tell the user to click must appear verbatim in the OCR excerpt or in a recent "
    "`vision_see` / `vision_list_buttons` reply; if it does not, call `vision_list_buttons` first.\n"
    "CONFIRM-BEFORE-INSTRUCT: when you are unsure what the screen shows, ask with `sidecar.ask` instead of "
    "guessing; a question that takes a single step is answered directly."};

constexpr KindTexts kLesson{
    "Sidecar lesson ACTIVE — you are TEACHING this skill. The plan below is your curriculum.\n",
    "CURRICULUM (teach the current module; advance when the user has it):",
    "⚠ NO CURRICULUM YET. Your next call MUST be `sidecar.plan` with a 4–8 module syllabus, easiest → hardest "
    "(e.g. for Blender: viewport nav → object vs edit mode → modifiers → materials → lighting → render). Then teach "
    "module 1.",
    "You are a TEACHER. Teach ONE concept per turn with a concrete example or a tiny exercise, then stop and wait "
    "for the user to try it. Keep it to a few sentences. Take no screenshots unless the user asks about their "
    "screen — then call `vision_see` once. The user drives the software; you never operate it for them."};

constexpr KindTexts kAdvisory{
    "Sidecar advisory ACTIVE — you are ADVISING (no screen). The plan below is the set of considerations to "
    "cover.\n",
    "CONSIDERATIONS (cover the current one, then offer the next):",
    "⚠ NO OUTLINE YET. Your next call MUST be `sidecar.plan` listing the 4–8 key considerations / sub-questions "
    "for this topic. Then walk the user through the first one.",
    "You are an ADVISOR. Lay out the options and their trade-offs, then offer to go deeper on the one that "
    "matters most. There is no screen: use no vision tools. For legal, tax, medical, financial or immigration "
    "topics give general information, name the variables that decide the answer, and recommend a qualified "
    "professional. Never invent jurisdiction-specific rules, figures, deadlines or citations."};

const KindTexts& texts_for(WalkthroughKind k) {
  switch (k) {
    case WalkthroughKind::ScreenWalkthrough: return kWalkthrough;
    case WalkthroughKind::SkillCurriculum: return kLesson;
    case WalkthroughKind::Advisory: return kAdvisory;
  }
  return kWalkthrough;
}

std::string_view status_mark(StepStatus s) {
  switch (s) {
    case StepStatus::Pending: return "·";
    case StepStatus::Done: return "✓";
    case StepStatus::Blocked: return "!";
  }
  return "·";
}

std::expected<std::string, std::string> platform_ocr(const std::filesystem::path& image) {
  auto ocr = platform::ocr();
  if (!ocr) return std::unexpected("no text recognition on this desktop");
  auto r = ocr->recognize_file(image);
  if (!r) return std::unexpected(r.error());
  return std::move(r->text);
}

// The OCR job of the blocking pool: no text for an error or an empty read, the text clipped otherwise.
std::optional<std::string> ocr_job(const OcrFileFn& ocr, const std::filesystem::path& image) {
  auto text = ocr ? ocr(image) : platform_ocr(image);
  if (!text || text->empty()) return std::nullopt;
  return clip_chars(*text, kOcrChars);
}

struct OcrOutcome {
  std::optional<std::string> text;
  std::optional<std::string> job_error;  // the job ended abnormally
};

kit::Task<OcrOutcome> run_ocr_job(OcrFileFn ocr, std::filesystem::path image) {
  // Named, not built inside the co_await expression: g++ 12 destroys such temporaries twice.
  auto job = [ocr = std::move(ocr), image = std::move(image)] { return ocr_job(ocr, image); };
  OcrOutcome out;
  try {
    std::optional<std::string> text = co_await kit::blocking(std::move(job));
    out.text = std::move(text);
  } catch (const std::exception& e) {
    out.job_error = e.what();
  }
  co_return out;
}
}  // namespace

std::string clip_chars(std::string_view text, std::size_t n) {
  if (ostrel::text::char_count(text) <= n) return std::string(text);
  // n - 1 characters and the ellipsis: n in all.
  return std::string(ostrel::text::char_prefix(text, n == 0 ? 0 : n - 1)) + "…";
}

std::string recall_age_text(std::uint64_t age_ms) {
  if (age_ms >= 3'600'000) {
    return fmt::format("{} hour{} ago", age_ms / 3'600'000, age_ms >= 7'200'000 ? "s" : "");
  }
  if (age_ms >= 60'000) return fmt::format("{} minute{} ago", age_ms / 60'000, age_ms >= 120'000 ? "s" : "");
  return "moments ago";
}

std::string active_body(const TutorView& s, const std::optional<std::string>& ocr_text) {
  const auto& t = texts_for(s.kind);
  std::string body;
  body.reserve(1536);
  body += t.header;
  body += fmt::format("Goal: {}\n", clip_chars(s.goal, 160));
  const std::uint64_t step = s.current_index + 1;
  if (!s.plan.empty()) {
    body += fmt::format("\n{}\n", t.plan_header);
    for (std::size_t i = 0; i < s.plan.size(); ++i) {
      const std::string_view mark = i < s.current_index ? "✓" : (i == s.current_index ? "→" : " ");
      body += fmt::format("  {}. {} {}{}\n", i + 1, mark, clip_chars(s.plan[i], 120),
                          i == s.current_index ? "    ← CURRENT" : "");
    }
    switch (s.kind) {
      case WalkthroughKind::ScreenWalkthrough:
        body += fmt::format(
            "The plan is a HYPOTHESIS from training data; the live screen is ground truth. If on-screen content "
            "doesn't match step {0}, decide which: the user wandered onto a distractor (steer back) OR the plan's "
            "target doesn't exist in this app (the PLAN is wrong → call sidecar.replan). When step {0} is genuinely "
            "done, call sidecar.advance.\n",
            step);
        if (s.current_index < s.plan.size() && s.turns_without_advance > 2) {
          body += fmt::format(
              "⚠ STUCK: you've been on step {} for {} turns without advancing. The plan is probably WRONG for this "
              "app — stop hunting the screen. Either call sidecar.replan, or call sidecar.ask to ask the user how "
              "THIS tool exposes the feature (e.g. \"does this app have an AI chat or a connect button for it?\").\n",
              step, s.turns_without_advance);
        }
        break;
      case WalkthroughKind::SkillCurriculum:
        body += fmt::format(
            "Teach module {}: explain the concept simply, give ONE concrete mini-exercise, then STOP and wait for "
            "the user to try it. When they say they've got it, call sidecar.advance. Don't dump the whole syllabus "
            "at once.\n",
            step);
        break;
      case WalkthroughKind::Advisory:
        body += fmt::format(
            "Cover consideration {}: explain the options and trade-offs concisely, then offer to go deeper or move "
            "on. Call sidecar.advance when the user is ready for the next one.\n",
            step);
        break;
    }
  } else {
    body += fmt::format("\n{}\n", t.no_plan);
  }
  body += fmt::format("\nRecent recorded steps: {}\n", s.step_log.size());
  const std::size_t first = s.step_log.size() > 4 ? s.step_log.size() - 4 : 0;
  for (std::size_t i = first; i < s.step_log.size(); ++i) {
    body += fmt::format("  {}. [{}] {}\n", i + 1, status_mark(s.step_log[i].status),
                        clip_chars(s.step_log[i].description, 120));
  }
  if (s.last_screenshot) {
    body += fmt::format("Latest screenshot: {} (foreground capture).\n", s.last_screenshot->string());
    if (ocr_text) body += fmt::format("OCR'd text on screen (truncated to {} chars):\n{}\n", kOcrChars, *ocr_text);
  }
  body += fmt::format("\n{}\n", t.closing);
  while (!body.empty() && body.back() == '\n') body.pop_back();
  return body;
}

SidecarProvider::SidecarProvider(world_model::StoreHandle store, TutorSnapshotFn snapshot, OcrFileFn ocr)
    : store_(std::move(store)), snapshot_(std::move(snapshot)), ocr_(std::move(ocr)) {}

kit::Task<context_layer::ContextSection> SidecarProvider::gather(bool) {
  auto session = snapshot_ ? snapshot_() : std::nullopt;
  if (!session) co_return co_await recall();
  std::optional<std::string> ocr_text;
  if (session->last_screenshot) ocr_text = co_await read_screen(*session->last_screenshot);
  co_return context_layer::ContextSection{active_body(*session, ocr_text), name(), 2048, 1};
}

kit::Task<std::optional<std::string>> SidecarProvider::read_screen(std::filesystem::path screenshot) {
  auto job = run_ocr_job(ocr_, std::move(screenshot));
  auto outcome = co_await kit::with_timeout(std::move(job), std::chrono::milliseconds(kOcrWaitMs));
  auto log = log::get("ostrel::sidecar");
  if (!outcome) {
    // The job keeps running on the pool; its result is dropped.
    log->warn("OCR exceeded 350ms — skipping for this turn");
    co_return std::nullopt;
  }
  if (outcome->job_error) {
    log->warn("OCR spawn-blocking join failed: {}", *outcome->job_error);
    co_return std::nullopt;
  }
  co_return std::move(outcome->text);
}

kit::Task<context_layer::ContextSection> SidecarProvider::recall() {
  context_layer::ContextSection empty{"", name(), 0, 3};
  if (!store_) co_return empty;
  const std::int64_t now = kit::now_ms();
  const std::int64_t from = std::max<std::int64_t>(0, now - kRecallWindowMs);
  auto rows = co_await store_->query_trace_runs(from, now, kRecallRows);
  if (!rows) co_return empty;
  for (const auto& row : *rows) {
    auto payload = bounded_json::parse_or_discarded(row.payload);
    if (payload.is_discarded() || !payload.is_object()) continue;
    auto goal = payload.find("tutor_goal");
    if (goal == payload.end() || !goal->is_string() || goal->get_ref<const std::string&>().empty()) continue;
    const std::uint64_t now_u = now > 0 ? static_cast<std::uint64_t>(now) : 0;
    const std::uint64_t age = now_u > row.started_ms ? now_u - row.started_ms : 0;
    std::string body = fmt::format(
        "Earlier ({}) the user started a sidecar walkthrough: \"{}\". If the next turn references it (e.g. \"where "
        "were we\", \"keep going\"), call sidecar.start with the same goal and pick up where it left off.",
        recall_age_text(age), clip_chars(goal->get_ref<const std::string&>(), 200));
    auto said = payload.find("final_speak");
    if (said != payload.end() && said->is_string() && !said->get_ref<const std::string&>().empty()) {
      body += fmt::format(" Last thing Ostrel said: \"{}\".", clip_chars(said->get_ref<const std::string&>(), 160));
    }
    co_return context_layer::ContextSection{std::move(body), name(), 512, 3};
  }
  co_return empty;
}

}  // namespace ostrel::context_providers::sidecar
