/*
 * Returns "<redacted>" for a whole text whose A-Z-lowered copy contains any secret-like word as a
 * substring. Otherwise it returns an unchanged copy.
 */
#include "common/redact.hpp"

#include <array>

namespace ov {

std::string redact_secret_like_text(std::string_view text) {
  static constexpr std::array<std::string_view, 6> kSecretWords = {
      "passphrase", "password", "psk", "token", "secret", "key"};
  std::string lowered(text);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : kSecretWords) {
    if (lowered.find(word) != std::string::npos) return "<redacted>";
  }
  return std::string(text);
}

}  // namespace ov
