// The file operations end to end on real temp trees: the completion each one gives, what it
// leaves on disk, and what it must leave alone.
#include "daemon/shell_files/file_operations.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "support/temp_dir.hpp"

namespace ov::shell_files {
namespace {

namespace stdfs = std::filesystem;
using cloud_messages::ClaimDeviceFileOperationResponse;
using cloud_messages::CompleteDeviceFileOperationRequest;

// Writes the bytes in binary mode, so nothing is translated on the way to disk.
void write(const stdfs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Reads the whole file as raw bytes; a missing file gives an empty string.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates a file of the given size with ftruncate and writes no data, so the limit-sized files
// below take almost no disk space where the filesystem keeps holes.
void make_sparse(const stdfs::path& p, off_t size) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
}

// A claim with the fixed id op-1; the contents, file name, append and recursive fields keep their
// defaults unless a test sets them.
ClaimDeviceFileOperationResponse claim(std::string operation, std::string mode, std::string path) {
  ClaimDeviceFileOperationResponse c;
  c.operation_id = "op-1";
  c.operation = std::move(operation);
  c.mode = std::move(mode);
  c.path = std::move(path);
  return c;
}

// Takes the claim by value and returns it with the base64 contents set.
ClaimDeviceFileOperationResponse with_contents(ClaimDeviceFileOperationResponse c, std::string base64) {
  c.contents_base64 = std::move(base64);
  return c;
}

// Each test gets home and outside side by side under a canonical temp base. outside/victim.txt is
// reached from home through a folder link (out_link) and a file link (file_out_link). Tests read
// victim.txt afterwards to show that no operation wrote through either link.
struct Home {
  ov::test::TempDir dir;
  stdfs::path base = stdfs::canonical(dir.path());
  stdfs::path home = base / "home";
  stdfs::path outside = base / "outside";

  Home() {
    stdfs::create_directories(home);
    stdfs::create_directories(outside);
    write(outside / "victim.txt", "victim bytes");
    stdfs::create_directory_symlink(outside, home / "out_link");
    stdfs::create_symlink(outside / "victim.txt", home / "file_out_link");
  }

  // Runs a claim against this home and also checks that a failed completion never carries a
  // result.
  CompleteDeviceFileOperationRequest run(ClaimDeviceFileOperationResponse c) const {
    auto done = complete_claimed_file_operation(std::move(c), home);
    if (done.state == "failed") {
      EXPECT_FALSE(done.result.has_value()) << done.summary;
    }
    return done;
  }
  // "ok" or the failure summary without its prefix.
  std::string outcome(ClaimDeviceFileOperationResponse c) const {
    auto done = run(std::move(c));
    if (done.state == "succeeded") return "ok";
    // Failure summaries start with this prefix; outcome removes it so the test cases compare only
    // the reason.
    const std::string prefix = "Ostrel file operation failed: ";
    EXPECT_EQ(done.summary.rfind(prefix, 0), 0u) << done.summary;
    return done.summary.substr(prefix.size());
  }
};

std::vector<std::string> names_of(const nlohmann::json& listing) {
  std::vector<std::string> out;
  for (const auto& e : listing["entries"]) out.push_back(e["name"].get<std::string>());
  return out;
}

// The reason given when a path resolves outside the home root, for example through out_link.
const std::string kEscape = "resolved path escapes the Ostrel Home root";
// The reason given when a file is over the transfer limit, for both reads and writes.
const std::string kLimit = "file exceeds the 52428800 byte transfer limit";

// The compact form keeps state, summary and result in that order, while keys inside result and
// inside each entry come out sorted. An entry therefore lists isReadonly, kind, modifiedAtIso,
// name, path and sizeBytes in that order.
TEST(FileOperationTest, CompletionIsWrittenCompactlyWithSortedResultKeys) {
  Home h;
  stdfs::create_directories(h.home / "one");
  write(h.home / "one" / "a.txt", "abc");
  ::chmod((h.home / "one" / "a.txt").c_str(), 0444);
  // Sets both the access and modification times to the same value, so modifiedAtIso in the
  // expected text can be fixed.
  const timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (h.home / "one" / "a.txt").c_str(), times, 0), 0);

  auto done = h.run(claim("list_dir", "ostrel", "one"));
  EXPECT_EQ(cloud_messages::write_compact(done),
            "{\"state\":\"succeeded\",\"summary\":\"Listed files in ostrel mode at 'one'.\",\"result\":{\"entries\":"
            "[{\"isReadonly\":true,\"kind\":\"file\",\"modifiedAtIso\":\"2001-09-09T01:46:40Z\",\"name\":\"a.txt\","
            "\"path\":\"one/a.txt\",\"sizeBytes\":3}],\"mode\":\"ostrel\",\"path\":\"one\",\"rootLabel\":"
            "\"OSTREL_HOME\"}}");

  // Operation names are case-sensitive, and a failed completion has no result key at all.
  EXPECT_EQ(cloud_messages::write_compact(h.run(claim("LIST_DIR", "ostrel", ""))),
            "{\"state\":\"failed\",\"summary\":\"Ostrel file operation failed: unsupported file operation "
            "'LIST_DIR'\"}");
}

// Operation names are not trimmed: a trailing space makes the name unknown. The mode and path are
// repeated in the summary exactly as sent, double slash and leading space included.
TEST(FileOperationTest, OperationNamesAreExactAndSummariesRepeatTheClaimsRawTexts) {
  Home h;
  EXPECT_EQ(h.outcome(claim("list_dir ", "", "")), "unsupported file operation 'list_dir '");
  EXPECT_EQ(h.outcome(claim("", "", "")), "unsupported file operation ''");
  auto done = h.run(claim("list_dir", "full-filesystem", h.base.string() + "//home/"));
  EXPECT_EQ(done.summary, "Listed files in full-filesystem mode at '" + h.base.string() + "//home/'.");
  auto etc = h.run(claim("list_dir", " full-filesystem", "etc/"));
  EXPECT_EQ(etc.summary, "Listed files in  full-filesystem mode at 'etc/'.");
}

// Directories come first, and Zeta sorts after docs because names are compared lowercased. lib is
// a link to docs, but it is listed as a symlink with its own status, not as the folder it points
// to. Only regular files carry sizeBytes.
TEST(FileListTest, FoldersFirstThenLowerCasedNamesWithTheirOwnStatus) {
  Home h;
  const stdfs::path f = h.home / "fixture";
  stdfs::create_directories(f / "docs");
  stdfs::create_directories(f / "Zeta");
  write(f / "b.txt", "bb");
  write(f / "A.txt", "");
  stdfs::create_directory_symlink("docs", f / "lib");
  ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0600), 0);
  // Sets a time one day before the Unix epoch; as the checks below show, such a file gets no
  // modifiedAtIso.
  const timespec before_1970[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (f / "A.txt").c_str(), before_1970, 0), 0);
  ::chmod((f / "b.txt").c_str(), 0644);

  auto listing = list_device_file_directory("ostrel", "fixture", h.home);
  ASSERT_TRUE(listing) << listing.error().display();
  const nlohmann::json j = *cloud_messages::write_value(*listing);
  EXPECT_EQ(names_of(j), (std::vector<std::string>{"docs", "Zeta", "A.txt", "b.txt", "lib", "pipe"}));
  EXPECT_EQ(j["rootLabel"], "OSTREL_HOME");
  EXPECT_EQ(j["path"], "fixture");
  const auto& e = j["entries"];
  EXPECT_EQ(e[0]["kind"], "directory");
  EXPECT_FALSE(e[0].contains("sizeBytes"));
  EXPECT_EQ(e[2]["sizeBytes"], 0);
  EXPECT_FALSE(e[2].contains("modifiedAtIso"));
  EXPECT_TRUE(e[3].contains("modifiedAtIso"));
  EXPECT_EQ(e[3]["isReadonly"], false);
  EXPECT_EQ(e[3]["path"], "fixture/b.txt");
  EXPECT_EQ(e[4]["kind"], "symlink");
  EXPECT_FALSE(e[4].contains("sizeBytes"));
  EXPECT_EQ(e[5]["kind"], "other");
  EXPECT_FALSE(e[5].contains("sizeBytes"));
}

// Names are compared after full lowercasing, not just ASCII lowercasing. The capital in the first
// name becomes the same lowercase letter as in the second, so "a" and "z" decide their order. "f"
// sorts first because its byte is below the two-byte prefix. An empty mode is accepted here.
TEST(FileListTest, NamesAreComparedAfterFullLowerCasing) {
  Home h;
  stdfs::create_directories(h.home / "u");
  write(h.home / "u" / "\xC3\x89z", "");  // Éz
  write(h.home / "u" / "\xC3\xA9" "a", "");  // éa
  write(h.home / "u" / "f", "");
  auto listing = list_device_file_directory("", "u", h.home);
  ASSERT_TRUE(listing);
  std::vector<std::string> names;
  for (const auto& e : listing->entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"f", "\xC3\xA9" "a", "\xC3\x89z"}));
}

TEST(FileListTest, RootsAndEntryPathsInBothModes) {
  Home h;
  // A path of " . " is trimmed and taken as the home root itself, reported as the empty path.
  auto home = list_device_file_directory("ostrel", " . ", h.home);
  ASSERT_TRUE(home);
  EXPECT_EQ(home->path, "");
  EXPECT_EQ(home->root_label, "OSTREL_HOME");
  std::vector<std::string> paths;
  for (const auto& e : home->entries) paths.push_back(e.path);
  // .yelt_me_data is not made by the fixture; listing the home brings it into being, and it sorts
  // first among the names.
  EXPECT_EQ(paths, (std::vector<std::string>{".yelt_me_data", "file_out_link", "out_link"}));

  // The data folder has its own root label and, on first use, holds two entries, starting with
  // Projects.
  auto data = list_device_file_directory("ostrel", ".yelt_me_data", h.home);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->root_label, "Yelt Data");
  ASSERT_EQ(data->entries.size(), 2u);
  EXPECT_EQ(data->entries[0].path, ".yelt_me_data/Projects");

  // In full mode an empty path means "/", and entry paths are absolute.
  auto root = list_device_file_directory("full", "", h.home);
  ASSERT_TRUE(root);
  EXPECT_EQ(root->mode, "full");
  EXPECT_EQ(root->path, "/");
  EXPECT_EQ(root->root_label, "Full filesystem");
  bool has_etc = false;
  for (const auto& e : root->entries) has_etc = has_etc || e.path == "/etc";
  EXPECT_TRUE(has_etc);

  // A trailing slash on a full-mode path is dropped from the reported path and from its entries'
  // paths.
  auto full = list_device_file_directory("full", h.base.string() + "/home/", h.home);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->path, h.base.string() + "/home");
  EXPECT_EQ(full->entries.front().path, h.base.string() + "/home/.yelt_me_data");
}

// 600 files are listed as only the first 512. A single entry whose name has a backslash or is
// blank makes the whole listing fail. A link leading out of the home, an unknown or wrongly
// capitalized mode, and /proc are refused.
TEST(FileListTest, FailuresAndTheCap) {
  Home h;
  stdfs::create_directories(h.home / "many");
  for (int i = 0; i < 600; ++i) write(h.home / "many" / ("f" + std::to_string(i)), "");
  auto many = list_device_file_directory("ostrel", "many", h.home);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->entries.size(), 512u);

  stdfs::create_directories(h.home / "odd");
  write(h.home / "odd" / "a\\b", "");
  stdfs::create_directories(h.home / "blank");
  write(h.home / "blank" / "  ", "");
  write(h.home / "plain.txt", "x");
  struct Case {
    std::string mode, path, out;
  };
  const Case cases[] = {
      {"ostrel", "odd", "file names must be a single path segment"},
      {"ostrel", "blank", "file names must be a single path segment"},
      {"ostrel", "plain.txt", "path is not a directory"},
      {"ostrel", "out_link", kEscape},
      {"ostrel", "missing", "I/O error: No such file or directory (os error 2)"},
      {"full", "/proc", "refusing to manage restricted virtual filesystem path '/proc'"},
      {"Full", "", "unsupported file access mode 'Full'"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.outcome(claim("list_dir", c.mode, c.path)), c.out) << c.path;
}

// Downloads read regular files up to and including the 52428800-byte limit. A link inside the home
// is followed, and the name reported is the target's. A file one byte over the limit, a fifo, a
// directory and a link out of the home are refused.
TEST(FileDownloadTest, ReadsRegularFilesUpToTheLimit) {
  Home h;
  write(h.home / "report.txt", "abc");
  write(h.home / "app.log", "log line\n");
  stdfs::create_symlink("app.log", h.home / "current.log");
  make_sparse(h.home / "exact.bin", 52428800);
  make_sparse(h.home / "over.bin", 52428801);
  ASSERT_EQ(::mkfifo((h.home / "pipe").c_str(), 0600), 0);

  auto report = h.run(claim("download_file", "ostrel", "report.txt"));
  ASSERT_EQ(report.state, "succeeded") << report.summary;
  EXPECT_EQ(report.summary, "Prepared file download in ostrel mode at 'report.txt'.");
  EXPECT_EQ(report.result->dump(),
            "{\"byteCount\":3,\"contentType\":\"application/octet-stream\",\"contentsBase64\":\"YWJj\","
            "\"fileName\":\"report.txt\"}");

  // current.log points at app.log, so the download reports app.log and its 9 bytes, "log line\n".
  auto linked = download_device_file("ostrel", "current.log", h.home);
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->file_name, "app.log");
  EXPECT_EQ(linked->byte_count, 9u);

  auto exact = download_device_file("ostrel", "exact.bin", h.home);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->byte_count, 52428800u);
  // The exact-limit file encodes to the largest base64 length allowed.
  EXPECT_EQ(exact->contents_base64.size(), kDeviceFileMaxBase64Length);

  // Opening a fifo with no writer would block; the 5-second bound checks that it is refused
  // without being opened for reading.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(h.outcome(claim("download_file", "ostrel", "pipe")), "path is not a regular file");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  struct Case {
    std::string mode, path, out;
  };
  const Case cases[] = {
      {"ostrel", "over.bin", kLimit},
      {"ostrel", "", "path is not a regular file"},
      {"ostrel", ".yelt_me_data", "path is not a regular file"},
      {"ostrel", "file_out_link", kEscape},
      {"full", "/proc/self/status", "refusing to manage restricted virtual filesystem path '/proc'"},
      {"full", (h.outside / "victim.txt").string(), "ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.outcome(claim("download_file", c.mode, c.path)), c.out) << c.path;
}

// Each case runs in order on the same files, so the append and the failures see what the earlier
// cases left. A failed decode or missing content leaves the file as it was. A missing parent is
// not created, and links are never written through.
TEST(FileWriteTest, WritesAndRefusals) {
  Home h;
  write(h.home / "notes.txt", "old");
  stdfs::create_directories(h.home / "folder");
  struct Case {
    std::string path;
    std::optional<std::string> base64;
    bool append;
    std::string out;
    std::string file;   // checked afterwards when not empty
    std::string bytes;  // its expected contents
  };
  const Case cases[] = {
      {"notes.txt", "bmV3", false, "ok", "notes.txt", "new"},
      {"notes.txt", "IG1vcmU=", true, "ok", "notes.txt", "new more"},
      {"notes.txt", "bm90IGJhc2U2NA", false,
       "invalid base64 file content: base64 text length is not a multiple of 4", "notes.txt", "new more"},
      {"notes.txt", std::nullopt, false, "file content is required", "notes.txt", "new more"},
      {"folder/fresh.txt", "ZnJlc2g=", false, "ok", "folder/fresh.txt", "fresh"},
      {"folder", "eA==", false, "I/O error: Is a directory (os error 21)", "", ""},
      {"file_out_link", "eA==", false, "refusing to overwrite a symbolic link", "", ""},
      {"out_link/victim.txt", "eA==", false, kEscape, "", ""},
      {"out_link/new.txt", "eA==", false, kEscape, "", ""},
      {"missing/x.txt", "eA==", false, "I/O error: No such file or directory (os error 2)", "", ""},
      {"", "eA==", false, "a file or directory name is required", "", ""},
  };
  for (const auto& c : cases) {
    auto op = claim("write_file", "ostrel", c.path);
    op.contents_base64 = c.base64;
    op.append = c.append;
    EXPECT_EQ(h.outcome(op), c.out) << c.path;
    if (!c.file.empty()) {
      // The case table shows that the first write replaces the old contents and the second appends
      // to them.
      EXPECT_EQ(read(h.home / c.file), c.bytes) << c.path;
    }
  }
  // Neither through-link case touched the outside folder, and the failed write under missing/ made
  // no folder.
  EXPECT_EQ(read(h.outside / "victim.txt"), "victim bytes");
  EXPECT_FALSE(stdfs::exists(h.outside / "new.txt"));
  EXPECT_FALSE(stdfs::exists(h.home / "missing"));

  auto done = h.run(with_contents(claim("write_file", "ostrel", "folder/fresh.txt"), "eQ=="));
  ASSERT_EQ(done.state, "succeeded");
  EXPECT_EQ(done.summary, "Saved file in ostrel mode at 'folder/fresh.txt'.");
  // A successful write's result describes the parent folder, not the file.
  EXPECT_EQ(done.result->get()["path"], "folder");

  // In full mode too, a link at the target is refused and its victim stays as it was.
  auto full = h.run(with_contents(claim("write_file", "full", (h.home / "file_out_link").string()), "eA=="));
  EXPECT_EQ(full.summary, "Ostrel file operation failed: refusing to overwrite a symbolic link");
  EXPECT_EQ(read(h.outside / "victim.txt"), "victim bytes");
}

// A fifo is refused for write_file and upload_file whether or not it has a reader, and no byte
// goes into it. The time bound shows that no call waited on the pipe.
TEST(FileWriteTest, AFifoFailsAtOnceWithOrWithoutAReader) {
  Home h;
  const stdfs::path fifo = h.home / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(h.outcome(with_contents(claim("write_file", "ostrel", "pipe"), "eA==")), "path is not a regular file");
  // O_NONBLOCK lets this test open the read end without waiting for a writer.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(h.outcome(with_contents(claim("write_file", "ostrel", "pipe"), "eA==")), "path is not a regular file");
  auto upload = with_contents(claim("upload_file", "ostrel", ""), "eA==");
  upload.file_name = "pipe";
  EXPECT_EQ(h.outcome(upload), "path is not a regular file");
  char buf[4];
  // A read of 0 or an error on the nonblocking reader means the pipe received nothing.
  EXPECT_LE(::read(reader, buf, sizeof buf), 0);  // nothing was written into it
  ::close(reader);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A socket cannot be opened at all (ENXIO); it is still just "not a regular file" to every
// operation that would read or write it.
TEST(FileWriteTest, ASocketIsNotARegularFileToWriteUploadOrDownload) {
  // Binding makes a socket file in the home, which is then handed to write, upload and download in
  // both modes.
  Home h;
  const stdfs::path socket_path = h.home / "sock";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must hold the path plus its terminating NUL, which the memcpy below copies with the
  // +1.
  ASSERT_LT(socket_path.native().size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.native().size() + 1);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  auto upload = with_contents(claim("upload_file", "ostrel", ""), "eA==");
  upload.file_name = "sock";
  EXPECT_EQ(h.outcome(with_contents(claim("write_file", "ostrel", "sock"), "eA==")), "path is not a regular file");
  EXPECT_EQ(h.outcome(upload), "path is not a regular file");
  EXPECT_EQ(h.outcome(claim("download_file", "ostrel", "sock")), "path is not a regular file");
  EXPECT_EQ(h.outcome(claim("download_file", "full", socket_path.string())), "path is not a regular file");
  ::close(listener);
}

// 52428800 is 3 × 17476266 + 2, so its base64 needs 17476267 groups of four. 52428801 is exactly 3
// × 17476267, the same number of groups. The text length alone therefore cannot separate the two,
// and the over-limit write must be refused after decoding. It leaves big.bin holding "keep".
TEST(FileWriteTest, TheTransferLimitBothWaysAroundIt) {
  Home h;
  write(h.home / "big.bin", "keep");
  const std::string at_limit = base64_encode(std::string(52428800, 'z'));
  EXPECT_EQ(h.outcome(with_contents(claim("write_file", "ostrel", "big.bin"), at_limit)), "ok");
  EXPECT_EQ(stdfs::file_size(h.home / "big.bin"), 52428800u);

  write(h.home / "big.bin", "keep");
  const std::string over = base64_encode(std::string(52428801, 'z'));
  ASSERT_EQ(over.size(), kDeviceFileMaxBase64Length);  // the same length as the limit's text
  EXPECT_EQ(h.outcome(with_contents(claim("write_file", "ostrel", "big.bin"), over)), kLimit);
  EXPECT_EQ(read(h.home / "big.bin"), "keep");
  // A longer text is refused before decoding: its bad characters are never looked at.
  EXPECT_EQ(h.outcome(with_contents(claim("write_file", "ostrel", "big.bin"),
                                    std::string(kDeviceFileMaxBase64Length + 4, '!'))),
            kLimit);
  // create_file keeps the same limit and makes no file when refused.
  auto create = with_contents(claim("create_file", "ostrel", "other.bin"), over);
  EXPECT_EQ(h.outcome(create), kLimit);
  EXPECT_FALSE(stdfs::exists(h.home / "other.bin"));
}

// Only surrounding whitespace is trimmed. An inner newline stays, so "Zm9v\nZg==" has 9 characters
// and fails the length check, while the 8-character "Zm\n9vZg=" passes it and fails on the
// newline. "-_-_" shows that the URL-safe characters are rejected. Empty text decodes to empty
// content.
TEST(FileDecodeTest, StrictBase64AfterTrimming) {
  struct Case {
    std::optional<std::string> in;
    std::string out;
  };
  const std::string bad = "err:invalid base64 file content: ";
  const Case cases[] = {
      {std::nullopt, "err:file content is required"},
      {"", "ok:"},
      {"Zg==", "ok:f"},
      {" \n Zg==\r\n", "ok:f"},
      {"Zg=", bad + "base64 text length is not a multiple of 4"},
      {"Zh==", bad + "base64 text has non-zero pad bits"},
      {"Zm9v\nZg==", bad + "base64 text length is not a multiple of 4"},
      {"Zm\n9vZg=", bad + "base64 text holds a character outside the alphabet"},
      {"Z=g=", bad + "base64 text has padding before its end"},
      {"-_-_", bad + "base64 text holds a character outside the alphabet"},
  };
  for (const auto& c : cases) {
    auto r = decode_device_file_contents(c.in);
    EXPECT_EQ(r ? "ok:" + r.value() : "err:" + r.error().display(), c.out) << c.in.value_or("<none>");
  }
}

// create_file writes only where no entry exists. A dangling link and a link to a file both count
// as existing, so neither the link's target nor the victim is created or changed.
TEST(FileCreateTest, CreatesOnlyWhereNothingStands) {
  Home h;
  write(h.home / "exists.txt", "keep");
  stdfs::create_symlink(h.home / "nowhere", h.home / "dangling");
  struct Case {
    std::string path;
    std::optional<std::string> base64;
    std::string out;
  };
  const Case cases[] = {
      {"empty.txt", "", "ok"},
      {"hello.txt", "aGk=", "ok"},
      {"exists.txt", "eA==", "I/O error: File exists (os error 17)"},
      {"dangling", "eA==", "I/O error: File exists (os error 17)"},
      {"file_out_link", "eA==", "I/O error: File exists (os error 17)"},
      {"nothing.txt", std::nullopt, "file content is required"},
      {"out_link/x", "eA==", kEscape},
  };
  for (const auto& c : cases) {
    auto op = claim("create_file", "ostrel", c.path);
    op.contents_base64 = c.base64;
    EXPECT_EQ(h.outcome(op), c.out) << c.path;
  }
  EXPECT_EQ(read(h.home / "empty.txt"), "");
  EXPECT_EQ(read(h.home / "hello.txt"), "hi");
  EXPECT_EQ(read(h.home / "exists.txt"), "keep");
  EXPECT_FALSE(stdfs::exists(h.home / "nowhere"));
  EXPECT_FALSE(stdfs::exists(h.home / "nothing.txt"));
  EXPECT_EQ(read(h.outside / "victim.txt"), "victim bytes");
}

// An unknown mode with no file name fails on the missing name first. A name with a slash or
// backslash is refused, as is a target that is not a folder. A name that is an existing link in
// the receiving folder is not written through. A name with spaces is kept untrimmed, and the
// result lists the receiving folder.
TEST(FileUploadTest, NamesFoldersAndTheReceivingListing) {
  Home h;
  stdfs::create_directories(h.home / "in");
  write(h.home / "file.txt", "x");
  auto upload = [](std::string mode, std::string path, std::optional<std::string> name, std::string base64) {
    auto c = with_contents(claim("upload_file", std::move(mode), std::move(path)), std::move(base64));
    c.file_name = std::move(name);
    return c;
  };
  struct Case {
    ClaimDeviceFileOperationResponse op;
    std::string out;
  };
  const Case cases[] = {
      {upload("Full", "in", std::nullopt, "eA=="), "upload file name is required"},
      {upload("Full", "in", "a.txt", "eA=="), "unsupported file access mode 'Full'"},
      {upload("ostrel", "in", "../x", "eA=="), "file names must be a single path segment"},
      {upload("ostrel", "in", "a\\b", "eA=="), "file names must be a single path segment"},
      {upload("ostrel", "file.txt", "a.txt", "eA=="), "upload target is not a directory"},
      {upload("ostrel", "out_link", "a.txt", "eA=="), kEscape},
      {upload("ostrel", "", "file_out_link", "eA=="), "refusing to overwrite a symbolic link"},
      {upload("ostrel", "in", "a.txt", "not base64!!"), "invalid base64 file content: base64 text holds a character "
                                                      "outside the alphabet"},
      {upload("full", (h.home / "in").string(), "full.txt", "eA=="), "ok"},
      {upload("full", "/proc", "x", "eA=="), "refusing to manage restricted virtual filesystem path '/proc'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h.outcome(c.op), c.out) << c.op.path << " " << c.op.file_name.value_or("<none>");
  }
  EXPECT_EQ(read(h.home / "in" / "full.txt"), "x");
  // Removing the full-mode upload leaves the later listing of "in" with only the spaced file.
  stdfs::remove(h.home / "in" / "full.txt");
  EXPECT_FALSE(stdfs::exists(h.home / "in" / "a.txt"));
  EXPECT_EQ(read(h.outside / "victim.txt"), "victim bytes");

  auto done = h.run(upload("ostrel", "in", " spaced.txt ", "aGk="));
  ASSERT_EQ(done.state, "succeeded") << done.summary;
  EXPECT_EQ(done.summary, "Uploaded file in ostrel mode at 'in'.");
  EXPECT_EQ(read(h.home / "in" / " spaced.txt "), "hi");
  EXPECT_EQ(names_of(done.result->get()), std::vector<std::string>{" spaced.txt "});
  EXPECT_EQ(done.result->get()["path"], "in");
}

// Cases run in order. "tree" first fails without recursive, then goes with it, including the
// escape link inside it. The victim stays unchanged, so the recursive delete removed that link
// without descending through it. Deleting dir_link or out_link removes only the link and leaves
// its target.
TEST(FileDeleteTest, RemovesEntriesNeverLinkTargets) {
  Home h;
  stdfs::create_directories(h.home / "tree" / "a" / "b");
  write(h.home / "tree" / "a" / "b" / "f", "x");
  stdfs::create_directory_symlink(h.outside, h.home / "tree" / "a" / "escape");
  stdfs::create_directories(h.home / "empty");
  stdfs::create_directories(h.home / "target");
  stdfs::create_directory_symlink("target", h.home / "dir_link");
  write(h.home / "single.txt", "x");
  struct Case {
    std::string path;
    bool recursive;
    std::string out;
  };
  const Case cases[] = {
      {"tree", false, "I/O error: Directory not empty (os error 39)"},
      {"tree", true, "ok"},
      {"empty", false, "ok"},
      {"dir_link", true, "ok"},
      {"single.txt", false, "ok"},
      {"out_link", false, "ok"},
      {"missing", false, "I/O error: No such file or directory (os error 2)"},
      {"", true, "refusing to delete a file-manager root"},
      {"file_out_link/x", false, kEscape},
  };
  for (const auto& c : cases) {
    auto op = claim("delete_path", "ostrel", c.path);
    op.recursive = c.recursive;
    EXPECT_EQ(h.outcome(op), c.out) << c.path;
  }
  EXPECT_FALSE(stdfs::exists(h.home / "tree"));
  EXPECT_FALSE(stdfs::exists(h.home / "empty"));
  EXPECT_FALSE(stdfs::is_symlink(h.home / "dir_link"));
  EXPECT_TRUE(stdfs::is_directory(h.home / "target"));
  EXPECT_FALSE(stdfs::is_symlink(h.home / "out_link"));
  EXPECT_EQ(read(h.outside / "victim.txt"), "victim bytes");

  auto done = h.run(claim("delete_path", "ostrel", "target"));
  EXPECT_EQ(done.summary, "Deleted path in ostrel mode at 'target'.");
  // A delete's result is the listing of the parent folder; once target, dir_link and out_link are
  // gone, only these two names remain.
  EXPECT_EQ(names_of(done.result->get()), (std::vector<std::string>{".yelt_me_data", "file_out_link"}));
  // The root is refused in full mode ("/") just as the empty path is in ostrel mode.
  EXPECT_EQ(h.outcome(claim("delete_path", "full", "/")), "refusing to delete a file-manager root");
}

// create_directory succeeds on a new or existing folder. It refuses a file, a link out of the home
// and a restricted prefix, and it creates no missing parent.
TEST(FileCreateDirectoryTest, MakesFoldersOnlyWhereNoneStands) {
  Home h;
  stdfs::create_directories(h.home / "have");
  write(h.home / "file", "x");
  struct Case {
    std::string mode, path, out;
  };
  const Case cases[] = {
      {"ostrel", "new", "ok"},
      {"ostrel", "have", "ok"},
      {"full", (h.home / "have").string(), "ok"},
      {"ostrel", "file", "target path already exists and is not a directory"},
      {"ostrel", "out_link/new", kEscape},
      {"full", (h.base / "missing" / "x").string(), "I/O error: No such file or directory (os error 2)"},
      {"full", "/sys/new", "refusing to manage restricted virtual filesystem path '/sys'"},
  };
  for (const auto& c : cases) EXPECT_EQ(h.outcome(claim("create_directory", c.mode, c.path)), c.out) << c.path;
  EXPECT_TRUE(stdfs::is_directory(h.home / "new"));
  EXPECT_FALSE(stdfs::exists(h.base / "missing"));
  EXPECT_EQ(read(h.outside / "victim.txt"), "victim bytes");

  // The result lists the parent folder, here holding only the new inner folder.
  auto done = h.run(claim("create_directory", "ostrel", "new/inner"));
  EXPECT_EQ(done.summary, "Created folder in ostrel mode at 'new/inner'.");
  EXPECT_EQ(done.result->get()["path"], "new");
  EXPECT_EQ(names_of(done.result->get()), std::vector<std::string>{"inner"});
}

// Every entry below `dir`, links not followed: "a/b dir", "a/c file", "l -> target".
std::vector<std::string> tree_of(const stdfs::path& dir) {
  std::vector<std::string> out;
  // recursive_directory_iterator does not follow folder links by default, so links appear once as
  // links and their targets are never walked.
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      out.push_back(rel + " -> " + stdfs::read_symlink(e.path()).string());
    } else {
      out.push_back(rel + (e.is_directory() ? " dir" : " file"));
    }
  }
  // Sorted because directory iteration order is unspecified, so two snapshots can be compared
  // directly.
  std::sort(out.begin(), out.end());
  return out;
}

// A link in the last place is refused in both modes, whether it points inside the home, outside
// it, at /proc or at nothing. A trailing slash does not change that. Both trees, the missing link
// target and proc_link are all left exactly as they were.
TEST(FileCreateDirectoryTest, ALinkInTheLastPlaceIsRefusedAndNothingIsCreated) {
  Home h;
  stdfs::create_directories(h.home / "have");
  stdfs::create_directory_symlink("have", h.home / "in_link");             // a folder inside the home
  stdfs::create_directory_symlink(h.home / "have", h.home / "in_abs_link");  // the same, by its full path
  // out_link (a folder outside the home) comes with the fixture.
  stdfs::create_directory_symlink("/proc", h.home / "proc_link");  // a restricted prefix
  stdfs::create_symlink(h.home / "nowhere", h.home / "dangling");  // a link to nothing
  // Listing first makes the home's own folders now, so the snapshot below is not disturbed when a
  // later call creates them.
  ASSERT_EQ(h.outcome(claim("list_dir", "ostrel", "")), "ok");  // the home's own folders are made on first use
  const std::vector<std::string> home_before = tree_of(h.home);
  const std::vector<std::string> outside_before = tree_of(h.outside);

  const std::string refused = "target path already exists and is not a directory";
  // Five links, two modes and two spellings make twenty refused calls.
  for (const std::string mode : {"ostrel", "full"}) {
    for (const std::string link : {"in_link", "in_abs_link", "out_link", "proc_link", "dangling"}) {
      const std::string path = mode == "ostrel" ? link : (h.home / link).string();
      EXPECT_EQ(h.outcome(claim("create_directory", mode, path)), refused) << mode << " " << link;
      // A trailing slash names the same last segment.
      EXPECT_EQ(h.outcome(claim("create_directory", mode, path + "/")), refused) << mode << " " << link;
    }
  }

  EXPECT_EQ(tree_of(h.home), home_before);
  EXPECT_EQ(tree_of(h.outside), outside_before);
  // symlink_status on a missing path gives a status for which exists is false, so this shows that
  // nothing was created at the dangling link's target.
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(h.home / "nowhere")));
  EXPECT_EQ(stdfs::read_symlink(h.home / "proc_link"), "/proc");
}

}  // namespace
}  // namespace ov::shell_files
