// File-manager paths come from the cloud. The first byte picks the mode (bit 0: "ostrel" or
// "full") and the resolver (bits 1-2: existing, new, delete); the rest is the path text.
// The home is a small tree in a private folder with links that lead out of it, to "/etc",
// back into it, to nothing and to themselves. What must hold:
//   - a normalised path has no empty, "." or ".." segment, no "\" or NUL, is relative in
//     ostrel mode and absolute in full mode, and normalises to itself (unless it ends in
//     white space, which the first pass trims only at the ends of the whole text);
//   - a resolved path lies inside its root: in ostrel mode inside the canonical home, never
//     the home itself for a new entry or a delete; in full mode outside "/dev", "/proc",
//     "/run" and "/sys";
//   - what resolves in ostrel mode can be opened beneath the root (the entry itself when
//     it exists, else its folder), and a delete target exists.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/text.hpp"
#include "daemon/shell_files/file_roots.hpp"
#include "fuzz_files.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace ov::shell_files;
using ov::fuzz::check;

const stdfs::path& home() {
  static const stdfs::path h = [] {
    const stdfs::path base = ov::fuzz::scratch_dir() / "roots";
    const stdfs::path h = base / "home";
    stdfs::create_directories(h / "a" / "b");
    stdfs::create_directories(h / ".yelt_me_data" / "Projects");
    stdfs::create_directories(base / "outside");
    ov::fuzz::write_whole(h / "a" / "b" / "file.txt", "x");
    ov::fuzz::write_whole(base / "outside" / "secret", "s");
    stdfs::create_directory_symlink("../outside", h / "link-out");
    stdfs::create_directory_symlink("/etc", h / "link-abs");
    stdfs::create_directory_symlink("..", h / "a" / "up");
    stdfs::create_directory_symlink("../../../outside", h / "a" / "b" / "deep-out");
    stdfs::create_symlink("loop", h / "a" / "loop");
    stdfs::create_symlink("nowhere", h / "dangling");
    stdfs::create_symlink("b/file.txt", h / "a" / "file-link");
    return stdfs::canonical(h);
  }();
  return h;
}

bool inside(const stdfs::path& root, const stdfs::path& p) { return ensure_path_inside_root(root, p).ok(); }

void check_normalised(DeviceFileMode mode, std::string_view text) {
  auto n = normalize_device_file_path(mode, text);
  if (!n) return;
  const std::string& p = n.value();
  check(p.find('\0') == std::string::npos && p.find('\\') == std::string::npos);
  if (mode == DeviceFileMode::full) {
    check(!p.empty() && p[0] == '/');
  } else {
    check(p.empty() || p[0] != '/');
  }
  std::string_view rest(p);
  if (!rest.empty() && rest[0] == '/') rest.remove_prefix(1);
  while (!rest.empty()) {
    const auto slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    check(!segment.empty() && segment != "." && segment != "..");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
    check(!rest.empty());
  }
  // The text is trimmed before it is cut, so a last segment that ends in white space is
  // kept as it is but would not survive a second pass.
  if (ov::trim_unicode_white_space(p) != p) return;
  auto again = normalize_device_file_path(mode, p);
  check(again && again.value() == p);
}

void check_full(int op, std::string_view text) {
  if (op == 0) {
    auto t = resolve_existing_device_file("full", text, home());
    if (t) check(t->root == "/" && reject_restricted_full_filesystem_path(t->path, true).ok());
  } else {
    auto t = op == 1 ? resolve_new_device_file("full", text, home()) : resolve_device_file_for_delete("full", text, home());
    if (!t) return;
    check(t->path != "/" && reject_restricted_full_filesystem_path(t->path, false).ok());
    check(reject_restricted_full_filesystem_path(t->path.parent_path(), true).ok());
  }
}

void check_ostrel(int op, std::string_view text) {
  if (op == 0) {
    auto t = resolve_existing_device_file("ostrel", text, home());
    if (!t) return;
    check(t->root == home() && inside(home(), t->path));
    check(open_target(t.value(), O_PATH).ok());
    return;
  }
  auto t = op == 1 ? resolve_new_device_file("ostrel", text, home()) : resolve_device_file_for_delete("ostrel", text, home());
  if (!t) return;
  check(t->root == home() && t->path != home() && inside(home(), t->path));
  check(inside(home(), stdfs::canonical(t->path.parent_path())));
  check(open_target_parent(t.value()).ok());
  if (op == 2) {
    struct stat st {};
    check(::lstat(t->path.c_str(), &st) == 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool full = data[0] & 1;
  const int op = (data[0] >> 1) % 3;
  const DeviceFileMode mode = full ? DeviceFileMode::full : DeviceFileMode::ostrel;

  check_normalised(mode, text);
  (void)normalize_device_file_mode(text);
  if (auto named = validate_device_file_name(text); named) {
    check(text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos);
  }
  if (auto parent = device_file_parent_path(full ? "full" : "ostrel", text)) {
    auto n = normalize_device_file_path(mode, text);
    check(n && n->compare(0, parent->size(), parent.value()) == 0);
  }
  if (full) {
    check_full(op, text);
  } else {
    check_ostrel(op, text);
  }
  return 0;
}
