/*
 * Computes the provisioner's file layout as plain path arithmetic. lexical_parent finds the setup
 * root from the phase3 directory by string work on the native path. The constructor then derives
 * every other path once, from that root and the phase3 directory. The accessors return stored
 * paths, and a few helpers build more paths on request from runtime_dir_ or runtime_data_dir_.
 */
#include "provisioner/paths.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace ov::provisioner {
namespace {

std::string_view without_trailing_separators(std::string_view s) {
  while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& p) {
  std::string_view s = without_trailing_separators(p.native());
  // The root and the empty path have no parent, so callers get none.
  if (s.empty() || s == "/") return std::nullopt;
  auto slash = s.rfind('/');
  // A single relative component, such as "phase3", has the empty path as its parent.
  if (slash == std::string_view::npos) return std::filesystem::path();
  // Example: "/phase3" has its slash at index 0, so its parent is the root.
  if (slash == 0) return std::filesystem::path("/");
  // Trims again so that "a//b" gives "a", and "//b" gives "/" through the check below.
  std::string_view parent = without_trailing_separators(s.substr(0, slash));
  if (parent == "/") return std::filesystem::path("/");
  return std::filesystem::path(std::string(parent));
}

ProvisionerPaths::ProvisionerPaths(path phase3_dir) : phase3_dir_(std::move(phase3_dir)) {
  // Without a parent ("/" or empty), the phase3 directory itself serves as the setup root, so the
  // runtime paths land beneath it.
  setup_root_ = lexical_parent(phase3_dir_).value_or(phase3_dir_);
  // The runtime tree hangs off the setup root while the state files below stay in the phase3
  // directory; for example, /srv/setup/phase3 gives /srv/setup/runtime/ostrel.
  runtime_dir_ = setup_root_ / "runtime" / "ostrel";
  runtime_config_dir_ = runtime_dir_ / "config";
  install_plan_path_ = phase3_dir_ / "install-plan.json";
  install_secrets_path_ = phase3_dir_ / "install-secrets.json";
  install_secrets_key_path_ = phase3_dir_ / "install-secrets.key";
  checkpoints_path_ = phase3_dir_ / "checkpoints.json";
  ostrel_config_preview_path_ = phase3_dir_ / "ostrel-config-preview.json";
  runtime_repair_state_path_ = phase3_dir_ / "runtime-repair-state.json";
  runtime_data_dir_ = runtime_dir_ / "data";
  runtime_logs_dir_ = runtime_dir_ / "logs";
  runtime_secrets_dir_ = runtime_dir_ / "secrets";
  generated_config_path_ = runtime_config_dir_ / "generated-config.json";
  install_context_path_ = runtime_config_dir_ / "install-context.json";
  install_receipt_path_ = runtime_config_dir_ / "install-receipt.json";
  install_verification_path_ = runtime_config_dir_ / "install-verification.json";
  provider_validation_path_ = runtime_config_dir_ / "provider-validation.json";
  gateway_validation_path_ = runtime_config_dir_ / "gateway-validation.json";
}

ProvisionerPaths ProvisionerPaths::from_setup_root(const path& setup_root) {
  return ProvisionerPaths(setup_root / "phase3");
}

ProvisionerPaths::path ProvisionerPaths::runtime_env_path() const { return runtime_data_dir_ / ".env"; }
ProvisionerPaths::path ProvisionerPaths::runtime_config_yaml_path() const {
  return runtime_data_dir_ / "config.yaml";
}
// The runtime home is the data directory itself, so .env and config.yaml sit directly inside it.
ProvisionerPaths::path ProvisionerPaths::runtime_ostrel_home_dir() const { return runtime_data_dir_; }
ProvisionerPaths::path ProvisionerPaths::runtime_install_dir() const { return runtime_dir_ / "ostrel-agent"; }
ProvisionerPaths::path ProvisionerPaths::runtime_local_bin_dir() const {
  return runtime_dir_ / ".local" / "bin";
}

}  // namespace ov::provisioner
