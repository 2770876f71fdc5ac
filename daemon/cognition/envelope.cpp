#include "daemon/cognition/envelope.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/detail/output/serializer.hpp>

#include "core/text.hpp"

namespace ostrel::realtime_cog {

using nlohmann::json;

namespace {

constexpr const char* kTrimHint = "envelope cap hit; full data lives in the trace";
constexpr const char* kUntracedTrimHint = "envelope cap hit; the rest is not kept, ask for a narrower query";
constexpr const char* kOversizeHint = "tool result exceeded envelope cap; ask for a narrower query";
constexpr std::array<const char*, 6> kTrimmableKeys = {"items", "events", "messages", "results", "data", "files"};

class ByteCounter : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++n; }
  void write_characters(const char*, std::size_t length) override { n += length; }
  std::size_t n = 0;
};

json trim_marker(std::size_t dropped, const char* hint) { return json{{"_truncated", dropped}, {"_hint", hint}}; }

// How a cut text ends: the count of the bytes left out.
std::string cut_note(std::size_t dropped) { return fmt::format("\u2026({} more bytes)", dropped); }

// The length of the longest prefix of `arr` whose compact size is at most `target`. Each element is measured
// once: the prefix size is the brackets, the elements and the commas between them.
std::size_t fitting_prefix(const json& arr, std::size_t target) {
  std::size_t size = 2;
  std::size_t keep = 0;
  for (const auto& el : arr) {
    std::size_t grown = size + json_size(el) + (keep > 0 ? 1 : 0);
    if (grown > target) break;
    size = grown;
    ++keep;
  }
  return keep;
}

// Keeps the longest prefix of `arr` whose compact size is at most `target`; returns how many were dropped.
std::size_t cut_to_prefix(json& arr, std::size_t target) {
  const std::size_t keep = fitting_prefix(arr, target);
  const std::size_t dropped = arr.size() - keep;
  if (dropped > 0) arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(keep), arr.end());
  return dropped;
}

json oversize(std::size_t bytes) { return json{{"_oversize", true}, {"bytes", bytes}, {"_hint", kOversizeHint}}; }

std::size_t shrink(json& value, std::size_t size, std::size_t budget, const char* hint);

// A text keeps its longest head that fits beside the note of what was cut.
std::size_t shrink_text(json& value, std::size_t size, std::size_t budget) {
  const auto& original = value.get_ref<const std::string&>();
  // Bytes that are not UTF-8 are written as replacement characters; counting is exact on the repaired text.
  const std::string whole = text::is_valid_utf8(original) ? original : text::utf8_lossy(original);
  // The note is longest when it counts the whole text.
  const std::size_t room_needed = 2 + cut_note(whole.size()).size();
  const std::size_t room = budget > room_needed ? budget - room_needed : 0;
  const std::string_view head = text::json_escaped_prefix(whole, room);
  json shorter = std::string(head) + cut_note(whole.size() - head.size());
  const std::size_t shorter_size = json_size(shorter);
  if (shorter_size >= size) return size;
  value = std::move(shorter);
  return shorter_size;
}

// An array keeps its longest head that fits beside the count of the rest; when not even its first element
// fits, that element's own head.
std::size_t shrink_array(json& arr, std::size_t size, std::size_t budget, const char* hint) {
  const std::size_t n = arr.size();
  if (n == 0) return size;
  auto marker_part = [&](std::size_t rest) { return rest == 0 ? 0 : 1 + json_size(trim_marker(rest, hint)); };
  auto keep_with_marker = [&](std::size_t keep, std::size_t kept_size) {
    arr.erase(arr.begin() + static_cast<std::ptrdiff_t>(keep), arr.end());
    if (keep < n) arr.push_back(trim_marker(n - keep, hint));
    return kept_size + marker_part(n - keep);
  };

  std::size_t kept_size = 2;
  std::size_t keep = 0;
  for (const auto& el : arr) {
    const std::size_t grown = kept_size + json_size(el) + (keep > 0 ? 1 : 0);
    if (grown + marker_part(n - keep - 1) > budget) break;
    kept_size = grown;
    ++keep;
  }
  if (keep > 0) return keep_with_marker(keep, kept_size);

  const std::size_t around = 2 + marker_part(n - 1);
  if (budget > around) {
    const std::size_t first = shrink(arr[0], json_size(arr[0]), budget - around, hint);
    if (around + first <= budget) return keep_with_marker(1, 2 + first);
  }
  json counted = json::array({trim_marker(n, hint)});
  const std::size_t counted_size = json_size(counted);
  if (counted_size >= size) return json_size(arr);
  arr = std::move(counted);
  return counted_size;
}

// An object keeps every member; its largest values give up their tails first.
std::size_t shrink_object(json& obj, std::size_t size, std::size_t budget, const char* hint) {
  struct Member {
    json* value;
    std::size_t size;
  };
  std::vector<Member> members;
  for (auto& value : obj) members.push_back({&value, json_size(value)});
  std::stable_sort(members.begin(), members.end(), [](const Member& a, const Member& b) { return a.size > b.size; });
  for (const auto& m : members) {
    if (size <= budget) break;
    const std::size_t excess = size - budget;
    const std::size_t now = shrink(*m.value, m.size, m.size > excess ? m.size - excess : 0, hint);
    size -= m.size - now;
  }
  return size;
}

// Shrinks `value`, whose compact size is `size`, toward `budget` bytes and returns its new size. Numbers,
// booleans, null and object keys stay as they are, so the result may stay above the budget.
std::size_t shrink(json& value, std::size_t size, std::size_t budget, const char* hint) {
  if (size <= budget) return size;
  if (value.is_string()) return shrink_text(value, size, budget);
  if (value.is_array()) return shrink_array(value, size, budget, hint);
  if (value.is_object()) return shrink_object(value, size, budget, hint);
  return size;
}

}  // namespace

std::size_t json_size(const json& value) {
  auto counter = std::make_shared<ByteCounter>();
  nlohmann::detail::serializer<json> writer(counter, ' ', json::error_handler_t::replace);
  writer.dump(value, false, false, 0);
  return counter->n;
}

json cap_data(json data, bool traced) {
  std::size_t size = json_size(data);
  if (size <= kDataCap) return data;
  const char* hint = traced ? kTrimHint : kUntracedTrimHint;
  // The fixed targets first: a top-level array keeps a prefix, and the usual list members of an object are
  // cut to a size of their own.
  if (data.is_array() && fitting_prefix(data, kArrayTarget) > 0) {
    if (auto dropped = cut_to_prefix(data, kArrayTarget); dropped > 0) data.push_back(trim_marker(dropped, hint));
    return data;
  }
  if (data.is_object()) {
    json trimmed = data;
    bool shortened = false;
    for (const char* key : kTrimmableKeys) {
      auto it = trimmed.find(key);
      if (it == trimmed.end() || !it->is_array()) continue;
      if (auto dropped = cut_to_prefix(*it, kNestedArrayTarget); dropped > 0) {
        it->push_back(trim_marker(dropped, hint));
        shortened = true;
      }
    }
    if (shortened && json_size(trimmed) <= kDataCap) return trimmed;
  }
  // Otherwise the largest parts give up their tails until the whole fits, so the model still reads the head.
  size = shrink(data, size, kDataCap, hint);
  if (size <= kDataCap) return data;
  return oversize(size);
}

ToolEnvelope ToolEnvelope::failure(std::string error) {
  ToolEnvelope env;
  env.error = std::move(error);
  return env;
}

namespace {

bool writable_value(const json& value) {
  // Iterative, so a deeply nested value costs no stack.
  std::vector<const json*> todo{&value};
  while (!todo.empty()) {
    const json* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      if (!text::is_valid_utf8(v->get_ref<const std::string&>())) return false;
    } else if (v->is_object()) {
      for (auto it = v->begin(); it != v->end(); ++it) {
        if (!text::is_valid_utf8(it.key())) return false;
        todo.push_back(&it.value());
      }
    } else if (v->is_array()) {
      for (const auto& child : *v) todo.push_back(&child);
    }
  }
  return true;
}

}  // namespace

bool writable(const ToolEnvelope& env) {
  for (const auto* text : {&env.action, &env.error, &env.summary, &env.verified, &env.hint})
    if (!text::is_valid_utf8(*text)) return false;
  for (const auto* text : {&env.observation, &env.verification})
    if (*text && !text::is_valid_utf8(**text)) return false;
  for (const auto* data : {&env.data, &env.full_data})
    if (*data && !writable_value(**data)) return false;
  return true;
}

json envelope_to_json(const ToolEnvelope& env) {
  json out = json::object();
  out["ok"] = env.ok;
  if (!env.action.empty()) out["action"] = env.action;
  if (!env.error.empty()) out["error"] = env.error;
  if (env.needs_confirm) out["needs_confirm"] = true;
  if (!env.summary.empty()) out["summary"] = env.summary;
  if (!env.verified.empty()) out["verified"] = env.verified;
  if (env.data) out["data"] = *env.data;
  if (env.observation) out["observation"] = *env.observation;
  if (!env.hint.empty()) out["hint"] = env.hint;
  return out;
}

ToolEnvelope needs_confirm_envelope(std::string_view tool_name, const json& args) {
  json shown = args;
  if (shown.is_object()) shown.erase("confirmed");
  ToolEnvelope env;
  env.needs_confirm = true;
  if (shown.is_object() && shown.empty()) {
    env.summary = std::string(tool_name);
  } else {
    env.summary = fmt::format("{} {}", tool_name, shown.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  return env;
}

bool is_ui_tool(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {"cursor.", "ui.",      "input.",
                                                                "app.",    "window.", "browser."};
  for (auto p : kPrefixes)
    if (tool_name.starts_with(p)) return true;
  return false;
}

std::string screen_change_line(const std::optional<world_model::ForegroundWindow>& before,
                               const std::optional<world_model::ForegroundWindow>& after) {
  if (!after) return "screen: no foreground window detected";
  if (!before) return fmt::format("screen: foreground is now {}", after->process_name);
  if (before->process_name != after->process_name)
    return fmt::format("screen: foreground is now {} (was {})", after->process_name, before->process_name);
  if (before->hwnd == after->hwnd)
    return fmt::format(
        "screen: foreground unchanged ({}) — if you expected a new window or dialog, it has not appeared",
        after->process_name);
  return fmt::format("screen: still {}, but the focused window changed (a dialog or new window likely opened)",
                     after->process_name);
}

std::string preview_line(std::string_view text) {
  std::string flat(text);
  for (char& c : flat)
    if (c == '\r' || c == '\n') c = ' ';
  if (flat.size() <= 200) return flat;
  // The cut counts characters; the tail count is in bytes.
  const auto head = text::char_prefix(flat, 200);
  return fmt::format("{}…({} more)", head, flat.size() - head.size());
}

}  // namespace ostrel::realtime_cog
