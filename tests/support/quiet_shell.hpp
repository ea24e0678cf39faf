// A browser shell for tests that depends on nothing of whoever runs them. The daemon gives a
// shell the HOME of its own user, so the default /bin/bash would run that user's ~/.bashrc
// (and the system's bash.bashrc) and append to its history. This one is bash reading no
// start-up file (nor a readline init file) and saving no history.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace ov::test {

// Writes the program `dir`/quiet-bash and returns its path. A program rather than a command
// line, because the shell the cloud names is started both under `script` (through
// /bin/sh -c) and, without `script`, directly with "-i".
inline std::string write_quiet_bash(const std::filesystem::path& dir) {
  const std::filesystem::path path = dir / "quiet-bash";
  std::ofstream(path) << "#!/bin/sh\n"
                         "HISTFILE= INPUTRC=/dev/null\n"
                         "export HISTFILE INPUTRC\n"
                         "exec /bin/bash --norc --noprofile \"$@\"\n";
  std::filesystem::permissions(path, std::filesystem::perms(0755));
  return path.string();
}

}  // namespace ov::test
