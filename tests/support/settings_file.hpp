#pragma once
// A complete settings.toml for tests and the demo: every required key, with a Gemini key that only a local
// peer ever sees.
#include <filesystem>
#include <string>

namespace ostrel::testing {

std::string settings_toml(const std::string& gemini_key = "local-peer-key", const std::string& extra = {});
// Writes profile/.ostrel/settings.toml (creating the folder).
void write_settings(const std::filesystem::path& profile, const std::string& gemini_key = "local-peer-key",
                    const std::string& extra = {});

}  // namespace ostrel::testing
