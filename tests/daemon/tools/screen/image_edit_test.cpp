// The image tools on real image files: annotate's marks pixel by pixel, its defaults, refusals and check;
// crop's clamping, naming, refusals and check.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <set>

#include "core/kit/async.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/files.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/image_edit.hpp"
#include "daemon/tools/screen/image_file.hpp"

namespace ostrel::actuator::image_edit {
namespace {

namespace fs = std::filesystem;
using image_file::Rgba;
using tools::Json;
using tools::ToolError;
using tools::Verification;

constexpr Color kWhite{255, 255, 255, 255};
constexpr Color kRed{230, 20, 20, 255};

Rgba filled(std::uint32_t w, std::uint32_t h, Color c = kWhite) {
  Rgba im{std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4), w, h};
  for (std::size_t i = 0; i < im.px.size(); i += 4) {
    im.px[i] = c.r;
    im.px[i + 1] = c.g;
    im.px[i + 2] = c.b;
    im.px[i + 3] = c.a;
  }
  return im;
}

Color at(const Rgba& im, std::int64_t x, std::int64_t y) {
  const auto* p = im.px.data() + (static_cast<std::size_t>(y) * im.width + static_cast<std::size_t>(x)) * 4;
  return {p[0], p[1], p[2], p[3]};
}

std::size_t count_of(const Rgba& im, Color c) {
  std::size_t n = 0;
  for (std::uint32_t y = 0; y < im.height; ++y)
    for (std::uint32_t x = 0; x < im.width; ++x) n += at(im, x, y) == c;
  return n;
}

// The marks as the plain loops over the whole shape would draw them, for small shapes only.
void put(Rgba& im, std::int64_t x, std::int64_t y, Color c) {
  if (x < 0 || y < 0 || x >= im.width || y >= im.height) return;
  auto* p = im.px.data() + (static_cast<std::size_t>(y) * im.width + static_cast<std::size_t>(x)) * 4;
  p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = c.a;
}
void plain_ring(Rgba& im, std::int64_t x, std::int64_t y, std::int64_t r, std::int64_t stroke, Color c) {
  std::int64_t h = stroke / 2;
  if (h < 1) h = 0;
  for (std::int64_t rho = r - h; rho <= r + h; ++rho) {
    if (rho <= 0) continue;
    const std::int64_t n = std::max<std::int64_t>(64, 8 * rho);
    for (std::int64_t i = 0; i < n; ++i) {
      const double a = static_cast<double>(i) * 2.0 * std::numbers::pi / static_cast<double>(n);
      put(im, x + static_cast<std::int64_t>(std::round(std::cos(a) * static_cast<double>(rho))),
          y + static_cast<std::int64_t>(std::round(std::sin(a) * static_cast<double>(rho))), c);
    }
  }
}
void plain_box(Rgba& im, std::int64_t x, std::int64_t y, std::int64_t r, std::int64_t stroke, Color c) {
  if (r < 0 || stroke <= 0) return;
  for (std::int64_t col = x - r; col <= x + r; ++col)
    for (std::int64_t t = 0; t < stroke; ++t) put(im, col, y - r + t, c), put(im, col, y + r - t, c);
  for (std::int64_t row = y - r; row <= y + r; ++row)
    for (std::int64_t t = 0; t < stroke; ++t) put(im, x - r + t, row, c), put(im, x + r - t, row, c);
}
void plain_disc(Rgba& im, std::int64_t x, std::int64_t y, std::int64_t r, Color c) {
  for (std::int64_t dy = -r; dy <= r; ++dy)
    for (std::int64_t dx = -r; dx <= r; ++dx)
      if (dx * dx + dy * dy <= r * r) put(im, x + dx, y + dy, c);
}

TEST(ImageSaveError, SuccessStaysSuccessAndAFailureCarriesTheEncodersText) {
  EXPECT_TRUE(save_error({}).has_value());
  const auto failed = save_error(std::unexpected(std::string("disk full")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), ToolError::external("save image: disk full"));
  EXPECT_EQ(failed.error().text(), "external error: save image: disk full");
}

TEST(ImageSaveError, WrapsTheImageWritersOwnRefusal) {
  testing::TempDir dir;
  Rgba pixel{{1, 2, 3, 255}, 1, 1};
  const auto failed = save_error(image_file::save(pixel, dir.path() / "out.xyz"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ToolError::Kind::External);
  EXPECT_EQ(failed.error().message(), "save image: the file extension \"xyz\" names no image format");
  EXPECT_FALSE(fs::exists(dir.path() / "out.xyz"));
}

TEST(ImageMarks, ClippedMarksDrawTheSamePixelsAsThePlainLoops) {
  struct Case {
    const char* what;
    int kind;  // 0 ring, 1 box, 2 disc
    std::int32_t x, y, r, stroke;
  };
  const Case cases[] = {
      {"ring inside", 0, 40, 30, 12, 6},        {"ring thin", 0, 40, 30, 9, 1},
      {"ring left of the edge", 0, -5, 20, 15, 7}, {"ring larger than the image", 0, 40, 30, 45, 9},
      {"ring around the image", 0, 40, 30, 200, 6}, {"ring far outside", 0, 900, -700, 30, 6},
      {"ring through a corner", 0, -300, -300, 430, 11}, {"ring with radii below 1", 0, 20, 20, -5, 6},
      {"ring of radius 1", 0, 0, 0, 1, 2},        {"box inside", 1, 40, 30, 10, 3},
      {"box thicker than its half", 1, 40, 30, 4, 12}, {"box across the edge", 1, 78, 2, 20, 5},
      {"box around the image", 1, 40, 30, 100, 6}, {"box negative", 1, 40, 30, -1, 6},
      {"box without stroke", 1, 40, 30, 10, 0},   {"disc inside", 2, 40, 30, 9, 0},
      {"disc over the edge", 2, 79, 59, 25, 0},   {"disc covering the image", 2, 40, 30, 300, 0},
      {"disc outside", 2, -50, 30, 20, 0},        {"disc negative", 2, 40, 30, -3, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rgba got = filled(80, 60), want = filled(80, 60);
    const Color blue{0, 90, 255, 255};
    switch (c.kind) {
      case 0: draw_ring(got, c.x, c.y, c.r, c.stroke, blue), plain_ring(want, c.x, c.y, c.r, c.stroke, blue); break;
      case 1: draw_box(got, c.x, c.y, c.r, c.stroke, blue), plain_box(want, c.x, c.y, c.r, c.stroke, blue); break;
      default: draw_disc(got, c.x, c.y, c.r, blue), plain_disc(want, c.x, c.y, c.r, blue); break;
    }
    EXPECT_EQ(got.px, want.px);
  }
}

TEST(ImageMarks, AHugeRingThroughTheImageMatchesThePlainLoops) {
  // 40 000 points per radius, of which a few dozen land on the picture.
  Rgba got = filled(120, 90), want = filled(120, 90);
  draw_ring(got, -4940, 45, 5000, 4, kRed);
  plain_ring(want, -4940, 45, 5000, 4, kRed);
  EXPECT_EQ(got.px, want.px);
  EXPECT_GT(count_of(got, kRed), 200u);
}

TEST(ImageMarks, ExtremeParametersStayWithinTheImage) {
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
  Rgba im = filled(64, 48);
  // A band of a billion radii around a centre three billion pixels away, and marks beside the picture.
  draw_ring(im, kMin, kMin, 1000, kMax, kRed);
  draw_ring(im, kMax, 10, 1000, 6, kRed);
  draw_box(im, kMin, kMin, kMax, 3, kRed);
  draw_disc(im, kMax, kMax, kMax, kRed);
  EXPECT_EQ(count_of(im, kWhite), 64u * 48u) << "none of these reaches the picture";

  // A band over every distance from the centre draws what radii 1 to 101 draw: the larger ones miss the picture.
  Rgba ring = filled(64, 48), want = filled(64, 48);
  draw_ring(ring, 32, 24, kMax / 2, kMax, kRed);
  plain_ring(want, 32, 24, 51, 100, kRed);
  EXPECT_EQ(ring.px, want.px);
  // One huge ring that passes through the picture.
  Rgba arc = filled(64, 48);
  draw_ring(arc, kMax, 10, kMax, 6, kRed);
  EXPECT_GT(count_of(arc, kRed), 0u);
  Rgba disc = filled(64, 48);
  draw_disc(disc, 0, 0, kMax, kRed);
  EXPECT_EQ(count_of(disc, kRed), 64u * 48u);
  // Bands as thick as the box meet everywhere but in the centre row's middle pixel.
  Rgba box = filled(64, 48);
  draw_box(box, 32, 24, kMax, kMax, kRed);
  EXPECT_EQ(count_of(box, kRed), 64u * 48u - 1);
  EXPECT_EQ(at(box, 32, 24), kWhite);
}

TEST(ImageMarks, ColoursAndTheirNames) {
  struct Case {
    const char* text;
    Color color;
    const char* name;
  };
  const Case cases[] = {
      {"red", kRed, "red"},
      {"green", {0, 200, 0, 255}, "green"},
      {"Blue ", {0, 90, 255, 255}, "blue"},
      {" YELLOW", {255, 210, 0, 255}, "yellow"},
      {"black", {0, 0, 0, 255}, "black"},
      {"white", {255, 255, 255, 255}, "white"},
      {"#00C800", {0, 200, 0, 255}, "green"},
      {"#123456", {0x12, 0x34, 0x56, 255}, "red"},
      {"  #ffffff\t", {255, 255, 255, 255}, "white"},
      {"purple", kRed, "red"},
      {"", kRed, "red"},
      {"#12345", kRed, "red"},
      {"#12345g", kRed, "red"},
      {"#1234567", kRed, "red"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_color(c.text), c.color);
    EXPECT_EQ(color_name(parse_color(c.text)), c.name);
  }
}

class ImageToolTest : public testing::SimTest {
 protected:
  ImageToolTest() { fs::create_directories(pictures); }

  fs::path write_image(const std::string& name, const Rgba& im) {
    const fs::path p = pictures / name;
    EXPECT_TRUE(image_file::save(im, p).has_value()) << p;
    return p;
  }
  Rgba read_image(const fs::path& p) {
    auto im = image_file::decode(p);
    EXPECT_TRUE(im.has_value()) << p << ": " << (im ? "" : im.error());
    return im ? *im : Rgba{};
  }
  std::set<std::string> folder_names() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(pictures)) names.insert(e.path().filename().string());
    return names;
  }

  fs::path pictures = profile_dir.path() / "Pictures";
};

// A PNG whose header claims a size the program refuses; stb reads only the header before refusing.
void write_png_header(const fs::path& p, std::uint32_t w, std::uint32_t h) {
  std::string bytes("\x89PNG\r\n\x1a\n", 8);
  auto be32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) bytes.push_back(static_cast<char>((v >> s) & 0xFF));
  };
  be32(13);
  bytes += "IHDR";
  be32(w);
  be32(h);
  bytes += std::string("\x08\x06\x00\x00\x00", 5);
  be32(0);  // crc, not checked before the refusal
  testing::write_file(p, bytes);
}

class AnnotateTest : public ImageToolTest {
 protected:
  tools::ToolResult annotate(Json params) {
    files::CallWanted wanted(std::make_shared<std::atomic<bool>>(false));
    return run_annotate(params, wanted);
  }
  fs::path source = write_image("shot.png", filled(200, 160));
};

TEST_F(AnnotateTest, DefaultsDrawASevenPixelRedRingOfRadiusSeventyOverTheSource) {
  const auto before = testing::read_file(source);
  auto out = annotate({{"path", source.string()}, {"x", 100}, {"y", 80}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->summary, fmt::format("Drew a red circle (r=70) at (100,80) and saved {}.", source.string()));
  EXPECT_EQ(out->data, (Json{{"center", {100, 80}}, {"out_path", source.string()}, {"radius", 70}, {"shape", "circle"}}));
  EXPECT_EQ(out->data.dump().substr(0, 10), "{\"center\":");
  EXPECT_TRUE(out->ok);
  EXPECT_TRUE(out->error.empty());
  EXPECT_NE(testing::read_file(source), before) << "the source is overwritten";

  const Rgba got = read_image(source);
  Rgba want = filled(200, 160);
  plain_ring(want, 100, 80, 70, 6, kRed);
  EXPECT_EQ(got.px, want.px);
  for (int d : {67, 70, 73}) EXPECT_EQ(at(got, 100 + d, 80), kRed) << d;
  for (int d : {66, 74}) EXPECT_EQ(at(got, 100 + d, 80), kWhite) << d;
  EXPECT_EQ(folder_names(), (std::set<std::string>{"shot.png"})) << "no temporary file stays behind";

  Rgba picture = filled(200, 160);
  draw_ring(picture, 100, 80, 70, 6, kRed);
  draw_box(picture, 100, 80, 30, 4, {0, 90, 255, 255});
  draw_disc(picture, 100, 80, 8, {255, 210, 0, 255});
  std::vector<std::uint32_t> argb(picture.width * picture.height);
  for (std::size_t i = 0; i < argb.size(); ++i)
    argb[i] = 0xFF000000u | picture.px[i * 4] << 16 | picture.px[i * 4 + 1] << 8 | picture.px[i * 4 + 2];
  EXPECT_FALSE(testing::write_png("image_annotate_ring_box_dot", argb, 200, 160).empty());
}

// Saving over a picture keeps who may read it: its mode, its group and its extended attributes (where this
// file system and this user allow them); a picture saved under a new name gets the usual rights.
TEST_F(AnnotateTest, APictureSavedOverKeepsItsRights) {
  ASSERT_EQ(::chmod(source.c_str(), 0600), 0);
  const bool with_attribute = ::setxattr(source.c_str(), "user.origin", "camera", 6, 0) == 0;
  // Another group the file may be given: any as root, else one of this user's own.
  gid_t other = ::getegid();
  if (::geteuid() == 0) {
    other = ::getegid() + 1;
  } else {
    gid_t groups[64];
    const int n = ::getgroups(64, groups);
    for (int i = 0; i < n; ++i)
      if (groups[i] != ::getegid()) other = groups[i];
  }
  const bool with_group = other != ::getegid() && ::chown(source.c_str(), static_cast<uid_t>(-1), other) == 0;
  struct stat before{};
  ASSERT_EQ(::stat(source.c_str(), &before), 0);

  auto out = annotate({{"path", source.string()}, {"x", 10}, {"y", 10}});
  ASSERT_TRUE(out) << out.error().text();
  struct stat after{};
  ASSERT_EQ(::stat(source.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino) << "a new file took the name";
  EXPECT_EQ(after.st_mode & 07777, 0600u);
  if (with_group) {
    EXPECT_EQ(after.st_gid, other);
  }
  if (with_attribute) {
    char value[16] = {};
    EXPECT_EQ(::getxattr(source.c_str(), "user.origin", value, sizeof value), 6);
    EXPECT_STREQ(value, "camera");
  }

  const auto fresh = pictures / "fresh.png";
  const mode_t mask = ::umask(0);
  ::umask(mask);
  out = annotate({{"path", source.string()}, {"x", 10}, {"y", 10}, {"out_path", fresh.string()}});
  ASSERT_TRUE(out) << out.error().text();
  struct stat made{};
  ASSERT_EQ(::stat(fresh.c_str(), &made), 0);
  EXPECT_EQ(made.st_mode & 07777, 0666u & ~mask) << "a new picture gets the usual rights";
  EXPECT_EQ(made.st_gid, ::getegid());
  EXPECT_LT(::getxattr(fresh.c_str(), "user.origin", nullptr, 0), 0);
}

TEST_F(AnnotateTest, ShapesStrokesAndRadiiAsTheyAreRead) {
  struct Case {
    const char* what;
    Json extra;
    std::function<void(Rgba&)> draw;
    Json radius_reported;
    const char* shape_reported;
  };
  const Color green{0, 200, 0, 255};
  const std::vector<Case> cases = {
      {"dot below five draws four", {{"shape", "dot"}, {"radius", 2}},
       [](Rgba& im) { plain_disc(im, 100, 80, 4, kRed); }, 2, "dot"},
      {"dot", {{"shape", "dot"}, {"radius", 9}, {"color", "green"}},
       [&](Rgba& im) { plain_disc(im, 100, 80, 9, green); }, 9, "dot"},
      {"rectangle", {{"shape", "rectangle"}, {"radius", 30}, {"stroke", 4}},
       [](Rgba& im) { plain_box(im, 100, 80, 30, 4, kRed); }, 30, "rectangle"},
      {"box is a ring", {{"shape", "box"}, {"radius", 20}},
       [](Rgba& im) { plain_ring(im, 100, 80, 20, 6, kRed); }, 20, "box"},
      {"Circle is a ring", {{"shape", "Circle"}, {"radius", 20}},
       [](Rgba& im) { plain_ring(im, 100, 80, 20, 6, kRed); }, 20, "Circle"},
      {"stroke 0 is one pixel", {{"stroke", 0}, {"radius", 20}},
       [](Rgba& im) { plain_ring(im, 100, 80, 20, 1, kRed); }, 20, "circle"},
      {"stroke 1", {{"stroke", 1}, {"radius", 20}},
       [](Rgba& im) { plain_ring(im, 100, 80, 20, 1, kRed); }, 20, "circle"},
      {"negative stroke", {{"stroke", -3}, {"radius", 20}},
       [](Rgba& im) { plain_ring(im, 100, 80, 20, 6, kRed); }, 20, "circle"},
      {"fractional stroke", {{"stroke", 2.5}, {"radius", 20}},
       [](Rgba& im) { plain_ring(im, 100, 80, 20, 6, kRed); }, 20, "circle"},
      {"radius as text", {{"radius", "20"}}, [](Rgba& im) { plain_ring(im, 100, 80, 70, 6, kRed); }, 70, "circle"},
      {"negative radius ring", {{"radius", -5}}, [](Rgba&) {}, -5, "circle"},
      {"negative radius rectangle", {{"radius", -5}, {"shape", "rectangle"}}, [](Rgba&) {}, -5, "rectangle"},
      {"negative radius dot", {{"radius", -5}, {"shape", "dot"}},
       [](Rgba& im) { plain_disc(im, 100, 80, 4, kRed); }, -5, "dot"},
      {"radius beyond 32 bits keeps its low bits", {{"radius", 4294967296LL + 20}},
       [](Rgba& im) { plain_ring(im, 100, 80, 20, 6, kRed); }, 20, "circle"},
      {"shape not a string", {{"shape", 3}, {"radius", 20}},
       [](Rgba& im) { plain_ring(im, 100, 80, 20, 6, kRed); }, 20, "circle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out_file = pictures / "out.png";
    Json params{{"path", source.string()}, {"out_path", out_file.string()}, {"x", 100}, {"y", 80}};
    params.update(c.extra);
    auto out = annotate(params);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->data["radius"], c.radius_reported);
    EXPECT_EQ(out->data["shape"], c.shape_reported);
    Rgba want = filled(200, 160);
    c.draw(want);
    EXPECT_EQ(read_image(out_file).px, want.px);
  }
  EXPECT_EQ(read_image(source).px, filled(200, 160).px) << "an out_path leaves the source alone";
}

TEST_F(AnnotateTest, MarksPartlyOrWhollyOutsideTheImage) {
  auto out = annotate({{"path", source.string()}, {"x", -5}, {"y", 40}, {"radius", 30}, {"color", "#123456"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->summary, fmt::format("Drew a red circle (r=30) at (-5,40) and saved {}.", source.string()));
  Rgba want = filled(200, 160);
  plain_ring(want, -5, 40, 30, 6, {0x12, 0x34, 0x56, 255});
  EXPECT_EQ(read_image(source).px, want.px);

  const auto outside = pictures / "outside.png";
  out = annotate({{"path", source.string()}, {"out_path", outside.string()}, {"x", 5000}, {"y", -3000},
                  {"shape", "dot"}, {"radius", 40}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(read_image(outside).px, want.px) << "nothing drawn, still saved";

  // Far beyond 32 bits: the low bits are the coordinate, and the call still ends.
  out = annotate({{"path", source.string()}, {"out_path", outside.string()}, {"x", 4294967296LL + 10}, {"y", 10},
                  {"radius", 100}, {"stroke", 2147483647}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->data["center"], (Json{10, 10}));
  plain_ring(want, 10, 10, 150, 300, kRed);  // radii 1 to 300 reach every pixel the band can
  EXPECT_EQ(read_image(outside).px, want.px);
}

// Names up to the file system's 255 bytes are saved, however little room they leave for a new file beside them.
TEST_F(AnnotateTest, LongNamesAreSaved) {
  for (const std::size_t bytes : {240u, 255u}) {
    SCOPED_TRACE(bytes);
    const std::string stem(bytes - 4 - 2, 'n');
    const auto target = pictures / (stem + "\u00e9.png");
    auto out = annotate({{"path", source.string()}, {"out_path", target.string()}, {"x", 10}, {"y", 10}});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(read_image(target).width, 200u);
  }
  std::size_t left = 0;
  for (const auto& e : fs::directory_iterator(pictures)) left += e.path().extension() == ".tmp";
  EXPECT_EQ(left, 0u);
}

TEST_F(AnnotateTest, RefusalsInTheOrderOfTheChecks) {
  const auto bad = [](const char* text) { return ToolError::bad_params(text); };
  const auto missing = pictures / "missing.png";
  const std::string src = source.string();
  struct Case {
    const char* what;
    Json params;
    ToolError error;
  };
  const std::vector<Case> cases = {
      {"no path", {{"x", 1}, {"y", 1}}, bad("image.annotate requires path")},
      {"path not text", {{"path", 7}, {"x", 1}, {"y", 1}}, bad("image.annotate requires path")},
      {"arguments not an object", Json::array({src}), bad("image.annotate requires path")},
      {"path outside the user folders", {{"path", "/etc/hosts.png"}, {"x", 1}, {"y", 1}},
       bad("path is outside your user folders, which Ostrel won't touch: /etc/hosts.png")},
      {"private folder", {{"path", (state_dir() / "screens" / "1.png").string()}, {"x", 1}, {"y", 1}},
       bad("that path is Ostrel's private config and can't be accessed")},
      {"missing file before a bad x", {{"path", missing.string()}},
       ToolError::not_found("image not found: " + missing.string())},
      {"out_path outside", {{"path", src}, {"out_path", "/etc/out.png"}},
       bad("path is outside your user folders, which Ostrel won't touch: /etc/out.png")},
      {"no x", {{"path", src}, {"y", 1}}, bad("image.annotate requires x")},
      {"x as a float", {{"path", src}, {"x", 10.0}, {"y", 1}}, bad("image.annotate requires x")},
      {"x as text", {{"path", src}, {"x", "10"}, {"y", 1}}, bad("image.annotate requires x")},
      {"x beyond 64 bits", {{"path", src}, {"x", 9223372036854775808ULL}, {"y", 1}}, bad("image.annotate requires x")},
      {"no y", {{"path", src}, {"x", 1}}, bad("image.annotate requires y")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(annotate(c.params), std::unexpected(c.error));
  }
  EXPECT_EQ(read_image(source).px, filled(200, 160).px);
}

TEST_F(AnnotateTest, DecodeAndSaveFailuresNameTheirStep) {
  testing::write_file(pictures / "notes.png", "not a picture");
  auto out = annotate({{"path", (pictures / "notes.png").string()}, {"x", 1}, {"y", 1}});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), ToolError::Kind::External);
  EXPECT_TRUE(out.error().message().starts_with("open image: ")) << out.error().message();

  write_png_header(pictures / "huge.png", 20000, 10);
  out = annotate({{"path", (pictures / "huge.png").string()}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(out, std::unexpected(ToolError::external(
                     "open image: the image is 20000x10 pixels, above the limit of 16384 pixels a side and 100 "
                     "megapixels")));
  write_png_header(pictures / "wide.png", 16384, 6104);
  out = annotate({{"path", (pictures / "wide.png").string()}, {"x", 1}, {"y", 1}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("open image: the image is 16384x6104")) << out.error().message();

  const auto before = folder_names();
  out = annotate({{"path", source.string()}, {"out_path", (pictures / "out.xyz").string()}, {"x", 1}, {"y", 1}});
  EXPECT_EQ(out, std::unexpected(ToolError::external("save image: the file extension \"xyz\" names no image format")));
  out = annotate({{"path", source.string()}, {"out_path", (pictures / "no" / "folder.png").string()}, {"x", 1}, {"y", 1}});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().message().starts_with("save image: cannot create ")) << out.error().message();
  EXPECT_EQ(folder_names(), before) << "a failed save creates nothing";
  EXPECT_EQ(read_image(source).px, filled(200, 160).px);
}

TEST_F(AnnotateTest, OutPathOfAnotherTypeOverwritesTheSourceAndJpegWorks) {
  auto out = annotate({{"path", source.string()}, {"out_path", 12}, {"x", 10}, {"y", 10}, {"shape", "dot"}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->data["out_path"], source.string());
  EXPECT_EQ(at(read_image(source), 10, 10), kRed);

  const auto jpeg = pictures / "shot.jpg";
  out = annotate({{"path", source.string()}, {"out_path", jpeg.string()}, {"x", 100}, {"y", 80}, {"shape", "dot"},
                  {"radius", 20}, {"color", "black"}});
  ASSERT_TRUE(out) << out.error().text();
  const Rgba back = read_image(jpeg);
  EXPECT_EQ(back.width, 200u);
  EXPECT_LT(at(back, 100, 80).r, 40) << "the dot survives the lossy format";
}

TEST_F(AnnotateTest, VerificationLooksForTheOutputFile) {
  auto out = annotate({{"path", source.string()}, {"out_path", (pictures / "marked.png").string()}, {"x", 1}, {"y", 1}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(verify_annotate(*out).kind, Verification::Kind::Passed);
  fs::remove(pictures / "marked.png");
  EXPECT_EQ(verify_annotate(*out), Verification::failed("output missing: " + (pictures / "marked.png").string()));
  EXPECT_EQ(verify_annotate(tools::ToolOutput::success("x", Json{{"out_path", 3}})).kind,
            Verification::Kind::NotChecked);
  EXPECT_EQ(verify_annotate(tools::ToolOutput::success("x")).kind, Verification::Kind::NotChecked);
}

// A picture whose pixel (x, y) is (x, y, x ^ y) so every crop can be checked at its place.
Rgba gradient(std::uint32_t w, std::uint32_t h) {
  Rgba im = filled(w, h);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) put(im, x, y, {std::uint8_t(x), std::uint8_t(y), std::uint8_t(x ^ y), 255});
  return im;
}

class CropTest : public ImageToolTest {
 protected:
  tools::ToolResult crop(const Json& params) {
    files::CallWanted wanted(std::make_shared<std::atomic<bool>>(false));
    return run_crop(params, wanted);
  }
};

TEST_F(CropTest, ClampsTheRegionIntoTheImage) {
  const auto source = write_image("screen.png", gradient(1920, 1080));
  struct Case {
    std::int64_t x, y, w, h;
    std::int64_t left, top, cw, ch;
  };
  const Case cases[] = {
      {-50, 10, 100, 40, 0, 10, 100, 40},      {1900, 0, 100, 10, 1900, 0, 20, 10},
      {5000, 20, 100, 10, 1919, 20, 1, 10},    {10, 1070, 5, 50, 10, 1070, 5, 10},
      {3, -9, 7, 5000, 3, 0, 7, 1080},         {0, 5000, 1, 1, 0, 1079, 1, 1},
  };
  const auto out_file = pictures / "part.png";
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.x, c.y, c.w, c.h));
    auto out = crop({{"path", source.string()}, {"out_path", out_file.string()}, {"x", c.x}, {"y", c.y},
                     {"width", c.w}, {"height", c.h}});
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->summary, fmt::format("Cropped {}x{} region at ({},{}) \u2192 {}.", c.cw, c.ch, c.left, c.top,
                                        out_file.string()));
    EXPECT_EQ(out->data, (Json{{"height", c.ch}, {"out_path", out_file.string()}, {"width", c.cw}, {"x", c.left},
                               {"y", c.top}}));
    const Rgba got = read_image(out_file);
    ASSERT_EQ(got.width, c.cw);
    ASSERT_EQ(got.height, c.ch);
    for (std::int64_t y : {std::int64_t{0}, c.ch - 1})
      for (std::int64_t x : {std::int64_t{0}, c.cw - 1})
        EXPECT_EQ(at(got, x, y), (Color{std::uint8_t(c.left + x), std::uint8_t(c.top + y),
                                        std::uint8_t((c.left + x) ^ (c.top + y)), 255}));
  }
}

TEST_F(CropTest, DefaultOutputBesideTheSourceAndFormatsByExtension) {
  const auto chart = write_image("chart.png", gradient(64, 48));
  auto out = crop({{"path", chart.string()}, {"x", 4}, {"y", 5}, {"width", 10}, {"height", 6}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->data["out_path"], (pictures / "chart_crop.png").string());
  EXPECT_EQ(read_image(pictures / "chart_crop.png").px.size(), 10u * 6u * 4u);

  const auto old = write_image("chart.old.jpg", gradient(64, 48));
  out = crop({{"path", old.string()}, {"x", 0}, {"y", 0}, {"width", 8}, {"height", 8}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->data["out_path"], (pictures / "chart.old_crop.png").string());
  EXPECT_EQ(read_image(pictures / "chart.old_crop.png").width, 8u);

  out = crop({{"path", chart.string()}, {"out_path", (pictures / "small.jpg").string()}, {"x", 0}, {"y", 0},
              {"width", 16}, {"height", 16}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(testing::read_file(pictures / "small.jpg").substr(0, 2), "\xFF\xD8");

  fs::copy_file(chart, pictures / "chart");
  out = crop({{"path", (pictures / "chart").string()}, {"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}});
  EXPECT_EQ(out, std::unexpected(ToolError::external("open: the file extension \"\" names no image format")));
}

TEST_F(CropTest, RefusalsAndFailures) {
  const auto source = write_image("photo.png", gradient(40, 30));
  const std::string src = source.string();
  const auto bad = [](const char* text) { return ToolError::bad_params(text); };
  const auto needs = bad("image.crop requires x, y, width>0, height>0");
  const Json ok{{"path", src}, {"x", 1}, {"y", 1}, {"width", 5}, {"height", 5}};
  auto with = [&](Json change) {
    Json p = ok;
    p.update(change);
    return p;
  };
  fs::create_directories(state_dir() / "screens");
  testing::write_file(state_dir() / "screens" / "1.png", testing::read_file(source));
  struct Case {
    const char* what;
    Json params;
    ToolError error;
  };
  const std::vector<Case> cases = {
      {"no path", Json{{"x", 1}}, bad("image.crop requires path")},
      {"not an object", Json::array({src}), bad("image.crop requires path")},
      {"screenshot in the private folder", with({{"path", (state_dir() / "screens" / "1.png").string()}}),
       bad("that path is Ostrel's private config and can't be accessed")},
      {"outside", with({{"path", "/etc/passwd.png"}}),
       bad("path is outside your user folders, which Ostrel won't touch: /etc/passwd.png")},
      {"missing", with({{"path", (pictures / "gone.png").string()}}),
       ToolError::not_found("image not found: " + (pictures / "gone.png").string())},
      {"width 0", with({{"width", 0}}), needs},
      {"fractional width", with({{"width", 12.5}}), needs},
      {"negative height", with({{"height", -1}}), needs},
      {"x as float", with({{"x", 1.0}}), needs},
      {"no y", Json{{"path", src}, {"x", 1}, {"width", 5}, {"height", 5}}, needs},
      {"out_path outside", with({{"out_path", "/etc/crop.png"}}),
       bad("path is outside your user folders, which Ostrel won't touch: /etc/crop.png")},
      {"out_path is the source", with({{"out_path", src}}),
       bad("image.crop out_path names the source image; choose another file so the original stays unchanged")},
      {"out_path reaches the source another way", with({{"out_path", (pictures / "." / "photo.png").string()}}),
       bad("image.crop out_path names the source image; choose another file so the original stays unchanged")},
      {"unknown extension", with({{"out_path", (pictures / "crop.webp").string()}}),
       ToolError::external("save: the file extension \"webp\" names no image format")},
  };
  const auto before = folder_names();
  const auto source_bytes = testing::read_file(source);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(crop(c.params), std::unexpected(c.error));
  }
  EXPECT_EQ(folder_names(), before) << "nothing is created by a refused or failed crop";
  EXPECT_EQ(testing::read_file(source), source_bytes);

  write_png_header(pictures / "huge.png", 10, 20000);
  EXPECT_EQ(crop(with({{"path", (pictures / "huge.png").string()}})),
            std::unexpected(ToolError::external(
                "open: the image is 10x20000 pixels, above the limit of 16384 pixels a side and 100 megapixels")));
  write_png_header(pictures / "empty.png", 0, 20);
  // The decoder's header check refuses a picture without pixels.
  EXPECT_EQ(crop(with({{"path", (pictures / "empty.png").string()}})),
            std::unexpected(ToolError::external("open: unknown image type")));
}

TEST_F(CropTest, VerificationLooksForTheOutputFile) {
  const auto source = write_image("photo.png", gradient(40, 30));
  auto out = crop({{"path", source.string()}, {"x", 1}, {"y", 1}, {"width", 5}, {"height", 5}});
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(verify_crop(*out).kind, Verification::Kind::Passed);
  fs::remove(pictures / "photo_crop.png");
  EXPECT_EQ(verify_crop(*out), Verification::failed("crop output missing: " + (pictures / "photo_crop.png").string()));
  EXPECT_EQ(verify_crop(tools::ToolOutput::success("x")).kind, Verification::Kind::NotChecked);
}

TEST_F(ImageToolTest, RegistersCropThenAnnotateWithTheirSchemas) {
  tools::ToolRegistry registry;
  register_tools(registry);
  EXPECT_EQ(tools::list_names(registry), (std::vector<std::string>{"image.crop", "image.annotate"}));
  const auto crop_tool = tools::get(registry, "image.crop");
  EXPECT_EQ(crop_tool->spec().parameters["required"], (Json{"path", "x", "y", "width", "height"}));
  EXPECT_FALSE(crop_tool->requires_confirmation());
  EXPECT_EQ(crop_tool->timeout_ms(), std::nullopt);
  const auto annotate_tool = tools::get(registry, "image.annotate");
  EXPECT_EQ(annotate_tool->spec().parameters["required"], (Json{"path", "x", "y"}));
  EXPECT_EQ(annotate_tool->spec().parameters["properties"]["shape"]["enum"], (Json{"circle", "rectangle", "dot"}));
  EXPECT_EQ(annotate_tool->spec().parameters["properties"].size(), 8u);

  // Through the tool objects, as the dispatcher calls them.
  const auto source = write_image("calls.png", filled(30, 30));
  tools::ToolContext ctx;
  const Json params{{"path", source.string()}, {"x", 15}, {"y", 15}, {"radius", 5}, {"shape", "dot"}};
  auto drawn = kit::run_sync(annotate_tool->call(params, ctx));
  ASSERT_TRUE(drawn) << drawn.error().text();
  EXPECT_EQ(kit::run_sync(annotate_tool->verify(params, ctx, *drawn)).kind, Verification::Kind::Passed);
  const Json cut{{"path", source.string()}, {"x", 10}, {"y", 10}, {"width", 11}, {"height", 11}};
  auto cropped = kit::run_sync(crop_tool->call(cut, ctx));
  ASSERT_TRUE(cropped) << cropped.error().text();
  EXPECT_EQ(kit::run_sync(crop_tool->verify(cut, ctx, *cropped)).kind, Verification::Kind::Passed);
  EXPECT_EQ(at(read_image(pictures / "calls_crop.png"), 5, 5), kRed);
}

}  // namespace
}  // namespace ostrel::actuator::image_edit
