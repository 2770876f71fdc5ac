#include <gtest/gtest.h>

#include "core/tools/gemini_schema.hpp"
#include "core/tools/openai_schema.hpp"

namespace ostrel::tools {
namespace {

ToolSpec spec_with(const std::string& name, const std::string& params) {
  return ToolSpec{name, "Does a thing.", Json::parse(params), false};
}

TEST(ProviderSchemas, Forms) {
  struct Case {
    const char* what;
    const char* name;
    const char* params;
    const char* openai;
    const char* gemini;
  } cases[] = {
      {"parameterless tool", "system.lock", R"({"type":"object","properties":{}})",
       R"({"description":"Does a thing.","name":"system_lock","parameters":{"additionalProperties":false,"properties":{},"type":"object"},"type":"function"})",
       R"({"description":"Does a thing.","name":"system_lock","parameters":{"properties":{},"type":"OBJECT"}})"},
      {"object without properties", "a.b", R"({"type":"object"})",
       R"({"description":"Does a thing.","name":"a_b","parameters":{"additionalProperties":false,"properties":{},"type":"object"},"type":"function"})",
       R"({"description":"Does a thing.","name":"a_b","parameters":{"properties":{},"type":"OBJECT"}})"},
      {"top-level anyOf dropped, required kept", "ui.click",
       R"({"type":"object","properties":{"name":{"type":"string"},"id":{"type":"integer"}},"anyOf":[{"required":["name"]},{"required":["id"]}],"required":["x"]})",
       R"({"description":"Does a thing.","name":"ui_click","parameters":{"additionalProperties":false,"properties":{"id":{"type":"integer"},"name":{"type":"string"}},"required":["x"],"type":"object"},"type":"function"})",
       R"({"description":"Does a thing.","name":"ui_click","parameters":{"properties":{"id":{"type":"INTEGER"},"name":{"type":"STRING"}},"required":["x"],"type":"OBJECT"}})"},
      {"type Object: case-insensitive for Gemini only", "c.d", R"({"type":"Object"})",
       R"({"description":"Does a thing.","name":"c_d","parameters":{"type":"Object"},"type":"function"})",
       R"({"description":"Does a thing.","name":"c_d","parameters":{"properties":{},"type":"OBJECT"}})"},
      {"array of types kept; nested additionalProperties kept for Gemini", "e.f",
       R"({"type":"object","additionalProperties":true,"enum":[1],"properties":{"v":{"type":["string","null"]},"o":{"type":"object","additionalProperties":false,"properties":{"type":{"type":"string"}}}}})",
       R"({"description":"Does a thing.","name":"e_f","parameters":{"additionalProperties":true,"properties":{"o":{"additionalProperties":false,"properties":{"type":{"type":"string"}},"type":"object"},"v":{"type":["string","null"]}},"type":"object"},"type":"function"})",
       R"({"description":"Does a thing.","name":"e_f","parameters":{"enum":[1],"properties":{"o":{"additionalProperties":false,"properties":{"type":{"type":"STRING"}},"type":"OBJECT"},"v":{"type":["string","null"]}},"type":"OBJECT"}})"},
      {"parameters that are not an object", "g.h", R"("text")",
       R"({"description":"Does a thing.","name":"g_h","parameters":"text","type":"function"})",
       R"({"description":"Does a thing.","name":"g_h","parameters":"text"})"},
      {"null parameters", "browser.tabs.close_all", "null",
       R"({"description":"Does a thing.","name":"browser_tabs_close_all","parameters":null,"type":"function"})",
       R"({"description":"Does a thing.","name":"browser_tabs_close_all","parameters":null})"},
  };
  for (const auto& c : cases) {
    auto spec = spec_with(c.name, c.params);
    auto before = spec.parameters;
    EXPECT_EQ(openai_schema::function_tool(spec).dump(), c.openai) << c.what;
    EXPECT_EQ(gemini_schema::function_declaration(spec).dump(), c.gemini) << c.what;
    EXPECT_EQ(spec.parameters, before) << "the registered spec is never changed: " << c.what;
  }
}

TEST(ProviderSchemas, UppercaseTypesReachesEveryDepth) {
  auto v = Json::parse(R"([{"type":"string"},{"items":{"type":"integer"}},{"type":{"type":"object"}},{"type":1}])");
  gemini_schema::uppercase_types(v);
  EXPECT_EQ(v.dump(), R"([{"type":"STRING"},{"items":{"type":"INTEGER"}},{"type":{"type":"OBJECT"}},{"type":1}])");
}

}  // namespace
}  // namespace ostrel::tools
