#include "daemon/tools/desktop/ui.hpp"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/per_thread.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/desktop/input.hpp"
#include "daemon/tools/desktop/uia_cache.hpp"
#include "daemon/tools/desktop/window_lookup.hpp"
#include "daemon/senses/motor.hpp"

namespace ostrel::actuator::ui {

namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;
using tools::Verification;

// The client of this thread, with the facility it came from: a desktop installed anew (each test installs
// its own) needs a client of its own.
struct ThreadClient {
  std::weak_ptr<platform::Automation> owner;
  std::shared_ptr<platform::AutomationClient> client;
};
thread_local ThreadClient& t_client = kit::per_thread<ThreadClient, struct UiClientTag>();

IoError no_object(std::string_view step) { return IoError{IoError::Kind::Other, fmt::format("{} returned no object", step)}; }

template <class T>
std::expected<T, IoError> non_null(std::expected<T, std::uint32_t> r, std::string_view step) {
  if (!r) return std::unexpected(io_error(r.error()));
  if (!*r) return std::unexpected(no_object(step));
  return std::move(*r);
}

std::string text_or_empty(std::expected<std::u16string, std::uint32_t> r) { return r ? utf8_lossy(*r) : std::string(); }

bool cancelled(const CancelFlag& cancel) { return cancel && cancel->load(); }
IoError cancelled_walk() { return IoError{IoError::Kind::Cancelled, "cancelled"}; }

// A walk's error as the tool's: the cancelled outcome when the call gave up, else the error's text.
ToolError walk_error(const IoError& e) {
  return e.kind == IoError::Kind::Cancelled ? ToolError::cancelled() : ToolError::external(e.message);
}

bool has_label_parts(const UiElement& e) { return !e.name.empty() || !e.automation_id.empty(); }

std::shared_ptr<spdlog::logger> ui_log() { return log::get("ostrel::actuator"); }

std::string option_debug(const std::optional<std::string>& v) { return v ? "Some(" + actuator::debug_text(*v) + ")" : "None"; }

}  // namespace

std::string_view to_text(SelectorScope scope) { return scope == SelectorScope::Desktop ? "Desktop" : "Focused"; }

std::string debug_text(const Selector& s) {
  return fmt::format("Selector {{ name: {}, automation_id: {}, role: {}, scope: {} }}", option_debug(s.name),
                     option_debug(s.automation_id), option_debug(s.role), to_text(s.scope));
}

std::expected<std::shared_ptr<platform::AutomationClient>, IoError> automation() {
  auto facility = platform::automation();
  if (t_client.client && !t_client.owner.owner_before(facility) && !facility.owner_before(t_client.owner) &&
      !t_client.owner.expired())
    return t_client.client;
  t_client = {};
  if (!facility)
    return std::unexpected(IoError{IoError::Kind::Other, "CoCreateInstance(CUIAutomation) failed: no UI Automation"});
  auto created = facility->create_client();
  if (!created || !*created) {
    const std::string why = created ? std::string("no object") : io_error(created.error()).message;
    return std::unexpected(IoError{IoError::Kind::Other, "CoCreateInstance(CUIAutomation) failed: " + why});
  }
  t_client = {facility, *created};
  return *created;
}

std::expected<Element, IoError> root_element(SelectorScope scope) {
  auto client = automation();
  if (!client) return std::unexpected(client.error());
  if (scope == SelectorScope::Focused) {
    auto wm = platform::windowing();
    if (const std::uint64_t fg = wm ? wm->foreground_window() : 0; fg != 0)
      return non_null((*client)->element_from_handle(fg), "ElementFromHandle");
  }
  return non_null((*client)->root_element(), "GetRootElement");
}

std::expected<std::vector<Element>, IoError> find_all_descendants(const Element& element, platform::AutomationCacheMode mode,
                                                                  const CancelFlag& cancel) {
  if (auto client = automation(); !client) return std::unexpected(client.error());
  if (cancelled(cancel)) return std::unexpected(cancelled_walk());
  // One cross-process call for the whole subtree and its fields; the client's transaction limit bounds it.
  auto array = non_null(element->find_all_descendants(mode), "FindAll");
  if (!array) return std::unexpected(array.error());
  auto length = (*array)->length();
  if (!length) return std::unexpected(io_error(length.error()));
  std::vector<Element> out;
  out.reserve(static_cast<std::size_t>(std::max(0, *length)));
  for (std::int32_t i = 0; i < *length; ++i) {
    if (cancelled(cancel)) return std::unexpected(cancelled_walk());
    auto item = (*array)->element(i);
    if (item && *item) out.push_back(std::move(*item));
  }
  // Given up while the last element came back: nothing may act on the walk's result.
  if (cancelled(cancel)) return std::unexpected(cancelled_walk());
  return out;
}

std::string name_of(const Element& e) { return text_or_empty(e->cached_name()); }
std::string automation_id_of(const Element& e) { return text_or_empty(e->cached_automation_id()); }
std::string role_of(const Element& e) { return text_or_empty(e->cached_localized_control_type()); }

UiElement describe_element(const Element& e) {
  UiElement out;
  out.name = name_of(e);
  out.automation_id = automation_id_of(e);
  out.role = role_of(e);
  auto enabled = e->cached_is_enabled();
  out.is_enabled = enabled && *enabled;
  return out;
}

namespace {
std::vector<UiElement> described_with_label_parts(std::vector<Element> elements) {
  std::vector<UiElement> out;
  for (auto& e : elements) {
    UiElement d = describe_element(e);
    e.reset();
    if (has_label_parts(d)) out.push_back(std::move(d));
  }
  return out;
}
}  // namespace

std::expected<std::vector<UiElement>, IoError> window_elements(std::uint64_t hwnd, const CancelFlag& cancel) {
  auto client = automation();
  if (!client) return std::unexpected(client.error());
  auto window = non_null((*client)->element_from_handle(hwnd), "ElementFromHandle");
  if (!window) return std::unexpected(window.error());
  auto all = find_all_descendants(*window, platform::AutomationCacheMode::FieldsOnly, cancel);
  if (!all) return std::unexpected(all.error());
  return described_with_label_parts(std::move(*all));
}

bool role_matches(std::string_view role, std::string_view filter) {
  return role.size() == filter.size() && ascii_lower(role) == ascii_lower(filter);
}

std::expected<std::vector<UiElement>, IoError> list_elements(SelectorScope scope, const std::optional<std::string>& role,
                                                             const CancelFlag& cancel) {
  auto root = root_element(scope);
  if (!root) return std::unexpected(root.error());
  auto all = find_all_descendants(*root, platform::AutomationCacheMode::FieldsOnly, cancel);
  if (!all) return std::unexpected(all.error());
  auto out = described_with_label_parts(std::move(*all));
  if (role) std::erase_if(out, [&](const UiElement& e) { return !role_matches(e.role, *role); });
  return out;
}

Selector selector_from_params(const Json& params) {
  Selector s;
  if (!params.is_object()) return s;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = params.find(key);
    if (it == params.end() || !it->is_string()) return std::nullopt;
    std::string t = text::trim(it->get_ref<const std::string&>());
    if (t.empty()) return std::nullopt;
    return t;
  };
  s.name = text("name");
  s.role = text("role");
  s.automation_id = text("automationId");
  auto scope = params.find("scope");
  if (scope != params.end() && scope->is_string() && scope->get_ref<const std::string&>() == "desktop")
    s.scope = SelectorScope::Desktop;
  return s;
}

std::expected<std::vector<Element>, IoError> find_candidates(const Selector& selector, const CancelFlag& cancel) {
  auto root = root_element(selector.scope);
  if (!root) return std::unexpected(root.error());
  // Live elements: the pick and the tools read and act on the candidates.
  auto all = find_all_descendants(*root, platform::AutomationCacheMode::Live, cancel);
  if (!all) return std::unexpected(all.error());
  std::vector<Element> out;
  if (selector.automation_id) {
    for (auto& e : *all)
      if (automation_id_of(e) == *selector.automation_id) out.push_back(std::move(e));
    return out;
  }
  if (!selector.name) return out;
  std::vector<std::string> names;
  names.reserve(all->size());
  for (auto& e : *all) names.push_back(name_of(e));
  for (std::size_t i = 0; i < all->size(); ++i)
    if (names[i] == *selector.name) out.push_back((*all)[i]);
  if (!out.empty()) return out;
  const std::string wanted = text::to_lower_full(*selector.name);
  for (std::size_t i = 0; i < all->size(); ++i)
    if (text::to_lower_full(names[i]).find(wanted) != std::string::npos) out.push_back((*all)[i]);
  return out;
}

ElementPick pick_candidate(std::vector<Element> candidates, const std::optional<std::string>& role,
                           const CancelFlag& cancel) {
  if (role) {
    if (candidates.empty()) return {};
    std::erase_if(candidates, [&](const Element& e) { return !role_matches(role_of(e), *role); });
  }
  if (candidates.empty()) return {};
  if (candidates.size() == 1) return {ElementPick::Kind::One, std::move(candidates)};
  std::vector<Element> on_screen;
  for (const auto& e : candidates) {
    // Each read is a call into the application; a call that gave up stops asking (its caller acts on nothing).
    if (cancelled(cancel)) break;
    auto off = e->current_is_offscreen();
    if (off && !*off) on_screen.push_back(e);
  }
  if (on_screen.size() == 1) return {ElementPick::Kind::One, std::move(on_screen)};
  if (on_screen.size() >= 2) return {ElementPick::Kind::Many, std::move(on_screen)};
  return {ElementPick::Kind::Many, std::move(candidates)};
}

std::string element_value(const Element& e) {
  if (auto pattern = e->value_pattern(); pattern && *pattern) {
    if (auto v = (*pattern)->current_value(); v && !v->empty()) return utf8_lossy(*v);
  }
  if (auto v = e->value_property(); v && !v->empty()) return utf8_lossy(*v);
  return name_of(e);
}

std::expected<ElementRead, IoError> read_element(const Selector& selector, const CancelFlag& cancel) {
  auto candidates = find_candidates(selector, cancel);
  if (!candidates) return std::unexpected(candidates.error());
  auto pick = pick_candidate(std::move(*candidates), selector.role, cancel);
  if (cancelled(cancel)) return std::unexpected(cancelled_walk());
  ElementRead out;
  switch (pick.kind) {
    case ElementPick::Kind::One:
      out.kind = ElementRead::Kind::Found;
      out.name = name_of(pick.elements[0]);
      out.value = element_value(pick.elements[0]);
      break;
    case ElementPick::Kind::Many:
      out.kind = ElementRead::Kind::Ambiguous;
      for (const auto& e : pick.elements) out.candidates.push_back(describe_element(e));
      break;
    case ElementPick::Kind::None:
      out.kind = ElementRead::Kind::NotFound;
      break;
  }
  return out;
}

std::optional<std::string> element_label(const UiElement& e) {
  const std::string name = text::trim(e.name);
  const std::string id = text::trim(e.automation_id);
  if (name.empty() && id.empty()) return std::nullopt;
  std::string label = "[" + (e.role.empty() ? std::string("Element") : e.role) + "]";
  if (!name.empty()) label += " \"" + name + "\"";
  if (!id.empty()) label += " #" + id;
  return label;
}

Json elements_json(const std::vector<UiElement>& elements) {
  Json out = Json::array();
  for (const auto& e : elements)
    out.push_back({{"name", e.name}, {"automationId", e.automation_id}, {"role", e.role}, {"isEnabled", e.is_enabled}});
  return out;
}

void warm_uia_cache() {
  auto wm = platform::windowing();
  const std::uint64_t fg = wm ? wm->foreground_window() : 0;
  auto cache = uia_cache::UIA_CACHE.get();
  if (fg == 0 || !cache) return;
  auto log = log::get("ostrel::uia_cache");
  auto walked = window_elements(fg);
  if (!walked) {
    log->debug("pre-warm-argv failed for hwnd={}: {}", fg, walked.error().message);
    return;
  }
  const std::size_t n = walked->size();
  uia_cache::put(*cache, fg, std::move(*walked));
  log->debug("pre-warmed-argv hwnd={} items={}", fg, n);
}

// ---------------------------------------------------------------------------------------------------------
// The tools.

namespace {

std::string plural_s(std::size_t n) { return n == 1 ? "" : "s"; }

std::optional<std::uint64_t> snapshot_hwnd(const tools::ToolContext& ctx) {
  if (ctx.snapshot.foreground && ctx.snapshot.foreground->hwnd) return ctx.snapshot.foreground->hwnd;
  return std::nullopt;
}

Json cached_elements_json(const std::vector<UiElement>& elements) {
  Json out = Json::array();
  for (const auto& e : elements)
    out.push_back({{"name", e.name}, {"automation_id", e.automation_id}, {"role", e.role}, {"is_enabled", e.is_enabled}});
  return out;
}

class UiListTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    SelectorScope scope = SelectorScope::Focused;
    std::optional<std::string> role;
    if (params.is_object()) {
      if (auto s = params.find("scope"); s != params.end() && s->is_string() && *s == "desktop")
        scope = SelectorScope::Desktop;
      if (auto r = params.find("role"); r != params.end() && r->is_string()) {
        std::string t = text::trim(r->get_ref<const std::string&>());
        if (!t.empty()) role = std::move(t);
      }
    }
    ui_log()->debug("ui.list scope={} role={}", to_text(scope), option_debug(role));
    auto finish = [](std::size_t n, Json data) {
      return ToolOutput::success(fmt::format("Found {} element{}.", n, plural_s(n)), std::move(data));
    };
    auto cache = uia_cache::UIA_CACHE.get();
    const auto hwnd = snapshot_hwnd(ctx);
    if (scope == SelectorScope::Focused && cache && hwnd) {
      if (auto cached = uia_cache::get(*cache, *hwnd); cached && !cached->empty()) {
        if (role) std::erase_if(*cached, [&](const UiElement& e) { return !role_matches(e.role, *role); });
        co_return finish(cached->size(), Json{{"elements", cached_elements_json(*cached)}, {"from_cache", true}});
      }
    }
    auto walk = [scope, role, cancel = ctx.cancel] { return list_elements(scope, role, cancel); };
    auto listed = co_await kit::blocking(std::move(walk));
    if (!listed) co_return std::unexpected(walk_error(listed.error()));
    co_return finish(listed->size(), Json{{"elements", elements_json(*listed)}});
  }
};

// Where screen.read cuts its content, counted as the JSON result writes it (line breaks and quotes escaped), and
// what it appends then.
constexpr std::size_t kScreenReadCap = 6000;
constexpr std::string_view kTruncatedMarker = "\n\u2026(truncated";
// A window may carry a title of any length: past this many characters its head stands for it in the text and the
// data, so that it never crowds out the elements the text is read for.
constexpr std::size_t kScreenReadTitleChars = 500;

std::string screen_read_title(const std::string& title) {
  const std::string_view head = text::char_prefix(title, kScreenReadTitleChars);
  return head.size() < title.size() ? std::string(head) + "\u2026" : title;
}

struct ScreenContent {
  std::string title;
  std::string exe;
  std::size_t count = 0;      // every labelled element, shown or not
  std::size_t not_shown = 0;  // those after the one that crossed the cap
  std::string content;
};

std::expected<ScreenContent, ToolError> read_screen_content(std::optional<std::uint64_t> target, const CancelFlag& cancel) {
  auto cache = uia_cache::UIA_CACHE.get();
  std::optional<std::vector<UiElement>> elements;
  if (cache && target) elements = uia_cache::get(*cache, *target);
  ScreenContent out;
  if (auto info = foreground_window_info()) std::tie(out.title, out.exe) = *info;
  out.content.reserve(2048);
  if (!out.title.empty()) out.content += "Window: " + screen_read_title(out.title) + "\n";
  std::size_t written = text::json_escaped_size(out.content);
  if (!elements) {
    auto listed = list_elements(SelectorScope::Focused, std::nullopt, cancel);
    if (!listed && listed.error().kind == IoError::Kind::Cancelled) return std::unexpected(ToolError::cancelled());
    if (!listed) return std::unexpected(ToolError::external("UIA list: " + listed.error().message));
    elements = std::move(*listed);
  }
  bool cut = false;
  for (const auto& e : *elements) {
    auto label = element_label(e);
    if (!label) continue;
    ++out.count;
    // Past the cap the rest is only counted, so the reader learns how much it did not see.
    if (cut) {
      ++out.not_shown;
      continue;
    }
    out.content += *label;
    written += text::json_escaped_size(*label);
    if (written > kScreenReadCap - 1) {
      out.content.resize(text::json_escaped_prefix(out.content, kScreenReadCap).size());
      cut = true;
      continue;
    }
    out.content += '\n';
    written += 2;
  }
  if (cut) {
    out.content += kTruncatedMarker;
    if (out.not_shown > 0)
      out.content += fmt::format(": {} more element{} not shown", out.not_shown, plural_s(out.not_shown));
    out.content += ')';
  }
  return out;
}

class ScreenReadTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<ToolResult> call(const Json&, tools::ToolContext& ctx) override {
    std::optional<std::uint64_t> target = snapshot_hwnd(ctx);
    auto job = [target, cancel = ctx.cancel]() mutable {
      if (!target) {
        auto wm = platform::windowing();
        if (const std::uint64_t fg = wm ? wm->foreground_window() : 0; fg != 0) target = fg;
      }
      return read_screen_content(target, cancel);
    };
    auto read = co_await kit::blocking(std::move(job));
    if (!read) co_return std::unexpected(read.error());
    const std::string_view title = shown_title(read->title);
    const std::string shown = read->title.empty() ? read->exe
                              : title.size() < read->title.size() ? std::string(title) + "\u2026"
                                                                  : read->title;
    std::string summary = fmt::format("Read {} element{} from \"{}\".", read->count, plural_s(read->count), shown);
    if (read->not_shown > 0)
      summary += fmt::format(" {} of them did not fit in the {}-byte text and are not shown.", read->not_shown,
                             kScreenReadCap);
    Json data{{"foreground_app", read->exe},
              {"title", screen_read_title(read->title)},
              {"elements", read->count},
              {"content", read->content}};
    if (read->not_shown > 0) data["not_shown"] = read->not_shown;
    co_return ToolOutput::success(std::move(summary), std::move(data));
  }
};

// The selector of a UI element tool, or the bad-params error when it names nothing.
std::expected<Selector, ToolError> required_selector(const Json& params) {
  Selector s = selector_from_params(params);
  if (!s.name && !s.automation_id) return std::unexpected(ToolError::bad_params("ui.* requires `name` or `automationId`"));
  return s;
}

std::string wanted_text(const Selector& s) { return s.name ? *s.name : s.automation_id.value_or(""); }

ToolOutput several_match(std::string_view what, const std::vector<UiElement>& candidates) {
  ToolOutput out = ToolOutput::success(fmt::format("Multiple {} match — {} candidates.", what, candidates.size()),
                                       Json{{"candidates", elements_json(candidates)}});
  out.several_candidates = true;
  return out;
}

std::vector<UiElement> described_all(const std::vector<Element>& elements) {
  std::vector<UiElement> out;
  for (const auto& e : elements) out.push_back(describe_element(e));
  return out;
}

// What an action tool's blocking job found: several candidates, none, or the one it acted on.
struct Acted {
  ElementPick::Kind kind = ElementPick::Kind::None;
  std::vector<UiElement> candidates;
  std::string name;
  std::string method;
};

class UiClickTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    auto selector = required_selector(params);
    if (!selector) co_return std::unexpected(selector.error());
    ui_log()->debug("ui.click {}", debug_text(*selector));
    auto job = [s = *selector, cancel = ctx.cancel]() -> std::expected<Acted, ToolError> {
      auto failed = [](std::string text) { return std::unexpected(ToolError::external(std::move(text))); };
      auto candidates = find_candidates(s, cancel);
      if (!candidates) return std::unexpected(walk_error(candidates.error()));
      auto pick = pick_candidate(std::move(*candidates), s.role, cancel);
      if (cancelled(cancel)) return std::unexpected(ToolError::cancelled());
      Acted out{pick.kind, {}, {}, "cursor_click"};
      if (pick.kind == ElementPick::Kind::Many) out.candidates = described_all(pick.elements);
      if (pick.kind != ElementPick::Kind::One) return out;
      const Element& e = pick.elements[0];
      out.name = name_of(e);
      auto rect = e->current_bounding_rectangle();
      if (!rect) return failed(io_error(rect.error()).message);
      if (rect->left >= rect->right || rect->top >= rect->bottom)
        return failed("element has an empty bounding rect (off-screen / not realized) — cannot click it with the real cursor");
      // A call that gave up while its element was sought clicks nothing.
      if (cancelled(cancel)) return std::unexpected(ToolError::cancelled());
      const platform::ScreenPoint at{rect->left + (rect->right - rect->left) / 2,
                                     rect->top + (rect->bottom - rect->top) / 2};
      // A flag of its own: nothing else can cancel this click.
      auto clicked = motor::click(at, motor::MouseButton::Left, 1, std::make_shared<std::atomic<bool>>(false));
      if (!clicked) return failed(clicked.error().text);
      return out;
    };
    auto acted = co_await kit::blocking(std::move(job));
    if (!acted) co_return std::unexpected(acted.error());
    if (acted->kind == ElementPick::Kind::Many) co_return several_match("controls", acted->candidates);
    if (acted->kind == ElementPick::Kind::None)
      co_return ToolOutput::failure("", fmt::format("No control matching \"{}\".", wanted_text(*selector)));
    co_return ToolOutput::success(
        fmt::format("Sent click to \"{}\" — effect NOT verified; confirm it worked from the next observation before "
                    "relying on it.",
                    acted->name),
        Json{{"target", {{"name", acted->name}}}, {"method", "cursor_click"}});
  }
  boost::asio::awaitable<Verification> verify(const Json&, tools::ToolContext&, const ToolOutput&) override {
    co_return Verification::not_checked("invoke pattern has no observable state");
  }
};

class UiFillTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    auto selector = required_selector(params);
    if (!selector) co_return std::unexpected(selector.error());
    auto v = params.find("value");
    if (v == params.end() || !v->is_string()) co_return std::unexpected(ToolError::bad_params("ui.fill requires value"));
    std::string value = v->get<std::string>();
    ui_log()->debug("ui.fill {} value_len={}", debug_text(*selector), value.size());
    auto job = [s = *selector, value, cancel = ctx.cancel]() -> std::expected<Acted, ToolError> {
      auto failed = [](std::string text) { return std::unexpected(ToolError::external(std::move(text))); };
      // A job that starts after its call gave up does nothing.
      if (cancel->load()) return std::unexpected(ToolError::cancelled());
      auto candidates = find_candidates(s, cancel);
      if (!candidates) return std::unexpected(walk_error(candidates.error()));
      auto pick = pick_candidate(std::move(*candidates), s.role, cancel);
      if (cancelled(cancel)) return std::unexpected(ToolError::cancelled());
      Acted out{pick.kind, {}, {}, "value_pattern"};
      if (pick.kind == ElementPick::Kind::Many) out.candidates = described_all(pick.elements);
      if (pick.kind != ElementPick::Kind::One) return out;
      const Element& e = pick.elements[0];
      out.name = name_of(e);
      auto pattern = e->value_pattern();
      // Each read above was a call into the application: a call that gave up meanwhile fills nothing.
      if (cancelled(cancel)) return std::unexpected(ToolError::cancelled());
      if (pattern && *pattern && (*pattern)->set_value(text::to_utf16(value))) return out;
      out.method = "send_input";
      if (auto focused = e->set_focus(); !focused) return failed(io_error(focused.error()).message);
      if (cancel->load()) return std::unexpected(ToolError::cancelled());
      // The keys are meant for the window the field lives in, which has the foreground once the field has the
      // focus: typing stops when the call gives up or another window comes to the front.
      auto wm = platform::windowing();
      const input::TypingGuard guard{cancel, wm ? std::optional<std::uint64_t>(wm->foreground_window()) : std::nullopt};
      // Typing goes in at the caret; select what the control holds so that the value replaces it, and clear it
      // outright for an empty value.
      if (auto selected = input::send_combo("ctrl+a"); !selected) return failed(selected.error().message);
      if (value.empty()) {
        if (auto cleared = input::send_combo("delete"); !cleared) return failed(cleared.error().message);
      } else if (auto typed = input::type_text(value, guard); !typed) {
        if (typed.error().kind == input::InputError::Kind::Cancelled) return std::unexpected(ToolError::cancelled());
        return failed(typed.error().message);
      }
      return out;
    };
    auto acted = co_await kit::blocking(std::move(job));
    if (!acted) co_return std::unexpected(acted.error());
    if (acted->kind == ElementPick::Kind::Many) co_return several_match("fields", acted->candidates);
    if (acted->kind == ElementPick::Kind::None)
      co_return ToolOutput::failure("", fmt::format("No field matching \"{}\".", wanted_text(*selector)));
    co_return ToolOutput::success(fmt::format("Filled \"{}\".", acted->name),
                                  Json{{"target", {{"name", acted->name}}}, {"value", value}, {"method", acted->method}});
  }

  boost::asio::awaitable<Verification> verify(const Json& params, tools::ToolContext&, const ToolOutput&) override {
    if (!params.is_object() || !params.contains("value") || !params["value"].is_string())
      co_return Verification::not_checked();
    std::string expected = params["value"].get<std::string>();
    auto job = [s = selector_from_params(params)] { return read_element(s); };
    auto read = co_await kit::blocking(std::move(job));
    if (!read) co_return Verification::failed("post-fill read failed: " + read.error().message);
    switch (read->kind) {
      case ElementRead::Kind::NotFound:
        co_return Verification::failed("element gone after fill");
      case ElementRead::Kind::Ambiguous:
        co_return Verification::not_checked();
      case ElementRead::Kind::Found:
        break;
    }
    if (text::trim(read->value) == text::trim(expected)) co_return Verification::passed();
    co_return Verification::failed(
        fmt::format("value mismatch: got {}, expected {}", actuator::debug_text(read->value), actuator::debug_text(expected)));
  }
};

class UiReadTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    auto selector = required_selector(params);
    if (!selector) co_return std::unexpected(selector.error());
    ui_log()->debug("ui.read {}", debug_text(*selector));
    auto job = [s = *selector, cancel = ctx.cancel] { return read_element(s, cancel); };
    auto read = co_await kit::blocking(std::move(job));
    if (!read) co_return std::unexpected(walk_error(read.error()));
    switch (read->kind) {
      case ElementRead::Kind::Ambiguous: {
        ToolOutput out = ToolOutput::success(
            fmt::format("Multiple elements match — {} candidates.", read->candidates.size()),
            Json{{"candidates", elements_json(read->candidates)}});
        out.several_candidates = true;
        co_return out;
      }
      case ElementRead::Kind::NotFound:
        co_return ToolOutput::failure("", fmt::format("No element matching \"{}\".", wanted_text(*selector)));
      case ElementRead::Kind::Found:
        break;
    }
    std::string summary = read->value.empty()
                              ? fmt::format("\"{}\" is empty.", read->name)
                              : fmt::format("\"{}\" reads: {}", read->name, text::char_prefix(read->value, 120));
    co_return ToolOutput::success(std::move(summary), Json{{"target", {{"name", read->name}}}, {"value", read->value}});
  }
};

Json string_property(std::string_view description) { return Json{{"type", "string"}, {"description", description}}; }

}  // namespace

void register_tools(tools::ToolRegistry& registry) {
  const Json name = string_property("Visible label of the control (button/field caption).");
  const Json automation_id = string_property("UIA AutomationId — preferred when known, more reliable than name matching.");
  const Json role = string_property("Optional UIA control type filter (e.g. \"Button\", \"Edit\", \"List\").");
  Json scope = string_property(
      "Search scope — defaults to the focused window. Use \"desktop\" only for taskbar / start menu / system tray "
      "controls.");
  scope["enum"] = Json::array({"focused", "desktop"});
  const Json any_of = Json::array({Json{{"required", {"name"}}}, Json{{"required", {"automationId"}}}});
  auto selector_schema = [&] {
    return Json{{"type", "object"},
                {"properties", {{"name", name}, {"automationId", automation_id}, {"role", role}, {"scope", scope}}},
                {"anyOf", any_of}};
  };
  Json fill = selector_schema();
  fill["properties"]["value"] = string_property("Text to enter into the field.");
  fill["required"] = Json::array({"value"});

  auto spec = [](std::string n, std::string d, Json p) { return tools::ToolSpec{std::move(n), std::move(d), std::move(p), false}; };
  tools::register_(
      registry,
      std::make_shared<UiListTool>(spec(
          "ui.list",
          "Enumerate accessible UI elements (buttons, fields, lists, …) in the focused window via UI Automation. Use "
          "this when you need to discover what's clickable before deciding what to click — e.g. \"what menu items are "
          "available?\".",
          Json{{"type", "object"}, {"properties", {{"role", role}, {"scope", scope}}}})));
  tools::register_(
      registry,
      std::make_shared<UiClickTool>(spec(
          "ui.click",
          "Click a control identified by name or AutomationId in the focused window. The universal driver for any "
          "non-browser GUI: clicking Send in an email app, OK in a dialog, File → Save in a menu, etc.",
          selector_schema())));
  tools::register_(
      registry,
      std::make_shared<UiFillTool>(spec(
          "ui.fill",
          "Type a value into a text field identified by name or AutomationId. Replaces existing content. Use this for "
          "form fields in non-browser apps; for browser forms use browser.fill instead.",
          std::move(fill))));
  tools::register_(
      registry,
      std::make_shared<UiReadTool>(spec(
          "ui.read",
          "Read the text value of a control identified by name or AutomationId. Use to inspect the contents of a "
          "field, status bar text, or any visible label before deciding what to do next.",
          selector_schema())));
  tools::register_(
      registry,
      std::make_shared<ScreenReadTool>(spec(
          "screen.read",
          "Dump the foreground window's accessible content as text — window title, exe name, and the visible labels "
          "of every UIA-exposed control. Use for \"what's on my screen\" / \"summarise this dialog\" / \"read the page "
          "for me\". Output is capped at ~6 KB so summarise rather than repeat verbatim. For specific browser pages "
          "prefer browser.read which reads the rendered DOM instead.",
          Json{{"type", "object"}, {"properties", Json::object()}})));
}

}  // namespace ostrel::actuator::ui
