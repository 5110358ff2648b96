// Uploads and list transfers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>

#include "Base64.h"
#include "ChildProcess.h"
#include "FileTransfer.h"
#include "FileUtils.h"
#include "StrUtils.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

using namespace std::chrono_literals;

class FileTransferUploadTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    user_ = NewUser();
    Login(*user_);
    work_ = user_->WorkFolder();
  }
  std::string Set(const std::string& data, const std::string& type, const std::string& name) {
    return user_->ISetFile(data, type, work_ + name);
  }
  std::string Content(const std::string& name) const { return ReadFile(work_ + name); }
  bool Exists(const std::string& name) const { return std::filesystem::exists(work_ + name); }

  std::shared_ptr<TTestUser> user_;
  std::string work_;
};

TEST_F(FileTransferUploadTest, WholeFiles) {
  EXPECT_EQ(Set(StringToBase64("first"), "FILE", "a.txt"), "Ok");
  EXPECT_EQ(Content("a.txt"), "first");
  EXPECT_EQ(Set(StringToBase64("2nd"), "file", "a.txt"), "Ok");  // replaced
  EXPECT_EQ(Content("a.txt"), "2nd");
  EXPECT_EQ(Set("SNIL", "FILE", "b.txt"), "Cancel");
  EXPECT_EQ(Set("snil", "FILE", "b.txt"), "Cancel");
  EXPECT_FALSE(Exists("b.txt"));
  // Bad data is decoded before the file is touched: the old content stays.
  EXPECT_EQ(Set("@@@@", "FILE", "a.txt"), "Cancel");
  EXPECT_EQ(Content("a.txt"), "2nd");
  EXPECT_NE(ExtendedLog().find("Error in TServerUser.ISetFile : Invalid character in DecodeToStream."),
            std::string::npos);
  EXPECT_EQ(Set(StringToBase64("x"), "ZIP", "c.txt"), "");  // unknown type: nothing
  EXPECT_EQ(Set(StringToBase64("x"), "", "c.txt"), "");
  EXPECT_FALSE(Exists("c.txt"));
}

TEST_F(FileTransferUploadTest, ChunkedUpload) {
  EXPECT_EQ(Set(StringToBase64("one "), "PARTSTART", "doc.pdf"), "Ok");
  EXPECT_EQ(Set(StringToBase64("two "), "PART", "doc.pdf"), "Ok");
  // Another spelling of the same file continues the same upload.
  EXPECT_EQ(user_->ISetFile(StringToBase64("three"), "PARTEND", ReplaceAll(work_, "/", "\\") + "doc.pdf"), "Ok");
  EXPECT_EQ(Content("doc.pdf"), "one two three");
  EXPECT_EQ(user_->UploadStreams().Count(), 0);
  EXPECT_EQ(Set(StringToBase64("late"), "PART", "doc.pdf"), "Can't find file beginning");
  EXPECT_EQ(Set(StringToBase64("x"), "PARTEND", "other.pdf"), "Can't find file beginning");
  EXPECT_FALSE(Exists("other.pdf"));
  EXPECT_EQ(Set("snil", "PARTSTART", "doc.pdf"), "Cancel");
  EXPECT_EQ(Content("doc.pdf"), "one two three");

  // A second start cuts the file and writes from its start again.
  EXPECT_EQ(Set(StringToBase64("aaaaaaaa"), "PARTSTART", "re.bin"), "Ok");
  EXPECT_EQ(Set(StringToBase64("b"), "PARTSTART", "re.bin"), "Ok");
  EXPECT_EQ(Set("!!", "PART", "re.bin"), "Uneven size in DecodeToStream.");  // the message is the result
  EXPECT_EQ(Set(StringToBase64("c"), "PARTEND", "re.bin"), "Ok");
  EXPECT_EQ(Content("re.bin"), "bc");
}

// A write that fails on the way (a full disk; here the process's file size
// limit, which fails the write alike) leaves the file that was there byte for
// byte: uploads replace a file only once they are whole.
class UploadThatDoesNotFit : public FileTransferUploadTest {
 protected:
  void SetUp() override {
    ::getrlimit(RLIMIT_FSIZE, &saved_);  // first: TearDown puts it back whatever fails here
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    FileTransferUploadTest::SetUp();
    ASSERT_EQ(Set(StringToBase64(old_), "FILE", "doc.pdf"), "Ok");
  }
  void TearDown() override {
    RoomReturns();
    std::signal(SIGXFSZ, old_handler_);
    FileTransferUploadTest::TearDown();
  }
  void DiskHolds(rlim_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void RoomReturns() { ::setrlimit(RLIMIT_FSIZE, &saved_); }
  // Nothing but doc.pdf in the folder: no file of a failed upload is left.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work_)) names.push_back(e.path().filename().string());
    return names;
  }

  const std::string old_ = std::string(40000, 'o');
  const std::string new_ = std::string(100000, 'n');
  rlimit saved_{};
  void (*old_handler_)(int) = SIG_DFL;
};

TEST_F(UploadThatDoesNotFit, WholeFile) {
  DiskHolds(60000);
  EXPECT_EQ(Set(StringToBase64(new_), "FILE", "doc.pdf"), "Cancel");
  RoomReturns();
  EXPECT_EQ(Content("doc.pdf"), old_);
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});
  EXPECT_NE(ExtendedLog().find("Cannot write file"), std::string::npos);
  // Once there is room again, the same upload takes the old file's place.
  EXPECT_EQ(Set(StringToBase64(new_), "FILE", "doc.pdf"), "Ok");
  EXPECT_EQ(Content("doc.pdf"), new_);
}

TEST_F(UploadThatDoesNotFit, Chunked) {
  const std::string part(30000, 'p');
  ASSERT_EQ(Set(StringToBase64(part), "PARTSTART", "doc.pdf"), "Ok");
  DiskHolds(50000);
  const std::string refused = Set(StringToBase64(part), "PART", "doc.pdf");
  EXPECT_NE(refused.find("Cannot write file"), std::string::npos) << refused;
  EXPECT_EQ(Content("doc.pdf"), old_);
  // The last chunk cannot be written either: the old file stays.
  EXPECT_NE(Set(StringToBase64(part), "PARTEND", "doc.pdf"), "Ok");
  EXPECT_EQ(Content("doc.pdf"), old_);
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});
  // With room again the refused chunk is sent again and the upload ends whole.
  RoomReturns();
  EXPECT_EQ(Set(StringToBase64(part), "PART", "doc.pdf"), "Ok");
  EXPECT_EQ(Content("doc.pdf"), old_);  // not in place before the last chunk
  EXPECT_EQ(Set(StringToBase64("end"), "PARTEND", "doc.pdf"), "Ok");
  EXPECT_EQ(Content("doc.pdf"), part + part + "end");
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});
  // A session that ends during an upload leaves the old file too.
  ASSERT_EQ(Set(StringToBase64(part), "PARTSTART", "doc.pdf"), "Ok");
  user_->UploadStreams().FreeAll();
  EXPECT_EQ(Content("doc.pdf"), part + part + "end");
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});
}

// Where the file system has no unnamed files (FUSE, NFS, SMB, vfat) or the
// process no /proc to name them, an upload is written under a passing name
// beside its file: hidden from the program's listings, never a name a client
// can use, renamed over the file when whole and gone when the upload fails or
// its session ends. A reply kept for a repeat takes the same way.
class UploadsWithoutTmpFile : public UploadThatDoesNotFit, public ::testing::WithParamInterface<TUnnamedFiles> {
 protected:
  void SetUp() override {
    SetUnnamedFiles(GetParam());
    UploadThatDoesNotFit::SetUp();
  }
  void TearDown() override {
    UploadThatDoesNotFit::TearDown();
    SetUnnamedFiles(TUnnamedFiles::kAsTheSystemHas);
  }
  // The one name in the folder beside doc.pdf.
  std::string PassingName() const {
    for (const std::string& name : Names())
      if (name != "doc.pdf") return name;
    return "";
  }
};

TEST_P(UploadsWithoutTmpFile, WholeAndChunked) {
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});  // the upload of SetUp
  EXPECT_EQ(Set(StringToBase64(new_), "FILE", "doc.pdf"), "Ok");
  EXPECT_EQ(Content("doc.pdf"), new_);
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});

  const std::string part(30000, 'p');
  ASSERT_EQ(Set(StringToBase64(part), "PARTSTART", "doc.pdf"), "Ok");
  const std::string passing = PassingName();
  ASSERT_NE(passing, "");
  EXPECT_EQ(ListDir(work_, "*", true), std::vector<std::string>{"doc.pdf"});
  EXPECT_EQ(FolderBytes(work_), static_cast<int64_t>(new_.size()));  // the upload counts it itself
  // No client path reaches the file being written.
  for (const std::string& name : {passing, UpperCase(passing) + ".", passing + "/", passing + "\\..\\" + passing}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Set(StringToBase64("x"), "FILE", name), "snil");
    EXPECT_EQ(user_->IGetFile("f", "FILE", work_ + name), "snil");
  }
  EXPECT_EQ(Set(StringToBase64(part), "PART", "doc.pdf"), "Ok");
  EXPECT_EQ(Content("doc.pdf"), new_);
  EXPECT_EQ(Set(StringToBase64("end"), "PARTEND", "doc.pdf"), "Ok");
  EXPECT_EQ(Content("doc.pdf"), part + part + "end");
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});

  // A reply kept for a repeat: a file that never takes its name's place.
  std::unique_ptr<TTransferFile> kept = TTransferFile::CreateReplacing(work_ + "kept-reply");
  kept->Append(new_);
  EXPECT_EQ(ListDir(work_, "*", true), std::vector<std::string>{"doc.pdf"});
  std::string text;
  kept->ReadAll(text);
  EXPECT_EQ(text, new_);
  kept.reset();
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});
}

TEST_P(UploadsWithoutTmpFile, FailuresKeepTheOldFileAndLeaveNothing) {
  DiskHolds(60000);
  EXPECT_EQ(Set(StringToBase64(new_), "FILE", "doc.pdf"), "Cancel");
  RoomReturns();
  EXPECT_EQ(Content("doc.pdf"), old_);
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});

  const std::string part(30000, 'p');
  ASSERT_EQ(Set(StringToBase64(part), "PARTSTART", "doc.pdf"), "Ok");
  DiskHolds(50000);
  EXPECT_NE(Set(StringToBase64(part), "PART", "doc.pdf"), "Ok");
  RoomReturns();
  EXPECT_EQ(Content("doc.pdf"), old_);
  EXPECT_EQ(ListDir(work_, "*", true), std::vector<std::string>{"doc.pdf"});
  // A start again drops the first file; the session's end drops the second.
  ASSERT_EQ(Set(StringToBase64(part), "PARTSTART", "doc.pdf"), "Ok");
  EXPECT_EQ(Names().size(), 2u);
  user_->UploadStreams().FreeAll();
  EXPECT_EQ(Content("doc.pdf"), old_);
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});

  // The last chunk cannot take the file's place (a folder stands there now):
  // the passing file goes with the failed upload.
  std::filesystem::create_directory(work_ + "sub");
  ASSERT_EQ(Set(StringToBase64(part), "PARTSTART", "sub/doc.pdf"), "Ok");
  std::filesystem::create_directory(work_ + "sub/doc.pdf");  // in the way of the rename
  std::filesystem::create_directory(work_ + "sub/doc.pdf/x");
  EXPECT_NE(Set(StringToBase64("end"), "PARTEND", "sub/doc.pdf"), "Ok");
  EXPECT_EQ(user_->UploadStreams().Count(), 0);
  std::vector<std::string> sub;
  for (const auto& e : std::filesystem::directory_iterator(work_ + "sub")) sub.push_back(e.path().filename().string());
  EXPECT_EQ(sub, std::vector<std::string>{"doc.pdf"});
}

const char* NameOf(TUnnamedFiles lacking) { return lacking == TUnnamedFiles::kNoTmpFile ? "NoTmpFile" : "NoProc"; }

INSTANTIATE_TEST_SUITE_P(, UploadsWithoutTmpFile,
                         ::testing::Values(TUnnamedFiles::kNoTmpFile, TUnnamedFiles::kNoProc),
                         [](const auto& info) { return std::string(NameOf(info.param)); });

// The same on a real file system without unnamed files, found out at run
// time: a FUSE mount (bindfs) over the temp folder that holds the work
// folders. Skipped where none can be mounted (no bindfs, not root, no
// /dev/fuse) or the mount has unnamed files after all.
class UploadsWithoutTmpFileOnFuse : public FileTransferUploadTest {
 protected:
  void SetUp() override {
    const std::string temp = dir_ / "data/temp", source = dir_ / "fuse-source";
    std::filesystem::create_directories(temp);
    std::filesystem::create_directories(source);
    if (::geteuid() != 0 || !RunProcess({"bindfs", source, temp}, "", 30s).Succeeded())
      GTEST_SKIP() << "no FUSE mount here (bindfs as root)";
    mounted_ = true;
    if (const int fd = ::open(temp.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); fd >= 0) {
      ::close(fd);
      GTEST_SKIP() << "this FUSE mount has unnamed files";
    }
    FileTransferUploadTest::SetUp();
  }
  void TearDown() override {
    FileTransferUploadTest::TearDown();
    user_.reset();  // the session holds its work folder open until it ends
    if (mounted_) {
      EXPECT_TRUE(RunProcess({"umount", dir_ / "data/temp"}, "", 30s).Succeeded());
    }
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(work_)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  bool mounted_ = false;
};

TEST_F(UploadsWithoutTmpFileOnFuse, WholeChunkedAndKept) {
  EXPECT_EQ(Set(StringToBase64("first"), "FILE", "doc.pdf"), "Ok");
  EXPECT_EQ(Content("doc.pdf"), "first");
  EXPECT_EQ(Set(StringToBase64("one "), "PARTSTART", "doc.pdf"), "Ok");
  EXPECT_EQ(Names().size(), 2u);
  EXPECT_EQ(ListDir(work_, "*", true), std::vector<std::string>{"doc.pdf"});
  EXPECT_EQ(Set(StringToBase64("two"), "PARTEND", "doc.pdf"), "Ok");
  EXPECT_EQ(Content("doc.pdf"), "one two");
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});
  // The session ends during an upload; a reply kept for a repeat goes.
  EXPECT_EQ(Set(StringToBase64("cut"), "PARTSTART", "doc.pdf"), "Ok");
  std::unique_ptr<TTransferFile> kept = TTransferFile::CreateReplacing(work_ + "kept-reply");
  kept->Append("kept");
  EXPECT_EQ(Names().size(), 3u);
  user_->UploadStreams().FreeAll();
  kept.reset();
  EXPECT_EQ(Content("doc.pdf"), "one two");
  EXPECT_EQ(Names(), std::vector<std::string>{"doc.pdf"});
}

TEST_F(FileTransferUploadTest, OpenTransfersAreLimited) {
  for (size_t i = 0; i < kMaxOpenTransfers; ++i)
    ASSERT_EQ(Set(StringToBase64("x"), "PARTSTART", std::string("f").append(std::to_string(i))), "Ok");
  std::string refused = Set(StringToBase64("x"), "PARTSTART", "one-too-many");
  EXPECT_NE(refused.find("Too many open file transfers"), std::string::npos);
  EXPECT_FALSE(Exists("one-too-many"));
  user_.reset();  // the session closes what it holds
}

TEST_F(FileTransferUploadTest, UploadsAreLoggedBySize) {
  user_->SessionLog().SetLevel(kLogObjects);
  const std::string data = StringToBase64("confidential patent claims");
  EXPECT_EQ(Set(data, "FILE", "claims.txt"), "Ok");
  std::string log = ReadFile(user_->GetLogFileName());
  EXPECT_NE(log.find("ISetFile " + std::to_string(data.size()) + " characters, type: FILE"), std::string::npos);
  EXPECT_EQ(log.find(data), std::string::npos);
}

TEST_F(FileTransferUploadTest, WithoutApplicationNothingHappens) {
  StopApplication();
  EXPECT_EQ(Set(StringToBase64("x"), "FILE", "a.txt"), "");
  EXPECT_FALSE(Exists("a.txt"));
  StartApplication();
}

// The work folder of a session has a quota; uploads beyond it answer "Cancel"
// and change nothing. Files sent whole have a size limit.
class QuotaTest : public FileTransferUploadTest {
 protected:
  void SetUp() override {
    FileTransferUploadTest::SetUp();
    WriteConf("[General]\nIPAddress=192.0.2.1\nSessionFolderQuota=1000\nFileDownloadLimit=100\n");
  }
};

TEST_F(QuotaTest, UploadsStayWithinTheWorkFolderQuota) {
  const std::string k600 = StringToBase64(std::string(600, 'a'));
  const std::string k300 = StringToBase64(std::string(300, 'b'));
  struct Case {
    const char* what;
    std::string data;
    const char* type;
    const char* name;
    const char* answer;
  } cases[] = {
      {"a whole file within the quota", k600, "FILE", "a.bin", "Ok"},
      {"a second one beyond it", k600, "FILE", "b.bin", "Cancel"},
      {"replacing the first by the same size", k600, "FILE", "a.bin", "Ok"},
      {"a chunked start within it", k300, "PARTSTART", "c.bin", "Ok"},
      {"a chunk beyond it", k300, "PART", "c.bin", "Cancel"},
      {"a start again, replacing what the file held", k300, "PARTSTART", "c.bin", "Ok"},
      {"the last chunk beyond it", k300, "PARTEND", "c.bin", "Cancel"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Set(c.data, c.type, c.name), c.answer);
  }
  EXPECT_FALSE(Exists("b.bin"));
  EXPECT_FALSE(Exists("c.bin"));  // in place only after its last chunk
  EXPECT_NE(ExtendedLog().find("An attempt to set file " + work_ + "b.bin of type FILE beyond the work folder "
                               "quota of 1000 bytes"),
            std::string::npos);
  // What a handler removes from the folder makes room again.
  std::filesystem::remove(work_ + "a.bin");
  EXPECT_EQ(Set(k300, "PARTEND", "c.bin"), "Ok");
  EXPECT_EQ(Set(k300, "FILE", "d.bin"), "Ok");
  EXPECT_EQ(Content("c.bin").size(), 600u);
}

TEST_F(QuotaTest, TheDefaultQuotaAllowsOrdinaryUploads) {
  WriteConf("[General]\nIPAddress=192.0.2.1\nSessionFolderQuota=x\n");  // not a number: the default
  EXPECT_EQ(Set(StringToBase64(std::string(5000, 'z')), "FILE", "big.bin"), "Ok");
}

TEST_F(QuotaTest, LargeFilesAreSentOnlyInChunks) {
  dir_.Write(work_.substr(dir_.path().size() + 1) + "limit.bin", std::string(100, 'x'));
  dir_.Write(work_.substr(dir_.path().size() + 1) + "over.bin", std::string(101, 'y'));
  dir_.Write(work_.substr(dir_.path().size() + 1) + "over.xml", "<a>" + std::string(100, 'z') + "</a>");
  struct Case {
    const char* type;
    const char* name;
    std::string answer;
  } cases[] = {
      {"FILE", "limit.bin", StringToBase64(std::string(100, 'x'))},
      {"FILE", "over.bin", "snil"},
      {"XML", "over.xml", "snil"},
      {"BPART", "over.bin", StringToBase64(std::string(101, 'y'))},  // the chunked types are not limited
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.name);
    EXPECT_EQ(user_->IGetFile("f", c.type, work_ + c.name), c.answer);
  }
  std::string log = ExtendedLog();
  EXPECT_NE(log.find("An attempt to get file " + work_ + "over.bin of type FILE (101 bytes) beyond the limit of "
                     "100 bytes for whole files; larger files go with the chunked types BPART and PART"),
            std::string::npos);
  // A refused file is no missing file.
  EXPECT_EQ(ReadFile(user_->GetLogFileName()).find("Can not found file"), std::string::npos);
}

// A handler starts a list transfer; the completion event records what it saw.
class FileTransferListTest : public FileTransferUploadTest {
 protected:
  void SetUp() override {
    FileTransferUploadTest::SetUp();
    user_->RegisterHandler("Test_Send", [this](TServerUser& u) {
      TStringList files;
      for (const char* f : {"C:\\docs\\a.pdf", "C:\\docs\\b.pdf", "/home/u/c.pdf"}) files.Add(f);
      if (empty_) files.Clear();
      u.SendFiles(work_, files, "Test_Done", all_files_);
    });
    user_->RegisterHandler("Test_Receive", [this](TServerUser& u) {
      TStringList files;
      files.Add(work_ + "out/x.zip");
      u.ReceiveFiles("C:\\export\\", files, "Test_Done", false);
    });
    user_->RegisterHandler("Test_Done", [this](TServerUser& u) {
      done_.push_back(u.GetInputBool("ModalResult"));
    });
  }
  std::string Step(const char* modalResult) {
    return Event(*user_, "ServerUser_OnSendFiles", {{"ModalResult", modalResult}});
  }
  std::string SendLine(const std::string& clientFile, const std::string& name) const {
    return "Client._SendFile\r\n" + clientFile + "<|>" + work_ + name + "<|>ServerUser_OnSendFiles\r\n";
  }
  bool all_files_ = false;
  bool empty_ = false;
  std::vector<bool> done_;
};

TEST_F(FileTransferListTest, StopsAtTheFirstFailedFile) {
  EXPECT_NE(Event(*user_, "Test_Send").find(SendLine("C:\\docs\\a.pdf", "a.pdf")), std::string::npos);
  EXPECT_NE(Step("1").find(SendLine("C:\\docs\\b.pdf", "b.pdf")), std::string::npos);
  EXPECT_EQ(Step("0"), "{\r\n;\r\n}\r\n");  // the third file is never requested
  EXPECT_EQ(done_, std::vector<bool>{false});
}

TEST_F(FileTransferListTest, AllFilesAreTriedAndTheResultCollected) {
  all_files_ = true;
  Event(*user_, "Test_Send");
  Step("1");
  EXPECT_NE(Step("0").find(SendLine("/home/u/c.pdf", "c.pdf")), std::string::npos);
  Step("1");
  EXPECT_EQ(done_, std::vector<bool>{false});
  Event(*user_, "Test_Send");
  Step("1");
  Step("1");
  Step("1");
  EXPECT_EQ(done_, (std::vector<bool>{false, true}));
}

TEST_F(FileTransferListTest, EmptyListCompletesAtOnce) {
  empty_ = true;
  Event(*user_, "Test_Send");
  EXPECT_EQ(done_, std::vector<bool>{false});
}

TEST_F(FileTransferListTest, Download) {
  EXPECT_NE(Event(*user_, "Test_Receive")
                .find("Client._ReceiveFile\r\nC:\\export\\x.zip<|>" + work_ + "out/x.zip<|>ServerUser_OnSendFiles"),
            std::string::npos);
  Step("1");
  EXPECT_EQ(done_, std::vector<bool>{true});  // without all files the client's answer stands
}

}  // namespace
}  // namespace kuvo::test

namespace kuvo {
// The case names say what is missing.
void PrintTo(TUnnamedFiles lacking, std::ostream* out) { *out << test::NameOf(lacking); }
}  // namespace kuvo
