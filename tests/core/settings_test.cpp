#include "core/settings.hpp"

#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::settings {
namespace {

namespace fs = std::filesystem;

// The record without the reason its file was set aside.
CoreSettings kept(CoreSettings s) {
  s.not_used.clear();
  return s;
}

// The fourteen keys a file must hold, each on its own line (line N holds the Nth key).
const std::vector<std::pair<std::string, std::string>> kRequired = {
    {"planner_max_steps", "15"},      {"planner_replan_max", "1"},     {"plan_timeout_ms", "30000"},
    {"step_timeout_ms", "5000"},      {"agent_max_steps", "3"},        {"agent_timeout_ms", "4000"},
    {"llm_provider", "\"gemini\""},   {"gemini_api_key", "\"\""},      {"openai_api_key", "\"\""},
    {"claude_api_key", "\"\""},       {"ollama_endpoint", "\"http://127.0.0.1:11434\""},
    {"trace_enabled", "true"},        {"trace_level", "\"summary\""},  {"context_ttl_ms", "30000"},
};

// `top` comes first and replaces the required keys it names; the required keys follow; `tables` ends the file.
std::string settings_text(const std::string& top, const std::string& tables = "") {
  std::string out = top;
  if (!out.empty() && out.back() != '\n') out += '\n';
  for (const auto& [k, v] : kRequired) {
    if (top.starts_with(k + " =") || top.find("\n" + k + " =") != std::string::npos) continue;
    out += k + " = " + v + "\n";
  }
  return out + tables;
}

// The text with the line that sets `key` removed.
std::string without_line(const std::string& text, const std::string& key) {
  auto at = text.find(key + " =");
  return text.substr(0, at) + text.substr(text.find('\n', at) + 1);
}

class SettingsTest : public testing::SimTest {
 protected:
  SettingsTest() { log::set_filter("ostrel::settings=debug"); }

  fs::path settings_path() const { return state_dir() / "settings.toml"; }
  void write(const std::string& text) const {
    fs::create_directories(state_dir());
    std::ofstream(settings_path(), std::ios::binary) << text;
  }
  std::vector<std::string> expect_one(const std::string& line) const { return {line}; }
  std::string invalid_line(const std::string& reason) const {
    return "WARN ostrel::settings: settings file at " + settings_path().string() + " is invalid (" + reason +
           "); using defaults";
  }
  std::string loaded_line() const { return "DEBUG ostrel::settings: loaded settings from " + settings_path().string(); }
  std::string unknown_line(const std::string& keys) const {
    return "WARN ostrel::settings: settings file at " + settings_path().string() + ": unknown keys ignored: " + keys;
  }
  std::string not_used(const std::string& reason) const {
    return "settings file " + settings_path().string() + " was not used (" + reason + ")";
  }
  // The lines but those that tell of unknown keys.
  std::vector<std::string> without_unknown() const {
    std::vector<std::string> out;
    for (auto& l : logs.lines())
      if (l.find(": unknown keys ignored: ") == std::string::npos) out.push_back(l);
    return out;
  }

  log::Capture logs;
};

TEST_F(SettingsTest, DefaultsAreTheDocumentedValues) {
  const auto d = CoreSettings::default_();
  EXPECT_EQ(d.planner_max_steps, 15u);
  EXPECT_EQ(d.planner_replan_max, 1u);
  EXPECT_EQ(d.plan_timeout_ms, 30000u);
  EXPECT_EQ(d.step_timeout_ms, 5000u);
  EXPECT_EQ(d.agent_max_steps, 3u);
  EXPECT_EQ(d.agent_timeout_ms, 4000u);
  EXPECT_EQ(d.llm_provider, "gemini");
  for (const auto* key : {&d.gemini_api_key, &d.openai_api_key, &d.claude_api_key, &d.cerebras_api_key,
                          &d.cerebras_model, &d.kimi_api_key, &d.kimi_model})
    EXPECT_EQ(*key, "");
  EXPECT_EQ(d.ollama_endpoint, "http://127.0.0.1:11434");
  EXPECT_TRUE(d.trace_enabled);
  EXPECT_EQ(d.trace_level, TraceLevel::Summary);
  EXPECT_EQ(d.context_ttl_ms, 30000u);
  EXPECT_EQ(d.pointer_sprite_color, "#1A1814");
  EXPECT_EQ(d.pointer_sprite_outline_color, "#F4EFE6");
  EXPECT_EQ(d.pointer_sprite_size_px, 28u);

  EXPECT_EQ(d.voice.kind, "gemini_live");
  EXPECT_EQ(d.voice.gemini_live.api_key, "");
  EXPECT_EQ(d.voice.gemini_live.model, "gemini-3.1-flash-live-preview");
  EXPECT_EQ(d.voice.gemini_live.voice, "Kore");
  EXPECT_EQ(d.voice.openai_realtime.api_key, "");
  EXPECT_EQ(d.voice.openai_realtime.voice, "alloy");
  EXPECT_EQ(d.voice.openai_realtime.reasoning_effort, "medium");

  EXPECT_FALSE(d.account.hosted_ai);
  EXPECT_EQ(d.account.backend_url, "");
  EXPECT_EQ(d.account.device_token, "");

  EXPECT_EQ(d.agent.brain_provider, "openai");
  EXPECT_EQ(d.agent.brain_model, "gpt-5.5");
  EXPECT_EQ(d.agent.brain_api_key, "");
  EXPECT_EQ(d.agent.max_steps, 40u);
  EXPECT_EQ(d.agent.max_strategies, 3u);
  EXPECT_EQ(d.agent.explain_model, "gemini-3.5-flash");
  EXPECT_EQ(d.agent.brain_base_url, "");

  EXPECT_EQ(d.voice, VoiceSettings::default_());
  EXPECT_EQ(d.agent, AgentSettings::default_());
  EXPECT_EQ(d.account, AccountSettings::default_());
}

TEST_F(SettingsTest, CompleteFileIsReadExactlyAsWritten) {
  write(R"(planner_max_steps = 0x10
planner_replan_max = 2
plan_timeout_ms = 4294967295
step_timeout_ms = 1_000
agent_max_steps = 0
agent_timeout_ms = 0o17
llm_provider = "  Claude "
gemini_api_key = 'gk-1'
openai_api_key = """ok-2"""
claude_api_key = "ck-3"
cerebras_api_key = "cb-4"
cerebras_model = "llama"
kimi_api_key = "km-5"
kimi_model = "k2"
ollama_endpoint = "http://127.0.0.1:9999/"
trace_enabled = false
trace_level = "full"
context_ttl_ms = 9000000000
pointer_sprite_color = "not a colour"
pointer_sprite_outline_color = "#000000"
pointer_sprite_size_px = 64
plan_timeout = 5          # misspelt: skipped
[voice]
kind = "openai_realtime"
unknown = { deep = [1, 2] }
[voice.openai_realtime]
api_key = "oa-6"
voice = "verse"
reasoning_effort = "high"
[voice.gemini_live]
api_key = " "
model = "m"
voice = "Puck"
[account]
hosted_ai = true
backend_url = "https://broker.example//"
device_token = "dt-7"
[agent]
brain_provider = "kimi"
brain_model = "k"
brain_api_key = "ba-8"
max_steps = 7
max_strategies = 0
explain_model = " e "
brain_base_url = "http://127.0.0.1:1/"
extra = [[1], { a = 1 }]
)");
  auto s = load();
  // The keys nobody reads and a provider that names nothing known are told; the file is used all the same.
  EXPECT_EQ(logs.lines(),
            (std::vector<std::string>{
                unknown_line("`plan_timeout` (line 22), `voice.unknown` (line 25), `agent.extra` (line 46)"),
                "WARN ostrel::settings: settings file at " + settings_path().string() +
                    ": llm_provider = \"  Claude \" is not one of `gemini`, `openai`, `claude`, `cerebras`, `kimi`, "
                    "`ollama`",
                loaded_line()}));

  CoreSettings want;
  want.planner_max_steps = 16;
  want.planner_replan_max = 2;
  want.plan_timeout_ms = 4294967295u;
  want.step_timeout_ms = 1000;
  want.agent_max_steps = 0;
  want.agent_timeout_ms = 15;
  want.llm_provider = "  Claude ";
  want.gemini_api_key = "gk-1";
  want.openai_api_key = "ok-2";
  want.claude_api_key = "ck-3";
  want.cerebras_api_key = "cb-4";
  want.cerebras_model = "llama";
  want.kimi_api_key = "km-5";
  want.kimi_model = "k2";
  want.ollama_endpoint = "http://127.0.0.1:9999/";
  want.trace_enabled = false;
  want.trace_level = TraceLevel::Full;
  want.context_ttl_ms = 9000000000ull;
  want.pointer_sprite_color = "not a colour";
  want.pointer_sprite_outline_color = "#000000";
  want.pointer_sprite_size_px = 64;
  want.voice = {"openai_realtime", {"oa-6", "verse", "high"}, {" ", "m", "Puck"}};
  want.account = {true, "https://broker.example//", "dt-7"};
  want.agent = {"kimi", "k", "ba-8", 7, 0, " e ", "http://127.0.0.1:1/"};
  EXPECT_EQ(*s, want);
}

// Files that load, each checked for what distinguishes it; every other setting keeps its default.
TEST_F(SettingsTest, AcceptedFormsOfValuesAndTables) {
  struct Case {
    std::string name, top, tables;
    std::function<void(CoreSettings&)> expect;  // applies the file's changes to the defaults
    std::string unknown = {};                    // the keys told as unknown
    std::string choice = {};                     // the choice told as naming nothing known
  };
  const std::vector<Case> cases = {
      {"required keys only", "", "", [](CoreSettings&) {}},
      {"u32 at its upper bound", "planner_max_steps = 4294967295", "",
       [](CoreSettings& s) { s.planner_max_steps = 4294967295u; }},
      {"u64 at zero", "context_ttl_ms = 0", "", [](CoreSettings& s) { s.context_ttl_ms = 0; }},
      {"trace level as a one-key table", "trace_level = { full = {} }", "",
       [](CoreSettings& s) { s.trace_level = TraceLevel::Full; }},
      {"trace level as a one-key table with an empty array", "trace_level = { off = [] }", "",
       [](CoreSettings& s) { s.trace_level = TraceLevel::Off; }},
      {"unknown keys of any kind are skipped", "misspelt = 1.5\nwhatever = { a = [1, \"x\"] }", "[nothing]\nx = 1\n",
       [](CoreSettings&) {}, "`misspelt` (line 1), `whatever` (line 2), `nothing` (line 17)"},
      {"only a provider table under voice", "", "[voice.gemini_live]\nvoice = \"Puck\"\n",
       [](CoreSettings& s) { s.voice.gemini_live.voice = "Puck"; }},
      {"voice kind only", "", "[voice]\nkind = \"openai_realtime\"\n",
       [](CoreSettings& s) { s.voice.kind = "openai_realtime"; }},
      {"kind in another case passes the load", "", "[voice]\nkind = \"OpenAI_Realtime\"\n",
       [](CoreSettings& s) { s.voice.kind = "OpenAI_Realtime"; }, "",
       "voice.kind = \"OpenAI_Realtime\" is not one of `gemini_live`, `openai_realtime`"},
      {"openai provider with only its voice", "", "[voice.openai_realtime]\nvoice = \"echo\"\n",
       [](CoreSettings& s) { s.voice.openai_realtime.voice = "echo"; }},
      {"agent as an array of one string", "agent = [\"gemini\"]", "",
       [](CoreSettings& s) { s.agent.brain_provider = "gemini"; }},
      {"agent array beyond its keys is cut", "agent = [\"a\", \"b\", \"c\", 1, 2, \"e\", \"u\", 99, \"more\"]", "",
       [](CoreSettings& s) { s.agent = {"a", "b", "c", 1, 2, "e", "u"}; }},
      {"voice as an array with nested provider forms",
       "voice = [\"openai_realtime\", [\"k\", \"v\"], { voice = \"Aoede\" }]", "",
       [](CoreSettings& s) {
         s.voice.kind = "openai_realtime";
         s.voice.openai_realtime.api_key = "k";
         s.voice.openai_realtime.voice = "v";
         s.voice.gemini_live.voice = "Aoede";
       }},
      {"dotted keys and inline tables", "account.hosted_ai = true\nagent = { max_steps = 0 }", "",
       [](CoreSettings& s) {
         s.account.hosted_ai = true;
         s.agent.max_steps = 0;
       }},
      {"undeclared key of any kind inside a table", "", "[agent]\nfuture = { x = 1 }\nmax_strategies = 9\n",
       [](CoreSettings& s) { s.agent.max_strategies = 9; }, "`agent.future` (line 16)"},
      {"a misspelt key in a table", "", "[voice]\nkindd = \"openai_realtime\"\n", [](CoreSettings&) {},
       "`voice.kindd` (line 16)"},
      {"a misspelt provider", "llm_provider = \"gemnii\"", "", [](CoreSettings& s) { s.llm_provider = "gemnii"; }, "",
       "llm_provider = \"gemnii\" is not one of `gemini`, `openai`, `claude`, `cerebras`, `kimi`, `ollama`"},
      {"empty tables", "", "[account]\n[agent]\n[voice]\n", [](CoreSettings&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(settings_text(c.top, c.tables));
    logs.clear();
    auto s = load();
    CoreSettings want;
    c.expect(want);
    EXPECT_EQ(*s, want);
    std::vector<std::string> lines;
    if (!c.unknown.empty()) lines.push_back(unknown_line(c.unknown));
    if (!c.choice.empty())
      lines.push_back("WARN ostrel::settings: settings file at " + settings_path().string() + ": " + c.choice);
    lines.push_back(loaded_line());
    EXPECT_EQ(logs.lines(), lines);
  }
}

// Every problem sets the whole file aside; the line names the problem and where it is.
const std::string kAllMissing =
    "missing fields `planner_max_steps`, `planner_replan_max`, `plan_timeout_ms`, `step_timeout_ms`, "
    "`agent_max_steps`, `agent_timeout_ms`, `llm_provider`, `gemini_api_key`, `openai_api_key`, `claude_api_key`, "
    "`ollama_endpoint`, `trace_enabled`, `trace_level`, `context_ttl_ms`";

TEST_F(SettingsTest, InvalidFilesFallBackToDefaultsWithTheReason) {
  struct Case {
    std::string name, text, reason;
  };
  const std::string agent_base = settings_text("", "[agent]\nbrain_provider = \"gemini\"\n");
  const std::vector<Case> cases = {
      // Every missing key is named at once, in field order.
      {"empty file", "", kAllMissing},
      {"only a voice table", "[voice]\nkind = \"openai_realtime\"\n", kAllMissing},
      {"only the keys", "gemini_api_key = \"g\"\nopenai_api_key = \"o\"\n",
       "missing fields `planner_max_steps`, `planner_replan_max`, `plan_timeout_ms`, `step_timeout_ms`, "
       "`agent_max_steps`, `agent_timeout_ms`, `llm_provider`, `claude_api_key`, `ollama_endpoint`, "
       "`trace_enabled`, `trace_level`, `context_ttl_ms`"},
      {"required keys below a table header", "[voice]\n" + settings_text(""), kAllMissing},
      {"two keys missing", without_line(without_line(settings_text(""), "trace_level"), "llm_provider"),
       "missing fields `llm_provider`, `trace_level`"},
      {"a later required key missing", without_line(settings_text(""), "trace_level"),
       "missing field `trace_level`"},
      {"u32 above range", settings_text("planner_max_steps = 4294967296"),
       "invalid value: integer `4294967296`, expected u32 for key `planner_max_steps` at line 1, column 21"},
      {"u32 negative", settings_text("planner_max_steps = -1"),
       "invalid value: integer `-1`, expected u32 for key `planner_max_steps` at line 1, column 21"},
      {"u32 as float", settings_text("planner_max_steps = 15.0"),
       "invalid type: floating point `15.0`, expected u32 for key `planner_max_steps` at line 1, column 21"},
      {"u32 as string", settings_text("planner_max_steps = \"15\""),
       "invalid type: string \"15\", expected u32 for key `planner_max_steps` at line 1, column 21"},
      {"u32 as date", settings_text("pointer_sprite_size_px = 1979-05-27"),
       "invalid type: date `1979-05-27`, expected u32 for key `pointer_sprite_size_px` at line 1, column 26"},
      {"u32 as array", settings_text("step_timeout_ms = [1]"),
       "invalid type: sequence, expected u32 for key `step_timeout_ms` at line 1, column 19"},
      {"u64 negative", settings_text("context_ttl_ms = -1"),
       "invalid value: integer `-1`, expected u64 for key `context_ttl_ms` at line 1, column 18"},
      {"u64 as float", settings_text("context_ttl_ms = 1e3"),
       "invalid type: floating point `1000.0`, expected u64 for key `context_ttl_ms` at line 1, column 18"},
      {"text as integer", settings_text("llm_provider = 1"),
       "invalid type: integer `1`, expected a string for key `llm_provider` at line 1, column 16"},
      {"text as table", settings_text("kimi_model = { a = 1 }"),
       "invalid type: map, expected a string for key `kimi_model` at line 1, column 14"},
      {"boolean as string", settings_text("trace_enabled = \"true\""),
       "invalid type: string \"true\", expected a boolean for key `trace_enabled` at line 1, column 17"},
      {"trace level in another case", settings_text("trace_level = \"Full\""),
       "unknown variant `Full`, expected one of `off`, `summary`, `full` for key `trace_level` at line 1, column 15"},
      {"trace level unknown word", settings_text("trace_level = \"verbose\""),
       "unknown variant `verbose`, expected one of `off`, `summary`, `full` for key `trace_level` at line 1, "
       "column 15"},
      {"trace level empty table", settings_text("trace_level = {}"),
       "wanted exactly 1 element, found 0 elements for key `trace_level` at line 1, column 15"},
      {"trace level two keys", settings_text("trace_level = { full = {}, off = {} }"),
       "wanted exactly 1 element, more than 1 element for key `trace_level` at line 1, column 15"},
      {"trace level other kind", settings_text("trace_level = true"),
       "wanted string or table for key `trace_level` at line 1, column 15"},
      {"trace level table with a value", settings_text("trace_level = { full = 1 }"),
       "invalid type: integer `1`, expected an empty table or array for key `trace_level` at line 1, column 15"},
      {"agent as a string", settings_text("agent = \"gemini\""),
       "invalid type: string \"gemini\", expected struct AgentSettings for key `agent` at line 1, column 9"},
      {"account as an integer", settings_text("account = 1"),
       "invalid type: integer `1`, expected struct AccountSettings for key `account` at line 1, column 11"},
      {"voice as a boolean", settings_text("voice = true"),
       "invalid type: boolean `true`, expected struct VoiceSettings for key `voice` at line 1, column 9"},
      {"provider table as a float", settings_text("voice.gemini_live = 1.5"),
       "invalid type: floating point `1.5`, expected struct GeminiLiveSettings for key `voice.gemini_live` at "
       "line 1, column 21"},
      {"provider table inside an array form", settings_text("voice = [\"openai_realtime\", 5]"),
       "invalid type: integer `5`, expected struct OpenAIRealtimeSettings for key `voice.openai_realtime` at "
       "line 1, column 29"},
      {"agent max_steps negative", agent_base + "max_steps = -1\n",
       "invalid value: integer `-1`, expected u32 for key `agent.max_steps` at line 17, column 13"},
      {"agent max_steps above range", agent_base + "max_steps = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32 for key `agent.max_steps` at line 17, column 13"},
      {"agent max_steps float", agent_base + "max_steps = 10.0\n",
       "invalid type: floating point `10.0`, expected u32 for key `agent.max_steps` at line 17, column 13"},
      {"agent array element of the wrong kind", settings_text("agent = [\"gemini\", \"m\", \"k\", \"x\"]"),
       "invalid type: string \"x\", expected u32 for key `agent.max_steps` at line 1, column 30"},
      {"hosted_ai as string", settings_text("", "[account]\nhosted_ai = \"true\"\n"),
       "invalid type: string \"true\", expected a boolean for key `account.hosted_ai` at line 16, column 13"},
      {"provider key of the wrong kind", settings_text("", "[voice.openai_realtime]\nvoice = 3\n"),
       "invalid type: integer `3`, expected a string for key `voice.openai_realtime.voice` at line 16, column 9"},
      {"first problem in file order wins", settings_text("step_timeout_ms = \"a\"\nplan_timeout_ms = \"b\""),
       "invalid type: string \"a\", expected u32 for key `step_timeout_ms` at line 1, column 19"},
      {"a type problem comes before a missing key", "planner_replan_max = -5\n",
       "invalid value: integer `-5`, expected u32 for key `planner_replan_max` at line 1, column 22"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    logs.clear();
    auto s = load();
    EXPECT_EQ(kept(*s), CoreSettings::default_());
    EXPECT_EQ(s->not_used, not_used(c.reason)) << "the record tells why the file was set aside";
    EXPECT_EQ(without_unknown(), expect_one(invalid_line(c.reason)));
  }
}

TEST_F(SettingsTest, AWrongValueUnderASecretKeyIsNamedByItsKindOnly) {
  struct Case {
    std::string name, text, reason;
  };
  const std::vector<Case> cases = {
      {"integer device token", settings_text("", "[account]\ndevice_token = 9876543210123\n"),
       "invalid type: integer, expected a string for key `account.device_token` at line 16, column 16"},
      {"float top-level key", settings_text("gemini_api_key = 98765432.25"),
       "invalid type: floating point, expected a string for key `gemini_api_key` at line 1, column 18"},
      {"boolean brain key", settings_text("", "[agent]\nbrain_api_key = true\n"),
       "invalid type: boolean, expected a string for key `agent.brain_api_key` at line 16, column 17"},
      {"date-time provider key", settings_text("", "[voice.gemini_live]\napi_key = 2031-05-27T07:32:00Z\n"),
       "invalid type: date-time, expected a string for key `voice.gemini_live.api_key` at line 16, column 11"},
      {"time in an inline table",
       settings_text("voice = { openai_realtime = { api_key = 07:32:59 } }"),
       "invalid type: time, expected a string for key `voice.openai_realtime.api_key` at line 1, column 41"},
      {"date in the array form", settings_text("account = [true, \"u\", 2031-05-27]"),
       "invalid type: date, expected a string for key `account.device_token` at line 1, column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    logs.clear();
    auto s = load();
    EXPECT_EQ(kept(*s), CoreSettings::default_());
    EXPECT_EQ(s->not_used, not_used(c.reason));
    EXPECT_EQ(logs.lines(), expect_one(invalid_line(c.reason)));
  }
}

TEST_F(SettingsTest, ReaderQuotesInsideASecretValueAreMasked) {
  const std::string big = "98765432101234567890123";
  struct Case {
    std::string name, text;
    bool secret;
  };
  const std::vector<Case> cases = {
      {"section", settings_text("", "[account]\ndevice_token = " + big + "\n"), true},
      {"inline table, another key after it",
       settings_text("account = { device_token = " + big + ", hosted_ai = true }"), true},
      {"quoted key", settings_text("\"kimi_api_key\" = " + big), true},
      {"plain key keeps the quote", settings_text("planner_max_steps = " + big), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    logs.clear();
    load();
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find(big) == std::string::npos, c.secret) << lines[0];
    EXPECT_EQ(lines[0].find("'<redacted-key>'") != std::string::npos, c.secret) << lines[0];
  }
}

// A key pasted under another setting is still a key: the reader's texts show it masked, whether the value's type
// is wrong or it is not one of a choice's words.
TEST_F(SettingsTest, AKeyUnderAPlainSettingIsMaskedInTheReadersTexts) {
  const std::string key = "sk-proj-pastedKey12345678";
  const std::vector<std::string> texts = {
      settings_text("planner_max_steps = \"" + key + "\""),
      settings_text("trace_level = \"" + key + "\""),
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    write(text);
    logs.clear();
    auto s = load();
    ASSERT_TRUE(s);
    EXPECT_EQ(s->not_used.find(key), std::string::npos) << s->not_used;
    auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    for (const auto& line : lines) EXPECT_EQ(line.find(key), std::string::npos) << line;
    EXPECT_NE(lines[0].find("<redacted-key>"), std::string::npos) << lines[0];
  }
}

TEST_F(SettingsTest, LoadedKeysAreMaskedInEveryLaterLogLine) {
  write(settings_text("gemini_api_key = \"AIza-loaded-key-0001\"", "[account]\ndevice_token = \" dt-loaded-0001 \"\n"));
  load();
  logs.clear();
  log::get("ostrel::settings")->warn("peer said: bad key AIza-loaded-key-0001, token dt-loaded-0001");
  EXPECT_EQ(logs.lines(), expect_one("WARN ostrel::settings: peer said: bad key <redacted-key>, token <redacted-key>"));
}

TEST_F(SettingsTest, TomlSyntaxErrorsAreInvalidFiles) {
  struct Case {
    std::string name, text, position;
  };
  const std::vector<Case> cases = {
      {"duplicate key", settings_text("planner_max_steps = 1\nplanner_max_steps = 2"), "line 2, column 21"},
      {"missing value", settings_text("planner_max_steps =\n"), "line 1, column 20"},
      {"redefined table", settings_text("", "[agent]\n[agent]\n"), "line 16, column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    logs.clear();
    auto s = load();
    EXPECT_EQ(kept(*s), CoreSettings::default_());
    EXPECT_TRUE(s->not_used.starts_with("settings file " + settings_path().string() + " was not used (")) << s->not_used;
    EXPECT_TRUE(s->not_used.ends_with(" at " + c.position + ")")) << s->not_used;
    auto lines = logs.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARN ostrel::settings: settings file at " + settings_path().string() +
                                     " is invalid ("))
        << lines[0];
    EXPECT_TRUE(lines[0].ends_with(" at " + c.position + "); using defaults")) << lines[0];
  }
}

TEST_F(SettingsTest, UnreadableFilesGiveDefaultsWithTheSystemReason) {
  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"a folder in place of the file", [&] { fs::create_directories(settings_path()); }, "Is a directory"},
      {"not UTF-8",
       [&] { write(settings_text("llm_provider = \"caf\xE9\"")); },
       "file is not valid UTF-8 text (first bad byte at line 1, byte 20 of the line)"},
      {"not UTF-8 further down",
       [&] { write(settings_text("", "[agent]\nbrain_model = \"\xC3\xA9m\xFF\"\n")); },
       "file is not valid UTF-8 text (first bad byte at line 16, byte 19 of the line)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(state_dir());
    c.make();
    logs.clear();
    auto s = load();
    EXPECT_EQ(kept(*s), CoreSettings::default_());
    EXPECT_EQ(s->not_used, not_used("could not read it: " + c.reason));
    EXPECT_EQ(logs.lines(), expect_one("WARN ostrel::settings: could not read " + settings_path().string() + " (" +
                                       c.reason + "); using defaults"));
  }
}

// The record says that the file is missing and what to put there, for the failure that wants a key of it.
TEST_F(SettingsTest, MissingFileOrFolderGivesDefaultsAndCreatesNothing) {
  const std::string no_file = "there is no settings file at " + settings_path().string() +
                              ": copy there the whole working file of the README (or docs/settings.example.toml) "
                              "with your key in it, since a file without every required key is set aside";
  auto s = load();
  EXPECT_EQ(kept(*s), CoreSettings::default_());
  EXPECT_EQ(s->not_used, no_file);
  EXPECT_FALSE(fs::exists(state_dir()));
  fs::create_directories(state_dir());
  s = load();
  EXPECT_EQ(kept(*s), CoreSettings::default_());
  EXPECT_EQ(s->not_used, no_file);
  EXPECT_FALSE(fs::exists(settings_path()));
  const auto line = "DEBUG ostrel::settings: no settings file at " + settings_path().string() + "; using defaults";
  EXPECT_EQ(logs.lines(), (std::vector<std::string>{line, line}));
}

// Runs `body` with the working folder set to `dir`, restoring it after.
void in_folder(const fs::path& dir, const std::function<void()>& body) {
  auto old = fs::current_path();
  fs::current_path(dir);
  body();
  fs::current_path(old);
}

TEST_F(SettingsTest, UnresolvedProfileNeverReadsTheWorkingFolder) {
  testing::TempDir cwd;
  fs::create_directories(cwd.path() / ".ostrel");
  std::ofstream(cwd.path() / ".ostrel" / "settings.toml") << settings_text("planner_max_steps = 99");
  write(settings_text("planner_max_steps = 98"));

  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"shell cannot resolve it", [&] { desktop->folders->set_unresolvable(true); }},
      {"relative profile path", [&] { desktop->folders->set_profile(fs::path(".")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    logs.clear();
    in_folder(cwd.path(), [&] {
      EXPECT_EQ(*load(), CoreSettings::default_());
      EXPECT_EQ(logs.lines(), expect_one("WARN ostrel::settings: home dir unresolved; using default settings "
                                         "(refusing to read CWD-relative .ostrel)"));
    });
  }
}

TEST_F(SettingsTest, ControlFilePathFollowsTheProfileOrTheWorkingFolder) {
  EXPECT_EQ(control_file_path(), profile_dir.path() / ".ostrel" / "control.json");
  desktop->folders->set_unresolvable(true);
  EXPECT_EQ(control_file_path(), fs::path(".") / ".ostrel" / "control.json");
  EXPECT_FALSE(fs::exists(state_dir()));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(SettingsTest, LoadsAreIndependentSnapshots) {
  write(settings_text("planner_max_steps = 1"));
  auto first = load();
  write(settings_text("planner_max_steps = 2"));
  auto second = load();
  EXPECT_EQ(first->planner_max_steps, 1u);
  EXPECT_EQ(second->planner_max_steps, 2u);
}

TEST_F(SettingsTest, KeysAndTokensNeverShowInTextForms) {
  write(settings_text("gemini_api_key = \"SECRET-g\"\nopenai_api_key = \"SECRET-o\"\nclaude_api_key = \"SECRET-c\"\n"
                      "cerebras_api_key = \"SECRET-cb\"\nkimi_api_key = \"SECRET-k\"",
                      "[voice.gemini_live]\napi_key = \"SECRET-vg\"\n[voice.openai_realtime]\napi_key = \"SECRET-vo\"\n"
                      "[account]\ndevice_token = \"SECRET-dt\"\n[agent]\nbrain_api_key = \"SECRET-ba\"\n"));
  auto s = load();
  ASSERT_EQ(s->account.device_token, "SECRET-dt");
  std::ostringstream os;
  os << *s;
  const auto text = os.str();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("gemini_api_key: <set>"), std::string::npos) << text;
  EXPECT_NE(text.find("device_token: <set>"), std::string::npos) << text;
  EXPECT_NE(text.find("kimi_model: \"\""), std::string::npos) << text;

  std::ostringstream empty;
  empty << CoreSettings::default_();
  EXPECT_NE(empty.str().find("gemini_api_key: <empty>"), std::string::npos);

  // A file set aside for a problem elsewhere does not echo its keys either.
  write(settings_text("gemini_api_key = \"SECRET-g\"\nplanner_max_steps = -1"));
  logs.clear();
  load();
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
}

}  // namespace
}  // namespace ostrel::settings
