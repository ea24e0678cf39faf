/*
 * Tests ProvisionerPaths, which derives every setup and runtime path from one phase-3 directory,
 * given directly or built by from_setup_root from a setup root. The setup root is the phase-3
 * directory's parent, and the runtime tree sits under setup root/runtime/ostrel. The accessors
 * only compose paths: building the object touches nothing on disk, so the paths are valid to
 * compute before any folder exists.
 */
#include "provisioner/paths.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ov::provisioner {
namespace {

using std::filesystem::path;

TEST(ProvisionerPathsTest, DefaultLayout) {
  auto p = ProvisionerPaths::from_setup_root("/var/lib/yelt-ostrel/setup");
  const std::string root = "/var/lib/yelt-ostrel/setup";
  const std::string rt = root + "/runtime/ostrel";
  // Each row pairs an accessor with its expected text. Comparing string() rather than path objects
  // also pins separators and any trailing slash.
  const std::vector<std::pair<path, std::string>> table = {
      {p.setup_root(), root},
      {p.phase3_dir(), root + "/phase3"},
      {p.install_plan_path(), root + "/phase3/install-plan.json"},
      {p.install_secrets_path(), root + "/phase3/install-secrets.json"},
      {p.install_secrets_key_path(), root + "/phase3/install-secrets.key"},
      {p.checkpoints_path(), root + "/phase3/checkpoints.json"},
      {p.ostrel_config_preview_path(), root + "/phase3/ostrel-config-preview.json"},
      {p.runtime_repair_state_path(), root + "/phase3/runtime-repair-state.json"},
      {p.runtime_dir(), rt},
      {p.runtime_config_dir(), rt + "/config"},
      {p.runtime_data_dir(), rt + "/data"},
      {p.runtime_logs_dir(), rt + "/logs"},
      {p.runtime_secrets_dir(), rt + "/secrets"},
      {p.generated_config_path(), rt + "/config/generated-config.json"},
      {p.install_context_path(), rt + "/config/install-context.json"},
      {p.install_receipt_path(), rt + "/config/install-receipt.json"},
      {p.install_verification_path(), rt + "/config/install-verification.json"},
      {p.provider_validation_path(), rt + "/config/provider-validation.json"},
      {p.gateway_validation_path(), rt + "/config/gateway-validation.json"},
      {p.runtime_env_path(), rt + "/data/.env"},
      {p.runtime_config_yaml_path(), rt + "/data/config.yaml"},
      {p.runtime_ostrel_home_dir(), rt + "/data"},
      {p.runtime_install_dir(), rt + "/ostrel-agent"},
      {p.runtime_local_bin_dir(), rt + "/.local/bin"},
  };
  // The row index in the failure message locates the failing row. runtime_ostrel_home_dir and
  // runtime_data_dir name the same folder, so files such as .env sit in the runtime home.
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(table[i].first.string(), table[i].second) << "row " << i;
  }
}

TEST(ProvisionerPathsTest, EdgeCasesOfTheSetupRoot) {
  struct Case {
    path phase3;
    std::string setup_root;
    std::string runtime_dir;
    std::string checkpoints;
  };
  // Each case gives a phase-3 directory and the setup root, runtime folder and checkpoints file
  // derived from it. A trailing separator is dropped before the parent is taken, so
  // "/srv/setup/phase3/" still gives "/srv/setup".
  const std::vector<Case> cases = {
      {"/var/lib/yelt-ostrel/setup/phase3", "/var/lib/yelt-ostrel/setup",
       "/var/lib/yelt-ostrel/setup/runtime/ostrel", "/var/lib/yelt-ostrel/setup/phase3/checkpoints.json"},
      // A trailing separator on the setup root or on the phase-3 directory changes nothing.
      {path("/var/lib/yelt-ostrel/setup/") / "phase3", "/var/lib/yelt-ostrel/setup",
       "/var/lib/yelt-ostrel/setup/runtime/ostrel", "/var/lib/yelt-ostrel/setup/phase3/checkpoints.json"},
      {"/srv/setup/phase3/", "/srv/setup", "/srv/setup/runtime/ostrel", "/srv/setup/phase3/checkpoints.json"},
      // No parent: the path is its own setup root.
      {"/", "/", "/runtime/ostrel", "/checkpoints.json"},
      // Relative stays relative.
      {"setup/phase3", "setup", "setup/runtime/ostrel", "setup/phase3/checkpoints.json"},
      {"phase3", "", "runtime/ostrel", "phase3/checkpoints.json"},
  };
  for (const auto& c : cases) {
    // Built straight from the phase-3 directory, the same kind of input that from_setup_root
    // produces by appending "phase3".
    ProvisionerPaths p(c.phase3);
    EXPECT_EQ(p.setup_root().string(), c.setup_root) << c.phase3;
    EXPECT_EQ(p.runtime_dir().string(), c.runtime_dir) << c.phase3;
    // For "/" and "phase3" the setup root is the path itself or empty, so checkpoints.json lands
    // beside the phase-3 text rather than inside a separate folder.
    EXPECT_EQ(p.checkpoints_path().string(), c.checkpoints) << c.phase3;
    // phase3_dir compares equal to the input as given, even where the derived paths drop its
    // trailing slash.
    EXPECT_EQ(p.phase3_dir(), c.phase3);
  }
  // from_setup_root drops a trailing separator on the root as well.
  EXPECT_EQ(ProvisionerPaths::from_setup_root("/var/lib/yelt-ostrel/setup/").setup_root().string(),
            "/var/lib/yelt-ostrel/setup");
}

TEST(ProvisionerPathsTest, BuildingTouchesNothing) {
  ov::test::TempDir dir;
  auto root = dir.path() / "not" / "there";
  auto p = ProvisionerPaths::from_setup_root(root);
  EXPECT_EQ(p.setup_root(), root);
  // Neither the root nor any of its missing parents is created.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "not"));
}

}  // namespace
}  // namespace ov::provisioner
