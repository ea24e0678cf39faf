// Backup and restore of an update's folder by the daemon (backup_existing_directory, then
// restore_backup_directory over the folder's old copy) against `cp -a --sparse=always` of
// the same folder there and back (with the old copy removed first, as the restore removes
// it), in the same run and the same iteration.
//
// The folder holds a 1 GiB sparse file (three 1 MiB data islands at the start, the middle
// and near the end, then a trailing hole), a 64 MiB dense file and a small page. Argument 0
// keeps the backups on the folder's own file system (the kernel copies the data with
// copy_file_range); argument 1 puts them on /dev/shm, where copy_file_range is refused and
// the data goes through the copy's buffer. The page cache is flushed (sync) outside the
// timed phases, so neither side pays for the other's write-back.
//
// Counters (per iteration, in milliseconds): backup_ms, restore_ms, cp_backup_ms,
// cp_restore_ms; cp_fsync_ms = fsync of every file cp wrote, timed after each cp (the
// daemon's copy flushes each file before it returns, cp leaves that to write-back);
// ratio = (backup + restore) / (cp there + cp back), target <= 1.5; ratio_durable = the
// same against cp with that flush;
// rss_growth_MiB = the largest rise of VmHWM over one phase of the daemon's copy, after
// resetting it through /proc/self/clear_refs, target <= 16; backup_alloc_MiB = the disk
// blocks of the daemon's backup (the dense 64 MiB and the islands when holes are kept).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "daemon/core/command.hpp"
#include "daemon/updates/bundle.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr off_t kMiB = 1 << 20;
constexpr off_t kSparseSize = 1024 * kMiB;
constexpr off_t kDenseSize = 64 * kMiB;

void write_at(int fd, off_t offset, off_t length, std::uint64_t seed) {
  std::string bytes(static_cast<std::size_t>(length), '\0');
  std::uint64_t x = seed * 0x9e3779b97f4a7c15ull + 1;
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    std::memcpy(bytes.data() + i, &x, 8);
  }
  if (::pwrite(fd, bytes.data(), bytes.size(), offset) != static_cast<ssize_t>(bytes.size())) {
    throw std::runtime_error("pwrite");
  }
}

stdfs::path make_temp_dir(const stdfs::path& base) {
  std::string templ = (base / "ov-bundle-copy-bench-XXXXXX").string();
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp in " + base.string());
  return templ;
}

// The folder to back up, made once; removed at exit with the rest of the run's files.
struct Fixture {
  stdfs::path dir;
  stdfs::path shm;
  stdfs::path folder;

  Fixture() {
    dir = make_temp_dir(stdfs::temp_directory_path());
    shm = make_temp_dir("/dev/shm");
    folder = dir / "browser";
    stdfs::create_directories(folder / "assets");
    std::ofstream(folder / "index.html") << "<!doctype html><title>setup</title>\n";

    int fd = ::open((folder / "assets" / "model.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    write_at(fd, 0, kMiB, 1);
    write_at(fd, kSparseSize / 2, kMiB, 2);
    write_at(fd, kSparseSize - 8 * kMiB, kMiB, 3);
    if (::ftruncate(fd, kSparseSize) != 0) throw std::runtime_error("ftruncate");
    ::close(fd);

    fd = ::open((folder / "assets" / "app.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (off_t at = 0; at < kDenseSize; at += 8 * kMiB) write_at(fd, at, 8 * kMiB, 10 + static_cast<std::uint64_t>(at));
    ::close(fd);
    ::sync();
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    stdfs::remove_all(shm, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::size_t n = std::strlen(key);
  while (std::getline(in, line)) {
    if (line.compare(0, n, key) == 0) return std::strtol(line.c_str() + n, nullptr, 10);
  }
  return -1;
}

// Runs `body` as one timed phase: seconds taken, and the rise of the peak RSS over it.
template <typename Body>
double phase(Body body, long& rss_growth_kib) {
  ::sync();
  reset_peak_rss();
  const long before = status_kib("VmHWM:");
  const auto t0 = Clock::now();
  body();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  rss_growth_kib = std::max(rss_growth_kib, status_kib("VmHWM:") - before);
  return s;
}

off_t allocated_tree_bytes(const stdfs::path& dir) {
  off_t total = 0;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) total += st.st_blocks * 512;
  }
  return total;
}

void cp_tree(benchmark::State& state, const stdfs::path& from, const stdfs::path& to) {
  auto run = ov::run_command_blocking("cp", {"-a", "--sparse=always", from.string(), to.string()});
  if (!run.success) state.SkipWithError(("cp failed: " + run.text).c_str());
}

// What cp leaves to write-back and the daemon's copy does before it returns: each file
// flushed to disk.
void fsync_tree(const stdfs::path& dir) {
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    const int fd = ::open(e.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) ::fsync(fd), ::close(fd);
  }
}

void BM_BackupAndRestore(benchmark::State& state) {
  Fixture& f = fixture();
  const stdfs::path backup_root = (state.range(0) == 0 ? f.dir : f.shm) / "update-backups";
  const stdfs::path cp_backup = backup_root / "cp-backup";
  const stdfs::path restored = f.dir / "restored";   // the daemon's restore target
  const stdfs::path cp_restored = f.dir / "cp-restored";
  stdfs::create_directories(backup_root);
  // An old tree for each restore to remove first.
  if (auto old = ov::updates::copy_directory_tree(f.folder, restored); !old) {
    state.SkipWithError(old.error().display().c_str());
  }
  cp_tree(state, f.folder, cp_restored);

  double ours_backup = 0, ours_restore = 0, cp_backup_s = 0, cp_restore_s = 0, cp_fsync_s = 0;
  long rss_growth_kib = 0;
  off_t backup_alloc = 0;
  std::uint64_t now = 1700000000;
  for (auto _ : state) {
    long unused_kib = 0;
    stdfs::path backup;
    const double b = phase(
        [&] {
          auto r = ov::updates::backup_existing_directory(f.folder, backup_root, ++now);
          if (!r) return state.SkipWithError(r.error().display().c_str());
          backup = *r;
        },
        rss_growth_kib);
    const double r = phase(
        [&] {
          if (auto done = ov::updates::restore_backup_directory(backup, restored); !done) {
            state.SkipWithError(done.error().display().c_str());
          }
        },
        rss_growth_kib);
    const double cb = phase([&] { cp_tree(state, f.folder, cp_backup); }, unused_kib);
    // Timed on its own, without a sync before it: the flush of what cp just wrote.
    auto t0 = Clock::now();
    fsync_tree(cp_backup);
    const double cbs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cr = phase(
        [&] {
          stdfs::remove_all(cp_restored);
          cp_tree(state, cp_backup, cp_restored);
        },
        unused_kib);
    t0 = Clock::now();
    fsync_tree(cp_restored);
    const double crs = std::chrono::duration<double>(Clock::now() - t0).count();
    state.SetIterationTime(b + r);
    ours_backup += b, ours_restore += r, cp_backup_s += cb, cp_restore_s += cr, cp_fsync_s += cbs + crs;
    backup_alloc = allocated_tree_bytes(backup);
    stdfs::remove_all(backup);
    stdfs::remove_all(cp_backup);
  }
  const auto per_iteration_ms = [&](double s) {
    return benchmark::Counter(s * 1000, benchmark::Counter::kAvgIterations);
  };
  state.counters["backup_ms"] = per_iteration_ms(ours_backup);
  state.counters["restore_ms"] = per_iteration_ms(ours_restore);
  state.counters["cp_backup_ms"] = per_iteration_ms(cp_backup_s);
  state.counters["cp_restore_ms"] = per_iteration_ms(cp_restore_s);
  state.counters["cp_fsync_ms"] = per_iteration_ms(cp_fsync_s);
  state.counters["ratio"] = (ours_backup + ours_restore) / (cp_backup_s + cp_restore_s);
  state.counters["ratio_durable"] = (ours_backup + ours_restore) / (cp_backup_s + cp_restore_s + cp_fsync_s);
  state.counters["rss_growth_MiB"] = static_cast<double>(rss_growth_kib) / 1024.0;
  state.counters["backup_alloc_MiB"] = static_cast<double>(backup_alloc) / kMiB;
  stdfs::remove_all(restored);
  stdfs::remove_all(cp_restored);
  stdfs::remove_all(backup_root);
}

BENCHMARK(BM_BackupAndRestore)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
