// The per-user settings of section Common, kept in the database (uprofile).
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "DatabaseError.h"
#include "LocalDataSet.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

class UserOptionsCommon : public AppDbTest {};

TEST_F(UserOptionsCommon, DefaultsWithoutStoredSettings) {
  auto user = NewSession(100);
  TUserOptions& o = user->Options();
  o.ReadInitParams(TStringList());
  o.ReadSettings();
  o.ShowDeleteMessage = false;  // the current value is the default
  o.LoadCommon(*user);
  EXPECT_FALSE(o.ShowDeleteMessage);
  EXPECT_TRUE(o.ShowRenameMessage);
  EXPECT_EQ(o.WorkDirImport, o.ApplHome);
  EXPECT_EQ(o.WorkDirExport, o.ApplHome);
  EXPECT_EQ(o.WorkDirAttach, o.ApplHome);
  EXPECT_TRUE(o.RememberLastUsed);
  EXPECT_TRUE(o.ValidationPaneDocked);
}

TEST_F(UserOptionsCommon, RoundTripUpdatesOneRow) {
  auto first = NewSession(100);
  TUserOptions& o = first->Options();
  o.ShowDeleteMessage = false;
  o.ShowRenameMessage = false;
  o.WorkDirImport = "C:\\import";
  o.WorkDirExport = "/home/u/export";
  o.WorkDirAttach = "attach dir";
  o.RememberLastUsed = false;  // never written
  o.SaveCommon(*first, true);
  o.WorkDirImport = "D:\\import2";
  o.SaveCommon(*first, true);
  o.WorkDirExport = "not written";
  o.SaveCommon(*first, false);

  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM UPROFILE WHERE UID = 100 AND UPTYPE = 102;"), Strings{"1"});
  EXPECT_EQ(IsqlValues(path_, "SELECT UPNAME FROM UPROFILE WHERE UID = 100;"), Strings{"DBUser.ini"});

  auto second = NewSession(100);
  TUserOptions& p = second->Options();
  p.ApplHome = "/home";
  p.LoadCommon(*second);
  EXPECT_FALSE(p.ShowDeleteMessage);
  EXPECT_FALSE(p.ShowRenameMessage);
  EXPECT_EQ(p.WorkDirImport, "D:\\import2");
  EXPECT_EQ(p.WorkDirExport, "/home/u/export");
  EXPECT_EQ(p.WorkDirAttach, "attach dir");
  EXPECT_TRUE(p.RememberLastUsed);

  // Another user's settings are another row.
  auto other = NewSession(1);
  other->Options().SaveCommon(*other, true);
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM UPROFILE;"), Strings{"2"});
}

TEST_F(UserOptionsCommon, StoreFailureReachesTheCaller) {
  auto user = NewSession(100, MissingDatabase());
  user->Options().LoadCommon(*user);  // defaults
  EXPECT_TRUE(user->Options().ValidationPaneDocked);
  EXPECT_THROW(user->Options().SaveCommon(*user, true), EDatabaseError);
  // Without a connection there is nothing to store.
  user->FreeConnection();
  EXPECT_NO_THROW(user->Options().SaveCommon(*user, true));
}

}  // namespace
}  // namespace kuvo::test
