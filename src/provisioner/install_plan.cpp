/*
 * Loads the install plan from the phase3 directory under a setup root; parsing and error mapping
 * are left to the JSON record reader.
 */
#include "provisioner/install_plan.hpp"

#include "provisioner/json_file.hpp"
#include "provisioner/paths.hpp"

namespace ov::provisioner {

PResult<std::optional<InstallPlan>> load_install_plan(const std::filesystem::path& setup_root) {
  return read_json_record_if_present<InstallPlan>(ProvisionerPaths::from_setup_root(setup_root).install_plan_path());
}

}  // namespace ov::provisioner
