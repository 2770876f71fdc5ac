#include <gtest/gtest.h>

#include "core/ambient/event.hpp"
#include "core/ambient/redact.hpp"
#include "tests/support/deep_json.hpp"

namespace ostrel::ambient {
namespace {

using K = AmbientEventKind;

TEST(AmbientEvent, StoredFormKeepsDeclaredOrderAndReadsBack) {
  struct Case {
    AmbientEvent event;
    const char* text;
  };
  const Case cases[] = {
      {{1, K::SessionStart{}}, R"({"ts_ms":1,"kind":{"type":"session_start"}})"},
      {{2, K::ForegroundChanged{"excel.exe", "app", std::nullopt}},
       R"({"ts_ms":2,"kind":{"type":"foreground_changed","process_name":"excel.exe","kind":"app","title":null}})"},
      {{3, K::ClipboardChanged{12, "hello", "example.com"}},
       R"({"ts_ms":3,"kind":{"type":"clipboard_changed","byte_len":12,"redacted_preview":"hello","host":"example.com"}})"},
      {{4, K::BrowserNavigated{"a.b", "T", "t1"}},
       R"({"ts_ms":4,"kind":{"type":"browser_navigated","host":"a.b","title":"T","tab_id":"t1"}})"},
      {{5, K::ToolDispatched{"app.open", false, "app.open failed"}},
       R"({"ts_ms":5,"kind":{"type":"tool_dispatched","tool":"app.open","ok":false,"summary":"app.open failed"}})"},
      {{6, K::NoteAdded{"n1", "milk"}}, R"({"ts_ms":6,"kind":{"type":"note_added","id":"n1","preview":"milk"}})"},
      {{7, K::FileTouched{"a.txt", "write"}}, R"({"ts_ms":7,"kind":{"type":"file_touched","name":"a.txt","op":"write"}})"},
      {{8, K::AssistantSpoke{"hi"}}, R"({"ts_ms":8,"kind":{"type":"assistant_spoke","excerpt":"hi"}})"},
      {{9, K::UserSpoke{"yo"}}, R"({"ts_ms":9,"kind":{"type":"user_spoke","excerpt":"yo"}})"},
      {{10, K::SessionEnd{}}, R"({"ts_ms":10,"kind":{"type":"session_end"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.event.to_json_text(), c.text);
    auto back = AmbientEvent::deserialize(c.text);
    ASSERT_TRUE(back) << c.text << ": " << back.error().message;
    EXPECT_EQ(*back, c.event);
  }
  // The value form that tools return has its keys sorted.
  EXPECT_EQ(AmbientEvent(cases[2].event).to_value().dump(),
            R"({"kind":{"byte_len":12,"host":"example.com","redacted_preview":"hello","type":"clipboard_changed"},"ts_ms":3})");
}

TEST(AmbientEvent, ReaderAcceptsAnyKeyOrderExtraKeysAndMissingOptionals) {
  const char* same[] = {
      R"({"kind":{"title":null,"kind":"app","process_name":"p","type":"foreground_changed"},"ts_ms":5})",
      R"({"ts_ms":5,"kind":{"process_name":"p","kind":"app","type":"foreground_changed","zzz":[1]},"extra":true})",
      R"([5,{"type":"foreground_changed","process_name":"p","kind":"app"}])",
  };
  for (const char* s : same) {
    auto r = AmbientEvent::deserialize(s);
    ASSERT_TRUE(r) << s << ": " << r.error().message;
    EXPECT_EQ(*r, (AmbientEvent{5, K::ForegroundChanged{"p", "app", std::nullopt}})) << s;
  }
}

TEST(AmbientEvent, ReaderRejects) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {R"({"ts_ms":1,"kind":{"type":"clipboard_change"}})",
       "unknown variant `clipboard_change`, expected one of `session_start`, `session_end`, `foreground_changed`, "
       "`clipboard_changed`, `browser_navigated`, `tool_dispatched`, `note_added`, `file_touched`, `assistant_spoke`, "
       "`user_spoke`"},
      {R"({"ts_ms":1,"kind":{"tool":"x"}})", "missing field `type`"},
      {R"({"ts_ms":1,"kind":{"type":"session_end","type":"session_end"}})", "duplicate field `type`"},
      {R"({"ts_ms":1,"kind":{"type":"tool_dispatched","tool":"x","ok":true}})", "missing field `summary`"},
      {R"({"ts_ms":1,"kind":{"type":"note_added","id":"a","id":"b","preview":""}})", "duplicate field `id`"},
      {R"({"ts_ms":1,"kind":{"type":"tool_dispatched","tool":"x","ok":"yes","summary":""}})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"ts_ms":-1,"kind":{"type":"session_end"}})", "invalid value: integer `-1`, expected u64"},
      {R"({"ts_ms":1,"kind":{"type":"user_spoke"}})", "missing field `excerpt`"},
      {R"({"ts_ms":1,"kind":{"type":"clipboard_changed","byte_len":1,"redacted_preview":"x"}} trailing)", nullptr},
      {R"([1])", "invalid length 1, expected struct AmbientEvent with 2 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct AmbientEvent"},
      {R"({"ts_ms":1,"kind":[]})", "invalid type: sequence, expected internally tagged enum AmbientEventKind"},
      {R"({"ts_ms":1,"kind":{"type":"file_touched","name":"a","op":1}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& c : cases) {
    auto r = AmbientEvent::deserialize(c.text);
    ASSERT_FALSE(r) << c.text;
    if (c.error) {
      EXPECT_EQ(r.error().message, c.error) << c.text;
    }
  }
  auto deep = AmbientEvent::deserialize(R"({"ts_ms":1,"kind":{"type":"session_end"},"x":)" + testing::deep_array() + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "nesting deeper than 256 levels");
}

TEST(TruncateEllipsis, CutsOnCharacterBoundaries) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string out;
  };
  const Case cases[] = {
      {"abcdef", 4, "abcd\u2026"},
      {"abcdef", 6, "abcdef"},
      {"a\u00e9b", 2, "a\u2026"},  // é is two bytes and straddles the limit
      {"a\u00e9b", 3, "a\u00e9\u2026"},
      {"abc", 0, "\u2026"},
      {"", 0, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(truncate_ellipsis(c.text, c.max), c.out) << c.text << "/" << c.max;
}

TEST(RedactPreview, HidesCredentialsAndLongNumbers) {
  struct Case {
    std::string text;
    std::string preview;
  };
  const std::string sixty_one(61, 'x');
  const Case cases[] = {
      {"  \t\n", ""},
      {"  hello world  ", "hello world"},
      {sixty_one, std::string(60, 'x').append("\u2026")},
      {"Authorization: Bearer abcdEFGH12", "[REDACTED]"},
      {"bearer short", "bearer short"},
      {"bearer short then PASSWORD=x", "[REDACTED]"},
      {"my api_key=zzz", "[REDACTED]"},
      {"ApiKey=zzz", "[REDACTED]"},
      {"SK-abcdefgh1", "[REDACTED]"},
      {"sk-abc", "sk-abc"},
      {"id AKIAABCDEFGHIJKLMNOP", "[REDACTED]"},
      {"id AKIAabcdefghijklmnop", "id AKIAabcdefghijklmnop"},
      {"card 4111 1111-1111 1111", "[REDACTED]"},
      {"call 555 123 4567", "call 555 123 4567"},
      {"123456789012x3", "123456789012x3"},
      // A harmless first occurrence of a marker must not hide a real token further on.
      {"the bearer of bad news; Authorization: Bearer abcdefgh12345678", "[REDACTED]"},
      {"desk-top key: sk-proj-abcdefgh1234", "[REDACTED]"},
      {"AKIA is a prefix; real one AKIAIOSFODNN7EXAMPLE", "[REDACTED]"},
      {"the bearer of bad news, bearer of more", "the bearer of bad news, bearer of more"},
      {"desk-top, task-list", "desk-top, task-list"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_preview(c.text), c.preview) << c.text;
}

// A credential keyword followed by `=`, `:` or a space and a value, in its usual spellings; prose that only
// names one stays.
TEST(RedactPreview, CredentialKeywordsInTheirUsualSpellings) {
  for (const char* text : {"wifi password: hunter2", "Password = hunter2", "passwd:hunter2", "PWD=abc",
                           "client secret: xyz", "token: abc123", "API key: AIzaSomething", "api-key=x",
                           "ApiKey x9y8z7", "wifi password hunter2", "{\"api_key\": \"zzz\"}", "my token 'a1b2c3'",
                           "password\n:\nhunter2", "db_password=x"}) {
    EXPECT_EQ(redact_preview(text), "[REDACTED]") << text;
  }
  for (const char* text : {"the token ring", "keep it secret.", "password reset: open the settings",
                           "secretary: Jane", "tokens: 5", "max_tokens=100", "the password is on the card",
                           "forgot my password", "my password:", "the token r\xC3\xA9seau"}) {
    EXPECT_EQ(redact_preview(text), text) << text;
  }
}

TEST(RedactSummary, HidesCredentialsAndCutsTheRest) {
  EXPECT_EQ(redact_summary("tool error: bad params: unknown kind \"desk-top key: sk-proj-abcdefgh1234\""),
            "[REDACTED]");
  EXPECT_EQ(redact_summary("Recalled 3 events."), "Recalled 3 events.");
  EXPECT_EQ(redact_summary(std::string(201, 'x')), std::string(200, 'x') + "\u2026");
}

}  // namespace
}  // namespace ostrel::ambient
