#pragma once
// The task brain's model client. Other subsystems read their own `generateContent` replies with `gemini_text`.
#include <expected>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::agent::brain {

// The joined text parts of a `generateContent` reply's first candidate, or the reason there is none. Callers put
// their own prefix before the error text.
std::expected<std::string, std::string> gemini_text(const nlohmann::json& reply);

}  // namespace ostrel::agent::brain
