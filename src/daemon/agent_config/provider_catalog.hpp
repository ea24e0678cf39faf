// Model catalogs: one GET per provider entry to the provider's own model-listing endpoint,
// rebuilding the catalogs of a provider state in provider order.
//
// A provider that cannot be refreshed never loses its last catalog: one WARN, and the old
// catalog of its kind is kept unchanged (else an empty one). After such a failure the same
// provider (kind and endpoint label) is not asked again for 15 minutes: the memory of
// failures is kept in this process only, so a provider that is down costs one request and
// one warning per quarter hour, not one per sync cycle and chat turn.
//
// Requests follow redirects only to the same scheme, host and port (at most five), so an
// API key never reaches another host; replies are capped at 10 MiB and must be UTF-8.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "daemon/agent_config/provider_state.hpp"
#include "daemon/core/error.hpp"
#include "daemon/core/http_client.hpp"

namespace ov::agent_config {

inline constexpr std::size_t kProviderCatalogMaxBodyBytes = 10'485'760;
inline constexpr std::uint64_t kFailedCatalogRetrySeconds = 900;

// When each provider (kind key, endpoint label) last failed to refresh. Thread-safe.
class CatalogFailureMemory {
 public:
  // True while a failure recorded at or after now - 900 s stands for this provider.
  bool recently_failed(const std::string& kind, const std::string& label, std::uint64_t now) const;
  void record_failure(const std::string& kind, const std::string& label, std::uint64_t now);
  void clear();

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> failed_at_;
};

// The memory every refresh of this process shares unless it is given another.
CatalogFailureMemory& process_catalog_failure_memory();

struct CatalogRefreshSeams {
  std::function<std::uint64_t()> now_unix;   // whole Unix seconds; now_unix_seconds by default
  CatalogFailureMemory* failures = nullptr;  // the process-wide memory when null
};

// Rebuilds `state.catalogs`, one per provider entry; never fails. Each request is bounded
// by `timeout`.
void refresh_provider_catalogs(ProviderConfigSyncState& state, std::chrono::milliseconds timeout);
void refresh_provider_catalogs(ProviderConfigSyncState& state, std::chrono::milliseconds timeout,
                               const CatalogRefreshSeams& seams);

// GET `url` with "Accept", "User-Agent", then `extra_headers` in order; the body of a reply
// below 400, as UTF-8 text of at most 10 MiB. Message errors:
//   "Provider catalog request to {url} failed: {client error}"
//   "Provider catalog request to {url} returned HTTP {status}: {body cut to 160 characters}"
//   "Failed to read provider catalog from {url}: {read error}"
DResult<std::string> http_get_body(const std::string& url, const std::vector<HttpHeader>& extra_headers,
                                   std::chrono::milliseconds timeout);

// The "id" strings of the reply's "data" list, trimmed, blanks and other shapes skipped,
// sorted by bytes without duplicates. Not JSON: the JSON error; no "data" list:
// "Provider catalog response did not contain a JSON 'data' array".
DResult<std::vector<std::string>> parse_data_array_field_values(std::string_view body);

// The model names of a Google reply's "models" list ("name", else "displayName"; "models/"
// cut once), sorted without duplicates. No such list: "Google catalog response did not
// contain a JSON 'models' array".
DResult<std::vector<std::string>> parse_google_model_names(std::string_view body);

}  // namespace ov::agent_config
