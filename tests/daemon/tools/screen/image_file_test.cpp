// The triangle resize: weights as the filter gives them, flat pictures stay flat at any ratio. PNG files: what
// encode_png writes libpng reads back to the same pixels, and decode agrees with libpng on every row filter, on
// colour chunks that change the pixels, and on damaged files.
#include "daemon/tools/screen/image_file.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include "tests/support/sim_fixture.hpp"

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

// Pixels of every value, different in every channel, so a misplaced byte shows.
Rgba noise(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Rgba img;
  img.width = w;
  img.height = h;
  img.px.resize(static_cast<std::size_t>(w) * h * 4);
  for (auto& b : img.px) b = static_cast<std::uint8_t>((seed = seed * 1664525u + 1013904223u) >> 24);
  return img;
}

// libpng's own reading of a PNG file's bytes as 8-bit RGBA, or its error.
std::expected<Rgba, std::string> libpng_read(const std::vector<std::uint8_t>& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&png, bytes.data(), bytes.size()) == 0) return std::unexpected(png.message);
  png.format = PNG_FORMAT_RGBA;
  Rgba out;
  out.width = png.width;
  out.height = png.height;
  out.px.resize(PNG_IMAGE_SIZE(png));
  if (png_image_finish_read(&png, nullptr, out.px.data(), 0, nullptr) == 0) {
    std::string message = png.message;
    png_image_free(&png);
    return std::unexpected(message);
  }
  return out;
}

void put_chunk(std::vector<std::uint8_t>& out, const char* type, const std::vector<std::uint8_t>& data) {
  auto put32 = [&out](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  put32(static_cast<std::uint32_t>(data.size()));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  put32(static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(out.size() - start))));
}

// An 8-bit RGBA PNG whose row y is stored with filter y % 5 (none, sub, up, average, Paeth), its data split into
// chunks of 100 bytes, with `extra` chunks between the header and the data.
using Chunks = std::vector<std::pair<const char*, std::vector<std::uint8_t>>>;
std::vector<std::uint8_t> every_filter_png(const Rgba& img, const Chunks& extra) {
  const std::size_t stride = static_cast<std::size_t>(img.width) * 4;
  std::vector<std::uint8_t> raw;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    const std::uint8_t* row = &img.px[y * stride];
    const int type = static_cast<int>(y % 5);
    raw.push_back(static_cast<std::uint8_t>(type));
    for (std::size_t i = 0; i < stride; ++i) {
      const int a = i >= 4 ? row[i - 4] : 0, b = y > 0 ? row[i - stride] : 0;
      const int c = i >= 4 && y > 0 ? row[i - stride - 4] : 0;
      const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
      const int predictor[] = {0, a, b, (a + b) / 2, pa <= pb && pa <= pc ? a : pb <= pc ? b : c};
      raw.push_back(static_cast<std::uint8_t>(row[i] - predictor[type]));
    }
  }
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::vector<std::uint8_t> packed(size);
  EXPECT_EQ(compress2(packed.data(), &size, raw.data(), static_cast<uLong>(raw.size()), 6), Z_OK);
  packed.resize(size);
  std::vector<std::uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<std::uint8_t> head;
  for (std::uint32_t v : {img.width, img.height})
    for (int shift = 24; shift >= 0; shift -= 8) head.push_back(static_cast<std::uint8_t>(v >> shift));
  head.insert(head.end(), {8, 6, 0, 0, 0});
  put_chunk(out, "IHDR", head);
  for (const auto& [type, data] : extra) put_chunk(out, type, data);
  for (std::size_t at = 0; at < packed.size(); at += 100) {
    const auto from = packed.begin() + static_cast<std::ptrdiff_t>(at);
    put_chunk(out, "IDAT", std::vector<std::uint8_t>(from, from + static_cast<std::ptrdiff_t>(std::min<std::size_t>(100, packed.size() - at))));
  }
  put_chunk(out, "IEND", {});
  return out;
}

// The same file with its header's height changed (and the header's checksum mended).
std::vector<std::uint8_t> with_height(std::vector<std::uint8_t> png, std::uint32_t height) {
  for (int i = 0; i < 4; ++i) png[20 + i] = static_cast<std::uint8_t>(height >> (24 - 8 * i));
  const auto crc = static_cast<std::uint32_t>(crc32(0, png.data() + 12, 17));
  for (int i = 0; i < 4; ++i) png[29 + i] = static_cast<std::uint8_t>(crc >> (24 - 8 * i));
  return png;
}

class PngFiles : public ::testing::Test {
 protected:
  std::expected<Rgba, std::string> decode_bytes(const std::vector<std::uint8_t>& bytes) {
    const auto file = dir.path() / "picture.png";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return decode(file);
  }
  ostrel::testing::TempDir dir;
};

TEST_F(PngFiles, EncodedPicturesReadBackAsTheyWere) {
  const struct {
    const char* name;
    Rgba image;
  } cases[] = {
      {"one pixel", noise(1, 1, 1)},
      {"a column", noise(3, 700, 2)},
      // Noise does not compress: its data fills more than one data chunk.
      {"noise over a megabyte", noise(700, 500, 3)},
      {"flat", grey_row({7, 7, 7, 7})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = encode_png(c.image);
    ASSERT_TRUE(bytes) << bytes.error();
    auto by_libpng = libpng_read(*bytes);
    ASSERT_TRUE(by_libpng) << by_libpng.error();
    EXPECT_EQ(by_libpng->width, c.image.width);
    EXPECT_EQ(by_libpng->height, c.image.height);
    EXPECT_TRUE(by_libpng->px == c.image.px);
    auto decoded = decode_bytes(*bytes);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_TRUE(decoded->px == c.image.px);
  }
  EXPECT_FALSE(encode_png(Rgba{}));
}

TEST_F(PngFiles, DecodingAgreesWithLibpng) {
  const Rgba img = noise(37, 23, 4);
  const auto plain = every_filter_png(img, {});
  // Gamma 1.0: libpng turns the stored values into sRGB ones.
  const std::vector<std::uint8_t> linear{0, 1, 0x86, 0xA0};
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
  } cases[] = {
      {"every row filter", plain},
      {"a text chunk before the data", every_filter_png(img, {{"tEXt", {'a', 0, 'b'}}})},
      {"a gamma chunk", every_filter_png(img, {{"gAMA", linear}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto want = libpng_read(c.bytes);
    ASSERT_TRUE(want) << want.error();
    auto got = decode_bytes(c.bytes);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->width, 37u);
    EXPECT_EQ(got->height, 23u);
    EXPECT_TRUE(got->px == want->px);
  }
  EXPECT_TRUE(decode_bytes(plain)->px == img.px);

  // Damage gets libpng's error, never a picture: a changed byte of the data, and a file cut short.
  auto flipped = plain;
  flipped[flipped.size() / 2] ^= 0x10;
  auto cut = plain;
  cut.resize(cut.size() - 60);
  for (const auto& bad : {flipped, cut}) {
    auto got = decode_bytes(bad);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), libpng_read(bad).error());
  }

  // Data that inflates to more or fewer bytes than the header's rows: libpng's reading of it, picture or error.
  for (const std::uint32_t height : {22u, 24u}) {
    SCOPED_TRACE(::testing::Message() << "a header of " << height << " rows");
    const auto odd = with_height(plain, height);
    auto want = libpng_read(odd);
    auto got = decode_bytes(odd);
    ASSERT_EQ(got.has_value(), want.has_value());
    if (want) {
      EXPECT_EQ(got->height, height);
      EXPECT_TRUE(got->px == want->px);
    } else {
      EXPECT_EQ(got.error(), want.error());
    }
  }
}

}  // namespace
}  // namespace ostrel::actuator::image_file
