#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/agent/brain.hpp"

namespace ostrel::agent::brain {
namespace {

using nlohmann::json;

TEST(GeminiText, JoinsEveryTextPartOfTheFirstCandidate) {
  const auto reply = json::parse(R"({"candidates": [
      {"content": {"parts": [{"functionCall": {"name": "x"}}, {"text": "Hello, "}, 7, {"text": ""}, {"text": "world"}]}},
      {"content": {"parts": [{"text": "second candidate"}]}}]})");
  EXPECT_EQ(gemini_text(reply), "Hello, world");
}

TEST(GeminiText, NamesWhatIsMissing) {
  struct Case {
    const char* reply;
    const char* error;
  };
  const Case cases[] = {
      {R"({"candidates": []})", "gemini response missing candidates[0]"},
      {R"({})", "gemini response missing candidates[0]"},
      {R"([1, 2])", "gemini response missing candidates[0]"},
      {R"({"candidates": {"0": {}}})", "gemini response missing candidates[0]"},
      {R"({"candidates": [{"finishReason": "SAFETY"}]})", "gemini candidate has no parts (finishReason=SAFETY)"},
      {R"({"candidates": [{"content": {}, "finishReason": 3}]})", "gemini candidate has no parts (finishReason=unknown)"},
      {R"({"candidates": [{"content": {"parts": {}}}]})", "gemini candidate has no parts (finishReason=unknown)"},
      {R"({"candidates": ["text"]})", "gemini candidate has no parts (finishReason=unknown)"},
      {R"({"candidates": [{"content": {"parts": []}}]})", "gemini response had no text parts"},
      {R"({"candidates": [{"content": {"parts": [{"text": ""}, {"text": 5}]}}]})", "gemini response had no text parts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(gemini_text(json::parse(c.reply)), std::unexpected(std::string(c.error)));
  }
}

}  // namespace
}  // namespace ostrel::agent::brain
