// Ed25519 public keys and signature checks for signed updates, on libcrypto.
//
// parse_ed25519_public_key accepts exactly the 32-byte encodings that decode to a curve
// point by the strict rules: y below the field prime, (y^2 - 1) / (d*y^2 + 1) a square,
// and no sign bit on x = 0. Signatures are checked over the exact bytes given.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace ov::updates {

// A public key whose encoding was checked to be a point of the curve.
struct Ed25519PublicKey {
  std::array<unsigned char, 32> bytes{};
  bool operator==(const Ed25519PublicKey&) const = default;
};

inline constexpr std::size_t kEd25519SignatureLength = 64;

// The key, or why the 32 bytes are not a curve point. `encoded` must hold 32 bytes.
Result<Ed25519PublicKey, std::string> parse_ed25519_public_key(std::string_view encoded);

// Success when `signature` (64 bytes) is a valid signature of `message` by `key`; else a
// short description of the failure.
Result<void, std::string> ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                                         std::string_view signature);

}  // namespace ov::updates
