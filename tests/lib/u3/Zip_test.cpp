/*
 * Checks the archive code against real peers: archives it writes are read back with unzip and
 * python3's zipfile, and archives those tools write are extracted and listed by it. Each test gets
 * a temporary folder from the fixture, runs outside tools with that folder as working folder, and
 * reads their output back from a file. Threaded writing and extraction are compared with
 * sequential runs, byte for byte or file by file. Hooks in zip_internal make thread starts or one
 * file's compression fail; each hook is cleared right after the call it targets, before any ASSERT
 * can end the test. Other tests craft damaged or escaping archives and check that nothing is
 * written, partly or outside the target.
 */
#include "Zip.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "ChildProcess.h"
#include "FileUtils.h"
#include "TempDir.h"
#include "Zip_internal.h"
#include "TestData.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

// Debian's interpreter when it is there: version-manager shims in PATH cost a
// second per start.
using test::Python3;

using test::RandomBytes;

// Fixture whose dir_ is both the working folder of every tool run and the root of every file a
// test writes, so relative names in the python programs such as 'src/pkg.zip' resolve inside it.
class ZipTest : public ::testing::Test {
 protected:
  // Runs a tool; false when it failed. Its output goes to *output.
  bool Run(const std::vector<std::string>& argv, std::string* output = nullptr) {
    // One output file serves every run, so a later Run overwrites what an earlier one captured.
    const std::string out = dir_ / "tool.out";
    const TProcessResult r = RunProcess(argv, dir_.path(), 60s, out);
    // Read even when the tool failed, so a failing assertion can print what the tool said.
    if (output) *output = test::ReadFile(out);
    return r.Succeeded();
  }
  // Runs a python3 program with the test folder as working folder.
  bool Python(const std::string& program, std::string* output = nullptr) {
    // The program is one argument; programs that need sys.argv, as PythonArchive's do, go through
    // Run directly.
    return Run({Python3(), "-c", program}, output);
  }
  std::string Folder(const std::string& name) {
    // Creates any missing parent folders too and returns the path without a trailing slash.
    const std::string path = dir_ / name;
    ForceDirectories(path);
    return path;
  }
  std::vector<std::string> Names(const std::string& zipFile) {
    TStringList names;
    // An unreadable or missing archive leaves the list empty, so an empty result can mean either
    // no entries or no archive.
    ListZipEntries(zipFile, names, nullptr);
    std::vector<std::string> out;
    for (int i = 0; i < names.Count(); ++i) out.push_back(names.Strings(i));
    return out;
  }

  test::TempDir dir_;
};

// ---- writing -----------------------------------------------------------------

TEST_F(ZipTest, ZipFolderIsReadByUnzipAndPython) {
  const std::string src = Folder("src");
  dir_.Write("src/notes.txt", std::string(5000, 'a') + "end");
  dir_.Write("src/data.bin", RandomBytes(70000, 1));
  dir_.Write("src/empty.txt", "");
  dir_.Write("src/Größe.txt", "umlaut");
  // A stale pkg.zip sits in the folder being packed; the expected listing below has no pkg.zip, so
  // the archive being written is left out and the old file replaced.
  dir_.Write("src/pkg.zip", "an older archive, replaced");
  const std::string zipFile = src + "/pkg.zip";
  ASSERT_TRUE(ZipFolder(zipFile, src + "/", "*.*", "  package comment  "));

  std::string out;
  ASSERT_TRUE(Run({"unzip", "-t", zipFile}, &out)) << out;
  // Prints the comment, then per entry its name, method (8 is deflate), size and flag bit 11,
  // which marks a UTF-8 name: only the non-ASCII name should carry it.
  ASSERT_TRUE(Python(
      "import zipfile\n"
      "z = zipfile.ZipFile('src/pkg.zip')\n"
      "print(z.comment.decode())\n"
      "for i in sorted(z.infolist(), key=lambda i: i.filename):\n"
      "  print(i.filename, i.compress_type, i.file_size, i.flag_bits & 0x800)\n",
      &out));
  // The comment comes back without its surrounding spaces, and even the empty file is stored with
  // method 8.
  EXPECT_EQ(out,
            "package comment\n"
            "Größe.txt 8 6 2048\n"
            "data.bin 8 70000 0\n"
            "empty.txt 8 0 0\n"
            "notes.txt 8 5003 0\n");

  const std::string target = Folder("out");
  // An empty entry mask extracts every entry.
  ASSERT_TRUE(ExtractZip(zipFile, target + "/", ""));
  for (const char* name : {"notes.txt", "data.bin", "empty.txt", "Größe.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::ReadFile(target + "/" + name), test::ReadFile(src + "/" + name));
    struct stat a {}, b {};
    // Times are compared with the source files, so the modification time must survive the round
    // trip.
    ASSERT_EQ(::stat((target + "/" + name).c_str(), &a), 0);
    ASSERT_EQ(::stat((src + "/" + name).c_str(), &b), 0);
    EXPECT_LE(std::abs(a.st_mtime - b.st_mtime), 2);  // the format keeps two-second steps
  }
}

// Entry order and headers must not depend on which compressor thread finishes first, or the two
// archives would differ.
TEST_F(ZipTest, ThreadedAndSequentialWritingGiveTheSameArchive) {
  const std::string src = Folder("src");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 12; ++i) {
    const std::string name = std::string("f").append(std::to_string(i)) + ".dat";
    // Odd files are random and barely compress, even ones are one repeated byte, so threads get
    // uneven work; each size differs by i.
    dir_.Write("src/" + name, i % 2 ? RandomBytes(20000 + i, i) : std::string(30000 + i * 7, 'x'));
    files.emplace_back(src + "/" + name, name);
  }
  for (unsigned threads : {1u, 4u}) {
    TMiniZip zip;
    zip.SetThreads(threads);
    zip.SetZipFileName(dir_ / (std::string("t").append(std::to_string(threads)) + ".zip"));
    // AddFiles takes (source path, entry name) pairs and returns 0 on success.
    ASSERT_EQ(zip.AddFiles(files), 0);
    ASSERT_EQ(zip.CloseZip(), 0);
  }
  // Compared inside EXPECT_TRUE so a mismatch does not print two archives of binary bytes.
  EXPECT_TRUE(test::ReadFile(dir_ / "t1.zip") == test::ReadFile(dir_ / "t4.zip"));
}

// Compressor threads that cannot start (want of memory or threads) leave
// their files to the others or to the writer itself: the archive is the same.
void NoThread() { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }
// Thread starts still allowed; each case sets it before installing the hook.
std::atomic<int> g_threads_left{0};
void SomeThreads() {
  // fetch_sub returns the value before the decrement: with 1 left the first start sees 1 and goes
  // on, the second sees 0 and throws; with 0 every start throws.
  if (g_threads_left.fetch_sub(1) <= 0) NoThread();
}

TEST_F(ZipTest, CompressorThreadsThatCannotStartLeaveTheArchiveWhole) {
  const std::string src = Folder("src");
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 6; ++i) {
    const std::string name = std::string("f").append(std::to_string(i)) + ".dat";
    dir_.Write("src/" + name, RandomBytes(20000 + i, i));
    files.emplace_back(src + "/" + name, name);
  }
  struct Case {
    const char* what;
    int threadsThatStart;
  } cases[] = {{"none", 0}, {"one of four", 1}, {"all", 4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_threads_left = c.threadsThatStart;
    // Installed just before AddFiles and cleared at once after it, before any ASSERT, so a failure
    // cannot leave the hook active for later tests.
    zip_internal::SetThreadStartHookForTesting(SomeThreads);
    TMiniZip zip;
    zip.SetThreads(4);
    zip.SetZipFileName(dir_ / (std::string(c.what) + ".zip"));
    const int added = zip.AddFiles(files);
    zip_internal::SetThreadStartHookForTesting(nullptr);
    // Even with no thread started, all six files must be packed.
    ASSERT_EQ(added, 0);
    ASSERT_EQ(zip.CloseZip(), 0);
    EXPECT_TRUE(Run({"unzip", "-tq", dir_ / (std::string(c.what) + ".zip")}));
    // unzip -tq above checks the data quietly; the count here checks that no file was dropped.
    EXPECT_EQ(Names(dir_ / (std::string(c.what) + ".zip")).size(), files.size());
  }
}

// A compressor thread that cannot get the memory for its file fails that
// file, and the archive with the cause; the other threads and the process
// go on.
void NoMemoryForB(const std::string& path) {
  // The size check keeps compare from being given a start position past the end of a short path;
  // only the file ending in b.dat fails.
  if (path.size() >= 5 && path.compare(path.size() - 5, 5, "b.dat") == 0) throw std::bad_alloc();
}

TEST_F(ZipTest, CompressorThreadWithoutMemoryFailsTheArchiveWithTheCause) {
  const std::string src = Folder("src");
  std::vector<std::pair<std::string, std::string>> files;
  for (const char* name : {"a.dat", "b.dat", "c.dat", "d.dat"}) {
    dir_.Write(std::string("src/") + name, RandomBytes(30000, name[0]));
    files.emplace_back(src + "/" + name, name);
  }
  // The hook gets the source path of each file being compressed.
  zip_internal::SetCompressHookForTesting(NoMemoryForB);
  TMiniZip zip;
  zip.SetThreads(4);
  zip.SetZipFileName(dir_ / "p.zip");
  const int added = zip.AddFiles(files);
  zip_internal::SetCompressHookForTesting(nullptr);
  EXPECT_NE(added, 0);
  // The failure records its errno, the full source path as given in the list, and a message
  // starting with the entry name, tested as a prefix with rfind at 0.
  EXPECT_EQ(zip.LastErrno(), ENOMEM);
  EXPECT_EQ(zip.LastFailedFile(), src + "/b.dat");
  EXPECT_EQ(zip.LastError().rfind("not enough memory to pack b.dat", 0), 0u) << zip.LastError();
  // With memory the same files pack whole.
  zip.SetZipFileName(dir_ / "q.zip");
  // The same object, after a failure, takes a new archive name and packs all four files: the
  // earlier error does not stop later additions.
  EXPECT_EQ(zip.AddFiles(files), 0) << zip.LastError();
  EXPECT_EQ(zip.CloseZip(), 0);
  EXPECT_EQ(Names(dir_ / "q.zip").size(), 4u);
}

TEST_F(ZipTest, ZipFolderMasksAndFailures) {
  const std::string src = Folder("src");
  dir_.Write("src/a.TXT", "a");
  dir_.Write("src/b.txt", "b");
  dir_.Write("src/c.pdf", "c");
  // The mask "*.txt" picks a.TXT as well, so matching ignores case.
  ASSERT_TRUE(ZipFolder(dir_ / "txt.zip", src, "*.txt", ""));
  std::vector<std::string> names = Names(dir_ / "txt.zip");
  // Sorted because the folder listing gives no fixed order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.TXT", "b.txt"}));

  // No file matching the mask is a failure and leaves no archive at all.
  EXPECT_FALSE(ZipFolder(dir_ / "none.zip", src, "*.doc", ""));
  EXPECT_FALSE(FileExists(dir_ / "none.zip"));

  // A subfolder fails the call after its (empty) entry was written.
  Folder("src/sub");
  EXPECT_FALSE(ZipFolder(dir_ / "sub.zip", src, "sub", ""));
  EXPECT_EQ(Names(dir_ / "sub.zip"), std::vector<std::string>{"sub"});
  // A missing source folder fails too.
  EXPECT_FALSE(ZipFolder(dir_ / "nofolder.zip", dir_ / "missing", "*.*", ""));
}

TEST_F(ZipTest, ZipFileList) {
  dir_.Write("one.txt", "1");
  dir_.Write("two.txt", "22");
  TStringList files;
  // An empty list is a failure and creates no file.
  EXPECT_FALSE(ZipFileList(dir_ / "empty.zip", files));
  EXPECT_FALSE(FileExists(dir_ / "empty.zip"));

  files.Add(dir_ / "one.txt");
  // The list holds the archive being written, which must not be packed into itself.
  files.Add(dir_ / "list.zip");  // the archive itself is skipped
  files.Add(dir_ / "two.txt");
  ASSERT_TRUE(ZipFileList(dir_ / "list.zip", files));
  EXPECT_EQ(Names(dir_ / "list.zip"), (std::vector<std::string>{"one.txt", "two.txt"}));
  std::string out;
  EXPECT_TRUE(Run({"unzip", "-t", dir_ / "list.zip"}, &out)) << out;

  TStringList onlyItself;
  onlyItself.Add(dir_ / "self.zip");
  EXPECT_FALSE(ZipFileList(dir_ / "self.zip", onlyItself));  // nothing added: no archive

  // A full disk is a failure, never a success, and says so.
  TZipFailure failure;
  // Only where /dev/full exists and is writable; writes there fail with ENOSPC.
  if (::access("/dev/full", W_OK) == 0) {
    EXPECT_FALSE(ZipFileList("/dev/full", files, &failure));
    EXPECT_EQ(failure.file, "/dev/full");
    EXPECT_EQ(failure.error, ENOSPC) << failure.message;
  }

  // A file that cannot be opened is named, whichever thread met it.
  files.Add(dir_ / "missing.txt");
  files.Add(dir_ / "one.txt");
  // The list now holds one.txt, list.zip, two.txt, missing.txt and one.txt again, so several files
  // are in flight when the missing one fails.
  EXPECT_FALSE(ZipFileList(dir_ / "broken.zip", files, &failure));
  EXPECT_EQ(failure.file, dir_ / "missing.txt");
  EXPECT_EQ(failure.error, ENOENT) << failure.message;
}

TEST_F(ZipTest, AddFileResults) {
  dir_.Write("a.txt", "a");
  TMiniZip zip;
  zip.SetZipFileName(dir_ / "add.zip");
  // An empty entry name is refused before the archive file is created.
  EXPECT_EQ(zip.AddFile(dir_ / "a.txt", ""), -1);
  EXPECT_FALSE(FileExists(dir_ / "add.zip"));  // created by the first addition only
  EXPECT_EQ(zip.AddFile(dir_ / "missing.txt", "missing.txt"), -1);
  EXPECT_NE(zip.LastError(), "");

  TMiniZip nowhere;
  nowhere.SetZipFileName(dir_ / "no/such/folder.zip");
  // A folder that does not exist fails the first addition.
  EXPECT_EQ(nowhere.AddFile(dir_ / "a.txt", "a.txt"), -1);
}

// ---- reading archives of the real peers -------------------------------------

TEST_F(ZipTest, ExtractsArchivesOfZipAndPython) {
  Folder("in");
  dir_.Write("in/README.txt", "read me");
  dir_.Write("in/image.bin", RandomBytes(4000, 7));
  // -j drops folder parts from entry names, -9 is the strongest compression, -q keeps zip quiet.
  ASSERT_TRUE(Run({"zip", "-q", "-j", "-9", dir_ / "infozip.zip", dir_ / "in/README.txt", dir_ / "in/image.bin"}));
  ASSERT_TRUE(Python(
      "import zipfile\n"
      "with zipfile.ZipFile('python.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  z.writestr('README.txt', 'read me')\n"
      "  z.writestr('image.bin', open('in/image.bin', 'rb').read())\n"
      "zipfile.ZipFile('empty.zip', 'w').close()\n"));
  // An archive without entries extracts without error and lists nothing.
  EXPECT_TRUE(ExtractZip(dir_ / "empty.zip", Folder("empty"), ""));
  EXPECT_EQ(Names(dir_ / "empty.zip"), std::vector<std::string>{});
  for (const char* archive : {"infozip.zip", "python.zip"}) {
    SCOPED_TRACE(archive);
    const std::string one = Folder(std::string(archive) + ".one");
    // The mask "readme.TXT" picks the entry README.txt, so a named entry is matched ignoring case,
    // and only that entry is extracted.
    EXPECT_TRUE(ExtractZip(dir_ / archive, one + "/", "readme.TXT"));
    EXPECT_EQ(test::ReadFile(one + "/README.txt"), "read me");
    EXPECT_FALSE(FileExists(one + "/image.bin"));
    // Naming an entry the archive lacks is a failure.
    EXPECT_FALSE(ExtractZip(dir_ / archive, one + "/", "absent.txt"));

    const std::string all = Folder(std::string(archive) + ".all");
    // The target is given here without a trailing slash, above with one; both forms work.
    EXPECT_TRUE(ExtractZip(dir_ / archive, all, ""));
    EXPECT_EQ(test::ReadFile(all + "/image.bin"), test::ReadFile(dir_ / "in/image.bin"));
  }
}

// Writes an archive with python3's zipfile: entries (name, content), stored
// uncompressed when `stored`.
std::string PythonArchive(const std::vector<std::pair<std::string, std::string>>& entries, bool stored) {
  // The archive path comes from sys.argv[1]; contents go in unescaped, so they must hold no quote
  // or backslash.
  std::string program = "import zipfile, sys\nwith zipfile.ZipFile(sys.argv[1], 'w', zipfile.";
  program += stored ? "ZIP_STORED" : "ZIP_DEFLATED";
  program += ") as z:\n";
  for (const auto& [name, content] : entries) {
    std::string quotedName;
    // Backslashes are doubled so the Python literal keeps each one as written.
    for (char c : name) quotedName += c == '\\' ? std::string("\\\\") : std::string(1, c);
    program += "  z.writestr('" + quotedName + "', '" + content + "')\n";
  }
  return program;
}

TEST_F(ZipTest, EntriesLeavingTheTargetAreRefused) {
  struct Case {
    const char* name;
    bool withoutPath;  // as ExtractZip extracts
    const char* lands;  // "" refused; else the file it becomes inside the target
  } const cases[] = {
      {"../x", true, ""},
      {"/tmp/abs.txt", true, ""},
      {"sub/../../x", true, ""},
      {"sub/./../../x", false, ""},
      {"..\\x", false, ""},            // "\" is a separator too
      {"C:/x", false, ""},             // a drive
      {".kuvo-1-2.part", true, ""},    // a name of a file being written
      {"docs/.KUVO-1.PART", false, ""},
      {"..\\x", true, "x"},            // the folder part up to "\" is dropped
      {"C:\\temp\\y.txt", true, "y.txt"},
      {"docs/inner.txt", true, "docs/inner.txt"},
      {"docs\\deep\\z.txt", false, "docs/deep/z.txt"},
  };
  // One python3 run writes every case's archive: good.txt, then the case.
  std::string program = "import zipfile\n";
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::string name;
    // Same escaping as PythonArchive; each archive holds good.txt first and the case's entry
    // second.
    for (const char* p = cases[i].name; *p; ++p) name += *p == '\\' ? std::string("\\\\") : std::string(1, *p);
    program += "with zipfile.ZipFile('evil" + std::to_string(i) + ".zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
               "  z.writestr('good.txt', 'good')\n  z.writestr('" + name + "', 'evil')\n";
  }
  ASSERT_TRUE(Python(program));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string archive = dir_ / ("evil" + std::to_string(i) + ".zip");
    const std::string parent = dir_ / "t";
    // Removes the whole parent, so files from the previous case cannot count for this one.
    DeleteDirTree(parent, true);
    const std::string target = Folder("t/target");
    TMiniZip zip;
    zip.SetUnzipFileName(archive);
    zip.SetUzWithoutPath(c.withoutPath);
    // True only when every entry of the archive was written.
    const bool ok = zip.ExtractAll(target);
    EXPECT_EQ(ok, *c.lands != '\0');
    if (*c.lands) {
      EXPECT_EQ(test::ReadFile(target + "/" + c.lands), "evil");
      EXPECT_EQ(test::ReadFile(target + "/good.txt"), "good");
    } else {
      EXPECT_NE(zip.LastError(), "");
      // good.txt precedes the refused entry yet is not written either, so every name is checked
      // before any file is created; the parent holding only target shows nothing went one level
      // up.
      EXPECT_EQ(ListDir(target, "*", false), std::vector<std::string>{});  // nothing at all written
      EXPECT_EQ(ListDir(parent, "*", false), std::vector<std::string>{"target"});
    }
  }
}

TEST_F(ZipTest, SymbolicLinkInTheTargetDoesNotLeadOut) {
  const std::string outside = Folder("outside");
  const std::string target = Folder("target");
  // target/link points at a folder outside the target, so writing "link/evil.txt" through it would
  // land outside.
  ASSERT_EQ(::symlink(outside.c_str(), (target + "/link").c_str()), 0);
  const std::string archive = dir_ / "link.zip";
  // Run is used directly because PythonArchive reads the archive path from sys.argv.
  ASSERT_TRUE(Run({Python3(), "-c", PythonArchive({{"link/evil.txt", "evil"}}, false), archive}));
  EXPECT_FALSE(ExtractZip(archive, target, ""));
  EXPECT_FALSE(FileExists(outside + "/evil.txt"));
}

// The archive holds six entries: five of 1000 bytes and one of 10,000,000 bytes.
TEST_F(ZipTest, LimitsRefuseBeforeWriting) {
  const std::string archive = dir_ / "many.zip";
  ASSERT_TRUE(Python(
      "import zipfile\n"
      "with zipfile.ZipFile('many.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  for i in range(5): z.writestr('f%d.txt' % i, 'x' * 1000)\n"
      "  z.writestr('bomb.bin', b'\\0' * 10000000)\n"));
  struct Case {
    const char* name;
    TZipLimits limits;
    const char* entry;
    bool ok;
  } const cases[] = {
      {"defaults", TZipLimits{}, "", true},
      {"entry count", TZipLimits{5, 1 << 30}, "", false},
      {"total size", TZipLimits{100, 5000000}, "", false},
      {"one entry within", TZipLimits{100, 5000000}, "f1.txt", true},
      {"one entry beyond", TZipLimits{100, 5000000}, "bomb.bin", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dir_ / (std::string("limits-") + c.name);
    ForceDirectories(target);
    EXPECT_EQ(ExtractZip(archive, target, c.entry, c.limits), c.ok);
    if (!c.ok) {
      // A refusal writes nothing, not even the small entries, so limits are checked before
      // extraction starts.
      EXPECT_EQ(ListDir(target, "*", false), std::vector<std::string>{});
    }
  }
}

TEST_F(ZipTest, DamagedEntryIsAFailureAndKeepsTheOldFile) {
  // Stored without compression so the entry's bytes appear as plain text in the archive and can be
  // found and changed.
  ASSERT_TRUE(Run({Python3(), "-c", PythonArchive({{"a.txt", "first"}, {"b.txt", "second entry data"}}, true),
                   dir_ / "crc.zip"}));
  // Corrupt the stored data of b.txt: its checksum no longer matches.
  std::string bytes = test::ReadFile(dir_ / "crc.zip");
  const size_t at = bytes.find("second entry data");
  ASSERT_NE(at, std::string::npos);
  // Changing one byte of b.txt's data makes its checksum fail on extraction.
  bytes[at] = 'S';
  dir_.Write("crc.zip", bytes);
  for (unsigned threads : {1u, 4u}) {
    SCOPED_TRACE(threads);
    const std::string target = Folder("crc" + std::to_string(threads));
    // An older b.txt sits in the target; a damaged entry must leave it untouched.
    dir_.Write("crc" + std::to_string(threads) + "/b.txt", "old content");
    TMiniZip zip;
    zip.SetThreads(threads);
    zip.SetUnzipFileName(dir_ / "crc.zip");
    EXPECT_FALSE(zip.ExtractAll(target));
    EXPECT_NE(zip.LastError(), "");
    EXPECT_EQ(test::ReadFile(target + "/b.txt"), "old content");
    std::vector<std::string> left = ListDir(target, "*", false);
    std::sort(left.begin(), left.end());
    // a.txt was extracted and b.txt kept, and any file used while writing b.txt is gone, with one
    // thread and with four.
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "b.txt"}));  // no temporary file stays
  }
}

TEST_F(ZipTest, UnwritableEntryIsAFailure) {
  ASSERT_TRUE(Run({Python3(), "-c", PythonArchive({{"a.txt", "a"}, {"taken", "b"}}, false), dir_ / "w.zip"}));
  const std::string target = Folder("w");
  // A folder with the entry's name makes writing that file fail, whether all entries or just this
  // one are asked for.
  Folder("w/taken");  // a folder where the file would go
  EXPECT_FALSE(ExtractZip(dir_ / "w.zip", target, ""));
  EXPECT_FALSE(ExtractZip(dir_ / "w.zip", target, "taken"));
  EXPECT_FALSE(ExtractZip(dir_ / "missing.zip", target, ""));
  dir_.Write("notzip.zip", "plain text");
  // A file that is not an archive fails like a missing one.
  EXPECT_FALSE(ExtractZip(dir_ / "notzip.zip", target, ""));
}

TEST_F(ZipTest, CurrentEntryOverwriteAndFolders) {
  ASSERT_TRUE(Python(
      "import zipfile\n"
      "with zipfile.ZipFile('cur.zip', 'w') as z:\n"
      "  z.writestr('docs/', '')\n"
      "  z.writestr('a.txt', 'new')\n"));
  const std::string target = Folder("cur");
  dir_.Write("cur/a.txt", "old");
  TMiniZip zip;
  zip.SetUnzipFileName(dir_ / "cur.zip");
  // With overwrite off, an existing file is skipped instead of replaced.
  zip.SetUzOverwrite(false);
  ASSERT_TRUE(zip.GoToFirstEntry());
  EXPECT_EQ(zip.ExtractCurrent(target), 0);  // a folder entry makes the folder
  EXPECT_TRUE(IsDirectory(target + "/docs"));
  ASSERT_TRUE(zip.GoToNextEntry());
  // 1 means skipped: a.txt exists and overwrite is off, so the old content stays.
  EXPECT_EQ(zip.ExtractCurrent(target), 1);
  EXPECT_EQ(test::ReadFile(target + "/a.txt"), "old");
  zip.SetUzOverwrite(true);
  // The cursor has not moved, so the same entry is extracted again, now replacing the file.
  EXPECT_EQ(zip.ExtractCurrent(target), 0);
  EXPECT_EQ(test::ReadFile(target + "/a.txt"), "new");
  // False past the last entry.
  EXPECT_FALSE(zip.GoToNextEntry());
}

TEST_F(ZipTest, ThreadedExtractionMatchesSequential) {
  // A fixed seed gives the same 40 entries on each run, with sizes from 0 to 30000 bytes, so empty
  // entries are possible.
  std::string program =
      "import zipfile, random\n"
      "r = random.Random(3)\n"
      "with zipfile.ZipFile('par.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  for i in range(40): z.writestr('e%02d.bin' % i, r.randbytes(r.randint(0, 30000)))\n";
  ASSERT_TRUE(Python(program));
  for (unsigned threads : {1u, 6u}) {
    const std::string target = Folder("par" + std::to_string(threads));
    TMiniZip zip;
    zip.SetThreads(threads);
    zip.SetUnzipFileName(dir_ / "par.zip");
    ASSERT_TRUE(zip.ExtractAll(target));
  }
  // diff -r succeeds only when both folders hold the same files with the same bytes.
  ASSERT_TRUE(Run({"diff", "-r", dir_ / "par1", dir_ / "par6"}));
  std::string out;
  // Checks the six-thread result against the archive's own data, not just against the one-thread
  // run.
  ASSERT_TRUE(Python("import zipfile\nz = zipfile.ZipFile('par.zip')\n"
                     "print(all(open('par6/' + n, 'rb').read() == z.read(n) for n in z.namelist()))\n",
                     &out));
  EXPECT_EQ(out, "True\n");
}

// ---- listing -------------------------------------------------------------------

TEST_F(ZipTest, ListZipEntriesWithDetails) {
  ASSERT_TRUE(Python(
      "import zipfile\n"
      "with zipfile.ZipFile('list.zip', 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "  z.writestr(zipfile.ZipInfo('page.txt', (2021, 3, 4, 5, 6, 8)), ('abcdefgh' * 20 + '\\n') * 25 + 'x' * 21, zipfile.ZIP_DEFLATED)\n"
      "  z.writestr(zipfile.ZipInfo('cafX.txt', (1999, 12, 31, 23, 59, 58)), 'e')\n"
      "print(z.getinfo('page.txt').compress_size, z.getinfo('page.txt').file_size)\n"));
  std::string out;
  // Deflated size depends on the zlib in use, so the expected sizes are read from the archive
  // rather than written down.
  ASSERT_TRUE(Python("import zipfile\ni = zipfile.ZipFile('list.zip').getinfo('page.txt')\n"
                     "print(f'{i.compress_size};{i.file_size}', end='')\n",
                     &out));
  // A Windows-1252 name stored without the UTF-8 flag.
  std::string bytes = test::ReadFile(dir_ / "list.zip");
  // Replaces the name in both the local and the central header; the flags still lack bit 11.
  for (size_t p; (p = bytes.find("cafX")) != std::string::npos;) bytes.replace(p, 4, "caf\xE9");
  dir_.Write("list.zip", bytes);

  TStringList names, details;
  // A line already in details must survive: entries are appended after it.
  details.Add("kept");
  ListZipEntries(dir_ / "list.zip", names, &details);
  ASSERT_EQ(names.Count(), 2);
  EXPECT_EQ(names.Strings(0), "page.txt");
  EXPECT_EQ(names.Strings(1), "caf\u00e9.txt");
  ASSERT_EQ(details.Count(), 3);
  EXPECT_EQ(details.Strings(0), "kept");
  // Details read "time;compressed size;size", the time as year to second in fourteen digits; the
  // second entry is stored, so both sizes are 1.
  EXPECT_EQ(details.Strings(1), "20210304050608;" + out);
  EXPECT_EQ(details.Strings(2), "19991231235958;1;1");

  dir_.Write("not.zip", "not an archive at all");
  // names held two entries before; an unreadable archive leaves it empty, so the list is emptied,
  // not appended to.
  ListZipEntries(dir_ / "not.zip", names, nullptr);
  EXPECT_EQ(names.Count(), 0);
  ListZipEntries(dir_ / "missing.zip", names, nullptr);
  EXPECT_EQ(names.Count(), 0);
}

TEST_F(ZipTest, ListingThatFailsHalfwayGivesNothing) {
  // The first entry of each archive reads, the second does not: its name
  // runs beyond the end of the file, or its header is damaged. A listing
  // that stops there would pass for the whole archive.
  const struct {
    const char* name;
    const char* damage;
  } cases[] = {
      {"name beyond the end", "struct.pack_into('<H', data, cd + 28, 0xF000)"},
      {"damaged header", "data[cd + 1] = 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Python(std::string("import io, struct, zipfile\n"
                                   "buf = io.BytesIO()\n"
                                   "with zipfile.ZipFile(buf, 'w') as z:\n"
                                   "  z.writestr('one.txt', 'a')\n"
                                   "  z.writestr('two.txt', 'b')\n"
                                   "data = bytearray(buf.getvalue())\n"
                                   "cd = data.rfind(b'PK\\x01\\x02')\n") +
                       c.damage + "\nopen('damaged.zip', 'wb').write(data)\n"));
    TStringList names, details;
    details.Add("kept");
    ListZipEntries(dir_ / "damaged.zip", names, &details);
    // Nothing is added, neither a first name nor a detail line: a listing is all or nothing.
    EXPECT_EQ(names.Count(), 0);
    ASSERT_EQ(details.Count(), 1);
    EXPECT_EQ(details.Strings(0), "kept");
  }
}

// ---- folder helpers ------------------------------------------------------------

TEST_F(ZipTest, FolderHelpers) {
  // A slash is added despite the name; an empty path stays empty.
  EXPECT_EQ(AddTrailingBackslash("/a"), "/a/");
  EXPECT_EQ(AddTrailingBackslash("/a/"), "/a/");
  EXPECT_EQ(AddTrailingBackslash(""), "");
  EXPECT_EQ(RemoveTrailingBackslash("/a/"), "/a");
  EXPECT_EQ(RemoveTrailingBackslash("/a"), "/a");
  // The root is not returned as a parent; a trailing slash is ignored before the last part is
  // dropped.
  EXPECT_EQ(ParentFolder("/a"), "");
  EXPECT_EQ(ParentFolder("/a/b/c"), "/a/b");
  EXPECT_EQ(ParentFolder("/a/b/"), "/a/b");
  EXPECT_FALSE(FolderExists(""));
  // Paths ending in "." do not count, while a trailing slash does; a file is not a folder.
  EXPECT_FALSE(FolderExists("."));
  EXPECT_FALSE(FolderExists(dir_.path() + "/."));
  EXPECT_TRUE(FolderExists(dir_.path() + "/"));
  dir_.Write("file", "x");
  EXPECT_FALSE(FolderExists(dir_ / "file"));

  // Both paths are refused; an existing folder succeeds, as does a chain of four new ones, but not
  // a folder below a file.
  EXPECT_FALSE(ForceFolder("C:/"));
  EXPECT_FALSE(ForceFolder("/a"));
  EXPECT_TRUE(ForceFolder(dir_.path()));
  EXPECT_TRUE(ForceFolder(dir_ / "one/two/three/four/"));
  EXPECT_TRUE(IsDirectory(dir_ / "one/two/three/four"));
  EXPECT_FALSE(ForceFolder(dir_ / "file/below"));
}

}  // namespace
}  // namespace kuvo
