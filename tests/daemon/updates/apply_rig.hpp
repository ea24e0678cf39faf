// An appliance for apply-run tests, laid out in a temp directory.
#pragma once

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/digest.hpp"
#include "daemon/updates/apply.hpp"
#include "daemon/updates/update_test_files.hpp"
#include "support/fake_systemctl.hpp"
#include "support/fake_systemd_run.hpp"
#include "support/temp_dir.hpp"

namespace ov::updates::test_files {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kNow = 1700000000;
inline const std::string kDevice = "kitchen-pi";

inline std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A program that names itself with `line` when run with "--version".
inline std::string program_text(const std::string& line) { return "#!/bin/bash\necho '" + line + "'\n"; }
// One that passes the staged check but reports `installed_line` once renamed into place.
inline std::string program_changing_once_installed(const std::string& staged_line, const std::string& installed_line) {
  return "#!/bin/bash\ncase \"$0\" in *yelt-update-*) echo '" + staged_line + "';; *) echo '" + installed_line +
         "';; esac\n";
}

// An appliance in a temp directory: programs are bash scripts at version 1.0.0, the service
// manager and transient-unit starter are fakes logging to one sequence file, the manifest is
// a local file listing what the test offers.
struct ApplyRig {
  ov::test::TempDir dir;
  ov::test::FakeSystemctl systemctl{dir.path()};
  ov::test::FakeSystemdRun systemd_run{dir.path()};
  UpdateApplyInputs in;
  stdfs::path sequence = dir.path() / "sequence.log";
  std::vector<std::string> components;

  ApplyRig() {
    const auto& d = dir.path();
    in.systemctl_bin = systemctl.program();
    in.systemd_run_bin = systemd_run.program();
    in.paths = {d / "bin" / "ov-daemon",  d / "bin" / "ov-local-api",    d / "bin" / "ov-ble",
                d / "sbin" / "configure_local_discovery.sh", d / "www" / "browser", d / "nginx" / "setup-ui.conf",
                d / "systemd"};
    in.update_status_path = d / "state" / "update-status.json";
    in.update_manifest_source = (d / "manifest.json").string();
    in.setup_root = d / "setup";
    in.device_name = kDevice;
    in.now_unix = [] { return kNow; };
    in.version_deadline = std::chrono::seconds(10);
    install(in.paths.daemon_binary, "ov-daemon 1.0.0");
    install(in.paths.local_api_binary, "ov-local-api 1.0.0");
    install(in.paths.ble_binary, "ov-ble 1.0.0");
    install(in.paths.local_discovery_helper, "configure-local-discovery 1.0.0");
    systemctl.log_sequence_to(sequence);
    systemd_run.log_sequence_to(sequence);
  }

  static void install(const stdfs::path& path, const std::string& line) {
    write_file(path, program_text(line));
    ::chmod(path.c_str(), 0755);
  }

  // Offers `bytes` as version `version` of `name`; `extra` is appended to the component object.
  void offer(const std::string& name, const std::string& version, const std::string& bytes,
             const std::string& extra = "") {
    const auto artifact = dir.path() / "artifacts" / (std::to_string(components.size()) + ".bin");
    write_file(artifact, bytes);
    components.push_back("{\"component\":" + quoted(name) + ",\"latestVersion\":" + quoted(version) +
                         ",\"artifactUrl\":" + quoted(artifact.string()) + ",\"sha256\":" + quoted(sha256_hex(bytes)) +
                         extra + "}");
  }
  void offer_raw(const std::string& component_json) { components.push_back(component_json); }

  DResult<UpdateApplyOutcome> run() {
    write_manifest();
    return apply_available_updates(in);
  }

  // Writes the manifest of what was offered.
  void write_manifest() const {
    std::string manifest = "{\"components\":[";
    for (std::size_t i = 0; i < components.size(); ++i) manifest += (i ? "," : "") + components[i];
    write_file(dir.path() / "manifest.json", manifest + "]}");
  }

  UpdateStatus status() const { return load_update_status(in.update_status_path).value().value(); }
  UpdateHistoryEntry last_entry() const { return load_update_history(in.update_status_path).value().entries.back(); }
  const UpdateComponentStatus& line(const UpdateStatus& s, const std::string& name) const {
    for (const auto& c : s.components) {
      if (c.component == name) return c;
    }
    throw std::runtime_error("no status line " + name);
  }
  std::vector<std::string> sequence_lines() const {
    std::vector<std::string> out;
    std::ifstream f(sequence);
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
  stdfs::path backups() const { return dir.path() / "state" / "update-backups"; }
};

}  // namespace ov::updates::test_files
