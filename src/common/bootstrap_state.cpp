#include "common/bootstrap_state.hpp"

#include <sys/stat.h>

#include "common/fs.hpp"

namespace ov {

std::string_view provisioning_stage_text(ProvisioningStage stage) { return json::enum_text(stage); }

std::filesystem::path default_state_path() { return "/var/lib/yelt-ostrel/bootstrap-state.json"; }

Result<std::optional<BootstrapState>, DeviceError> load_state(const std::filesystem::path& path) {
  // Metadata that cannot be read, for whatever reason, means there is no state.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::optional<BootstrapState>{};

  auto text = fs::read_file(path);
  if (!text) return Err(DeviceError(std::move(text).error()));
  if (!json::is_valid_utf8(text.value())) {
    return Err(DeviceError(IoError::other("stream did not contain valid UTF-8")));
  }
  auto state = json::from_text<BootstrapState>(text.value());
  if (!state) return Err(DeviceError(std::move(state).error()));
  return std::optional<BootstrapState>(std::move(state).value());
}

}  // namespace ov
