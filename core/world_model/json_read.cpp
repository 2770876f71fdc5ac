#include "core/world_model/json_read.hpp"

#include <fmt/format.h>

#include <limits>

#include "core/bounded_json.hpp"

namespace ostrel::world_model::json_read {

namespace {

using Json = nlohmann::json;

class Builder : public nlohmann::json_sax<Json> {
 public:
  Value root;
  std::string error;

  bool null() override { return put(Value{}); }
  bool boolean(bool v) override {
    Value x;
    x.kind = Value::Kind::Bool;
    x.b = v;
    return put(std::move(x));
  }
  bool number_integer(number_integer_t v) override {
    Value x;
    if (v >= 0) {
      x.kind = Value::Kind::Uint;
      x.u = static_cast<std::uint64_t>(v);
    } else {
      x.kind = Value::Kind::Int;
      x.i = v;
    }
    return put(std::move(x));
  }
  bool number_unsigned(number_unsigned_t v) override {
    Value x;
    x.kind = Value::Kind::Uint;
    x.u = v;
    return put(std::move(x));
  }
  bool number_float(number_float_t v, const string_t&) override {
    Value x;
    x.kind = Value::Kind::Float;
    x.f = v;
    return put(std::move(x));
  }
  bool string(string_t& v) override {
    Value x;
    x.kind = Value::Kind::String;
    x.s = std::move(v);
    return put(std::move(x));
  }
  bool binary(binary_t&) override { return put(Value{}); }
  bool start_object(std::size_t) override {
    Value x;
    x.kind = Value::Kind::Object;
    return open(std::move(x));
  }
  bool key(string_t& k) override {
    stack_.back()->members.emplace_back(std::move(k), Value{});
    return true;
  }
  bool end_object() override {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value x;
    x.kind = Value::Kind::Array;
    return open(std::move(x));
  }
  bool end_array() override {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " prefix.
    if (auto close = what.find("] "); !what.empty() && what.front() == '[' && close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
    error = std::string(what);
    return false;
  }

 private:
  Value* slot() {
    if (stack_.empty()) return &root;
    Value* top = stack_.back();
    if (top->kind == Value::Kind::Array) {
      top->items.emplace_back();
      return &top->items.back();
    }
    return &top->members.back().second;
  }
  bool put(Value v) {
    *slot() = std::move(v);
    return true;
  }
  bool open(Value v) {
    if (stack_.size() >= bounded_json::kMaxDepth) {
      error = bounded_json::too_deep_text();
      return false;
    }
    Value* s = slot();
    *s = std::move(v);
    stack_.push_back(s);
    return true;
  }
  std::vector<Value*> stack_;
};

// Moves the children of `v` onto `pending`, leaving `v` without any.
void detach_children(Value& v, std::vector<Value>& pending) {
  for (auto& m : v.members) pending.push_back(std::move(m.second));
  v.members.clear();
  for (auto& x : v.items) pending.push_back(std::move(x));
  v.items.clear();
}

std::string length_text(std::string_view expected, std::size_t n) {
  return fmt::format("{} with {} element{}", expected, n, n == 1 ? "" : "s");
}

}  // namespace

Value::~Value() {
  if (members.empty() && items.empty()) return;
  std::vector<Value> pending;
  detach_children(*this, pending);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    detach_children(v, pending);
  }
}

Read<Value> parse(std::string_view text) {
  Builder b;
  bool ok = false;
  try {
    ok = Json::sax_parse(text.begin(), text.end(), &b, nlohmann::detail::input_format_t::json, true);
  } catch (const std::exception& e) {
    return std::unexpected(Err(e.what()));
  }
  if (!ok) return std::unexpected(b.error.empty() ? Err("invalid JSON") : b.error);
  return std::move(b.root);
}

std::string describe(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return "null";
    case Value::Kind::Bool: return fmt::format("boolean `{}`", v.b);
    case Value::Kind::Int: return fmt::format("integer `{}`", v.i);
    case Value::Kind::Uint: return fmt::format("integer `{}`", v.u);
    case Value::Kind::Float: return fmt::format("floating point `{}`", v.f);
    case Value::Kind::String: return fmt::format("string {}", Json(v.s).dump(-1, ' ', false, Json::error_handler_t::replace));
    case Value::Kind::Object: return "map";
    case Value::Kind::Array: return "sequence";
  }
  return "value";
}

Err invalid_type(const Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

nlohmann::json to_json(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Null: return nullptr;
    case Value::Kind::Bool: return v.b;
    case Value::Kind::Int: return v.i;
    case Value::Kind::Uint: return v.u;
    case Value::Kind::Float: return v.f;
    case Value::Kind::String: return v.s;
    case Value::Kind::Object: {
      Json o = Json::object();
      for (const auto& [k, x] : v.members) o[k] = to_json(x);
      return o;
    }
    case Value::Kind::Array: {
      Json a = Json::array();
      for (const auto& x : v.items) a.push_back(to_json(x));
      return a;
    }
  }
  return nullptr;
}

Read<std::string> as_string(const Value& v) {
  if (v.kind != Value::Kind::String) return std::unexpected(invalid_type(v, "a string"));
  return v.s;
}

Read<std::uint64_t> as_u64(const Value& v) {
  if (v.kind == Value::Kind::Uint) return v.u;
  if (v.kind == Value::Kind::Int) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.i));
  return std::unexpected(invalid_type(v, "u64"));
}

Read<std::uint32_t> as_u32(const Value& v) {
  if (v.kind == Value::Kind::Uint && v.u <= std::numeric_limits<std::uint32_t>::max()) {
    return static_cast<std::uint32_t>(v.u);
  }
  if (v.kind == Value::Kind::Uint) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.u));
  if (v.kind == Value::Kind::Int) return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.i));
  return std::unexpected(invalid_type(v, "u32"));
}

Read<bool> as_bool(const Value& v) {
  if (v.kind != Value::Kind::Bool) return std::unexpected(invalid_type(v, "a boolean"));
  return v.b;
}

std::optional<Err> read_struct(const Value& v, const Shape& shape,
                               const std::function<std::optional<Err>(std::size_t, const Value&)>& visit) {
  if (v.kind == Value::Kind::Array && shape.allow_array) {
    const auto n = v.items.size();
    for (std::size_t i = 0; i < n && i < shape.fields.size(); ++i) {
      if (auto e = visit(i, v.items[i])) return e;
    }
    if (n < shape.array_min) {
      return fmt::format("invalid length {}, expected {}", n, length_text(shape.expected, shape.fields.size()));
    }
    if (n > shape.fields.size()) return Err("trailing characters");
    return std::nullopt;
  }
  if (v.kind != Value::Kind::Object) return invalid_type(v, shape.expected);
  std::vector<bool> seen(shape.fields.size(), false);
  for (const auto& [key, value] : v.members) {
    std::size_t idx = shape.fields.size();
    for (std::size_t i = 0; i < shape.fields.size(); ++i) {
      if (shape.fields[i] == key) {
        idx = i;
        break;
      }
    }
    if (idx == shape.fields.size()) continue;
    if (seen[idx]) return fmt::format("duplicate field `{}`", key);
    seen[idx] = true;
    if (auto e = visit(idx, value)) return e;
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen[i] && shape.required[i]) return fmt::format("missing field `{}`", shape.fields[i]);
  }
  return std::nullopt;
}

}  // namespace ostrel::world_model::json_read
