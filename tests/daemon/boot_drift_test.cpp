#include <gtest/gtest.h>

#include "daemon/boot_drift.hpp"

namespace ostrel::main {
namespace {

TEST(PromptDrift, Candidates) {
  const std::vector<std::string> reg = {"browser.tabs.open", "screen.capture", "app.open", "window.list"};
  struct Case {
    const char* prompt;
    std::vector<std::string> drift;
  } cases[] = {
      {"Use browser.tabs to manage tabs, or browser.tabs_open.", {}},
      {"Call browser.tabs.close when done.", {"browser.tabs.close"}},
      {"e.g. this; finish with screen.capture. Then app.close, app.close and window.lists.",
       {"app.close", "window.lists"}},
      {"Screen.capture and a..b and 3.5 are no mentions; neither is app_open_x.", {}},
      {"mentions inside\u00e9app.quit\u00e9 text", {"app.quit"}},
      {"unknown.thing is in no namespace", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_drift(c.prompt, reg), c.drift) << c.prompt;
  EXPECT_TRUE(prompt_drift("app.close", {}).empty()) << "an empty registry reports nothing";
}

TEST(PromptDrift, ListForm) {
  EXPECT_EQ(drift_list_text({"a.b", "c.d"}), "[\"a.b\", \"c.d\"]");
  EXPECT_EQ(drift_list_text({}), "[]");
}

}  // namespace
}  // namespace ostrel::main
