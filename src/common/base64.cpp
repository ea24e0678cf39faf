/*
 * Encodes bytes as padded standard base64 with libcrypto's block encoder, and decodes only after
 * checking the text by hand against the alphabet, padding and pad-bit rules, then trims the
 * decoder's output by the padding count.
 */
#include "common/base64.hpp"

#include <openssl/evp.h>

namespace ov {

namespace {

int alphabet_index(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 5 bytes give 4*((5+2)/3) = 8
  // characters, the last one '='.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  if (bytes.empty()) return out;
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

Result<std::string, std::string> base64_decode_strict(std::string_view text) {
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return Err(std::string("base64 text length is not a multiple of 4"));
  std::size_t pad = 0;
  // The length is at least 4 here, so reading the second-to-last character stays in range.
  if (text.back() == '=') pad = text[text.size() - 2] == '=' ? 2 : 1;
  const std::size_t data_len = text.size() - pad;
  for (std::size_t i = 0; i < data_len; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '=') return Err(std::string("base64 text has padding before its end"));
    if (alphabet_index(c) < 0) return Err(std::string("base64 text holds a character outside the alphabet"));
  }
  if (pad > 0) {
    // The bits of the last data character that fall into the padding must be zero.
    int last = alphabet_index(static_cast<unsigned char>(text[data_len - 1]));
    // With two '=' the last data character carries only 2 used bits, so its low 4 must be zero;
    // with one '=' its low 2 must be. Example: "QR==" is refused, as R is 17 and 17 & 0x0f is 1.
    int unused_mask = pad == 2 ? 0x0f : 0x03;
    if ((last & unused_mask) != 0) return Err(std::string("base64 text has non-zero pad bits"));
  }
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Err(std::string("base64 text could not be decoded"));
  // The block decoder counts 3 bytes per group, padding included: "QQ==" decodes to 3, less 2 pad,
  // leaving 1 byte.
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

}  // namespace ov
