// Path texts, the agent home and the path-safety rules, against real temp trees with planted
// links.
#include "daemon/shell_files/file_roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"

namespace ov::shell_files {
namespace {

namespace stdfs = std::filesystem;

// Renders a result as "ok:" plus the value or "err:" plus the error's display text, so each table
// row checks the outcome and its content with one string comparison.
std::string text_of(const DResult<std::string>& r) { return r ? "ok:" + r.value() : "err:" + r.error().display(); }
// Same rendering for path results using the path's string form, which is why expected rows spell
// out absolute paths built from the tree's canonical base.
std::string text_of(const DResult<stdfs::path>& r) {
  return r ? "ok:" + r.value().string() : "err:" + r.error().display();
}
// A void result has no value to show, so success is just "ok".
std::string text_of(const DResult<void>& r) { return r ? "ok" : "err:" + r.error().display(); }

// The temporary ofstream is destroyed at the end of the statement, so the file is flushed and
// closed before the next line runs. Binary mode writes the bytes unchanged.
void write_bytes(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A file that cannot be opened reads as an empty string rather than a failure, because the stream
// simply yields nothing.
std::string read_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// lstat reports the link itself rather than its target, so a planted link can be checked without
// following it. On failure the test is marked failed and the zero-initialised uid 0 is returned.
uid_t owner_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

// Mode names are trimmed of surrounding whitespace, including tabs and newlines, and then matched
// case-sensitively against a fixed alias list that maps onto two canonical texts. An empty or
// blank input falls back to ostrel. The error quotes the trimmed text, so "\tOSTREL \n" is
// reported as 'OSTREL'.
TEST(FileModeTest, AcceptedValuesAreTrimmedAndMatchedExactly) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", "ostrel"},          {"  ", "ostrel"},
      {"ostrel", "ostrel"},    {"ostrelHome", "ostrel"},
      {"ostrel-home", "ostrel"}, {" full ", "full"},
      {"fullFilesystem", "full"}, {"full-filesystem", "full"},
      {"Full", "err:unsupported file access mode 'Full'"},
      {"\tOSTREL \n", "err:unsupported file access mode 'OSTREL'"},
  };
  // A success is compared through the canonical text of the parsed mode, and a failure through the
  // prefixed message, so both outcomes fit one expected string.
  for (const auto& c : cases) {
    auto r = normalize_device_file_mode(c.in);
    EXPECT_EQ(r ? std::string(device_file_mode_text(*r)) : "err:" + r.error().display(), c.out) << c.in;
  }
}

TEST(FilePathTest, NormalisationTable) {
  using M = DeviceFileMode;
  struct Case {
    M mode;
    std::string in;
    std::string out;
  };
  const std::string relative = "err:Ostrel Home paths must be relative";
  const std::string traversal = "err:file paths cannot contain traversal segments";
  // Backslashes become slashes, and "." segments, doubled slashes and trailing slashes drop out,
  // so an empty or all-dot ostrel path becomes the empty home path. Full mode roots relative
  // input, so "etc" becomes "/etc" and "" becomes "/". A ".." segment is always refused, but in
  // ostrel mode a leading slash is reported first, as the "/../x" row shows. The 4096 limit
  // applies after trimming: 4096 'a's wrapped in spaces pass, while 4097 fail.
  const Case cases[] = {
      {M::ostrel, " docs\\a.txt ", "ok:docs/a.txt"},
      {M::ostrel, "./docs//a.txt/", "ok:docs/a.txt"},
      {M::ostrel, "", "ok:"},
      {M::ostrel, " \t", "ok:"},
      {M::ostrel, ".", "ok:"},
      {M::ostrel, "./.", "ok:"},
      {M::ostrel, "\\docs", relative},
      {M::ostrel, "/etc/hosts", relative},
      {M::ostrel, "/../x", relative},
      {M::ostrel, "a/../b", traversal},
      {M::ostrel, "a/..", traversal},
      {M::full, "etc", "ok:/etc"},
      {M::full, "//etc//hosts", "ok:/etc/hosts"},
      {M::full, "", "ok:/"},
      {M::full, "/", "ok:/"},
      {M::full, "/./", "ok:/"},
      {M::full, "/../x", traversal},
      {M::full, "a/../b", traversal},
      {M::full, std::string("a\0b", 3), "err:file path contains a NUL byte"},
      {M::ostrel, " " + std::string(4096, 'a') + " ", "ok:" + std::string(4096, 'a')},
      {M::ostrel, std::string(4097, 'a'), "err:file path is too long"},
      // Length is checked before NUL.
      {M::ostrel, std::string(4097, '\0'), "err:file path is too long"},
  };
  // Only the first 40 characters of the input go into the failure message, which keeps the
  // 4097-byte rows readable.
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(normalize_device_file_path(c.mode, c.in)), c.out)
        << device_file_mode_text(c.mode) << " '" << c.in.substr(0, 40) << "'";
  }
}

// Here the mode is passed as text, so an empty mode behaves as ostrel. A one-segment ostrel path
// has the empty home path as its parent, while in full mode "/" is its own parent. "etc/" first
// normalises to "/etc", whose parent is "/".
TEST(FilePathTest, ParentTable) {
  struct Case {
    std::string mode, path, out;
  };
  const Case cases[] = {
      {"ostrel", "a/b/c", "ok:a/b"},
      {"ostrel", "a", "ok:"},
      {"", "", "ok:"},
      {"full", "/a/b", "ok:/a"},
      {"full", "/a", "ok:/"},
      {"full", "/", "ok:/"},
      {"full", "etc/", "ok:/"},
      // The mode is checked before the path.
      {"Full", "/../x", "err:unsupported file access mode 'Full'"},
      {"ostrel", "/x", "err:Ostrel Home paths must be relative"},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(device_file_parent_path(c.mode, c.path)), c.out) << c.path;
}

// The data label applies only when ".yelt_me_data" is the whole first segment of an ostrel path. A
// longer name such as ".yelt_me_dataX", or the same name nested under docs, keeps the home label,
// and the full-mode row gets the filesystem label.
TEST(FilePathTest, RootLabels) {
  EXPECT_EQ(device_file_root_label(DeviceFileMode::ostrel, ".yelt_me_data"), "Yelt Data");
  EXPECT_EQ(device_file_root_label(DeviceFileMode::ostrel, ".yelt_me_data/Projects"), "Yelt Data");
  EXPECT_EQ(device_file_root_label(DeviceFileMode::ostrel, ".yelt_me_dataX"), "OSTREL_HOME");
  EXPECT_EQ(device_file_root_label(DeviceFileMode::ostrel, ""), "OSTREL_HOME");
  EXPECT_EQ(device_file_root_label(DeviceFileMode::ostrel, "docs/.yelt_me_data"), "OSTREL_HOME");
  EXPECT_EQ(device_file_root_label(DeviceFileMode::full, "/.yelt_me_data"), "Full filesystem");
}

// Names are trimmed before checking, so " report.txt " passes and " .. " is refused as "..". 255
// bytes pass but 256 fail. "..a" is allowed because only the exact dot names are refused. Either
// separator, or a NUL byte, gives the same single-segment error.
TEST(FilePathTest, FileNameTable) {
  const std::string bad = "err:file names must be a single path segment";
  struct Case {
    std::string name, out;
  };
  const Case cases[] = {
      {" report.txt ", "ok"}, {std::string(255, 'n'), "ok"}, {"..a", "ok"},
      {"", bad}, {"  ", bad}, {".", bad}, {"..", bad}, {" .. ", bad}, {"a/b", bad}, {"a\\b", bad},
      {std::string("a\0b", 3), bad}, {std::string(256, 'n'), bad},
  };
  for (const auto& c : cases) EXPECT_EQ(text_of(validate_device_file_name(c.name)), c.out) << c.name;
}

// Restricted prefixes match whole segments: "/runner" passes although it starts with "/run", and
// "/device" passes although it starts with "/dev". The error always names the top-level prefix,
// not the full path. The root is refused only when allow_root is false.
TEST(FilePathTest, RestrictedPrefixesAreWholeSegments) {
  struct Case {
    std::string path;
    bool allow_root;
    std::string out;
  };
  const Case cases[] = {
      {"/device", false, "ok"},
      {"/", true, "ok"},
      {"/", false, "err:refusing to modify the filesystem root"},
      {"/dev", true, "err:refusing to manage restricted virtual filesystem path '/dev'"},
      {"/dev/null", true, "err:refusing to manage restricted virtual filesystem path '/dev'"},
      {"/proc/1/status", true, "err:refusing to manage restricted virtual filesystem path '/proc'"},
      {"/run/user", true, "err:refusing to manage restricted virtual filesystem path '/run'"},
      {"/sys/class", true, "err:refusing to manage restricted virtual filesystem path '/sys'"},
      {"/runner", true, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text_of(reject_restricted_full_filesystem_path(c.path, c.allow_root)), c.out) << c.path;
  }
  // Deletion refuses the root without any allow flag, and gives its own message.
  EXPECT_EQ(text_of(reject_root_delete("/")), "err:refusing to delete the filesystem root");
  EXPECT_EQ(text_of(reject_root_delete("/tmp")), "ok");
}

// Containment is compared segment by segment: a trailing slash on the root is ignored, the root
// counts as inside itself, and "/a/bc" falls outside "/a/b" despite the shared text prefix.
TEST(FilePathTest, InsideRootComparesSegments) {
  EXPECT_TRUE(ensure_path_inside_root("/a/b", "/a/b"));
  EXPECT_TRUE(ensure_path_inside_root("/a/b", "/a/b/c"));
  EXPECT_TRUE(ensure_path_inside_root("/a/b/", "/a/b/c"));
  EXPECT_EQ(text_of(ensure_path_inside_root("/a/b", "/a/bc")), "err:resolved path escapes the Ostrel Home root");
  EXPECT_EQ(text_of(ensure_path_inside_root("/a/b", "/a")), "err:resolved path escapes the Ostrel Home root");
}

// A home with planted links:
//   docs/a.txt, in_link -> docs, out_link -> outside/, file_out_link -> outside/victim.txt,
//   dangling -> home/missing
struct Tree {
  // Declared first so the temporary directory exists before the initialisers below call canonical
  // on its path.
  ov::test::TempDir dir;
  // Canonical, so expected strings compare equal to resolver output that has already followed any
  // links in the temp path.
  stdfs::path base = stdfs::canonical(dir.path());
  stdfs::path home = base / "srv" / "home";
  stdfs::path outside = base / "outside";

  // in_link has the relative target "docs" and stays inside the home. out_link and file_out_link
  // point outside by absolute paths. dangling names an entry that is never created.
  Tree() {
    stdfs::create_directories(home / "docs");
    stdfs::create_directories(outside);
    write_bytes(home / "docs" / "a.txt", "inside");
    write_bytes(outside / "victim.txt", "victim bytes");
    stdfs::create_directory_symlink("docs", home / "in_link");
    stdfs::create_directory_symlink(outside, home / "out_link");
    stdfs::create_symlink(outside / "victim.txt", home / "file_out_link");
    stdfs::create_symlink(home / "missing", home / "dangling");
  }
};

TEST(FileResolveTest, PathSafetyTableInTheHome) {
  Tree t;
  const std::string escape = "err:resolved path escapes the Ostrel Home root";
  const std::string enoent = "err:I/O error: No such file or directory (os error 2)";
  const std::string h = t.home.string();
  enum Kind { existing, fresh, remove };
  struct Case {
    Kind kind;
    std::string path, out;
  };
  // Existing paths follow links and must end inside the home: in_link gives docs, out_link and
  // anything through it escape, and dangling fails with the OS not-found error. New paths resolve
  // only the parent, so "out_link" as a new name passes but "out_link/new" escapes. Deletes keep
  // the final link unfollowed, so links pointing outside or nowhere can be removed, while a path
  // that passes through out_link still escapes. "." is the home itself and is refused for
  // deletion.
  const Case cases[] = {
      {existing, "", "ok:" + h},
      {existing, "docs/a.txt", "ok:" + h + "/docs/a.txt"},
      {existing, "in_link", "ok:" + h + "/docs"},
      {existing, "out_link", escape},
      {existing, "out_link/victim.txt", escape},
      {existing, "file_out_link", escape},
      {existing, "dangling", enoent},
      {fresh, "docs/new", "ok:" + h + "/docs/new"},
      {fresh, "in_link/new", "ok:" + h + "/docs/new"},
      {fresh, "out_link", "ok:" + h + "/out_link"},
      {fresh, "out_link/new", escape},
      {fresh, "dangling/x", enoent},
      {fresh, "", "err:a file or directory name is required"},
      {fresh, "missing/x", enoent},
      {remove, "out_link", "ok:" + h + "/out_link"},
      {remove, "dangling", "ok:" + h + "/dangling"},
      {remove, "file_out_link", "ok:" + h + "/file_out_link"},
      {remove, "in_link/a.txt", "ok:" + h + "/docs/a.txt"},
      {remove, "missing", enoent},
      {remove, ".", "err:refusing to delete a file-manager root"},
      {remove, "out_link/victim.txt", escape},
  };
  // Each row's kind picks one of the three resolvers, always given the mode as text and the tree's
  // home.
  for (const auto& c : cases) {
    DResult<stdfs::path> r = c.kind == existing ? resolve_existing_device_file_path("ostrel", c.path, t.home)
                             : c.kind == fresh  ? resolve_new_device_file_path("ostrel", c.path, t.home)
                                                : resolve_device_file_path_for_delete("ostrel", c.path, t.home);
    EXPECT_EQ(text_of(r), c.out) << c.kind << " " << c.path;
  }

  // The write-target check looks at the entry itself: any symbolic link is refused, even a
  // dangling one, while a regular file or an absent name passes.
  EXPECT_EQ(text_of(reject_unsafe_existing_write_target(DeviceFileMode::ostrel, t.home / "file_out_link")),
            "err:refusing to overwrite a symbolic link");
  EXPECT_EQ(text_of(reject_unsafe_existing_write_target(DeviceFileMode::ostrel, t.home / "dangling")),
            "err:refusing to overwrite a symbolic link");
  EXPECT_EQ(text_of(reject_unsafe_existing_write_target(DeviceFileMode::ostrel, t.home / "docs" / "a.txt")), "ok");
  EXPECT_EQ(text_of(reject_unsafe_existing_write_target(DeviceFileMode::ostrel, t.home / "nothing")), "ok");
  // None of the calls above may have written through a link into the outside file.
  EXPECT_EQ(read_bytes(t.outside / "victim.txt"), "victim bytes");
}

TEST(FileResolveTest, FullModeTable) {
  Tree t;
  // These links sit under base, outside the home, because full mode is not confined to the home.
  stdfs::create_directory_symlink("/proc", t.base / "proc_link");
  stdfs::create_directory_symlink("/", t.base / "root_link");
  const std::string b = t.base.string();
  enum Kind { existing, fresh, remove };
  struct Case {
    Kind kind;
    std::string path, out;
  };
  // Existing paths are checked after links are followed, so proc_link/self is reported as '/proc'.
  // Deleting proc_link keeps the link itself and is allowed. A new name under root_link is judged
  // by its parent resolving to "/" plus the entry name, so "dev" is refused and "device" becomes
  // "/device".
  const Case cases[] = {
      {existing, "/", "ok:/"},
      {existing, b + "/srv/home/in_link", "ok:" + b + "/srv/home/docs"},
      {existing, b + "/srv/home/out_link", "ok:" + b + "/outside"},
      {existing, "/dev/null", "err:refusing to manage restricted virtual filesystem path '/dev'"},
      {existing, "/proc/1/status", "err:refusing to manage restricted virtual filesystem path '/proc'"},
      {existing, b + "/proc_link/self", "err:refusing to manage restricted virtual filesystem path '/proc'"},
      {fresh, "/run/user", "err:refusing to manage restricted virtual filesystem path '/run'"},
      {fresh, "/device", "ok:/device"},
      {fresh, "/", "err:a file or directory name is required"},
      {fresh, b + "/proc_link/x", "err:refusing to manage restricted virtual filesystem path '/proc'"},
      {fresh, b + "/missing/x", "err:I/O error: No such file or directory (os error 2)"},
      {remove, "/", "err:refusing to delete a file-manager root"},
      {remove, b + "/proc_link", "ok:" + b + "/proc_link"},
      {remove, "/sys/class", "err:refusing to manage restricted virtual filesystem path '/sys'"},
      // Through a link to the root, the entry itself is what counts.
      {fresh, b + "/root_link/dev", "err:refusing to manage restricted virtual filesystem path '/dev'"},
      {remove, b + "/root_link/proc", "err:refusing to manage restricted virtual filesystem path '/proc'"},
      {fresh, b + "/root_link/device", "ok:/device"},
  };
  for (const auto& c : cases) {
    DResult<stdfs::path> r = c.kind == existing ? resolve_existing_device_file_path("full", c.path, t.home)
                             : c.kind == fresh  ? resolve_new_device_file_path("full", c.path, t.home)
                                                : resolve_device_file_path_for_delete("full", c.path, t.home);
    EXPECT_EQ(text_of(r), c.out) << c.kind << " " << c.path;
  }
  // A missing parent must produce an error without being created.
  EXPECT_FALSE(stdfs::exists(t.base / "missing"));
  // Full mode never creates the home.
  EXPECT_FALSE(stdfs::exists(t.home / ".yelt_me_data"));
}

// The home sits three missing levels deep and is created together with both data subfolders. The
// path is returned unchanged. A second call after the data folder is removed rebuilds it.
TEST(OstrelHomeTest, CreatesTheHomeAndItsDataFoldersAgainAfterRemoval) {
  ov::test::TempDir dir;
  const stdfs::path home = stdfs::canonical(dir.path()) / "a" / "b" / "data";
  auto first = ensure_ostrel_home_root(home);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_EQ(*first, home);
  EXPECT_TRUE(stdfs::is_directory(home / ".yelt_me_data" / "Projects"));
  EXPECT_TRUE(stdfs::is_directory(home / ".yelt_me_data" / "Sessions"));
  stdfs::remove_all(home / ".yelt_me_data");
  ASSERT_TRUE(ensure_ostrel_home_root(home));
  EXPECT_TRUE(stdfs::is_directory(home / ".yelt_me_data" / "Sessions"));
}

// Changing ownership needs root. The home is given uid 65534 beforehand, and the already-present
// data folder and both new subfolders must end up with the same owner.
TEST(OstrelHomeTest, DataFoldersTakeTheHomesOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  ov::test::TempDir dir;
  const stdfs::path home = stdfs::canonical(dir.path()) / "data";
  stdfs::create_directories(home / ".yelt_me_data");
  ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(ensure_ostrel_home_root(home));
  for (const char* p : {".yelt_me_data", ".yelt_me_data/Projects", ".yelt_me_data/Sessions"}) {
    EXPECT_EQ(owner_of(home / p), 65534u) << p;
  }
}

// The error names both the link and its target. The target must gain no data folder, so the
// refusal happens before anything is created.
TEST(OstrelHomeTest, ALinkedHomeIsRefusedAndNothingIsMadeBehindIt) {
  ov::test::TempDir dir;
  const stdfs::path base = stdfs::canonical(dir.path());
  stdfs::create_directories(base / "real");
  stdfs::create_directory_symlink(base / "real", base / "home");
  auto r = ensure_ostrel_home_root(base / "home");
  EXPECT_EQ(text_of(r), "err:Ostrel Home root '" + (base / "home").string() + "' resolves to '" +
                            (base / "real").string() + "' through a symbolic link");
  EXPECT_FALSE(stdfs::exists(base / "real" / ".yelt_me_data"));
  // Resolving in ostrel mode fails the same way, so the link never becomes the root.
  EXPECT_FALSE(resolve_existing_device_file_path("ostrel", "", base / "home"));
}

// Each case plants a link at one level of the data tree, pointing at base/etc, which already holds
// Projects and Sessions. When the link is to take the data folder's own name, the real folder is
// removed first. As root, the home gets uid 65534 so that any ownership change reaching the target
// would show. All three target levels must stay uid 0. Without root, only the error text is
// checked.
TEST(OstrelHomeTest, ALinkedDataFolderIsRefusedAndItsTargetKeepsItsOwner) {
  const bool root = ::geteuid() == 0;
  struct Case {
    std::string link;  // relative to the home
    std::string shown;
  };
  const Case cases[] = {{".yelt_me_data", ".yelt_me_data"},
                        {".yelt_me_data/Projects", ".yelt_me_data/Projects"},
                        {".yelt_me_data/Sessions", ".yelt_me_data/Sessions"}};
  for (const auto& c : cases) {
    ov::test::TempDir dir;
    const stdfs::path base = stdfs::canonical(dir.path());
    const stdfs::path home = base / "home";
    const stdfs::path victim = base / "etc";
    stdfs::create_directories(home / ".yelt_me_data");
    stdfs::create_directories(victim / "Projects");
    stdfs::create_directories(victim / "Sessions");
    if (c.link == ".yelt_me_data") stdfs::remove(home / ".yelt_me_data");
    stdfs::create_directory_symlink(victim, home / c.link);
    if (root) {
      ASSERT_EQ(::chown(home.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(text_of(ensure_ostrel_home_root(home)), "err:Ostrel Home folder '" + c.shown + "' is a symbolic link");
    if (root) {
      EXPECT_EQ(owner_of(victim), 0u) << c.link;
      EXPECT_EQ(owner_of(victim / "Projects"), 0u) << c.link;
      EXPECT_EQ(owner_of(victim / "Sessions"), 0u) << c.link;
    }
  }
}

// A regular file in place of the data folder gives the OS not-a-directory error, not the
// symbolic-link message.
TEST(OstrelHomeTest, AFileInPlaceOfTheDataFolderGivesTheOpenError) {
  ov::test::TempDir dir;
  const stdfs::path home = stdfs::canonical(dir.path()) / "home";
  stdfs::create_directories(home);
  write_bytes(home / ".yelt_me_data", "x");
  EXPECT_EQ(text_of(ensure_ostrel_home_root(home)), "err:I/O error: Not a directory (os error 20)");
}

// The checks passed on a path whose folder is then swapped for a link to the outside: every
// way of acting through the descriptor layer fails and the outside stays as it was.
TEST(DescriptorLayerTest, AFolderSwappedForALinkAfterTheChecksIsNotFollowed) {
  // Ostrel mode takes a home-relative path and full mode an absolute one; both name the same new
  // file under docs.
  for (const std::string mode : {"ostrel", "full"}) {
    Tree t;
    const std::string path = mode == "full" ? (t.home / "docs" / "victim.txt").string() : "docs/victim.txt";
    // Resolution runs while docs is still a real folder, so every check passes and a target
    // holding root and path is returned.
    auto target = resolve_new_device_file(mode, path, t.home);
    ASSERT_TRUE(target) << target.error().display();
    // Only after resolution is docs replaced by a link to outside, so the resolved parent path now
    // leads there.
    stdfs::rename(t.home / "docs", t.home / "docs.old");
    stdfs::create_directory_symlink(t.outside, t.home / "docs");

    auto parent = open_target_parent(*target);
    ASSERT_FALSE(parent) << mode;
    // The OS reports too many levels of symbolic links, meaning the swapped link was met and not
    // followed.
    EXPECT_EQ(parent.error().display(), "I/O error: Too many levels of symbolic links (os error 40)");
    // Opening the file itself with create and truncate is refused too, so nothing is created or
    // emptied outside.
    EXPECT_FALSE(open_target(*target, O_WRONLY | O_CREAT | O_TRUNC));

    // The root descriptor still opens because only docs changed. The step-by-step walk from it to
    // the parent must fail as well.
    auto root = open_device_file_root(*target);
    ASSERT_TRUE(root);
    auto walked = open_beneath_root_by_walk(root->get(), target->root, target->path.parent_path(), O_PATH | O_DIRECTORY);
    EXPECT_FALSE(walked) << mode;
    // After all three attempts, the outside file keeps its original bytes.
    EXPECT_EQ(read_bytes(t.outside / "victim.txt"), "victim bytes");
  }
}

// Equal inode numbers for the home, a folder and a file show that both openers reach the same
// object.
TEST(DescriptorLayerTest, TheWalkOpensWhatOpenat2Opens) {
  Tree t;
  auto target = resolve_existing_device_file("ostrel", "docs/a.txt", t.home);
  ASSERT_TRUE(target);
  auto root = open_device_file_root(*target);
  ASSERT_TRUE(root);
  for (const stdfs::path& p : {t.home, t.home / "docs", t.home / "docs" / "a.txt"}) {
    auto a = open_beneath_root(root->get(), t.home, p, O_RDONLY);
    auto b = open_beneath_root_by_walk(root->get(), t.home, p, O_RDONLY);
    ASSERT_TRUE(a && b) << p;
    struct stat sa {}, sb {};
    ASSERT_EQ(::fstat(a->get(), &sa), 0);
    ASSERT_EQ(::fstat(b->get(), &sb), 0);
    EXPECT_EQ(sa.st_ino, sb.st_ino) << p;
  }
  // A link anywhere on the way, or outside the root, is refused by both.
  for (const stdfs::path& p : {t.home / "in_link", t.home / "in_link" / "a.txt"}) {
    // in_link points to docs inside the home, yet both openers refuse it. They therefore reject
    // any link on the way, unlike resolve_existing_device_file_path, which accepted in_link.
    EXPECT_FALSE(open_beneath_root(root->get(), t.home, p, O_RDONLY)) << p;
    EXPECT_FALSE(open_beneath_root_by_walk(root->get(), t.home, p, O_RDONLY)) << p;
  }
  // A path outside the root fails with the same escape message that ensure_path_inside_root gives.
  auto outside = open_beneath_root(root->get(), t.home, t.outside, O_RDONLY);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().display(), "resolved path escapes the Ostrel Home root");
}

}  // namespace
}  // namespace ov::shell_files
