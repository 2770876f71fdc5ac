#pragma once
// Windows errors of the desktop facilities as the I/O error texts that tools report.
#include <cstdint>
#include <string>

namespace ostrel::actuator {

// "{system message} (os error {code})" for a Win32 error code; callers pass a fixed code of their own where the
// failing call left none.
std::string io_error(std::uint32_t win32_code);

}  // namespace ostrel::actuator
