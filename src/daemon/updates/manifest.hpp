// The update manifest: which component versions are on offer and where their artifacts
// lie, loaded afresh from a local file or one HTTPS request on every call, optionally
// wrapped in an Ed25519-signed envelope, and graded with a trust level.
//
// With a trust key path only a verified envelope loads ("verified"); without one an
// envelope loads unverified ("signature-unverified") and a plain manifest as "unsigned".
// "http://" sources are refused before any I/O; the manifest is at most 1 MiB. The
// signature covers the decoded payload bytes, which are interpreted only afterwards.
// Nothing is cached and nothing is written.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json/record.hpp"
#include "common/result.hpp"
#include "daemon/updates/ed25519.hpp"
#include "daemon/updates/fetch.hpp"

namespace ov::updates {

struct UpdateManifestComponent {
  std::string component;
  std::string latest_version;
  std::optional<std::string> artifact_url;
  std::optional<std::string> sha256;
  std::optional<std::string> artifact_signature;
  std::optional<std::string> notes;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = UpdateManifestComponent;
    return record("UpdateManifestComponent", field("component", &S::component),
                  field("latestVersion", &S::latest_version),
                  field("artifactUrl", &S::artifact_url, Read::optional, Absent::omitted),
                  field("sha256", &S::sha256, Read::optional, Absent::omitted),
                  field("artifactSignature", &S::artifact_signature, Read::optional, Absent::omitted),
                  field("notes", &S::notes, Read::optional, Absent::omitted));
  }
  bool operator==(const UpdateManifestComponent&) const = default;
};

struct UpdateManifest {
  std::optional<std::uint16_t> schema_version;
  std::optional<std::uint64_t> generated_at_unix;
  std::optional<std::string> channel;
  std::vector<UpdateManifestComponent> components;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = UpdateManifest;
    return record("UpdateManifest", field("schemaVersion", &S::schema_version, Read::optional, Absent::omitted),
                  field("generatedAtUnix", &S::generated_at_unix, Read::optional, Absent::omitted),
                  field("channel", &S::channel, Read::optional, Absent::omitted),
                  field("components", &S::components, Read::defaulted))
        .min_array(3);
  }
  bool operator==(const UpdateManifest&) const = default;
};

struct SignedUpdateManifestEnvelope {
  std::string payload;
  std::string signature;
  std::optional<std::string> algorithm;
  std::optional<std::string> key_id;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = SignedUpdateManifestEnvelope;
    return record("SignedUpdateManifestEnvelope", field("payload", &S::payload), field("signature", &S::signature),
                  field("algorithm", &S::algorithm, Read::optional, Absent::omitted),
                  field("keyId", &S::key_id, Read::optional, Absent::omitted));
  }
  bool operator==(const SignedUpdateManifestEnvelope&) const = default;
};

inline constexpr std::string_view kTrustVerified = "verified";
inline constexpr std::string_view kTrustSignatureUnverified = "signature-unverified";
inline constexpr std::string_view kTrustUnsigned = "unsigned";
inline constexpr std::string_view kTrustRejected = "rejected";

struct ManifestTrust {
  std::string level;
  std::string summary;
  std::vector<std::string> warnings;
  std::optional<std::string> signing_key_id;
  bool operator==(const ManifestTrust&) const = default;
};

struct LoadedUpdateManifest {
  UpdateManifest manifest;
  // Present exactly when the manifest was verified with the configured key; the artifact
  // signature check uses it.
  std::optional<Ed25519PublicKey> trust_key;
  ManifestTrust trust;
};

struct ManifestLoadError {
  std::string message;
  // "rejected", "signature-unverified" or "unsigned"; none when the bytes were never had.
  std::optional<std::string> trust_level;
  bool operator==(const ManifestLoadError&) const = default;
};

template <class T>
using ManifestResult = Result<T, ManifestLoadError>;

// `source` is trimmed and non-empty (the callers handle the unconfigured case); the key
// file at `trust_key_path` is read afresh; `timeout` bounds the whole HTTPS request.
ManifestResult<LoadedUpdateManifest> load_update_manifest(const std::string& source,
                                                          const std::optional<std::string>& trust_key_path,
                                                          std::chrono::milliseconds timeout,
                                                          const UpdateFetchSettings& fetch = {});

// The envelope's payload, trimmed and decoded from strict base64 ("rejected" on failure).
ManifestResult<std::string> decode_signed_manifest_payload(std::string_view payload);

// Checks an envelope against the key file, in order: algorithm, payload, signature,
// key file, key, curve point, signature over the payload bytes, then the manifest read.
// Every failure is "rejected"; success is "verified" with the key.
ManifestResult<LoadedUpdateManifest> verify_signed_update_manifest(const SignedUpdateManifestEnvelope& envelope,
                                                                   const std::string& trust_key_path);

// Every maximal run of ASCII digits as a number; runs beyond 64 bits are dropped.
std::vector<std::uint64_t> version_parts(std::string_view version);
// Position by position, missing positions as 0; false when either has no digits.
bool version_is_newer(std::string_view candidate, std::string_view current);
// The same parts, same count, no zero-extension; false when `reported` has no digits.
bool version_matches_expected(std::string_view reported, std::string_view expected);

}  // namespace ov::updates
