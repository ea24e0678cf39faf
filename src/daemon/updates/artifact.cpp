/*
 * Loads update artifacts under a pairing rule: a local manifest may only point to local paths, and
 * a remote manifest only to https URLs on its own origin. The bytes are then checked against the
 * manifest's sha256 and, when a trust key is configured, against an Ed25519 signature. Programs
 * are checked by running them with "--version": the staged file must report its family's identity
 * prefix and the expected version, and the installed file must report the expected version again.
 * That second line is what the caller records.
 */
#include "daemon/updates/artifact.hpp"

#include "common/base64.hpp"
#include "common/digest.hpp"
#include "common/text.hpp"
#include "daemon/core/command.hpp"
#include "daemon/updates/catalogue.hpp"

namespace ov::updates {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

DaemonError message(std::string text) { return DaemonError::message(std::move(text)); }

// Only ASCII letters change, so the expected digest's case is normalised before it is compared
// with sha256_hex.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The download is capped at the artifact size limit and asks for no content decoding, so the
// hashed and signed bytes are the body as received.
DResult<std::string> fetch_artifact(const std::string& artifact_source, std::chrono::milliseconds timeout,
                                    const UpdateFetchSettings& fetch) {
  UpdateFetchRequest request;
  request.url = artifact_source;
  request.headers = {{"User-Agent", std::string(kUpdateUserAgent)}};
  request.timeout = timeout;
  request.max_bytes = kUpdateArtifactSizeLimit;
  request.decode_content = false;
  auto bytes = fetch_update_bytes(request, fetch);
  if (!bytes) {
    // error().fetch tells a failed transfer from a failure to read the result, and the message
    // wording follows it.
    const char* what = bytes.error().fetch ? "failed to fetch update artifact from " : "failed to read update artifact from ";
    return Err(message(what + artifact_source + ": " + bytes.error().message));
  }
  return std::move(bytes).value();
}

// The version line of a "--version" run: the runner's failure text unchanged, or the first
// non-empty line of its output.
DResult<std::string> reported_version_line(const std::filesystem::path& program, std::chrono::seconds deadline) {
  // When the run fails or passes its deadline, the runner's text becomes the error as is.
  CommandResult run = run_command_with_deadline(program.string(), {"--version"}, deadline);
  if (!run.success) return Err(message(std::move(run.text)));
  auto line = first_non_empty_line(run.text);
  if (!line) return Err(message("updated binary " + program.string() + " did not report a version line"));
  return std::move(*line);
}

}  // namespace

DResult<std::optional<RemoteUpdateUrl>> parse_remote_update_url(std::string_view source, std::string_view label) {
  if (source.size() >= 7 && starts_with(source, "http://")) {
    return Err(message("remote " + std::string(label) + " " + std::string(source) + " must use https"));
  }
  if (source.size() > 7 && starts_with(source, "https://")) {
    auto origin = parse_url_origin(source);
    if (!origin) {
      return Err(message("failed to parse remote " + std::string(label) + " " + std::string(source) + ": " +
                         origin.error()));
    }
    return std::optional<RemoteUpdateUrl>(RemoteUpdateUrl{std::string(source), std::move(origin).value()});
  }
  return std::optional<RemoteUpdateUrl>{};
}

bool same_remote_update_origin(const RemoteUpdateUrl& a, const RemoteUpdateUrl& b) { return a.origin == b.origin; }

DResult<std::string> load_update_artifact(const std::string& manifest_source, const std::string& artifact_source,
                                          std::chrono::milliseconds timeout, const UpdateFetchSettings& fetch) {
  OV_ASSIGN_OR_RETURN(auto manifest_url, parse_remote_update_url(manifest_source, "manifest source"));
  OV_ASSIGN_OR_RETURN(auto artifact_url, parse_remote_update_url(artifact_source, "artifact source"));
  // Both local: the artifact is read from disk under the same size limit that applies to
  // downloads.
  if (!manifest_url && !artifact_url) {
    auto bytes = read_update_file(artifact_source, kUpdateArtifactSizeLimit);
    if (!bytes) {
      return Err(message("failed to read update artifact from " + artifact_source + ": " + bytes.error().message));
    }
    return std::move(bytes).value();
  }
  if (!manifest_url) return Err(message("local update manifests may only reference local artifact paths"));
  if (!artifact_url) {
    return Err(message("remote update manifests may only reference https artifact URLs from the same origin"));
  }
  // Checks the parsed origin's scheme as well as the text prefix.
  if (manifest_url->origin.scheme != "https" || artifact_url->origin.scheme != "https") {
    return Err(message("remote update manifests and artifacts must use https"));
  }
  if (!same_remote_update_origin(*manifest_url, *artifact_url)) {
    return Err(message("artifact source " + artifact_source + " must share the same origin as manifest source " +
                       manifest_source));
  }
  return fetch_artifact(artifact_source, timeout, fetch);
}

// An expected value of " ABC\n" is compared as "abc".
DResult<void> verify_update_artifact_sha256(std::string_view bytes, std::string_view expected) {
  const std::string want = ascii_lower(trim_unicode_white_space(expected));
  const std::string got = sha256_hex(bytes);
  if (want != got) return Err(message("update artifact sha256 mismatch: expected " + want + ", got " + got));
  return Ok();
}

DResult<void> verify_update_artifact_signature(std::string_view bytes, const UpdateManifestComponent& component,
                                               const std::optional<Ed25519PublicKey>& trust_key) {
  // With no trust key, a signature is neither required nor checked, even when the manifest
  // supplies one.
  if (!trust_key) return Ok();
  const std::string& name = component.component;
  const std::string_view text =
      component.artifact_signature ? trim_unicode_white_space(*component.artifact_signature) : std::string_view();
  if (text.empty()) {
    return Err(message("update manifest component '" + name +
                       "' is missing artifact_signature metadata required by the configured trust key"));
  }
  auto signature = base64_decode_strict(text);
  if (!signature) {
    return Err(message("failed to decode artifact signature for component '" + name + "': " + signature.error()));
  }
  // Checked before verifying, so a wrongly sized signature gets its own length message.
  if (signature->size() != kEd25519SignatureLength) {
    return Err(message("invalid artifact signature length for component '" + name +
                       "': a signature holds 64 bytes, not " + std::to_string(signature->size())));
  }
  auto verified = ed25519_verify(*trust_key, bytes, signature.value());
  if (!verified) {
    return Err(message("artifact signature verification failed for component '" + name + "': " + verified.error()));
  }
  return Ok();
}

DResult<void> verify_binary_artifact_provenance(const std::filesystem::path& staged_path, const std::string& component,
                                                const std::string& expected_version, std::chrono::seconds deadline) {
  OV_ASSIGN_OR_RETURN(std::string line, reported_version_line(staged_path, deadline));
  // A component name with no known family, or a family without an identity prefix, skips the
  // identity check and only has its version compared.
  const auto family = update_component_family(component);
  const auto prefix = family ? family_identity_prefix(*family) : std::nullopt;
  if (prefix && !starts_with(line, *prefix)) {
    return Err(message("downloaded artifact for component '" + component + "' reported unexpected identity '" + line +
                       "'"));
  }
  if (!version_matches_expected(line, expected_version)) {
    return Err(message("downloaded artifact for component '" + component + "' reported version '" + line +
                       "' but the manifest expected '" + expected_version + "'"));
  }
  return Ok();
}

DResult<std::string> verify_applied_binary_version(const std::filesystem::path& installed_path,
                                                   const std::string& expected_version, std::chrono::seconds deadline) {
  // The returned line becomes the applied version, so it is the program's full "--version" line
  // and not just the bare version.
  OV_ASSIGN_OR_RETURN(std::string line, reported_version_line(installed_path, deadline));
  if (!version_matches_expected(line, expected_version)) {
    return Err(message("updated binary " + installed_path.string() + " reported version '" + line +
                       "' but the manifest expected '" + expected_version + "'"));
  }
  return line;
}

}  // namespace ov::updates
