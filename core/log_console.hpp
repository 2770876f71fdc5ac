#pragma once
// The console log's line layout: "{UTC time} {level} {target}: {message}", the level word in upper case as
// the daemon log writes it.
#include <memory>
#include <string_view>

#include <spdlog/formatter.h>

namespace ostrel::log {

std::unique_ptr<spdlog::formatter> console_formatter();
// TRACE, DEBUG, INFO, WARN or ERROR.
std::string_view level_word(spdlog::level::level_enum level);

}  // namespace ostrel::log
