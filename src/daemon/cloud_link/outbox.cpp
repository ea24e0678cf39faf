/*
 * Builds entry keys, serialises and loads the cloud outbox. A key joins the variant tag, the
 * device id and, for every kind except telemetry, a job or turn id. Retry records are matched to
 * entries by that key, and loading drops those with no entry.
 */
#include "daemon/cloud_link/outbox.hpp"

#include <set>
#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/json/node.hpp"
#include "common/json/record_file.hpp"

namespace ov::cloud_link {

std::string_view CloudOutboxEntry::kind() const {
  // Each alternative's static json_tag supplies the kind, so no separate table of names is needed.
  return std::visit([](const auto& v) { return std::decay_t<decltype(v)>::json_tag; }, value);
}

const std::string& CloudOutboxEntry::device_id() const {
  return std::visit([](const auto& v) -> const std::string& { return v.device_id; }, value);
}

std::string cloud_outbox_entry_key(const CloudOutboxEntry& entry) {
  std::string key(entry.kind());
  key += ':';
  key += entry.device_id();
  if (auto* job = std::get_if<CloudOutboxEntry::JobStatus>(&entry.value)) {
    key += ':' + job->job_id;
  } else if (auto* bundle = std::get_if<CloudOutboxEntry::SupportBundle>(&entry.value)) {
    // A bundle without a job id ends in a bare colon, as in "support-bundle:dev1:", so all such
    // bundles of one device share a key.
    key += ':' + bundle->request.job_id.value_or("");
  } else if (auto* chunk = std::get_if<CloudOutboxEntry::GatewayTurnChunk>(&entry.value)) {
    key += ':' + chunk->turn_id;
  } else if (auto* done = std::get_if<CloudOutboxEntry::GatewayTurnComplete>(&entry.value)) {
    key += ':' + done->turn_id;
  }
  return key;
}

void drop_orphan_retry_records(CloudOutbox& outbox) {
  std::set<std::string> keys;
  // Duplicate keys collapse in the set; a retry record survives if at least one entry has its key.
  for (const auto& entry : outbox.entries) keys.insert(cloud_outbox_entry_key(entry));
  std::erase_if(outbox.retry, [&](const auto& record) { return !keys.contains(record.first); });
}

std::string write_cloud_outbox_text(const CloudOutbox& outbox) { return json::to_pretty(outbox); }

Result<CloudOutbox, json::JsonError> read_cloud_outbox_text(std::string_view text) {
  OV_ASSIGN_OR_RETURN(json::Node root, json::parse(text));
  return json::from_node<CloudOutbox>(root);
}

DResult<CloudOutbox> load_cloud_outbox(const std::filesystem::path& path) {
  auto text = json::read_utf8_file_if_present(path);
  if (!text) return Err(DaemonError(std::move(text).error()));
  // An absent file gives an empty outbox with version 1.
  if (!text.value()) return CloudOutbox{};
  auto outbox = read_cloud_outbox_text(*text.value());
  if (!outbox) return Err(DaemonError(std::move(outbox).error()));
  // The version is forced to 1 and orphans are dropped only here, not in read_cloud_outbox_text.
  outbox->version = 1;
  drop_orphan_retry_records(*outbox);
  return std::move(outbox).value();
}

DResult<void> save_cloud_outbox(const std::filesystem::path& path, const CloudOutbox& outbox) {
  // Mode 0640, unlike the bridge state file's 0600.
  auto written = fs::write_file_atomic(path, write_cloud_outbox_text(outbox), 0640, "json.tmp");
  if (!written) return Err(DaemonError(std::move(written).error()));
  return Ok();
}

}  // namespace ov::cloud_link
