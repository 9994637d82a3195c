#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "testing/tempdir.h"

namespace corvane::base {
namespace {

namespace fs = std::filesystem;

// The names in dir, sorted, links and folders included.
std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

void put(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  ::close(fd);
}

TEST(WriteFileAtomic, PlantedLinksAtTemporaryNamesAreNeverFollowed) {
  testing::TempDir dir{"corvane-file"};
  const std::string path = dir.File("catalog.json");
  const std::string victim = dir.File("victim");
  put(victim, "keep");
  fs::create_symlink(victim, path + ".tmp");
  fs::create_symlink(victim, path + ".tmp-AAAAAA");
  fs::create_symlink(dir.File("absent"), path + ".tmp-BBBBBB");

  ASSERT_FALSE(WriteFileAtomic(path, "{}"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << "the catalog became the link";
  EXPECT_EQ(ReadFile(path).value_or(""), "{}");
  EXPECT_EQ(ReadFile(victim).value_or(""), "keep");
  EXPECT_FALSE(fs::exists(dir.File("absent")));
  EXPECT_EQ(namesIn(dir.Path()), (std::vector<std::string>{"catalog.json", "victim"}));
}

TEST(RemoveStaleTempFiles, RemovesLeftoversButNotASaveInProgress) {
  testing::TempDir dir{"corvane-file"};
  const std::string real = dir.File("real");
  fs::create_directory(real);
  const std::string target = real + "/config.json";
  const std::string link = dir.File("config.json");
  put(target, "{}");
  fs::create_symlink(target, link);
  // Leftovers of killed saves hold the token.
  put(link + ".tmp-k1lled", "token");
  put(target + ".tmp-k2lled", "token");
  put(target + ".tmp", "token");
  // Another process is writing this one: it holds the lock.
  put(target + ".tmp-writer", "half");
  int busy = ::open((target + ".tmp-writer").c_str(), O_RDONLY);
  ASSERT_GE(busy, 0);
  ASSERT_EQ(::flock(busy, LOCK_EX), 0);
  // Another process has just created its file and not locked it yet; an
  // older empty one of mode 0 is a leftover.
  put(target + ".tmp-start1", "");
  ASSERT_EQ(::chmod((target + ".tmp-start1").c_str(), 0), 0);
  put(target + ".tmp-start0", "");
  ASSERT_EQ(::chmod((target + ".tmp-start0").c_str(), 0), 0);
  fs::last_write_time(target + ".tmp-start0", fs::file_time_type::clock::now() - std::chrono::minutes(2));
  // Not temporary files of config.json.
  put(dir.File("config.json.tmpl"), "x");
  put(dir.File("config.json.tmp-"), "x");
  put(dir.File("other.json.tmp-123456"), "x");
  fs::create_directory(target + ".tmp-folder");

  EXPECT_EQ(RemoveStaleTempFiles(link), 4);
  EXPECT_EQ(namesIn(dir.Path()), (std::vector<std::string>{"config.json", "config.json.tmp-", "config.json.tmpl",
                                                           "other.json.tmp-123456", "real"}));
  EXPECT_EQ(namesIn(real), (std::vector<std::string>{"config.json", "config.json.tmp-folder", "config.json.tmp-start1",
                                                     "config.json.tmp-writer"}));
  ::close(busy);
  EXPECT_EQ(RemoveStaleTempFiles(link), 1);
  EXPECT_EQ(RemoveStaleTempFiles(dir.File("absent/config.json")), 0);
}

TEST(WriteFileAtomic, KeepsOwnerAndModeAndFollowsLinksWhenAsked) {
  testing::TempDir dir{"corvane-file"};
  struct Case {
    const char* name;
    WriteOptions options;
    bool link;           // the path is a link to the file
    mode_t wantMode;     // of the file written
    bool wantLinkKept;   // the path is still a link afterwards
    bool wantOwnerKept;  // the file still belongs to uid 65534
  };
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"plain write takes the given mode", {.Mode = 0600}, false, 0600, false, false},
      {"kept owner and mode", {.Mode = 0600, .KeepOwnerAndMode = true}, false, 0640, false, root},
      {"a link is replaced by default", {.Mode = 0644}, true, 0644, false, false},
      {"a followed link stays",
       {.Mode = 0600, .KeepOwnerAndMode = true, .FollowSymlink = true},
       true,
       0640,
       true,
       root},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = dir.File("file" + std::to_string(n));
    const std::string path = c.link ? dir.File("link" + std::to_string(n)) : file;
    ++n;
    put(file, "old");
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    if (root) {
      ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    }
    if (c.link) fs::create_symlink(file, path);

    ASSERT_FALSE(WriteFileAtomic(path, "new", c.options));
    EXPECT_EQ(fs::is_symlink(path), c.wantLinkKept);
    const std::string written = c.wantLinkKept || !c.link ? file : path;
    EXPECT_EQ(ReadFile(written).value_or(""), "new");
    struct stat st {};
    ASSERT_EQ(::stat(written.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.wantMode);
    EXPECT_EQ(st.st_uid == 65534, c.wantOwnerKept);
  }

  const std::string fifo = dir.File("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Error err = WriteFileAtomic(fifo, "x", WriteOptions{.KeepOwnerAndMode = true});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write " + fifo + ": not a regular file");
}

TEST(WriteFileAtomic, AFailedWriteLeavesNoTemporaryFile) {
  testing::TempDir dir{"corvane-file"};
  // The final name fits, the temporary one is too long for the file system.
  const std::string path = dir.File(std::string(250, 'n'));
  Error err = WriteFileAtomic(path, "data");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "write " + path + ": create temporary file: file name too long");
  fs::create_directory(dir.File("isdir"));
  err = WriteFileAtomic(dir.File("isdir"), "data");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Message().starts_with("write " + dir.File("isdir") + ": rename " + dir.File("isdir.tmp-")))
      << err.Message();
  EXPECT_EQ(namesIn(dir.Path()), (std::vector<std::string>{"isdir"}));
}

TEST(ReadFile, ReadsOnlyRegularFilesUpToTheCap) {
  testing::TempDir dir{"corvane-file"};
  put(dir.File("ten"), "0123456789");
  fs::create_symlink("/dev/zero", dir.File("zero"));
  fs::create_symlink(dir.File("ten"), dir.File("linked"));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    std::string path;
    size_t cap;
    std::string want;  // the content, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"a file at the cap", dir.File("ten"), 10, "0123456789", true},
      {"a link to a file", dir.File("linked"), 10, "0123456789", true},
      {"a file over the cap", dir.File("ten"), 9, "read " + dir.File("ten") + ": larger than 9 bytes", false},
      {"a link to /dev/zero", dir.File("zero"), kMaxStateFileBytes, "read " + dir.File("zero") + ": not a regular file",
       false},
      {"a FIFO without a writer", dir.File("fifo"), 10, "read " + dir.File("fifo") + ": not a regular file", false},
      {"a growing file of /proc", "/proc/self/status", kMaxStateFileBytes, "Name:", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadFile(c.path, c.cap);
    ASSERT_EQ(got.ok(), c.ok) << got.error();
    if (c.ok) {
      EXPECT_TRUE(got->starts_with(c.want)) << *got;
    } else {
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
}

TEST(MkdirAll, MakesMissingParentsAndNamesWhatStandsInTheWay) {
  testing::TempDir dir{"corvane-file"};
  const std::string deep = dir.File("a/b//c");
  ASSERT_FALSE(MkdirAll(deep, 0750));
  EXPECT_TRUE(fs::is_directory(dir.File("a/b/c")));
  EXPECT_FALSE(MkdirAll(deep)) << "an existing folder is fine";
  EXPECT_FALSE(MkdirAll(""));
  put(dir.File("file"), "");
  Error err = MkdirAll(dir.File("file/sub"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + dir.File("file") + ": not a directory");
  err = MkdirAll(dir.File("file"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "mkdir " + dir.File("file") + ": not a directory");
}

TEST(DirOf, NamesTheFolderPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"config.json", "."}, {"/config.json", "/"}, {"/a/b", "/a"}, {"/a//b", "/a"}, {"a/b", "a"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DirOf(in), want) << in;
}

TEST(JoinPath, AddsOneSlashOnlyWhenMissing) {
  EXPECT_EQ(JoinPath("", "CorvaneService.exe"), "CorvaneService.exe");
  EXPECT_EQ(JoinPath("/opt/corvane", "x"), "/opt/corvane/x");
  EXPECT_EQ(JoinPath("/opt/corvane/", "x"), "/opt/corvane/x");
  EXPECT_EQ(JoinPath("/", "x"), "/x");
}

TEST(CleanPath, FoldsDotStepsAndDropsTheTrailingSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/", "/"},
      {"./", "."},
      {"a/..", "."},
      {"/opt/corvane/", "/opt/corvane"},
      {"a/./b/../c/", "a/c"},
      {"//opt//x", "/opt/x"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

}  // namespace
}  // namespace corvane::base
