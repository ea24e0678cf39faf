// DaemonError: the error value of nearly every daemon operation.
//
// Cases, in declared order: Io ("I/O error: {}"), Json ("JSON error: {}"), Device
// ("device state error: {}") and Message (the bare text). Callers that add context build a
// new Message embedding the inner display text; only the start-up report keeps the chain.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json/json_error.hpp"
#include "common/result.hpp"
#include "provisioner/error.hpp"

namespace ov {

class DaemonError {
 public:
  struct Message { std::string text; };
  using Variant = std::variant<IoError, json::JsonError, DeviceError, Message>;

  DaemonError(IoError e) : v_(std::move(e)) {}
  DaemonError(json::JsonError e) : v_(std::move(e)) {}
  DaemonError(DeviceError e) : v_(std::move(e)) {}
  DaemonError(Message m) : v_(std::move(m)) {}

  static DaemonError message(std::string text) { return DaemonError(Message{std::move(text)}); }
  static DaemonError io(IoError e) { return DaemonError(std::move(e)); }
  static DaemonError last_os_error() { return DaemonError(IoError::last_os_error()); }
  // The provisioning library's error as the case of the same name and text.
  static DaemonError from_provisioner(provisioner::ProvisionerError e);

  const Variant& variant() const { return v_; }
  bool is_message() const { return std::holds_alternative<Message>(v_); }

  std::string display() const;
  // Io(...), Json(...), Device(...) or Message("quoted text").
  std::string diagnostic() const;
  // Display texts of the inner errors, nearest first; empty for Message.
  std::vector<std::string> causes() const;

 private:
  Variant v_;
};

template <class T>
using DResult = Result<T, DaemonError>;

}  // namespace ov
