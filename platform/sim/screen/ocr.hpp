#pragma once
// Stand-in text recognition: answers per image file as the test scripts it, and can hold callers back so that a
// test decides when a slow recognition ends.
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/ocr.hpp"

namespace ostrel::platform::sim {

class SimOcr : public Ocr {
 public:
  // A file that exists and has no script reads as an image without text; a missing file fails.
  std::expected<OcrText, std::string> recognize_file(const std::filesystem::path& image) override;

  void set_text(const std::filesystem::path& image, std::string text);
  void set_error(const std::filesystem::path& image, std::string error);
  // While held, recognitions wait (after being counted) until release().
  void hold();
  void release();
  int calls() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int calls_ = 0;
  std::map<std::filesystem::path, std::expected<OcrText, std::string>> scripted_;
};

}  // namespace ostrel::platform::sim
