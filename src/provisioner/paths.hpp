// ProvisionerPaths: where the managed agent runtime and its provisioning state live, derived
// purely lexically from the phase-3 directory (normally <setup root>/phase3). Building it
// touches no file, resolves no link and cannot fail. The parent is taken by dropping the
// last component, so a trailing separator changes nothing; a path without a parent ("/")
// is its own setup root. Relative inputs give relative paths throughout.
#pragma once

#include <filesystem>
#include <optional>

namespace ov::provisioner {

// The path without its last component (trailing separators ignored); none for "/" and for
// the empty path. A single relative component has the empty path as its parent.
std::optional<std::filesystem::path> lexical_parent(const std::filesystem::path& p);

class ProvisionerPaths {
 public:
  using path = std::filesystem::path;

  explicit ProvisionerPaths(path phase3_dir);
  // The same as ProvisionerPaths(setup_root / "phase3").
  static ProvisionerPaths from_setup_root(const path& setup_root);

  const path& setup_root() const { return setup_root_; }
  const path& phase3_dir() const { return phase3_dir_; }
  const path& install_plan_path() const { return install_plan_path_; }
  const path& install_secrets_path() const { return install_secrets_path_; }
  const path& install_secrets_key_path() const { return install_secrets_key_path_; }
  const path& checkpoints_path() const { return checkpoints_path_; }
  const path& ostrel_config_preview_path() const { return ostrel_config_preview_path_; }
  const path& runtime_repair_state_path() const { return runtime_repair_state_path_; }
  const path& runtime_dir() const { return runtime_dir_; }
  const path& runtime_config_dir() const { return runtime_config_dir_; }
  const path& runtime_data_dir() const { return runtime_data_dir_; }
  const path& runtime_logs_dir() const { return runtime_logs_dir_; }
  const path& runtime_secrets_dir() const { return runtime_secrets_dir_; }
  const path& generated_config_path() const { return generated_config_path_; }
  const path& install_context_path() const { return install_context_path_; }
  const path& install_receipt_path() const { return install_receipt_path_; }
  const path& install_verification_path() const { return install_verification_path_; }
  const path& provider_validation_path() const { return provider_validation_path_; }
  const path& gateway_validation_path() const { return gateway_validation_path_; }

  // Derived on request.
  path runtime_env_path() const;          // runtime home + ".env"
  path runtime_config_yaml_path() const;  // runtime home + "config.yaml"
  path runtime_ostrel_home_dir() const;   // the runtime home (runtime_data_dir)
  path runtime_install_dir() const;       // runtime_dir + "ostrel-agent"
  path runtime_local_bin_dir() const;     // runtime_dir + ".local" + "bin"

 private:
  path setup_root_;
  path phase3_dir_;
  path install_plan_path_;
  path install_secrets_path_;
  path install_secrets_key_path_;
  path checkpoints_path_;
  path ostrel_config_preview_path_;
  path runtime_repair_state_path_;
  path runtime_dir_;
  path runtime_config_dir_;
  path runtime_data_dir_;
  path runtime_logs_dir_;
  path runtime_secrets_dir_;
  path generated_config_path_;
  path install_context_path_;
  path install_receipt_path_;
  path install_verification_path_;
  path provider_validation_path_;
  path gateway_validation_path_;
};

}  // namespace ov::provisioner
