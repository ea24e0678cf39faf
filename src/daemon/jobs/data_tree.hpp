// Writing under the application data root. The root lies in the agent runtime's home,
// which that user can write, while the daemon writes as root: below the base folder every
// folder is created with mkdirat and opened without following links, and every file is
// opened in its folder's descriptor without following a link and without blocking, then
// checked to be a regular file with no other hard link before it is truncated and written.
// A link, a FIFO, a socket, a device or a folder in place of a file, or a link or a file in
// place of a folder, is an I/O error that names the path, and nothing is written through
// it. Owners stay unchanged unless the folder written to names one (below).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/fs.hpp"
#include "daemon/core/error.hpp"

namespace ov::jobs {

// A folder named as the base (opened as given, links followed) and the part below it.
struct DataFolder {
  std::filesystem::path base;
  std::filesystem::path below;
  // With an owner, a writer gives this folder, every folder below it that it creates or
  // enters and every file it writes that user and group, by descriptor; the folders above
  // keep theirs.
  std::optional<fs::FileOwner> owner = std::nullopt;

  std::filesystem::path path() const { return below.empty() ? base : base / below; }
  DataFolder child(const std::filesystem::path& name) const { return {base, below / name, owner}; }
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
  // The owner of the folder when a user other than the daemon's own (root, on a device)
  // owns it, else the owner of the base when another user owns that; none when both are
  // the daemon's. Whoever owns either can change what lies below it.
  DResult<std::optional<fs::FileOwner>> foreign_owner();

 private:
  DResult<int> open_dir(const std::filesystem::path& below_base);
  std::string shown(const std::filesystem::path& below_base) const;

  DataFolder folder_;
  std::map<std::string, int> open_;  // folders opened so far, by their path below the base
};

}  // namespace ov::jobs
