// Downloads: chunked files, the confinement of client paths, XML files and
// the named downloads (forms, images, tree).
#include "FileTransfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include <sys/stat.h>

#include "Base64.h"
#include "ChildProcess.h"
#include "FileUtils.h"
#include "FormDescription.h"
#include "Resources.h"
#include "StrUtils.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fills size bytes from a 64-bit Mersenne Twister seeded with seed, so the same seed gives the
// same bytes on every run. Only whole 8-byte groups are filled and a tail of size % 8 bytes stays
// zero. For example, size 1000 fills all 125 groups, while size 10 leaves its last 2 bytes zero.
std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::string bytes(size, '\0');
  for (size_t i = 0; i + 8 <= size; i += 8) {
    uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  return bytes;
}

// The free memory the chunked downloads see.
std::atomic<uint64_t> g_mem_available{uint64_t{16} << 30};
// Handed to SetMemAvailableSource. It reads the atomic on each call, so a test can change the
// figure between downloads, as ChunksShrinkWithTheAvailableMemory does.
uint64_t InjectedMemAvailable() { return g_mem_available.load(); }

// Logs in a fresh user and keeps its work folder. It also installs the injected memory source and
// a form-key translator, and TearDown removes both hooks again.
class FileTransferTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // Reset on every SetUp because the global outlives a test that lowered it, such as the 6400
    // set below.
    g_mem_available = uint64_t{16} << 30;  // ample: chunks are not limited by memory
    SetMemAvailableSource(&InjectedMemAvailable);
    // Every form key comes back as its default text.
    SetFormKeyTranslator([](const std::string&, const std::string& def, uint8_t, uint8_t) { return def; });
    // Cleared so that forms cached by an earlier test are not served here.
    TextFormCache().Clear();
    user_ = NewUser();
    Login(*user_);
    work_ = user_->WorkFolder();
    // The relative paths built below with substr on dir_.path() need a real work folder.
    ASSERT_FALSE(work_.empty());
  }
  void TearDown() override {
    // With nullptr the figure comes from the kernel again, which MemAvailableComesFromTheKernel
    // relies on.
    SetMemAvailableSource(nullptr);
    SetFormKeyTranslator(nullptr);
    SessionTest::TearDown();
  }
  // Always asks with the name "f". For path-based types the path decides, and "f" shows only in
  // log lines such as "An attempt to get file f".
  std::string Get(const std::string& type, const std::string& path) { return user_->IGetFile("f", type, path); }
  std::string SessionLog() const { return ReadFile(user_->GetLogFileName()); }
  // Counts matches, stepping one character past each hit so that overlapping ones count too. For
  // example, "aaa" in "aaaa" counts 2.
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  std::shared_ptr<TTestUser> user_;
  std::string work_;  // with a trailing "/"
};

// A 20 MiB file with ample memory comes in 8, 8 and 4 MiB chunks: BPART starts the stream and PART
// continues it. A fourth request answers snil, and no download stream is left open.
TEST_F(FileTransferTest, ChunkedDownloadDecodesToTheSource) {
  const std::string source = dir_.Write("source.bin", RandomBytes(20 * 1024 * 1024, 7));
  fs::copy_file(source, work_ + "big.bin");
  const std::string path = work_ + "big.bin";
  std::vector<std::string> chunks = {Get("BPART", path), Get("PART", path), Get("PART", path)};
  EXPECT_EQ(Get("PART", path), "snil");
  const size_t sizes[] = {8388608, 8388608, 4194304};
  std::string decoded = dir_.path() + "/decoded.bin";
  std::string joined;
  for (size_t i = 0; i < chunks.size(); ++i) {
    SCOPED_TRACE(i);
    // Each chunk is padded on its own, with length ceil(n / 3) * 4. For 8388608 bytes this is
    // 2796203 * 4 = 11184812 characters, and for 4194304 bytes it is 5592408. This is why the
    // chunks are decoded one by one rather than joined as text.
    EXPECT_EQ(chunks[i].size(), (sizes[i] + 2) / 3 * 4);
    // Each chunk is decoded on its own by a real decoder, as the client does.
    std::string text = dir_.Write("chunk" + std::to_string(i) + ".b64", chunks[i]);
    std::string part = dir_.path() + "/part" + std::to_string(i);
    // The decoder's output goes to the file part, which is read back next.
    ASSERT_TRUE(RunProcess({"base64", "-d", text}, "", 60s, part).Succeeded());
    joined += ReadFile(part);
  }
  // This writes the very path held in decoded, the file that cmp compares with the source.
  dir_.Write("decoded.bin", joined);
  EXPECT_TRUE(RunProcess({"cmp", source, decoded}, "", 60s).Succeeded());
  EXPECT_EQ(user_->DownloadStreams().Count(), 0);
}

TEST_F(FileTransferTest, ChunkEdgeCases) {
  // The work folder relative to the test folder, which is the form dir_.Write takes here.
  dir_.Write(work_.substr(dir_.path().size() + 1) + "empty.bin", "");
  dir_.Write(work_.substr(dir_.path().size() + 1) + "small.bin", "abcdef");
  // An empty file answers "sizezero" and opens no stream, so the next PART finds none and answers
  // snil.
  EXPECT_EQ(Get("BPART", work_ + "empty.bin"), "sizezero");
  EXPECT_EQ(user_->DownloadStreams().Count(), 0);
  EXPECT_EQ(Get("PART", work_ + "empty.bin"), "snil");
  EXPECT_EQ(Get("PART", work_ + "never.bin"), "snil");
  EXPECT_EQ(Count(SessionLog(), "Can not found file"), 0);  // chunk requests log no missing file

  EXPECT_EQ(Get("BPART", work_ + "small.bin"), StringToBase64("abcdef"));
  // A second BPART on the same file restarts at its first byte instead of continuing.
  EXPECT_EQ(Get("BPART", work_ + "small.bin"), StringToBase64("abcdef"));  // starts again
  EXPECT_EQ(Get("BPART", work_ + "missing.bin"), "snil");                  // cannot be opened
  EXPECT_NE(ExtendedLog().find("Error in TServerUser.IGetFile : Cannot open file"), std::string::npos);
  // The work folder is a folder, not a file, so it answers snil.
  EXPECT_EQ(Get("BPART", work_), "snil");  // the folder itself is no file
}

// A whole-file reply written from the file reads one version of it: a piece
// read after the file was changed in any way fails the reply instead of
// mixing two contents, also when the writer kept the size and put the
// modification time back, as "cp -p" and "touch -r" do.
TEST_F(FileTransferTest, StreamedReplyReadsOneVersionOfTheFile) {
  const std::string reply = work_ + "reply.bin", other = work_ + "other.bin";
  struct Case {
    const char* what;
    std::vector<std::vector<std::string>> commands;
    bool readable;
  } const cases[] = {
      {"untouched", {}, true},
      {"cut short", {{"truncate", "-s", "100", reply}}, false},
      {"grown", {{"truncate", "-s", "+10", reply}}, false},
      {"rewritten in place with its size and time (cp -p)", {{"cp", "-p", other, reply}}, false},
      {"rewritten in place, its time set back (touch -r)", {{"cp", other, reply}, {"touch", "-r", other, reply}}, false},
      // The old file stays whole, but nothing tells that from a rewrite that
      // came before: the reply fails and the client asks again.
      {"replaced by a rename (mv)", {{"mv", other, reply}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before(4096, 'a');
    SaveTextToFile(reply, before);
    SaveTextToFile(other, std::string(before.size(), 'b'));
    // Gives other the timestamps of reply, so that cp -p and touch -r from other put back the
    // exact time reply had when it was opened.
    ASSERT_TRUE(RunProcess({"touch", "-r", reply, other}, "", 10s).Succeeded());
    // The source opens the untouched 4096-byte file, and each case then changes it before a single
    // ReadAt.
    std::shared_ptr<TFileReplySource> source = TFileReplySource::Open(reply);
    // The change time moves with the file-system clock, which moves in ticks:
    // a change in the tick of the opening could not be told apart.
    struct stat opened {};
    ASSERT_EQ(::stat(reply.c_str(), &opened), 0);
    // Writes a scratch file until its change time differs from the one reply had at opening. This
    // makes the change below land in a later tick.
    for (struct stat now = opened; now.st_ctim.tv_sec == opened.st_ctim.tv_sec &&
                                   now.st_ctim.tv_nsec == opened.st_ctim.tv_nsec;) {
      std::this_thread::sleep_for(1ms);
      SaveTextToFile(work_ + "tick", "");
      ASSERT_EQ(::stat((work_ + "tick").c_str(), &now), 0);
    }
    for (const auto& command : c.commands) ASSERT_TRUE(RunProcess(command, "", 10s).Succeeded());
    std::string text;
    // Every changed case must make ReadAt return false and leave text empty. Only the untouched
    // case reads back the 4096 'a' bytes.
    EXPECT_EQ(source->ReadAt(0, before.size(), text), c.readable);
    EXPECT_TRUE(text == (c.readable ? before : "")) << text.size() << " bytes";
  }
}

// With 6400 bytes free the chunk is 6400 / 640 * 64 = 640 bytes. So BPART gives bytes 0 to 639,
// PART gives the remaining 360, and a third request answers snil.
TEST_F(FileTransferTest, ChunksShrinkWithTheAvailableMemory) {
  const std::string bytes = RandomBytes(1000, 3);
  dir_.Write(work_.substr(dir_.path().size() + 1) + "small.bin", bytes);
  g_mem_available = 6400;  // 6400 / 640 * 64: chunks of 640 bytes
  EXPECT_EQ(Get("BPART", work_ + "small.bin"), StringToBase64(bytes.substr(0, 640)));
  EXPECT_EQ(Get("PART", work_ + "small.bin"), StringToBase64(bytes.substr(640)));
  EXPECT_EQ(Get("PART", work_ + "small.bin"), "snil");
}

TEST_F(FileTransferTest, MemAvailableComesFromTheKernel) {
  SetMemAvailableSource(nullptr);
  uint64_t kernel = 0;
  std::ifstream meminfo("/proc/meminfo");
  // Each line of /proc/meminfo reads as a key and a number, and getline drops the rest of the
  // line, such as the kB unit. The loop stops at MemAvailable:.
  for (std::string key; meminfo >> key >> kernel;) {
    if (key == "MemAvailable:") break;
    std::getline(meminfo, key);
  }
  ASSERT_GT(kernel, 0u);
  // The figure moves while the test runs; it is the kernel's in kB.
  uint64_t read = MemAvailableBytes();
  EXPECT_GT(read, kernel * 1024 / 2);
  EXPECT_LT(read, kernel * 1024 * 2);
}

// The cases trace the rule. The result is at most the bytes left and at most 8 MiB, and it is
// further capped at free / 640 * 64 when that is not zero. With 639 free that quotient is 0, so
// only the 8 MiB limit holds, and 0 bytes left gives 0.
TEST_F(FileTransferTest, ChunkSizes) {
  struct Case {
    int64_t left;
    uint64_t free;
    int64_t size;
  } cases[] = {
      {20 << 20, uint64_t{1} << 34, 8 << 20},
      {100, uint64_t{1} << 34, 100},
      {20 << 20, 6400, 640},       // free / 640 * 64
      {20 << 20, 639, 8 << 20},    // 0: the fixed limit holds
      {0, uint64_t{1} << 34, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.left);
    EXPECT_EQ(DownloadChunkSize(c.left, c.free), c.size);
  }
}

// Every path is tried both as a download and as an upload. Paths inside the work folder pass both
// ways, including backslash forms and dot-dot that stays inside. The home folder's Update folder
// can be read but not written. Symbolic links that lead outside, other letter case, relative paths
// and empty paths are refused both ways.
TEST_F(FileTransferTest, DownloadAndUploadConfinement) {
  const std::string outside = dir_.Write("outside.txt", "secret");
  dir_.Write("xUpdate/secret.txt", "secret");
  dir_.Write("Update/patch.txt", "patch");  // the home folder's update folder
  dir_.Write(work_.substr(dir_.path().size() + 1) + "in.txt", "inside");
  fs::create_directories(work_ + "sub");
  fs::create_symlink(outside, work_ + "link.txt");
  fs::create_directory_symlink(dir_.path(), work_ + "ldir");
  std::string upperWork = work_;
  // Replaces the 11 characters of "/data/temp/" so that the path differs only in letter case.
  upperWork.replace(upperWork.find("/data/temp/"), 11, "/DATA/temp/");
  struct Case {
    const char* what;
    std::string path;
    bool download;
    bool upload;
  } cases[] = {
      {"inside", work_ + "in.txt", true, true},
      {"inside with backslashes", ReplaceAll(work_ + "in.txt", "/", "\\"), true, true},
      {"dot-dot staying inside", work_ + "sub/../in.txt", true, true},
      {"dot-dot leaving", work_ + "../../../outside.txt", false, false},
      {"backslash dot-dot leaving", ReplaceAll(work_ + "..\\..\\..\\outside.txt", "/", "\\"), false, false},
      {"symbolic link to a file outside", work_ + "link.txt", false, false},
      {"symbolic link to a folder outside", work_ + "ldir/outside.txt", false, false},
      {"absolute outside", outside, false, false},
      {"letter case of the work folder", upperWork + "in.txt", false, false},
      {"relative", "in.txt", false, false},
      {"empty", "", false, false},
      {"Update outside the update folder", dir_.path() + "/xUpdate/secret.txt", false, false},
      {"Update folder", dir_.path() + "/Update/patch.txt", true, false},
      {"Update folder left by dot-dot", dir_.path() + "/Update/../outside.txt", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string got = Get("FILE", c.path);
    EXPECT_EQ(got != "snil", c.download) << got;
    // Each upload writes "new". The reads after the loop show that no refused upload changed a
    // file outside the work folder.
    EXPECT_EQ(user_->ISetFile(StringToBase64("new"), "FILE", c.path) == "Ok", c.upload);
  }
  EXPECT_EQ(ReadFile(outside), "secret");
  EXPECT_EQ(ReadFile(dir_.path() + "/xUpdate/secret.txt"), "secret");
  EXPECT_EQ(ReadFile(dir_.path() + "/Update/patch.txt"), "patch");
  std::string log = ExtendedLog();
  EXPECT_NE(log.find("An attempt to get file f of type FILE. Path: " + outside), std::string::npos);
  EXPECT_NE(log.find("An attempt to set file"), std::string::npos);
  // A refused path is no missing file.
  EXPECT_EQ(Count(SessionLog(), "Can not found file"), 0);
}

// A document type with a local SYSTEM id becomes one that points to /dtd/ on the configured host
// and web port. The internal subset and its entities are dropped, so the file named by the
// external entity is never read. The ISO-8859-1 text is sent as UTF-8, with the declaration
// changed to match.
TEST_F(FileTransferTest, XmlDownloadRewritesTheDocumentType) {
  app_->SetHostAddress("10.0.0.5");
  app_->SetWebPort("8080");
  const std::string rel = work_.substr(dir_.path().size() + 1);
  dir_.Write(rel + "secret.txt", "TOPSECRET");
  dir_.Write(rel + "request.xml",
             "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n"
             "<!-- filed -->\n"
             "<!DOCTYPE ep-request SYSTEM \"ep-request-v1-2.dtd\" [\n"
             "<!ENTITY secret SYSTEM \"secret.txt\">\n"
             "<!ENTITY co \"Company\">\n"
             "]>\n"
             "<ep-request><name>&secret;</name><applicant lang=\"pt\">Jos\xE9 &co;</applicant></ep-request>\n");
  std::string sent = Get("XML", work_ + "request.xml");
  ASSERT_NE(sent, "snil");
  std::string xml = Base64ToString(sent);
  std::string file = dir_.Write("sent.xml", xml);
  // --nonet checks that the result is well formed without fetching the rewritten document type
  // address.
  EXPECT_TRUE(RunProcess({"xmllint", "--noout", "--nonet", file}, "", 30s).Succeeded()) << xml;
  EXPECT_NE(xml.find("<!DOCTYPE ep-request SYSTEM \"http://10.0.0.5:8080/dtd/ep-request-v1-2.dtd\">"),
            std::string::npos)
      << xml;
  EXPECT_EQ(xml.find("ENTITY"), std::string::npos);
  EXPECT_EQ(xml.find("TOPSECRET"), std::string::npos);
  EXPECT_EQ(xml.find("&secret;"), std::string::npos);
  EXPECT_NE(xml.find("encoding=\"UTF-8\""), std::string::npos);
  EXPECT_NE(xml.find("Jos\xC3\xA9 &co;"), std::string::npos);
  // The leading comment keeps its place ahead of the document type.
  EXPECT_LT(xml.find("<!-- filed -->"), xml.find("<!DOCTYPE"));

  // No document type, another extension, a malformed file.
  dir_.Write(rel + "plain.xml", "<a>&amp;</a>");
  // A file with no document type, or one whose name does not end in .xml, is sent unchanged.
  // bad.XML is parsed despite its upper-case extension, and because its element is never closed
  // the download fails with snil.
  EXPECT_EQ(Get("XML", work_ + "plain.xml"), StringToBase64("<a>&amp;</a>"));
  dir_.Write(rel + "data.txt", "<!DOCTYPE x SYSTEM \"y\"><x/>");
  EXPECT_EQ(Get("XML", work_ + "data.txt"), StringToBase64("<!DOCTYPE x SYSTEM \"y\"><x/>"));
  dir_.Write(rel + "bad.XML", "<!DOCTYPE x SYSTEM \"y\"><x>");
  EXPECT_EQ(Get("XML", work_ + "bad.XML"), "snil");
  EXPECT_NE(ExtendedLog().find("Error in TServerUser.GetXMLFile"), std::string::npos);
}

// Each name is a bare name looked up by its type. IMAGE, in either letter case, finds a .png in
// config/img or else a registered resource, JIMAGE finds a .gif, and TREE reads bin/tree.dat. A
// name with path parts is refused and logged as an attempt, while an unfound name or an unknown
// type logs "Can not found file".
TEST_F(FileTransferTest, NamedDownloads) {
  dir_.Write("config/img/logo.png", "PNG-bytes");
  dir_.Write("config/img/anim.gif", "GIF-bytes");
  dir_.Write("bin/tree.dat", "tree-bytes");
  RegisterResource("builtin_png", "resource-png");
  struct Case {
    const char* name;
    const char* type;
    std::string result;
  } cases[] = {
      {"logo", "IMAGE", StringToBase64("PNG-bytes")},
      {"builtin", "image", StringToBase64("resource-png")},
      {"nologo", "IMAGE", "snil"},
      {"anim", "JIMAGE", StringToBase64("GIF-bytes")},
      {"x", "TREE", StringToBase64("tree-bytes")},
      {"../img/logo", "IMAGE", "snil"},   // names are bare names
      {"../../bin/tree", "JIMAGE", "snil"},
      {"..", "FORM", "snil"},
      {"/etc/passwd", "JFORM", "snil"},
      {"x", "ZIP", "snil"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.name);
    // The path is empty because these types find their file from the name alone.
    EXPECT_EQ(user_->IGetFile(c.name, c.type, ""), c.result);
  }
  std::string log = ExtendedLog();
  EXPECT_NE(log.find("An attempt to get file ../img/logo of type IMAGE. Path: "), std::string::npos);
  EXPECT_NE(log.find("An attempt to get file /etc/passwd of type JFORM. Path: "), std::string::npos);
  std::string session = SessionLog();
  EXPECT_NE(session.find("Can not found file - nologo , type - IMAGE"), std::string::npos);
  EXPECT_NE(session.find("Can not found file - x , type - ZIP"), std::string::npos);
}

}  // namespace
}  // namespace kuvo::test
