/*
 * Parses Ed25519 public keys and checks signatures with libcrypto. parse_ed25519_public_key checks
 * the length first. It then has check_point recompute x^2 = (y^2 - 1)/(d*y^2 + 1) mod p with
 * BIGNUM arithmetic and test it with Euler's criterion, so only encodings that decode to a curve
 * point become keys. ed25519_verify passes the key and the raw message to EVP_DigestVerify. The
 * BnFree deleter owns every OpenSSL object, and the error queue is emptied when an OpenSSL failure
 * is reported.
 */
#include "daemon/updates/ed25519.hpp"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>

namespace ov::updates {

namespace {

// One deleter serves all four OpenSSL types; overload resolution picks the matching free call for
// each unique_ptr alias.
struct BnFree {
  void operator()(BIGNUM* b) const { BN_free(b); }
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using BnCtx = std::unique_ptr<BN_CTX, BnFree>;
using Pkey = std::unique_ptr<EVP_PKEY, BnFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, BnFree>;

Bn bn() { return Bn(BN_new()); }

// A failed BN_new is passed back as null unset, so the caller's single null check also covers this
// allocation.
Bn bn_word(BN_ULONG w) {
  Bn b = bn();
  if (b) BN_set_word(b.get(), w);
  return b;
}

// Whether the little-endian encoding in `encoded` is a point by the decoding rules of
// RFC 8032 section 5.1.3; the reason when it is not.
Result<void, std::string> check_point(const unsigned char* encoded) {
  const auto fail = [](const char* why) { return Result<void, std::string>(Err(std::string(why))); };
  BnCtx ctx(BN_CTX_new());
  unsigned char y_bytes[32];
  std::copy(encoded, encoded + 32, y_bytes);
  // Bit 255 is not part of y but the sign (low bit) of x, so it is taken out before y is read.
  const bool x_sign = (y_bytes[31] & 0x80) != 0;
  y_bytes[31] &= 0x7f;

  Bn p = bn(), y = bn(), d = bn(), y2 = bn(), u = bn(), v = bn(), w = bn(), e = bn(), r = bn(), t = bn();
  Bn one = bn_word(1);
  if (!ctx || !p || !y || !d || !y2 || !u || !v || !w || !e || !r || !t || !one) return fail("out of memory");

  // p = 2^255 - 19
  BN_set_bit(p.get(), 255);
  BN_sub_word(p.get(), 19);
  BN_lebin2bn(y_bytes, 32, y.get());
  // Non-canonical y is refused; for example y = p would otherwise alias y = 0.
  if (BN_cmp(y.get(), p.get()) >= 0) return fail("y coordinate is not below the field prime");

  // d = -121665 / 121666 mod p
  Bn num = bn_word(121665), den = bn_word(121666);
  if (!num || !den) return fail("out of memory");
  // num becomes p - 121665, which is -121665 mod p, so d is formed without a negative BIGNUM.
  BN_sub(num.get(), p.get(), num.get());
  if (!BN_mod_inverse(t.get(), den.get(), p.get(), ctx.get())) return fail("no inverse of 121666");
  BN_mod_mul(d.get(), num.get(), t.get(), p.get(), ctx.get());

  // u = y^2 - 1, v = d*y^2 + 1; x^2 = u / v
  BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get());
  BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get());
  BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get());
  BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  // v has no inverse only when it is 0 mod p, that is d*y^2 = -1; no x solves the curve equation
  // then.
  if (!BN_mod_inverse(t.get(), v.get(), p.get(), ctx.get())) return fail("point is not on the curve");
  BN_mod_mul(w.get(), u.get(), t.get(), p.get(), ctx.get());

  // w = 0 means x = 0, which happens for y = 1 or y = p - 1; that encoding is accepted only with
  // the sign bit clear.
  if (BN_is_zero(w.get())) {
    if (x_sign) return fail("x is zero but its sign bit is set");
    return Ok();
  }
  // Euler's criterion: w is a square exactly when w^((p-1)/2) = 1.
  BN_sub(e.get(), p.get(), one.get());
  BN_rshift1(e.get(), e.get());
  BN_mod_exp(r.get(), w.get(), e.get(), p.get(), ctx.get());
  // r is 1 for a nonzero square and p - 1 otherwise; only the existence of a square root is
  // tested, and the root is never computed.
  if (!BN_is_one(r.get())) return fail("point is not on the curve");
  return Ok();
}

// Takes the oldest queued error and then empties the queue, so stale entries do not show up in a
// later message; the fallback covers an empty queue.
std::string openssl_reason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

// A wrong length is refused before any arithmetic; a point failure passes check_point's reason up
// through OV_TRY.
Result<Ed25519PublicKey, std::string> parse_ed25519_public_key(std::string_view encoded) {
  if (encoded.size() != 32) return Err("a public key holds 32 bytes, not " + std::to_string(encoded.size()));
  Ed25519PublicKey key;
  std::copy(encoded.begin(), encoded.end(), key.bytes.begin());
  OV_TRY(check_point(key.bytes.data()));
  return key;
}

Result<void, std::string> ed25519_verify(const Ed25519PublicKey& key, std::string_view message,
                                         std::string_view signature) {
  if (signature.size() != kEd25519SignatureLength) {
    return Err("a signature holds 64 bytes, not " + std::to_string(signature.size()));
  }
  // The EVP key is rebuilt from the checked bytes on every call; nothing is cached between
  // verifications.
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()));
  if (!pkey) return Err(openssl_reason("the public key was not accepted"));
  MdCtx md(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so the type argument is null and the message is verified in
  // one EVP_DigestVerify call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return Err(openssl_reason("unable to start the signature check"));
  }
  const int ok = EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                                  reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // A mismatch can leave entries in the error queue; clearing it keeps them out of a later
  // openssl_reason.
  ERR_clear_error();
  // Every result other than 1, the negative error codes included, is reported as a mismatch.
  if (ok != 1) return Err(std::string("signature does not match the signed bytes"));
  return Ok();
}

}  // namespace ov::updates
