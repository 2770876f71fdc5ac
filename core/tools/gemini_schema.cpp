#include "core/tools/gemini_schema.hpp"

#include "core/tools/registry.hpp"
#include "core/text.hpp"

namespace ostrel::tools::gemini_schema {

namespace {
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto la = (a[i] >= 'A' && a[i] <= 'Z') ? a[i] + 32 : a[i];
    auto lb = (b[i] >= 'A' && b[i] <= 'Z') ? b[i] + 32 : b[i];
    if (la != lb) return false;
  }
  return true;
}
}  // namespace

void uppercase_types(Json& value) {
  if (value.is_array()) {
    for (auto& v : value) uppercase_types(v);
  } else if (value.is_object()) {
    if (auto t = value.find("type"); t != value.end() && t->is_string()) {
      *t = text::to_upper(t->get_ref<const std::string&>());
    }
    for (auto& v : value) uppercase_types(v);
  }
}

Json function_declaration(const ToolSpec& spec) {
  Json params = spec.parameters;
  if (params.is_object()) {
    for (const char* k : {"anyOf", "oneOf", "allOf", "not", "additionalProperties"}) params.erase(k);
    auto t = params.find("type");
    if (t != params.end() && t->is_string() && ascii_iequals(t->get_ref<const std::string&>(), "object") &&
        !params.contains("properties")) {
      params["properties"] = Json::object();
    }
  }
  uppercase_types(params);
  Json out = Json::object();
  out["name"] = wire_name(spec.name);
  out["description"] = spec.description;
  out["parameters"] = std::move(params);
  return out;
}

}  // namespace ostrel::tools::gemini_schema
