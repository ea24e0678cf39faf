// A fake service-manager control program for tests: a bash script in a temp directory that
// appends each invocation's arguments to calls.log and then runs the bash fragment set for
// "<verb> <unit>" (exit code and output as the fragment decides). Without a fragment,
// "is-active" prints "active" and every other verb succeeds silently. With a sequence file
// set it also appends "systemctl <args>" there.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ov::test {

class FakeSystemctl {
 public:
  explicit FakeSystemctl(const std::filesystem::path& dir) : dir_(dir / "fake-systemctl") {
    std::filesystem::create_directories(dir_ / "behaviour");
    std::ofstream(program()) << "#!/bin/bash\n"
                                "dir='" << dir_.string() << "'\n"
                                "printf '%s\\n' \"$*\" >> \"$dir/calls.log\"\n"
                                "if [ -f \"$dir/sequence\" ]; then printf 'systemctl %s\\n' \"$*\" >> \"$(cat \"$dir/sequence\")\"; fi\n"
                                "f=\"$dir/behaviour/$1 $2\"\n"
                                "if [ -f \"$f\" ]; then source \"$f\"; fi\n"
                                "if [ \"$1\" = is-active ]; then echo active; fi\n"
                                "exit 0\n";
    ::chmod(program().c_str(), 0755);
  }

  std::string program() const { return (dir_ / "systemctl").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Sets the bash fragment run for "<verb> <unit>"; it should end with an exit.
  void on(const std::string& verb, const std::string& unit, const std::string& fragment) const {
    std::ofstream(dir_ / "behaviour" / (verb + " " + unit)) << fragment << "\n";
  }

  // Appends each later call to the shared file at `path` as "systemctl <args>".
  void log_sequence_to(const std::filesystem::path& path) const { std::ofstream(dir_ / "sequence") << path.string(); }

  // Each call's arguments joined by spaces, in call order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream in(dir_ / "calls.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
  void clear_calls() const { std::filesystem::remove(dir_ / "calls.log"); }

 private:
  std::filesystem::path dir_;
};

}  // namespace ov::test
