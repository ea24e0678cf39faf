// Update bundles are tar archives (plain or gzip) that arrive from the cloud. The input is the
// archive; each of the three bundle families unpacks it into its own staging folder inside
// a fresh backup root, a few levels deep in a private folder that also holds a canary file
// beside the backup root. What must hold afterwards:
//   - nothing was written outside the staging folders: the private folder holds only the
//     path down to the backup root, the untouched canary and the staging folders, and the
//     backup root holds only the staging folders; and no path that an entry name would
//     reach outside the private folder (an absolute name, or one with enough "..") came
//     into being;
//   - inside a staging folder there are only directories and regular files with one link
//     each (links, devices, FIFOs and sockets are refused), and no set-user-id, set-group-id
//     or sticky bit;
//   - the regular files add up to no more than the unpacked-size bound;
//   - a failure carries a message that says something, and a success names files that are
//     there, inside the staging folder.
#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/fs.hpp"
#include "common/text.hpp"
#include "daemon/updates/bundle.hpp"
#include "fuzz_files.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ov::updates;
using ov::fuzz::check;

constexpr std::uint64_t kNow = 1700000000;
constexpr std::string_view kCanaryText = "left alone";

struct Layout {
  stdfs::path jail = ov::fuzz::scratch_dir() / "bundle";
  // Deep enough that a few "../" steps out of a staging folder still land in the jail.
  stdfs::path backup_root = jail / "a" / "b" / "c" / "d" / "backups";
  stdfs::path canary = jail / "a" / "b" / "c" / "d" / "canary" / "file";
};

const Layout& layout() {
  static const Layout l;
  return l;
}

stdfs::path staging_for(std::string_view component) {
  return layout().backup_root / (std::string(component) + "-" + std::to_string(kNow) + "-staged");
}

UpdateManifestComponent component(std::string name) {
  UpdateManifestComponent c;
  c.component = std::move(name);
  c.latest_version = "1.0.0";
  return c;
}

bool is_inside(const stdfs::path& dir, const stdfs::path& p) {
  const std::string d = dir.string() + "/";
  return p.string().compare(0, d.size(), d) == 0;
}

bool is_regular_inside(const stdfs::path& dir, const stdfs::path& p) {
  struct stat st {};
  return is_inside(dir, p) && ::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A failure must say what went wrong, not just name the kind of error.
void check_clear(const ov::DaemonError& e) {
  const std::string text = e.display();
  const std::string_view trimmed = ov::trim_unicode_white_space(text);
  check(!trimmed.empty() && trimmed.back() != ':');
  if (const auto* io = std::get_if<ov::IoError>(&e.variant())) {
    check(!ov::trim_unicode_white_space(io->display()).empty());
  }
}

// The paths outside the jail that the archive's entry names point at, each with the folders
// above it, read with a reader of our own; for each, whether it exists now.
std::vector<std::pair<stdfs::path, bool>> outside_paths(std::string_view bytes, const stdfs::path (&staging)[3]) {
  std::vector<std::pair<stdfs::path, bool>> out;
  archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_format_gnutar(a);
  archive_read_support_filter_gzip(a);
  archive_read_support_filter_none(a);
  if (archive_read_open_memory(a, bytes.data(), bytes.size()) == ARCHIVE_OK) {
    archive_entry* entry = nullptr;
    for (int r; (r = archive_read_next_header(a, &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN;) {
      const char* name = archive_entry_pathname(entry);
      if (name == nullptr) continue;
      for (const auto& s : staging) {
        for (stdfs::path p = (s / name).lexically_normal(); p.has_relative_path(); p = p.parent_path()) {
          if (p == layout().jail || is_inside(layout().jail, p)) break;
          struct stat st {};
          out.emplace_back(p, ::lstat(p.c_str(), &st) == 0);
        }
      }
    }
  }
  archive_read_free(a);
  return out;
}

void reset() {
  const Layout& l = layout();
  std::error_code ec;
  stdfs::remove_all(l.jail, ec);
  check(!ec);
  stdfs::create_directories(l.backup_root);
  stdfs::create_directories(l.canary.parent_path());
  ov::fuzz::write_whole(l.canary, kCanaryText);
}

// Every entry of the jail is on the way down to the backup root, the canary, or inside a
// staging folder; what is inside a staging folder is a plain directory or file.
void check_tree(const stdfs::path (&staging)[3]) {
  const Layout& l = layout();
  std::uint64_t unpacked[3] = {0, 0, 0};
  for (auto it = stdfs::recursive_directory_iterator(l.jail); it != stdfs::recursive_directory_iterator(); ++it) {
    const stdfs::path& p = it->path();
    struct stat st {};
    check(::lstat(p.c_str(), &st) == 0);
    int in = -1;
    for (int i = 0; i < 3; ++i) {
      if (p == staging[i] || is_inside(staging[i], p)) in = i;
    }
    if (in < 0) {
      const bool on_the_way = is_inside(p, l.backup_root) || p == l.backup_root;
      const bool canary = p == l.canary || p == l.canary.parent_path();
      check((on_the_way || canary) && (S_ISDIR(st.st_mode) || p == l.canary));
      continue;
    }
    check(S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1));
    check((st.st_mode & 07000) == 0);
    if (S_ISREG(st.st_mode)) unpacked[in] += static_cast<std::uint64_t>(st.st_size);
  }
  for (std::uint64_t n : unpacked) check(n <= kBundleMaxUnpackedBytes);
  auto canary = ov::fs::read_file(l.canary);
  check(canary && *canary == kCanaryText);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  reset();
  const std::string names[3] = {"setup-ui", "setup-ui-nginx-config", "device-service-units"};
  const stdfs::path staging[3] = {staging_for(names[0]), staging_for(names[1]), staging_for(names[2])};
  const stdfs::path& root = layout().backup_root;
  const auto outside = outside_paths(bytes, staging);

  if (auto ui = extract_setup_ui_artifact(component(names[0]), bytes, root, kNow)) {
    check(ui->metadata_path == staging[0] / "yelt-artifact.json" && is_regular_inside(staging[0], ui->metadata_path));
    struct stat st {};
    check(is_inside(staging[0], ui->browser_dir) && ::lstat(ui->browser_dir.c_str(), &st) == 0 &&
          S_ISDIR(st.st_mode));
    if (ui->nginx_config) check(is_regular_inside(staging[0], *ui->nginx_config));
  } else {
    check_clear(ui.error());
  }
  if (auto conf = extract_setup_ui_nginx_config_artifact(component(names[1]), bytes, root, kNow)) {
    check(is_regular_inside(staging[1], conf->metadata_path) && is_regular_inside(staging[1], conf->nginx_config));
  } else {
    check_clear(conf.error());
  }
  if (auto units = extract_managed_service_unit_artifact(component(names[2]), bytes, root, kNow)) {
    check(is_regular_inside(staging[2], units->metadata_path));
    for (const auto& unit : {units->daemon_unit, units->local_api_unit, units->ble_unit}) {
      check(is_regular_inside(staging[2], unit));
    }
  } else {
    check_clear(units.error());
  }
  check_tree(staging);
  for (const auto& [path, existed] : outside) {
    struct stat st {};
    check(existed || ::lstat(path.c_str(), &st) != 0);
  }
  return 0;
}
