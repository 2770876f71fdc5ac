// A facility a build does not have answers with a code of its own; every caller that shows a code names it.
#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace ostrel::platform {
namespace {

TEST(NotAvailable, EachFacilityCodeNamesItsFacility) {
  install(nullptr);
  const std::pair<Missing, const char*> cases[] = {
      {Missing::Windowing, "Windows and monitors are not available in this build (0xE0A70001)"},
      {Missing::Hotkeys, "Hotkeys are not available in this build (0xE0A70004)"},
      {Missing::Automation, "UI Automation is not available in this build (0xE0A70009)"},
      {Missing::ChildProcesses, "Child processes are not available in this build (0xE0A70018)"},
  };
  for (const auto& [facility, text] : cases) {
    // Callers turn Win32 codes into HRESULTs first; the facility's code passes unchanged.
    EXPECT_EQ(describe_error(hresult_from_win32(not_available_code(facility))), text);
  }
  // Neither a neighbouring code nor an unknown facility number is taken for one.
  EXPECT_EQ(describe_error(0xE0A70000u), "0xE0A70000");
  EXPECT_EQ(describe_error(0xE0A70019u), "0xE0A70019");
  EXPECT_EQ(describe_error(0xE0A80001u), "0xE0A80001");
  EXPECT_EQ(not_available_text(Missing::Files), "Files are not available in this build");
}

}  // namespace
}  // namespace ostrel::platform
