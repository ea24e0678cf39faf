#include "daemon/cloud_link/outbox.hpp"

#include <set>
#include <sys/stat.h>

#include "common/fs.hpp"
#include "common/json/node.hpp"
#include "common/json/record_file.hpp"

namespace ov::cloud_link {

std::string_view CloudOutboxEntry::kind() const {
  static constexpr std::string_view kKinds[] = {"telemetry", "job-status", "support-bundle", "gateway-turn-chunk",
                                                "gateway-turn-complete"};
  return kKinds[value.index()];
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
  if (!text.value()) return CloudOutbox{};
  auto outbox = read_cloud_outbox_text(*text.value());
  if (!outbox) return Err(DaemonError(std::move(outbox).error()));
  outbox->version = 1;
  drop_orphan_retry_records(*outbox);
  return std::move(outbox).value();
}

DResult<void> save_cloud_outbox(const std::filesystem::path& path, const CloudOutbox& outbox) {
  auto written = fs::write_file_atomic(path, write_cloud_outbox_text(outbox), 0640, "json.tmp");
  if (!written) return Err(DaemonError(std::move(written).error()));
  return Ok();
}

}  // namespace ov::cloud_link

namespace ov::json {
namespace {

using cloud_link::CloudOutboxEntry;

constexpr std::string_view kTags[] = {"telemetry", "job-status", "support-bundle", "gateway-turn-chunk",
                                      "gateway-turn-complete"};

JsonError error_at(const Node& node, std::string message) {
  JsonError e{std::move(message), std::nullopt, std::nullopt};
  if (node.line != 0) {
    e.line = node.line;
    e.column = node.column;
  }
  return e;
}

// Reads the variant that `index` names from `fields` (an object, or an array of the fields).
template <std::size_t I = 0>
Result<void, JsonError> read_variant(std::size_t index, const Node& fields, CloudOutboxEntry& out) {
  if constexpr (I < std::variant_size_v<CloudOutboxEntry::Variant>) {
    if (index != I) return read_variant<I + 1>(index, fields, out);
    using V = std::variant_alternative_t<I, CloudOutboxEntry::Variant>;
    OV_ASSIGN_OR_RETURN(V v, from_node<V>(fields));
    out.value = std::move(v);
    return Ok();
  } else {
    return Ok();
  }
}

Result<std::size_t, JsonError> tag_index(const Node& tag) {
  if (!tag.is_string()) return Err(error_at(tag, detail::msg_invalid_type("a non-string tag", "a string")));
  for (std::size_t i = 0; i < std::size(kTags); ++i) {
    if (kTags[i] == tag.str) return i;
  }
  return Err(error_at(tag, detail::msg_unknown_variant(tag.str, kTags, std::size(kTags))));
}

}  // namespace

Result<void, JsonError> Codec<CloudOutboxEntry>::read_node(const Node& node, CloudOutboxEntry& out) {
  if (node.is_object()) {
    std::size_t kinds = node.count("kind");
    if (kinds == 0) return Err(error_at(node, detail::msg_missing_field("kind")));
    if (kinds > 1) return Err(error_at(node, detail::msg_duplicate_field("kind")));
    OV_ASSIGN_OR_RETURN(std::size_t index, tag_index(*node.find("kind")));
    return read_variant(index, node, out);
  }
  if (node.is_array()) {
    if (node.items.empty()) return Err(error_at(node, detail::msg_invalid_length(0, "struct CloudOutboxEntry")));
    OV_ASSIGN_OR_RETURN(std::size_t index, tag_index(node.items.front()));
    Node fields = node;
    fields.items.erase(fields.items.begin());
    return read_variant(index, fields, out);
  }
  return Err(error_at(node, detail::msg_invalid_type("a value that is neither object nor array", expected())));
}

void Codec<CloudOutboxEntry>::write(Writer& w, const CloudOutboxEntry& entry) {
  w.begin_object();
  w.key("kind");
  w.string(entry.kind());
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        std::apply([&](const auto&... f) { ((w.key(f.key), json::write(w, v.*(f.member))), ...); },
                   RecordTraits<V>::table().fields);
      },
      entry.value);
  w.end_object();
}

}  // namespace ov::json
