// How the update manifest and artifacts are obtained: one file read or one HTTPS GET,
// both capped in size.
//
// Fetches speak HTTPS only (plain HTTP is refused before any connection, loopback
// included), verify the server against the system's trust anchors, and follow at most 5
// redirects, only to the same scheme, host and port. Nothing is decoded unless the caller
// asks for it, so a body is what the server sent.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "daemon/core/http_client.hpp"

namespace ov::updates {

inline constexpr std::string_view kUpdateUserAgent = "yelt-ov-daemon/0.1.0";
inline constexpr std::size_t kUpdateManifestSizeLimit = 1048576;
inline constexpr std::size_t kUpdateArtifactSizeLimit = 268435456;

// Transport settings of update fetches that the daemon never takes from an option or the
// environment. The default is the production one; tests name their own trust anchor.
struct UpdateFetchSettings {
  // A PEM file of trust anchors used in place of the system's.
  std::optional<std::string> ca_file;
};

// Why a fetch or read failed: `fetch` for the request (transport, redirect, status of 400
// or above, reply over the cap), otherwise the read of a file or reply body.
struct UpdateBytesError {
  bool fetch = false;
  std::string message;
};

struct UpdateFetchRequest {
  std::string url;
  std::vector<HttpHeader> headers;
  std::chrono::milliseconds timeout{0};
  std::size_t max_bytes = 0;
  bool decode_content = false;
};

// One HTTPS GET of `request.url`, sent verbatim; the body of a reply below 400.
Result<std::string, UpdateBytesError> fetch_update_bytes(const UpdateFetchRequest& request,
                                                         const UpdateFetchSettings& settings);

// The whole local file, refused without reading when it is larger than `max_bytes`.
Result<std::string, UpdateBytesError> read_update_file(const std::string& path, std::size_t max_bytes);

}  // namespace ov::updates
