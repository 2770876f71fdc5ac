#pragma once
// One record of the activity timeline: when it happened and what happened, tagged by kind.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/kit/error.hpp"

namespace ostrel::ambient {

struct AmbientEventKind {
  struct SessionStart {
    bool operator==(const SessionStart&) const = default;
  };
  struct SessionEnd {
    bool operator==(const SessionEnd&) const = default;
  };
  struct ForegroundChanged {
    std::string process_name;
    std::string kind;  // "app" or "browser"
    std::optional<std::string> title;
    bool operator==(const ForegroundChanged&) const = default;
  };
  struct ClipboardChanged {
    std::uint64_t byte_len = 0;
    std::string redacted_preview;
    std::optional<std::string> host;
    bool operator==(const ClipboardChanged&) const = default;
  };
  struct BrowserNavigated {
    std::string host;
    std::string title;
    std::optional<std::string> tab_id;
    bool operator==(const BrowserNavigated&) const = default;
  };
  struct ToolDispatched {
    std::string tool;
    bool ok = false;
    std::string summary;
    bool operator==(const ToolDispatched&) const = default;
  };
  struct NoteAdded {
    std::string id;
    std::string preview;
    bool operator==(const NoteAdded&) const = default;
  };
  struct FileTouched {
    std::string name;
    std::string op;
    bool operator==(const FileTouched&) const = default;
  };
  struct AssistantSpoke {
    std::string excerpt;
    bool operator==(const AssistantSpoke&) const = default;
  };
  struct UserSpoke {
    std::string excerpt;
    bool operator==(const UserSpoke&) const = default;
  };

  // Alternatives stand in the order of the tags (the order error texts list them in).
  using Variant = std::variant<SessionStart, SessionEnd, ForegroundChanged, ClipboardChanged, BrowserNavigated,
                               ToolDispatched, NoteAdded, FileTouched, AssistantSpoke, UserSpoke>;
  Variant value;

  AmbientEventKind() = default;
  template <class V>
    requires std::is_constructible_v<Variant, V&&> && (!std::is_same_v<std::remove_cvref_t<V>, AmbientEventKind>)
  AmbientEventKind(V&& v) : value(std::forward<V>(v)) {}

  // The kind's lower-case tag: "session_start", "foreground_changed", ...
  std::string_view tag() const;
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const AmbientEventKind&) const = default;
};

// The ten tags in their fixed order.
inline constexpr std::array<std::string_view, 10> kKindTags = {
    "session_start",     "session_end", "foreground_changed", "clipboard_changed", "browser_navigated",
    "tool_dispatched",   "note_added",  "file_touched",       "assistant_spoke",   "user_spoke"};
bool is_kind_tag(std::string_view s);

struct AmbientEvent {
  std::uint64_t ts_ms = 0;
  AmbientEventKind kind;

  // Stored form: {"ts_ms":…,"kind":{"type":tag, fields in declared order}}, null optionals written as null.
  nlohmann::ordered_json to_stored_json() const;
  std::string to_json_text() const;
  // The same event as a value whose keys are in ascending byte order (what tools hand to the model).
  nlohmann::json to_value() const;

  // Reads one event; fails with the reader's text ("unknown variant `x`, expected one of …", "missing field
  // `tool`", ...).
  static kit::Result<AmbientEvent> deserialize(std::string_view text);

  bool operator==(const AmbientEvent&) const = default;
};

}  // namespace ostrel::ambient
