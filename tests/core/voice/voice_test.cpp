// Choosing and building the voice agent from the settings, and the texts of voice errors.
#include <gtest/gtest.h>

#include "core/account.hpp"
#include "core/settings.hpp"
#include "core/voice/voice.hpp"

namespace ostrel {
namespace {

using voice::VoiceError;

std::shared_ptr<settings::CoreSettings> base_settings() {
  auto s = std::make_shared<settings::CoreSettings>();
  s->gemini_api_key = "top-gemini";
  s->openai_api_key = "top-openai";
  return s;
}

TEST(BuildVoiceAgent, PicksTheProviderAndItsKey) {
  struct Case {
    const char* name;
    std::function<void(settings::CoreSettings&)> edit;
    bool spoken;
    std::string provider;  // "gemini", "openai"
    std::string key;
    std::vector<std::string> modalities;
  } cases[] = {
      {"defaults: Gemini with the top-level key", [](auto&) {}, true, "gemini", "top-gemini", {}},
      {"table key wins", [](auto& s) { s.voice.gemini_live.api_key = "table"; }, true, "gemini", "table", {}},
      {"blank table key falls back", [](auto& s) { s.voice.gemini_live.api_key = "   "; }, true, "gemini",
       "top-gemini", {}},
      {"table key kept with its blanks", [](auto& s) { s.voice.gemini_live.api_key = " k "; }, true, "gemini", " k ",
       {}},
      {"both empty stays empty", [](auto& s) { s.gemini_api_key.clear(); }, true, "gemini", "", {}},
      {"openai with audio", [](auto& s) { s.voice.kind = "openai_realtime"; }, true, "openai", "top-openai", {"audio"}},
      {"openai with text and its own key",
       [](auto& s) {
         s.voice.kind = "openai_realtime";
         s.voice.openai_realtime.api_key = "own";
       },
       false, "openai", "own", {"text"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = base_settings();
    c.edit(*s);
    auto agent = voice::build_voice_agent(s, c.spoken);
    ASSERT_TRUE(agent) << agent.error().text();
    if (c.provider == "gemini") {
      auto g = std::dynamic_pointer_cast<voice::GeminiLiveAgent>(*agent);
      ASSERT_TRUE(g);
      EXPECT_EQ(g->api_key, c.key);
      EXPECT_EQ(g->model, "gemini-3.1-flash-live-preview");
      EXPECT_EQ(g->voice, "Kore");
      EXPECT_EQ(g->config(), (voice::VoiceAgentConfig{900, true}));
      EXPECT_FALSE(g->token_source);
    } else {
      auto o = std::dynamic_pointer_cast<voice::OpenAIRealtimeAgent>(*agent);
      ASSERT_TRUE(o);
      EXPECT_EQ(o->api_key, c.key);
      EXPECT_EQ(o->voice, "alloy");
      EXPECT_EQ(o->reasoning_effort, "medium");
      EXPECT_EQ(o->modalities, c.modalities);
      EXPECT_EQ(o->config(), (voice::VoiceAgentConfig{std::nullopt, false}));
      EXPECT_FALSE(o->token_source);
    }
  }
}

TEST(BuildVoiceAgent, DeviceTokenGivesEveryProviderTheBroker) {
  for (const char* kind : {"gemini_live", "openai_realtime"}) {
    auto s = base_settings();
    s->voice.kind = kind;
    s->account.device_token = "dev";
    s->account.backend_url = "https://broker.example.test//";
    auto agent = voice::build_voice_agent(s, true);
    ASSERT_TRUE(agent);
    std::shared_ptr<voice::RealtimeTokenSource> source;
    if (auto g = std::dynamic_pointer_cast<voice::GeminiLiveAgent>(*agent)) source = g->token_source;
    if (auto o = std::dynamic_pointer_cast<voice::OpenAIRealtimeAgent>(*agent)) source = o->token_source;
    auto hosted = std::dynamic_pointer_cast<account::HostedTokenSource>(source);
    ASSERT_TRUE(hosted) << kind;
    EXPECT_EQ(hosted->client()->base_url, "https://broker.example.test");
    EXPECT_EQ(hosted->client()->device_token, "dev");
  }
}

TEST(BuildVoiceAgent, UnknownKindIsRefusedWithTheKindQuoted) {
  struct Case {
    std::string kind, shown;
  } cases[] = {
      {"gemini_live ", R"("gemini_live ")"},
      {"Gemini_Live", R"("Gemini_Live")"},
      {"", R"("")"},
      {"a\"b\\c\nd\x01", R"("a\"b\\c\nd\u{1}")"},
  };
  for (const auto& c : cases) {
    auto s = base_settings();
    s->voice.kind = c.kind;
    auto agent = voice::build_voice_agent(s, true);
    ASSERT_FALSE(agent);
    EXPECT_EQ(agent.error().text(),
              "config: unknown voice.kind = " + c.shown + " — supported: \"openai_realtime\", \"gemini_live\"");
  }
}

TEST(VoiceErrorText, EachKindHasItsPrefix) {
  EXPECT_EQ(VoiceError::transport("t").text(), "transport: t");
  EXPECT_EQ(VoiceError::protocol("p").text(), "protocol: p");
  EXPECT_EQ(VoiceError::config("c").text(), "config: c");
  EXPECT_EQ(VoiceError::backend("b").text(), "backend: b");
  EXPECT_EQ(VoiceError::cancelled().text(), "cancelled");
  auto io = VoiceError::io(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(io.text(), "io: " + std::make_error_code(std::errc::no_such_file_or_directory).message());
  EXPECT_EQ(io.kind(), VoiceError::Kind::Io);
}

TEST(MaskCredential, EveryFormOfTheCredentialIsReplaced) {
  struct Case {
    std::string text, credential, expected;
  } cases[] = {
      {"bad url wss://h/p?key=abc123 here", "abc123", "bad url wss://h/p?key=<redacted-key> here"},
      {"?access_token=auth_tokens%2Fx%2Fy", "auth_tokens/x/y", "?access_token=<redacted-key>"},
      {"lower auth_tokens%2fx", "auth_tokens/x", "lower <redacted-key>"},
      {"encoded a%20b%2Bc", "a b+c", "encoded <redacted-key>"},
      {"twice k k", "k", "twice <redacted-key> <redacted-key>"},
      {"nothing to hide", "", "nothing to hide"},
  };
  for (const auto& c : cases) EXPECT_EQ(voice::mask_credential(c.text, c.credential), c.expected);
}

}  // namespace
}  // namespace ostrel
