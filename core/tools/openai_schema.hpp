#pragma once
#include "core/tools/tool.hpp"

namespace ostrel::tools::openai_schema {

// {"description","name","parameters","type":"function"} with the parameters cleaned for the OpenAI service.
Json function_tool(const ToolSpec& spec);

}  // namespace ostrel::tools::openai_schema
