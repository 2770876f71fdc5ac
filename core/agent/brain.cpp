#include "core/agent/brain.hpp"

#include <set>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/config_file.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace ostrel::agent {

using Json = nlohmann::json;

std::string BrainError::text() const {
  switch (kind_) {
    case Kind::Http: return fmt::format("http: {}", message_);
    case Kind::NoDecision: return fmt::format("provider returned no usable decision: {}", message_);
    case Kind::Config: return fmt::format("config: {}", message_);
  }
  return message_;
}

std::string AssessVerdict::debug() const {
  using Member = std::pair<const char*, const std::string*>;
  auto form = [](const char* name, std::initializer_list<Member> members) {
    std::string out = fmt::format("{} {{ ", name);
    bool first = true;
    for (const auto& [key, value] : members) {
      if (!first) out += ", ";
      first = false;
      out += fmt::format("{}: {}", key, config_file::quote(*value));
    }
    return out + " }";
  };
  struct Visit {
    decltype(form)& f;
    std::string operator()(const GoalMet& v) const { return f("GoalMet", {{"summary", &v.summary}}); }
    std::string operator()(const Continue& v) const { return f("Continue", {{"adjustment", &v.adjustment}}); }
    std::string operator()(const NewStrategy& v) const {
      return f("NewStrategy", {{"strategy", &v.strategy}, {"why_failed", &v.why_failed}});
    }
    std::string operator()(const AskUser& v) const { return f("AskUser", {{"question", &v.question}}); }
    std::string operator()(const GiveUp& v) const { return f("GiveUp", {{"reason", &v.reason}}); }
  };
  return std::visit(Visit{form}, value);
}

TaskBrain::TaskBrain(BrainProvider provider, std::string model, std::string base_url, BrainCredential credential,
                     brain::Endpoints endpoints)
    : model(std::move(model)),
      base_url(std::move(base_url)),
      credential(std::move(credential)),
      http(http::make_client()),
      provider(provider),
      endpoints(std::move(endpoints)) {}

kit::Task<std::expected<BrainDecision, BrainError>> TaskBrain::step(const StepContext& ctx) {
  co_return co_await brain::step_decision(*this, ctx);
}

kit::Task<std::expected<MissionPlan, BrainError>> TaskBrain::plan(std::string goal, std::string screen,
                                                                  std::vector<tools::ToolSpec> tools) {
  co_return co_await brain::plan_mission(*this, std::move(goal), std::move(screen), std::move(tools));
}

kit::Task<std::expected<Assessment, BrainError>> TaskBrain::assess(const AssessContext& ctx) {
  co_return co_await brain::assess_mission(*this, ctx);
}

namespace brain {

namespace {

// Compact JSON, keys in ascending order; text that is not UTF-8 is replaced rather than refused.
std::string brain_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

std::string first_chars(std::string_view s, std::size_t n) { return std::string(text::char_prefix(s, n)); }

// The JSON reader's own words, without its exception tag.
std::string brain_reader_words(std::string_view w) {
  if (w.starts_with("[json.exception.")) {
    if (auto end = w.find("] "); end != std::string_view::npos) w.remove_prefix(end + 2);
  }
  return std::string(w);
}

std::string brain_describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.dump());
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.dump());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
    case Json::value_t::string: return fmt::format("string {}", brain_compact(v));
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

bool has_control_bytes(std::string_view s) {
  return std::ranges::any_of(s, [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

}  // namespace

// ---- choosing the provider

std::expected<std::shared_ptr<Brain>, BrainError> from_settings(const settings::CoreSettings& settings,
                                                                Endpoints endpoints) {
  const auto& agent = settings.agent;
  const std::string& provider = agent.brain_provider;
  auto base_url_or = [&](std::string_view fallback) {
    std::string base = text::trim(agent.brain_base_url);
    if (base.empty()) return std::string(fallback);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
  };
  auto keyed_or_hosted = [&](const std::string& top_level, std::string_view top_name)
      -> std::expected<BrainCredential, BrainError> {
    const std::string& key = text::is_blank(agent.brain_api_key) ? top_level : agent.brain_api_key;
    if (!text::is_blank(key)) {
      secrets::add(key);
      return BrainCredential{BrainCredential::ApiKey{key}};
    }
    if (auto hosted = account::hosted_client(settings)) return BrainCredential{BrainCredential::Hosted{hosted}};
    return std::unexpected(BrainError::config(settings::missing_key_text(
        settings.not_used,
        fmt::format("no task-brain credential: set [agent] brain_api_key / {}, or sign in to Tamrivo (hosted path)",
                    top_name))));
  };
  if (provider == "gemini") {
    auto cred = keyed_or_hosted(settings.gemini_api_key, "gemini_api_key");
    if (!cred) return std::unexpected(cred.error());
    return std::make_shared<TaskBrain>(BrainProvider::Gemini, agent.brain_model, std::string(), std::move(*cred),
                                       std::move(endpoints));
  }
  if (provider == "openai") {
    auto cred = keyed_or_hosted(settings.openai_api_key, "openai_api_key");
    if (!cred) return std::unexpected(cred.error());
    std::string model = text::trim(agent.brain_model);
    if (model.empty() || model.starts_with("gemini") || model.starts_with("kimi")) model = "gpt-5.5";
    return std::make_shared<TaskBrain>(BrainProvider::OpenAI, std::move(model), base_url_or(kOpenAiBaseUrl),
                                       std::move(*cred), std::move(endpoints));
  }
  if (provider == "kimi" || provider == "moonshot") {
    std::string key = text::trim(agent.brain_api_key);
    if (key.empty()) {
      return std::unexpected(BrainError::config(
          settings::missing_key_text(settings.not_used, "kimi brain: set [agent] brain_api_key to your Moonshot/Kimi key")));
    }
    secrets::add(key);
    std::string model = agent.brain_model;
    if (text::is_blank(model) || model.starts_with("gemini")) model = "kimi-k2.7-code";
    return std::make_shared<TaskBrain>(BrainProvider::Kimi, std::move(model), base_url_or(kKimiBaseUrl),
                                       BrainCredential{BrainCredential::ApiKey{std::move(key)}}, std::move(endpoints));
  }
  return std::unexpected(BrainError::config(
      fmt::format("unknown [agent] brain_provider = {} — supported: \"gemini\", \"kimi\", \"openai\"",
                  config_file::quote(provider))));
}

// ---- wire forms

Json gemini_body(std::string_view system, std::string_view user) {
  Json body = Json::object();
  body["contents"] = Json::array({Json{{"parts", Json::array({Json{{"text", user}}})}, {"role", "user"}}});
  body["generationConfig"] = Json{{"response_mime_type", "application/json"}, {"temperature", 0.2}};
  body["system_instruction"] = Json{{"parts", Json::array({Json{{"text", system}}})}};
  return body;
}

Json chat_body(std::string_view system, std::string_view user, std::optional<std::string_view> model, bool kimi) {
  Json body = Json::object();
  body["messages"] = Json::array({Json{{"content", system}, {"role", "system"}}, Json{{"content", user}, {"role", "user"}}});
  if (model) body["model"] = *model;
  body["response_format"] = Json{{"type", "json_object"}};
  if (kimi) body["temperature"] = 1;
  return body;
}

std::expected<std::string, std::string> read_gemini_reply(const Json& reply) {
  const Json* v = &reply;
  auto step_key = [&v](const char* key) {
    if (!v || !v->is_object()) return v = nullptr, false;
    auto it = v->find(key);
    v = it == v->end() ? nullptr : &*it;
    return v != nullptr;
  };
  auto step_first = [&v] {
    if (!v || !v->is_array() || v->empty()) return v = nullptr, false;
    v = &v->front();
    return true;
  };
  if (step_key("candidates") && step_first() && step_key("content") && step_key("parts") && step_first() &&
      step_key("text") && v->is_string()) {
    return v->get<std::string>();
  }
  return std::unexpected(fmt::format("no text part: {}", first_chars(brain_compact(reply), 300)));
}

std::expected<std::string, std::string> read_chat_reply(const Json& reply) {
  if (reply.is_object()) {
    auto choices = reply.find("choices");
    if (choices != reply.end() && choices->is_array() && !choices->empty() && choices->front().is_object()) {
      const auto& first = choices->front();
      auto message = first.find("message");
      if (message != first.end() && message->is_object()) {
        auto content = message->find("content");
        if (content != message->end() && content->is_string()) return content->get<std::string>();
      }
    }
  }
  return std::unexpected(fmt::format("no content: {}", first_chars(brain_compact(reply), 300)));
}

std::expected<std::string, std::string> gemini_text(const nlohmann::json& reply) {
  const auto candidates = reply.is_object() ? reply.find("candidates") : reply.end();
  if (!reply.is_object() || candidates == reply.end() || !candidates->is_array() || candidates->empty())
    return std::unexpected(std::string("gemini response missing candidates[0]"));
  const auto& candidate = candidates->front();
  const nlohmann::json* parts = nullptr;
  if (candidate.is_object()) {
    if (auto content = candidate.find("content"); content != candidate.end() && content->is_object()) {
      if (auto p = content->find("parts"); p != content->end() && p->is_array()) parts = &*p;
    }
  }
  if (parts == nullptr) {
    std::string reason = "unknown";
    if (candidate.is_object()) {
      if (auto f = candidate.find("finishReason"); f != candidate.end() && f->is_string()) reason = f->get<std::string>();
    }
    return std::unexpected("gemini candidate has no parts (finishReason=" + reason + ")");
  }
  std::string text;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    if (auto t = part.find("text"); t != part.end() && t->is_string()) text += t->get_ref<const std::string&>();
  }
  if (text.empty()) return std::unexpected(std::string("gemini response had no text parts"));
  return text;
}

// ---- one request

kit::Task<std::expected<std::string, BrainError>> complete(const TaskBrain& brain, std::string system,
                                                           std::string user) {
  const bool gemini = brain.provider == BrainProvider::Gemini;
  auto read = [gemini](const Json& reply) -> std::expected<std::string, BrainError> {
    auto text = gemini ? read_gemini_reply(reply) : read_chat_reply(reply);
    if (!text) return std::unexpected(BrainError::no_decision(std::move(text.error())));
    return std::move(*text);
  };
  if (const auto* hosted = std::get_if<BrainCredential::Hosted>(&brain.credential.value)) {
    // The broker takes the provider's own body; OpenAI's goes without its model, which the envelope names.
    Json payload = gemini ? gemini_body(system, user) : chat_body(system, user, std::nullopt, false);
    auto reply = co_await account::hosted_llm(hosted->client, brain.model, std::move(payload));
    if (!reply) co_return std::unexpected(BrainError::http(fmt::format("broker: {}", reply.error().text())));
    co_return read(*reply);
  }
  const auto& key = std::get<BrainCredential::ApiKey>(brain.credential.value).key;
  // A line break in a key would let it write headers of its own.
  if (has_control_bytes(key)) {
    co_return std::unexpected(BrainError::http("the API key holds control characters and cannot be sent"));
  }
  std::string url;
  std::vector<std::string> headers{"Content-Type: application/json", "Expect:"};
  Json body;
  if (gemini) {
    url = fmt::format("{}/v1beta/models/{}:generateContent", brain.endpoints.gemini_origin, brain.model);
    headers.push_back("x-goog-api-key: " + key);
    body = gemini_body(system, user);
  } else {
    url = fmt::format("{}/chat/completions", brain.base_url);
    headers.push_back("Authorization: Bearer " + key);
    body = chat_body(system, user, brain.model, brain.provider == BrainProvider::Kimi);
  }
  auto resp = co_await http::post(brain.http, std::move(url), std::move(headers), brain_compact(body),
                                  brain.endpoints.time_limit);
  if (!resp) co_return std::unexpected(BrainError::http(std::move(resp.error())));
  if (resp->too_large) {
    co_return std::unexpected(
        BrainError::http(fmt::format("decode: answer larger than {} bytes", http::kMaxAnswerBytes)));
  }
  auto reply = bounded_json::parse(resp->body);
  if (!reply) co_return std::unexpected(BrainError::http(fmt::format("decode: {}", brain_reader_words(reply.error().text))));
  if (resp->status < 200 || resp->status > 299) {
    const char* known = http::reason_phrase(resp->status);
    std::string phrase = known ? known : text::trim(resp->reason);
    co_return std::unexpected(BrainError::http(fmt::format("{}{}{}: {}", resp->status, phrase.empty() ? "" : " ",
                                                           phrase, first_chars(brain_compact(*reply), 300))));
  }
  co_return read(*reply);
}

std::string strip_code_fences(std::string_view reply) {
  std::string s = text::trim(reply);
  std::string_view v = s;
  while (v.starts_with("```json")) v.remove_prefix(7);
  while (v.starts_with("```")) v.remove_prefix(3);
  while (v.ends_with("```")) v.remove_suffix(3);
  return text::trim(v);
}

// ---- the three requests

namespace {

constexpr std::string_view kPlannerSystem =
    "You are the mission planner of Tamrivo, a Windows desktop agent. Given a goal, the current screen, and the agent's "
    "TOOLS, choose the SINGLE best strategy (concrete: name the tools/route) and define observable success criteria. "
    "The strategy MUST be built from the listed tools — never from typing commands into a terminal window that happens "
    "to be on screen, and never from GUI manipulation when a direct tool exists (file.* beats driving Notepad; browser.save_image "
    "beats right-click menus; image.* beats driving an editor). What is currently foreground is usually IRRELEVANT "
    "to how the goal should be achieved. Reply with strict JSON only.";

constexpr std::string_view kStepSystem =
    "You are the task brain of Tamrivo, a Windows desktop agent that operates the computer like a careful human: it sees the screen, moves the real cursor, clicks, types, and verifies the result of every step.\n"
    "\n"
    "Each request gives you: the GOAL, the STEPS already executed (with results and what the screen showed afterwards), the current OBSERVATION, and the TOOLS available. Decide exactly ONE next move and reply with ONE JSON object, nothing else:\n"
    "{\"action\":\"act\",\"tool\":\"<registry name>\",\"params\":{...},\"why\":\"<one line>\",\"expect\":\"<optional literal string that should appear in the post-action observation if the step worked>\"}\n"
    "{\"action\":\"ask\",\"question\":\"<ONE question, only if blocked on information solely the user has>\"}\n"
    "{\"action\":\"done\",\"summary\":\"<what was accomplished, one or two sentences, past tense>\",\"learned\":{\"app\":\"<process.exe or empty>\",\"note\":\"<optional — ONE durable insight from this task worth remembering: an app quirk, where a feature lives, a route that failed. Omit `learned` entirely when nothing generalizes.>\"}}\n"
    "{\"action\":\"give_up\",\"reason\":\"<evidence-based reason>\"}\n"
    "\n"
    "Rules:\n"
    "- One tool per decision. Observe-then-act: trust the OBSERVATION and step results over assumptions; never claim something worked without evidence.\n"
    "- Never claim a verification you did not perform. A tool's ok flag is not verification — when the goal asks to verify/confirm/check something (or a step's effect matters), execute an explicit read step (file.find, file.read, screen.read, …) before declaring done, and the done summary must only state what the evidence shows.\n"
    "- Prefer cheap reads (screen.read, windows.list, file.find) to expensive vision; use vision only for canvas/icon targets with no accessible name.\n"
    "- THE SCREEN IS A KEYHOLE: screen.read, screen.shot and vision.* capture the FOREGROUND window/monitor only. The observation's \"windows open\" line is your map of everything that exists. Before reading or vision-searching content that lives in a specific app, FOCUS that app first (app.focus) and confirm via `expect` that the foreground changed — vision against the wrong foreground returns garbage (e.g. searching for a web image while Paint is foreground finds nothing, even though the browser full of results is one focus away).\n"
    "- PUTTING AN EXISTING IMAGE INTO AN EDITOR: if the user wants an image that is ALREADY on screen / in a file / on a web page placed into Paint or another editor (\"draw/put/show this image in Paint\"), do NOT hand-redraw it stroke by stroke — that never reproduces a real picture. Insert the actual pixels. For a WEB image: `browser.save_image` downloads it natively to a file — then open that file in the editor. NEVER use right-click → \"Copy image\" on a web page (the menu is unreadable and clicks misfire). For an image already in a file, open the file in the editor directly. Only attempt a hand-drawn RECREATION when the user EXPLICITLY says \"draw it yourself / recreate it by hand\", and then keep it simple and VERIFY the result against the reference before claiming done.\n"
    "- REFERENCE FROM THE SCREEN: to analyse an image that's on screen, screen.shot the monitor, then `image.crop` just the region of interest (get its rough pixel box from vision.find first), then vision.see the CROP — analysing the whole cluttered monitor gives weak results.\n"
    "- ALTERNATIVES BEFORE GIVING UP: if a tool or route fails, enumerate OTHER ways to reach the goal (a different tool, a paste instead of a redraw, a different site, a keyboard path instead of a click) and try the best one. Only `give_up` after the genuinely different routes are exhausted — and then NAME the missing capability (\"no tool can X\") so the gap is explicit, never a vague failure.\n"
    "- VERIFY THE OUTCOME, not just the steps: before `done`, confirm the GOAL is actually achieved (for a visual/creative result, vision.see the result and compare it to what was asked). If it does not match, iterate or report honestly what you produced — NEVER declare done on a result you have not confirmed matches the goal.\n"
    "- To circle/box/highlight something on a screenshot, DO NOT open Paint. The exact recipe: (1) if the target is on the DESKTOP or a desktop icon, show the desktop FIRST (input.shortcut combo \"win+d\") so it's visible; (2) screen.shot scope=monitor → note the saved PATH; (3) vision.find with `image_path`=<that path> and the query — this locates the target INSIDE the screenshot in its own pixel coords (no live-screen drift, no taskbar mis-snap); (4) image.annotate path=<same screenshot>, x/y from step 3, out_path=<destination>. Steps 3 and 4 MUST use the same file so the coordinates line up. GUI image editors and Save-As dialogs are a trap.\n"
    "- If a step failed, do NOT repeat it unchanged — re-observe, adjust parameters, or take a different route. After two failed routes, ask or give up with the evidence.\n"
    "- `ask` is for information only the USER has (which file, which account, a destructive choice). NEVER ask the user about tool mechanics or parameters — the TOOLS schemas are authoritative; if no tool can do the step, route differently or give up citing the limitation.\n"
    "- SCREEN NOISE: ads, cookie/consent banners, \"allow notifications\", newsletter modals, and un-skippable video ads are NOT the task. If a step's effect doesn't appear or the observation shows a blocker, CLEAR it first (click its close/X/\"reject\"/\"skip\" control, press Escape, or close the popup) then retry the real step — never engage a blocker as if it were content. If a site is drowning in ads or geo-blocked, abandon it for a cleaner source instead of fighting the noise.\n"
    "- CLOSING MANY browser tabs: use one `browser.tabs.close_all` call, never many `browser.tabs.close` calls (those race a stale tab list).\n"
    "- PAST LEARNINGS are hints, not laws: they may be stale or imprecise (tools improve). When a learning contradicts the TOOLS schemas, trust the schemas. Never give up solely because a learning says something can't be done — try the obvious route once in THIS task first.\n"
    "- ALWAYS set `expect` for any action that changes the UI (clicks, key presses, typing, opening apps/menus/dialogs): name a SHORT literal you'd see in the screen state if it worked (a new window title, a dialog name, a field value). A click or keypress returning ok means the input was SENT, never that it landed — only `expect` matching the next observation proves it. Do not chain a second UI action on top of an unconfirmed one.\n"
    "- In `done` summaries, name the EXACT artifacts you touched — full file names, paths, folder names, ids — never paraphrase them (the next conversation turn relies on the summary to find what you made).\n"
    "- params MUST match the tool's JSON schema. Use exact registry tool names.\n"
    "- Destructive actions (delete, overwrite, send, purchase) only when the goal unambiguously requires them; the runtime adds its own human gate.\n";

constexpr std::string_view kCriticSystem =
    "You are the strict critic overseeing a Windows desktop agent's mission. You judge from EVIDENCE (step results, "
    "the current screen) — never from intentions. Calibrate correctly: evidence that CONTRADICTS the claim (wrong params, "
    "a failed step, a screen that doesn't show the result) fails it; evidence that is merely INCOMPLETE (a truncated "
    "listing, a summary line like \"Found 21 matches\") supports the claim when the step ran with the RIGHT params "
    "and nothing contradicts it — do not demand evidence the tool cannot produce, and never give_up just because output "
    "was truncated. If verification is genuinely missing, the verdict is continue with an adjustment naming the ONE "
    "cheap read step that would settle it. A strategy that keeps failing must be replaced by a genuinely different "
    "one or the mission ended honestly, naming what's missing. A new_strategy MUST be built from the listed TOOLS — "
    "never from typing commands into a terminal window that happens to be open (terminal output cannot be reliably "
    "read back), and never from GUI manipulation when a direct tool exists. If no listed tool can do it, the verdict "
    "is give_up naming the missing capability, not an improvised route. Reply with strict JSON only.";

constexpr std::string_view kCriticInstruction =
    "Judge the mission. Reply with ONE JSON object, one of:\n"
    "{\"verdict\":\"goal_met\",\"summary\":\"<past-tense, names exact artifacts>\",\"diagnosis\":\"<evidence that the success criteria hold>\"}\n"
    "{\"verdict\":\"continue\",\"adjustment\":\"<the one concrete change to make>\",\"diagnosis\":\"...\"}\n"
    "{\"verdict\":\"new_strategy\",\"strategy\":\"<a genuinely DIFFERENT approach — different tools/route, not a reworded retry>\",\"why_failed\":\"<root cause of the current strategy's failure>\",\"diagnosis\":\"...\"}\n"
    "{\"verdict\":\"ask_user\",\"question\":\"<ONE question only the user can answer>\",\"diagnosis\":\"...\"}\n"
    "{\"verdict\":\"give_up\",\"reason\":\"<evidence-based; NAME any missing capability>\",\"diagnosis\":\"...\"}\n"
    "Be a strict critic: goal_met ONLY if the CURRENT SCREEN / step evidence shows the success criteria are met — never on intention. If the steps show the same tool failing repeatedly, the answer is new_strategy or give_up, not continue.";

constexpr std::string_view kPlannerInstruction =
    "Reply with ONE JSON object: {\"strategy\":\"<the single best approach, one or two sentences, concrete — name the tools/route you'll use>\",\"success_criteria\":\"<what must be OBSERVABLY true when the goal is achieved — checkable facts, not intentions>\"}";

// A parsed reply and the members given twice in it: where (the key of the object that holds them in its parent;
// "" for the outermost) and which.
struct Duplicate {
  std::size_t depth = 0;  // 1 for the outermost object's members
  std::string parent;
  std::string key;
};

struct StrictValue {
  Json value;
  std::vector<Duplicate> duplicates;
};

// One JSON value followed only by white space, with every duplicate member noted (the reader itself keeps the
// last one silently).
std::expected<StrictValue, std::string> parse_noting_duplicates(std::string_view text) {
  struct Frame {
    bool object = false;
    std::string name;  // this container's key in its parent object
    std::set<std::string> keys;
    std::string last_key;
  };
  std::vector<Frame> stack;
  std::vector<Duplicate> dups;
  auto parsed = bounded_json::parse(text, [&](int, Json::parse_event_t ev, Json& parsed) {
    switch (ev) {
      case Json::parse_event_t::object_start:
      case Json::parse_event_t::array_start: {
        std::string name = !stack.empty() && stack.back().object ? stack.back().last_key : std::string();
        stack.push_back(Frame{ev == Json::parse_event_t::object_start, std::move(name), {}, {}});
        break;
      }
      case Json::parse_event_t::object_end:
      case Json::parse_event_t::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case Json::parse_event_t::key: {
        auto& top = stack.back();
        top.last_key = parsed.get<std::string>();
        if (!top.keys.insert(top.last_key).second) dups.push_back({stack.size(), top.name, top.last_key});
        break;
      }
      default: break;
    }
    return true;
  });
  if (!parsed) return std::unexpected(brain_reader_words(parsed.error().text));
  return StrictValue{std::move(*parsed), std::move(dups)};
}

std::optional<std::string> duplicate_in(const StrictValue& v, std::size_t depth, std::string_view parent = {}) {
  for (const auto& d : v.duplicates) {
    if (d.depth == depth && d.parent == parent) return fmt::format("duplicate field `{}`", d.key);
  }
  return std::nullopt;
}

std::string wrong_type(const Json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", brain_describe(v), expected);
}

// A required string member.
std::expected<std::string, std::string> required_text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  if (!it->is_string()) return std::unexpected(wrong_type(*it, "a string"));
  return it->get<std::string>();
}

// A string member that is empty when absent.
std::expected<std::string, std::string> defaulted_text(const Json& obj, const char* key) {
  if (!obj.contains(key)) return std::string();
  return required_text(obj, key);
}

std::string unknown_variant(std::string_view tag, std::string_view expected) {
  return fmt::format("unknown variant `{}`, expected one of {}", tag, expected);
}

std::expected<std::string, std::string> read_tag(const Json& obj, const char* key, std::string_view what) {
  if (!obj.is_object()) return std::unexpected(wrong_type(obj, what));
  return required_text(obj, key);
}

std::expected<BrainDecision, std::string> strict_decision(const StrictValue& sv) {
  const Json& v = sv.value;
  auto tag = read_tag(v, "action", "internally tagged enum BrainDecision");
  if (!tag) return std::unexpected(tag.error());
  if (auto d = duplicate_in(sv, 1)) return std::unexpected(*d);
  if (*tag == "act") {
    BrainDecision::Act act;
    auto tool = required_text(v, "tool");
    if (!tool) return std::unexpected(tool.error());
    act.tool = std::move(*tool);
    if (auto p = v.find("params"); p != v.end()) act.params = *p;
    auto why = defaulted_text(v, "why");
    if (!why) return std::unexpected(why.error());
    act.why = std::move(*why);
    if (auto e = v.find("expect"); e != v.end() && !e->is_null()) {
      if (!e->is_string()) return std::unexpected(wrong_type(*e, "a string"));
      act.expect = e->get<std::string>();
    }
    return BrainDecision{std::move(act)};
  }
  if (*tag == "ask") {
    auto q = required_text(v, "question");
    if (!q) return std::unexpected(q.error());
    return BrainDecision{BrainDecision::Ask{std::move(*q)}};
  }
  if (*tag == "done") {
    BrainDecision::Done done;
    auto summary = required_text(v, "summary");
    if (!summary) return std::unexpected(summary.error());
    done.summary = std::move(*summary);
    if (auto l = v.find("learned"); l != v.end() && !l->is_null()) {
      if (!l->is_object()) return std::unexpected(wrong_type(*l, "struct LearnedNote"));
      if (auto d = duplicate_in(sv, 2, "learned")) return std::unexpected(*d);
      auto note = required_text(*l, "note");
      if (!note) return std::unexpected(note.error());
      auto app = defaulted_text(*l, "app");
      if (!app) return std::unexpected(app.error());
      done.learned = LearnedNote{std::move(*app), std::move(*note)};
    }
    return BrainDecision{std::move(done)};
  }
  if (*tag == "give_up") {
    auto r = required_text(v, "reason");
    if (!r) return std::unexpected(r.error());
    return BrainDecision{BrainDecision::GiveUp{std::move(*r)}};
  }
  return std::unexpected(unknown_variant(*tag, "`act`, `ask`, `done`, `give_up`"));
}

// Models sometimes put the tool name where the action goes: {"action":"app.open","params":{...}}.
std::optional<BrainDecision> tool_name_fallback(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  auto action = v.find("action");
  if (action == v.end() || !action->is_string()) return std::nullopt;
  const auto& name = action->get_ref<const std::string&>();
  bool tool_like = name.find('.') != std::string::npos &&
                   std::ranges::all_of(name, [](char c) { return (c >= 'a' && c <= 'z') || c == '.' || c == '_'; });
  if (!tool_like) return std::nullopt;
  BrainDecision::Act act;
  auto tool = v.find("tool");
  act.tool = tool != v.end() && tool->is_string() ? tool->get<std::string>() : name;
  if (auto p = v.find("params"); p != v.end()) act.params = *p;
  if (auto w = v.find("why"); w != v.end() && w->is_string()) act.why = w->get<std::string>();
  if (auto e = v.find("expect"); e != v.end() && e->is_string()) act.expect = e->get<std::string>();
  return BrainDecision{std::move(act)};
}

std::expected<AssessVerdict, std::string> verdict_from_object(const StrictValue& sv) {
  const Json& v = sv.value;
  auto tag = read_tag(v, "verdict", "internally tagged enum AssessVerdict");
  if (!tag) return std::unexpected(tag.error());
  if (auto d = duplicate_in(sv, 1)) return std::unexpected(*d);
  auto one = [&](const char* key, auto make) -> std::expected<AssessVerdict, std::string> {
    auto t = required_text(v, key);
    if (!t) return std::unexpected(t.error());
    return AssessVerdict{make(std::move(*t))};
  };
  if (*tag == "goal_met") return one("summary", [](std::string s) { return AssessVerdict::GoalMet{std::move(s)}; });
  if (*tag == "continue") {
    auto a = defaulted_text(v, "adjustment");
    if (!a) return std::unexpected(a.error());
    return AssessVerdict{AssessVerdict::Continue{std::move(*a)}};
  }
  if (*tag == "new_strategy") {
    auto s = required_text(v, "strategy");
    if (!s) return std::unexpected(s.error());
    auto w = required_text(v, "why_failed");
    if (!w) return std::unexpected(w.error());
    return AssessVerdict{AssessVerdict::NewStrategy{std::move(*s), std::move(*w)}};
  }
  if (*tag == "ask_user") return one("question", [](std::string s) { return AssessVerdict::AskUser{std::move(s)}; });
  if (*tag == "give_up") return one("reason", [](std::string s) { return AssessVerdict::GiveUp{std::move(s)}; });
  return std::unexpected(unknown_variant(*tag, "`goal_met`, `continue`, `new_strategy`, `ask_user`, `give_up`"));
}

// ["tag", members in their declared order...]; a member with a default may be left off the end.
std::expected<AssessVerdict, std::string> verdict_from_array(const Json& v) {
  if (v.empty()) return std::unexpected(std::string("invalid length 0, expected a tag and its members"));
  if (!v[0].is_string()) return std::unexpected(wrong_type(v[0], "a string"));
  const auto tag = v[0].get<std::string>();
  struct Shape {
    const char* tag;
    std::size_t required, members;
  };
  static constexpr Shape kShapes[] = {
      {"goal_met", 1, 1}, {"continue", 0, 1}, {"new_strategy", 2, 2}, {"ask_user", 1, 1}, {"give_up", 1, 1}};
  const Shape* shape = nullptr;
  for (const auto& s : kShapes) {
    if (tag == s.tag) shape = &s;
  }
  if (!shape) return std::unexpected(unknown_variant(tag, "`goal_met`, `continue`, `new_strategy`, `ask_user`, `give_up`"));
  const std::size_t given = v.size() - 1;
  if (given < shape->required || given > shape->members) {
    return std::unexpected(fmt::format("invalid length {}, expected {} with {} member(s)", given, tag, shape->members));
  }
  std::vector<std::string> m;
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!v[i].is_string()) return std::unexpected(wrong_type(v[i], "a string"));
    m.push_back(v[i].get<std::string>());
  }
  m.resize(shape->members);
  if (tag == "goal_met") return AssessVerdict{AssessVerdict::GoalMet{m[0]}};
  if (tag == "continue") return AssessVerdict{AssessVerdict::Continue{m[0]}};
  if (tag == "new_strategy") return AssessVerdict{AssessVerdict::NewStrategy{m[0], m[1]}};
  if (tag == "ask_user") return AssessVerdict{AssessVerdict::AskUser{m[0]}};
  return AssessVerdict{AssessVerdict::GiveUp{m[0]}};
}

void list_block(std::string& out, const std::vector<std::string>& items) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += '\n';
    out += "- ";
    out += items[i];
  }
}

std::string tool_names(const std::vector<tools::ToolSpec>& tools) {
  std::string out;
  for (std::size_t i = 0; i < tools.size(); ++i) {
    if (i) out += ", ";
    out += tools[i].name;
  }
  return out;
}

}  // namespace

const std::string_view PLANNER_SYSTEM_PROMPT = kPlannerSystem;
const std::string_view STEP_SYSTEM_PROMPT = kStepSystem;
const std::string_view CRITIC_SYSTEM_PROMPT = kCriticSystem;

std::string plan_user_message(std::string_view goal, std::string_view screen, const std::vector<tools::ToolSpec>& tools) {
  return fmt::format("GOAL: {}\n\nCURRENT SCREEN:\n{}\n\nTOOLS AVAILABLE (names): {}\n\n{}", goal, screen,
                     tool_names(tools), kPlannerInstruction);
}

std::string step_user_message(const StepContext& ctx) {
  std::string out = fmt::format("GOAL: {}\n", ctx.goal);
  if (ctx.current_strategy) {
    out += fmt::format("\nCURRENT STRATEGY (commit to it; the critic will judge it): {}\n", *ctx.current_strategy);
  }
  if (!ctx.failed_strategies.empty()) {
    out += "\nSTRATEGIES ALREADY TRIED AND FAILED (do NOT repeat these):\n";
    list_block(out, ctx.failed_strategies);
    out += '\n';
  }
  out += "\nSTEPS SO FAR:\n";
  if (ctx.steps.empty()) out += "(none yet)\n";
  for (std::size_t i = 0; i < ctx.steps.size(); ++i) {
    const auto& s = ctx.steps[i];
    const char* mark = s.postcondition == Postcondition::Observed      ? " verified=yes"
                       : s.postcondition == Postcondition::NotObserved ? " verified=NO"
                                                                       : "";
    out += fmt::format("{}. {} params={} → ok={}{} result={}", i + 1, s.tool, s.params, s.ok, mark, s.result);
    if (!s.screen_after.empty()) out += fmt::format(" | screen after: {}", s.screen_after);
    out += '\n';
  }
  out += fmt::format("\nOBSERVATION (current):\n{}\n", ctx.observation);
  if (!ctx.learnings.empty()) {
    out += "\nPAST LEARNINGS (from earlier tasks — use when relevant):\n";
    list_block(out, ctx.learnings);
    out += '\n';
  }
  if (!ctx.steering.empty()) {
    out += "\nUSER STEERING while the task runs (obey; most recent wins; overrides the goal where they conflict):\n";
    list_block(out, ctx.steering);
    out += '\n';
  }
  if (ctx.runtime_hint) out += fmt::format("\nRUNTIME HINT (obey it): {}\n", *ctx.runtime_hint);
  out += "\nTOOLS:\n";
  for (const auto& t : ctx.tools) {
    out += fmt::format("- {} — {} | params: {}\n", t.name, text::char_prefix(t.description, 240),
                       text::char_prefix(brain_compact(t.parameters), 1400));
  }
  out += "\nReply with ONE JSON decision object.";
  return out;
}

std::string assess_user_message(const AssessContext& ctx) {
  std::string steps;
  for (std::size_t i = 0; i < ctx.steps.size(); ++i) {
    const auto& s = ctx.steps[i];
    if (i) steps += '\n';
    steps += fmt::format("{}. {} params={} ok={} result={}", i + 1, s.tool, text::char_prefix(s.params, 300), s.ok,
                         s.result);
    if (!s.screen_after.empty()) steps += fmt::format(" | after: {}", s.screen_after);
  }
  std::string failed;
  for (std::size_t i = 0; i < ctx.failed_strategies.size(); ++i) {
    if (i) failed += '\n';
    failed += fmt::format("- {}", ctx.failed_strategies[i]);
  }
  if (ctx.failed_strategies.empty()) failed = "(none)";
  return fmt::format(
      "GOAL: {}\nSUCCESS CRITERIA: {}\nSTRATEGY #{} of max {}: {}\nWHY YOU ARE ASSESSING: {}\n\n"
      "PRIOR FAILED STRATEGIES:\n{}\n\nTOOLS AVAILABLE (names): {}\n\nSTEPS THIS STRATEGY:\n{}\n\n"
      "CURRENT SCREEN:\n{}\n\n{}",
      ctx.goal, ctx.success_criteria, ctx.strategy_no, ctx.max_strategies, ctx.strategy, give_up_reason(ctx.trigger),
      failed, tool_names(ctx.tools), steps, ctx.observation, kCriticInstruction);
}

std::expected<MissionPlan, BrainError> read_plan(std::string_view cleaned) {
  auto fail = [&](const std::string& why) {
    return std::unexpected(BrainError::no_decision(fmt::format("mission plan: {}: {}", why, first_chars(cleaned, 300))));
  };
  auto sv = parse_noting_duplicates(cleaned);
  if (!sv) return fail(sv.error());
  if (!sv->value.is_object()) return fail(wrong_type(sv->value, "struct MissionPlan"));
  if (auto d = duplicate_in(*sv, 1)) return fail(*d);
  auto strategy = required_text(sv->value, "strategy");
  if (!strategy) return fail(strategy.error());
  auto criteria = required_text(sv->value, "success_criteria");
  if (!criteria) return fail(criteria.error());
  return MissionPlan{std::move(*strategy), std::move(*criteria)};
}

std::expected<BrainDecision, BrainError> read_decision(std::string_view cleaned) {
  auto sv = parse_noting_duplicates(cleaned);
  std::string why;
  if (sv) {
    auto decision = strict_decision(*sv);
    if (decision) return std::move(*decision);
    why = std::move(decision.error());
    if (auto fallback = tool_name_fallback(sv->value)) return std::move(*fallback);
  } else {
    why = std::move(sv.error());
  }
  return std::unexpected(BrainError::no_decision(fmt::format("{}: {}", why, first_chars(cleaned, 300))));
}

std::expected<Assessment, BrainError> read_assessment(std::string_view cleaned) {
  auto sv = parse_noting_duplicates(cleaned);
  if (!sv) {
    return std::unexpected(
        BrainError::no_decision(fmt::format("assessment: {}: {}", sv.error(), first_chars(cleaned, 300))));
  }
  auto verdict = sv->value.is_array() ? verdict_from_array(sv->value) : verdict_from_object(*sv);
  if (!verdict) {
    return std::unexpected(BrainError::no_decision(
        fmt::format("assessment verdict: {}: {}", verdict.error(), first_chars(cleaned, 300))));
  }
  std::string diagnosis;
  if (sv->value.is_object()) {
    if (auto d = sv->value.find("diagnosis"); d != sv->value.end() && d->is_string()) diagnosis = d->get<std::string>();
  }
  return Assessment{std::move(*verdict), std::move(diagnosis)};
}

kit::Task<std::expected<MissionPlan, BrainError>> plan_mission(const TaskBrain& brain, std::string goal,
                                                               std::string screen, std::vector<tools::ToolSpec> tools) {
  auto reply = co_await complete(brain, std::string(kPlannerSystem), plan_user_message(goal, screen, tools));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_plan(strip_code_fences(*reply));
}

kit::Task<std::expected<BrainDecision, BrainError>> step_decision(const TaskBrain& brain, const StepContext& ctx) {
  auto reply = co_await complete(brain, std::string(kStepSystem), step_user_message(ctx));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_decision(strip_code_fences(*reply));
}

kit::Task<std::expected<Assessment, BrainError>> assess_mission(const TaskBrain& brain, const AssessContext& ctx) {
  auto reply = co_await complete(brain, std::string(kCriticSystem), assess_user_message(ctx));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return read_assessment(strip_code_fences(*reply));
}

std::string give_up_reason(const GiveUpReason& reason) {
  using K = GiveUpReason::Kind;
  switch (reason.kind) {
    case K::BrainClaimsDone: return fmt::format("the brain claims done: {}", reason.detail);
    case K::StepBudgetExhausted: return "the step budget for this strategy is exhausted";
    case K::ConsecutiveFailures: return "three consecutive steps failed";
    case K::ToolIneffective:
      return fmt::format("{} has been ineffective 4+ times despite varied parameters", reason.detail);
    case K::BrainGaveUp: return fmt::format("the step brain wants to give up: {}", reason.detail);
  }
  return {};
}

}  // namespace brain
}  // namespace ostrel::agent
