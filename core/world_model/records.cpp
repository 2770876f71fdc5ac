#include "core/world_model/records.hpp"

#include <fmt/format.h>

#include "core/world_model/json_read.hpp"

namespace ostrel::world_model {

namespace jr = json_read;
using OJson = nlohmann::ordered_json;

std::string_view to_text(ForegroundKind k) { return k == ForegroundKind::Browser ? "browser" : "app"; }

std::optional<ForegroundKind> foreground_kind_from_text(std::string_view s) {
  if (s == "app") return ForegroundKind::App;
  if (s == "browser") return ForegroundKind::Browser;
  return std::nullopt;
}

namespace {

template <class T>
OJson opt(const std::optional<T>& v) {
  if (!v) return nullptr;
  return to_json(*v);
}

}  // namespace

OJson to_json(const ForegroundWindow& v) {
  OJson o = OJson::object();
  o["process_name"] = v.process_name;
  o["hwnd"] = v.hwnd ? OJson(*v.hwnd) : OJson(nullptr);
  o["kind"] = to_text(v.kind);
  o["set_at_ms"] = v.set_at_ms;
  return o;
}

OJson to_json(const RecentFile& v) {
  OJson o = OJson::object();
  o["name"] = v.name;
  o["path"] = v.path;
  o["set_at_ms"] = v.set_at_ms;
  return o;
}

OJson to_json(const LastAction& v) {
  OJson o = OJson::object();
  o["intent"] = v.intent;
  o["params"] = OJson(v.params);
  o["result"] = OJson(v.result);
  o["transcript"] = v.transcript;
  o["set_at_ms"] = v.set_at_ms;
  return o;
}

OJson to_json(const Candidates& v) {
  OJson o = OJson::object();
  o["kind"] = v.kind;
  OJson list = OJson::array();
  for (const auto& c : v.candidates) list.push_back(OJson(c));
  o["candidates"] = std::move(list);
  o["set_at_ms"] = v.set_at_ms;
  return o;
}

OJson to_json(const ResultCard& v) {
  OJson o = OJson::object();
  o["index"] = v.index;
  o["title"] = v.title;
  if (v.url) o["url"] = *v.url;
  if (v.snippet) o["snippet"] = *v.snippet;
  if (v.path) o["path"] = *v.path;
  return o;
}

OJson to_json(const ActiveResultSet& v) {
  OJson o = OJson::object();
  o["kind"] = v.kind;
  o["source"] = v.source;
  OJson cards = OJson::array();
  for (const auto& c : v.cards) cards.push_back(to_json(c));
  o["cards"] = std::move(cards);
  return o;
}

OJson to_json(const TabInfo& v) {
  OJson o = OJson::object();
  o["tab_id"] = v.tab_id;
  o["title"] = v.title;
  o["url"] = v.url;
  o["active"] = v.active;
  return o;
}

OJson to_json(const Snapshot& v) {
  OJson o = OJson::object();
  o["foreground"] = opt(v.foreground);
  o["file"] = opt(v.file);
  o["last_action"] = opt(v.last_action);
  o["candidates"] = opt(v.candidates);
  o["active_result_set"] = opt(v.active_result_set);
  OJson tabs = OJson::array();
  for (const auto& t : v.tabs) tabs.push_back(to_json(t));
  o["tabs"] = std::move(tabs);
  return o;
}

std::string to_json_text(const Snapshot& v) {
  return to_json(v).dump(-1, ' ', false, OJson::error_handler_t::replace);
}

namespace {

using jr::Err;
using jr::Read;
using jr::Value;

template <class T>
Read<T> finish(T&& out, std::optional<Err> e) {
  if (e) return std::unexpected(std::move(*e));
  return std::move(out);
}

template <class F>
auto list_of(const Value& v, F&& reader) -> Read<std::vector<typename decltype(reader(v))::value_type>> {
  using T = typename decltype(reader(v))::value_type;
  if (v.kind != Value::Kind::Array) return std::unexpected(jr::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.items.size());
  for (const auto& x : v.items) {
    auto r = reader(x);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

Read<ForegroundKind> read_kind(const Value& v) {
  auto unknown = [](std::string_view w) {
    return std::unexpected(fmt::format("unknown variant `{}`, expected `app` or `browser`", w));
  };
  if (v.kind == Value::Kind::String) {
    if (auto k = foreground_kind_from_text(v.s)) return *k;
    return unknown(v.s);
  }
  if (v.kind == Value::Kind::Object && v.members.size() == 1) {
    const auto& [key, inner] = v.members.front();
    auto k = foreground_kind_from_text(key);
    if (!k) return unknown(key);
    if (inner.kind != Value::Kind::Null) return std::unexpected(jr::invalid_type(inner, "unit variant"));
    return *k;
  }
  return std::unexpected(jr::invalid_type(v, "enum ForegroundKind"));
}

Read<nlohmann::json> any_value(const Value& v) { return jr::to_json(v); }

Read<ForegroundWindow> read_foreground(const Value& v) {
  static constexpr std::string_view f[] = {"process_name", "hwnd", "kind", "set_at_ms"};
  static constexpr bool req[] = {true, false, true, true};
  ForegroundWindow out;
  auto e = jr::read_struct(v, {"struct ForegroundWindow", f, req, 4}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.process_name, jr::as_string(x));
      case 1: return jr::read_optional(out.hwnd, x, jr::as_u64);
      case 2: return jr::assign(out.kind, read_kind(x));
      default: return jr::assign(out.set_at_ms, jr::as_u64(x));
    }
  });
  return finish(std::move(out), std::move(e));
}

Read<RecentFile> read_file(const Value& v) {
  static constexpr std::string_view f[] = {"name", "path", "set_at_ms"};
  static constexpr bool req[] = {true, true, true};
  RecentFile out;
  auto e = jr::read_struct(v, {"struct RecentFile", f, req, 3}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.name, jr::as_string(x));
      case 1: return jr::assign(out.path, jr::as_string(x));
      default: return jr::assign(out.set_at_ms, jr::as_u64(x));
    }
  });
  return finish(std::move(out), std::move(e));
}

Read<LastAction> read_last_action(const Value& v) {
  static constexpr std::string_view f[] = {"intent", "params", "result", "transcript", "set_at_ms"};
  static constexpr bool req[] = {true, true, true, true, true};
  LastAction out;
  auto e = jr::read_struct(v, {"struct LastAction", f, req, 5}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.intent, jr::as_string(x));
      case 1: return jr::assign(out.params, any_value(x));
      case 2: return jr::assign(out.result, any_value(x));
      case 3: return jr::assign(out.transcript, jr::as_string(x));
      default: return jr::assign(out.set_at_ms, jr::as_u64(x));
    }
  });
  return finish(std::move(out), std::move(e));
}

Read<Candidates> read_candidates(const Value& v) {
  static constexpr std::string_view f[] = {"kind", "candidates", "set_at_ms"};
  static constexpr bool req[] = {true, true, true};
  Candidates out;
  auto e = jr::read_struct(v, {"struct Candidates", f, req, 3}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.kind, jr::as_string(x));
      case 1: return jr::assign(out.candidates, list_of(x, any_value));
      default: return jr::assign(out.set_at_ms, jr::as_u64(x));
    }
  });
  return finish(std::move(out), std::move(e));
}

Read<ResultCard> read_card(const Value& v) {
  static constexpr std::string_view f[] = {"index", "title", "url", "snippet", "path"};
  static constexpr bool req[] = {true, true, false, false, false};
  ResultCard out;
  auto e = jr::read_struct(v, {"struct ResultCard", f, req, 2}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.index, jr::as_u32(x));
      case 1: return jr::assign(out.title, jr::as_string(x));
      case 2: return jr::read_optional(out.url, x, jr::as_string);
      case 3: return jr::read_optional(out.snippet, x, jr::as_string);
      default: return jr::read_optional(out.path, x, jr::as_string);
    }
  });
  return finish(std::move(out), std::move(e));
}

Read<ActiveResultSet> read_result_set(const Value& v) {
  static constexpr std::string_view f[] = {"kind", "source", "cards"};
  static constexpr bool req[] = {true, true, true};
  ActiveResultSet out;
  auto e = jr::read_struct(v, {"struct ActiveResultSet", f, req, 3}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.kind, jr::as_string(x));
      case 1: return jr::assign(out.source, jr::as_string(x));
      default: return jr::assign(out.cards, list_of(x, read_card));
    }
  });
  return finish(std::move(out), std::move(e));
}

Read<TabInfo> read_tab(const Value& v) {
  static constexpr std::string_view f[] = {"tab_id", "title", "url", "active"};
  static constexpr bool req[] = {true, true, true, true};
  TabInfo out;
  auto e = jr::read_struct(v, {"struct TabInfo", f, req, 4}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::assign(out.tab_id, jr::as_string(x));
      case 1: return jr::assign(out.title, jr::as_string(x));
      case 2: return jr::assign(out.url, jr::as_string(x));
      default: return jr::assign(out.active, jr::as_bool(x));
    }
  });
  return finish(std::move(out), std::move(e));
}

Read<Snapshot> read_snapshot(const Value& v) {
  static constexpr std::string_view f[] = {"foreground", "file", "last_action", "candidates", "active_result_set",
                                           "tabs"};
  static constexpr bool req[] = {false, false, false, false, false, false};
  Snapshot out;
  auto e = jr::read_struct(v, {"struct Snapshot", f, req, 5}, [&](std::size_t i, const Value& x) {
    switch (i) {
      case 0: return jr::read_optional(out.foreground, x, read_foreground);
      case 1: return jr::read_optional(out.file, x, read_file);
      case 2: return jr::read_optional(out.last_action, x, read_last_action);
      case 3: return jr::read_optional(out.candidates, x, read_candidates);
      case 4: return jr::read_optional(out.active_result_set, x, read_result_set);
      default: return jr::assign(out.tabs, list_of(x, read_tab));
    }
  });
  return finish(std::move(out), std::move(e));
}

template <class T>
Read<T> read(const Value& v);
template <>
Read<Snapshot> read(const Value& v) { return read_snapshot(v); }
template <>
Read<ForegroundWindow> read(const Value& v) { return read_foreground(v); }
template <>
Read<RecentFile> read(const Value& v) { return read_file(v); }
template <>
Read<LastAction> read(const Value& v) { return read_last_action(v); }
template <>
Read<Candidates> read(const Value& v) { return read_candidates(v); }
template <>
Read<ResultCard> read(const Value& v) { return read_card(v); }
template <>
Read<ActiveResultSet> read(const Value& v) { return read_result_set(v); }
template <>
Read<TabInfo> read(const Value& v) { return read_tab(v); }

}  // namespace

template <class T>
kit::Result<T> from_json_text(std::string_view text) {
  auto v = jr::parse(text);
  if (!v) return kit::fail(v.error());
  auto r = read<T>(*v);
  if (!r) return kit::fail(r.error());
  return std::move(*r);
}

template kit::Result<Snapshot> from_json_text<Snapshot>(std::string_view);
template kit::Result<ForegroundWindow> from_json_text<ForegroundWindow>(std::string_view);
template kit::Result<RecentFile> from_json_text<RecentFile>(std::string_view);
template kit::Result<LastAction> from_json_text<LastAction>(std::string_view);
template kit::Result<Candidates> from_json_text<Candidates>(std::string_view);
template kit::Result<ResultCard> from_json_text<ResultCard>(std::string_view);
template kit::Result<ActiveResultSet> from_json_text<ActiveResultSet>(std::string_view);
template kit::Result<TabInfo> from_json_text<TabInfo>(std::string_view);

}  // namespace ostrel::world_model
