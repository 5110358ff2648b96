// Two ways a session could store over an application that is not its own to
// store:
//  - its database attachment went (an administrator deleted it; the
//    private server restarted), another session took the form's lock over
//    and saved, and
//    the old holder's connection was opened again: on every storing road it
//    stores nothing, is told so and turns read-only; the new holder keeps
//    storing;
//  - its stored application could not be opened (a damaged package, a rule
//    state that does not load, stored files that cannot be read back): it
//    is read-only from the start, holds no lock, and the stored files stay
//    byte for byte whatever it is asked.
#include <gtest/gtest.h>

#include <cctype>
#include <ostream>
#include <string>

#include "DataBaseClass.h"
#include "DatabaseError.h"
#include "DbFiles.h"
#include "DbTestSupport.h"
#include "FileUtils.h"
#include "LifecycleTestSupport.h"
#include "LocalDataSet.h"
#include "StrUtils.h"
#include "StringList.h"
#include "Zip.h"
#include "o3Application.h"

namespace kuvo::test {
namespace {

enum class TRoadKind { kSave, kSaveAndExit, kExitWithoutSaving, kImport, kStorageSave };

struct TStoringRoad {
  const char* what;
  TRoadKind kind;
  bool saved;      // the holder saved its form before its attachment went
  bool readFirst;  // an ordinary read opens the holder's connection again before the road
};

void PrintTo(const TStoringRoad& road, std::ostream* out) { *out << road.what; }

const TStoringRoad kStoringRoads[] = {
    {"save", TRoadKind::kSave, true, false},
    {"save after a read", TRoadKind::kSave, true, true},
    {"save and exit", TRoadKind::kSaveAndExit, true, false},
    {"exit without saving a placeholder", TRoadKind::kExitWithoutSaving, false, false},
    {"import", TRoadKind::kImport, true, false},
    // The saves without a window: events on, hidden sessions, "-vd".
    {"save of the storage", TRoadKind::kStorageSave, true, false},
};

const TEntries kCloseWithSave = {{"FormClose.rbnSave.Checked", "True"}, {"ModalResult", "1"}};
const TEntries kCloseWithoutSave = {{"FormClose.rbnNotSave.Checked", "True"}, {"ModalResult", "1"}};

TSaveOutcome PlainSave(TUser& session) {
  session.DataBaseClass->SaveType = kSavePlain;
  std::string error;
  return session.DataBaseClass->SaveForm(session, error);
}

class LostLock : public LifecycleTest, public ::testing::WithParamInterface<TStoringRoad> {
 protected:
  // The road taken by the editor's session; what it queued for its client.
  TEntries Take(TRoadKind kind) {
    switch (kind) {
      case TRoadKind::kSave:
        return Command("mniSave");
      case TRoadKind::kSaveAndExit: {
        TEntries reply = Event("FormMain_OnCloseQuery_1");
        const TEntries more = Follow(Event("FormMain_OnCloseQuery_2", kCloseWithSave));
        reply.insert(reply.end(), more.begin(), more.end());
        return reply;
      }
      case TRoadKind::kExitWithoutSaving: {
        TEntries reply = Event("FormMain_OnCloseQuery_1");
        const TEntries more = Event("FormMain_OnCloseQuery_2", kCloseWithoutSave);
        reply.insert(reply.end(), more.begin(), more.end());
        return reply;
      }
      case TRoadKind::kImport:
        return Event("FormMain_mniImport_OnClick");
      case TRoadKind::kStorageSave:
        EXPECT_EQ(PlainSave(*user_), TSaveOutcome::kFailed);
        return OutputEntries(*user_);
    }
    return {};
  }
  std::string LockOwnerOf(int32_t form) {
    return IsqlValues(Reach(), "SELECT LI_OWNER FROM LOCKINFO WHERE ID_LOCKINFO = " + std::to_string(form) + ";").at(0);
  }
};

TEST_P(LostLock, OldHolderStoresNothingAndIsTold) {
  const TStoringRoad& road = GetParam();
  const int32_t form = user_->Options().FormID;
  if (road.saved) Command("mniSave");
  // The holder's attachment goes; its next read notices, and runs again on
  // a new connection (the lock row still names the attachment that went).
  ShutDownAttachment(*user_->Connection());
  EXPECT_NO_THROW(user_->Connection()->IsLoginEnabled());

  // Another session takes the lock over, as the lock procedure allows for
  // a holder whose attachment is gone, and saves.
  std::shared_ptr<TInitUser> taker = Open("user=100||mode=-ed||formid=" + std::to_string(form));
  ASSERT_TRUE(taker && taker->Application);
  ASSERT_FALSE(taker->SessionReadOnly());
  ASSERT_TRUE(taker->HoldsFormLock(form));
  if (road.saved) {
    taker->Options().ReferenceNumber = "REF-B";
    ASSERT_EQ(PlainSave(*taker), TSaveOutcome::kSaved);
  }
  const std::string theirs = Stored(form);
  ASSERT_NE(theirs, "\n\n");
  ASSERT_EQ(LockOwnerOf(form), SessionLockOwner(taker->UID()));

  if (road.readFirst) {
    EXPECT_NO_THROW(user_->Connection()->IsLoginEnabled());
  }
  const TEntries reply = Take(road.kind);
  EXPECT_EQ(Stored(form), theirs);
  EXPECT_EQ(LockOwnerOf(form), SessionLockOwner(taker->UID()));
  EXPECT_FALSE(user_->Connection()->InEdit());
  // Read-only, with the lock box that names the new holder.
  EXPECT_TRUE(user_->SessionReadOnly());
  EXPECT_FALSE(user_->HoldsFormLock(form));
  EXPECT_NE(Lines(reply).find("is locked by another user " + user_->LockHolderText() + ". The form is opened read-only."),
            std::string::npos)
      << Lines(reply);
  EXPECT_FALSE(Trim(user_->LockHolderText()).empty());
  // The import asks for no file.
  EXPECT_EQ(CountOf(reply, "OpenDialog._Execute"), 0) << Lines(reply);

  // The new holder goes on storing (the placeholder: keeps it).
  EXPECT_TRUE(taker->HoldsFormLock(form));
  if (road.saved) {
    taker->Options().ReferenceNumber = "REF-C";
    EXPECT_EQ(PlainSave(*taker), TSaveOutcome::kSaved);
    EXPECT_NE(Stored(form).find("|REF-C|"), std::string::npos) << Stored(form);
  }
  End(taker);
  EXPECT_EQ(LockRows(form), 0);
}

INSTANTIATE_TEST_SUITE_P(Roads, LostLock, ::testing::ValuesIn(kStoringRoads),
                         [](const ::testing::TestParamInfo<TStoringRoad>& info) {
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return name;
                         });

// The same over the private server, restarted between the holder's opening
// and the other session's: the holder's "exit without saving" leaves the
// other session's placeholder and tells the holder.
using LostLockOnServer = LifecycleTest;

TEST_F(LostLockOnServer, RestartBetweenHolderAndTaker) {
  End(user_);
  const int port = ServeThroughPrivateServer();
  ASSERT_GT(port, 0);
  const std::string state = ServerState();
  std::shared_ptr<TInitUser> holder = Open("user=100||mode=-nw");
  ASSERT_TRUE(holder && holder->Application);
  const int32_t form = holder->Options().FormID;
  ASSERT_TRUE(holder->HoldsFormLock(form));
  StopServer(state);
  ASSERT_EQ(StartServer(state), port);
  try {
    holder->Connection()->IsLoginEnabled();  // the holder's next read notices the loss, and reconnects
  } catch (const EDatabaseError&) {
  }
  std::shared_ptr<TInitUser> taker = Open("user=100||mode=-ed||formid=" + std::to_string(form));
  ASSERT_TRUE(taker && taker->HoldsFormLock(form));
  ASSERT_FALSE(taker->SessionReadOnly());
  const std::string theirs = Stored(form);
  ASSERT_NE(theirs, "\n\n");
  // The holder's read opened its connection anew: its next event takes its
  // lock again and finds it taken.
  TEntries reply = On(*holder, "FormMain_OnCloseQuery_1");
  const TEntries closed = On(*holder, "FormMain_OnCloseQuery_2", kCloseWithoutSave);
  reply.insert(reply.end(), closed.begin(), closed.end());
  EXPECT_EQ(Stored(form), theirs);
  EXPECT_TRUE(holder->SessionReadOnly());
  EXPECT_NE(Lines(reply).find("is locked by another user"), std::string::npos) << Lines(reply);
  End(holder);
  EXPECT_TRUE(taker->HoldsFormLock(form));
  EXPECT_EQ(LockRows(form), 1);
  End(taker);
}

class FailedLoadStoresNothing : public LifecycleTest {
 protected:
  // Replaces the stored package of form by a file that is no ZIP, or by
  // the package with a rule state that does not load and without the
  // package data a fresh model is built from.
  void DamageStoredPackage(int32_t form, bool notAZip) {
    const std::string id = std::to_string(form);
    const Strings row = IsqlValues(
        path_, "SELECT FILEID, FILENAME FROM DIRECTORY WHERE FORMID = " + id + " AND FILETYPE = 1001;");
    ASSERT_EQ(row.size(), 2u);
    TLocalDataSet db;
    db.SetDatabasePath(path_);
    ASSERT_TRUE(db.Connect());
    const std::string dir = dir_ / ("damaged" + std::to_string(notAZip)) + "/";
    ASSERT_TRUE(ForceDirectories(dir + "files"));
    const std::string zip = dir + row[1];
    if (notAZip) {
      SaveTextToFile(zip, "no zip at all");
    } else {
      ASSERT_TRUE(RestoreFileFromDatabase(db, dir, form, std::stoi(row[0]), true));
      const std::string files = dir + "files/";
      ASSERT_TRUE(ExtractZip(zip, files, ""));
      TStringList list;
      for (const std::string& name : ListDir(RemoveTrailingDelimiter(files), "*", true)) {
        if (SameText(name, "load_data.xml")) continue;
        if (SameText(ExtractFileExt(name), ".bin")) SaveTextToFile(files + name, "a rule state of another version");
        list.Add(files + name);
      }
      std::remove(zip.c_str());
      ASSERT_TRUE(ZipFileList(zip, list));
    }
    db.StartEdit();
    ASSERT_TRUE(db.ExecSQL("DELETE FROM FAT WHERE FORMID = " + id + " AND FILEID = " + row[0]));
    ASSERT_TRUE(db.ExecSQL("DELETE FROM DIRECTORY WHERE FORMID = " + id + " AND FILEID = " + row[0]));
    ASSERT_TRUE(StoreFileInDatabase(db, zip, form, kStoredPackageZip));
    db.CommitEdit();
  }
};

// Each damage, then a session on the stored form on each road: the box, a
// read-only session without the lock, a close box without a save, and no
// byte of the stored application changed, also after its logout.
TEST_F(FailedLoadStoresNothing, OnEveryRoad) {
  Command("mniSave");
  const int32_t form = user_->Options().FormID;
  End(user_);
  struct TRoad {
    const char* what;
    const char* event;
    TEntries input;
    bool closeQuery;  // the close box is opened first
  } roads[] = {
      {"save", "FormMain_mniSave_OnClick", {{"Sender", "mniSave"}}, false},
      {"save and exit", "FormMain_OnCloseQuery_2", kCloseWithSave, true},
      {"exit without saving", "FormMain_OnCloseQuery_2", kCloseWithoutSave, true},
  };
  enum class TDamage { kRuleState, kNotAZip, kClusters };
  // The clusters' damage last: it spoils every stored file.
  const struct {
    const char* what;
    TDamage damage;
    const char* box;
  } damages[] = {
      {"rule state that does not load", TDamage::kRuleState, "Error<|>Application can not be opened.<|>0<|>&OK<|>"},
      {"package that is no zip", TDamage::kNotAZip,
       "Error<|>Application can not be opened. Its stored data is damaged.<|>0<|>&OK<|>"},
      {"clusters that do not make the stored files", TDamage::kClusters,
       "Error<|>Application can not be opened. Its stored data is damaged.<|>0<|>&OK<|>"},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.what);
    if (damage.damage == TDamage::kClusters)
      DamageClusters(form);
    else
      DamageStoredPackage(form, damage.damage == TDamage::kNotAZip);
    if (HasFatalFailure()) return;
    const std::string before = StoredBytes(form);
    for (const TRoad& road : roads) {
      SCOPED_TRACE(road.what);
      std::shared_ptr<TInitUser> session = NewInitUser(false);
      Login(*session, "user=100||mode=-ed||formid=" + std::to_string(form));
      const TEntries opened = On(*session, "OnClientInit_1");
      ASSERT_EQ(ValueOf(opened, "Client._ShowMessage"), damage.box) << Lines(opened);
      EXPECT_TRUE(session->LoadFailed);
      EXPECT_TRUE(session->SessionReadOnly());
      EXPECT_FALSE(session->HoldsFormLock(form));
      EXPECT_EQ(LockRows(form), 0);
      TEntries reply;
      if (road.closeQuery) {
        reply = On(*session, "FormMain_OnCloseQuery_1");
        EXPECT_EQ(ValueOf(reply, "FormClose.rbnSave.Enabled"), "0") << Lines(reply);
        EXPECT_EQ(ValueOf(reply, "FormClose.rbnSave.Checked"), "0") << Lines(reply);
      }
      reply = On(*session, road.event, road.input);
      EXPECT_EQ(StoredBytes(form), before);
      if (road.event != std::string("FormMain_OnCloseQuery_2") || road.input == kCloseWithSave) {
        EXPECT_NE(Lines(reply).find("it could not be opened in this session"), std::string::npos) << Lines(reply);
      }
      End(session);
      EXPECT_EQ(StoredBytes(form), before);
      EXPECT_EQ(LockRows(form), 0);
    }
  }
}

}  // namespace
}  // namespace kuvo::test
