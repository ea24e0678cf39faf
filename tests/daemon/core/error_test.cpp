/*
 * Checks the three renderings of the daemon's error types. display is the user-facing text with a
 * kind prefix, diagnostic is a structured form with escaped strings, and causes lists the display
 * texts of wrapped errors from outermost inward. DaemonError and DeviceError are checked through
 * tables. A final test checks that converting a ProvisionerError leaves all three renderings
 * unchanged.
 */
#include "common/error.hpp"

#include <gtest/gtest.h>

#include "daemon/core/error.hpp"

namespace ov {
namespace {

using Texts = std::vector<std::string>;

// What each face of an error shows.
struct Faces {
  std::string display;
  std::string diagnostic;
  // The error's own text is not included; an error that wraps nothing gives an empty list.
  Texts causes;
};

// Works for any error type that offers display, diagnostic and causes.
template <class E>
Faces faces_of(const E& error) {
  return Faces{error.display(), error.diagnostic(), error.causes()};
}

void expect_faces(const Faces& got, const Faces& want, const std::string& name) {
  EXPECT_EQ(got.display, want.display) << name;
  EXPECT_EQ(got.diagnostic, want.diagnostic) << name;
  EXPECT_EQ(got.causes, want.causes) << name;
}

// The text and diagnostic form of errno 2 as the cases expect them, reused inside nested errors.
const std::string kEnoent = "No such file or directory (os error 2)";
const std::string kEnoentDiag = "Os { code: 2, message: \"No such file or directory\" }";

TEST(ErrorTest, DaemonErrorFaces) {
  const json::JsonError bad_json{"expected value", 3, 7};
  const std::vector<std::tuple<std::string, DaemonError, Faces>> cases = {
      {"io from the system", DaemonError(IoError::from_errno(2)),
       {"I/O error: " + kEnoent, "Io(" + kEnoentDiag + ")", {kEnoent}}},
      {"io of another kind", DaemonError(IoError::other("pipe closed")),
       {"I/O error: pipe closed", "Io(Other(\"pipe closed\"))", {"pipe closed"}}},
      {"json with a position", DaemonError(bad_json),
       {"JSON error: expected value at line 3 column 7",
        "Json(Error(\"expected value\", line: 3, column: 7))",
        {"expected value at line 3 column 7"}}},
      {"json without a position", DaemonError(json::JsonError{"key must be a string", {}, {}}),
       {"JSON error: key must be a string", "Json(Error(\"key must be a string\"))", {"key must be a string"}}},
      {"unreadable bootstrap file", DaemonError(DeviceError(IoError::from_errno(2))),
       {"device state error: I/O error: " + kEnoent, "Device(Io(" + kEnoentDiag + "))",
        {"I/O error: " + kEnoent, kEnoent}}},
      {"bootstrap file with bad JSON", DaemonError(DeviceError(bad_json)),
       {"device state error: JSON error: expected value at line 3 column 7",
        "Device(Json(Error(\"expected value\", line: 3, column: 7)))",
        {"JSON error: expected value at line 3 column 7", "expected value at line 3 column 7"}}},
      {"device validation", DaemonError(DeviceError(DeviceError::Validation{"x"})),
       {"device state error: validation failed: x", "Device(Validation(\"x\"))", {"validation failed: x"}}},
      {"empty message", DaemonError::message(""), {"", "Message(\"\")", {}}},
      {"message with a quote and a line feed", DaemonError::message("say \"hi\"\nbye"),
       {"say \"hi\"\nbye", "Message(\"say \\\"hi\\\"\\nbye\")", {}}},
      {"message with other escapes", DaemonError::message("a\\b\tc\r\x01\x7f\u0085\u00e9\xff"),
       {"a\\b\tc\r\x01\x7f\u0085\u00e9\xff", "Message(\"a\\\\b\\tc\\r\\u{1}\\u{7f}\\u{85}\u00e9\\xff\")", {}}},
  };
  for (const auto& [name, error, want] : cases) expect_faces(faces_of(error), want, name);
}

TEST(ErrorTest, DeviceErrorFaces) {
  // Variants holding plain text have no causes; only io and json wrap another error.
  const std::vector<std::tuple<std::string, DeviceError, Faces>> cases = {
      {"io", DeviceError(IoError::from_errno(13)),
       {"I/O error: Permission denied (os error 13)",
        "Io(Os { code: 13, message: \"Permission denied\" })",
        {"Permission denied (os error 13)"}}},
      {"json", DeviceError(json::JsonError{"EOF while parsing", 1, 1}),
       {"JSON error: EOF while parsing at line 1 column 1", "Json(Error(\"EOF while parsing\", line: 1, column: 1))",
        {"EOF while parsing at line 1 column 1"}}},
      {"validation", DeviceError(DeviceError::Validation{"x"}), {"validation failed: x", "Validation(\"x\")", {}}},
      {"unsupported hardware", DeviceError(DeviceError::UnsupportedHardware{"no GPIO chip"}),
       {"unsupported hardware: no GPIO chip", "UnsupportedHardware(\"no GPIO chip\")", {}}},
      {"missing bluetooth", DeviceError(DeviceError::MissingBluetooth{"hci0"}),
       {"Bluetooth controller not found: hci0", "MissingBluetooth(\"hci0\")", {}}},
      {"bluetooth", DeviceError(DeviceError::Bluetooth{"adapter \"off\""}),
       {"Bluetooth error: adapter \"off\"", "Bluetooth(\"adapter \\\"off\\\"\")", {}}},
  };
  for (const auto& [name, error, want] : cases) expect_faces(faces_of(error), want, name);
}

}  // namespace
}  // namespace ov

namespace ov {
namespace {

// from_provisioner must keep the provisioner's display, diagnostic and causes exactly, for the
// I/O, JSON and message cases alike.
TEST(ErrorTest, ProvisionerErrorsKeepTheirCaseAndText) {
  using provisioner::ProvisionerError;
  const ProvisionerError cases[] = {ProvisionerError(IoError::from_errno(2)),
                                    ProvisionerError(json::JsonError{"missing field `steps`", 3, 1}),
                                    ProvisionerError::message("plan is empty")};
  for (const auto& p : cases) {
    DaemonError d = DaemonError::from_provisioner(p);
    EXPECT_EQ(d.display(), p.display());
    EXPECT_EQ(d.diagnostic(), p.diagnostic());
    EXPECT_EQ(d.causes(), p.causes());
  }
}

}  // namespace
}  // namespace ov
