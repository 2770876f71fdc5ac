#include "core/tools/registry.hpp"

#include <algorithm>
#include <mutex>

namespace ostrel::tools {

void register_(ToolRegistry& reg, std::shared_ptr<Tool> tool) {
  std::string name = tool->spec().name;
  std::unique_lock lock(reg.mu_);
  if (auto it = reg.index_.find(name); it != reg.index_.end()) {
    reg.entries_[it->second].second = std::move(tool);
    return;
  }
  reg.index_.emplace(name, reg.entries_.size());
  reg.entries_.emplace_back(std::move(name), std::move(tool));
}

std::shared_ptr<Tool> get(const ToolRegistry& reg, std::string_view name) {
  std::shared_lock lock(reg.mu_);
  auto it = reg.index_.find(std::string(name));
  if (it == reg.index_.end()) return nullptr;
  return reg.entries_[it->second].second;
}

bool requires_confirmation(const ToolRegistry& reg, std::string_view name) {
  std::shared_lock lock(reg.mu_);
  auto it = reg.index_.find(std::string(name));
  if (it == reg.index_.end()) return false;
  return reg.entries_[it->second].second->requires_confirmation();
}

std::optional<std::string> resolve_name(const ToolRegistry& reg, std::string_view name) {
  std::shared_lock lock(reg.mu_);
  if (reg.index_.contains(std::string(name))) return std::string(name);
  for (const auto& [key, _] : reg.entries_) {
    if (key.size() != name.size()) continue;
    bool eq = true;
    for (std::size_t i = 0; i < key.size() && eq; ++i) {
      char c = key[i] == '.' ? '_' : key[i];
      eq = c == name[i];
    }
    if (eq) return key;
  }
  return std::nullopt;
}

std::vector<ToolSpec> list_specs(const ToolRegistry& reg) {
  std::shared_lock lock(reg.mu_);
  std::vector<ToolSpec> out;
  out.reserve(reg.entries_.size());
  for (const auto& [_, tool] : reg.entries_) out.push_back(tool->spec());
  return out;
}

std::vector<std::string> list_names(const ToolRegistry& reg) {
  std::shared_lock lock(reg.mu_);
  std::vector<std::string> out;
  out.reserve(reg.entries_.size());
  for (const auto& [key, _] : reg.entries_) out.push_back(key);
  return out;
}

std::string wire_name(std::string_view dotted) {
  std::string s(dotted);
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}

std::string dotted_name(std::string_view wire) {
  std::string s(wire);
  std::replace(s.begin(), s.end(), '_', '.');
  return s;
}

}  // namespace ostrel::tools
