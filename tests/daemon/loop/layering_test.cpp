// The daemon's folders depend downwards only. This test reads every source under src/daemon
// and names each include that points the wrong way, with its file and line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace ov::loop {
namespace {

namespace stdfs = std::filesystem;

// One quoted include found in a daemon source, with the file and 1-based line where it appears.
struct Include {
  std::string file;  // relative to src/daemon, with '/' separators
  int line = 0;
  std::string target;  // the quoted path, "daemon/..."
};

// Walks every regular .cpp and .hpp file under daemon_dir and records each #include that has a
// quoted path. Angle-bracket includes contain no '"' and are skipped.
std::vector<Include> daemon_includes(const stdfs::path& daemon_dir) {
  std::vector<Include> out;
  for (const auto& entry : stdfs::recursive_directory_iterator(daemon_dir)) {
    if (!entry.is_regular_file()) continue;
    const auto ext = entry.path().extension();
    if (ext != ".cpp" && ext != ".hpp") continue;
    std::ifstream in(entry.path());
    std::string text;
    int number = 0;
    while (std::getline(in, text)) {
      ++number;
      const auto first = text.find_first_not_of(" \t");
      // Spaces and tabs may come before "#include", but a form such as "# include" does not match
      // and is ignored.
      if (first == std::string::npos || text.compare(first, 8, "#include") != 0) continue;
      const auto open = text.find('"', first);
      if (open == std::string::npos) continue;
      // Only the text between the first two quotes after the directive is kept, so later quotes on
      // the line do not matter.
      const auto close = text.find('"', open + 1);
      if (close == std::string::npos) continue;
      // generic_string gives '/' separators on every platform, which the prefix rules in violation
      // rely on.
      out.push_back({stdfs::relative(entry.path(), daemon_dir).generic_string(), number,
                     text.substr(open + 1, close - open - 1)});
    }
  }
  return out;
}

// rfind starting at position 0 can only match at the very start of s.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// Why this include breaks the layering, or "" when it is allowed.
std::string violation(const Include& inc) {
  // Includes outside daemon/, such as common/fs.hpp, are never violations.
  if (!starts_with(inc.target, "daemon/")) return "";
  // 7 is the length of "daemon/", so the target becomes relative like inc.file. For example,
  // "daemon/loop/work_loop.hpp" becomes "loop/work_loop.hpp".
  const std::string target = inc.target.substr(7);
  // The rules are tried in order and the first match gives the reason.
  if (starts_with(inc.file, "core/") && !starts_with(target, "core/")) return "core depends on no subsystem";
  // Besides main.cpp, files inside loop/ may include loop headers.
  if (starts_with(target, "loop/") && inc.file != "main.cpp" && !starts_with(inc.file, "loop/")) {
    return "only main.cpp includes the loop";
  }
  if (starts_with(inc.file, "updates/") && starts_with(target, "jobs/")) return "updates never includes jobs";
  if ((starts_with(inc.file, "health/") || starts_with(inc.file, "cloud_messages/")) &&
      starts_with(target, "cloud_link/")) {
    return "health and cloud_messages sit below cloud_link";
  }
  return "";
}

TEST(LayeringTest, EveryDaemonIncludePointsDownwards) {
  // The OV_SOURCE_DIR macro gives the source root that src/daemon is found under.
  const auto includes = daemon_includes(stdfs::path(OV_SOURCE_DIR) / "src" / "daemon");
  // Finding no includes at all would mean a wrong path, and the test would otherwise pass
  // vacuously.
  ASSERT_FALSE(includes.empty());
  for (const auto& inc : includes) {
    const std::string why = violation(inc);
    EXPECT_TRUE(why.empty()) << "src/daemon/" << inc.file << ":" << inc.line << " includes \"" << inc.target
                             << "\": " << why;
  }
}

// Checks the rules on hand-made includes, both allowed and forbidden for each rule, without
// depending on the real sources.
TEST(LayeringTest, TheRulesCatchEachWrongDirection) {
  struct Case {
    Include inc;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{"core/config.cpp", 3, "daemon/core/error.hpp"}, true},
      {{"core/config.cpp", 3, "daemon/health/monitor.hpp"}, false},
      {{"core/config.cpp", 3, "common/fs.hpp"}, true},
      {{"main.cpp", 1, "daemon/loop/work_loop.hpp"}, true},
      {{"loop/work_loop.cpp", 1, "daemon/loop/work_loop.hpp"}, true},
      {{"jobs/job_cycle.cpp", 1, "daemon/loop/work_loop.hpp"}, false},
      {{"updates/apply.cpp", 1, "daemon/jobs/job_execution.hpp"}, false},
      {{"jobs/dispatch.cpp", 1, "daemon/updates/handoff.hpp"}, true},
      {{"health/history.cpp", 1, "daemon/cloud_link/outbox.hpp"}, false},
      {{"cloud_messages/telemetry.hpp", 1, "daemon/cloud_link/bridge_state.hpp"}, false},
      {{"cloud_link/sync.cpp", 1, "daemon/health/monitor.hpp"}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(violation(c.inc).empty(), c.allowed) << c.inc.file << " -> " << c.inc.target;
  }
}

}  // namespace
}  // namespace ov::loop
