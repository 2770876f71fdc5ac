// Resampling of microphone audio and the base64 form of audio on the wire.
#include <gtest/gtest.h>

#include "core/voice/audio.hpp"
#include "core/voice/base64.hpp"

namespace ostrel {
namespace {

using voice::audio::resample_24k_to_16k;

TEST(Resample, TwoOfEveryThreeSamplesByLinearInterpolation) {
  struct Case {
    std::vector<std::int16_t> in, out;
  } cases[] = {
      {{}, {}},
      {{7}, {}},
      {{5, 9}, {5}},
      {{0, 3, 6, 9, 12, 15}, {0, 5, 9, 14}},
      {{32767, 32767, 32767}, {32767, 32767}},
      {{-1, -1, -2}, {-1, -2}},            // -1.5 rounds away from zero
      {{0, 1, 2}, {0, 2}},                 // 1.5 rounds away from zero
      {{-32768, -32768, -32767}, {-32768, -32768}},
      {{100, -100, 101, 7}, {100, 1}},     // a trailing partial group is dropped
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resample_24k_to_16k(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(Resample, FullFrameKeepsEveryThirdSampleAndAveragesTheRest) {
  // A 20 ms capture frame: 480 samples become 320.
  std::vector<std::int16_t> in(480);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
  auto out = resample_24k_to_16k(in);
  ASSERT_EQ(out.size(), 320u);
  for (std::size_t k = 0; k < 160; ++k) {
    EXPECT_EQ(out[2 * k], in[3 * k]);
    double mean = (static_cast<double>(in[3 * k + 1]) + in[3 * k + 2]) / 2.0;
    EXPECT_EQ(out[2 * k + 1], static_cast<std::int16_t>(std::round(mean))) << k;
  }
}

TEST(PcmBytes, LittleEndianRoundTrip) {
  std::vector<std::int16_t> s{0, 1, -1, 32767, -32768, 258};
  auto b = voice::audio::to_le_bytes(s);
  EXPECT_EQ(b, (std::vector<std::uint8_t>{0, 0, 1, 0, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x80, 0x02, 0x01}));
  EXPECT_EQ(voice::audio::from_le_bytes(b), s);
  b.push_back(9);  // an odd trailing byte is not a sample
  EXPECT_EQ(voice::audio::from_le_bytes(b), s);
}

TEST(Base64, EncodesWithPaddingAndDecodesStrictly) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::string text;
  } ok[] = {{{}, ""},
            {{'f'}, "Zg=="},
            {{'f', 'o'}, "Zm8="},
            {{'f', 'o', 'o'}, "Zm9v"},
            {{0xfb, 0xff, 0xbf}, "+/+/"},
            {{0, 0, 0, 0}, "AAAAAA=="}};
  for (const auto& c : ok) {
    EXPECT_EQ(voice::base64::encode(c.bytes), c.text);
    auto d = voice::base64::decode(c.text);
    ASSERT_TRUE(d) << c.text;
    EXPECT_EQ(*d, c.bytes);
  }
  for (std::string bad : {"Zg=", "Zg", "Z===", "Zg=a", "Zm9v=", "Zh==", "Zm9=", "Zm 9v", "Zm-v", "=Zm9", "Zg==Zg=="}) {
    EXPECT_FALSE(voice::base64::decode(bad)) << bad;
  }
}

}  // namespace
}  // namespace ostrel
