#pragma once
#include "core/tools/tool.hpp"

namespace ostrel::tools::gemini_schema {

// {"description","name","parameters"} with the parameters cleaned and their types upper-cased.
Json function_declaration(const ToolSpec& spec);
// Upper-cases every text-valued `type` key at every depth, in place.
void uppercase_types(Json& value);

}  // namespace ostrel::tools::gemini_schema
