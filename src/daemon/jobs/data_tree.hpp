// Writing under the application data root. The root lies in the agent runtime's home,
// which that user can write, while the daemon writes as root: below the base folder every
// folder is created with mkdirat and opened without following links, and every file is
// created or truncated in its folder's descriptor without following a link. A link below
// the base is an I/O error and nothing is written through it. Owners stay unchanged.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "daemon/core/error.hpp"

namespace ov::jobs {

// A folder named as the base (opened as given, links followed) and the part below it.
struct DataFolder {
  std::filesystem::path base;
  std::filesystem::path below;
  std::filesystem::path path() const { return below.empty() ? base : base / below; }
  DataFolder child(const std::filesystem::path& name) const { return {base, below / name}; }
};

class DataTreeWriter {
 public:
  explicit DataTreeWriter(DataFolder folder) : folder_(std::move(folder)) {}
  ~DataTreeWriter();
  DataTreeWriter(const DataTreeWriter&) = delete;
  DataTreeWriter& operator=(const DataTreeWriter&) = delete;

  // Creates `rel` (relative to the folder) and its missing parents, mode 0777 before the umask.
  DResult<void> make_dirs(const std::filesystem::path& rel);
  // Creates or truncates the file `rel` (mode 0666 before the umask) and writes `text`;
  // missing parent folders are created.
  DResult<void> write_file(const std::filesystem::path& rel, std::string_view text);

 private:
  DResult<int> open_dir(const std::filesystem::path& below_base);

  DataFolder folder_;
  std::map<std::string, int> open_;  // folders opened so far, by their path below the base
};

}  // namespace ov::jobs
