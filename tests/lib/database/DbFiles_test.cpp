// Files stored in the database: directory rows and clusters written inside
// the caller's edit, files written back byte for byte (compared with cmp),
// the checks that keep a short or foreign file from passing as a good one.
#include "DbFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "ApplicationLogger.h"
#include "ChildProcess.h"
#include "DbTestSupport.h"
#include "FileUtils.h"
#include "LocalDataSet.h"

namespace kuvo::test {
namespace {

namespace fs = std::filesystem;

// ListDir gives no order the tests can rely on, so the names are sorted before they are compared.
std::vector<std::string> ListDirNames(const std::string& dir) {
  std::vector<std::string> names = ListDir(dir, "*", false);
  std::sort(names.begin(), names.end());
  return names;
}

class DbFilesTest : public DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    old_log_ = ApplicationLogger().FileName();
    ApplicationLogger().SetFileName(dir_ / "ext.log");
    SetDBChunkSize(kDefaultDBChunkSize);
    fs::create_directories(dir_ / "out");
  }
  void TearDown() override {
    SetDBChunkSize(kDefaultDBChunkSize);
    ApplicationLogger().SetFileName(old_log_);
  }
  // A file of n bytes that differ from cluster to cluster.
  std::string MakeFile(const std::string& name, size_t n) {
    std::string data(n, '\0');
    // Each byte depends on its position and on its 1000-byte block, so equal offsets in different
    // clusters differ: i=1 gives 7, while i=1000 gives (7000+1)&0xFF = 89.
    for (size_t i = 0; i < n; ++i) data[i] = static_cast<char>((i * 7 + i / 1000) & 0xFF);
    return dir_.Write("in/" + name, data);
  }
  // The store runs inside an edit of the caller's and is committed only on success, so a failed
  // store leaves no Directory or FAT rows behind.
  bool Store(const std::string& file, int formId, int type = 1001) {
    db_->StartEdit();
    bool ok = StoreFileInDatabase(*db_, file, formId, type);
    ok ? db_->CommitEdit() : db_->RollbackEdit();
    return ok;
  }
  static bool SameContent(const std::string& a, const std::string& b) {
    // cmp -s exits with 0 only when the files are identical, and a hung cmp is cut off after 30
    // seconds.
    return RunProcess({"cmp", "-s", a, b}, "", std::chrono::seconds(30)).Succeeded();
  }
  std::vector<std::string> Values(const std::string& sql) { return IsqlValues(path_, sql); }
  std::string Log() const { return ReadFile(dir_ / "ext.log"); }

  std::string old_log_;
};

TEST_F(DbFilesTest, FilesRoundTripInWholeClusters) {
  // c is 262144 bytes, so c+1 bytes take two FAT rows (262144 and 1 bytes), and an empty file
  // takes none with a cluster count of 0.
  const size_t c = kDefaultDBChunkSize;
  struct Case {
    size_t size;
    std::vector<std::string> clusters;  // "number length" per FAT row
    const char* count;
  } cases[] = {
      {0, {}, "0"},
      {c, {"0 262144"}, "1"},
      {c + 1, {"0 262144", "1 1"}, "2"},
      {2 * c, {"0 262144", "1 262144"}, "2"},
  };
  int formId = 10;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.size);
    std::string file = MakeFile(std::string("f").append(std::to_string(k.size)) + ".bin", k.size);
    // formId is raised for each case, so every file has a form of its own and the queries below
    // see only its rows.
    ASSERT_TRUE(Store(file, ++formId, 1002));
    std::string id = std::to_string(formId);
    EXPECT_EQ(Values("SELECT FileID, FileName, FileSize, FileCountCluster, FileType FROM Directory WHERE FormID = " + id + ";"),
              (std::vector<std::string>{"0", std::string("f").append(std::to_string(k.size)) + ".bin", std::to_string(k.size), k.count, "1002"}));
    std::vector<std::string> rows;
    auto fat = Values("SELECT ClusterNo, OCTET_LENGTH(ClusterData) FROM FAT WHERE FormID = " + id + " ORDER BY 1;");
    // Values returns every column value in one flat list, so the two columns of each FAT row are
    // paired here.
    for (size_t i = 0; i + 1 < fat.size(); i += 2) rows.push_back(fat[i] + " " + fat[i + 1]);
    EXPECT_EQ(rows, k.clusters);
    std::string out = dir_ / "out/";
    // With true and a target ending in "/", the file is written into that folder under its stored
    // name, whereas the test below passes a full file path with false.
    EXPECT_TRUE(RestoreFileFromDatabase(*db_, out, formId, 0, true));
    EXPECT_TRUE(SameContent(file, out + ExtractFileName(file)));
  }
}

TEST_F(DbFilesTest, RestoringDoesNotDependOnTheClusterSize) {
  // With 1000-byte clusters, 4500 bytes make 4 full clusters plus one of 500, five rows in all.
  SetDBChunkSize(1000);
  std::string file = MakeFile("pkg.zip", 4500);
  ASSERT_TRUE(Store(file, 7));
  EXPECT_EQ(Values("SELECT COUNT(*) FROM FAT WHERE FormID = 7;"), (std::vector<std::string>{"5"}));
  // The restore runs at the default size, so reading depends on the stored clusters and not on the
  // current cluster size.
  SetDBChunkSize(kDefaultDBChunkSize);
  std::string target = dir_ / "out/renamed.zip";
  EXPECT_TRUE(RestoreFileFromDatabase(*db_, target, 7, 0, false));
  EXPECT_TRUE(SameContent(file, target));
}

// a and b get FileIDs 0 and 1; after 0 is deleted the next id is 2, the largest plus one, not the
// freed 0, and form 6 with no files starts at 0.
TEST_F(DbFilesTest, FileIdsGrowFromTheLargestAndDeletingRemovesRowsAndClusters) {
  std::string a = MakeFile("a.xml", 10), b = MakeFile("b.xml", 20);
  ASSERT_TRUE(Store(a, 5));
  ASSERT_TRUE(Store(b, 5));
  db_->StartEdit();
  EXPECT_TRUE(DeleteFileFromDatabase(*db_, 5, 0));
  db_->CommitEdit();
  EXPECT_EQ(NextDatabaseFileID(*db_, 5), 2);
  EXPECT_EQ(NextDatabaseFileID(*db_, 6), 0);
  ASSERT_TRUE(Store(a, 5));
  EXPECT_EQ(Values("SELECT FileID FROM Directory WHERE FormID = 5 ORDER BY 1;"), (std::vector<std::string>{"1", "2"}));

  EXPECT_EQ(RestoreFilesFromDatabase(*db_, dir_ / "out", 5), 2);
  EXPECT_TRUE(SameContent(a, dir_ / "out/a.xml"));
  EXPECT_TRUE(SameContent(b, dir_ / "out/b.xml"));

  db_->StartEdit();
  EXPECT_TRUE(DeleteFilesFromDatabase(*db_, 5));
  db_->CommitEdit();
  EXPECT_EQ(Values("SELECT COUNT(*) FROM Directory WHERE FormID = 5;"), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Values("SELECT COUNT(*) FROM FAT WHERE FormID = 5;"), (std::vector<std::string>{"0"}));
}

TEST_F(DbFilesTest, AMissingClusterFailsTheRestoreAndKeepsTheOldTarget) {
  // With 100-byte clusters, 250 bytes are stored as 100, 100 and 50 bytes; removing cluster 1
  // leaves 150 bytes against the directory's 250, the mismatch the log must name.
  SetDBChunkSize(100);
  ASSERT_TRUE(Store(MakeFile("doc.xml", 250), 3));
  Isql(path_, "DELETE FROM FAT WHERE FormID = 3 AND ClusterNo = 1;");
  // The earlier copy must survive the failed restore unchanged, and no temporary file may remain
  // beside it.
  std::string target = dir_.Write("out/doc.xml", "the earlier copy");
  EXPECT_FALSE(RestoreFileFromDatabase(*db_, dir_ / "out/", 3, 0, true));
  EXPECT_EQ(ReadFile(target), "the earlier copy");
  EXPECT_EQ(ListDirNames(dir_ / "out"), (std::vector<std::string>{"doc.xml"}));  // no temporary left
  EXPECT_NE(Log().find("hold 150 bytes, the directory 250"), std::string::npos);
}

TEST_F(DbFilesTest, StoredNamesAreBareNamesInsideTheFolder) {
  ASSERT_TRUE(Store(MakeFile("x.bin", 5), 4));
  struct Case {
    const char* stored;
    const char* written;  // nullptr: refused
  } cases[] = {
      {"C:\\Work\\pkg.zip", "pkg.zip"},
      {"../../escape.txt", "escape.txt"},
      {"..", nullptr},
      {"", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.stored);
    // The stored name is changed directly, so the restore must keep only the last path part and
    // refuse ".." and the empty name.
    Isql(path_, std::string("UPDATE Directory SET FileName = '") + k.stored + "' WHERE FormID = 4;");
    std::string folder = dir_ / "restore";
    // Each case starts with an empty folder, so the listing shows only what that case wrote.
    fs::remove_all(folder);
    fs::create_directories(folder);
    EXPECT_EQ(RestoreFileFromDatabase(*db_, folder, 4, 0, true), k.written != nullptr);
    std::vector<std::string> expected;
    if (k.written) expected.push_back(k.written);
    EXPECT_EQ(ListDirNames(folder), expected);
  }
  // The "../../escape.txt" case must not have written outside the restore folder.
  EXPECT_FALSE(fs::exists(dir_ / "escape.txt"));
}

TEST_F(DbFilesTest, NothingIsStoredForAMissingOrChangingFile) {
  EXPECT_FALSE(Store(dir_ / "in/missing.zip", 8));
  // A file whose reads give other than its size (as one being rewritten).
  EXPECT_FALSE(Store("/proc/self/status", 8));
  EXPECT_NE(Log().find("changed while it was stored"), std::string::npos);
  EXPECT_EQ(Values("SELECT COUNT(*) FROM Directory WHERE FormID = 8;"), (std::vector<std::string>{"0"}));
  // Nothing was stored for form 8, so the restore fails and creates no file.
  EXPECT_FALSE(RestoreFileFromDatabase(*db_, dir_ / "out/none.zip", 8, 0, false));
  EXPECT_FALSE(fs::exists(dir_ / "out/none.zip"));
}

TEST_F(DbFilesTest, TheClusterSizeComesFromTheSettings) {
  // The setting is read from the [General] section; a missing key keeps the current value, and 0
  // is not taken as a size.
  std::string conf = dir_.Write("kuvoport.conf", "[General]\r\nDBChunkSize=4096\r\n");
  LoadDBChunkSize(conf);
  EXPECT_EQ(DBChunkSize(), 4096);
  LoadDBChunkSize(dir_.Write("other.conf", "[General]\r\n"));
  EXPECT_EQ(DBChunkSize(), 4096);  // the current value is the default
  LoadDBChunkSize(dir_.Write("zero.conf", "[General]\r\nDBChunkSize=0\r\n"));
  EXPECT_EQ(DBChunkSize(), 4096);
}

}  // namespace
}  // namespace kuvo::test
