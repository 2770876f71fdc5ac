#pragma once
// The name-keyed tool registry and the wire form of tool names ('.' becomes '_').
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/tools/tool.hpp"

namespace ostrel::tools {

class ToolRegistry {
 public:
  static std::shared_ptr<ToolRegistry> make() { return std::make_shared<ToolRegistry>(); }

 private:
  friend void register_(ToolRegistry&, std::shared_ptr<Tool>);
  friend std::shared_ptr<Tool> get(const ToolRegistry&, std::string_view);
  friend bool requires_confirmation(const ToolRegistry&, std::string_view);
  friend std::optional<std::string> resolve_name(const ToolRegistry&, std::string_view);
  friend std::vector<ToolSpec> list_specs(const ToolRegistry&);
  friend std::vector<std::string> list_names(const ToolRegistry&);

  mutable std::shared_mutex mu_;
  // Registration order is kept so that scans (wire-name resolution, listing) are the same on every run.
  std::vector<std::pair<std::string, std::shared_ptr<Tool>>> entries_;
  std::unordered_map<std::string, std::size_t> index_;
};

// Registers a tool under its spec's name; a second registration of a name replaces the first.
void register_(ToolRegistry& reg, std::shared_ptr<Tool> tool);
std::shared_ptr<Tool> get(const ToolRegistry& reg, std::string_view name);
bool requires_confirmation(const ToolRegistry& reg, std::string_view name);
// The registered name a model's spelling stands for: an exact match first, then the first registered name
// (in registration order) whose wire form equals it.
std::optional<std::string> resolve_name(const ToolRegistry& reg, std::string_view name);
std::vector<ToolSpec> list_specs(const ToolRegistry& reg);
// Registered names in registration order.
std::vector<std::string> list_names(const ToolRegistry& reg);

std::string wire_name(std::string_view dotted);
std::string dotted_name(std::string_view wire);

}  // namespace ostrel::tools
