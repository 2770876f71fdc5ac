#pragma once
// The one record that answers every tool call, and the small helpers used around tool calls.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/world_model/records.hpp"

namespace ostrel::realtime_cog {

struct ToolEnvelope {
  bool ok = false;
  std::string action;
  std::string error;
  bool needs_confirm = false;
  std::string summary;
  std::string verified;
  std::optional<nlohmann::json> data;
  std::optional<std::string> observation;
  std::string hint;
  // The raw verification text ("skipped" included) for the trace and the logs; never sent to the model.
  std::optional<std::string> verification;
  // The tool's data before the cap cut it, for the trace that the cut's marker points to; never sent to the model.
  std::optional<nlohmann::json> full_data;

  // A failed or refused call: `ok` false, the text in `error`, nothing else (a failed tool's data is added).
  static ToolEnvelope failure(std::string error);
  bool operator==(const ToolEnvelope&) const = default;
};

inline constexpr std::size_t kDataCap = 6144;
inline constexpr std::size_t kArrayTarget = kDataCap - 128;
inline constexpr std::size_t kNestedArrayTarget = kDataCap - 256;
// The largest cut data the trace keeps whole: a trace line past it would crowd out the turns before it, as the
// trace trims itself to its last 4 MiB.
inline constexpr std::size_t kTracedDataCap = 1'048'576;

// Byte length of the value written as compact JSON.
std::size_t json_size(const nlohmann::json& value);

// The tool's data as the envelope carries it: unchanged up to 6144 bytes; else its head, with its arrays cut
// and a count of the elements left out, its long texts cut and a count of the bytes left out; an oversize
// notice only when nothing of it can be cut enough. The markers of a cut send the reader to the trace only when
// `traced` (the trace keeps the data whole), else to a narrower query.
nlohmann::json cap_data(nlohmann::json data, bool traced = true);

// Whether every text of the envelope (its members, the keys and texts of its data) is UTF-8, as writing it
// as JSON for the model, the trace and the ledger requires.
bool writable(const ToolEnvelope& env);

// The JSON object the model reads: empty texts and absent values left out, `needs_confirm` only when true.
nlohmann::json envelope_to_json(const ToolEnvelope& env);

// The envelope of a risky call that arrived without `"confirmed": true`: the call as it would run, for the
// model to put to the user. The arguments are not changed.
ToolEnvelope needs_confirm_envelope(std::string_view tool_name, const nlohmann::json& args);

// Tools whose success is worth an observation of the screen afterwards.
bool is_ui_tool(std::string_view tool_name);

// One line on how the foreground changed across a call.
std::string screen_change_line(const std::optional<world_model::ForegroundWindow>& before,
                               const std::optional<world_model::ForegroundWindow>& after);

// One line: line breaks become blanks, and past 200 bytes the first 200 characters and a count of what was cut.
std::string preview_line(std::string_view text);

}  // namespace ostrel::realtime_cog
