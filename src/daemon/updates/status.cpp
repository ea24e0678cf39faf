#include "daemon/updates/status.hpp"

#include "common/json/record_file.hpp"

namespace ov::updates {

DResult<std::optional<UpdateStatus>> load_update_status(const std::filesystem::path& path) {
  OV_ASSIGN_OR_RETURN(auto status, (json::load_record_file<UpdateStatus, DaemonError>(path)));
  if (status) status->version = 1;
  return status;
}

}  // namespace ov::updates
