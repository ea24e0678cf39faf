// The strict base64 decoder takes texts from the cloud (file uploads) and from files a
// less trusted user can write (the MCP key file). Whatever it accepts must be exactly the
// canonical encoding of what it returns, and every encoding must decode back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto decoded = ov::base64_decode_strict(bytes)) {
    if (ov::base64_encode(decoded.value()) != bytes) std::abort();
  }
  auto back = ov::base64_decode_strict(ov::base64_encode(bytes));
  if (!back || back.value() != bytes) std::abort();
  return 0;
}
