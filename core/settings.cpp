#include "core/settings.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <limits>
#include <ostream>
#include <vector>

#include "core/config_file.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "platform/platform.hpp"

namespace ostrel::settings {

namespace {

namespace fs = std::filesystem;

// The value as error texts show it: never the value of a secret key, whatever its kind.
std::string describe(const toml::node& n, const std::string& key) {
  return config_file::describe(n, !config_file::is_secret_key(key));
}

constexpr std::array<std::string_view, 3> kTraceWords = {"off", "summary", "full"};

// The first thing wrong with the file: the reader's text, the dotted key it was found at and where.
struct Problem {
  std::string text;
  std::string key;
  toml::source_region where;

  std::string framed() const { return config_file::frame(text, key, where); }
};
using Outcome = std::optional<Problem>;

// A value quoted under a plain key may still be a key pasted in the wrong place: the text goes through the
// masking step.
Problem at(const toml::node& n, const std::string& key, std::string text) {
  return Problem{secrets::mask_out(std::move(text)), key, n.source()};
}

std::string join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// One reader per field type; every one of them converts nothing and accepts only its own TOML kind.
Outcome convert(const toml::node& n, const std::string& key, std::uint32_t& out) {
  auto i = n.as_integer();
  if (!i) return at(n, key, fmt::format("invalid type: {}, expected u32", describe(n, key)));
  auto v = i->get();
  if (v < 0 || v > std::int64_t{std::numeric_limits<std::uint32_t>::max()})
    return at(n, key, fmt::format("invalid value: {}, expected u32", describe(n, key)));
  out = static_cast<std::uint32_t>(v);
  return std::nullopt;
}

Outcome convert(const toml::node& n, const std::string& key, std::uint64_t& out) {
  auto i = n.as_integer();
  if (!i) return at(n, key, fmt::format("invalid type: {}, expected u64", describe(n, key)));
  if (i->get() < 0) return at(n, key, fmt::format("invalid value: {}, expected u64", describe(n, key)));
  out = static_cast<std::uint64_t>(i->get());
  return std::nullopt;
}

Outcome convert(const toml::node& n, const std::string& key, std::string& out) {
  auto s = n.as_string();
  if (!s) return at(n, key, fmt::format("invalid type: {}, expected a string", describe(n, key)));
  out = s->get();
  return std::nullopt;
}

Outcome convert(const toml::node& n, const std::string& key, bool& out) {
  auto b = n.as_boolean();
  if (!b) return at(n, key, fmt::format("invalid type: {}, expected a boolean", describe(n, key)));
  out = b->get();
  return std::nullopt;
}

Outcome convert(const toml::node& n, const std::string& key, TraceLevel& out) {
  auto index = config_file::read_choice(n, kTraceWords);
  if (!index) return at(n, key, index.error());
  out = static_cast<TraceLevel>(*index);
  return std::nullopt;
}

template <class R>
struct Record;  // the declared keys of each record, in declared order

template <class R>
  requires requires { Record<R>::fields; }
Outcome convert(const toml::node& n, const std::string& key, R& out);

// Keys of the file that name no field, with where they are: "`voice.kindd` (line 7)".
using Unknown = std::vector<std::string>;

template <class R>
struct Field {
  std::string_view key;
  bool required;
  Outcome (*read)(const toml::node&, const std::string&, R&);
  // For a field that is a record itself: finds the keys under it that name no field.
  void (*unknown)(const toml::node&, const std::string&, Unknown&) = nullptr;
};

template <class R>
void unknown_keys(const toml::node& n, const std::string& path, Unknown& out);

template <class C, class T>
C owner_of(T C::*);

template <auto Member>
Outcome read_member(const toml::node& n, const std::string& key, decltype(owner_of(Member))& r) {
  return convert(n, key, r.*Member);
}

template <auto Member>
constexpr Field<decltype(owner_of(Member))> field(std::string_view key, bool required = false) {
  using T = std::remove_cvref_t<decltype(std::declval<decltype(owner_of(Member))&>().*Member)>;
  if constexpr (requires { Record<T>::fields; })
    return {key, required, &read_member<Member>, &unknown_keys<T>};
  else
    return {key, required, &read_member<Member>};
}

template <>
struct Record<AccountSettings> {
  using R = AccountSettings;
  static constexpr std::string_view name = "AccountSettings";
  static constexpr std::array fields = {
      field<&R::hosted_ai>("hosted_ai"),
      field<&R::backend_url>("backend_url"),
      field<&R::device_token>("device_token"),
  };
};

template <>
struct Record<AgentSettings> {
  using R = AgentSettings;
  static constexpr std::string_view name = "AgentSettings";
  static constexpr std::array fields = {
      field<&R::brain_provider>("brain_provider"), field<&R::brain_model>("brain_model"),
      field<&R::brain_api_key>("brain_api_key"),   field<&R::max_steps>("max_steps"),
      field<&R::max_strategies>("max_strategies"), field<&R::explain_model>("explain_model"),
      field<&R::brain_base_url>("brain_base_url"),
  };
};

template <>
struct Record<GeminiLiveSettings> {
  using R = GeminiLiveSettings;
  static constexpr std::string_view name = "GeminiLiveSettings";
  static constexpr std::array fields = {
      field<&R::api_key>("api_key"),
      field<&R::model>("model"),
      field<&R::voice>("voice"),
  };
};

template <>
struct Record<OpenAIRealtimeSettings> {
  using R = OpenAIRealtimeSettings;
  static constexpr std::string_view name = "OpenAIRealtimeSettings";
  static constexpr std::array fields = {
      field<&R::api_key>("api_key"),
      field<&R::voice>("voice"),
      field<&R::reasoning_effort>("reasoning_effort"),
  };
};

template <>
struct Record<VoiceSettings> {
  using R = VoiceSettings;
  static constexpr std::string_view name = "VoiceSettings";
  static constexpr std::array fields = {
      field<&R::kind>("kind"),
      field<&R::openai_realtime>("openai_realtime"),
      field<&R::gemini_live>("gemini_live"),
  };
};

template <>
struct Record<CoreSettings> {
  using R = CoreSettings;
  static constexpr std::string_view name = "CoreSettings";
  static constexpr std::array fields = {
      field<&R::planner_max_steps>("planner_max_steps", true),
      field<&R::planner_replan_max>("planner_replan_max", true),
      field<&R::plan_timeout_ms>("plan_timeout_ms", true),
      field<&R::step_timeout_ms>("step_timeout_ms", true),
      field<&R::agent_max_steps>("agent_max_steps", true),
      field<&R::agent_timeout_ms>("agent_timeout_ms", true),
      field<&R::llm_provider>("llm_provider", true),
      field<&R::gemini_api_key>("gemini_api_key", true),
      field<&R::openai_api_key>("openai_api_key", true),
      field<&R::claude_api_key>("claude_api_key", true),
      field<&R::cerebras_api_key>("cerebras_api_key"),
      field<&R::cerebras_model>("cerebras_model"),
      field<&R::kimi_api_key>("kimi_api_key"),
      field<&R::kimi_model>("kimi_model"),
      field<&R::ollama_endpoint>("ollama_endpoint", true),
      field<&R::trace_enabled>("trace_enabled", true),
      field<&R::trace_level>("trace_level", true),
      field<&R::context_ttl_ms>("context_ttl_ms", true),
      field<&R::pointer_sprite_color>("pointer_sprite_color"),
      field<&R::pointer_sprite_outline_color>("pointer_sprite_outline_color"),
      field<&R::pointer_sprite_size_px>("pointer_sprite_size_px"),
      field<&R::voice>("voice"),
      field<&R::account>("account"),
      field<&R::agent>("agent"),
  };
};

// Table form: declared keys in the order the file holds them (so the first problem is the first in the
// file), undeclared keys skipped unseen, then the first missing required key in declared order.
template <class R>
Outcome read_table(const toml::table& t, const std::string& path, R& out) {
  const auto& fields = Record<R>::fields;
  std::array<bool, std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>> seen{};
  for (const auto& [k, node] : config_file::in_file_order(t)) {
    auto it = std::ranges::find(fields, k, &Field<R>::key);
    if (it == fields.end()) continue;
    seen[static_cast<std::size_t>(it - fields.begin())] = true;
    if (auto p = it->read(*node, join(path, it->key), out)) return p;
  }
  // Every missing key at once: a file written from scratch should not take a run per key.
  std::vector<std::string> missing;
  for (std::size_t i = 0; i < fields.size(); ++i)
    if (fields[i].required && !seen[i]) missing.push_back(fmt::format("`{}`", fields[i].key));
  if (missing.size() == 1) return Problem{"missing field " + missing[0], path, {}};
  if (!missing.empty()) return Problem{fmt::format("missing fields {}", fmt::join(missing, ", ")), path, {}};
  return std::nullopt;
}

// The table form only: the array form has no names to misspell.
template <class R>
void unknown_keys(const toml::node& n, const std::string& path, Unknown& out) {
  const auto* t = n.as_table();
  if (!t) return;
  const auto& fields = Record<R>::fields;
  for (const auto& [k, node] : config_file::in_file_order(*t)) {
    auto it = std::ranges::find(fields, k, &Field<R>::key);
    const auto key = join(path, k);
    if (it == fields.end()) {
      const auto line = node->source().begin.line;
      out.push_back(line > 0 ? fmt::format("`{}` (line {})", key, line) : fmt::format("`{}`", key));
    } else if (it->unknown) {
      it->unknown(*node, key, out);
    }
  }
}

// Texts the program acts on only when they are one of a few words; another word is kept but told.
struct Choice {
  std::string_view key;
  std::vector<std::string_view> words;
  const std::string& (*value)(const CoreSettings&);
};

const std::array<Choice, 2>& choices() {
  static const std::array<Choice, 2> c = {
      Choice{"llm_provider",
             {"gemini", "openai", "claude", "cerebras", "kimi", "ollama"},
             [](const CoreSettings& s) -> const std::string& { return s.llm_provider; }},
      Choice{"voice.kind",
             {"gemini_live", "openai_realtime"},
             [](const CoreSettings& s) -> const std::string& { return s.voice.kind; }},
  };
  return c;
}

// One line for the keys nobody reads, one for each choice that names nothing known.
void warn_unheeded(const toml::table& doc, const CoreSettings& record, const fs::path& path) {
  auto lg = log::get("ostrel::settings");
  Unknown unknown;
  unknown_keys<CoreSettings>(doc, std::string{}, unknown);
  if (!unknown.empty())
    lg->warn("settings file at {}: unknown keys ignored: {}", path.string(), fmt::join(unknown, ", "));
  for (const auto& c : choices()) {
    const auto& v = c.value(record);
    if (std::ranges::find(c.words, std::string_view(v)) != c.words.end()) continue;
    std::vector<std::string> allowed;
    for (auto w : c.words) allowed.push_back(fmt::format("`{}`", w));
    lg->warn("settings file at {}: {} = {} is not one of {}", path.string(), c.key, secrets::mask_out(config_file::quote(v)),
             fmt::join(allowed, ", "));
  }
}

// Array form: the elements are the declared keys' values in declared order; extra elements are ignored.
template <class R>
Outcome read_array(const toml::array& a, const std::string& path, R& out) {
  const auto& fields = Record<R>::fields;
  for (std::size_t i = 0; i < a.size() && i < fields.size(); ++i)
    if (auto p = fields[i].read(a[i], join(path, fields[i].key), out)) return p;
  return std::nullopt;
}

template <class R>
  requires requires { Record<R>::fields; }
Outcome convert(const toml::node& n, const std::string& key, R& out) {
  R record{};
  Outcome p;
  if (auto t = n.as_table())
    p = read_table(*t, key, record);
  else if (auto a = n.as_array())
    p = read_array(*a, key, record);
  else
    p = at(n, key, fmt::format("invalid type: {}, expected struct {}", describe(n, key), Record<R>::name));
  if (p) return p;
  out = std::move(record);
  return std::nullopt;
}

// The rest of the system never sees a key or token, only whether one is set.
std::string secret(const std::string& s) { return s.empty() ? "<empty>" : "<set>"; }

std::shared_ptr<const CoreSettings> defaults() { return std::make_shared<const CoreSettings>(); }

// The defaults in place of a file that is there, with the reason it was not used.
std::shared_ptr<const CoreSettings> set_aside(const fs::path& path, const std::string& why) {
  auto record = std::make_shared<CoreSettings>();
  record->not_used = fmt::format("settings file {} was not used ({})", path.string(), why);
  return record;
}

// The defaults in place of a file that is not there. A failure for want of a key then says so and what to put
// there: a file with the key alone would be set aside by the next run.
std::shared_ptr<const CoreSettings> no_file(const fs::path& path) {
  auto record = std::make_shared<CoreSettings>();
  record->not_used = fmt::format(
      "there is no settings file at {}: copy there the whole working file of the README (or "
      "docs/settings.example.toml) with your key in it, since a file without every required key is set aside",
      path.string());
  return record;
}

// Known from here on, so that any text that later quotes one of them leaves the program masked.
void register_secrets(const CoreSettings& s) {
  for (const auto* v : {&s.gemini_api_key, &s.openai_api_key, &s.claude_api_key, &s.cerebras_api_key,
                        &s.kimi_api_key, &s.voice.gemini_live.api_key, &s.voice.openai_realtime.api_key,
                        &s.account.device_token, &s.agent.brain_api_key})
    secrets::add(*v);
}

}  // namespace

std::string_view to_text(TraceLevel level) { return kTraceWords.at(static_cast<std::size_t>(level)); }

std::optional<TraceLevel> trace_level_from_text(std::string_view word) {
  for (std::size_t i = 0; i < kTraceWords.size(); ++i)
    if (kTraceWords[i] == word) return static_cast<TraceLevel>(i);
  return std::nullopt;
}

std::optional<fs::path> profile_folder() {
  auto folders = platform::folders();
  if (!folders) return std::nullopt;
  return folders->known_folder(platform::KnownFolder::Profile);
}

std::shared_ptr<const CoreSettings> load() {
  auto lg = log::get("ostrel::settings");
  auto profile = profile_folder();
  // A relative profile path would read below the working folder, which the loader never does.
  if (!profile || profile->empty() || !profile->is_absolute()) {
    lg->warn("home dir unresolved; using default settings (refusing to read CWD-relative .ostrel)");
    return defaults();
  }
  auto path = *profile / ".ostrel" / "settings.toml";
  auto text = config_file::read_text(path);
  if (!text) {
    if (text.error().not_found) {
      lg->debug("no settings file at {}; using defaults", path.string());
      return no_file(path);
    }
    lg->warn("could not read {} ({}); using defaults", path.string(), text.error().message);
    return set_aside(path, "could not read it: " + text.error().message);
  }
  auto doc = config_file::parse(*text);
  if (!doc) {
    lg->warn("settings file at {} is invalid ({}); using defaults", path.string(), doc.error());
    return set_aside(path, doc.error());
  }
  auto record = std::make_shared<CoreSettings>();
  auto problem = read_table(*doc, std::string{}, *record);
  warn_unheeded(*doc, problem ? CoreSettings::default_() : *record, path);
  if (problem) {
    lg->warn("settings file at {} is invalid ({}); using defaults", path.string(), problem->framed());
    return set_aside(path, problem->framed());
  }
  register_secrets(*record);
  lg->debug("loaded settings from {}", path.string());
  return record;
}

std::string missing_key_text(std::string_view not_used, std::string_view text) {
  if (not_used.empty()) return std::string(text);
  return std::string(not_used) + "; every setting took its default, and the defaults hold no key";
}

fs::path control_file_path() {
  auto profile = profile_folder();
  return (profile ? *profile : fs::path(".")) / ".ostrel" / "control.json";
}

std::ostream& operator<<(std::ostream& os, TraceLevel level) { return os << to_text(level); }

std::ostream& operator<<(std::ostream& os, const AccountSettings& s) {
  return os << "AccountSettings { hosted_ai: " << std::boolalpha << s.hosted_ai
            << ", backend_url: " << config_file::quote(s.backend_url) << ", device_token: " << secret(s.device_token)
            << " }";
}

std::ostream& operator<<(std::ostream& os, const AgentSettings& s) {
  using config_file::quote;
  return os << "AgentSettings { brain_provider: " << quote(s.brain_provider)
            << ", brain_model: " << quote(s.brain_model) << ", brain_api_key: " << secret(s.brain_api_key)
            << ", max_steps: " << s.max_steps << ", max_strategies: " << s.max_strategies
            << ", explain_model: " << quote(s.explain_model) << ", brain_base_url: " << quote(s.brain_base_url)
            << " }";
}

std::ostream& operator<<(std::ostream& os, const GeminiLiveSettings& s) {
  using config_file::quote;
  return os << "GeminiLiveSettings { api_key: " << secret(s.api_key) << ", model: " << quote(s.model)
            << ", voice: " << quote(s.voice) << " }";
}

std::ostream& operator<<(std::ostream& os, const OpenAIRealtimeSettings& s) {
  using config_file::quote;
  return os << "OpenAIRealtimeSettings { api_key: " << secret(s.api_key) << ", voice: " << quote(s.voice)
            << ", reasoning_effort: " << quote(s.reasoning_effort) << " }";
}

std::ostream& operator<<(std::ostream& os, const VoiceSettings& s) {
  return os << "VoiceSettings { kind: " << config_file::quote(s.kind) << ", openai_realtime: " << s.openai_realtime
            << ", gemini_live: " << s.gemini_live << " }";
}

std::ostream& operator<<(std::ostream& os, const CoreSettings& s) {
  using config_file::quote;
  return os << "CoreSettings { planner_max_steps: " << s.planner_max_steps
            << ", planner_replan_max: " << s.planner_replan_max << ", plan_timeout_ms: " << s.plan_timeout_ms
            << ", step_timeout_ms: " << s.step_timeout_ms << ", agent_max_steps: " << s.agent_max_steps
            << ", agent_timeout_ms: " << s.agent_timeout_ms << ", llm_provider: " << quote(s.llm_provider)
            << ", gemini_api_key: " << secret(s.gemini_api_key) << ", openai_api_key: " << secret(s.openai_api_key)
            << ", claude_api_key: " << secret(s.claude_api_key)
            << ", cerebras_api_key: " << secret(s.cerebras_api_key)
            << ", cerebras_model: " << quote(s.cerebras_model) << ", kimi_api_key: " << secret(s.kimi_api_key)
            << ", kimi_model: " << quote(s.kimi_model) << ", ollama_endpoint: " << quote(s.ollama_endpoint)
            << ", trace_enabled: " << std::boolalpha << s.trace_enabled << ", trace_level: " << s.trace_level
            << ", context_ttl_ms: " << s.context_ttl_ms
            << ", pointer_sprite_color: " << quote(s.pointer_sprite_color)
            << ", pointer_sprite_outline_color: " << quote(s.pointer_sprite_outline_color)
            << ", pointer_sprite_size_px: " << s.pointer_sprite_size_px << ", voice: " << s.voice
            << ", account: " << s.account << ", agent: " << s.agent << " }";
}

}  // namespace ostrel::settings
