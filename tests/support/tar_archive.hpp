// Builds tar archives in memory for tests and benchmarks, with libarchive's writer: regular
// files, directories and, for hostile cases, links, FIFOs and devices; plain or gzip.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ov::test {

struct TarEntry {
  std::string path;
  std::string content;           // regular files
  unsigned mode = 0644;          // permission bits as recorded
  unsigned type = AE_IFREG;      // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFIFO, AE_IFCHR, AE_IFBLK, AE_IFSOCK
  std::string link;              // symlink target (AE_IFLNK), or hard-link target when `hardlink`
  bool hardlink = false;
};

inline TarEntry tar_file(std::string path, std::string content, unsigned mode = 0644) {
  return TarEntry{std::move(path), std::move(content), mode, AE_IFREG, {}, false};
}
inline TarEntry tar_dir(std::string path, unsigned mode = 0755) {
  return TarEntry{std::move(path), {}, mode, AE_IFDIR, {}, false};
}

inline std::string make_tar(const std::vector<TarEntry>& entries, bool gzip) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  archive_write_set_bytes_in_last_block(a, 1);
  // Room for every header (pax ones included), the padded data and the gzip overhead; left
  // uninitialised so that unused room costs no memory.
  std::size_t capacity = 1024 * 1024;
  for (const auto& e : entries) capacity += e.content.size() + e.content.size() / 64 + 1536 + 2 * e.path.size();
  std::unique_ptr<char[]> buffer(new char[capacity]);
  std::size_t used = 0;
  archive_write_open_memory(a, buffer.get(), capacity, &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.mode);
    archive_entry_set_mtime(entry, 1700000000, 0);
    if (e.hardlink) {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_hardlink(entry, e.link.c_str());
      archive_entry_set_size(entry, 0);
    } else {
      archive_entry_set_filetype(entry, e.type);
      if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
      if (e.type == AE_IFCHR || e.type == AE_IFBLK) archive_entry_set_rdev(entry, makedev(1, 3));
      archive_entry_set_size(entry, e.type == AE_IFREG ? static_cast<la_int64_t>(e.content.size()) : 0);
    }
    archive_write_header(a, entry);
    if (!e.hardlink && e.type == AE_IFREG && !e.content.empty()) {
      archive_write_data(a, e.content.data(), e.content.size());
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return std::string(buffer.get(), used);
}

// A bare ustar header for one regular file that claims `size` bytes, with no data after it:
// enough for a reader to see the entry without anyone writing its content.
inline std::string ustar_header_claiming(const std::string& name, unsigned long long size) {
  std::string h(512, '\0');
  std::memcpy(h.data(), name.data(), std::min<std::size_t>(name.size(), 100));
  std::snprintf(h.data() + 100, 8, "%07o", 0644u);
  std::snprintf(h.data() + 108, 8, "%07o", 0u);
  std::snprintf(h.data() + 116, 8, "%07o", 0u);
  std::snprintf(h.data() + 124, 12, "%011llo", size);
  std::snprintf(h.data() + 136, 12, "%011o", 1700000000u);
  h[156] = '0';
  std::memcpy(h.data() + 257, "ustar", 6);
  std::memcpy(h.data() + 263, "00", 2);
  std::memset(h.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h.data() + 148, 8, "%06o", sum);
  h[155] = ' ';
  return h;
}

}  // namespace ov::test
