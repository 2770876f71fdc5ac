#include "tests/support/settings_file.hpp"

#include <fstream>

namespace ostrel::testing {

std::string settings_toml(const std::string& gemini_key, const std::string& extra) {
  return "planner_max_steps = 15\n"
         "planner_replan_max = 1\n"
         "plan_timeout_ms = 30000\n"
         "step_timeout_ms = 5000\n"
         "agent_max_steps = 3\n"
         "agent_timeout_ms = 4000\n"
         "llm_provider = \"gemini\"\n"
         "gemini_api_key = \"" + gemini_key + "\"\n"
         "openai_api_key = \"\"\n"
         "claude_api_key = \"\"\n"
         "ollama_endpoint = \"http://127.0.0.1:11434\"\n"
         "trace_enabled = true\n"
         "trace_level = \"summary\"\n"
         "context_ttl_ms = 30000\n" +
         extra;
}

void write_settings(const std::filesystem::path& profile, const std::string& gemini_key, const std::string& extra) {
  // Owner-only, as the program keeps it: the program would otherwise repair the rights and say so.
  std::filesystem::create_directories(profile / ".ostrel");
  std::filesystem::permissions(profile / ".ostrel", std::filesystem::perms::owner_all);
  std::ofstream(profile / ".ostrel" / "settings.toml", std::ios::binary | std::ios::trunc)
      << settings_toml(gemini_key, extra);
}

}  // namespace ostrel::testing
