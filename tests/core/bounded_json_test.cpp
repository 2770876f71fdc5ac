// Outside JSON nested deeper than the readers follow: refused by the shared reader and by the stored-row reader,
// at the same depth, and freed without recursion when a value that deep is built in memory.
#include <gtest/gtest.h>

#include "core/bounded_json.hpp"
#include "core/world_model/json_read.hpp"
#include "tests/support/deep_json.hpp"

namespace ostrel {
namespace {

using Json = nlohmann::json;
namespace jr = world_model::json_read;

TEST(BoundedJson, RefusesNestingBeyondTheLimitAndKeepsTheReadersWords) {
  const std::string too_deep = "nesting deeper than 256 levels";
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> error;  // none: accepted
  };
  const Case cases[] = {
      {"arrays at the limit", testing::deep_array(bounded_json::kMaxDepth), std::nullopt},
      {"objects at the limit", testing::deep_object(bounded_json::kMaxDepth), std::nullopt},
      {"arrays one past", testing::deep_array(bounded_json::kMaxDepth + 1), too_deep},
      {"objects one past", testing::deep_object(bounded_json::kMaxDepth + 1), too_deep},
      {"arrays far past", testing::deep_array(), too_deep},
      {"objects far past", testing::deep_object(), too_deep},
      {"mixed far past", "{\"k\":[" + testing::deep_object() + "]}", too_deep},
      {"deep but broken", testing::deep_array().substr(1), too_deep},
      {"brackets inside strings do not count", "[\"" + testing::deep_array() + "\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto shared = bounded_json::parse(c.text);
    auto stored = jr::parse(c.text);
    if (!c.error) {
      EXPECT_TRUE(shared) << c.what << ": " << shared.error().text;
      EXPECT_TRUE(stored) << c.what << ": " << stored.error();
      EXPECT_FALSE(bounded_json::parse_or_discarded(c.text).is_discarded()) << c.what;
    } else {
      EXPECT_EQ(shared ? "<accepted>" : shared.error().text, *c.error) << c.what;
      EXPECT_EQ(stored ? "<accepted>" : stored.error(), *c.error) << c.what;
      EXPECT_TRUE(bounded_json::parse_or_discarded(c.text).is_discarded()) << c.what;
    }
  }
  // Malformed text keeps the reader's own description.
  auto broken = bounded_json::parse("[1,");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text.starts_with("[json.exception.parse_error.101] parse error")) << broken.error().text;
  EXPECT_EQ(broken.error().byte, 4u);
}

TEST(BoundedJson, TheCallerCallbackStillSeesEveryEvent) {
  std::vector<std::string> keys;
  auto v = bounded_json::parse(R"({"a":1,"b":{"c":2}})", [&](int, Json::parse_event_t ev, Json& parsed) {
    if (ev == Json::parse_event_t::key) keys.push_back(parsed.get<std::string>());
    return !(ev == Json::parse_event_t::value && parsed == 1);  // drops "a"
  });
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (Json{{"b", {{"c", 2}}}}));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(JsonRead, ADeepValueIsFreedWithoutRecursion) {
  jr::Value root;
  jr::Value* at = &root;
  for (int i = 0; i < 200'000; ++i) {
    at->kind = i % 2 ? jr::Value::Kind::Array : jr::Value::Kind::Object;
    if (i % 2) {
      at = &at->items.emplace_back();
    } else {
      at = &at->members.emplace_back("a", jr::Value{}).second;
    }
  }
  jr::Value moved = std::move(root);
  EXPECT_EQ(moved.kind, jr::Value::Kind::Object);
}  // both freed here; a recursive destructor overflows the stack

}  // namespace
}  // namespace ostrel
