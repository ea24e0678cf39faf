#include "common/bootstrap_state.hpp"

#include "common/json/record_file.hpp"

namespace ov {

std::string_view provisioning_stage_text(ProvisioningStage stage) { return json::enum_text(stage); }

std::filesystem::path default_state_path() { return "/var/lib/yelt-ostrel/bootstrap-state.json"; }

Result<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path) {
  // Metadata that cannot be read, for whatever reason, means there is no state.
  return json::load_record_file<BootstrapState, DeviceError>(path);
}

}  // namespace ov
