// The built program with a secret planted where a user or a peer puts one: in the settings in any position
// and of any kind, echoed by the speech services, the broker and the task brain's provider, or quoted by the
// model. The secret must not reach the console, the daemon log, the trace, the conversation logs or the database.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <regex>

#include "core/secrets.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/openai_realtime_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::GeminiLivePeer;
using testing::HttpReply;
using testing::OpenAIRealtimePeer;
namespace gl = testing::gemini_live;

// The settings file with the top-level Gemini key written as `value` (raw TOML), then `extra`.
std::string settings_with(const std::string& value, const std::string& extra = {}) {
  return std::regex_replace(testing::settings_toml("KEY-SLOT", extra), std::regex("\"KEY-SLOT\""), value);
}

// Peers live for one run; each row sets up the ones it needs and says where the program finds them.
struct Stage {
  std::unique_ptr<GeminiLivePeer> gemini;
  std::unique_ptr<OpenAIRealtimePeer> openai;
  std::unique_ptr<testing::HttpServer> broker;
  std::unique_ptr<testing::ModelServer> models;
  std::map<std::string, std::optional<std::string>> env;

  GeminiLivePeer& use_gemini(GeminiLivePeer::Options options = {}) {
    gemini = std::make_unique<GeminiLivePeer>(std::move(options));
    env["GEMINI_LIVE_ENDPOINT"] = gemini->endpoint();
    return *gemini;
  }
  std::string use_broker(HttpReply session) {
    broker = std::make_unique<testing::HttpServer>();
    broker->route("/v1/session", std::move(session));
    return broker->base_url();
  }
  // The task brain's provider answering every request with `reply`; returns the [agent] section for it.
  std::string use_brain(HttpReply reply, const std::string& key) {
    models = std::make_unique<testing::ModelServer>();
    models->chat(std::move(reply));
    return "[agent]\nbrain_provider = \"openai\"\nbrain_model = \"gpt-test\"\nbrain_base_url = \"" +
           models->chat_base_url() + "\"\nbrain_api_key = \"" + key + "\"\n";
  }
};

enum class Reach {
  Everywhere,  // a secret in play: nothing the program writes may hold it
  Timeline,    // a credential-looking text the model sent: the activity timeline must not hold it
  Logs         // the same, for the console and the log files
};

const std::vector<std::string> kTypedRequest = {"what", "did", "I", "do"};

struct Case {
  std::string name;
  std::string secret;
  std::function<std::string(Stage&)> setup;  // returns the settings file
  Reach reach = Reach::Everywhere;
  bool echoed = false;  // the program quotes the peer's text, so the mask must show where the secret was
  std::vector<std::string> args = kTypedRequest;
  std::string shown{};  // a text the outputs must hold, showing where the secret would have been
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The model calls `tool` with `args`, then ends the turn.
void model_calls(Stage& stage, const std::string& tool, json args) {
  stage.use_gemini().script(
      {{GeminiLivePeer::Trigger::UserText, {gl::tool_call({{"c1", tool, std::move(args)}})}},
       {GeminiLivePeer::Trigger::ToolResponse, {gl::output_transcription("Done."), gl::turn_complete()}}});
}

// The model quotes `text` as an argument of a tool that echoes it in its error.
void quoting_model(Stage& stage, const std::string& text) {
  model_calls(stage, "ambient_recall", {{"kinds", json::array({text})}});
}

// A speech service that answers the setup with a policy-violation Close frame.
GeminiLivePeer::Options closing(std::string reason) {
  GeminiLivePeer::Options o;
  o.on_setup = GeminiLivePeer::OnSetup::Close;
  o.close_code = 1008;
  o.close_reason = std::move(reason);
  return o;
}

std::string broker_settings(const std::string& base_url, const std::string& device_token) {
  return testing::settings_toml("", "[account]\nhosted_ai = true\nbackend_url = \"" + base_url +
                                        "\"\ndevice_token = \"" + device_token + "\"\n");
}

std::vector<Case> cases() {
  auto settings_only = [](std::string text) { return [text](Stage&) { return text; }; };
  std::vector<Case> out = {
      // A value of the wrong kind under a secret key, in every position the reader knows.
      {"TopLevelInteger", "9876543210123", settings_only(settings_with("9876543210123"))},
      {"AccountTokenInteger", "9876543210123",
       settings_only(settings_with("\"\"", "[account]\ndevice_token = 9876543210123\n"))},
      {"SectionKeyFloat", "31415926.53589",
       settings_only(settings_with("\"\"", "[voice.gemini_live]\napi_key = 31415926.53589\n"))},
      {"AgentKeyDateTime", "2031-05-27T07:32:00",
       settings_only(settings_with("\"\"", "[agent]\nbrain_api_key = 2031-05-27T07:32:00Z\n"))},
      {"TopLevelDate", "2031-05-27", settings_only(settings_with("2031-05-27"))},
      {"TopLevelTime", "07:32:59", settings_only(settings_with("07:32:59.125"))},
      {"ArrayFormRecord", "9876543210123",
       settings_only(settings_with("\"\"", "account = [true, \"http://127.0.0.1:9\", 9876543210123]\n"))},
      {"InlineTable", "271828182845904",
       settings_only(settings_with(
           "\"\"", "voice = { kind = \"gemini_live\", gemini_live = { api_key = 271828182845904 } }\n"))},
      {"ArrayOfStrings", "sk-proj-arraysecret123", settings_only(settings_with("[\"sk-proj-arraysecret123\"]"))},
      {"InlineTableUnderKey", "sk-proj-tablesecret123",
       settings_only(settings_with("{ v = \"sk-proj-tablesecret123\" }"))},
      // Values the TOML reader itself refuses, quoting what it read.
      {"OverflowingInteger", "98765432101234567890123",
       settings_only(settings_with("\"\"", "[account]\ndevice_token = 98765432101234567890123\n"))},
      {"OverflowingIntegerInline", "98765432101234567890123",
       settings_only(settings_with(
           "\"\"", "account = { device_token = 98765432101234567890123, hosted_ai = true }\n"))},

      // Peers that echo the credential they were given.
      {"GeminiCloseReason", "AIzaCloseReasonKey0001",
       [](Stage& s) {
         s.use_gemini(closing("API key not valid: /ws?key=AIzaCloseReasonKey0001 (1008)"));
         return testing::settings_toml("AIzaCloseReasonKey0001");
       },
       Reach::Everywhere, true},
      {"OpenAIErrorEvent", "sk-proj-openaiEchoKey0001",
       [](Stage& s) {
         OpenAIRealtimePeer::Options o;
         o.on_update = OpenAIRealtimePeer::OnSessionUpdate::Silent;
         o.after_update = {testing::openai_realtime::error(
             "invalid_request_error", "Incorrect API key provided: sk-proj-openaiEchoKey0001. Find yours online.")};
         s.openai = std::make_unique<OpenAIRealtimePeer>(std::move(o));
         s.env["OPENAI_REALTIME_ENDPOINT"] = s.openai->endpoint();
         return testing::settings_toml(
             "", "[voice]\nkind = \"openai_realtime\"\n[voice.openai_realtime]\napi_key = \"sk-proj-openaiEchoKey0001\"\n");
       },
       Reach::Everywhere, true},
      {"BrokerReasonPhrase", "dev-token-echoed-0001",
       [](Stage& s) {
         auto url = s.use_broker(HttpReply::text(499, "{}").with_reason("device dev-token-echoed-0001 revoked"));
         return broker_settings(url, "dev-token-echoed-0001");
       },
       Reach::Everywhere, true},
      {"BrokerMalformedToken", "eph-shortlived-0001",
       [](Stage& s) {
         auto url = s.use_broker(HttpReply::raw("{\"token\":\"eph-shortlived-0001\x01\",\"provider\":\"gemini\"}"));
         return broker_settings(url, "dev-token-0002");
       },
       Reach::Everywhere, true},
      {"BrokerTokenCutByBadEscape", "eph-shortlived-0003",
       [](Stage& s) {
         auto url = s.use_broker(HttpReply::raw("{\"token\":\"eph-shortlived-0003\\q-tail\",\"provider\":\"gemini\"}"));
         return broker_settings(url, "dev-token-0004");
       },
       Reach::Everywhere, true},
      {"BrokerTokenOfWrongKind", "98765432109876",
       [](Stage& s) {
         auto url = s.use_broker(HttpReply::raw("{\"token\": 98765432109876, \"provider\":\"gemini\"}"));
         return broker_settings(url, "dev-token-0005");
       }},
      {"ServiceEchoesShortLivedToken", "eph-valid-token-0006",
       [](Stage& s) {
         s.use_gemini(closing("token eph-valid-token-0006 expired"));
         auto url = s.use_broker(HttpReply::json({{"token", "eph-valid-token-0006"}, {"provider", "gemini"}}));
         return broker_settings(url, "dev-token-0007");
       },
       Reach::Everywhere, true},
      // The model sends the user's key back as a tool argument: it lands in the tool's error, the trace,
      // the logs and the timeline.
      {"ModelQuotesTheKey", "AIzaToolArgumentKey0001",
       [](Stage& s) {
         quoting_model(s, "AIzaToolArgumentKey0001");
         return testing::settings_toml("AIzaToolArgumentKey0001");
       },
       Reach::Everywhere, true},
      // A call that succeeds keeps its arguments as the world's last action, which is stored as a snapshot.
      {"SuccessfulCallQuotesTheKey", "AIzaSnapshotArgKey0001",
       [](Stage& s) {
         model_calls(s, "ambient_summary", {{"note", "AIzaSnapshotArgKey0001"}});
         return testing::settings_toml("AIzaSnapshotArgKey0001");
       },
       Reach::Everywhere, true},
  };
  // The model's reply quotes the key: it is printed on the console as well as stored.
  out.push_back({"ModelRepliesWithTheKey", "AIzaReplyQuotesKey0001",
                 [](Stage& s) {
                   s.use_gemini().script({{GeminiLivePeer::Trigger::UserText,
                                           {gl::output_transcription("Your key is AIzaReplyQuotesKey0001."),
                                            gl::turn_complete()}}});
                   return testing::settings_toml("AIzaReplyQuotesKey0001");
                 },
                 Reach::Everywhere, true});
  // The task brain's provider echoes its key in a 401: the task's outcome, printed and relayed, quotes it.
  for (auto [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"BrainProviderEchoesTheKeyInTaskMode", {"--task", "tidy", "the", "desktop"}},
           {"BrainProviderEchoesTheKeyInABackgroundTask", kTypedRequest}}) {
    const bool typed = args == kTypedRequest;
    out.push_back({name, "sk-brain-echoed-0001",
                   [typed](Stage& s) {
                     if (typed) model_calls(s, "task_start", {{"goal", "tidy the desktop"}});
                     auto rejected = HttpReply::text(
                         401, R"({"error":{"message":"Incorrect API key provided: sk-brain-echoed-0001"}})");
                     return testing::settings_toml("local-peer-key",
                                                   s.use_brain(std::move(rejected), "sk-brain-echoed-0001"));
                   },
                   Reach::Everywhere, true, args});
  }
  // A password the model copies for the user: the clipboard's own log line shows only its length, and the call's
  // arguments in the log lines and the conversation logs are masked.
  out.push_back({"ClipboardWriteOfACredential", "sk-proj-clipboardSecret0001",
                 [](Stage& s) {
                   model_calls(s, "clipboard_write", {{"text", "sk-proj-clipboardSecret0001"}});
                   return testing::settings_toml();
                 },
                 Reach::Logs, false, kTypedRequest, "\"text\":\"<redacted-key>\""});
  // A password written as prose ("wifi password: ...") is as much a credential as "password=...".
  for (auto [name, tool, key] : std::vector<std::array<std::string, 3>>{
           {"ClipboardWriteOfAWifiPassword", "clipboard_write", "text"}, {"NoteOfAWifiPassword", "notes_add", "text"}}) {
    out.push_back({name, "hunter2-wifi",
                   [tool, key](Stage& s) {
                     model_calls(s, tool, {{key, "wifi password: hunter2-wifi"}});
                     return testing::settings_toml();
                   },
                   Reach::Logs, false, kTypedRequest, "\"" + key + "\":\"wifi password: <redacted-key>\""});
  }
  // Decoys: prose before the real credential must not hide it from the timeline's redaction.
  for (auto [name, text, secret] : std::vector<std::array<std::string, 3>>{
           {"DecoyBearer", "the bearer of bad news; Authorization: Bearer abcdefgh12345678", "abcdefgh12345678"},
           {"DecoySecretKey", "desk-top key: sk-proj-decoy1234567890", "sk-proj-decoy1234567890"},
           {"DecoyAccessKey", "AKIA is a prefix; real one AKIAIOSFODNN7EXAMPLE", "AKIAIOSFODNN7EXAMPLE"},
       }) {
    out.push_back({name, secret,
                   [text](Stage& s) {
                     quoting_model(s, text);
                     return testing::settings_toml();
                   },
                   Reach::Timeline});
  }
  return out;
}

class SecretNeverLeaves : public ::testing::TestWithParam<Case> {
 protected:
  testing::TempDir home;

  // Every file the run left in the per-user folder, the settings file aside.
  std::map<std::string, std::string> written() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(home.path() / ".ostrel")) {
      if (!e.is_regular_file() || e.path().filename() == "settings.toml") continue;
      out[fs::relative(e.path(), home.path()).string()] = testing::read_file(e.path());
    }
    return out;
  }

  // The stored activity rows, one per line.
  std::string timeline() const {
    std::string rows;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((home.path() / ".ostrel" / "ostrel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT payload FROM ambient_events", -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW) rows += reinterpret_cast<const char*>(sqlite3_column_text(st, 0)) + std::string("\n");
      }
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return rows;
  }
};

TEST_P(SecretNeverLeaves, InNoOutput) {
  const auto& c = GetParam();
  Stage stage;
  testing::write_file(home.path() / ".ostrel" / "settings.toml", c.setup(stage));
  stage.env["USERPROFILE"] = home.path().string();
  stage.env["NO_COLOR"] = "1";
  stage.env["OSTREL_LOG"] = "trace";
  stage.env["OSTREL_TEXT_TURN_DEADLINE_MS"] = "5000";
  std::vector<std::string> command{testing::program_path()};
  command.insert(command.end(), c.args.begin(), c.args.end());
  auto r = testing::run_process(command, stage.env);
  ASSERT_NE(r.exit_code, -1) << "the run hung";

  std::map<std::string, std::string> files;
  if (c.reach == Reach::Timeline) {
    files["ambient_events"] = timeline();
    ASSERT_NE(files["ambient_events"].find("tool_dispatched"), std::string::npos) << r.out << r.err;
  } else {
    files = written();
    if (c.reach == Reach::Logs)
      std::erase_if(files, [](const auto& f) { return !f.first.starts_with(".ostrel/logs/"); });
    files["stdout"] = r.out;
    files["stderr"] = r.err;
  }
  std::string everything;
  for (const auto& [where, bytes] : files) {
    EXPECT_EQ(bytes.find(c.secret), std::string::npos) << c.secret << " reached " << where << ":\n" << bytes;
    everything += bytes;
  }
  if (c.echoed) {
    EXPECT_NE(everything.find(secrets::kMask), std::string::npos) << "the echo never reached an output:\n"
                                                                   << r.out << r.err;
  }
  if (!c.shown.empty()) {
    EXPECT_NE(everything.find(c.shown), std::string::npos) << r.out << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Secrets, SecretNeverLeaves, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace ostrel
