// Text recognition with Windows.Media.Ocr through the Windows Runtime's ABI: the file through
// Windows.Storage.StorageFile, decoded by Windows.Graphics.Imaging.BitmapDecoder into a SoftwareBitmap, read by an
// OcrEngine in the user's profile languages.
#include <windows.h>

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "platform/win32/factories.hpp"
#include "platform/win32/file_support.hpp"
#include "platform/win32/winrt.hpp"

namespace ostrel::platform::win32 {

namespace ocr_detail {

using winrt::IAsyncOperationAbi;
using winrt::IVectorViewAbi;
using winrt::Ref;

// The interfaces, in their published method order (unused methods keep their slots); outside the anonymous
// namespace, as winrt.cpp says why.
struct StorageFileAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_FileType(HSTRING* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ContentType(HSTRING* value) = 0;
  // FileAccessMode::Read is 0; the result is an IRandomAccessStream.
  virtual HRESULT STDMETHODCALLTYPE OpenAsync(int mode, IAsyncOperationAbi<IInspectable*>** operation) = 0;
};
struct StorageFileStaticsAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetFileFromPathAsync(HSTRING path,
                                                         IAsyncOperationAbi<StorageFileAbi*>** operation) = 0;
};
struct BitmapDecoderStaticsAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_BmpDecoderId(GUID* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_JpegDecoderId(GUID* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PngDecoderId(GUID* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TiffDecoderId(GUID* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_GifDecoderId(GUID* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_JpegXRDecoderId(GUID* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IcoDecoderId(GUID* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetDecoderInformationEnumerator(IInspectable** list) = 0;
  // The result is a BitmapDecoder (IBitmapDecoder).
  virtual HRESULT STDMETHODCALLTYPE CreateAsync(IInspectable* stream, IAsyncOperationAbi<IInspectable*>** operation) = 0;
};
struct BitmapFrameWithSoftwareBitmapAbi : IInspectable {
  // The result is a SoftwareBitmap (ISoftwareBitmap).
  virtual HRESULT STDMETHODCALLTYPE GetSoftwareBitmapAsync(IAsyncOperationAbi<IInspectable*>** operation) = 0;
};
struct OcrLineAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Words(IInspectable** words) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* text) = 0;
};
struct OcrResultAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Lines(IVectorViewAbi<OcrLineAbi>** lines) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_TextAngle(IInspectable** angle) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Text(HSTRING* text) = 0;
};
struct OcrEngineAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE RecognizeAsync(IInspectable* bitmap,
                                                   IAsyncOperationAbi<OcrResultAbi*>** operation) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_RecognizerLanguage(IInspectable** language) = 0;
};
struct OcrEngineStaticsAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_MaxImageDimension(UINT32* value) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AvailableRecognizerLanguages(IInspectable** languages) = 0;
  virtual HRESULT STDMETHODCALLTYPE IsLanguageSupported(IInspectable* language, boolean* supported) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryCreateFromLanguage(IInspectable* language, OcrEngineAbi** engine) = 0;
  virtual HRESULT STDMETHODCALLTYPE TryCreateFromUserProfileLanguages(OcrEngineAbi** engine) = 0;
};

namespace {

constexpr IID kIidStorageFileStatics = {0x5984C710, 0xDAF2, 0x43C8, {0x8B, 0xB4, 0xA4, 0xD3, 0xEA, 0xCF, 0xD0, 0x3F}};
constexpr IID kIidBitmapDecoderStatics = {0x438CCB26, 0xBCEF, 0x4E95, {0xBA, 0xD6, 0x23, 0xA8, 0x22, 0xE5, 0x8D, 0x01}};
constexpr IID kIidBitmapFrameWithSoftwareBitmap = {
    0xFE287C9A, 0x420C, 0x4963, {0x87, 0xAD, 0x69, 0x14, 0x36, 0xE0, 0x83, 0x83}};
constexpr IID kIidOcrEngineStatics = {0x5BFFA85A, 0x3384, 0x3540, {0x99, 0x40, 0x69, 0x91, 0x20, 0xD4, 0x28, 0xA8}};

// A recognition that hangs must end: every wait of one call shares this budget, and an operation still running
// when it is spent is cancelled.
constexpr std::chrono::milliseconds kBudget{60'000};

// The platform error's display text: the error information's description with the code, else the system's.
std::string shown(const ComFailure& f) {
  if (f.description) return fmt::format("{} (0x{:08X})", *f.description, f.hr);
  return describe_error(f.hr);
}

class Deadline {
 public:
  Deadline() : until_(std::chrono::steady_clock::now() + kBudget) {}
  std::chrono::milliseconds left() const {
    const auto d = std::chrono::duration_cast<std::chrono::milliseconds>(until_ - std::chrono::steady_clock::now());
    return std::max(d, std::chrono::milliseconds(0));
  }

 private:
  std::chrono::steady_clock::time_point until_;
};

// A call that answered success without its object: the system's text for "no error" would read as success.
std::string missing(const char* what) {
  return shown(ComFailure{static_cast<std::uint32_t>(E_POINTER), std::string(what)});
}

template <class T>
std::expected<Ref<T>, std::string> started(HRESULT hr, T* raw) {
  Ref<T> op(raw);
  if (FAILED(hr)) return std::unexpected(shown(winrt::failure(hr)));
  if (!op) return std::unexpected(missing("the call started no operation"));
  return op;
}

template <class Result>
std::expected<Ref<Result>, std::string> finished(IAsyncOperationAbi<Result*>* op, const Deadline& deadline) {
  auto got = winrt::result_of(op, deadline.left());
  if (!got) return std::unexpected(shown(got.error()));
  if (!*got) return std::unexpected(missing("the operation completed without a result"));
  return std::move(*got);
}

// The path as the system's API takes it: absolute, without the extended-length prefix.
std::wstring system_path(const std::filesystem::path& image) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(image, ec);
  auto chosen = ec ? image : absolute;
  std::wstring text = chosen.make_preferred().wstring();
  if (text.starts_with(L"\\\\?\\")) text.erase(0, 4);
  return text;
}

class WinrtOcr final : public Ocr {
 public:
  std::expected<OcrText, std::string> recognize_file(const std::filesystem::path& image) override {
    const Deadline deadline;
    auto bitmap = decode(image, deadline);
    if (!bitmap) return std::unexpected(bitmap.error());

    auto engine_factory = winrt::factory_as<OcrEngineStaticsAbi>(L"Windows.Media.Ocr.OcrEngine", kIidOcrEngineStatics);
    if (!engine_factory) return std::unexpected(engine_error(engine_factory.error()));
    Ref<OcrEngineAbi> engine;
    if (const HRESULT hr = (*engine_factory)->TryCreateFromUserProfileLanguages(engine.put()); FAILED(hr))
      return std::unexpected(engine_error(winrt::failure(hr)));
    // S_OK without an engine: no language of the user's profile has a recognizer installed. The system's
    // text for no error would read as success.
    if (!engine)
      return std::unexpected(engine_error(ComFailure{static_cast<std::uint32_t>(HRESULT_FROM_WIN32(ERROR_NOT_FOUND)),
                                                     "no language of the user's profile has a text recognizer"}));

    IAsyncOperationAbi<OcrResultAbi*>* raw = nullptr;
    auto op = started(engine->RecognizeAsync(bitmap->get(), &raw), raw);
    if (!op) return std::unexpected(op.error());
    auto result = finished(op->get(), deadline);
    if (!result) return std::unexpected(result.error());
    return lines_of(**result);
  }

 private:
  static std::string engine_error(const ComFailure& f) { return "TryCreateFromUserProfileLanguages: " + shown(f); }

  // The file's first frame as a SoftwareBitmap.
  static std::expected<Ref<IInspectable>, std::string> decode(const std::filesystem::path& image,
                                                              const Deadline& deadline) {
    auto path = winrt::Hstring::make(system_path(image));
    if (!path) return std::unexpected("GetFileFromPathAsync: " + shown(path.error()));
    auto files = winrt::factory_as<StorageFileStaticsAbi>(L"Windows.Storage.StorageFile", kIidStorageFileStatics);
    if (!files) return std::unexpected("GetFileFromPathAsync: " + shown(files.error()));
    IAsyncOperationAbi<StorageFileAbi*>* raw_lookup = nullptr;
    const HRESULT looked = (*files)->GetFileFromPathAsync(path->get(), &raw_lookup);
    Ref<IAsyncOperationAbi<StorageFileAbi*>> lookup(raw_lookup);
    if (FAILED(looked)) return std::unexpected("GetFileFromPathAsync: " + shown(winrt::failure(looked)));
    if (!lookup) return std::unexpected("GetFileFromPathAsync: " + missing("the call started no operation"));
    auto file = finished(lookup.get(), deadline);
    if (!file) return std::unexpected(file.error());

    IAsyncOperationAbi<IInspectable*>* raw_open = nullptr;
    auto open = started((*file)->OpenAsync(0, &raw_open), raw_open);
    if (!open) return std::unexpected(open.error());
    auto stream = finished(open->get(), deadline);
    if (!stream) return std::unexpected(stream.error());

    auto decoders = winrt::factory_as<BitmapDecoderStaticsAbi>(L"Windows.Graphics.Imaging.BitmapDecoder",
                                                              kIidBitmapDecoderStatics);
    if (!decoders) return std::unexpected(shown(decoders.error()));
    IAsyncOperationAbi<IInspectable*>* raw_create = nullptr;
    auto create = started((*decoders)->CreateAsync(stream->get(), &raw_create), raw_create);
    if (!create) return std::unexpected(create.error());
    auto decoder = finished(create->get(), deadline);
    if (!decoder) return std::unexpected(decoder.error());

    Ref<BitmapFrameWithSoftwareBitmapAbi> frame;
    if (const HRESULT hr = decoder->as(kIidBitmapFrameWithSoftwareBitmap, frame); FAILED(hr))
      return std::unexpected(shown(winrt::failure(hr)));
    IAsyncOperationAbi<IInspectable*>* raw_bitmap = nullptr;
    auto get_bitmap = started(frame->GetSoftwareBitmapAsync(&raw_bitmap), raw_bitmap);
    if (!get_bitmap) return std::unexpected(get_bitmap.error());
    return finished(get_bitmap->get(), deadline);
  }

  // Each readable line's text, one line feed before every line once some text is gathered; a line that cannot be
  // read, or whose text cannot, is skipped and not counted.
  static OcrText lines_of(OcrResultAbi& result) {
    OcrText out;
    Ref<IVectorViewAbi<OcrLineAbi>> lines;
    if (FAILED(result.get_Lines(lines.put())) || !lines) return out;
    UINT32 size = 0;
    if (FAILED(lines->get_Size(&size))) return out;
    for (UINT32 i = 0; i < size; ++i) {
      Ref<OcrLineAbi> line;
      if (FAILED(lines->GetAt(i, line.put())) || !line) continue;
      winrt::Hstring text;
      if (FAILED(line->get_Text(text.put()))) continue;
      if (!out.text.empty()) out.text += '\n';
      out.text += text.utf8();
      ++out.lines;
    }
    return out;
  }
};

}  // namespace
}  // namespace ocr_detail

std::shared_ptr<Ocr> make_ocr() { return std::make_shared<ocr_detail::WinrtOcr>(); }

}  // namespace ostrel::platform::win32
