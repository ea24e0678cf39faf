// Redaction of texts that may carry a secret. Applied after truncate_text to every detail
// that is logged, stored in a state file or sent to the cloud.
#pragma once

#include <string>
#include <string_view>

namespace ov {

// "<redacted>" when the text with A-Z lowered contains "passphrase", "password", "psk",
// "token", "secret" or "key" anywhere (inside longer words too: "monkey"); otherwise an
// unchanged copy. The whole text is replaced, never just the word.
std::string redact_secret_like_text(std::string_view text);

}  // namespace ov
