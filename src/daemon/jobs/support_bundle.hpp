// The support bundle: one JSON document describing the device for support (identity,
// onboarding state, current health and the 8 newest recorded snapshots, update status and
// history, the install plan in brief with its checkpoints, the cloud link with a summary of
// its replay outbox).
//
// The builder only reads. A missing or broken input never fails it: it is folded into the
// document as null, an empty value or a note. Every object is written with its keys in
// ascending byte order (embedded records too), two-space pretty layout, no final line feed.
// The Wi-Fi SSID and the claim code are replaced by "<redacted>" with a presence flag; the
// credential and the claim token are left out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/bootstrap_state.hpp"
#include "daemon/cloud_link/bridge_state.hpp"
#include "daemon/cloud_messages/remote_job.hpp"
#include "daemon/core/error.hpp"
#include "daemon/health/snapshot.hpp"
#include "provisioner/install_plan.hpp"

namespace ov::jobs {

// The bundle document. `now_unix` (the build time, also the cut-off for retrying outbox
// records) is the wall clock when not given.
DResult<std::string> build_support_bundle_artifact(const std::string& history_path,
                                                   const std::string& update_status_path,
                                                   const BootstrapState& bootstrap, const std::string& device_name,
                                                   const provisioner::InstallPlan* install_plan,
                                                   const std::string& setup_root,
                                                   const health::RuntimeHealthSnapshot& snapshot,
                                                   const cloud_link::CloudBridgeState& bridge_state,
                                                   const cloud_messages::CloudRemoteJob& job,
                                                   std::optional<std::uint64_t> now_unix = std::nullopt);

// The device name trimmed, lower-cased (full Unicode lower-casing), every character but an
// ASCII letter or digit replaced by "-" one for one, "-" trimmed; "ostrel-agent" when empty.
std::string support_bundle_slug(std::string_view device_name);
// "{slug}-support-bundle-{unix seconds}.json"
std::string build_support_bundle_file_name(std::string_view device_name);

}  // namespace ov::jobs
