#include "core/ambient/event.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/world_model/json_read.hpp"

namespace ostrel::ambient {

namespace jr = world_model::json_read;
using OJson = nlohmann::ordered_json;
using K = AmbientEventKind;

std::string_view AmbientEventKind::tag() const { return kKindTags[value.index()]; }

bool is_kind_tag(std::string_view s) { return std::find(kKindTags.begin(), kKindTags.end(), s) != kKindTags.end(); }

namespace {

OJson opt_text(const std::optional<std::string>& s) { return s ? OJson(*s) : OJson(nullptr); }

void write_fields(OJson&, const K::SessionStart&) {}
void write_fields(OJson&, const K::SessionEnd&) {}
void write_fields(OJson& o, const K::ForegroundChanged& v) {
  o["process_name"] = v.process_name;
  o["kind"] = v.kind;
  o["title"] = opt_text(v.title);
}
void write_fields(OJson& o, const K::ClipboardChanged& v) {
  o["byte_len"] = v.byte_len;
  o["redacted_preview"] = v.redacted_preview;
  o["host"] = opt_text(v.host);
}
void write_fields(OJson& o, const K::BrowserNavigated& v) {
  o["host"] = v.host;
  o["title"] = v.title;
  o["tab_id"] = opt_text(v.tab_id);
}
void write_fields(OJson& o, const K::ToolDispatched& v) {
  o["tool"] = v.tool;
  o["ok"] = v.ok;
  o["summary"] = v.summary;
}
void write_fields(OJson& o, const K::NoteAdded& v) {
  o["id"] = v.id;
  o["preview"] = v.preview;
}
void write_fields(OJson& o, const K::FileTouched& v) {
  o["name"] = v.name;
  o["op"] = v.op;
}
void write_fields(OJson& o, const K::AssistantSpoke& v) { o["excerpt"] = v.excerpt; }
void write_fields(OJson& o, const K::UserSpoke& v) { o["excerpt"] = v.excerpt; }

using jr::Err;
using jr::Read;
using jr::Value;

// Type names used in "struct variant AmbientEventKind::{}" texts, in tag order.
constexpr std::string_view kVariantNames[] = {"SessionStart",   "SessionEnd",   "ForegroundChanged",
                                              "ClipboardChanged", "BrowserNavigated", "ToolDispatched",
                                              "NoteAdded",      "FileTouched",  "AssistantSpoke",
                                              "UserSpoke"};

std::string expected_text(std::size_t idx) {
  return fmt::format("struct variant AmbientEventKind::{}", kVariantNames[idx]);
}

template <class T>
std::optional<Err> fields(const Value&, std::size_t, T&) {
  return std::nullopt;  // unit variants ignore whatever else the object holds
}

std::optional<Err> fields(const Value& v, std::size_t idx, K::ForegroundChanged& out) {
  static constexpr std::string_view f[] = {"process_name", "kind", "title"};
  static constexpr bool req[] = {true, true, false};
  auto what = expected_text(idx);
  return jr::read_struct(v, {what, f, req, 3, false}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.process_name, jr::as_string(x));
      case 1: return jr::assign(out.kind, jr::as_string(x));
      default: return jr::read_optional(out.title, x, jr::as_string);
    }
  });
}
std::optional<Err> fields(const Value& v, std::size_t idx, K::ClipboardChanged& out) {
  static constexpr std::string_view f[] = {"byte_len", "redacted_preview", "host"};
  static constexpr bool req[] = {true, true, false};
  auto what = expected_text(idx);
  return jr::read_struct(v, {what, f, req, 3, false}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.byte_len, jr::as_u64(x));
      case 1: return jr::assign(out.redacted_preview, jr::as_string(x));
      default: return jr::read_optional(out.host, x, jr::as_string);
    }
  });
}
std::optional<Err> fields(const Value& v, std::size_t idx, K::BrowserNavigated& out) {
  static constexpr std::string_view f[] = {"host", "title", "tab_id"};
  static constexpr bool req[] = {true, true, false};
  auto what = expected_text(idx);
  return jr::read_struct(v, {what, f, req, 3, false}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.host, jr::as_string(x));
      case 1: return jr::assign(out.title, jr::as_string(x));
      default: return jr::read_optional(out.tab_id, x, jr::as_string);
    }
  });
}
std::optional<Err> fields(const Value& v, std::size_t idx, K::ToolDispatched& out) {
  static constexpr std::string_view f[] = {"tool", "ok", "summary"};
  static constexpr bool req[] = {true, true, true};
  auto what = expected_text(idx);
  return jr::read_struct(v, {what, f, req, 3, false}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.tool, jr::as_string(x));
      case 1: return jr::assign(out.ok, jr::as_bool(x));
      default: return jr::assign(out.summary, jr::as_string(x));
    }
  });
}
std::optional<Err> fields(const Value& v, std::size_t idx, K::NoteAdded& out) {
  static constexpr std::string_view f[] = {"id", "preview"};
  static constexpr bool req[] = {true, true};
  auto what = expected_text(idx);
  return jr::read_struct(v, {what, f, req, 2, false}, [&](std::size_t i, const Value& x) {
    return i == 0 ? jr::assign(out.id, jr::as_string(x)) : jr::assign(out.preview, jr::as_string(x));
  });
}
std::optional<Err> fields(const Value& v, std::size_t idx, K::FileTouched& out) {
  static constexpr std::string_view f[] = {"name", "op"};
  static constexpr bool req[] = {true, true};
  auto what = expected_text(idx);
  return jr::read_struct(v, {what, f, req, 2, false}, [&](std::size_t i, const Value& x) {
    return i == 0 ? jr::assign(out.name, jr::as_string(x)) : jr::assign(out.op, jr::as_string(x));
  });
}
template <class Spoke>
  requires std::is_same_v<Spoke, K::AssistantSpoke> || std::is_same_v<Spoke, K::UserSpoke>
std::optional<Err> fields(const Value& v, std::size_t idx, Spoke& out) {
  static constexpr std::string_view f[] = {"excerpt"};
  static constexpr bool req[] = {true};
  auto what = expected_text(idx);
  return jr::read_struct(v, {what, f, req, 1, false},
                         [&](std::size_t, const Value& x) { return jr::assign(out.excerpt, jr::as_string(x)); });
}

template <std::size_t I = 0>
Read<K::Variant> make_variant(std::size_t idx, const Value& body) {
  if constexpr (I == std::variant_size_v<K::Variant>) {
    return std::unexpected(Err("unknown variant"));
  } else {
    if (idx != I) return make_variant<I + 1>(idx, body);
    std::variant_alternative_t<I, K::Variant> out;
    if (auto e = fields(body, I, out)) return std::unexpected(std::move(*e));
    return K::Variant(std::in_place_index<I>, std::move(out));
  }
}

Read<AmbientEventKind> read_kind(const Value& v) {
  if (v.kind != Value::Kind::Object) {
    return std::unexpected(jr::invalid_type(v, "internally tagged enum AmbientEventKind"));
  }
  const Value* tag = nullptr;
  Value body;
  body.kind = Value::Kind::Object;
  for (const auto& m : v.members) {
    if (m.first == "type") {
      if (tag) return std::unexpected(Err("duplicate field `type`"));
      tag = &m.second;
    } else {
      body.members.push_back(m);
    }
  }
  if (!tag) return std::unexpected(Err("missing field `type`"));
  if (tag->kind != Value::Kind::String) return std::unexpected(jr::invalid_type(*tag, "variant identifier"));
  auto it = std::find(kKindTags.begin(), kKindTags.end(), tag->s);
  if (it == kKindTags.end()) {
    std::string list;
    for (auto t : kKindTags) {
      if (!list.empty()) list += ", ";
      list += fmt::format("`{}`", t);
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of {}", tag->s, list));
  }
  auto variant = make_variant(static_cast<std::size_t>(it - kKindTags.begin()), body);
  if (!variant) return std::unexpected(variant.error());
  return AmbientEventKind(std::move(*variant));
}

}  // namespace

OJson AmbientEvent::to_stored_json() const {
  OJson k = OJson::object();
  k["type"] = kind.tag();
  std::visit([&](const auto& v) { write_fields(k, v); }, kind.value);
  OJson o = OJson::object();
  o["ts_ms"] = ts_ms;
  o["kind"] = std::move(k);
  return o;
}

std::string AmbientEvent::to_json_text() const {
  return to_stored_json().dump(-1, ' ', false, OJson::error_handler_t::replace);
}

nlohmann::json AmbientEvent::to_value() const { return nlohmann::json(to_stored_json()); }

kit::Result<AmbientEvent> AmbientEvent::deserialize(std::string_view text) {
  auto v = jr::parse(text);
  if (!v) return kit::fail(v.error());
  static constexpr std::string_view f[] = {"ts_ms", "kind"};
  static constexpr bool req[] = {true, true};
  AmbientEvent out;
  auto e = jr::read_struct(*v, {"struct AmbientEvent", f, req, 2}, [&](std::size_t i, const Value& x) {
    return i == 0 ? jr::assign(out.ts_ms, jr::as_u64(x)) : jr::assign(out.kind, read_kind(x));
  });
  if (e) return kit::fail(std::move(*e));
  return out;
}

}  // namespace ostrel::ambient
