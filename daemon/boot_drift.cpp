#include "daemon/boot_drift.hpp"

#include <algorithm>
#include <unordered_set>

namespace ostrel::main {

namespace {
bool token_char(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.'; }

std::string wire(std::string s) {
  std::replace(s.begin(), s.end(), '.', '_');
  return s;
}
}  // namespace

std::vector<std::string> prompt_drift(std::string_view prompt, const std::vector<std::string>& registered) {
  std::unordered_set<std::string> namespaces, names, wires;
  for (const auto& n : registered) {
    namespaces.insert(n.substr(0, n.find('.')));
    names.insert(n);
    wires.insert(wire(n));
  }
  std::vector<std::string> drift;
  auto consider = [&](std::string_view tok) {
    while (!tok.empty() && tok.front() == '.') tok.remove_prefix(1);
    while (!tok.empty() && tok.back() == '.') tok.remove_suffix(1);
    if (tok.empty() || tok.front() < 'a' || tok.front() > 'z') return;
    if (tok.find('.') == std::string_view::npos || tok.find("..") != std::string_view::npos) return;
    std::string cand(tok);
    if (!namespaces.contains(cand.substr(0, cand.find('.')))) return;
    if (names.contains(cand) || wires.contains(wire(cand))) return;
    std::string family = cand + ".";
    for (const auto& n : registered) {
      if (n.starts_with(family)) return;
    }
    if (std::find(drift.begin(), drift.end(), cand) == drift.end()) drift.push_back(std::move(cand));
  };
  // Bytes of multi-byte characters are never token characters, so a byte scan ends tokens exactly where a
  // character scan would.
  std::size_t start = 0;
  bool in = false;
  for (std::size_t i = 0; i <= prompt.size(); ++i) {
    bool tc = i < prompt.size() && token_char(static_cast<unsigned char>(prompt[i]));
    if (tc && !in) {
      start = i;
      in = true;
    } else if (!tc && in) {
      consider(prompt.substr(start, i - start));
      in = false;
    }
  }
  return drift;
}

std::string drift_list_text(const std::vector<std::string>& drift) {
  std::string out = "[";
  for (std::size_t i = 0; i < drift.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + drift[i] + "\"";
  }
  return out + "]";
}

}  // namespace ostrel::main
