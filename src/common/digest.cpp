/*
 * Computes SHA-256 through an OpenSSL digest context owned by Sha256Hasher, with the one-shot
 * sha256 and the hex helpers built on top of it.
 */
#include "common/digest.hpp"

#include <openssl/evp.h>

#include <stdexcept>

namespace ov {

Sha256Digest sha256(std::string_view bytes) {
  Sha256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1) {
    // A constructor that throws runs no destructor, so the context is freed here; freeing a null
    // context does nothing.
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
    throw std::runtime_error("SHA-256 context could not be created");
  }
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Hasher::update(std::string_view bytes) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

Sha256Digest Sha256Hasher::finish() {
  // The digest lands in a zero-filled 32-byte array; the length OpenSSL reports is not used.
  Sha256Digest out{};
  unsigned int len = 0;
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

std::string hex_encode(const unsigned char* bytes, std::size_t n, HexCase hex_case) {
  const char* digits = hex_case == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string out;
  out.reserve(n * 2);
  for (std::size_t i = 0; i < n; ++i) {
    // Each byte yields two digits, high nibble first: 0xA5 gives "a5", or "A5" in upper case.
    out.push_back(digits[bytes[i] >> 4]);
    out.push_back(digits[bytes[i] & 0x0f]);
  }
  return out;
}

std::string hex_encode(const Sha256Digest& digest, HexCase hex_case) {
  return hex_encode(digest.data(), digest.size(), hex_case);
}

std::string sha256_hex(std::string_view bytes) { return hex_encode(sha256(bytes)); }

}  // namespace ov
