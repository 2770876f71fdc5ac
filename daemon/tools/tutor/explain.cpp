#include "daemon/tools/tutor/explain.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/account.hpp"
#include "core/agent/brain.hpp"
#include "core/http.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace ostrel::actuator::explain {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

const std::string_view PLANNER_INSTRUCTION =
    "You are Tamrivo's explanation planner \u2014 an expert tutor who decides the CLEAREST way to explain a concept "
    "visually on a Windows desktop. Tamrivo will then draw and narrate your plan live (drawing shapes/arrows/graphs "
    "on a transparent on-screen overlay, and/or writing text in a document).\n"
    "\n"
    "Given a topic, output a tight plan as JSON:\n"
    "- medium: the dominant medium \u2014 'overlay' (draw shapes/arrows/graphs on screen), 'notepad' (write "
    "text/equations in a document), 'paint' (draw on the overlay then stamp into MS Paint), or 'mixed'.\n"
    "- approach: ONE sentence on the overall strategy.\n"
    "- boards: an ORDERED list of 2 to 5 boards, each ONE self-contained idea or diagram. Per board: title "
    "(short); medium (overlay|notepad|paint); narration (1-2 plain-language sentences Tamrivo will say, matched to "
    "the audience); content (CONCRETE instructions \u2014 for overlay, exactly what to draw: shapes, arrows, labels, "
    "a graph; for notepad/paint, the exact text or equations to write).\n"
    "\n"
    "Rules:\n"
    "- Prefer 'overlay' for diagrams, geometry, arrows, graphs, intuitive pictures.\n"
    "- Prefer 'notepad' for equation-heavy or symbol-dense content (formulas, derivations) \u2014 on-screen labels "
    "cannot render math cleanly.\n"
    "- Use 'paint' ONLY if the user explicitly asked to draw in Paint.\n"
    "- Teach progressively: intuition first, then mechanism, then formalism.\n"
    "- Be concrete, not vague ('draw a bell curve labeled p(x), arrow to a flat noisy line labeled noise', NOT "
    "'illustrate the distribution'). Keep it tight and teachable.";

namespace {

constexpr std::chrono::milliseconds kOwnKeyLimit{18'000};

std::mutex g_origin_mu;
std::string& origin_override() {
  static std::string o;
  return o;
}
std::string gemini_origin() {
  std::lock_guard lock(g_origin_mu);
  return origin_override().empty() ? std::string(agent::brain::kGeminiOrigin) : origin_override();
}

std::string string_or(const Json& params, const char* key, std::string_view fallback) {
  auto it = params.find(key);
  if (it != params.end() && it->is_string()) return it->get<std::string>();
  return std::string(fallback);
}

Json string_type() { return Json{{"type", "string"}}; }

Json response_schema() {
  Json board{{"type", "object"},
             {"properties",
              {{"title", string_type()},
               {"medium", {{"type", "string"}, {"enum", {"overlay", "notepad", "paint"}}}},
               {"narration", string_type()},
               {"content", string_type()}}},
             {"required", {"title", "medium", "narration", "content"}}};
  return Json{{"type", "object"},
              {"properties",
               {{"medium", {{"type", "string"}, {"enum", {"overlay", "notepad", "paint", "mixed"}}}},
                {"approach", string_type()},
                {"boards", {{"type", "array"}, {"items", std::move(board)}}}}},
              {"required", {"medium", "approach", "boards"}}};
}

// A header value may not carry control characters other than tab: they would end the header.
bool fit_for_header(std::string_view key) {
  for (unsigned char c : key)
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  return true;
}

kit::Task<std::expected<Json, std::string>> own_key_request(std::string key, std::string model, Json body) {
  if (!fit_for_header(key)) co_return std::unexpected(std::string("the API key is not a valid header value"));
  auto url = fmt::format("{}/v1beta/models/{}:generateContent", gemini_origin(), model);
  std::vector<std::string> headers{"Content-Type: application/json", "Expect:", "x-goog-api-key: " + key};
  auto resp = co_await http::post(http::make_client(), std::move(url), std::move(headers), body.dump(), kOwnKeyLimit);
  if (!resp) co_return std::unexpected(std::move(resp.error()));
  if (resp->status < 200 || resp->status > 299) {
    const char* phrase = http::reason_phrase(resp->status);
    co_return std::unexpected(
        fmt::format("gemini http {:03} {}", resp->status, phrase ? phrase : "<unknown status code>"));
  }
  if (resp->too_large)
    co_return std::unexpected(
        fmt::format("error decoding response body: answer larger than {} bytes", http::kMaxAnswerBytes));
  auto reply = bounded_json::parse(resp->body);
  if (!reply) co_return std::unexpected(fmt::format("error decoding response body: {}", reply.error().text));
  co_return std::move(*reply);
}

}  // namespace

std::string request_text(std::string_view topic, std::string_view audience, std::string_view on_screen,
                         std::string_view prefer_app) {
  return fmt::format(
      "Topic to explain: {}\nAudience / level: {}\nCurrently on screen: {}\nApp/medium the user explicitly asked "
      "for: {}\n\nProduce the explanation plan.",
      topic, audience, on_screen, prefer_app);
}

Json request_body(std::string_view request_text) {
  return Json{
      {"systemInstruction", {{"parts", Json::array({Json{{"text", PLANNER_INSTRUCTION}}})}}},
      {"contents", Json::array({Json{{"role", "user"}, {"parts", Json::array({Json{{"text", request_text}}})}}})},
      {"generationConfig",
       {{"temperature", 0.3}, {"responseMimeType", "application/json"}, {"responseSchema", response_schema()}}}};
}

void set_gemini_origin_for_tests(std::string origin) {
  std::lock_guard lock(g_origin_mu);
  origin_override() = std::move(origin);
}

boost::asio::awaitable<ToolResult> ExplainPlanTool::call(const Json& params, tools::ToolContext&) {
  std::string topic;
  if (params.is_object()) {
    if (auto it = params.find("topic"); it != params.end() && it->is_string()) topic = text::trim(it->get<std::string>());
  }
  if (topic.empty()) co_return std::unexpected(ToolError::bad_params("explain.plan: `topic` is required"));
  const auto body = request_body(request_text(topic, string_or(params, "audience", "a curious learner"),
                                              string_or(params, "on_screen", "(nothing specific)"),
                                              string_or(params, "prefer_app", "(none \u2014 you choose)")));

  // Read at every call, so that a key written while the daemon runs counts at the next call.
  auto settings = co_await kit::blocking([] { return settings::load(); });
  const auto key = text::trim(settings->gemini_api_key);
  const auto model = text::trim(settings->agent.explain_model);
  std::expected<Json, std::string> reply;
  if (!key.empty()) {
    reply = co_await own_key_request(key, model, body);
  } else {
    auto client = account::hosted_client(*settings);
    if (!client)
      co_return std::unexpected(ToolError::external(settings::missing_key_text(
          settings->not_used, "no gemini_api_key set and no Tamrivo account signed in")));
    auto hosted = co_await account::hosted_llm(std::move(client), model, body);
    if (hosted) reply = std::move(*hosted);
    else reply = std::unexpected(hosted.error().text());
  }
  if (!reply) co_return std::unexpected(ToolError::external(std::move(reply.error())));

  auto text = agent::brain::gemini_text(*reply);
  if (!text) co_return std::unexpected(ToolError::external(std::move(text.error())));
  auto parsed = bounded_json::parse(*text);
  if (!parsed)
    co_return std::unexpected(
        ToolError::external(fmt::format("explain.plan returned non-JSON: {}", parsed.error().text)));
  Json plan = std::move(*parsed);
  std::size_t boards = 0;
  std::string medium = "mixed";
  if (plan.is_object()) {
    if (auto it = plan.find("boards"); it != plan.end() && it->is_array()) boards = it->size();
    if (auto it = plan.find("medium"); it != plan.end() && it->is_string()) medium = it->get<std::string>();
  }
  log::get("ostrel::actuator::explain")->info("explain.plan topic={} medium={} boards={}", topic, medium, boards);
  co_return ToolOutput::success(
      fmt::format("Planned the explanation: {} board(s), {}. Now teach it board by board \u2014 draw/write each one "
                  "and narrate as you go.",
                  boards, medium),
      Json{{"plan", std::move(plan)}});
}

}  // namespace ostrel::actuator::explain
