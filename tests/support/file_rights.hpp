#pragma once
// The access rights of what a program left on disk, and the mask under which it made them.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace ostrel::testing {

// The rights of a file or folder in octal ("700"), links not followed; "missing" when there is nothing.
inline std::string rights_octal(const std::filesystem::path& p) {
  struct stat st{};
  if (::lstat(p.c_str(), &st) != 0) return "missing";
  char text[8];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(st.st_mode & 0777));
  return text;
}

// The usual mask (022) for the lifetime of the object, under which what is made without explicit rights is
// readable by everyone.
class UsualUmask {
 public:
  UsualUmask() : old_(::umask(022)) {}
  ~UsualUmask() { ::umask(old_); }
  UsualUmask(const UsualUmask&) = delete;
  UsualUmask& operator=(const UsualUmask&) = delete;

 private:
  mode_t old_;
};

}  // namespace ostrel::testing
