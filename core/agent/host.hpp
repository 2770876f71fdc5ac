#pragma once
// What the mission loop sees of the desktop: it acts and observes only through an AgentHost.
#include <string>

#include <nlohmann/json.hpp>

#include "core/kit/async.hpp"

namespace ostrel::agent {

struct HostCallResult {
  std::string after;         // the after-action line; empty when none was made
  nlohmann::json envelope;   // the call's envelope as a JSON object; null when it could not be converted
  bool ok = false;           // the envelope's "ok"; false when missing or not a boolean
};

// Operations in slot order; none of them fails.
class AgentHost {
 public:
  virtual ~AgentHost() = default;
  // `why` is the decision's reason, for hosts that show or log it.
  virtual kit::Task<HostCallResult> call_tool(std::string name, nlohmann::json params, std::string why) = 0;
  virtual kit::Task<std::string> observe() = 0;
  // The foreground window's process name, empty when none is known.
  virtual kit::Task<std::string> foreground_process() = 0;
};

}  // namespace ostrel::agent
