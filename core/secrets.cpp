#include "core/secrets.hpp"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/ambient/redact.hpp"
#include "core/text.hpp"

namespace ostrel::secrets {

namespace {

constexpr std::size_t kShortLivedKept = 16;

std::string percent_escape(std::string_view s, bool only_slash, bool lower) {
  std::string out;
  for (unsigned char c : s) {
    bool keep = only_slash ? c != '/'
                           : (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~');
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += lower ? fmt::format("%{:02x}", c) : fmt::format("%{:02X}", c);
    }
  }
  return out;
}

void sort_unique(std::vector<std::string>& forms) {
  std::erase_if(forms, [](const std::string& f) { return f.empty(); });
  std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
}

// `forms` sorted longest first, so that a value is never half-masked by a shorter one.
std::string replace_sorted(std::string_view text, const std::vector<std::string>& forms) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    bool hit = false;
    for (const auto& f : forms) {
      if (text.compare(i, f.size(), f) == 0) {
        out += kMask;
        i += f.size();
        hit = true;
        break;
      }
    }
    if (!hit) out += text[i++];
  }
  return out;
}

bool holds_any(std::string_view text, const std::vector<std::string>& forms) {
  return std::ranges::any_of(forms, [&](const std::string& f) { return text.find(f) != std::string_view::npos; });
}

struct Registry {
  std::shared_mutex mu;
  std::vector<std::string> lasting;
  std::deque<std::string> short_lived;
  std::vector<std::string> forms;  // of every value above, longest first

  void rebuild_locked() {
    forms.clear();
    auto add_forms = [&](const std::string& v) {
      auto f = forms_of(v);
      forms.insert(forms.end(), f.begin(), f.end());
      // A trace line or a tool result carries the value as a JSON string.
      auto quoted = nlohmann::json(v).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      forms.push_back(quoted.substr(1, quoted.size() - 2));
    };
    for (const auto& v : lasting) add_forms(v);
    for (const auto& v : short_lived) add_forms(v);
    sort_unique(forms);
  }
};

// Never destroyed: detached tasks may log while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

std::vector<std::string> forms_of(std::string_view value) {
  std::vector<std::string> forms{std::string(value)};
  for (bool lower : {false, true}) {
    forms.push_back(percent_escape(value, true, lower));
    forms.push_back(percent_escape(value, false, lower));
  }
  sort_unique(forms);
  return forms;
}

std::string replace_forms(std::string text, std::vector<std::string> forms) {
  sort_unique(forms);
  if (forms.empty() || !holds_any(text, forms)) return text;
  return replace_sorted(text, forms);
}

void add(std::string_view value, Lifetime lifetime) {
  std::vector<std::string> candidates;
  const std::string trimmed = text::trim(value);
  for (std::string_view v : {value, std::string_view(trimmed)})
    if (v.size() >= kMinBytes) candidates.emplace_back(v);
  if (candidates.empty()) return;
  auto& r = registry();
  std::unique_lock lock(r.mu);
  bool changed = false;
  for (auto& v : candidates) {
    if (std::ranges::find(r.lasting, v) != r.lasting.end()) continue;
    if (std::ranges::find(r.short_lived, v) != r.short_lived.end()) continue;
    if (lifetime == Lifetime::Lasting) {
      r.lasting.push_back(std::move(v));
    } else {
      r.short_lived.push_back(std::move(v));
      if (r.short_lived.size() > kShortLivedKept) r.short_lived.pop_front();
    }
    changed = true;
  }
  if (changed) r.rebuild_locked();
}

bool active() {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  return !r.forms.empty();
}

std::string mask(std::string text) {
  auto& r = registry();
  std::shared_lock lock(r.mu);
  if (r.forms.empty() || !holds_any(text, r.forms)) return text;
  return replace_sorted(text, r.forms);
}

namespace {

// Every string and object key of `value`, at any depth, through `step`.
template <class Step>
void each_text(nlohmann::json& value, Step step) {
  // Iterative, so a deeply nested value costs no stack.
  std::vector<nlohmann::json*> todo{&value};
  while (!todo.empty()) {
    auto* v = todo.back();
    todo.pop_back();
    if (v->is_string()) {
      auto& s = v->get_ref<std::string&>();
      s = step(std::move(s));
    } else if (v->is_object()) {
      std::vector<std::string> renamed;
      for (const auto& item : v->items())
        if (step(item.key()) != item.key()) renamed.push_back(item.key());
      for (const auto& k : renamed) {
        auto child = std::move((*v)[k]);
        v->erase(k);
        (*v)[step(k)] = std::move(child);
      }
      for (auto& child : *v) todo.push_back(&child);
    } else if (v->is_array()) {
      for (auto& child : *v) todo.push_back(&child);
    }
  }
}

}  // namespace

void mask(nlohmann::json& value) {
  if (!active()) return;
  each_text(value, [](std::string s) { return mask(std::move(s)); });
}

std::string mask_out(std::string text) { return ambient::mask_credentials(mask(std::move(text)), kMask); }

void mask_out(nlohmann::json& value) {
  each_text(value, [](std::string s) { return mask_out(std::move(s)); });
}

}  // namespace ostrel::secrets
