#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include "core/kit/async.hpp"
#include "core/tools/registry.hpp"

namespace ostrel::tools {
namespace {

class NamedTool : public Tool {
 public:
  explicit NamedTool(std::string name, bool confirm = false, std::string tag = {})
      : Tool(ToolSpec{std::move(name), "test tool", Json{{"type", "object"}, {"properties", Json::object()}}, confirm}),
        tag_(std::move(tag)) {}
  boost::asio::awaitable<ToolResult> call(const Json&, ToolContext&) override {
    co_return ToolOutput::success(spec().name + tag_);
  }

 private:
  std::string tag_;
};

std::shared_ptr<ToolRegistry> registry_of(std::initializer_list<const char*> names) {
  auto reg = ToolRegistry::make();
  for (auto n : names) register_(*reg, std::make_shared<NamedTool>(n));
  return reg;
}

TEST(ToolRegistry, ResolvesModelSpellings) {
  auto reg = registry_of({"app.open", "browser.tabs.close_all", "vision.list_buttons", "app_open_exact"});
  struct Case {
    const char* spelled;
    std::optional<std::string> expected;
  } cases[] = {
      {"app_open", "app.open"},
      {"app.open", "app.open"},
      {"browser_tabs_close_all", "browser.tabs.close_all"},
      {"vision_list_buttons", "vision.list_buttons"},
      {"app_open_exact", "app_open_exact"},
      {"nonexistent_tool", std::nullopt},
      {"App_Open", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_name(*reg, c.spelled), c.expected) << c.spelled;
}

TEST(ToolRegistry, CollidingWireNamesResolveTheSameWayEveryRun) {
  // Both a.b_c and a_b.c are offered as a_b_c; the first registered one answers, on every run.
  auto reg = registry_of({"a.b_c", "a_b.c"});
  EXPECT_EQ(resolve_name(*reg, "a_b_c"), std::optional<std::string>("a.b_c"));
  auto other = registry_of({"a_b.c", "a.b_c"});
  EXPECT_EQ(resolve_name(*other, "a_b_c"), std::optional<std::string>("a_b.c"));
}

TEST(ToolRegistry, SecondRegistrationReplacesTheFirst) {
  auto reg = ToolRegistry::make();
  register_(*reg, std::make_shared<NamedTool>("media.next", false, "#1"));
  register_(*reg, std::make_shared<NamedTool>("media.next", true, "#2"));
  EXPECT_EQ(list_specs(*reg).size(), 1u);
  auto tool = get(*reg, "media.next");
  ASSERT_TRUE(tool);
  ToolContext ctx;
  auto out = kit::run_sync(tool->call(Json::object(), ctx));
  ASSERT_TRUE(out);
  EXPECT_EQ(out->summary, "media.next#2");
  EXPECT_TRUE(requires_confirmation(*reg, "media.next"));
}

TEST(ToolRegistry, LookupsUseRegistryNamesOnly) {
  auto reg = registry_of({"system.lock"});
  EXPECT_TRUE(get(*reg, "system.lock"));
  EXPECT_FALSE(get(*reg, "system_lock")) << "no wire-name mapping in lookups";
  EXPECT_FALSE(requires_confirmation(*reg, "nope"));
  EXPECT_TRUE(list_specs(*ToolRegistry::make()).empty());
}

TEST(WireNames, DotsAndUnderscoresSwap) {
  EXPECT_EQ(wire_name("screen.point.park"), "screen_point_park");
  EXPECT_EQ(dotted_name("browser_tabs_close_all"), "browser.tabs.close.all");
  EXPECT_EQ(dotted_name("plain"), "plain");
  EXPECT_EQ(dotted_name("__"), "..");
}

TEST(ToolContract, DefaultsAndErrorTexts) {
  NamedTool t("x.y");
  ToolContext ctx;
  EXPECT_FALSE(ctx.cancel->load());
  EXPECT_EQ(kit::run_sync(t.verify(Json::object(), ctx, ToolOutput::success("done"))), Verification::not_checked());
  EXPECT_EQ(t.timeout_ms(), std::nullopt);
  EXPECT_FALSE(t.requires_confirmation());
  EXPECT_EQ(ToolError::bad_params("system.brightness requires action").text(),
            "bad params: system.brightness requires action");
  EXPECT_EQ(ToolError::not_found("x").text(), "tool not found: x");
  EXPECT_EQ(ToolError::cancelled().text(), "cancelled");
  EXPECT_EQ(ToolError::external("503").text(), "external error: 503");
  EXPECT_EQ(ToolError::internal("bug").text(), "internal error: bug");
}

}  // namespace
}  // namespace ostrel::tools
