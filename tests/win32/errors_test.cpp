#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/errors.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {
namespace {

bool ends_clean(const std::string& s) {
  return !s.empty() && s.back() != '\n' && s.back() != '\r' && s.back() != ' ';
}

bool lower_contains(std::string s, const std::string& part) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.find(part) != std::string::npos;
}

TEST(ErrorsTest, SystemMessagesComeWithoutTheirLineBreak) {
  auto errors = win32::make_errors();
  struct Case {
    std::uint32_t code;
    const char* word;
  };
  // Plain Win32 codes, the same wrapped as HRESULTs, and a COM HRESULT of its own.
  for (const Case& c : {Case{ERROR_ACCESS_DENIED, "denied"}, Case{ERROR_FILE_NOT_FOUND, "not found"},
                        Case{hresult_from_win32(ERROR_ACCESS_DENIED), "denied"},
                        Case{hresult_from_win32(ERROR_FILE_NOT_FOUND), "not found"},
                        Case{static_cast<std::uint32_t>(E_INVALIDARG), "parameter"},
                        Case{hresult_from_win32(ERROR_TIMEOUT), "time"}}) {
    const std::string text = errors->message(c.code);
    EXPECT_TRUE(ends_clean(text)) << std::hex << c.code << ": [" << text << "]";
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_TRUE(lower_contains(text, c.word)) << std::hex << c.code << ": " << text;
  }
  // The wrapped code reads as the bare one.
  EXPECT_EQ(errors->message(hresult_from_win32(ERROR_ACCESS_DENIED)), errors->message(ERROR_ACCESS_DENIED));
}

TEST(ErrorsTest, CodeWithoutMessageGivesNoneAndTheCodeAlone) {
  auto errors = win32::make_errors();
  EXPECT_EQ(errors->message(0xA0001234u), "");
  EXPECT_EQ(errors->message(0x8007FFFEu), "");

  auto saved = current();
  auto p = std::make_shared<Platform>();
  p->errors = errors;
  install(p);
  EXPECT_EQ(describe_error(0xA0001234u), "0xA0001234");
  const std::string described = describe_error(hresult_from_win32(ERROR_ACCESS_DENIED));
  EXPECT_EQ(described, errors->message(ERROR_ACCESS_DENIED) + " (0x80070005)");
  install(saved);
}

TEST(ErrorsTest, MessagesWithInsertsStayWhole) {
  // ERROR_BAD_EXE_FORMAT's text holds an insert: left as written, never read from arguments that are not there.
  const std::string text = win32::make_errors()->message(hresult_from_win32(ERROR_BAD_EXE_FORMAT));
  EXPECT_TRUE(ends_clean(text)) << text;
  EXPECT_NE(text.find("%1"), std::string::npos) << text;
}

}  // namespace
}  // namespace ostrel::platform
