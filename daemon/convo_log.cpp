#include "daemon/convo_log.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "core/secrets.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "platform/utf8_path.hpp"

namespace ostrel::convo_log {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kArgLimit = 200;

std::string argument_text(const json& args) {
  auto text = secrets::mask_out(args.dump(-1, ' ', false, json::error_handler_t::replace));
  if (text.size() <= kArgLimit) return text;
  return std::string(text::utf8_prefix(text, kArgLimit)) + "…";
}

std::string outcome_of(const json& result) {
  std::string action;
  bool ok = false;
  std::string error;
  if (result.is_object()) {
    if (auto it = result.find("action"); it != result.end() && it->is_string()) action = it->get<std::string>();
    if (auto it = result.find("ok"); it != result.end() && it->is_boolean()) ok = it->get<bool>();
    if (auto it = result.find("error"); it != result.end() && it->is_string()) error = it->get<std::string>();
  }
  // The result keeps the user's texts whole for the model; an action or error may echo the arguments, which the
  // line shows masked.
  if (ok) return action.empty() ? "ok" : fmt::format("ok — {}", secrets::mask_out(std::move(action)));
  return fmt::format("FAILED — {}", error.empty() ? "(no message)" : secrets::mask_out(error));
}

}  // namespace

std::string user_label_from(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return "You";
  auto trimmed = text::trim(*value);
  return trimmed.empty() ? "You" : trimmed;
}

const std::string& user_name() {
  static const std::string label = [] {
    const char* v = std::getenv("OSTREL_USER_NAME");
    return user_label_from(v ? std::optional<std::string_view>(v) : std::nullopt);
  }();
  return label;
}

TurnTexts build_texts(std::string_view stamp, std::string_view user, std::string_view transcript,
                      const std::vector<trace::TurnToolCall>& calls, std::string_view reply, bool ok,
                      std::string_view stop_reason) {
  // Each record is one line: what the user, the model and the tools said keeps its line breaks only as escapes.
  // The model reads the user's texts whole and may quote a credential back: the logs show it masked.
  const auto said = log::console_line(secrets::mask_out(text::trim(transcript)));
  const auto answer = log::console_line(secrets::mask_out(text::trim(reply)));
  const auto who = log::console_line(user);
  TurnTexts out;
  if (!said.empty()) out.conversation += fmt::format("[{}] {}: {}\n", stamp, who, said);
  if (!answer.empty()) out.conversation += fmt::format("[{}] Tamrivo: {}\n", stamp, answer);

  out.interactions += fmt::format("── [{}] turn — {}{} ──\n", stamp, log::console_line(stop_reason), ok ? "" : " (errors)");
  if (!said.empty()) out.interactions += fmt::format("  {}: {}\n", who, said);
  for (const auto& c : calls) {
    std::string verify_part = c.verify && !c.verify->empty() ? fmt::format("  [verify: {}]", *c.verify) : "";
    out.interactions += log::console_line(fmt::format("  → {}({})  [{} ms]  {}{}", c.name, argument_text(c.args),
                                                      c.latency_ms, outcome_of(c.result), verify_part)) +
                        "\n";
  }
  if (!answer.empty()) out.interactions += fmt::format("  Tamrivo: {}\n", answer);
  out.interactions += "\n";
  return out;
}

void format_turn(std::string_view transcript, const std::vector<trace::TurnToolCall>& calls, std::string_view reply,
                 bool ok, std::string_view stop_reason) {
  auto texts = build_texts(trace::utc_timestamp(), user_name(), transcript, calls, reply, ok, stop_reason);
  trace::detail::start_write([texts = std::move(texts)] {
    append("conversation.log", texts.conversation);
    append("interactions.log", texts.interactions);
  });
}

void append(std::string_view file_name, std::string_view text) {
  if (text.empty()) return;
  auto profile = platform::profile_from_environment();
  if (!profile) return;
  auto path = *profile / ".ostrel" / "logs" / platform::utf8_path(file_name);
  if (auto r = trace::append_locked(path, log::console_lines(text)); !r)
    log::get("ostrel::log")->warn("write {} failed: {}", file_name, r.error().message());
}

}  // namespace ostrel::convo_log
