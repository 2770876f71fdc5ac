#pragma once
// Console log: one logger per target ("ostrel::boot", "ostrel::realtime", ...), filtered by comma-separated
// `target=level` directives from OSTREL_LOG. Every line passes `console_line` on its way to the sinks.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/logger.h>

namespace ostrel::log {

inline constexpr const char* kFilterEnv = "OSTREL_LOG";

// The logger of a target; created on first use with the level the filter gives it.
std::shared_ptr<spdlog::logger> get(std::string_view target);

// Installs the console log: the filter from OSTREL_LOG when it parses (else the default), colour unless
// NO_COLOR is set to a non-empty value.
void install_console();

// A text as it may reach the console or a log: masked (secrets::mask), without control characters but tab
// (text::without_controls), and on one line: a line feed shows as the two characters `\n`, and U+2028 and U+2029
// as `\u2028` and `\u2029`, so no text quoted in a record can start a record of its own. Every log line passes it;
// so does everything printed to the console. A line longer than kLineLimit bytes is cut there (on a character
// boundary) and says how much it had.
std::string console_line(std::string_view text);
inline constexpr std::size_t kLineLimit = 16 * 1024;
// A text of whole records, one a line (a log block the program lays out): each line as console_line gives it,
// the line feeds between them kept. Outside text goes into such a block through console_line first.
std::string console_lines(std::string_view text);

// Parses a directive list; false when it does not parse (the filter is then unchanged).
bool set_filter(std::string_view directives);

// Test helper: collects "LEVEL target: message" for every line logged while it lives.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;
  std::vector<std::string> lines() const;
  bool contains(std::string_view needle) const;
  void clear();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ostrel::log
