// A fake agent-runtime command-line program for tests: a bash script in a temp directory
// that logs each call as "<working directory>|<arguments joined by spaces>" and runs the
// bash fragment of the newest rule whose prefix starts the joined arguments (print a path,
// fail with a message on standard error, print nothing, sleep...). Without a matching rule
// a call prints nothing and exits 0, except for the commands of its session store
// (sessions.txt, "<id>\t<title>" in creation order):
// - `-z <text>` creates a session with a new id of the runtime's form
//   (YYYYMMDD_HHMMSS_<6 hex>) and an empty title, printing nothing;
// - `sessions list [... --limit N]` prints "<id>  <title>" lines, newest first, at most N;
// - `sessions rename <id> <title>` sets the title (unknown id: message on stderr, exit 1).
//
//   FakeOstrel ostrel(dir.path());
//   ostrel.on("config path", "echo /tmp/x/config.yaml; exit 0");
//   ostrel.on("config env-path", "echo broken >&2; exit 3");
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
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
                                "store=\"$dir/sessions.txt\"\n"
                                "touch \"$store\"\n"
                                "if [ \"$1\" = -z ]; then\n"
                                "  n=$(( $(cat \"$dir/counter\" 2>/dev/null || echo 0) + 1 ))\n"
                                "  echo \"$n\" > \"$dir/counter\"\n"
                                "  printf '%s_%06x\\t\\n' \"$(date -u +%Y%m%d_%H%M%S)\" \"$n\" >> \"$store\"\n"
                                "  exit 0\n"
                                "fi\n"
                                "if [ \"$1\" = sessions ] && [ \"$2\" = list ]; then\n"
                                "  limit=1000000\n"
                                "  shift 2\n"
                                "  while [ $# -gt 0 ]; do\n"
                                "    if [ \"$1\" = --limit ]; then limit=$2; shift; fi\n"
                                "    shift\n"
                                "  done\n"
                                "  tac \"$store\" | head -n \"$limit\" | while IFS=$'\\t' read -r id title; do\n"
                                "    printf '%s  %s\\n' \"$id\" \"$title\"\n"
                                "  done\n"
                                "  exit 0\n"
                                "fi\n"
                                "if [ \"$1\" = sessions ] && [ \"$2\" = rename ]; then\n"
                                "  if ! cut -f1 \"$store\" | grep -qxF -- \"$3\"; then\n"
                                "    echo \"no session named $3\" >&2\n"
                                "    exit 1\n"
                                "  fi\n"
                                "  while IFS=$'\\t' read -r id title; do\n"
                                "    if [ \"$id\" = \"$3\" ]; then title=$4; fi\n"
                                "    printf '%s\\t%s\\n' \"$id\" \"$title\"\n"
                                "  done < \"$store\" > \"$store.new\"\n"
                                "  mv \"$store.new\" \"$store\"\n"
                                "  exit 0\n"
                                "fi\n"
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

  // The session store, oldest first: (id, title).
  std::vector<std::pair<std::string, std::string>> sessions() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::ifstream in(dir_ / "sessions.txt");
    for (std::string line; std::getline(in, line);) {
      const auto tab = line.find('\t');
      out.emplace_back(line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1));
    }
    return out;
  }
  void add_session(const std::string& id, const std::string& title = "") const {
    std::ofstream(dir_ / "sessions.txt", std::ios::app) << id << '\t' << title << '\n';
  }

  // `text` as one bash word.
  static std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
      if (c == '\'') {
        out += "'\\''";
      } else {
        out += c;
      }
    }
    return out + "'";
  }
  // A fragment that prints `text` exactly on standard output.
  static std::string prints(std::string_view text) { return "printf '%s' " + quoted(text); }
  // The runtime's chat output: its banner, the answer lines and the closing session lines.
  static std::string chat_reply(std::string_view answer, std::string_view session_id) {
    std::string text =
        "\u256D\u2500 Ostrel Agent v1.4.2 \u2500\u256E\n"
        "\u2502 Available Tools: 12 \u2502\n"
        "\u2570\u2500\u2500\u2500\u256F\n"
        "Query: hello\n"
        "\u2500\u2500\u2500\u2500\n";
    text += answer;
    text += "\n\nResume this session with:\n  ostrel --resume ";
    text += session_id;
    text += "\nSession: ";
    text += session_id;
    text += "\nDuration: 2s\nMessages: 2\n";
    return prints(text);
  }

 private:
  std::filesystem::path dir_;
};

}  // namespace ov::test
