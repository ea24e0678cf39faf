// The update manifest comes from a download or a local file, bare or in a signed envelope.
// The first byte picks what the rest is:
//   even: the manifest file itself, loaded with and without the trust key. Every refusal
//         under the key is "rejected"; whatever loads is written back and reads equal.
//   odd:  a payload that this target signs with its own fixed key. Under the key it loads
//         "verified" exactly when the payload reads as a manifest, and as that manifest;
//         the same envelope with one payload byte changed is "rejected".
// The rest of an even input up to its first newline also serves as two version texts.
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.hpp"
#include "daemon/updates/manifest.hpp"
#include "fuzz_files.hpp"

namespace {

using namespace ov::updates;
using ov::fuzz::check;

constexpr std::chrono::milliseconds kTimeout{1000};

// The signing half of the fixed key pair; the public half is written to the key file.
struct Signer {
  EVP_PKEY* key = nullptr;
  std::string key_file;
  std::string manifest_file;

  Signer() {
    static const unsigned char seed[32] = {7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2,
                                           8, 5, 7, 1, 4, 2, 8, 5, 7, 1, 4, 2, 8, 5, 7, 1};
    key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
    check(key != nullptr);
    std::string pub(32, '\0');
    std::size_t len = pub.size();
    check(EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(pub.data()), &len) == 1 && len == 32);
    key_file = (ov::fuzz::scratch_dir() / "manifest.pub").string();
    manifest_file = (ov::fuzz::scratch_dir() / "manifest.json").string();
    ov::fuzz::write_whole(key_file, ov::base64_encode(pub) + "\n");
  }

  std::string sign(std::string_view message) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    check(ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key) == 1);
    std::string sig(64, '\0');
    std::size_t len = sig.size();
    check(EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1);
    EVP_MD_CTX_free(ctx);
    check(len == 64);
    return sig;
  }
};

const Signer& signer() {
  static const Signer s;
  return s;
}

ManifestResult<LoadedUpdateManifest> load(std::string_view bytes, bool with_key) {
  ov::fuzz::write_whole(signer().manifest_file, bytes);
  std::optional<std::string> key;
  if (with_key) key = signer().key_file;
  return load_update_manifest(signer().manifest_file, key, kTimeout);
}

void reads_back(const UpdateManifest& m) {
  auto compact = ov::json::from_text<UpdateManifest>(ov::json::to_compact(m));
  check(compact && compact.value() == m);
  auto pretty = ov::json::from_text<UpdateManifest>(ov::json::to_pretty(m));
  check(pretty && pretty.value() == m);
}

void check_versions(std::string_view text) {
  const auto cut = text.find('\n');
  const std::string_view a = text.substr(0, cut);
  const std::string_view b = cut == std::string_view::npos ? std::string_view() : text.substr(cut + 1);
  check(!version_is_newer(a, a));
  check(!(version_is_newer(a, b) && version_is_newer(b, a)));
  check(version_matches_expected(a, a) == !version_parts(a).empty());
}

void plain_file(std::string_view bytes) {
  auto keyed = load(bytes, true);
  if (keyed) {
    check(keyed->trust.level == kTrustVerified && keyed->trust_key.has_value());
    reads_back(keyed->manifest);
  } else {
    check(keyed.error().trust_level == std::optional<std::string>(kTrustRejected));
  }
  auto open = load(bytes, false);
  if (open) {
    check(open->trust.level == kTrustUnsigned || open->trust.level == kTrustSignatureUnverified);
    check(!open->trust_key);
    reads_back(open->manifest);
    // A verified load is the same manifest as the unverified one.
    if (keyed) check(keyed->manifest == open->manifest);
  }
  check_versions(bytes);
}

void signed_payload(std::string_view payload) {
  SignedUpdateManifestEnvelope envelope{ov::base64_encode(payload), ov::base64_encode(signer().sign(payload)),
                                        "Ed25519", "fuzz"};
  auto loaded = load(ov::json::to_compact(envelope), true);
  auto direct = ov::json::from_text<UpdateManifest>(payload);
  check(loaded.ok() == direct.ok());
  if (loaded) {
    check(loaded->trust.level == kTrustVerified && loaded->trust.signing_key_id == std::optional<std::string>("fuzz"));
    check(loaded->manifest == direct.value());
    reads_back(loaded->manifest);
  } else {
    check(loaded.error().trust_level == std::optional<std::string>(kTrustRejected));
  }
  if (payload.empty()) return;
  std::string changed(payload);
  changed[changed.size() / 2] = static_cast<char>(changed[changed.size() / 2] ^ 0x20);
  envelope.payload = ov::base64_encode(changed);
  auto forged = load(ov::json::to_compact(envelope), true);
  check(!forged && forged.error().trust_level == std::optional<std::string>(kTrustRejected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    signed_payload(rest);
  } else {
    plain_file(rest);
  }
  return 0;
}
