#include <gtest/gtest.h>

#include "windows/actuator/image_edit.hpp"
#include "windows/actuator/image_file.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::actuator::image_edit {
namespace {

namespace fs = std::filesystem;
using tools::ToolError;

TEST(ImageSaveError, SuccessStaysSuccessAndAFailureCarriesTheEncodersText) {
  EXPECT_TRUE(save_error({}).has_value());
  const auto failed = save_error(std::unexpected(std::string("disk full")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ToolError::external("save image: disk full"));
  EXPECT_EQ(failed.error().text(), "external error: save image: disk full");
}

TEST(ImageSaveError, WrapsTheImageWritersOwnRefusal) {
  testing::TempDir dir;
  image_file::Rgba pixel{{1, 2, 3, 255}, 1, 1};
  const auto failed = save_error(image_file::save(pixel, dir.path() / "out.xyz"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ToolError::Kind::External);
  EXPECT_EQ(failed.error().message(), "save image: the file extension \"xyz\" names no image format");
  EXPECT_FALSE(fs::exists(dir.path() / "out.xyz"));
}

}  // namespace
}  // namespace ostrel::actuator::image_edit
