// A fake agent-runtime command-line program for tests: a bash script in a temp directory
// that logs each call as "<working directory>|<arguments joined by spaces>" and runs the
// bash fragment of the newest rule whose prefix starts the joined arguments (print a path,
// fail with a message on standard error, print nothing, sleep...). Without a matching rule
// a call prints nothing and exits 0.
//
//   FakeOstrel ostrel(dir.path());
//   ostrel.on("config path", "echo /tmp/x/config.yaml; exit 0");
//   ostrel.on("config env-path", "echo broken >&2; exit 3");
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace ov::test {

class FakeOstrel {
 public:
  explicit FakeOstrel(const std::filesystem::path& dir) : dir_(dir / "fake-ostrel") {
    std::filesystem::create_directories(dir_ / "rules");
    std::ofstream(program()) << "#!/bin/bash\n"
                                "dir='" << dir_.string() << "'\n"
                                "args=\"$*\"\n"
                                "printf '%s|%s\\n' \"$PWD\" \"$args\" >> \"$dir/calls.log\"\n"
                                "n=$(cat \"$dir/rules/count\" 2>/dev/null || echo 0)\n"
                                "for ((i = n; i >= 1; i--)); do\n"
                                "  prefix=$(cat \"$dir/rules/$i.prefix\")\n"
                                "  if [[ \"$args\" == \"$prefix\"* ]]; then source \"$dir/rules/$i.sh\"; exit 0; fi\n"
                                "done\n"
                                "exit 0\n";
    ::chmod(program().c_str(), 0755);
  }

  std::string program() const { return (dir_ / "ostrel").string(); }
  const std::filesystem::path& dir() const { return dir_; }

  // Runs `bash_fragment` for calls whose arguments, joined by single spaces, start with
  // `args_prefix`; the newest matching rule wins. A fragment should end with an exit.
  void on(const std::string& args_prefix, const std::string& bash_fragment) const {
    int n = 0;
    std::ifstream(dir_ / "rules" / "count") >> n;
    ++n;
    std::ofstream(dir_ / "rules" / (std::to_string(n) + ".prefix")) << args_prefix;
    std::ofstream(dir_ / "rules" / (std::to_string(n) + ".sh")) << bash_fragment << "\n";
    std::ofstream(dir_ / "rules" / "count") << n;
  }

  // Each call as "<cwd>|<args joined by spaces>", in call order.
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
