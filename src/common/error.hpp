// The platform I/O error and the common library's DeviceError.
//
// Every error type of the system has three faces: display() (the text that is logged,
// stored or sent after cutting and redaction), diagnostic() (the case name with its
// content in parentheses, as the `error` field of warnings carries it) and causes() (the
// display texts of the chain below it, nearest first).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json/json_error.hpp"

namespace ov {

// Writes `text` between double quotes, escaping quotes, backslashes and control characters
// (C0, DEL and C1: "\n", "\t", "\u{7f}", "\u{85}"); bytes that are not valid UTF-8 are
// written as "\xNN".
std::string quote_debug(std::string_view text);

// An I/O failure. `os_code` is the errno when the operating system reported it, else 0
// and `message` says what went wrong.
struct IoError {
  int os_code = 0;
  std::string message;

  static IoError from_errno(int code);
  static IoError other(std::string message);
  // Takes errno as it is now.
  static IoError last_os_error();
  // A path or argument with a NUL byte, which the system calls would silently cut short.
  static IoError nul_in_path() { return other("file name contained an unexpected NUL byte"); }

  // "No such file or directory (os error 2)" for an OS error, else the message.
  std::string display() const;
  // Os { code: 2, message: "No such file or directory" } or Other("...").
  std::string diagnostic() const;
  std::vector<std::string> causes() const { return {}; }
};

class DeviceError {
 public:
  struct Validation { std::string text; };
  struct UnsupportedHardware { std::string text; };
  struct MissingBluetooth { std::string text; };
  struct Bluetooth { std::string text; };
  using Variant = std::variant<IoError, json::JsonError, Validation, UnsupportedHardware,
                               MissingBluetooth, Bluetooth>;

  DeviceError(IoError e) : v_(std::move(e)) {}
  DeviceError(json::JsonError e) : v_(std::move(e)) {}
  DeviceError(Validation e) : v_(std::move(e)) {}
  DeviceError(UnsupportedHardware e) : v_(std::move(e)) {}
  DeviceError(MissingBluetooth e) : v_(std::move(e)) {}
  DeviceError(Bluetooth e) : v_(std::move(e)) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string diagnostic() const;
  std::vector<std::string> causes() const;

 private:
  Variant v_;
};

}  // namespace ov
