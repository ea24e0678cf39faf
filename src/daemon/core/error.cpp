/*
 * Converts and renders DaemonError values: a provisioner error becomes the case of the same kind,
 * and display, diagnostic and causes each test the cases in declared order with Message as the
 * fallback.
 */
#include "daemon/core/error.hpp"

namespace ov {

// The variant is copied so the inner error can be moved out; anything neither IoError nor
// JsonError is taken as the Message case.
DaemonError DaemonError::from_provisioner(provisioner::ProvisionerError e) {
  auto v = e.variant();
  if (auto* io = std::get_if<IoError>(&v)) return DaemonError(std::move(*io));
  if (auto* js = std::get_if<json::JsonError>(&v)) return DaemonError(std::move(*js));
  return DaemonError::message(std::get<provisioner::ProvisionerError::Message>(v).text);
}

std::string DaemonError::display() const {
  if (auto* e = std::get_if<IoError>(&v_)) return "I/O error: " + e->display();
  if (auto* e = std::get_if<json::JsonError>(&v_)) return "JSON error: " + e->display();
  if (auto* e = std::get_if<DeviceError>(&v_)) return "device state error: " + e->display();
  return std::get<Message>(v_).text;
}

std::string DaemonError::diagnostic() const {
  if (auto* e = std::get_if<IoError>(&v_)) return "Io(" + e->diagnostic() + ")";
  if (auto* e = std::get_if<json::JsonError>(&v_)) return "Json(" + e->diagnostic() + ")";
  if (auto* e = std::get_if<DeviceError>(&v_)) return "Device(" + e->diagnostic() + ")";
  return "Message(" + quote_debug(std::get<Message>(v_).text) + ")";
}

// Each inner error adds its own display text and then its own causes, so the list runs outward
// from the nearest error; a Message matches no branch and gives an empty list.
std::vector<std::string> DaemonError::causes() const {
  std::vector<std::string> out;
  auto push_chain = [&out](const auto& inner) {
    out.push_back(inner.display());
    for (auto& c : inner.causes()) out.push_back(c);
  };
  if (auto* e = std::get_if<IoError>(&v_)) push_chain(*e);
  else if (auto* e = std::get_if<json::JsonError>(&v_)) push_chain(*e);
  else if (auto* e = std::get_if<DeviceError>(&v_)) push_chain(*e);
  return out;
}

}  // namespace ov
