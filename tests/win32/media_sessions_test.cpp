// The system media transport controls on the Windows Runtime: where the session manager cannot be activated
// (Wine 8 has no such class) every request ends at once with the activation's HRESULT; where it can, the session
// list and the current session are read.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>

#include "platform/media.hpp"
#include "platform/platform.hpp"
#include "tests/win32/wine_gap.hpp"
#include "tests/win32/winrt_activation.hpp"

namespace ostrel::platform {
namespace {

constexpr wchar_t kManager[] = L"Windows.Media.Control.GlobalSystemMediaTransportControlsSessionManager";

HRESULT manager_activation() { return win32_test::activation(kManager); }

class MediaSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(install_default(), ""); }
  void TearDown() override { install(nullptr); }
};

TEST_F(MediaSessionsTest, AManagerThatCannotBeActivatedFailsWithItsCode) {
  const HRESULT hr = manager_activation();
  std::printf("activation of the session manager: 0x%08lX\n", hr);
  // On Windows the manager is there, and the other tests read it: its failure path is Wine's to show.
  if (SUCCEEDED(hr) && !win32_test::under_wine()) return;
  if (SUCCEEDED(hr)) GTEST_SKIP() << "this Wine activates the session manager: its failure path cannot be reached";

  const auto start = std::chrono::steady_clock::now();
  auto request = media_sessions()->request_manager();
  ASSERT_FALSE(request.has_value());
  EXPECT_EQ(request.error().hr, static_cast<std::uint32_t>(hr));
  auto status = media_sessions()->current_playback_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), static_cast<std::uint32_t>(hr));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

TEST_F(MediaSessionsTest, ReadsTheSessionListAndTheCurrentSession) {
  if (const HRESULT hr = manager_activation(); FAILED(hr))
    OSTREL_WINE_GAP("no media session manager (" << describe_error(static_cast<std::uint32_t>(hr)) << ")");
  auto request = media_sessions()->request_manager();
  ASSERT_TRUE(request.has_value()) << describe_error(request.error().hr);
  ASSERT_TRUE(*request);
  auto manager = (*request)(std::chrono::seconds(30));
  ASSERT_TRUE(manager.has_value()) << describe_error(manager.error().hr);
  ASSERT_TRUE(manager->has_value() && **manager);
  auto list = (**manager)->sessions();
  ASSERT_TRUE(list.has_value()) << describe_error(list.error().hr);
  ASSERT_TRUE(*list);
  auto size = (*list)->size();
  ASSERT_TRUE(size.has_value());
  for (std::uint32_t i = 0; i < *size; ++i) {
    auto session = (*list)->at(i);
    ASSERT_TRUE(session.has_value());
    if (!*session) continue;
    EXPECT_TRUE((*session)->source_app_user_model_id().has_value());
    EXPECT_TRUE((*session)->timeline_properties().has_value());
  }
  auto current = (**manager)->current_session();
  ASSERT_TRUE(current.has_value()) << describe_error(current.error().hr);
  auto status = media_sessions()->current_playback_status();
  ASSERT_TRUE(status.has_value()) << describe_error(status.error());
  EXPECT_EQ(status->has_value(), *current != nullptr);
}

}  // namespace
}  // namespace ostrel::platform
