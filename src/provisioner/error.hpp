// ProvisionerError: the one error type of the runtime-provisioning library.
//
// Cases: Io ("I/O error: {}"), Json ("JSON error: {}") and Message (the text alone). The
// daemon turns each case into the DaemonError case of the same name and text; this library
// never depends on the daemon.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json/json_error.hpp"
#include "common/result.hpp"

namespace ov::provisioner {

class ProvisionerError {
 public:
  struct Message { std::string text; };
  using Variant = std::variant<IoError, json::JsonError, Message>;

  ProvisionerError(IoError e) : v_(std::move(e)) {}
  ProvisionerError(json::JsonError e) : v_(std::move(e)) {}
  ProvisionerError(Message m) : v_(std::move(m)) {}

  static ProvisionerError message(std::string text) { return ProvisionerError(Message{std::move(text)}); }

  const Variant& variant() const { return v_; }
  bool is_io() const { return std::holds_alternative<IoError>(v_); }
  bool is_json() const { return std::holds_alternative<json::JsonError>(v_); }
  bool is_message() const { return std::holds_alternative<Message>(v_); }

  std::string display() const;
  // Io(...), Json(...) or Message("quoted text").
  std::string diagnostic() const;
  // Display texts of the inner error, nearest first; empty for Message.
  std::vector<std::string> causes() const;

 private:
  Variant v_;
};

template <class T>
using PResult = Result<T, ProvisionerError>;

}  // namespace ov::provisioner
