#include "core/agent/brain.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::agent::brain {

std::expected<std::string, std::string> gemini_text(const nlohmann::json& reply) {
  const auto candidates = reply.is_object() ? reply.find("candidates") : reply.end();
  if (!reply.is_object() || candidates == reply.end() || !candidates->is_array() || candidates->empty())
    return std::unexpected(std::string("gemini response missing candidates[0]"));
  const auto& candidate = candidates->front();
  const nlohmann::json* parts = nullptr;
  if (candidate.is_object()) {
    if (auto content = candidate.find("content"); content != candidate.end() && content->is_object()) {
      if (auto p = content->find("parts"); p != content->end() && p->is_array()) parts = &*p;
    }
  }
  if (parts == nullptr) {
    std::string reason = "unknown";
    if (candidate.is_object()) {
      if (auto f = candidate.find("finishReason"); f != candidate.end() && f->is_string()) reason = f->get<std::string>();
    }
    return std::unexpected("gemini candidate has no parts (finishReason=" + reason + ")");
  }
  std::string text;
  for (const auto& part : *parts) {
    if (!part.is_object()) continue;
    if (auto t = part.find("text"); t != part.end() && t->is_string()) text += t->get_ref<const std::string&>();
  }
  if (text.empty()) return std::unexpected(std::string("gemini response had no text parts"));
  return text;
}

}  // namespace ostrel::agent::brain
