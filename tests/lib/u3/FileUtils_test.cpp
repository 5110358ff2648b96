/*
 * Exercises the file helpers on real files in a temporary folder made for each fixture: mask
 * matching, sizes, deletion by mask and by tree, copying, moving and path checks. It also covers
 * the reserved names of files still being written and the naming of unique work folders. Threads
 * started together show that a move never replaces a file and that concurrent folder creation
 * never gives two callers one folder.
 */
#include "FileUtils.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "DateUtils.h"
#include "PassingFile.h"
#include "StrUtils.h"
#include "TempDir.h"

namespace kuvo {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // dir_ / name joins a name onto the temporary folder, and Write creates any parent folders the
  // name needs.
  test::TempDir dir_;
};

TEST_F(FilesTest, Masks) {
  struct Case {
    const char* name;
    const char* mask;
    bool match;
  } cases[] = {
      {"a.zip", "*.zip", true}, {"A.ZIP", "*.zip", true}, {"a.zip.txt", "*.zip", false},
      {"noext", "*.*", true},   {"abc", "a?c", true},     {"abbc", "a?c", false},
      {"x.dtd", "*.DTD", true}, {"000ABC", "000*", true}, {"00", "000*", false},
  };
  // Matching ignores letter case, * also matches a name with no dot, and ? stands for exactly one
  // character, so abbc does not match a?c.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.mask);
    EXPECT_EQ(MatchesMask(c.name, c.mask), c.match);
  }
}

TEST_F(FilesTest, SizesAndZipTest) {
  dir_.Write("a.txt", "12345");
  dir_.Write("b.txt", "123");
  dir_.Write("sub.txt/inner", "x");  // a folder matching the mask is skipped
  dir_.Write("empty", "");
  dir_.Write("p", "P");
  dir_.Write("z.bin", "PK\x03\x04rest");
  // FileSizeOf gives -1 both for a folder and for a missing path. The total for *.txt is 5 + 3 = 8
  // because the folder sub.txt is left out.
  EXPECT_EQ(FileSizeOf(dir_ / "a.txt"), 5);
  EXPECT_EQ(FileSizeOf(dir_.path()), -1);
  EXPECT_EQ(FileSizeOf(dir_ / "none"), -1);
  EXPECT_EQ(TotalFileSize(dir_ / "*.txt"), 8);
  // Only a file beginning with the zip local-header signature counts: an empty file, one holding
  // only its first byte, a missing file and an empty path do not.
  EXPECT_FALSE(IsZipFile(dir_ / "empty"));
  EXPECT_FALSE(IsZipFile(dir_ / "p"));
  EXPECT_FALSE(IsZipFile(dir_ / "none"));
  EXPECT_FALSE(IsZipFile(""));
  EXPECT_TRUE(IsZipFile(dir_ / "z.bin"));
}

TEST_F(FilesTest, DeleteMatchingFiles) {
  dir_.Write("only/x.log/inner", "x");
  // The result is true when the mask matched anything, even only folders, which are kept. It is
  // false when nothing matched.
  EXPECT_TRUE(DeleteMatchingFiles(dir_ / "only/*.log"));  // only folders matched
  EXPECT_TRUE(IsDirectory(dir_ / "only/x.log"));
  EXPECT_FALSE(DeleteMatchingFiles(dir_ / "only/*.none"));
  dir_.Write("f/a.tmp", "1");
  dir_.Write("f/b.TMP", "1");
  dir_.Write("f/c.keep", "1");
  EXPECT_TRUE(DeleteMatchingFiles(dir_ / "f/*.tmp"));
  EXPECT_EQ(ListDir(dir_ / "f", "*", false), std::vector<std::string>{"c.keep"});
}

TEST_F(FilesTest, DeleteDirTree) {
  dir_.Write("t/a", "1");
  dir_.Write("t/s/b", "1");
  std::string ro = dir_.Write("t/s/ro", "1");
  ::chmod(ro.c_str(), 0444);
  // With false only files go, the read-only one included, and the folders stay. With true the
  // folders go too, and a trailing delimiter on the path makes no difference.
  EXPECT_TRUE(DeleteDirTree(dir_ / "t", false));
  EXPECT_TRUE(IsDirectory(dir_ / "t/s"));  // structure stays
  EXPECT_EQ(FileSizeOf(ro), -1);
  EXPECT_TRUE(DeleteDirTree(dir_ / "t/", true));
  EXPECT_FALSE(IsDirectory(dir_ / "t"));
  EXPECT_FALSE(DeleteDirTree(dir_ / "t", true));
}

TEST_F(FilesTest, DeleteDirTreeDoesNotFollowLinks) {
  std::string keep = dir_.Write("outside/keep", "1");
  dir_.Write("t/a", "1");
  ASSERT_EQ(::symlink((dir_ / "outside").c_str(), (dir_ / "t/link").c_str()), 0);
  // The link is removed as an entry; the folder it points at keeps its file.
  EXPECT_TRUE(DeleteDirTree(dir_ / "t", true));
  EXPECT_EQ(FileSizeOf(keep), 1);
}

TEST_F(FilesTest, CopyAndAddByMask) {
  dir_.Write("src/a.dtd", "a");
  dir_.Write("src/b.xsl", "b");
  dir_.Write("src/c.txt", "c");
  dir_.Write("dst/.keep", "");
  TStringList list;
  // Source and destination differ only by the trailing delimiter, so they are one folder and
  // nothing is copied.
  CopyFilesByMask("*.dtd", dir_ / "src", dir_ / "src/", &list);  // same folder: nothing
  EXPECT_EQ(list.Count(), 0);
  CopyFilesByMask("*.dtd", dir_ / "src/", dir_ / "dst", &list);
  // The list receives the destination path of each copy, and Text ends each entry with CR LF.
  EXPECT_EQ(list.Text(), dir_ / "dst/a.dtd\r\n");
  AddFilesByMask("*.*", dir_ / "src", &list);
  AddFilesByMask("*.*", dir_ / "src/", &list);
  // One copied path plus the three source files makes 4: the second call, with a trailing
  // delimiter, adds none of the same files again.
  EXPECT_EQ(list.Count(), 4);
  ForceDirectories(dir_ / "w");
  // The missing folder is passed over, and of the source files only the .dtd and .xsl ones are
  // copied, in that order.
  auto copied = CopyDTDFiles(std::vector<std::string>{dir_ / "none", dir_ / "src"}, dir_ / "w/");
  EXPECT_EQ(copied, (std::vector<std::string>{dir_ / "w/a.dtd", dir_ / "w/b.xsl"}));
  TStringList toDelete;
  for (const auto& c : copied) toDelete.Add(c);
  DeleteFileList(toDelete);
  EXPECT_EQ(FileSizeOf(dir_ / "w/a.dtd"), -1);
}

TEST_F(FilesTest, MoveFileTo) {
  std::string a = dir_.Write("a.txt", "a");
  dir_.Write("into/.keep", "");
  // A target ending in a delimiter is a folder, and the file keeps its name there.
  MoveFileTo(a, dir_ / "into/");
  EXPECT_EQ(test::ReadFile(dir_ / "into/a.txt"), "a");
  std::string b = dir_.Write("b.txt", "b");
  // The target exists, so nothing moves: the target keeps its text and the source keeps its byte.
  MoveFileTo(b, dir_ / "into/a.txt");  // never replaces
  EXPECT_EQ(test::ReadFile(dir_ / "into/a.txt"), "a");
  EXPECT_EQ(FileSizeOf(b), 1);
}

// Two moves to one free name at the same moment: one wins, the other file
// stays where it was (a test-then-rename lets the second replace the first).
TEST_F(FilesTest, MoveFileToRaceNeverReplaces) {
  constexpr int kRounds = 400;
  int lost = 0;
  for (int round = 0; round < kRounds && lost == 0; ++round) {
    const std::string n = std::to_string(round);
    std::string target = dir_ / ("target" + n);
    std::string a = dir_.Write("a" + n, "a");
    std::string b = dir_.Write("b" + n, "b");
    std::atomic<int> ready{0};
    // Each thread announces itself and spins until both are ready, so the two moves start as close
    // together as the scheduler allows.
    auto move = [&](const std::string& source) {
      ready.fetch_add(1);
      while (ready.load() < 2) {
      }
      MoveFileTo(source, target);
    };
    std::thread ta(move, a), tb(move, b);
    ta.join();
    tb.join();
    std::string kept = test::ReadFile(target);
    ASSERT_TRUE(kept == "a" || kept == "b") << kept;
    // The loser's source must still hold its one byte; the loop stops at the first round where it
    // does not.
    if (FileSizeOf(kept == "a" ? b : a) != 1) ++lost;
  }
  EXPECT_EQ(lost, 0) << "a moved file replaced another";
}

TEST_F(FilesTest, Delimiters) {
  EXPECT_EQ(AddTrailingDelimiter(""), "");
  EXPECT_EQ(AddTrailingDelimiter("/a"), "/a/");
  EXPECT_EQ(AddTrailingDelimiter("/a/"), "/a/");
  EXPECT_EQ(RemoveTrailingDelimiter("/a/"), "/a");
  EXPECT_EQ(RemoveTrailingDelimiter("/"), "/");
  EXPECT_EQ(ChangeFileExt("/x/prog", ".conf"), "/x/prog.conf");
  // Only a dot in the last name starts an extension; the dot in the folder name x.y is ignored.
  EXPECT_EQ(ChangeFileExt("/x.y/prog.exe", ".conf"), "/x.y/prog.conf");
  EXPECT_EQ(ExtractFileExt("/x.y/prog"), "");
}

TEST_F(FilesTest, BareNamesAndConfinement) {
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/etc/passwd"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsBareFileName(bad));
  }
  EXPECT_TRUE(IsBareFileName("form.tfm"));
  dir_.Write("work/f", "1");
  dir_.Write("other/g", "1");
  ASSERT_EQ(::symlink((dir_ / "other").c_str(), (dir_ / "work/escape").c_str()), 0);
  // A .. that climbs out and a link that points out are outside. A path not yet made under the
  // folder is inside. A sibling whose name merely begins with the folder's name is outside.
  EXPECT_TRUE(IsPathInside(dir_ / "work/f", dir_ / "work"));
  EXPECT_TRUE(IsPathInside(dir_ / "work/new/file", dir_ / "work/"));
  EXPECT_FALSE(IsPathInside(dir_ / "work/../other/g", dir_ / "work"));
  EXPECT_FALSE(IsPathInside(dir_ / "work/escape/g", dir_ / "work"));
  EXPECT_FALSE(IsPathInside(dir_ / "workshop", dir_ / "work"));
}

// Files being written under a passing name are the writer's alone: no name
// from outside takes one (also where the file system folds letter case or
// drops trailing dots), listings and the emptying of a folder leave them,
// and only the removal of their folder takes them.
TEST_F(FilesTest, PassingFilesAreReserved) {
  const std::string name = NewPassingFileName();
  EXPECT_NE(name, NewPassingFileName());
  // Upper case, a trailing dot, and trailing dots with spaces still name the reserved file, for
  // file systems that fold case or drop trailing dots.
  for (const std::string& taken : {name, UpperCase(name), name + ".", name + " . ", std::string(".Kuvo-x.Part")}) {
    SCOPED_TRACE(taken);
    EXPECT_TRUE(IsPassingFileName(taken));
    EXPECT_FALSE(IsBareFileName(taken));
  }
  // A name without the leading dot, with a further extension, with the pattern not at its start,
  // or with only the suffix stays free.
  for (const char* free : {"kuvo-1-2.part", ".kuvo-1-2.part.pdf", "a.kuvo-1.part", ".part"}) {
    SCOPED_TRACE(free);
    EXPECT_FALSE(IsPassingFileName(free));
    EXPECT_TRUE(IsBareFileName(free));
  }
  dir_.Write("t/a", "1");
  std::string passing;
  // The file is made in the given folder and its path comes back through passing; a negative
  // descriptor means failure, reported through errno.
  const int fd = CreatePassingFile(dir_ / "t", O_WRONLY, 0644, passing);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ::close(fd);
  EXPECT_EQ(ExtractFilePath(passing), dir_ / "t/");
  EXPECT_EQ(ListDir(dir_ / "t", "*", true), std::vector<std::string>{"a"});
  EXPECT_TRUE(DeleteDirTree(dir_ / "t", false));
  // Emptying the folder keeps the passing file at 0 bytes; only removing the folder itself takes
  // it.
  EXPECT_EQ(FileSizeOf(passing), 0);  // still being written
  EXPECT_TRUE(DeleteDirTree(dir_ / "t", true));
  EXPECT_FALSE(IsDirectory(dir_ / "t"));
}

TEST(FilesWorkDirTest, NameCountsMillisecondsSince2005) {
  TDateTime t = EncodeDate(2005, 1, 1) + EncodeTime(0, 0, 1, 0);
  // One second after the start of 2005 is 1000 ms, 3E8 in hex, padded to six digits. One day is
  // 86400000 ms, 5265C00, written as 05265C00.
  EXPECT_EQ(WorkFolderName(t), "0003E8");
  EXPECT_EQ(WorkFolderName(EncodeDate(2005, 1, 2)), "000526" "5C00");
}

TEST(FilesWorkDirTest, TakenNameGetsSuffix) {
  test::TempDir dir;
  // Static, so the lambda can read it without a capture.
  static TDateTime fixed = EncodeDate(2010, 1, 1);
  SetClockForTesting([] { return fixed; });
  // With the clock fixed both calls want the same name, so the second gets the suffix 001; the
  // trailing delimiter on its base changes nothing.
  std::string first = CreateUniqueDir(dir.path());
  std::string second = CreateUniqueDir(dir.path() + "/");
  SetClockForTesting(nullptr);
  EXPECT_EQ(first, dir / WorkFolderName(fixed));
  EXPECT_EQ(second, first + "001");
  EXPECT_TRUE(IsDirectory(second));
}

// A folder that cannot be made (its base is a file) gives no path: a path
// of a folder that does not exist would send the session's files elsewhere.
TEST(FilesWorkDirTest, FolderThatCannotBeMadeGivesNoPath) {
  test::TempDir dir;
  const std::string file = dir.Write("plain", "x");
  // A base that is a file, and a path beneath it, both give an empty string, and the listing shows
  // nothing was left behind.
  EXPECT_EQ(CreateUniqueDir(file), "");
  EXPECT_EQ(CreateUniqueDir(file + "/below"), "");
  EXPECT_EQ(ListDir(dir.path(), "*", false), std::vector<std::string>{"plain"});
}

TEST(FilesWorkDirTest, EightThreadsGetEightFolders) {
  test::TempDir dir;
  std::mutex lock;
  std::set<std::string> made;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // All eight may ask within the same millisecond, yet each must get its own folder and none
      // an empty path.
      std::string d = CreateUniqueDir(dir.path());
      std::scoped_lock guard(lock);
      made.insert(d);
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(made.size(), 8u);
  EXPECT_EQ(made.count(""), 0u);
}

}  // namespace
}  // namespace kuvo

namespace kuvo {
namespace {

// A failed save names its cause (the close's errno for a buffered write that
// fails only there, as a full disk does) and the file by its bare name: the
// text may reach a client, the server's folders must not.
TEST(SaveTextToFileTest, FailureNamesTheCauseAndTheBareFile) {
  test::TempDir dir;
  const struct {
    const char* name;
    std::string path;
    std::string message;
  } cases[] = {
      {"full disk", "/dev/full", "Cannot write file \"full\". " + std::string(std::strerror(ENOSPC))},
      {"no folder", dir.path() + "/missing/kuvoport_bo.xml",
       "Cannot create file \"kuvoport_bo.xml\". " + std::string(std::strerror(ENOENT))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // /dev/full takes writes into the buffer and fails with ENOSPC only when they are flushed; the
    // case is skipped where it cannot be opened for writing.
    if (c.path == "/dev/full" && access("/dev/full", W_OK) != 0) continue;
    // A stale errno is planted so that the message must carry the error of the failing call
    // itself.
    errno = EAGAIN;  // what an earlier call may have left
    try {
      SaveTextToFile(c.path, "a few bytes that stay in the buffer until the close");
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace kuvo
