// Update artifacts and the checks the apply engine makes before it changes anything.
//
// An artifact comes from where the manifest's own source vouches for it: a local manifest
// names local files only, a remote one HTTPS URLs of its own origin only; "http://" is
// never used. A fetched artifact is the bytes as served (no decoding), at most 256 MiB.
// Then its SHA-256 must match, its Ed25519 signature must verify when the manifest was
// verified with a key, and a program must name itself and the advertised version when run
// with "--version" (each run bounded by a deadline). Nothing here writes a file.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/json/record.hpp"
#include "daemon/core/error.hpp"
#include "daemon/core/http_client.hpp"
#include "daemon/updates/ed25519.hpp"
#include "daemon/updates/fetch.hpp"
#include "daemon/updates/manifest.hpp"

namespace ov::updates {

// How long a "--version" run may take before its process group is killed.
inline constexpr std::chrono::seconds kVersionRunDeadline{15};

// The metadata file at the root of every update bundle, and kept beside installed bundle
// content.
struct UpdateArtifactMetadata {
  std::string component;
  std::string version;
  std::optional<std::string> artifact_kind;

  static constexpr auto json_fields() {
    using namespace ov::json;
    using S = UpdateArtifactMetadata;
    return record("UpdateArtifactMetadata", field("component", &S::component), field("version", &S::version),
                  field("artifactKind", &S::artifact_kind, Read::optional, Absent::omitted));
  }
  bool operator==(const UpdateArtifactMetadata&) const = default;
};

// A source text of the remote kind, parsed.
struct RemoteUpdateUrl {
  std::string text;
  UrlOrigin origin;
};

// None for a local path; the parsed URL for an "https://" source; a failure for an
// "http://" source or an unparsable URL. `label` is "manifest source" or "artifact source".
DResult<std::optional<RemoteUpdateUrl>> parse_remote_update_url(std::string_view source, std::string_view label);

// Same scheme, host (as normalised by the parser) and port (the default filled in).
bool same_remote_update_origin(const RemoteUpdateUrl& a, const RemoteUpdateUrl& b);

DResult<std::string> load_update_artifact(const std::string& manifest_source, const std::string& artifact_source,
                                          std::chrono::milliseconds timeout, const UpdateFetchSettings& fetch = {});

// `expected` is trimmed and ASCII-lower-cased, then compared with the lower-case hex digest.
DResult<void> verify_update_artifact_sha256(std::string_view bytes, std::string_view expected);

// Passes at once without a key; with one, the component's "artifactSignature" must verify
// over `bytes` exactly as loaded.
DResult<void> verify_update_artifact_signature(std::string_view bytes, const UpdateManifestComponent& component,
                                               const std::optional<Ed25519PublicKey>& trust_key);

// Runs the staged program with "--version": its first non-empty line must carry the
// family's identity prefix (for catalogue program names) and the expected version.
DResult<void> verify_binary_artifact_provenance(const std::filesystem::path& staged_path, const std::string& component,
                                                const std::string& expected_version,
                                                std::chrono::seconds deadline = kVersionRunDeadline);

// Runs the installed program with "--version"; its first non-empty line, which must carry
// the expected version.
DResult<std::string> verify_applied_binary_version(const std::filesystem::path& installed_path,
                                                   const std::string& expected_version,
                                                   std::chrono::seconds deadline = kVersionRunDeadline);

}  // namespace ov::updates
