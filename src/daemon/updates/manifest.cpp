/*
 * Loads and grades the update manifest and compares version strings. load_update_manifest gets the
 * bytes through obtain_manifest_bytes, then tries to read them as a signed envelope. With a key
 * path the envelope must parse and pass verify_signed_update_manifest. Without one, an envelope's
 * payload is decoded unchecked and anything else is read as a plain manifest. Each path fills
 * ManifestTrust with its level, summary and warnings. version_parts turns version text into
 * numbers that version_is_newer and version_matches_expected compare.
 */
#include "daemon/updates/manifest.hpp"

#include <limits>

#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"

namespace ov::updates {

namespace {

constexpr std::string_view kSignatureUnverifiedSummary =
    "Signed update manifest was loaded without signature verification because no trust key is configured.";
constexpr std::string_view kSignatureUnverifiedWarning =
    "Manifest signature was not verified because YELT_OSTREL_UPDATE_TRUST_PUBLIC_KEY_PATH is unset.";
constexpr std::string_view kUnsignedSummary = "Unsigned update manifest was loaded because no trust key is configured.";
constexpr std::string_view kUnsignedWarning =
    "Manifest signature verification is disabled until YELT_OSTREL_UPDATE_TRUST_PUBLIC_KEY_PATH is configured.";

ManifestLoadError failure(std::string message, std::optional<std::string_view> level) {
  return ManifestLoadError{std::move(message), level ? std::optional<std::string>(*level) : std::nullopt};
}

ManifestLoadError rejected(std::string message) { return failure(std::move(message), kTrustRejected); }

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// The manifest's bytes from its source: one HTTPS GET or one file read.
ManifestResult<std::string> obtain_manifest_bytes(const std::string& source, std::chrono::milliseconds timeout,
                                                  const UpdateFetchSettings& fetch) {
  if (source.size() >= 7 && starts_with(source, "http://")) {
    return Err(failure("remote update manifest source " + source + " must use https", std::nullopt));
  }
  if (source.size() > 7 && starts_with(source, "https://")) {
    UpdateFetchRequest request;
    request.url = source;
    request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUpdateUserAgent)}};
    request.timeout = timeout;
    // The fetched body gets the same size cap as the file branch below.
    request.max_bytes = kUpdateManifestSizeLimit;
    request.decode_content = true;
    auto bytes = fetch_update_bytes(request, fetch);
    if (!bytes) {
      // The error's fetch flag picks the wording: a transfer failure reads "fetch", anything else
      // reads "read".
      const char* what = bytes.error().fetch ? "failed to fetch update manifest from " : "failed to read update manifest from ";
      return Err(failure(what + source + ": " + bytes.error().message, std::nullopt));
    }
    return std::move(bytes).value();
  }
  auto bytes = read_update_file(source, kUpdateManifestSizeLimit);
  if (!bytes) {
    return Err(failure("failed to read update manifest from " + source + ": " + bytes.error().message, std::nullopt));
  }
  return std::move(bytes).value();
}

}  // namespace

ManifestResult<std::string> decode_signed_manifest_payload(std::string_view payload) {
  // Surrounding Unicode white space, such as a trailing newline, is trimmed before the strict
  // base64 decoding.
  auto bytes = base64_decode_strict(trim_unicode_white_space(payload));
  if (!bytes) return Err(rejected("failed to decode signed update manifest payload: " + bytes.error()));
  return std::move(bytes).value();
}

ManifestResult<LoadedUpdateManifest> verify_signed_update_manifest(const SignedUpdateManifestEnvelope& envelope,
                                                                   const std::string& trust_key_path) {
  if (envelope.algorithm) {
    const std::string& algorithm = *envelope.algorithm;
    // This is an ASCII case-insensitive match against "ed25519": "Ed25519" passes, while
    // "ed25519ph" fails on length. An absent algorithm is taken as Ed25519.
    bool ed25519 = algorithm.size() == 7;
    for (std::size_t i = 0; ed25519 && i < 7; ++i) {
      char c = algorithm[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      ed25519 = c == "ed25519"[i];
    }
    if (!ed25519) return Err(rejected("unsupported update manifest signature algorithm '" + algorithm + "'"));
  }
  // The payload is decoded first, so a bad payload is reported before a bad signature; the decoded
  // bytes are what the signature covers.
  OV_ASSIGN_OR_RETURN(std::string payload, decode_signed_manifest_payload(envelope.payload));

  auto signature = base64_decode_strict(trim_unicode_white_space(envelope.signature));
  if (!signature) return Err(rejected("failed to decode update manifest signature: " + signature.error()));
  // Checking the length here gives a wrong length its own message rather than a verifier error.
  if (signature->size() != kEd25519SignatureLength) {
    return Err(rejected("invalid update manifest signature length: a signature holds 64 bytes, not " +
                        std::to_string(signature->size())));
  }

  auto key_text = fs::read_file(trust_key_path);
  // A key file that is not valid UTF-8 is turned into a read error and reported with the same
  // message as a failed read.
  if (key_text && !is_valid_utf8(key_text.value())) {
    key_text = Err(IoError::other("stream did not contain valid UTF-8"));
  }
  if (!key_text) {
    return Err(rejected("failed to read update manifest public key from " + trust_key_path + ": " +
                        key_text.error().display()));
  }
  auto key_bytes = base64_decode_strict(trim_unicode_white_space(key_text.value()));
  if (!key_bytes) {
    return Err(rejected("failed to decode base64 update manifest public key from " + trust_key_path + ": " +
                        key_bytes.error()));
  }
  // The 32-byte length is checked before parse_ed25519_public_key, which can still reject bytes
  // that do not form a usable key.
  if (key_bytes->size() != 32) {
    return Err(rejected("update manifest public key at " + trust_key_path + " must decode to exactly 32 bytes"));
  }
  auto key = parse_ed25519_public_key(key_bytes.value());
  if (!key) {
    return Err(rejected("invalid ed25519 update manifest public key at " + trust_key_path + ": " + key.error()));
  }
  // Verification runs over the decoded payload bytes, not over their base64 text.
  auto verified = ed25519_verify(key.value(), payload, signature.value());
  if (!verified) return Err(rejected("update manifest signature verification failed: " + verified.error()));

  // The payload is parsed as JSON only after verification, so on this path unverified bytes never
  // reach the manifest parser.
  auto manifest = json::from_text<UpdateManifest>(payload);
  if (!manifest) {
    return Err(rejected("failed to decode verified update manifest payload: " + manifest.error().display()));
  }
  LoadedUpdateManifest loaded;
  loaded.manifest = std::move(manifest).value();
  // The key is kept so that later artifact signature checks use the same key that verified the
  // manifest.
  loaded.trust_key = key.value();
  loaded.trust.level = kTrustVerified;
  loaded.trust.summary = envelope.key_id ? "Verified signed update manifest with key " + *envelope.key_id + "."
                                         : "Verified signed update manifest.";
  loaded.trust.signing_key_id = envelope.key_id;
  return loaded;
}

ManifestResult<LoadedUpdateManifest> load_update_manifest(const std::string& source,
                                                          const std::optional<std::string>& trust_key_path,
                                                          std::chrono::milliseconds timeout,
                                                          const UpdateFetchSettings& fetch) {
  OV_ASSIGN_OR_RETURN(std::string bytes, obtain_manifest_bytes(source, timeout, fetch));
  // The bytes are parsed as an envelope in both branches. A plain manifest fails here and is
  // treated as a plain manifest only when no key path is set.
  auto envelope = json::from_text<SignedUpdateManifestEnvelope>(bytes);

  if (trust_key_path) {
    if (!envelope) {
      return Err(rejected("signed update manifest verification is enabled, but the manifest is not a valid signed "
                          "envelope: " + envelope.error().display()));
    }
    return verify_signed_update_manifest(envelope.value(), *trust_key_path);
  }

  LoadedUpdateManifest loaded;
  if (envelope) {
    // A base64 failure here returns the decoder's "rejected" level even though no key is
    // configured, while a JSON failure below reports "signature-unverified".
    OV_ASSIGN_OR_RETURN(std::string payload, decode_signed_manifest_payload(envelope->payload));
    auto manifest = json::from_text<UpdateManifest>(payload);
    if (!manifest) {
      return Err(failure("failed to decode signed update manifest payload from " + source + ": " +
                             manifest.error().display(),
                         kTrustSignatureUnverified));
    }
    loaded.manifest = std::move(manifest).value();
    loaded.trust = ManifestTrust{std::string(kTrustSignatureUnverified), std::string(kSignatureUnverifiedSummary),
                                 {std::string(kSignatureUnverifiedWarning)}, envelope->key_id};
    return loaded;
  }
  // Any bytes that do not parse as an envelope are read as a plain manifest and graded "unsigned".
  auto manifest = json::from_text<UpdateManifest>(bytes);
  if (!manifest) {
    return Err(failure("failed to decode update manifest from " + source + ": " + manifest.error().display(),
                       kTrustUnsigned));
  }
  loaded.manifest = std::move(manifest).value();
  loaded.trust = ManifestTrust{std::string(kTrustUnsigned), std::string(kUnsignedSummary),
                               {std::string(kUnsignedWarning)}, std::nullopt};
  return loaded;
}

// Example: "v1.20-rc3" gives [1, 20, 3]. A run of 21 digits overflows and is skipped whole; its
// digits are still consumed, so it does not split into smaller numbers.
std::vector<std::uint64_t> version_parts(std::string_view version) {
  std::vector<std::uint64_t> parts;
  std::size_t i = 0;
  while (i < version.size()) {
    if (version[i] < '0' || version[i] > '9') {
      ++i;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) {
      const auto digit = static_cast<std::uint64_t>(version[i] - '0');
      // Checks whether value * 10 + digit would pass the 64-bit maximum before computing it. Once
      // set, the flag holds for the rest of the run.
      if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
      if (!overflow) value = value * 10 + digit;
    }
    if (!overflow) parts.push_back(value);
  }
  return parts;
}

bool version_is_newer(std::string_view candidate, std::string_view current) {
  const auto a = version_parts(candidate);
  const auto b = version_parts(current);
  if (a.empty() || b.empty()) return false;
  // Examples: "1.10" against "1.9" is newer because 10 > 9. "1.2" against "1.2.0" is not, because
  // the missing third part counts as 0 and all parts tie.
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x > y;
  }
  return false;
}

bool version_matches_expected(std::string_view reported, std::string_view expected) {
  const auto a = version_parts(reported);
  // Unlike version_is_newer, there is no zero-extension, so "1.2" does not match "1.2.0".
  return !a.empty() && a == version_parts(expected);
}

}  // namespace ov::updates
