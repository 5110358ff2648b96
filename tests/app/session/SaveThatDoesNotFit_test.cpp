// A save whose package cannot be written whole (no space left in the work
// folder, at the package or already at the XML files; no descriptors left
// or memory for the compressor) is refused with a box that names the cause and the
// file, never the server's folders, and is never offered as the warning
// the user could keep; the stored application stays byte for byte and
// reopens with its previous contents; once the resource is back the next
// save stores a complete package.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "DataBaseClass.h"
#include "DbTestSupport.h"
#include "FileUtils.h"
#include "LifecycleTestSupport.h"
#include "StrUtils.h"
#include "TempDir.h"
#include "Zip_internal.h"

namespace kuvo::test {
namespace {

constexpr size_t kAttachmentSize = 3u << 20;
constexpr const char* kSmallSize = "size=16m";

std::string RandomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

uint64_t FreeBytes(const std::string& folder) {
  struct statvfs fs {};
  return ::statvfs(folder.c_str(), &fs) == 0 ? uint64_t{fs.f_bavail} * fs.f_frsize : 0;
}

// Fills the file system of folder until `leave` bytes are free (0: full).
void Fill(const std::string& file, uint64_t leave) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const std::string block(1 << 16, 'f');
  const std::string folder = ExtractFilePath(file);
  for (uint64_t free = FreeBytes(folder); free > leave; free = FreeBytes(folder)) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(block.size(), free - leave));
    if (::write(fd, block.data(), piece) <= 0) break;
  }
  ::close(fd);
}

// Holds every descriptor of the process but `spare` under a soft limit of
// the current highest one; the limit and descriptors go back at the end.
class TFewDescriptors {
 public:
  explicit TFewDescriptors(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, StrToIntDef(entry.path().filename().string(), 0));
    rlimit low = old_;
    low.rlim_cur = static_cast<rlim_t>(highest + 1 + spare);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < spare && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~TFewDescriptors() {
    for (const int fd : held_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  TFewDescriptors(const TFewDescriptors&) = delete;
  TFewDescriptors& operator=(const TFewDescriptors&) = delete;

 private:
  rlimit old_{};
  std::vector<int> held_;
};

// A small memory-backed file system, unmounted at the end.
struct TSmallDisk {
  std::string folder;
  bool mounted = false;
  explicit TSmallDisk(std::string at) : folder(std::move(at)) {
    ForceDirectories(folder);
    mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", 0, kSmallSize) == 0;
  }
  ~TSmallDisk() {
    if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
  }
};

class SaveThatDoesNotFit : public LifecycleTest {
 protected:
  // The rows of form and the content of every stored file.
  std::string StoredBytes(int32_t form) {
    std::string text = Stored(form);
    for (const std::string& value :
         IsqlValues(path_, "SELECT FILEID, CLUSTERNO, HASH(CLUSTERDATA) FROM FAT WHERE FORMID = " +
                               std::to_string(form) + " ORDER BY FILEID, CLUSTERNO;"))
      text += value + "|";
    return text;
  }
  // The attachment as a second session opening the stored form finds it.
  std::string ReopenedAttachment(int32_t form) {
    std::shared_ptr<TInitUser> reader = Open("user=100||mode=-ed||formid=" + std::to_string(form));
    EXPECT_TRUE(reader && reader->Application && !reader->LoadFailed);
    if (!reader) return "";
    const std::string file = reader->WorkDir + "claims.pdf";
    const std::string bytes = FileExists(file) ? ReadFile(file) : "";
    End(reader);
    return bytes;
  }
};

enum class TSaveShortage { kDescriptors, kMemory, kSpaceAtPackage, kSpaceAtXmlFiles };

// The compressor thread that packs the attachment gets no memory.
void NoMemoryForTheAttachment(const std::string& path) {
  if (ExtractFileName(path) == "claims.pdf") throw std::bad_alloc();
}

TEST_F(SaveThatDoesNotFit, RefusedToldAndStoredVersionKept) {
  const int32_t form = user_->Options().FormID;
  const std::string original = user_->WorkDir;
  const std::string folderName = ExtractFileName(RemoveTrailingDelimiter(original));
  TSmallDisk disk(dir_ / "small");
  const std::string small = disk.folder + "/" + folderName + "/";
  const std::string filler = disk.folder + "/filler";
  struct TWorkBack {
    TUser* user;
    std::string work;
    ~TWorkBack() {
      if (user) user->WorkDir = work;
    }
  } workBack{user_.get(), original};

  unsigned seed = 1;
  std::string stored = RandomBytes(kAttachmentSize, seed);
  SaveTextToFile(Work() + "claims.pdf", stored);
  Command("mniSave");
  ASSERT_TRUE(ReopenedAttachment(form) == stored);

  const struct {
    const char* what;
    TSaveShortage shortage;
    const char* cause;  // in the box
  } cases[] = {
      {"no descriptors for the compressor", TSaveShortage::kDescriptors, "too many open files"},
      {"no memory for a compressor thread", TSaveShortage::kMemory, "not enough memory to pack claims.pdf"},
      {"no space at the package", TSaveShortage::kSpaceAtPackage, "no space left"},
      {"no space at the XML files", TSaveShortage::kSpaceAtXmlFiles, "no space left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool space = c.shortage == TSaveShortage::kSpaceAtPackage || c.shortage == TSaveShortage::kSpaceAtXmlFiles;
    if (space && !disk.mounted)
      GTEST_SKIP() << "no space cases: mounting a small tmpfs was refused here (" << std::strerror(errno) << ")";
    if (space && user_->WorkDir != small) {
      std::filesystem::copy(RemoveTrailingDelimiter(original), RemoveTrailingDelimiter(small),
                            std::filesystem::copy_options::recursive);
      user_->WorkDir = small;
    }
    const std::string fresh = RandomBytes(kAttachmentSize, ++seed);
    SaveTextToFile(Work() + "claims.pdf", fresh);
    const std::string before = StoredBytes(form);
    user_->Options().ReferenceNumber = std::string("REF-") + std::to_string(seed);
    TEntries reply;
    if (c.shortage == TSaveShortage::kDescriptors) {
      // The sanitizers check a type through a pipe once per type: a failed
      // save (a reference longer than its column) beforehand lets them see
      // the failure's types while descriptors are still there.
      user_->Options().ReferenceNumber = std::string(300, 'R');
      Command("mniSave");
      user_->Options().ReferenceNumber = std::string("REF-") + std::to_string(seed);
      TFewDescriptors few(1);
      reply = Command("mniSave");
    } else if (c.shortage == TSaveShortage::kMemory) {
      zip_internal::SetCompressHookForTesting(NoMemoryForTheAttachment);
      reply = Command("mniSave");
      zip_internal::SetCompressHookForTesting(nullptr);
    } else {
      // The previous package goes first in a save: its space is no room.
      std::remove((Work() + PackageZipName(Work())).c_str());
      Fill(filler, c.shortage == TSaveShortage::kSpaceAtPackage ? uint64_t{1} << 20 : 0);
      reply = Command("mniSave");
      std::remove(filler.c_str());
    }
    const std::string box = ValueOf(reply, "Client._ShowMessage");
    EXPECT_EQ(box.rfind("Error<|>", 0), 0u) << Lines(reply);
    EXPECT_NE(LowerCase(box).find(c.cause), std::string::npos) << box;
    EXPECT_EQ(box.find(dir_.path()), std::string::npos) << box;  // no server folder
    EXPECT_EQ(box.find("Você ainda deseja"), std::string::npos) << box;
    EXPECT_EQ(CountOf(reply, "Client._Message"), 0) << Lines(reply);
    EXPECT_EQ(StoredBytes(form), before);
    EXPECT_FALSE(user_->SessionReadOnly());
    EXPECT_TRUE(ReopenedAttachment(form) == stored);

    // The resource is back: the next save is stored whole.
    user_->Options().ReferenceNumber = std::string("REF-") + std::to_string(seed);
    const TEntries saved = Command("mniSave");
    EXPECT_EQ(CountOf(saved, "Client._Message"), 1) << Lines(saved);
    stored = fresh;
    EXPECT_TRUE(ReopenedAttachment(form) == stored);
  }
}

}  // namespace
}  // namespace kuvo::test
