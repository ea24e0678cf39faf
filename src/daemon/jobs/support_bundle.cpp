/*
 * Builds the support bundle as one JSON document from state the caller already holds plus files
 * read on demand: health history, update status and history, provisioner checkpoints and the cloud
 * outbox. Each section has its own helper that returns plain JSON. A helper turns an absent or
 * unreadable input into null, an empty array or a note rather than an error, so
 * build_support_bundle_artifact only joins sections and can fail only when serializing. One
 * timestamp is fixed at the start and shared by the header and the outbox retry cut-off. The slug
 * helpers turn a device name into a prefix safe for file names.
 */
#include "daemon/jobs/support_bundle.hpp"

#include <algorithm>
#include <set>
#include <variant>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "common/time.hpp"
#include "daemon/cloud_link/outbox.hpp"
#include "daemon/health/history.hpp"
#include "daemon/updates/history.hpp"
#include "daemon/updates/status.hpp"
#include "provisioner/paths.hpp"
#include "provisioner/provisioner.hpp"

namespace ov::jobs {
namespace {

namespace stdfs = std::filesystem;
using Json = nlohmann::json;

constexpr std::size_t kRecentHealthSnapshots = 8;

// Maps an empty optional to JSON null and otherwise converts the held value, so every optional
// field still appears as a key, never missing.
template <class T>
Json optional_value(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The id comes from the cloud bridge state, not from bootstrap, so it stays null until the bridge
// holds one; site is a fixed label.
Json device_section(const BootstrapState& bootstrap, const cloud_link::CloudBridgeState& bridge,
                    const std::string& device_name) {
  return Json{{"hostname", bootstrap.device.hostname},
              {"id", optional_value(bridge.device_id)},
              {"name", device_name},
              {"serialNumber", optional_value(bootstrap.device.serial_number)},
              {"site", "On-device runtime"}};
}

Json bootstrap_section(const BootstrapState& bootstrap) {
  const WifiState& wifi = bootstrap.wifi;
  return Json{{"provisioning", std::string(provisioning_stage_text(bootstrap.provisioning))},
              {"setupComplete", bootstrap.setup_complete},
              {"wifi",
               {{"country", optional_value(wifi.country)},
                {"ipAddress", optional_value(wifi.ip_address)},
                {"ssid", wifi.ssid ? Json("<redacted>") : Json(nullptr)},
                {"ssidPresent", wifi.ssid.has_value()}}}};
}

Json recent_health_history(const std::string& history_path) {
  Json out = Json::array();
  auto history = health::load_health_history(history_path);
  // A missing or unreadable history gives an empty array, not null, so recentHealthHistory is
  // always an array.
  if (!history) return out;
  const auto& snapshots = history->snapshots;
  // Walks the stored list from its end, so output runs in reverse stored order; with 20 stored
  // snapshots it takes indices 19 down to 12, and with 3 it takes all.
  for (auto it = snapshots.rbegin(); it != snapshots.rend() && out.size() < kRecentHealthSnapshots; ++it) {
    out.push_back(*health::snapshot_to_value(*it));
  }
  return out;
}

Json update_status_section(const std::string& update_status_path) {
  auto status = updates::load_update_status(update_status_path);
  // Null both when loading fails and when it succeeds but holds no status.
  if (!status || !*status) return nullptr;
  return *ov::json::to_value(**status);
}

// The whole history as stored; an empty one (version 1) when it cannot be read.
Json update_history_section(const std::string& update_status_path) {
  auto history = updates::load_update_history(update_status_path);
  return *ov::json::to_value(history ? *history : updates::UpdateHistory{});
}

Json runtime_plan_section(const provisioner::InstallPlan* plan, const health::RuntimeHealthSnapshot& snapshot) {
  Json gateways = Json::array();
  std::optional<std::string> provider_kind;
  if (plan) {
    for (const auto& gateway : plan->gateways) {
      // Disabled gateways are left out; with no plan the list stays empty.
      if (gateway.enabled) gateways.push_back(gateway.id);
    }
    if (plan->llm_provider) provider_kind = plan->llm_provider->kind;
  }
  // The plan's LLM provider wins; the snapshot's runtime artifacts are used when there is no plan
  // or the plan names no provider.
  if (!provider_kind) provider_kind = snapshot.runtime_artifacts.provider_kind;
  return Json{{"enabledGateways", std::move(gateways)}, {"providerKind", optional_value(provider_kind)}};
}

Json checkpoints_section(const provisioner::InstallPlan* plan, const std::string& setup_root) {
  Json rows = Json::array();
  // Without a plan there is no draft fingerprint to match checkpoints against, so the section
  // carries an empty list and a note.
  if (!plan) {
    return Json{{"checkpoints", std::move(rows)},
                {"note", "Install plan is not present, so Phase 3 checkpoint status is unavailable."}};
  }
  // The provisioner is rooted at setup_root/phase3, and statuses are looked up by the plan's draft
  // fingerprint.
  const provisioner::Provisioner provisioner(provisioner::ProvisionerPaths(stdfs::path(setup_root) / "phase3"));
  auto statuses = provisioner.checkpoint_statuses_for_draft_fingerprint(plan->draft_fingerprint);
  if (!statuses) {
    return Json{{"checkpoints", std::move(rows)},
                {"note", "Unable to read Phase 3 checkpoints: " + statuses.error().display()}};
  }
  for (const auto& row : *statuses) rows.push_back(*ov::json::to_value(row));
  return Json{{"checkpoints", std::move(rows)}, {"note", nullptr}};
}

Json outbox_summary(const stdfs::path& outbox_path, std::uint64_t now) {
  Json summary{{"newestQueuedAtUnix", nullptr},
               {"newestRetryNotBeforeUnix", nullptr},
               {"note", nullptr},
               {"oldestQueuedAtUnix", nullptr},
               {"oldestRetryNotBeforeUnix", nullptr},
               {"path", outbox_path.string()},
               {"pendingEntryCount", 0u},
               {"pendingKinds", Json::array()},
               {"present", false},
               {"retryingEntryCount", 0u}};
  struct stat st {};
  // stat separates a file that was never written (present false) from one that exists but fails to
  // load (present true, load error as note).
  if (::stat(outbox_path.c_str(), &st) != 0) {
    summary["note"] = "Cloud replay outbox has not been written yet.";
    return summary;
  }
  summary["present"] = true;
  auto outbox = cloud_link::load_cloud_outbox(outbox_path);
  if (!outbox) {
    summary["note"] = "Unable to read cloud replay outbox: " + outbox.error().display();
    return summary;
  }
  const auto& entries = outbox->entries;
  summary["pendingEntryCount"] = static_cast<std::uint64_t>(entries.size());
  if (entries.empty()) {
    summary["note"] = "Cloud replay outbox is empty.";
  } else {
    std::set<std::string> kinds;
    // These seeds for min and max are written out only when there is at least one entry, so they
    // never reach the document.
    std::uint64_t oldest = UINT64_MAX;
    std::uint64_t newest = 0;
    for (const auto& entry : entries) {
      // The set sorts kinds and drops duplicates, so three entries of two kinds give a two-element
      // pendingKinds.
      kinds.emplace(entry.kind());
      const std::uint64_t queued = std::visit([](const auto& e) { return e.queued_at_unix; }, entry.value);
      oldest = std::min(oldest, queued);
      newest = std::max(newest, queued);
    }
    summary["pendingKinds"] = kinds;
    summary["oldestQueuedAtUnix"] = oldest;
    summary["newestQueuedAtUnix"] = newest;
  }
  std::uint64_t retrying = 0;
  std::uint64_t oldest_retry = UINT64_MAX;
  std::uint64_t newest_retry = 0;
  for (const auto& [key, record] : outbox->retry) {
    // Only records whose next attempt lies strictly after now count; due ones are skipped. With
    // now 1000 and records at 900, 1000, 1200 and 1500: count 2, oldest 1200, newest 1500. Runs
    // even with no entries.
    if (record.next_attempt_unix <= now) continue;
    ++retrying;
    oldest_retry = std::min(oldest_retry, record.next_attempt_unix);
    newest_retry = std::max(newest_retry, record.next_attempt_unix);
  }
  summary["retryingEntryCount"] = retrying;
  if (retrying > 0) {
    summary["oldestRetryNotBeforeUnix"] = oldest_retry;
    summary["newestRetryNotBeforeUnix"] = newest_retry;
  }
  return summary;
}

Json cloud_bridge_section(const cloud_link::CloudBridgeState& bridge, Json outbox) {
  return Json{{"claimCode", bridge.claim_code ? Json("<redacted>") : Json(nullptr)},
              {"claimCodePresent", bridge.claim_code.has_value()},
              {"claimState", optional_value(bridge.claim_state)},
              {"deviceId", optional_value(bridge.device_id)},
              {"deviceName", optional_value(bridge.device_name)},
              {"lastError", optional_value(bridge.last_error)},
              {"lastTelemetryAcceptedUnix", optional_value(bridge.last_telemetry_accepted_unix)},
              {"outbox", std::move(outbox)},
              {"registeredAtUnix", optional_value(bridge.registered_at_unix)}};
}

}  // namespace

DResult<std::string> build_support_bundle_artifact(const std::string& history_path,
                                                   const std::string& update_status_path,
                                                   const BootstrapState& bootstrap, const std::string& device_name,
                                                   const provisioner::InstallPlan* install_plan,
                                                   const std::string& setup_root,
                                                   const health::RuntimeHealthSnapshot& snapshot,
                                                   const cloud_link::CloudBridgeState& bridge_state,
                                                   const cloud_messages::CloudRemoteJob& job,
                                                   std::optional<std::uint64_t> now_unix) {
  // Fixed once so generatedAtUnix and the outbox retry cut-off share the same second; a given time
  // makes the output repeatable.
  const std::uint64_t now = now_unix ? *now_unix : now_unix_seconds();
  // The outbox file is looked up in the update state folder derived from the update status path.
  const stdfs::path state_folder = updates::update_state_dir(update_status_path);
  Json document;
  document["schemaVersion"] = 1u;
  document["generatedAtUnix"] = now;
  document["jobId"] = job.id;
  document["device"] = device_section(bootstrap, bridge_state, device_name);
  document["bootstrapState"] = bootstrap_section(bootstrap);
  document["currentHealth"] = *health::snapshot_to_value(snapshot);
  document["recentHealthHistory"] = recent_health_history(history_path);
  document["updateStatus"] = update_status_section(update_status_path);
  document["updateHistory"] = update_history_section(update_status_path);
  document["runtimePlan"] = runtime_plan_section(install_plan, snapshot);
  document["phase3Checkpoints"] = checkpoints_section(install_plan, setup_root);
  document["cloudBridge"] = cloud_bridge_section(bridge_state, outbox_summary(state_folder / "cloud-outbox.json", now));
  try {
    // Two-space indent, ensure_ascii off so non-ASCII stays UTF-8, and the replace handler
    // substitutes invalid UTF-8 rather than throwing; other exceptions become a JSON error without
    // position.
    return document.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return Err(DaemonError(ov::json::JsonError{e.what(), std::nullopt, std::nullopt}));
  }
}

std::string support_bundle_slug(std::string_view device_name) {
  const std::string_view trimmed = trim_unicode_white_space(device_name);
  std::string slug;
  std::string_view rest = trimmed;
  // Decodes one UTF-8 step at a time; an invalid step still advances and emits one dash. "  My
  // Box!  " trims to "My Box!", maps to "my-box-" and ends as "my-box".
  while (!rest.empty()) {
    const Utf8Step step = decode_utf8_step(rest);
    rest.remove_prefix(step.length);
    const char32_t c = step.code_point;
    if (step.valid && c < 0x80 && ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      slug.push_back(static_cast<char>(c));
    } else if (step.valid && c >= 'A' && c <= 'Z') {
      slug.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (step.valid && c == 0x0130) {
      // LATIN CAPITAL LETTER I WITH DOT ABOVE lower-cases to "i" and a combining dot.
      slug += "i-";
    } else if (step.valid && c == 0x212A) {
      // KELVIN SIGN lower-cases to "k".
      slug.push_back('k');
    } else {
      // Every other character lower-cases to a single character outside ASCII.
      slug.push_back('-');
    }
  }
  const auto first = slug.find_first_not_of('-');
  // An empty, all-whitespace or wholly unmappable name leaves only dashes, hence the fallback.
  if (first == std::string::npos) return "ostrel-agent";
  const auto last = slug.find_last_not_of('-');
  // Only outer dashes go; inner runs stay, so "a  b" becomes "a--b".
  return slug.substr(first, last - first + 1);
}

std::string build_support_bundle_file_name(std::string_view device_name) {
  // Reads the wall clock itself, so the seconds here can differ from the bundle's generatedAtUnix.
  return support_bundle_slug(device_name) + "-support-bundle-" + std::to_string(now_unix_seconds()) + ".json";
}

}  // namespace ov::jobs
