#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context_layer/providers/clock.hpp"
#include "core/context_layer/providers/conversation.hpp"
#include "core/kit/async.hpp"
#include "daemon/cognition/providers/installed_cli.hpp"
#include "daemon/cognition/instructions.hpp"

namespace ostrel::realtime_cog {
namespace {

// Headings of one level ("## " or "### "), in text order.
std::vector<std::string> headings(std::string_view text, std::string_view marker) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(pos, end - pos);
    if (line.starts_with(marker)) out.emplace_back(line.substr(marker.size()));
    pos = end + 1;
  }
  return out;
}

TEST(PersonaPrompt, IdentityLineSectionsAndClosingLine) {
  const auto p = persona_prompt();
  EXPECT_TRUE(p.starts_with("You are Ostrel, a Windows desktop assistant with FULL CONTROL over the user's computer "
                            "through the function tools provided in this session.\n"));
  EXPECT_TRUE(p.ends_with("Tool names use underscores on the wire (e.g. `app_open`, `file_delete`). Use them exactly "
                          "as listed in the tools array."));
  const std::vector<std::string> sections = {
      "MANDATORY RULES",
      "BACKGROUND TASKS — hand real jobs to the task agent (V2)",
      "AGENTIC EXECUTION — you own the steps, not the user",
      "AUTOMATIC SCREEN EVENTS — your eyes between turns",
      "CURSOR CONTROL — driving the real mouse (N7)",
      "EXPLAIN BY DRAWING — teach a concept on the live screen (READ BEFORE TUTORIAL MODE)",
      "COACHING A GAME / \"what's the best move\" — show it with ONE arrow (READ BEFORE TUTORIAL MODE)",
      "TUTORIAL MODE — READ THIS BEFORE THE VERB MAP",
      "SIDECAR MODE — universal guidance engine",
      "DEFAULT VERB → TOOL MAP (skim once, then trust the rest of this prompt for the harder cases)",
      "MARKING UP A SCREENSHOT (circle / box / highlight something on screen)",
      "DOCUMENT FILES (PDF / DOCX / XLSX / PPTX / images)",
      "MEDIA PLAYBACK (Spotify / YouTube / Apple Music / any SMTC source)",
      "BROWSER (when you actually need to drive Chrome)",
      "SCREEN NOISE — ads, popups, cookie/consent banners, modal dialogs",
      "TIMING",
      "INPUT-TARGETING (wrong-window failures are the #1 reported bug)",
  };
  EXPECT_EQ(headings(p, "## "), sections);

  // The side-panel section's fourteen subsections, all inside it.
  const auto sidecar_begin = p.find("## SIDECAR MODE");
  const auto sidecar_end = p.find("## DEFAULT VERB");
  ASSERT_LT(sidecar_begin, sidecar_end);
  const std::vector<std::string> sub = {
      "STEP 0 — pick an archetype (it changes how you behave)",
      "THE GOLDEN RULES (all archetypes)",
      "Right after `sidecar_start`, call `sidecar_plan`",
      "The plan is a HYPOTHESIS; reality wins",
      "Confirm-before-instruct — call `sidecar_ask` when uncertain",
      "Quote-don't-invent — never hallucinate UI text (screen_walkthrough)",
      "Locating an element on a changed UI (screen_walkthrough)",
      "Advisory safety (advisory kind)",
      "TOOLS YOU MAY USE while sidecar is active",
      "TOOLS YOU MUST NOT USE while a sidecar walkthrough is active",
      "SPATIAL QUERY chain — \"where is X\" / \"show me X\" / \"point at X\"",
      "\"What's next\" / \"I just did X\" — progress turns",
      "Session end",
      "Sidecar is NOT for",
  };
  EXPECT_EQ(headings(p.substr(sidecar_begin, sidecar_end - sidecar_begin), "### "), sub);
  EXPECT_EQ(headings(p, "### ").size(), sub.size());
}

TEST(PersonaPrompt, RulesOtherPartsRelyOnAreQuotedExactly) {
  const auto p = persona_prompt();
  for (std::string_view rule : {
           "Every user request MUST be answered by CALLING A TOOL. Do not refuse verbally — call the tool first and "
           "let it succeed or fail.",
           "A `hint` field, when present, overrides everything — follow it.",
           "These are observations, NOT the user speaking.",
           "relay each in ONE short sentence and NOTHING else",
           "YOUR MARKS ALWAYS LAND.",
           "HARD RULE — to trace a shape, get its real points from `vision_locate_points`.",
           "ONE active session per process.",
           "The distinguishing rule: a tutorial is for MULTI-CLICK, STEP-BY-STEP guidance where the user does the "
           "clicking.",
           "The plan is a HYPOTHESIS; reality wins",
           "There is NO `browser_youtube_play` — do not invent it.",
           "Do NOT loop more than twice on the same browser tool in a turn — speak the failure instead.",
           // Names shared with the envelope, the guards, the system events and the context providers.
           "`ok`", "`verified`", "`observation`", "`needs_confirm`", "`confirmed` true", "`user_commanded` true",
           "[TASK] ", "[SYSTEM EVENT …]", "[SYSTEM EVENT — continuous coach mode …]", "`foreground`",
           "`browser_attached`", "`last_action`", "UNFINISHED TASK", "OCR'd text",
       }) {
    EXPECT_NE(p.find(rule), std::string_view::npos) << rule;
  }
}

TEST(PersonaPrompt, MentionsEveryToolInWireFormAndNoDottedName) {
  const auto p = persona_prompt();
  for (std::string_view name : {
           "app_focus", "app_open", "apps_list", "browser_click", "browser_goto", "browser_read", "browser_research",
           "browser_search", "browser_site", "browser_tabs_close", "browser_tabs_close_all", "browser_youtube",
           "browser_youtube_adskip", "browser_youtube_nextvideo", "browser_youtube_pause", "browser_youtube_resume",
           "chess_best_move", "clipboard_history", "clipboard_read", "clipboard_write", "cursor_click", "cursor_drag",
           "cursor_draw", "cursor_move", "cursor_scroll", "doc_parse", "draw_arrow", "draw_circle", "draw_clear",
           "draw_graph", "draw_label", "draw_line", "draw_polygon", "draw_rect", "draw_right_angle", "draw_stamp",
           "explain_plan", "file_create", "file_delete", "file_find", "file_move", "file_read", "flow_wait",
           "image_annotate", "input_key", "input_shortcut", "input_type", "journal_recall", "media_next",
           "media_position", "media_prev", "media_status", "media_toggle", "memory_recall", "notes_add",
           "process_list", "screen_ocr", "screen_point", "screen_point_park", "screen_read", "screen_shot",
           "screen_tutorial_cancel", "screen_tutorial_next", "screen_tutorial_start", "sidecar_advance",
           "sidecar_ask", "sidecar_end", "sidecar_plan", "sidecar_recap", "sidecar_replan", "sidecar_start",
           "sidecar_step", "sys_status", "system_volume", "task_recall", "task_start", "task_status", "task_steer",
           "task_stop", "time_remind", "time_timer", "ui_click", "ui_fill", "vision_find", "vision_list_buttons",
           "vision_locate", "vision_locate_points", "vision_see", "web_fetch", "window_maximize", "window_minimize",
           "window_snap", "windows_list",
       }) {
    EXPECT_NE(p.find("`" + std::string(name) + "`"), std::string_view::npos) << name;
  }
  for (std::string_view family : {"`browser_*`", "`browser_youtube*`", "`cursor_*`", "`draw_*`",
                                  "`screen_tutorial_*`", "`sidecar_*`", "`vision_*`", "`media_*`"}) {
    EXPECT_NE(p.find(family), std::string_view::npos) << family;
  }

  // The boot drift check's tokens: runs of a-z, 0-9, "_" and "."; a candidate holds a "." after trimming the
  // dots at its ends and starts with a letter. Only the abbreviation "e.g" may be one.
  std::set<std::string> candidates;
  std::string token;
  auto finish = [&] {
    auto b = token.find_first_not_of('.');
    auto e = token.find_last_not_of('.');
    if (b != std::string::npos) {
      auto c = token.substr(b, e - b + 1);
      if (c[0] >= 'a' && c[0] <= 'z' && c.find('.') != std::string::npos && c.find("..") == std::string::npos) {
        candidates.insert(c);
      }
    }
    token.clear();
  };
  for (char ch : p) {
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' || ch == '.') {
      token += ch;
    } else {
      finish();
    }
  }
  finish();
  EXPECT_EQ(candidates, std::set<std::string>{"e.g"});
}

class RecordingAgent : public voice::VoiceAgent {
 public:
  voice::VoiceAgentConfig config() const override { return {}; }
  kit::Task<voice::ConnectResult> connect(std::shared_ptr<tools::ToolRegistry> registry, std::string instructions,
                                          std::string session_context) override {
    registries.push_back(std::move(registry));
    this->instructions.push_back(std::move(instructions));
    contexts.push_back(std::move(session_context));
    if (refuse) co_return std::unexpected(voice::VoiceError::transport("connection refused"));
    co_return std::shared_ptr<voice::VoiceSession>();
  }
  bool refuse = false;
  std::vector<std::shared_ptr<tools::ToolRegistry>> registries;
  std::vector<std::string> instructions;
  std::vector<std::string> contexts;
};

TEST(OpenSession, SendsThePersonaAndAFreshSessionPass) {
  auto layer = context_layer::ContextLayer::make();
  auto buffer = context_layer::ConversationBuffer::make();
  layer->register_(std::make_shared<context_layer::clock::ClockProvider>());
  layer->register_(std::make_shared<context_providers::installed_cli::InstalledCliProvider>());
  layer->register_(std::make_shared<context_layer::conversation::RecentConversationProvider>(buffer));
  auto registry = tools::ToolRegistry::make();
  RecordingAgent agent;

  context_layer::conversation::push(*buffer, context_layer::Speaker::User, "open notepad");
  ASSERT_TRUE(kit::run_sync(open_session(agent, registry, *layer)));
  // After a reset the buffer is empty: the next session has no recent conversation.
  context_layer::conversation::clear(*buffer);
  ASSERT_TRUE(kit::run_sync(open_session(agent, registry, *layer)));

  ASSERT_EQ(agent.contexts.size(), 2u);
  EXPECT_EQ(agent.instructions[0], persona_prompt());
  EXPECT_EQ(agent.registries[0], registry);
  // The clock is a turn-only provider and installed_cli has no installer to report on: the conversation alone
  // makes the session pass.
  EXPECT_EQ(agent.contexts[0], "### recent_conversation\nuser: open notepad\n\n");
  EXPECT_EQ(agent.contexts[1].find("recent_conversation"), std::string::npos);
}

TEST(OpenSession, EmptyContextAndConnectFailure) {
  auto layer = context_layer::ContextLayer::make();
  RecordingAgent agent;
  ASSERT_TRUE(kit::run_sync(open_session(agent, tools::ToolRegistry::make(), *layer)));
  EXPECT_EQ(agent.contexts.at(0), "");

  agent.refuse = true;
  auto r = kit::run_sync(open_session(agent, tools::ToolRegistry::make(), *layer));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain(), "open voice session: transport: connection refused");
}

}  // namespace
}  // namespace ostrel::realtime_cog
