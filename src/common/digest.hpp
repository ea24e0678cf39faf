// SHA-256 and hexadecimal text, on OpenSSL's libcrypto. One place for every digest the
// system computes (request signatures, artifact checks, file fingerprints).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace ov {

using Sha256Digest = std::array<unsigned char, 32>;

Sha256Digest sha256(std::string_view bytes);

// Incremental SHA-256 for data that arrives in pieces (a file read in blocks).
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;
  void update(std::string_view bytes);
  Sha256Digest finish();

 private:
  void* ctx_;
};

enum class HexCase { Lower, Upper };
std::string hex_encode(const unsigned char* bytes, std::size_t n, HexCase hex_case = HexCase::Lower);
std::string hex_encode(const Sha256Digest& digest, HexCase hex_case = HexCase::Lower);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string sha256_hex(std::string_view bytes);

}  // namespace ov
