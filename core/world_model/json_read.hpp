#pragma once
// A strict JSON reader for stored records: it keeps every key of an object (repeats included) so that record
// readers can refuse repeated fields, and names what it expected when it rejects a value ("struct {Name}",
// "struct {Name} with {n} elements", "struct variant {Enum}::{Variant}").
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::world_model::json_read {

struct Value {
  enum class Kind { Null, Bool, Int, Uint, Float, String, Object, Array };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;   // Int: negative integers
  std::uint64_t u = 0;  // Uint: non-negative integers
  double f = 0;
  std::string s;
  std::vector<std::pair<std::string, Value>> members;  // every key in the order met
  std::vector<Value> items;

  Value() = default;
  Value(const Value&) = default;
  Value(Value&&) noexcept = default;
  Value& operator=(const Value&) = default;
  Value& operator=(Value&&) noexcept = default;
  // Frees nested values one at a time: a stored row may nest deeper than the stack reaches.
  ~Value();
};

using Err = std::string;
template <class T>
using Read = std::expected<T, Err>;

// One JSON value and nothing but white space after it, nested at most bounded_json::kMaxDepth deep.
Read<Value> parse(std::string_view text);

// How a value is named in "invalid type: {}, expected {}": "null", "boolean `true`", "integer `5`",
// "floating point `1.5`", "string \"x\"", "map", "sequence".
std::string describe(const Value& v);
Err invalid_type(const Value& v, std::string_view expected);

// The value as an ordinary JSON value (a repeated key keeps its last value).
nlohmann::json to_json(const Value& v);

Read<std::string> as_string(const Value& v);
Read<std::uint64_t> as_u64(const Value& v);
Read<std::uint32_t> as_u32(const Value& v);
Read<bool> as_bool(const Value& v);

// A record with named fields. `array_min` is how many leading values the array form needs (trailing fields with
// defaults may be left off); `required[i]` says whether the object form must carry field i.
struct Shape {
  std::string_view expected;  // "struct Snapshot", "struct variant AmbientEventKind::ToolDispatched"
  std::span<const std::string_view> fields;
  std::span<const bool> required;
  std::size_t array_min;
  bool allow_array = true;
};

// Calls `visit(field index, value)` for every known field in the order met, refusing repeats and unknown shapes;
// then reports the first missing required field. Unknown keys are skipped.
std::optional<Err> read_struct(const Value& v, const Shape& shape,
                               const std::function<std::optional<Err>(std::size_t, const Value&)>& visit);

// Reads an optional member: null is absent.
template <class T, class F>
std::optional<Err> read_optional(std::optional<T>& out, const Value& v, F&& reader) {
  if (v.kind == Value::Kind::Null) {
    out.reset();
    return std::nullopt;
  }
  auto r = reader(v);
  if (!r) return r.error();
  out = std::move(*r);
  return std::nullopt;
}

template <class T>
std::optional<Err> assign(T& out, Read<T> r) {
  if (!r) return r.error();
  out = std::move(*r);
  return std::nullopt;
}

}  // namespace ostrel::world_model::json_read
