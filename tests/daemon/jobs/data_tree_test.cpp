// Entries planted in the data tree by whoever can write it, met by the two compile jobs.
#include "daemon/jobs/data_tree.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <future>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/jobs/compile_agent.hpp"
#include "daemon/jobs/compile_fixtures.hpp"
#include "daemon/jobs/compile_jobs.hpp"
#include "support/temp_dir.hpp"

namespace ov::jobs {
namespace {

namespace stdfs = std::filesystem;

// These are the kinds of non-plain entries placed where a compile job expects to write; the
// *_for_folder values occupy a path the job needs as a folder.
enum class Plant {
  fifo,              // nobody reads it: a blocking open would wait for ever
  fifo_with_reader,  // someone reads it: the open succeeds
  socket,
  folder,
  link_to_outside,
  dangling_link,
  hard_link_to_outside,
  link_for_folder,
  file_for_folder,
  fifo_for_folder,
};

// rel is joined to root(), so one row names both the entry's place and the job that should stop at
// it.
struct PlantedCase {
  const char* name;
  std::string kind;  // the job
  std::string rel;   // below ".yelt_me_data"
  Plant plant;
  std::string what;  // the end of the error, after the quoted path
};

// dir serves as the Ostrel home holding the data tree, and outside is a separate tree whose victim
// file must come through each run unchanged.
class PlantedEntryTest : public ::testing::Test {
 protected:
  ov::test::TempDir dir;
  ov::test::TempDir outside;

  stdfs::path root() const { return dir.path() / ".yelt_me_data"; }
  stdfs::path victim() const { return outside.path() / "victim.txt"; }

  // Returns a descriptor the test keeps open while the job runs (a FIFO's reader), or -1.
  int plant(const PlantedCase& c) const {
    // Parent folders are created here, so an entry can be placed deep in the tree before the job
    // makes anything itself.
    const stdfs::path at = root() / c.rel;
    stdfs::create_directories(at.parent_path());
    switch (c.plant) {
      case Plant::fifo:
      case Plant::fifo_for_folder:
        EXPECT_EQ(::mkfifo(at.c_str(), 0666), 0);
        return -1;
      case Plant::fifo_with_reader:
        EXPECT_EQ(::mkfifo(at.c_str(), 0666), 0);
        // Opening the read end non-blocking succeeds without a writer, and after that a writer's
        // open no longer blocks; the descriptor is returned so the test can check whether anything
        // was written.
        return ::open(at.c_str(), O_RDONLY | O_NONBLOCK);
      case Plant::socket: {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // sun_path has a fixed size, so the path must fit with room for a terminating NUL; the
        // value-initialized addr supplies that NUL because copy writes at most size minus one
        // bytes.
        EXPECT_LT(at.native().size(), sizeof addr.sun_path);
        at.native().copy(addr.sun_path, sizeof addr.sun_path - 1);
        // Binding creates the socket file at the path; the descriptor is returned so it stays open
        // during the job and is closed afterwards.
        EXPECT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
        return fd;
      }
      case Plant::folder:
        stdfs::create_directory(at);
        return -1;
      case Plant::link_to_outside:
        stdfs::create_symlink(victim(), at);
        return -1;
      case Plant::dangling_link:
        stdfs::create_symlink(outside.path() / "made-through-a-link", at);
        return -1;
      case Plant::hard_link_to_outside:
        // A hard link shares the victim's inode, so it looks like a regular file, and only its
        // link count of 2 gives it away.
        stdfs::create_hard_link(victim(), at);
        return -1;
      case Plant::link_for_folder:
        stdfs::create_directory_symlink(outside.path(), at);
        return -1;
      case Plant::file_for_folder:
        test::write_text(at, "x");
        return -1;
    }
    return -1;
  }

  // The home is set to dir and build verification is skipped; each kind runs with its minimal
  // payload and the fixed argument "pi".
  DResult<CloudJobExecution> run(const std::string& kind) const {
    CompileSettings s;
    s.ostrel_home = dir.path().string();
    s.skip_build_verification = "1";
    if (kind == "compile-agent") return compile_agent(test::compile_job(kind, test::kMinimalAgentPayload), "pi", s);
    return compile_application(test::compile_job(kind, test::kMinimalApplicationPayload), "pi", s);
  }
};

TEST_F(PlantedEntryTest, EveryPlantedEntryFailsTheJobPromptlyWithItsPath) {
  const PlantedCase cases[] = {
      {"fifo for the agent manifest", "compile-agent", "Agents/helper/yelt.agent.json", Plant::fifo,
       "is not a regular file"},
      {"fifo for the project readme", "compile-application", "Projects/tracker/README.md", Plant::fifo,
       "is not a regular file"},
      {"fifo for the compilation log", "compile-application", "Projects/tracker/.yelt/compilation-log.json",
       Plant::fifo, "is not a regular file"},
      {"fifo with a reader", "compile-application", "Projects/tracker/README.md", Plant::fifo_with_reader,
       "is not a regular file"},
      {"socket", "compile-agent", "Agents/helper/SKILL.md", Plant::socket, "is not a regular file"},
      {"folder for a file", "compile-application", "Projects/tracker/frontend/package.json", Plant::folder,
       "is not a regular file"},
      {"link to a file outside", "compile-agent", "Agents/helper/config.yaml", Plant::link_to_outside,
       "is a symbolic link"},
      {"dangling link", "compile-application", "Projects/tracker/backend/Program.cs", Plant::dangling_link,
       "is a symbolic link"},
      {"hard link to a file outside", "compile-application", "Projects/tracker/database/init.sql",
       Plant::hard_link_to_outside, "has more than one hard link"},
      {"link for a folder", "compile-application", "Projects/tracker/frontend", Plant::link_for_folder,
       "is a symbolic link"},
      {"file for a folder", "compile-agent", "Agents/helper/tools", Plant::file_for_folder, "is not a folder"},
      {"fifo for a folder", "compile-application", "Projects/tracker/.yelt", Plant::fifo_for_folder,
       "is not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty home, so entries placed by an earlier row cannot affect the
    // next one.
    stdfs::remove_all(dir.path());
    stdfs::create_directories(dir.path());
    test::write_text(victim(), "precious");
    const int held = plant(c);
    const stdfs::path at = root() / c.rel;

    // The job runs on its own thread, so a blocking open on a FIFO becomes a timed failure instead
    // of a hung test binary.
    auto job = std::async(std::launch::async, [&] { return run(c.kind); });
    int release = -1;
    if (job.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the job blocked on " << at;
      // Opening the read end gives the blocked writer a peer, so its open returns and job.get()
      // below can finish.
      release = ::open(at.c_str(), O_RDONLY | O_NONBLOCK);  // lets a blocked open go on
    }
    const auto out = job.get();
    if (release >= 0) ::close(release);
    if (held >= 0) {
      char byte;
      // read returns 0 when no writer is left and -1 on a socket that was never connected; either
      // result means no byte arrived.
      EXPECT_LE(::read(held, &byte, 1), 0) << "something was written into the planted entry";
      ::close(held);
    }
    ASSERT_FALSE(out);
    // The expected text is "I/O error: '", the full path, "' " and then the row's ending, for
    // example "is a symbolic link".
    EXPECT_EQ(out.error().display(), "I/O error: '" + at.string() + "' " + c.what);
    EXPECT_EQ(test::read_text(victim()), "precious");
    // The count is 2 only in the hard-link row, because the link placed there still exists after
    // the job.
    EXPECT_EQ(stdfs::hard_link_count(victim()), c.plant == Plant::hard_link_to_outside ? 2u : 1u);
    // Neither a file created through the dangling link nor tests or src folders created through
    // the folder link may show up in the outside tree.
    EXPECT_FALSE(stdfs::exists(outside.path() / "made-through-a-link"));
    EXPECT_FALSE(stdfs::exists(outside.path() / "tests"));
    EXPECT_FALSE(stdfs::exists(outside.path() / "src"));
  }
}

// A file that is already there and is a plain file of its own is rewritten whole.
TEST_F(PlantedEntryTest, AnExistingPlainFileIsTruncatedAndRewritten) {
  const stdfs::path manifest = root() / "Agents/helper/yelt.agent.json";
  // At 10000 bytes this is far longer than any manifest the job writes, so any leftover bytes
  // would remain if the file were not truncated.
  test::write_text(manifest, std::string(10000, 'x'));
  ::chmod(manifest.c_str(), 0600);
  ASSERT_TRUE(run("compile-agent"));
  const std::string text = test::read_text(manifest);
  EXPECT_EQ(text.front(), '{');
  EXPECT_EQ(text.back(), '}');
  // The 0600 mode set before the run is kept, so the existing file is rewritten in place, not
  // replaced with new permissions.
  EXPECT_EQ(stdfs::status(manifest).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
}

}  // namespace
}  // namespace ov::jobs
