// The triangle resize: weights as the filter gives them, flat pictures stay flat at any ratio.
#include "daemon/tools/screen/image_file.hpp"

#include <gtest/gtest.h>

namespace ostrel::actuator::image_file {
namespace {

Rgba grey_row(std::initializer_list<std::uint8_t> values) {
  Rgba img;
  img.width = static_cast<std::uint32_t>(values.size());
  img.height = 1;
  for (auto v : values) img.px.insert(img.px.end(), {v, v, v, 255});
  return img;
}

TEST(ImageResize, HalvingBlendsFourNeighboursAndRepeatsTheEdge) {
  // Output 0 is centred on input 1.0: weights 1/2 (edge pixel, repeated), 3/8, 1/8.
  const auto out = resize(grey_row({0, 100, 200, 255}), 2, 1);
  ASSERT_EQ(out.px.size(), 8u);
  EXPECT_EQ(out.px[0], 63);   // 62.5
  EXPECT_EQ(out.px[4], 215);  // 12.5 + 75 + 127.5
  EXPECT_EQ(out.px[3], 255);
}

TEST(ImageResize, FlatPicturesStayFlatAtExtremeRatios) {
  const struct {
    std::uint32_t w, h, to_w, to_h;
  } cases[] = {{5000, 2, 1280, 1}, {2, 5000, 1, 1280}, {2560, 1440, 1280, 720}, {1920, 1081, 1280, 721},
               {3, 3, 7, 5},       {1, 1, 1, 1},       {7, 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " to " << c.to_w << "x" << c.to_h);
    Rgba img;
    img.width = c.w;
    img.height = c.h;
    for (std::size_t i = 0; i < static_cast<std::size_t>(c.w) * c.h; ++i) img.px.insert(img.px.end(), {200, 30, 90, 128});
    const auto out = resize(img, c.to_w, c.to_h);
    ASSERT_EQ(out.px.size(), static_cast<std::size_t>(c.to_w) * c.to_h * 4);
    for (std::size_t i = 0; i < out.px.size(); i += 4) {
      ASSERT_EQ(out.px[i], 200) << i;
      ASSERT_EQ(out.px[i + 1], 30) << i;
      ASSERT_EQ(out.px[i + 2], 90) << i;
      ASSERT_EQ(out.px[i + 3], 128) << i;
    }
  }
}

}  // namespace
}  // namespace ostrel::actuator::image_file
