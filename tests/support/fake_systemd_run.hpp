// A fake transient-unit starter for tests: a bash script in a temp directory that records
// each invocation's arguments (one per line, then a line holding only "\x1e") in calls.log
// and then runs the bash fragment set with `on` or `fail`, if any. Without one it prints a
// line naming the unit and succeeds.
#pragma once

#include <filesystem>
#include <fstream>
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
