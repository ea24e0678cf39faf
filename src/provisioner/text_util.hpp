// Small text helpers of the provisioning library: UTF-8 validation and trimming of Unicode
// white space (the White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
#pragma once

#include <string_view>

namespace ov::provisioner::detail {

bool is_valid_utf8(std::string_view bytes);
// `text` without leading and trailing Unicode white space; a view into `text`. Bytes that
// are not valid UTF-8 are never trimmed.
std::string_view trim_unicode_white_space(std::string_view text);

}  // namespace ov::provisioner::detail
