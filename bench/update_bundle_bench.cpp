// Unpacking a setup UI bundle: a generated 64 MiB, 2,000-file gzip bundle unpacked by
// extract_setup_ui_artifact against `tar -xzf` of the same file, in the same run. Each side
// runs five times into a fresh directory; the best time counts. Prints both throughputs (MiB of
// unpacked content per second) and their ratio.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "daemon/updates/bundle.hpp"
#include "support/tar_archive.hpp"

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each file gets kTotalBytes / kFiles bytes: 67,108,864 / 2,000 is 33,554 after integer division.
constexpr std::size_t kFiles = 2000;
constexpr std::size_t kTotalBytes = 64u << 20;

// Text-like content that gzip shrinks to about half.
std::string file_content(std::size_t size, std::uint64_t seed) {
  // The string holds seventeen characters, the newline included; x % 17 picks one of them and
  // never reaches the terminating null at index 17.
  static constexpr char kAlphabet[] = "etaoinshrdlu cmf\n";
  std::string out(size, ' ');
  // Adding one keeps the xorshift state nonzero for seed 0; a zero state would stay zero and
  // produce a file of one repeated character.
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : out) {
    // A xorshift step with shifts 13, 7 and 17; each character is taken from the new state.
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = kAlphabet[x % 17];
  }
  return out;
}

// Creating and removing each run's directory stays outside the timed span, so only body is
// measured; the smallest time of all the runs is returned.
double best_seconds(int runs, const std::function<void(const stdfs::path&)>& body, const stdfs::path& base) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const stdfs::path dir = base / ("run-" + std::to_string(i));
    stdfs::create_directories(dir);
    const auto start = Clock::now();
    body(dir);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    best = std::min(best, s);
    stdfs::remove_all(dir);
  }
  return best;
}

}  // namespace

int main() {
  const char* tmp = std::getenv("TMPDIR");
  // Falls back to /tmp when TMPDIR is unset or empty; mkdtemp below fills in the six X characters
  // in place.
  std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/ov-bundle-bench-XXXXXX";
  const stdfs::path base = ::mkdtemp(templ.data());

  std::vector<ov::test::TarEntry> entries{
      ov::test::tar_file("yelt-artifact.json", R"({"component":"setup-ui","version":"9.9.9"})"),
      ov::test::tar_dir("browser")};
  for (std::size_t i = 0; i < kFiles; ++i) {
    // A directory entry opens every block of 100 files, ahead of the first file placed in it, so
    // d0 to d19 hold 100 files each.
    if (i % 100 == 0) entries.push_back(ov::test::tar_dir("browser/d" + std::to_string(i / 100)));
    entries.push_back(ov::test::tar_file("browser/d" + std::to_string(i / 100) + "/f" + std::to_string(i) + ".js",
                                         file_content(kTotalBytes / kFiles, i)));
  }
  const std::string bundle = ov::test::make_tar(entries, true);
  // Drops the 64 MiB of entry content once the bundle exists, so only the bundle's bytes stay in
  // memory during the runs.
  entries.clear();
  const stdfs::path bundle_path = base / "bundle.tar.gz";
  // The copy on disk is for tar; the daemon's extractor gets the same bytes straight from memory.
  std::ofstream(bundle_path, std::ios::binary) << bundle;

  // Names the same component and version as the artifact description packed into the bundle.
  ov::updates::UpdateManifestComponent component;
  component.component = "setup-ui";
  component.latest_version = "9.9.9";
  const double ours = best_seconds(
      5,
      [&](const stdfs::path& dir) {
        auto r = ov::updates::extract_setup_ui_artifact(component, bundle, dir, 1);
        if (!r) {
          std::fprintf(stderr, "extract failed: %s\n", r.error().display().c_str());
          std::exit(1);
        }
      },
      base);
  const double tar = best_seconds(
      5,
      [&](const stdfs::path& dir) {
        const std::string cmd = "tar -xzf '" + bundle_path.string() + "' -C '" + dir.string() + "'";
        if (std::system(cmd.c_str()) != 0) {
          std::fprintf(stderr, "tar failed\n");
          std::exit(1);
        }
      },
      base);
  stdfs::remove_all(base);

  const double mib = static_cast<double>(kTotalBytes) / (1 << 20);
  std::printf("bundle: %zu files, %.0f MiB unpacked, %.1f MiB gzip\n", kFiles, mib,
              static_cast<double>(bundle.size()) / (1 << 20));
  std::printf("extract_setup_ui_artifact: %.3f s  %.1f MiB/s\n", ours, mib / ours);
  std::printf("tar -xzf:                  %.3f s  %.1f MiB/s\n", tar, mib / tar);
  // Dividing tar's time by ours gives our throughput over tar's: 0.5 s for ours and 1.0 s for tar
  // gives 2.00.
  std::printf("ratio (ours / tar throughput): %.2f\n", tar / ours);
  return 0;
}
