#include <gtest/gtest.h>

#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/screen_capture.hpp"

namespace ostrel::actuator {
namespace {

class IoErrorTest : public testing::SimTest {};

TEST_F(IoErrorTest, CarriesTheSystemMessageAndTheCode) {
  desktop->errors->set_message(0x80070005u, "Access is denied.");
  EXPECT_EQ(io_error(windows_error(5, 0x80004005u)), (IoError{IoError::Kind::Other, "Access is denied. (0x80070005)"}));
  // A call that failed without a last error reports the fixed code.
  EXPECT_EQ(windows_error(0, 0x80004005u), 0x80004005u);
  desktop->errors->set_message(0x80070057u, "");
  EXPECT_EQ(io_error(0x80070057u).message, "0x80070057");
}

}  // namespace
}  // namespace ostrel::actuator
