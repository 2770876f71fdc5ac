#include "core/context_layer/budget.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace ostrel::context_layer::budget {

namespace {
constexpr std::string_view kCutMarker = "…(truncated)\n";  // 15 bytes
// A cut is worth making only when the header, 32 bytes of body and the marker fit.
constexpr std::size_t kMinCutRoom = 32 + kCutMarker.size();
// The budget a dropped marker takes: one more than " (BUDGET-DROPPED)" adds to the header line.
constexpr std::size_t kDroppedCost = 18;
}  // namespace

std::string fit(std::vector<ContextSection> sections, std::size_t budget) {
  std::stable_sort(sections.begin(), sections.end(),
                   [](const ContextSection& a, const ContextSection& b) { return a.priority < b.priority; });
  std::string out;
  out.reserve(budget);
  std::size_t remaining = budget;
  for (const auto& s : sections) {
    const std::string header = "### " + s.name + "\n";
    const std::size_t h = header.size();
    const std::size_t b = s.body.size();
    if (h + b < remaining) {
      out += header;
      out += s.body;
      out += '\n';
      remaining -= h + b + 1;
    } else if (s.priority != 3 && remaining >= h + kMinCutRoom) {
      // h + b >= remaining: the body is cut, on a character boundary.
      out += header;
      out += text::utf8_prefix(s.body, remaining - h - kCutMarker.size());
      out += kCutMarker;
      remaining = 0;
    } else if (s.priority == 0) {
      out += "### " + s.name + " (BUDGET-DROPPED)\n";
      remaining -= std::min(remaining, h + kDroppedCost);
    }
  }
  return out;
}

}  // namespace ostrel::context_layer::budget
