#include "common/error.hpp"

#include <gtest/gtest.h>

#include "daemon/core/error.hpp"

namespace ov {
namespace {

TEST(ErrorTest, DisplayAndDiagnosticOfEachCase) {
  DaemonError io(IoError::from_errno(2));
  EXPECT_EQ(io.display(), "I/O error: No such file or directory (os error 2)");
  EXPECT_EQ(io.diagnostic(), "Io(Os { code: 2, message: \"No such file or directory\" })");
  EXPECT_EQ(io.causes(), std::vector<std::string>{"No such file or directory (os error 2)"});

  DaemonError msg = DaemonError::message("say \"hi\"\n");
  EXPECT_EQ(msg.display(), "say \"hi\"\n");
  EXPECT_EQ(msg.diagnostic(), "Message(\"say \\\"hi\\\"\\n\")");
  EXPECT_TRUE(msg.causes().empty());

  DaemonError empty = DaemonError::message("");
  EXPECT_EQ(empty.display(), "");

  DeviceError val(DeviceError::Validation{"x"});
  EXPECT_EQ(val.display(), "validation failed: x");
  EXPECT_TRUE(val.causes().empty());

  DaemonError dev(DeviceError(json::JsonError{"expected value", 1, 1}));
  EXPECT_EQ(dev.display(), "device state error: JSON error: expected value at line 1 column 1");
  EXPECT_EQ(dev.causes(), (std::vector<std::string>{"JSON error: expected value at line 1 column 1",
                                                    "expected value at line 1 column 1"}));
  EXPECT_EQ(dev.diagnostic(), "Device(Json(Error(\"expected value\", line: 1, column: 1)))");
}

}  // namespace
}  // namespace ov
