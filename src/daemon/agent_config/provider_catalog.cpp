/*
 * Refreshes each configured provider's model list over HTTP and rebuilds the catalog snapshot in
 * the sync state. refresh_provider_catalogs walks the providers in order and skips those whose
 * kind and endpoint label failed within the retry window. For the rest, fetch_models builds a URL
 * and auth header per kind, http_get_body fetches the body, and a streaming reader parses it into
 * a sorted, deduplicated list. A failure is logged and stamped in a mutex-guarded
 * CatalogFailureMemory, which is process-wide unless a seam supplies another, and the previous
 * snapshot for that kind is kept.
 */
#include "daemon/agent_config/provider_catalog.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "common/json/source.hpp"
#include "common/log.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/agent_config/provider_kinds.hpp"

namespace ov::agent_config {

namespace {

constexpr std::string_view kUserAgent = "yelt-ov-daemon/0.1.0";

// The string values of `members` in one object element of a list (none when absent or not
// a string; a key given twice keeps its later value).
template <std::size_t N>
using MemberTexts = std::array<std::optional<std::string>, N>;

// Walks the whole body (so that a fault anywhere is the JSON error) and gives, for the
// top-level object's member `list_key` when it is a list (the last such member counts),
// the wanted members of each element that is an object; none when there is no such list.
template <std::size_t N>
Result<std::optional<std::vector<MemberTexts<N>>>, json::JsonError> read_object_list(
    std::string_view body, std::string_view list_key, const std::array<std::string_view, N>& members) {
  using json::Peek;
  json::TextSource src(body);
  std::optional<std::vector<MemberTexts<N>>> list;
  OV_ASSIGN_OR_RETURN(Peek top, src.peek());
  // A non-object top value is still read to the end, so "[1" is a JSON error while "[1]" gives
  // none.
  if (top != Peek::object) {
    OV_TRY(src.skip());
    OV_TRY(src.finish());
    return list;
  }
  OV_TRY(src.begin_object());
  std::string_view key;
  for (;;) {
    OV_ASSIGN_OR_RETURN(bool more, src.next_key(key));
    if (!more) break;
    // Other members are skipped, but their syntax is still checked.
    if (key != list_key) {
      OV_TRY(src.skip());
      continue;
    }
    OV_ASSIGN_OR_RETURN(Peek p, src.peek());
    // A later non-array value clears an earlier list: {"data":[…],"data":5} gives none.
    if (p != Peek::array) {
      list.reset();
      OV_TRY(src.skip());
      continue;
    }
    // emplace starts an empty list, so a second array replaces the first.
    list.emplace();
    OV_TRY(src.begin_array());
    for (;;) {
      OV_ASSIGN_OR_RETURN(bool element, src.next_element());
      if (!element) break;
      OV_ASSIGN_OR_RETURN(Peek ep, src.peek());
      // Elements that are not objects add no entry at all.
      if (ep != Peek::object) {
        OV_TRY(src.skip());
        continue;
      }
      MemberTexts<N> texts;
      OV_TRY(src.begin_object());
      std::string_view member;
      for (;;) {
        OV_ASSIGN_OR_RETURN(bool more_members, src.next_key(member));
        if (!more_members) break;
        std::size_t i = 0;
        while (i < N && members[i] != member) ++i;
        if (i == N) {
          OV_TRY(src.skip());
          continue;
        }
        OV_ASSIGN_OR_RETURN(Peek mp, src.peek());
        // A non-string value resets the slot, so {"id":"a","id":1} leaves id empty.
        if (mp == Peek::string) {
          std::string text;
          OV_TRY(src.take_string(text));
          texts[i] = std::move(text);
        } else {
          texts[i].reset();
          OV_TRY(src.skip());
        }
      }
      // An object is added even when none of the wanted members are present; callers skip the
      // empty slots.
      list->push_back(std::move(texts));
    }
  }
  // finish rejects anything that follows the top-level value.
  OV_TRY(src.finish());
  return list;
}

std::vector<std::string> sorted_unique(std::vector<std::string> values) {
  // std::unique drops only adjacent repeats, so the sort must come first.
  std::sort(values.begin(), values.end());
  values.erase(std::unique(values.begin(), values.end()), values.end());
  return values;
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::string trimmed_value(const ProviderSettings& map, const std::string& key) {
  auto it = map.find(key);
  // A missing key reads as an empty string.
  return it == map.end() ? std::string() : std::string(trim_unicode_white_space(it->second));
}

DResult<std::vector<std::string>> fetch_models(const ProviderConfigEntry& entry, std::string_view kind,
                                               std::chrono::milliseconds timeout) {
  // An empty key after trimming sends no auth header at all.
  const std::string key = trimmed_value(entry.secrets, "api_key");
  std::vector<HttpHeader> headers;
  std::string url;
  if (kind == provider_kind::kGoogle) {
    url = without_trailing_slashes(provider_endpoint_label(entry)) + "/models";
    if (!key.empty()) headers.push_back({"x-goog-api-key", key});
  } else if (kind == provider_kind::kAzureOpenAi) {
    url = without_trailing_slashes(trimmed_value(entry.settings, "endpoint")) +
          "/openai/deployments?api-version=" + trimmed_value(entry.settings, "api_version");
    if (!key.empty()) headers.push_back({"api-key", key});
  } else {
    url = without_trailing_slashes(provider_endpoint_label(entry)) + "/models";
    if (!key.empty()) headers.push_back({"Authorization", "Bearer " + key});
  }
  OV_ASSIGN_OR_RETURN(std::string body, http_get_body(url, headers, timeout));
  // Every kind other than Google, Azure included, is parsed as a "data" array of ids.
  if (kind == provider_kind::kGoogle) return parse_google_model_names(body);
  return parse_data_array_field_values(body);
}

}  // namespace

bool CatalogFailureMemory::recently_failed(const std::string& kind, const std::string& label,
                                           std::uint64_t now) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Failures are keyed by kind and endpoint label together, so a changed endpoint is tried again
  // at once.
  auto it = failed_at_.find({kind, label});
  if (it == failed_at_.end()) return false;
  // A failure stamped in the future (the clock went back) counts as just now.
  const std::uint64_t since = now > it->second ? now - it->second : 0;
  // The window is strict: exactly kFailedCatalogRetrySeconds after the stamp, the provider is
  // tried again.
  return since < kFailedCatalogRetrySeconds;
}

void CatalogFailureMemory::record_failure(const std::string& kind, const std::string& label, std::uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Each failure overwrites the earlier stamp, so the window restarts.
  failed_at_[{kind, label}] = now;
}

void CatalogFailureMemory::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  failed_at_.clear();
}

CatalogFailureMemory& process_catalog_failure_memory() {
  // A function-local static is initialized once, thread-safely, and shared by all callers.
  static CatalogFailureMemory memory;
  return memory;
}

DResult<std::string> http_get_body(const std::string& url, const std::vector<HttpHeader>& extra_headers,
                                   std::chrono::milliseconds timeout) {
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  request.headers.insert(request.headers.end(), extra_headers.begin(), extra_headers.end());
  request.timeout = timeout;
  // Redirects stay on the same origin, at most 5 of them, and the body is capped at
  // kProviderCatalogMaxBodyBytes.
  request.redirects = HttpRedirects::SameOrigin;
  request.max_redirects = 5;
  request.max_body_bytes = kProviderCatalogMaxBodyBytes;

  auto http_error = [&](std::uint16_t status, std::string_view body) {
    return DaemonError::message("Provider catalog request to " + url + " returned HTTP " + std::to_string(status) +
                                ": " + truncate_text(body, 160));
  };
  auto read_error = [&](std::string_view why) {
    return DaemonError::message("Failed to read provider catalog from " + url + ": " + std::string(why));
  };

  auto outcome = http_perform(request);
  if (!outcome) {
    const HttpError& e = outcome.error();
    if (e.over_cap) {
      // The body of an error reply that could not be read counts as empty.
      if (e.status && *e.status >= 400) return Err(http_error(*e.status, ""));
      return Err(read_error(e.message));
    }
    return Err(DaemonError::message("Provider catalog request to " + url + " failed: " + e.message));
  }
  HttpResponse& reply = outcome.value();
  const bool utf8 = is_valid_utf8(reply.body);
  // An error status wins over bad encoding: a 404 with body "not found" reports "returned HTTP
  // 404: not found", and an invalid UTF-8 body becomes empty.
  if (reply.status >= 400) return Err(http_error(reply.status, utf8 ? std::string_view(reply.body) : ""));
  if (!utf8) return Err(read_error("stream did not contain valid UTF-8"));
  return std::move(reply.body);
}

DResult<std::vector<std::string>> parse_data_array_field_values(std::string_view body) {
  auto list = read_object_list<1>(body, "data", {"id"});
  if (!list) return Err(DaemonError(std::move(list).error()));
  // A missing "data" array is an error, while an empty one gives an empty list.
  if (!list.value()) return Err(DaemonError::message("Provider catalog response did not contain a JSON 'data' array"));
  std::vector<std::string> ids;
  ids.reserve(list.value()->size());
  for (auto& [id] : *list.value()) {
    if (!id) continue;
    std::string_view trimmed = trim_unicode_white_space(*id);
    if (trimmed.empty()) continue;
    // When trimming changed nothing, the parsed string is moved instead of copied.
    if (trimmed.size() == id->size()) ids.push_back(std::move(*id));
    else ids.emplace_back(trimmed);
  }
  return sorted_unique(std::move(ids));
}

DResult<std::vector<std::string>> parse_google_model_names(std::string_view body) {
  auto list = read_object_list<2>(body, "models", {"name", "displayName"});
  if (!list) return Err(DaemonError(std::move(list).error()));
  if (!list.value()) return Err(DaemonError::message("Google catalog response did not contain a JSON 'models' array"));
  std::vector<std::string> names;
  for (const auto& [name, display_name] : *list.value()) {
    // displayName is used only when name is absent or not a string; a blank name is skipped
    // without falling back.
    const std::optional<std::string>& chosen = name ? name : display_name;
    if (!chosen) continue;
    std::string_view text = trim_unicode_white_space(*chosen);
    if (text.empty()) continue;
    // The prefix is stripped once: "models/abc" becomes "abc".
    if (text.starts_with("models/")) text.remove_prefix(7);
    names.emplace_back(text);
  }
  return sorted_unique(std::move(names));
}

void refresh_provider_catalogs(ProviderConfigSyncState& state, std::chrono::milliseconds timeout) {
  refresh_provider_catalogs(state, timeout, CatalogRefreshSeams{});
}

void refresh_provider_catalogs(ProviderConfigSyncState& state, std::chrono::milliseconds timeout,
                               const CatalogRefreshSeams& seams) {
  // The clock is read at each use, so the window check, the success stamp and the failure stamp
  // each take their own time.
  const auto now = [&] { return seams.now_unix ? seams.now_unix() : now_unix_seconds(); };
  CatalogFailureMemory& failures = seams.failures ? *seams.failures : process_catalog_failure_memory();

  // The state's list is replaced as a whole, so catalogs of providers no longer configured are
  // dropped; the pointers into `old` stay valid because `old` is not changed.
  std::vector<ProviderCatalogState> old = std::move(state.catalogs);
  std::map<std::string, const ProviderCatalogState*> old_by_kind;
  for (const auto& catalog : old) old_by_kind[catalog.kind] = &catalog;

  std::vector<ProviderCatalogState> fresh;
  fresh.reserve(state.providers.size());
  for (const auto& entry : state.providers) {
    const std::optional<std::string> canonical = normalize_gateway_provider_key(entry.kind);
    // An unknown kind keys on its raw text, fails as unsupported, and is then retried only after
    // the window.
    const std::string kind_key = canonical.value_or(entry.kind);
    const std::string label = provider_endpoint_label(entry);

    // The old snapshot is copied by kind alone, with its old label and key state; with no old
    // snapshot, a placeholder without models stands in.
    auto preserved = [&] {
      auto it = old_by_kind.find(kind_key);
      if (it != old_by_kind.end()) return *it->second;
      ProviderCatalogState empty;
      empty.kind = kind_key;
      empty.endpoint_label = label;
      empty.api_key_state = provider_api_key_state(entry);
      return empty;
    };

    if (failures.recently_failed(kind_key, label, now())) {
      fresh.push_back(preserved());
      continue;
    }
    DResult<std::vector<std::string>> models =
        canonical ? fetch_models(entry, *canonical, timeout)
                  : DResult<std::vector<std::string>>(
                        Err(DaemonError::message("Unsupported provider kind '" + entry.kind + "'.")));
    if (models) {
      const std::uint64_t at = now();
      ProviderCatalogState catalog;
      catalog.kind = *canonical;
      catalog.endpoint_label = label;
      catalog.api_key_state = provider_api_key_state(entry);
      // Both timestamps come from the same `at`, so the number and the ISO text agree.
      catalog.models_refreshed_at_unix = at;
      catalog.models_refreshed_at_iso = utc_iso_from_unix_seconds(at);
      catalog.models = std::move(models).value();
      fresh.push_back(std::move(catalog));
      continue;
    }
    log::warn("Unable to refresh provider model catalog; preserving the last known catalog snapshot",
              {log::field("provider_kind", kind_key),
               log::field("detail", redact_secret_like_text(truncate_text(models.error().display(), 200)))});
    // The failure is stamped after the request, not at the time of the window check.
    failures.record_failure(kind_key, label, now());
    fresh.push_back(preserved());
  }
  state.catalogs = std::move(fresh);
}

}  // namespace ov::agent_config
