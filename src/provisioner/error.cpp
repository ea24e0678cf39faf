/*
 * Formats ProvisionerError for people and for logs: display gives the prefixed text, diagnostic
 * gives a debug form, and causes gives the inner error's chain.
 */
#include "provisioner/error.hpp"

namespace ov::provisioner {

std::string ProvisionerError::display() const {
  if (auto* e = std::get_if<IoError>(&v_)) return "I/O error: " + e->display();
  if (auto* e = std::get_if<json::JsonError>(&v_)) return "JSON error: " + e->display();
  // Message is the only alternative left at this point, so std::get cannot throw.
  return std::get<Message>(v_).text;
}

std::string ProvisionerError::diagnostic() const {
  if (auto* e = std::get_if<IoError>(&v_)) return "Io(" + e->diagnostic() + ")";
  if (auto* e = std::get_if<json::JsonError>(&v_)) return "Json(" + e->diagnostic() + ")";
  return "Message(" + quote_debug(std::get<Message>(v_).text) + ")";
}

std::vector<std::string> ProvisionerError::causes() const {
  std::vector<std::string> out;
  auto push_chain = [&out](const auto& inner) {
    out.push_back(inner.display());
    for (auto& c : inner.causes()) out.push_back(c);
  };
  // A Message has no inner error, so its list stays empty; for the other cases the inner error's
  // own display comes first, followed by its causes.
  if (auto* e = std::get_if<IoError>(&v_)) push_chain(*e);
  else if (auto* e = std::get_if<json::JsonError>(&v_)) push_chain(*e);
  return out;
}

}  // namespace ov::provisioner
