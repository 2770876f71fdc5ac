// Text recognition on the Windows Runtime (Windows.Media.Ocr): where a class it needs cannot be activated (Wine 8
// has none of them) the call ends at once with the failing step's text; where they can, a rendered text is read.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/tools/screen/image_file.hpp"
#include "platform/platform.hpp"
#include "tests/win32/wine_gap.hpp"
#include "tests/win32/winrt_activation.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

using win32_test::activation;

// Black text on white, one line per entry, in a large font.
fs::path rendered(const std::vector<std::wstring>& lines, const fs::path& file) {
  const int width = 900, line_height = 90, height = line_height * static_cast<int>(lines.size()) + 60;
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
  bi.bmiHeader.biWidth = width;
  bi.bmiHeader.biHeight = -height;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 32;
  void* bits = nullptr;
  HDC dc = ::CreateCompatibleDC(nullptr);
  HBITMAP bitmap = ::CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old_bitmap = ::SelectObject(dc, bitmap);
  RECT all{0, 0, width, height};
  ::FillRect(dc, &all, static_cast<HBRUSH>(::GetStockObject(WHITE_BRUSH)));
  HFONT font = ::CreateFontW(64, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, ANTIALIASED_QUALITY, 0, L"Arial");
  HGDIOBJ old_font = ::SelectObject(dc, font);
  ::SetTextColor(dc, RGB(0, 0, 0));
  ::SetBkMode(dc, TRANSPARENT);
  for (std::size_t i = 0; i < lines.size(); ++i)
    ::TextOutW(dc, 30, 30 + static_cast<int>(i) * line_height, lines[i].c_str(), static_cast<int>(lines[i].size()));
  ::GdiFlush();
  std::vector<std::uint8_t> bgra(static_cast<const std::uint8_t*>(bits),
                                 static_cast<const std::uint8_t*>(bits) + std::size_t(width) * height * 4);
  ::SelectObject(dc, old_font);
  ::DeleteObject(font);
  ::SelectObject(dc, old_bitmap);
  ::DeleteObject(bitmap);
  ::DeleteDC(dc);
  auto png = actuator::image_file::encode_png(actuator::image_file::opaque_from_bgra(std::move(bgra), width, height));
  EXPECT_TRUE(png.has_value());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
  return file;
}

class OcrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(install_default(), "");
    dir_ = fs::temp_directory_path() / ("ostrel-ocr-" + std::to_string(::GetCurrentProcessId()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    install(nullptr);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Each step's class in order; the first that cannot be activated names the step that fails.
TEST_F(OcrTest, AClassThatCannotBeActivatedGivesItsStepsText) {
  const auto picture = rendered({L"Nothing to see"}, dir_ / "shot.png");
  const HRESULT files = activation(L"Windows.Storage.StorageFile");
  const HRESULT decoder = activation(L"Windows.Graphics.Imaging.BitmapDecoder");
  const HRESULT engine = activation(L"Windows.Media.Ocr.OcrEngine");
  std::printf("activation: StorageFile 0x%08lX, BitmapDecoder 0x%08lX, OcrEngine 0x%08lX\n", files, decoder, engine);
  std::string expected;
  if (FAILED(files))
    expected = "GetFileFromPathAsync: " + describe_error(static_cast<std::uint32_t>(files));
  else if (FAILED(decoder))
    expected = describe_error(static_cast<std::uint32_t>(decoder));
  else if (FAILED(engine))
    expected = "TryCreateFromUserProfileLanguages: " + describe_error(static_cast<std::uint32_t>(engine));
  else if (!win32_test::under_wine())
    return;  // Windows has every class, and the other tests read with them: the failure path is Wine's to show
  else
    GTEST_SKIP() << "this Wine activates every class of text recognition: the failure path cannot be reached";

  const auto start = std::chrono::steady_clock::now();
  auto text = ocr()->recognize_file(picture);
  ASSERT_FALSE(text.has_value()) << text->text;
  EXPECT_EQ(text.error(), expected);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60)) << "a failed activation waits";
  // The same again, from the cached state, and from several threads at once.
  std::vector<std::thread> threads;
  std::vector<std::string> errors(4);
  for (std::size_t i = 0; i < errors.size(); ++i)
    threads.emplace_back([&, i] {
      auto again = ocr()->recognize_file(picture);
      if (!again) errors[i] = again.error();
    });
  for (auto& t : threads) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, expected);
}

TEST_F(OcrTest, ReadsTheLinesOfARenderedText) {
  for (auto name : {L"Windows.Storage.StorageFile", L"Windows.Graphics.Imaging.BitmapDecoder",
                    L"Windows.Media.Ocr.OcrEngine"}) {
    if (const HRESULT hr = activation(name); hr == REGDB_E_CLASSNOTREG || hr == E_NOTIMPL)
      OSTREL_WINE_GAP("no " << fs::path(name).string() << " (" << describe_error(static_cast<std::uint32_t>(hr))
                                   << ")");
  }
  auto text = ocr()->recognize_file(rendered({L"Quarterly report", L"Revenue grew", L"Costs fell"}, dir_ / "t.png"));
  ASSERT_TRUE(text.has_value()) << text.error();
  EXPECT_EQ(text->text, "Quarterly report\nRevenue grew\nCosts fell");
  EXPECT_EQ(text->lines, 3u);

  auto blank = ocr()->recognize_file(rendered({}, dir_ / "blank.png"));
  ASSERT_TRUE(blank.has_value()) << blank.error();
  EXPECT_EQ(blank->text, "");
  EXPECT_EQ(blank->lines, 0u);
}

TEST_F(OcrTest, AFileThatIsNoPictureIsRefused) {
  const auto fake = dir_ / "not-a-picture.png";
  std::ofstream(fake) << "just text";
  auto text = ocr()->recognize_file(fake);
  EXPECT_FALSE(text.has_value());
}

}  // namespace
}  // namespace ostrel::platform
