#include "core/log.hpp"
#include "core/log_console.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <expected>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "core/secrets.hpp"
#include "core/text.hpp"

namespace ostrel::log {

namespace {

struct Directive {
  std::string target;  // empty: every target
  spdlog::level::level_enum level;
};

std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
  std::string l(s);
  std::transform(l.begin(), l.end(), l.begin(), [](unsigned char c) { return std::tolower(c); });
  if (l == "trace") return spdlog::level::trace;
  if (l == "debug") return spdlog::level::debug;
  if (l == "info") return spdlog::level::info;
  if (l == "warn") return spdlog::level::warn;
  if (l == "error") return spdlog::level::err;
  if (l == "off") return spdlog::level::off;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A bare target is a name of "::"-joined words of letters, digits, '_' and '-'.
bool is_target_name(std::string_view t) {
  if (t.empty()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const auto c = static_cast<unsigned char>(t[i]);
    if (std::isalnum(c) || c == '_' || c == '-') continue;
    if (c == ':' && i + 1 < t.size() && t[i + 1] == ':' && i > 0 && i + 2 < t.size()) {
      ++i;
      continue;
    }
    return false;
  }
  return true;
}

// The directives, or the first one that is not a level, a target, or target=level.
std::expected<std::vector<Directive>, std::string> parse(std::string_view text) {
  std::vector<Directive> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    auto item = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto lv = parse_level(item)) {
        out.push_back({"", *lv});
      } else if (is_target_name(item)) {
        // A bare target turns everything of it on.
        out.push_back({std::string(item), spdlog::level::trace});
      } else {
        return std::unexpected(std::string(item));
      }
      continue;
    }
    auto lv = parse_level(trim(item.substr(eq + 1)));
    auto target = trim(item.substr(0, eq));
    if (!lv || !is_target_name(target)) return std::unexpected(std::string(item));
    out.push_back({std::string(target), *lv});
  }
  return out;
}

// Default: info for everything, the browser-protocol client's connection and handler messages off.
std::vector<Directive> default_directives() {
  return {{"", spdlog::level::info},
          {"ostrel::cdp::connection", spdlog::level::off},
          {"ostrel::cdp::handler", spdlog::level::off}};
}

struct State {
  std::mutex mu;
  std::vector<Directive> directives = default_directives();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Every logger writes to this one fan-out, which adds and removes sinks under its own lock, so a sink can come
  // and go while other threads log.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> fanout = std::make_shared<spdlog::sinks::dist_sink_mt>();
  bool console_installed = false;
};

// Never destroyed: tasks still running while the process exits may log after static destructors ran.
State& state() {
  static State* s = new State;
  return *s;
}

// The most specific directive wins: an exact target or a "::"-separated prefix of it, longest first.
spdlog::level::level_enum level_for(const std::vector<Directive>& ds, std::string_view target) {
  spdlog::level::level_enum lv = spdlog::level::err;
  std::size_t best = 0;
  bool any = false;
  for (const auto& d : ds) {
    bool match = d.target.empty() || target == d.target ||
                 (target.size() > d.target.size() && target.starts_with(d.target) &&
                  target.substr(d.target.size()).starts_with("::"));
    if (!match) continue;
    std::size_t len = d.target.size() + 1;
    if (!any || len >= best) {
      lv = d.level;
      best = len;
      any = true;
    }
  }
  return lv;
}

// Every line of every target passes the secret mask and loses its control characters before any sink sees it:
// messages quote model text, titles and file names, which must not drive the terminal.
class MaskingLogger : public spdlog::logger {
 public:
  using spdlog::logger::logger;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view payload(msg.payload.data(), msg.payload.size());
    auto cleaned = console_line(payload);
    if (cleaned == payload) return spdlog::logger::sink_it_(msg);
    auto copy = msg;
    copy.payload = spdlog::string_view_t(cleaned.data(), cleaned.size());
    spdlog::logger::sink_it_(copy);
  }
};

// Cut after masking, so that no secret is shown in part for having been cut before it was recognised.
std::string cut_line(std::string line) {
  if (line.size() <= kLineLimit) return line;
  const auto kept = text::utf8_prefix(line, kLineLimit).size();
  const auto whole = line.size();
  line.resize(kept);
  line += fmt::format("\u2026 [{} bytes in all]", whole);
  return line;
}

void apply_levels_locked(State& s) {
  for (auto& [name, lg] : s.loggers) lg->set_level(level_for(s.directives, name));
}

}  // namespace

std::string console_line(std::string_view text) {
  auto masked = secrets::mask(std::string(text));
  auto kept = text::without_controls(masked, "\t\n");
  std::string cleaned;
  cleaned.reserve(kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const char c = kept[i];
    // U+2028 and U+2029 end a line in some viewers: escaped like the line feed.
    const bool separator =
        c == '\xE2' && i + 2 < kept.size() && kept[i + 1] == '\x80' && (kept[i + 2] == '\xA8' || kept[i + 2] == '\xA9');
    if (separator) {
      cleaned += kept[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '\n') {
      cleaned += "\\n";
    } else {
      cleaned += c;
    }
  }
  // A value written with a control character inside it is whole again once that is gone.
  if (cleaned != masked) cleaned = secrets::mask(std::move(cleaned));
  return cut_line(std::move(cleaned));
}

std::string console_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t from = 0; from < text.size();) {
    const auto end = std::min(text.find('\n', from), text.size());
    out += console_line(text.substr(from, end - from));
    if (end < text.size()) out += '\n';
    from = end + 1;
  }
  return out;
}

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  if (auto it = s.loggers.find(target); it != s.loggers.end()) return it->second;
  std::shared_ptr<spdlog::logger> lg =
      std::make_shared<MaskingLogger>(std::string(target), s.fanout);
  lg->set_level(level_for(s.directives, target));
  lg->flush_on(spdlog::level::trace);
  s.loggers.emplace(std::string(target), lg);
  return lg;
}

bool set_filter(std::string_view directives) {
  auto parsed = parse(directives);
  if (!parsed) return false;
  auto& s = state();
  std::lock_guard lock(s.mu);
  s.directives = std::move(*parsed);
  apply_levels_locked(s);
  return true;
}

namespace {
void add_sink_locked(State& s, spdlog::sink_ptr sink) { s.fanout->add_sink(std::move(sink)); }
void remove_sink_locked(State& s, const spdlog::sink_ptr& sink) { s.fanout->remove_sink(sink); }
}  // namespace

namespace {
// The level as the daemon log writes it (TRACE, DEBUG, INFO, WARN, ERROR), right-aligned in five columns.
class LevelWord : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view word = level_word(msg.level);
    for (auto pad = word.size(); pad < 5; ++pad) dest.push_back(' ');
    dest.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};
}  // namespace

std::string_view level_word(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return "TRACE";
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARN";
    default: return "ERROR";
  }
}

std::unique_ptr<spdlog::formatter> console_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  f->add_flag<LevelWord>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  return f;
}

void install_console() {
  auto& s = state();
  const char* nc = std::getenv("NO_COLOR");
  bool color = !(nc && *nc);
  {
    std::lock_guard lock(s.mu);
    if (s.console_installed) return;
    s.console_installed = true;
    // Colour only on a terminal: into a pipe or a file the escapes would be text in the middle of each line (and
    // on Windows, which colours by console attributes, the lines would be lost).
    const auto wanted = spdlog::color_mode::automatic;
    auto sink = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(color ? wanted : spdlog::color_mode::never);
    sink->set_formatter(console_formatter());
    add_sink_locked(s, sink);
  }
  const char* f = std::getenv(kFilterEnv);
  auto parsed = f ? parse(f) : std::expected<std::vector<Directive>, std::string>(std::unexpect);
  {
    std::lock_guard lock(s.mu);
    s.directives = parsed ? std::move(*parsed) : default_directives();
    apply_levels_locked(s);
  }
  // Said once, at the install: a filter that silently shows something else looks like a program that logs nothing.
  if (f && !parsed)
    get("ostrel::log")->warn("{} directive `{}` is not a level (trace, debug, info, warn, error, off), a target or "
                             "target=level; using the default filter",
                             kFilterEnv, parsed.error());
}

struct Capture::Impl : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> lines;
  std::mutex read_mu;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard l(read_mu);
    lines.push_back(std::string(level_word(msg.level)) + " " + std::string(msg.logger_name.begin(), msg.logger_name.end()) + ": " +
                    std::string(msg.payload.begin(), msg.payload.end()));
  }
  void flush_() override {}
};

Capture::Capture() : impl_(std::make_shared<Impl>()) {
  auto& s = state();
  std::lock_guard lock(s.mu);
  add_sink_locked(s, impl_);
}
Capture::~Capture() {
  auto& s = state();
  std::lock_guard lock(s.mu);
  remove_sink_locked(s, impl_);
}
std::vector<std::string> Capture::lines() const {
  std::lock_guard l(impl_->read_mu);
  return impl_->lines;
}
bool Capture::contains(std::string_view needle) const {
  for (const auto& l : lines())
    if (l.find(needle) != std::string::npos) return true;
  return false;
}
void Capture::clear() {
  std::lock_guard l(impl_->read_mu);
  impl_->lines.clear();
}

}  // namespace ostrel::log

