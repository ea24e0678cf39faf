// A fake transient-unit starter for tests: a bash script in a temp directory that records
// each invocation's arguments (one per line, then a line holding only "\x1e") in calls.log
// and then runs the bash fragment set with `on` or `fail`, if any. Without one it prints a
// line naming the unit and succeeds. In exec mode it runs the unit's command itself, in the
// background 0.2 s later, as the timer would. With a sequence file set it also appends
// "systemd-run <args>" there, so its calls can be ordered against other fakes' calls.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ov::test {

class FakeSystemdRun {
 public:
  explicit FakeSystemdRun(const std::filesystem::path& dir) : dir_(dir / "fake-systemd-run") {
    std::filesystem::create_directories(dir_);
    std::ofstream(program()) << "#!/bin/bash\n"
                                "dir='" << dir_.string() << "'\n"
                                "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; printf '\\036\\n'; } >> \"$dir/calls.log\"\n"
                                "if [ -f \"$dir/sequence\" ]; then printf 'systemd-run %s\\n' \"$*\" >> \"$(cat \"$dir/sequence\")\"; fi\n"
                                "if [ -f \"$dir/behaviour\" ]; then source \"$dir/behaviour\"; fi\n"
                                "echo \"Running timer as unit: $2.timer\"\n"
                                "exit 0\n";
    ::chmod(program().c_str(), 0755);
  }

  std::string program() const { return (dir_ / "systemd-run").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Sets the bash fragment run after the arguments are recorded; it should end with an exit.
  void on(const std::string& fragment) const { std::ofstream(dir_ / "behaviour") << fragment << "\n"; }
  // Every later call prints `standard_error` there and exits with `status`.
  void fail(const std::string& standard_error, int status = 1) const {
    on("printf '%s\\n' '" + standard_error + "' >&2; exit " + std::to_string(status));
  }

  // Every later call skips the options through "3s" (exporting each "--setenv=NAME=VALUE")
  // and runs the rest as a command in the background after 0.2 s, its output appended to
  // exec.log and its exit status written to exec.status.
  void exec_commands() const {
    on("while [ $# -gt 0 ]; do a=\"$1\"; shift; case \"$a\" in --setenv=*) export \"${a#--setenv=}\";; 3s) break;; esac; done\n"
       "( sleep 0.2; \"$@\"; echo $? > \"$dir/exec.status.tmp\"; mv \"$dir/exec.status.tmp\" \"$dir/exec.status\" ) "
       "</dev/null >>\"$dir/exec.log\" 2>&1 &\n"
       "echo \"Running timer as unit: $2.timer\"; exit 0");
  }
  // The exit status of the command run in exec mode, once it has ended.
  std::optional<int> exec_status() const {
    std::ifstream in(dir_ / "exec.status");
    int status = 0;
    if (in >> status) return status;
    return std::nullopt;
  }
  std::string exec_log() const {
    std::ifstream in(dir_ / "exec.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Appends each later call to the shared file at `path` as "systemd-run <args>".
  void log_sequence_to(const std::filesystem::path& path) const { std::ofstream(dir_ / "sequence") << path.string(); }

  // Each call's arguments, in call order.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::ifstream in(dir_ / "calls.log");
    std::vector<std::string> current;
    for (std::string line; std::getline(in, line);) {
      if (line == "\x1e") {
        out.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(line);
      }
    }
    return out;
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace ov::test
