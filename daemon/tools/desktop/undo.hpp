#pragma once
// The undo tool reverses other tools' effects, so it needs the registry at call time. It holds it weakly: the
// registry owns the undo tool, and a strong handle back would keep both alive forever.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::actuator {

// Seconds since 1970-01-01T00:00:00Z of a UTC civil date and time (proleptic Gregorian, days-from-civil). Fields
// are not range-checked: a month of 13 or a second of 75 simply enters the arithmetic.
std::int64_t civil_to_unix(std::int64_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                           std::uint32_t minute, std::uint32_t second);

}  // namespace ostrel::actuator

namespace ostrel::actuator::undo {

class RegistrySlot {
 public:
  constexpr RegistrySlot() = default;
  RegistrySlot(const RegistrySlot&) = delete;
  RegistrySlot& operator=(const RegistrySlot&) = delete;

  // Drops the reference held so far and points the slot at `registry`.
  void point_at(const std::shared_ptr<tools::ToolRegistry>& registry);
  // The registry, or null while the slot was never pointed or after the registry is gone.
  std::shared_ptr<tools::ToolRegistry> upgrade() const;

 private:
  // An atomic handle, not a mutex: a mutex is not constant-initialised with every thread library (Windows'
  // winpthreads), and the slot must be.
  std::atomic<std::weak_ptr<tools::ToolRegistry>> registry_;
};

// Pointed at the registry by actuator::register_all just before it registers action.undo.
constinit inline RegistrySlot REGISTRY;

// The signed decimal integer written in text[begin, end): an optional + or -, then one or more digits; none on
// anything else or on overflow.
std::optional<std::int64_t> ts_field(std::string_view text, std::size_t begin, std::size_t end);

// The newest trace tail read: at most this many bytes; records older than the window end the search.
inline constexpr std::uint64_t kTailBytes = 200000;
inline constexpr std::uint64_t kWindowSeconds = 600;

// The last kTailBytes of the turn trace, or the system's error text; an absent trace reads as empty.
std::expected<std::string, std::string> read_tail(const std::filesystem::path& path);
// A trace record's time in Unix seconds when its `ts` is a well-formed YYYY-MM-DDTHH:MM:SSZ.
std::optional<std::int64_t> record_time(const tools::Json& record);

// action.undo: rolls back the newest successful notes.edit, notes.delete, file.rename or clipboard.write of the
// last ten minutes of the trace through that tool's inverse. Each call it rolls back is remembered for the
// process, so asking twice does not re-add a note twice.
class UndoTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::undo
