// The agent runtime's config.yaml: the daemon sets the model selection and the custom
// providers, and reads back the model selection and the runtime's provider catalog.
// Everything else in the file belongs to the runtime and keeps its content: keys, values,
// tags, quoting (a quoted scalar stays quoted; text the daemon writes is quoted whenever it
// would otherwise read back as a number, boolean or null) and shared nodes (anchors and
// aliases). Comments and layout are not kept.
//
// Mapping edits: setting an existing key replaces its value in place, a new key is appended,
// removing a key moves the mapping's last entry into its place.
//
// The file is replaced whole: the new text goes to "config.tmp" beside it, which takes the
// file's mode, owner and group, is flushed and renamed over it, so a reader or a kill at any
// moment sees the old text or the new one. A missing file is made the same way with the
// mode a plain create gives it (0666 less the umask); the folder is never created. When
// something other than a regular file stands there, the file is rewritten in place instead,
// and a link is never followed. More than one document, or a key repeated in one mapping,
// is a parse error. All errors are ProvisionerError messages naming the file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <yaml-cpp/yaml.h>

#include "provisioner/error.hpp"

namespace ov::provisioner {

struct RuntimeModelSelection {
  std::string provider;
  std::optional<std::string> default_model;
};

struct RuntimeCustomProviderConfig {
  std::string name;
  std::string base_url;
  std::optional<std::string> default_model;
  std::optional<std::string> key_env;
  std::optional<std::string> api_mode;
};

struct RuntimeProviderCatalogSnapshotEntry {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> api;
  std::optional<std::string> default_model;
  std::vector<std::string> models;

  bool operator==(const RuntimeProviderCatalogSnapshotEntry&) const = default;
};

struct RuntimeProviderCatalogSnapshot {
  std::optional<std::string> provider;
  std::optional<std::string> default_model;
  std::optional<std::string> base_url;
  std::vector<RuntimeProviderCatalogSnapshotEntry> providers;

  bool operator==(const RuntimeProviderCatalogSnapshot&) const = default;
};

// The document's root mapping; an empty mapping when the file is missing or blank.
PResult<YAML::Node> read_runtime_config_root(const std::filesystem::path& path);
// The same for a text already read; `shown_path` names the file in error texts.
PResult<YAML::Node> parse_runtime_config_text(std::string_view text, std::string_view shown_path);

PResult<void> write_runtime_model_configuration(const std::filesystem::path& path,
                                                const RuntimeModelSelection& selection,
                                                const std::vector<RuntimeCustomProviderConfig>& custom_providers);

PResult<RuntimeProviderCatalogSnapshot> read_runtime_provider_catalog_snapshot(const std::filesystem::path& path);

// Sets `key` of `mapping` to the text (a new scalar), in place or appended.
void insert_yaml_string(YAML::Node& mapping, std::string_view key, std::string_view text);
// The trimmed-text rule: a string (a quoted scalar, or a plain one that is not true/false)
// or a number, trimmed of Unicode white space; empty, null, booleans, collections and
// scalars with a foreign tag read as absent.
std::optional<std::string> yaml_value_as_trimmed_string(const YAML::Node& value);
// Looks `key` up in `mapping` and applies the trimmed-text rule; absent when missing.
std::optional<std::string> yaml_mapping_string_entry(const YAML::Node& mapping, std::string_view key);
// The mapping written for one custom provider: name, base_url, then the optional keys that
// are non-empty after trimming.
YAML::Node runtime_custom_provider_to_yaml(const RuntimeCustomProviderConfig& provider);

// The YAML text of `root` in block style, keeping tags, quoted scalars and shared nodes;
// the emitter's error text on failure.
Result<std::string, std::string> emit_runtime_config_yaml(const YAML::Node& root);

}  // namespace ov::provisioner
