// Small helpers of the targets: the property check, and for targets whose parser reads a
// file, a private folder made once per process, removed at exit, and a whole-file write.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace ov::fuzz {

// A property of the target: when it fails, its place is printed before the abort.
inline void check(bool ok, const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  if (ok) return;
  std::fprintf(stderr, "property failed at %s:%d\n", file, line);
  std::abort();
}

// A folder of its own under /tmp (canonical), removed with its content when the run ends.
inline const std::filesystem::path& scratch_dir() {
  static char name[] = "/tmp/ov-fuzz-XXXXXX";
  static const std::filesystem::path dir = [] {
    check(::mkdtemp(name) != nullptr);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(name, ec);
    });
    return std::filesystem::canonical(name);
  }();
  return dir;
}

inline void write_whole(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  check(fd >= 0);
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace ov::fuzz
