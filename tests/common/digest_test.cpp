/*
 * Checks the SHA-256 helpers against fixed known answers, in lower- and upper-case hex, and checks
 * that feeding a hasher in pieces, including an empty piece, gives the one-shot digest.
 */
#include "common/digest.hpp"

#include <gtest/gtest.h>

namespace ov {
namespace {

TEST(Digest, Sha256KnownAnswers) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex_encode(sha256("abc"), HexCase::Upper),
            "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

TEST(Digest, IncrementalEqualsOneShot) {
  Sha256Hasher h;
  h.update("a");
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish(), sha256("abc"));
}

}  // namespace
}  // namespace ov
