#include "core/secrets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace ostrel::secrets {
namespace {

TEST(Secrets, EveryFormOfARegisteredValueIsMasked) {
  add("k3y/with+signs\"q");
  struct Case {
    std::string text, masked;
  };
  const Case cases[] = {
      {"as stored: k3y/with+signs\"q.", "as stored: <redacted-key>."},
      {"path escaped: ?key=k3y%2Fwith+signs\"q", "path escaped: ?key=<redacted-key>"},
      {"lower hex: k3y%2fwith+signs\"q", "lower hex: <redacted-key>"},
      {"fully escaped: k3y%2Fwith%2Bsigns%22q", "fully escaped: <redacted-key>"},
      {"fully, lower: k3y%2fwith%2bsigns%22q", "fully, lower: <redacted-key>"},
      {R"(in JSON: "k3y/with+signs\"q")", R"(in JSON: "<redacted-key>")"},
      {"twice k3y/with+signs\"qk3y/with+signs\"q", "twice <redacted-key><redacted-key>"},
      {"a prefix only: k3y/with+", "a prefix only: k3y/with+"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask(c.text), c.masked) << c.text;
}

// The step for what leaves a tool or the settings reader: registered values and each credential written out are
// masked where they stand, and the rest of the text stays as it was.
TEST(Secrets, MaskOutHidesEachCredentialInPlace) {
  add("registered-value-0042");
  const std::pair<std::string, std::string> cases[] = {
      {R"({"text":"sk-proj-clipboardSecret0001"})", R"({"text":"<redacted-key>"})"},
      {R"({"items":[{"note":"Authorization: Bearer abcdefgh12345678"},"plain"],"n":3})",
       R"({"items":[{"note":"Authorization: Bearer <redacted-key>"},"plain"],"n":3})"},
      {"wifi password: hunter2 and more", "wifi password: <redacted-key> and more"},
      {"files: password=hunter2.txt, notes.txt", "files: password=<redacted-key> notes.txt"},
      {"id AKIAIOSFODNN7EXAMPLE here", "id <redacted-key> here"},
      {"planner_max_steps: string \"sk-proj-pasted12345\"", "planner_max_steps: string \"<redacted-key>\""},
      {"key registered-value-0042 and token=abc", "key <redacted-key> and token=<redacted-key>"},
      {"card 4111 1111-1111 1111, exp 12/29", "card <redacted-key>, exp 12/29"},
      {"amex 3782 822463 10005.", "amex <redacted-key>."},
      // Nothing to hide: the text exactly as it was, spacing and digits included.
      {R"({"seconds": 600, "label": "Tea"})", R"({"seconds": 600, "label": "Tea"})"},
      {"sk-abc, the token ring, max_tokens=100", "sk-abc, the token ring, max_tokens=100"},
      {"screenshot_1734460000000.png", "screenshot_1734460000000.png"},
      // Digits in groups that fail the card check; a card number written without its blanks.
      {"order 1234 5678 9012 3456 and 4111111111111111", "order 1234 5678 9012 3456 and <redacted-key>"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(mask_out(text), shown) << text;

  // A JSON value: every string and key at any depth, the same way.
  auto value = nlohmann::json::parse(R"({"n":7,"name":"password=hunter2.txt","rows":[{"token: a1b2c3":1}]})");
  mask_out(value);
  EXPECT_EQ(value.dump(), R"({"n":7,"name":"password=<redacted-key>","rows":[{"token: <redacted-key>":1}]})");
}

// A credential is taken only where one starts: a key's prefix at the start of a word, a keyword's value where it
// is assigned, a card number of 15 to 19 digits that passes the card check, grouped or not.
TEST(Secrets, MaskOutTakesACredentialOnlyWhereOneStarts) {
  for (const char* text : {
           "risk-assessment-2024.pdf", "task-list-for-monday.txt", "desk-booking-policy.docx", "disk-cleanup-2024",
           "Kiosk-mode-settings", "Ask-me-anything thread", "C:\\Users\\dana\\risk-assessment-2024\\task-list-x.txt",
           "secret santa.txt", "secret 3 ingredients", "wifi password hunter2 is on the fridge", "the token r2d2",
           "the bearer instrument", "bearer of news-2024-12", "forbearer abcdefgh123", "xAKIAIOSFODNN7EXAMPLE",
           "sent at 1734460000000", "screenshot_1734460000000.png", "order 100200300400501",
           "tracking 1Z999AA10123456784", "call 555 123 4567", "4111111111111111x", "id 41111111111111111111",
       }) {
    EXPECT_EQ(mask_out(text), text) << text;
  }
  const std::pair<std::string, std::string> hidden[] = {
      {"key sk-proj-abcdEFGH12345678 here", "key <redacted-key> here"},
      {"\"sk-ant-api03-abcdefgh\"", "\"<redacted-key>\""},
      {"OPENAI_API_KEY=sk-abcdefgh12345678", "OPENAI_API_KEY=<redacted-key>"},
      {"Authorization: Bearer abcdefghijklmnop", "Authorization: Bearer <redacted-key>"},
      {"bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "bearer <redacted-key>"},
      {"password=hunter2", "password=<redacted-key>"},
      {"Password : hunter2 ok", "Password : <redacted-key> ok"},
      {"{\"api_key\": \"zz9\"}", "{\"api_key\": \"<redacted-key>\"}"},
      {"pwd:x1", "pwd:<redacted-key>"},
      {"(AKIAIOSFODNN7EXAMPLE)", "(<redacted-key>)"},
      {"card 4111111111111111.", "card <redacted-key>."},
      {"card 4111 1111 1111 1111", "card <redacted-key>"},
      {"amex 378282246310005 and 3782-822463-10005", "amex <redacted-key> and <redacted-key>"},
      {"19 digits 4111111111111111110", "19 digits <redacted-key>"},
      {"call 12 4111 1111 1111 1111", "call 12 <redacted-key>"},
  };
  for (const auto& [text, shown] : hidden) EXPECT_EQ(mask_out(text), shown) << text;
}

TEST(Secrets, SurroundingBlanksAndShortValues) {
  add("  padded-secret-01\n");
  EXPECT_EQ(mask("[ padded-secret-01]"), "[ <redacted-key>]");
  add("abc");  // too short to be a credential: masking it would eat ordinary words
  add("");
  EXPECT_EQ(mask("abc and more"), "abc and more");
}

TEST(Secrets, OnlyTheNewestShortLivedTokensAreKept) {
  add("lasting-key-0001");
  for (int i = 0; i < 40; ++i) add("short-lived-" + std::to_string(100 + i), Lifetime::ShortLived);
  EXPECT_EQ(mask("short-lived-100"), "short-lived-100");
  EXPECT_EQ(mask("short-lived-139"), kMask);
  EXPECT_EQ(mask("lasting-key-0001"), kMask);
}

TEST(Secrets, JsonStringsAtAnyDepthAreMasked) {
  add("json-secret-0001");
  nlohmann::json deep = "json-secret-0001";
  for (int i = 0; i < 1000; ++i) deep = nlohmann::json{{"k", {1, std::move(deep)}}};
  nlohmann::json value = {{"error", "bad json-secret-0001"}, {"json-secret-0001", true}, {"deep", std::move(deep)}};
  mask(value);
  EXPECT_EQ(value.dump().find("json-secret-0001"), std::string::npos);
  EXPECT_EQ(value[std::string(kMask)], true);
  EXPECT_EQ(value["error"], "bad <redacted-key>");
  const nlohmann::json* at = &value["deep"];
  while (at->is_object()) at = &(*at)["k"][1];
  EXPECT_EQ(*at, std::string(kMask));
}

TEST(Secrets, EveryLogLineIsMaskedBeforeAnySink) {
  add("log-secret-0001");
  log::Capture logs;
  log::set_filter("ostrel::secrets_test=trace");
  log::get("ostrel::secrets_test")->warn("server said: Incorrect API key provided: {}", "log-secret-0001");
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARN ostrel::secrets_test: server said: Incorrect API key provided: <redacted-key>"});
}

}  // namespace
}  // namespace ostrel::secrets
