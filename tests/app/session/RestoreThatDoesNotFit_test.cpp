// A stored application whose files cannot be written back into the session's
// work folder (no space left there, no free descriptor in the process,
// clusters that do not make the stored files) is a failed load: the user is
// told why, without the server's folders, the session is read-only without
// the form's lock, and nothing is stored, neither by its save after the
// shortage is over nor by its logout, nor by a copy session. Once space or
// descriptors are back, the next session opens the form whole.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "DbTestSupport.h"
#include "FileUtils.h"
#include "LifecycleTestSupport.h"
#include "Settings.h"

namespace kuvo::test {
namespace {

enum class TShortage { kNoSpace, kNoSpaceToUnpack, kNoDescriptors, kDamagedClusters };

struct TRestoreCase {
  const char* what;
  TShortage shortage;
  const char* cause;  // the sentence of the box after "Application can not be opened."
};

void PrintTo(const TRestoreCase& c, std::ostream* out) { *out << c.what; }

const TRestoreCase kRestoreCases[] = {
    {"no space in the work folder", TShortage::kNoSpace, "The server has no space left for its files."},
    {"no space for the unpacked package", TShortage::kNoSpaceToUnpack, "The server has no space left for its files."},
    {"no free descriptor", TShortage::kNoDescriptors, "The server has too many open files."},
    {"damaged clusters", TShortage::kDamagedClusters, "Its stored data is damaged."},
};

// A small memory file system over a folder, filled up but for room bytes
// (whole pages); gone with the object (what was made in it meanwhile goes
// with it).
class TFullFolder {
 public:
  TFullFolder(const std::string& folder, off_t room) : path_(RemoveTrailingDelimiter(folder)) {
    if (mount("tmpfs", path_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=4m,mode=0700") != 0) {
      refusal_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
    const int fd = open((path_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    off_t size = 0;
    for (ssize_t n = 0; fd >= 0 && (n = write(fd, block.data(), block.size())) > 0;) size += n;
    if (fd >= 0 && ftruncate(fd, size > room ? size - room : 0) != 0) refusal_ = std::strerror(errno);
    if (fd >= 0) close(fd);
  }
  ~TFullFolder() {
    if (mounted_) umount2(path_.c_str(), MNT_DETACH);
  }
  TFullFolder(const TFullFolder&) = delete;
  TFullFolder& operator=(const TFullFolder&) = delete;
  const std::string& Refusal() const { return refusal_; }

 private:
  std::string path_;
  std::string refusal_;
  bool mounted_ = false;
};

// The process's descriptor limit set to its lowest free descriptor, so no
// further file can be opened; the limit restored with the object.
class TNoFreeDescriptor {
 public:
  TNoFreeDescriptor() {
    if (getrlimit(RLIMIT_NOFILE, &old_) != 0) return;
    const int lowest = dup(0);
    if (lowest < 0) return;
    close(lowest);
    rlimit now = old_;
    now.rlim_cur = static_cast<rlim_t>(lowest);
    set_ = setrlimit(RLIMIT_NOFILE, &now) == 0;
  }
  ~TNoFreeDescriptor() {
    if (set_) setrlimit(RLIMIT_NOFILE, &old_);
  }
  TNoFreeDescriptor(const TNoFreeDescriptor&) = delete;
  TNoFreeDescriptor& operator=(const TNoFreeDescriptor&) = delete;
  bool Set() const { return set_; }

 private:
  rlimit old_{};
  bool set_ = false;
};

class RestoreThatDoesNotFit : public LifecycleTest, public ::testing::WithParamInterface<TRestoreCase> {};

TEST_P(RestoreThatDoesNotFit, FailsTheLoadAndStoresNothing) {
  const TRestoreCase& c = GetParam();
  Command("mniSave");
  const int32_t form = user_->Options().FormID;
  const std::string formId = std::to_string(form);
  End(user_);
  if (c.shortage == TShortage::kDamagedClusters) DamageClusters(form);
  if (HasFatalFailure()) return;
  const std::string before = StoredBytes(form);

  // The small file system holds the temp folder before the session makes
  // its work folder there: a session writes only in the folder it made, so
  // nothing may be mounted over that folder afterwards.
  std::optional<TFullFolder> full;
  if (c.shortage == TShortage::kNoSpace || c.shortage == TShortage::kNoSpaceToUnpack) {
    // Room for the stored files themselves, not for the package unpacked.
    off_t room = 0;
    if (c.shortage == TShortage::kNoSpaceToUnpack)
      for (const std::string& size : IsqlValues(path_, "SELECT FileSize FROM Directory WHERE FormID = " + formId + ";"))
        room += (std::stoll(size) / 4096 + 1) * 4096;
    full.emplace(GetAppTempDir(), room);
    if (!full->Refusal().empty())
      GTEST_SKIP() << "a memory file system cannot be mounted here (" << full->Refusal()
                   << "): the full temp folder needs root with the right to mount";
  }
  std::shared_ptr<TInitUser> session = NewInitUser(false);
  ASSERT_TRUE(session);
  Login(*session, "user=100||mode=-ed||formid=" + formId);
  TEntries opened;
  switch (c.shortage) {
    case TShortage::kNoSpace:
    case TShortage::kNoSpaceToUnpack:
      opened = On(*session, "OnClientInit_1");
      full.reset();
      break;
    case TShortage::kNoDescriptors: {
      // From the session's attachment on, until the initialisation ends.
      std::optional<TNoFreeDescriptor> none;
      session->after_load_user = [&none] { none.emplace(); };
      opened = On(*session, "OnClientInit_1");
      ASSERT_TRUE(none && none->Set());
      break;
    }
    case TShortage::kDamagedClusters:
      opened = On(*session, "OnClientInit_1");
      break;
  }
  ASSERT_EQ(ValueOf(opened, "Client._ShowMessage"),
            std::string("Error<|>Application can not be opened. ") + c.cause + "<|>0<|>&OK<|>")
      << Lines(opened);
  EXPECT_TRUE(session->LoadFailed);
  EXPECT_TRUE(session->SessionReadOnly());
  EXPECT_FALSE(session->HoldsFormLock(form));
  EXPECT_EQ(LockRows(form), 0);

  // The shortage is over: what did restore is still no application to store.
  // The save chain followed to its end, as the client does.
  user_ = session;
  const TEntries saved = Command("mniSave");
  user_.reset();
  EXPECT_NE(Lines(saved).find("it could not be opened in this session"), std::string::npos) << Lines(saved);
  EXPECT_EQ(StoredBytes(form), before);
  End(session);
  EXPECT_EQ(StoredBytes(form), before);
  EXPECT_EQ(LockRows(form), 0);

  if (c.shortage == TShortage::kDamagedClusters) {
    // A copy of the damaged application stores no new one.
    const int forms = Count("Forms");
    std::shared_ptr<TInitUser> copy = NewInitUser(false);
    Login(*copy, "user=100||mode=-ca||referencenumber=COPY||formid=" + formId);
    const TEntries copied = On(*copy, "OnClientInit_1");
    EXPECT_EQ(ValueOf(copied, "Client._ShowMessage"),
              std::string("Error<|>Application can not be opened. ") + c.cause + "<|>0<|>&OK<|>")
        << Lines(copied);
    End(copy);
    EXPECT_EQ(Count("Forms"), forms);
    EXPECT_EQ(StoredBytes(form), before);
    return;
  }
  // With space and descriptors back, the form opens whole and editable.
  std::shared_ptr<TInitUser> again = Open("user=100||mode=-ed||formid=" + formId);
  ASSERT_TRUE(again && again->Application);
  EXPECT_FALSE(again->LoadFailed);
  EXPECT_FALSE(again->SessionReadOnly());
  EXPECT_TRUE(again->HoldsFormLock(form));
  End(again);
  EXPECT_EQ(StoredBytes(form), before);
  EXPECT_EQ(LockRows(form), 0);
}

INSTANTIATE_TEST_SUITE_P(Shortages, RestoreThatDoesNotFit, ::testing::ValuesIn(kRestoreCases),
                         [](const ::testing::TestParamInfo<TRestoreCase>& info) {
                           std::string name;
                           bool upper = true;
                           for (const char* p = info.param.what; *p; ++p) {
                             if (!std::isalnum(static_cast<unsigned char>(*p))) {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(*p))) : *p;
                             upper = false;
                           }
                           return name;
                         });

}  // namespace
}  // namespace kuvo::test
