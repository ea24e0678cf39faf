// Base64 of RFC 4648 section 4: the standard alphabet, always padded, on one line.
//
// base64_decode_strict accepts exactly the texts that base64_encode produces: a length that
// is a multiple of 4, only characters of the alphabet, "=" only as the last one or two
// characters and pad bits that are zero. White space, line breaks and the URL-safe
// alphabet are refused. The empty text decodes to no bytes. The error is a short English
// description of the first fault found.
#pragma once

#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ov {

std::string base64_encode(std::string_view bytes);
Result<std::string, std::string> base64_decode_strict(std::string_view text);

}  // namespace ov
