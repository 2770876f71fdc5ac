#pragma once
// The user's settings: `settings.toml` in the per-user folder `.ostrel`, read into one immutable record that
// the daemon shares read-only. Loading never fails: every problem gives the complete default record.
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::settings {

enum class TraceLevel { Off, Summary, Full };

// "off", "summary", "full".
std::string_view to_text(TraceLevel level);
// Exactly one of the three lower-case words, else none.
std::optional<TraceLevel> trace_level_from_text(std::string_view word);

// [account]: access to the hosted broker.
struct AccountSettings {
  bool hosted_ai = false;
  std::string backend_url;
  std::string device_token;  // secret

  static AccountSettings default_() { return {}; }
  bool operator==(const AccountSettings&) const = default;
};

// [agent]: the task brain and the explanation planner.
struct AgentSettings {
  std::string brain_provider = "openai";
  std::string brain_model = "gpt-5.5";
  std::string brain_api_key;  // secret
  std::uint32_t max_steps = 40;
  std::uint32_t max_strategies = 3;
  std::string explain_model = "gemini-3.5-flash";
  std::string brain_base_url;

  static AgentSettings default_() { return {}; }
  bool operator==(const AgentSettings&) const = default;
};

// [voice.gemini_live]
struct GeminiLiveSettings {
  std::string api_key;  // secret
  std::string model = "gemini-3.1-flash-live-preview";
  std::string voice = "Kore";

  static GeminiLiveSettings default_() { return {}; }
  bool operator==(const GeminiLiveSettings&) const = default;
};

// [voice.openai_realtime]
struct OpenAIRealtimeSettings {
  std::string api_key;  // secret
  std::string voice = "alloy";
  std::string reasoning_effort = "medium";

  static OpenAIRealtimeSettings default_() { return {}; }
  bool operator==(const OpenAIRealtimeSettings&) const = default;
};

// [voice]: which realtime speech provider, and the settings of each.
struct VoiceSettings {
  std::string kind = "gemini_live";
  OpenAIRealtimeSettings openai_realtime;
  GeminiLiveSettings gemini_live;

  static VoiceSettings default_() { return {}; }
  bool operator==(const VoiceSettings&) const = default;
};

// The whole file. Texts are kept exactly as written; each reader applies its own trimming rule.
struct CoreSettings {
  std::uint32_t planner_max_steps = 15;
  std::uint32_t planner_replan_max = 1;
  std::uint32_t plan_timeout_ms = 30000;
  std::uint32_t step_timeout_ms = 5000;
  std::uint32_t agent_max_steps = 3;
  std::uint32_t agent_timeout_ms = 4000;
  std::string llm_provider = "gemini";
  std::string gemini_api_key;    // secret
  std::string openai_api_key;    // secret
  std::string claude_api_key;    // secret
  std::string cerebras_api_key;  // secret
  std::string cerebras_model;
  std::string kimi_api_key;  // secret
  std::string kimi_model;
  std::string ollama_endpoint = "http://127.0.0.1:11434";
  bool trace_enabled = true;
  TraceLevel trace_level = TraceLevel::Summary;
  std::uint64_t context_ttl_ms = 30000;
  std::string pointer_sprite_color = "#1A1814";
  std::string pointer_sprite_outline_color = "#F4EFE6";
  std::uint32_t pointer_sprite_size_px = 28;
  VoiceSettings voice;
  AccountSettings account;
  AgentSettings agent;
  // Why no settings file was used, where one was looked for: "settings file {path} was not used ({why})" for a
  // file set aside for the defaults, "there is no settings file at {path}: ..." when there is none. Empty when the
  // file was read, or when no profile folder was found to look in.
  std::string not_used;

  static CoreSettings default_() { return {}; }
  bool operator==(const CoreSettings&) const = default;
};

// Reads `<profile>/.ostrel/settings.toml`. Never fails and never reads a path relative to the working
// folder; writes at most one line on "ostrel::settings" per call. The record never changes afterwards.
std::shared_ptr<const CoreSettings> load();

// The text of a failure for want of a key: `text` itself, or, when no file was used (`not_used` of the record),
// why not: a key that a set-aside file holds was never read, and `text` would claim it is not set, nor would it
// say that the file is missing.
std::string missing_key_text(std::string_view not_used, std::string_view text);

// `<profile>/.ostrel/control.json`, or `./.ostrel/control.json` when the profile folder cannot be resolved.
// Touches nothing on disk.
std::filesystem::path control_file_path();

// The user's profile folder as the installed platform reports it; none when it cannot be resolved.
std::optional<std::filesystem::path> profile_folder();

// Debug forms for logs and test output: every key and token is shown only as set or empty.
std::ostream& operator<<(std::ostream& os, TraceLevel level);
std::ostream& operator<<(std::ostream& os, const AccountSettings& s);
std::ostream& operator<<(std::ostream& os, const AgentSettings& s);
std::ostream& operator<<(std::ostream& os, const GeminiLiveSettings& s);
std::ostream& operator<<(std::ostream& os, const OpenAIRealtimeSettings& s);
std::ostream& operator<<(std::ostream& os, const VoiceSettings& s);
std::ostream& operator<<(std::ostream& os, const CoreSettings& s);

}  // namespace ostrel::settings
