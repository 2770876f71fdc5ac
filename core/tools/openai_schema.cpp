#include "core/tools/openai_schema.hpp"

#include "core/tools/registry.hpp"

namespace ostrel::tools::openai_schema {

Json function_tool(const ToolSpec& spec) {
  Json params = spec.parameters;
  if (params.is_object()) {
    auto t = params.find("type");
    if (t != params.end() && t->is_string() && t->get_ref<const std::string&>() == "object") {
      if (!params.contains("additionalProperties")) params["additionalProperties"] = false;
      if (!params.contains("properties")) params["properties"] = Json::object();
    }
    for (const char* k : {"anyOf", "oneOf", "allOf", "enum", "not"}) params.erase(k);
  }
  Json out = Json::object();
  out["type"] = "function";
  out["name"] = wire_name(spec.name);
  out["description"] = spec.description;
  out["parameters"] = std::move(params);
  return out;
}

}  // namespace ostrel::tools::openai_schema
