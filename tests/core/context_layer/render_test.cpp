#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/context_layer/budget.hpp"
#include "core/context_layer/layer.hpp"
#include "core/kit/async.hpp"

namespace ostrel::context_layer {
namespace {

class FixedProvider : public ContextProvider {
 public:
  FixedProvider(std::string name, ContextCadence cadence, std::uint8_t priority, std::string body,
                std::vector<bool>* seen_passes = nullptr)
      : name_(std::move(name)), cadence_(cadence), priority_(priority), body_(std::move(body)), seen_(seen_passes) {}
  std::string name() const override { return name_; }
  ContextCadence cadence() const override { return cadence_; }
  kit::Task<ContextSection> gather(bool turn_pass) override {
    if (seen_) seen_->push_back(turn_pass);
    co_return ContextSection{body_, name_, 100, priority_};
  }

 private:
  std::string name_;
  ContextCadence cadence_;
  std::uint8_t priority_;
  std::string body_;
  std::vector<bool>* seen_;
};

ContextSection sec(std::string name, std::uint8_t prio, std::string body) {
  return ContextSection{std::move(body), std::move(name), 0, prio};
}

std::string rep(char c, std::size_t n) { return std::string(n, c); }

struct FitCase {
  const char* what;
  std::vector<ContextSection> sections;
  std::size_t budget;
  std::string expected;
};

// "### a\n" is 6 bytes of header.
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.what; }

class FitTest : public ::testing::TestWithParam<FitCase> {};

TEST_P(FitTest, RendersAsRuled) {
  const auto& c = GetParam();
  EXPECT_EQ(budget::fit(c.sections, c.budget), c.expected) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Rules, FitTest,
    ::testing::Values(
        FitCase{"nothing to render", {}, 100, ""},
        FitCase{"priority order, equal priorities in given order",
                {sec("c", 2, "C"), sec("w", 1, "W"), sec("s", 1, "S"), sec("k", 0, "K")},
                100,
                "### k\nK\n### w\nW\n### s\nS\n### c\nC\n"},
        // H + B + 1 == R: whole.
        FitCase{"exact fit is whole", {sec("a", 1, rep('x', 53))}, 60, "### a\n" + rep('x', 53) + "\n"},
        // H + B == R: the cut rule; K = 60 - 6 - 15 = 39.
        FitCase{"one byte short is cut", {sec("a", 1, rep('x', 54))}, 60,
                "### a\n" + rep('x', 39) + "…(truncated)\n"},
        // Body of 3-byte characters; K = 100 - 6 - 15 = 79 moves back to 78.
        FitCase{"cut keeps whole characters", {sec("a", 2, [] {
                                                 std::string s;
                                                 for (int i = 0; i < 40; ++i) s += "€";
                                                 return s;
                                               }())},
                100,
                [] {
                  std::string s = "### a\n";
                  for (int i = 0; i < 26; ++i) s += "€";
                  return s + "…(truncated)\n";
                }()},
        FitCase{"after a cut only priority 0 sections leave a marker",
                {sec("k1", 0, rep('k', 500)), sec("k2", 0, "x"), sec("a", 1, "y")},
                100,
                "### k1\n" + rep('k', 78) + "…(truncated)\n### k2 (BUDGET-DROPPED)\n"},
        FitCase{"priority 3 is never cut", {sec("a", 3, rep('x', 200))}, 150, ""},
        FitCase{"too little room to cut: dropped, a smaller next one fits",
                {sec("a", 2, rep('x', 60)), sec("b", 2, "yy")},
                52,
                "### b\nyy\n"},
        FitCase{"priority 0 without room to cut leaves a marker",
                {sec("a", 1, "y"), sec("k", 0, rep('k', 40))},
                38,
                "### k (BUDGET-DROPPED)\n### a\ny\n"}));

TEST(FitMarkerCost, MarkerLowersTheBudgetByHeaderPlus18) {
  // Budget 38; the marker of "k" (header 6 bytes) leaves 38 - 24 = 14.
  const std::string big(40, 'k');
  EXPECT_EQ(budget::fit({sec("k", 0, big), sec("b", 3, rep('y', 7))}, 38),
            "### k (BUDGET-DROPPED)\n### b\n" + rep('y', 7) + "\n");
  EXPECT_EQ(budget::fit({sec("k", 0, big), sec("b", 3, rep('y', 8))}, 38), "### k (BUDGET-DROPPED)\n");
  // The remaining budget never goes below zero: a second marker still appears, nothing else does.
  EXPECT_EQ(budget::fit({sec("k", 0, big), sec("m", 0, big), sec("b", 2, "y")}, 30),
            "### k (BUDGET-DROPPED)\n### m (BUDGET-DROPPED)\n");
}

TEST(RenderSections, PassesGatherOnlyTheirProvidersInOrder) {
  auto layer = ContextLayer::make();
  std::vector<bool> clock_seen, recap_seen, both_seen;
  layer->register_(std::make_shared<FixedProvider>("clock", ContextCadence::EveryTurn, 0, "tick", &clock_seen));
  layer->register_(std::make_shared<FixedProvider>("recap", ContextCadence::SessionStart, 1, "task", &recap_seen));
  layer->register_(std::make_shared<FixedProvider>("empty", ContextCadence::Both, 1, ""));
  layer->register_(std::make_shared<FixedProvider>("talk", ContextCadence::Both, 3, "hi", &both_seen));

  EXPECT_EQ(kit::run_sync(render_sections(*layer, false, layer->session_budget())), "### recap\ntask\n### talk\nhi\n");
  EXPECT_EQ(kit::run_sync(render_sections(*layer, true, layer->turn_budget())), "### clock\ntick\n### talk\nhi\n");
  EXPECT_EQ(clock_seen, std::vector<bool>{true});
  EXPECT_EQ(recap_seen, std::vector<bool>{false});
  EXPECT_EQ(both_seen, (std::vector<bool>{false, true}));
}

TEST(RenderSections, EmptyLayerOrEmptyBodiesRenderNothing) {
  auto layer = ContextLayer::make();
  EXPECT_EQ(layer->turn_budget(), 3072u);
  EXPECT_EQ(layer->session_budget(), 8192u);
  EXPECT_EQ(kit::run_sync(render_sections(*layer, true, 3072)), "");
  layer->register_(std::make_shared<FixedProvider>("a", ContextCadence::Both, 0, ""));
  EXPECT_EQ(kit::run_sync(render_sections(*layer, true, 3072)), "");
  EXPECT_EQ(kit::run_sync(render_sections(*layer, false, 8192)), "");
}

}  // namespace
}  // namespace ostrel::context_layer
