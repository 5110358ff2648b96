// Which users a user sees through its groups, on groups seeded with isql-fb.
#include <gtest/gtest.h>

#include "AppTestSupport.h"
#include "GroupVisibility.h"
#include "LocalDataSet.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

// User 200 belongs to group 300 and to team 303, which is not of the group type.
constexpr int32_t kUser = 200;

class GroupVisibility : public AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    // Groups (utype 20): 301 holds 300 and 302; a team 303 of another type.
    // Users (utype 22): 200, 201, 202 in 300; 203 in 301; 204 in 302; 205 in
    // 303; 206 is in 300 but of another type.
    Sql("INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (301, 1, 20, 'parent group');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (300, 1, 20, 'group');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (302, 1, 20, 'sibling group');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (303, 1, 7, 'team');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (200, 1, 22, 'ursula');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (201, 1, 22, 'anna');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (202, 1, 22, 'bert');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (203, 1, 22, 'cleo');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (204, 1, 22, 'dora');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (205, 1, 22, 'emil');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (206, 1, 21, 'fred');"
        "INSERT INTO UINHERIT (UID, UIDP) VALUES (300, 301);"
        "INSERT INTO UINHERIT (UID, UIDP) VALUES (302, 301);"
        "INSERT INTO UINHERIT (UID, UIDP) VALUES (200, 300);"
        "INSERT INTO UINHERIT (UID, UIDP) VALUES (201, 300);"
        "INSERT INTO UINHERIT (UID, UIDP) VALUES (202, 300);"
        "INSERT INTO UINHERIT (UID, UIDP) VALUES (206, 300);"
        "INSERT INTO UINHERIT (UID, UIDP) VALUES (203, 301);"
        "INSERT INTO UINHERIT (UID, UIDP) VALUES (204, 302);"
        "INSERT INTO UINHERIT (UID, UIDP) VALUES (200, 303);"
        "INSERT INTO UINHERIT (UID, UIDP) VALUES (205, 303);");
    session_ = NewSession(kUser);
  }
  // loadedFor starts at -1 so LoadVisibleUsers always reads, and it must then record the user it
  // loaded for; the result is copied out of the TStringList for comparison.
  Strings Visible(int32_t userId) {
    TStringList list;
    int32_t loadedFor = -1;
    LoadVisibleUsers(session_->Connection(), userId, list, loadedFor);
    EXPECT_EQ(loadedFor, userId);
    Strings out;
    for (int i = 0; i < list.Count(); ++i) out.push_back(list.Strings(i));
    return out;
  }

  std::unique_ptr<TTestUser> session_;
};

TEST_F(GroupVisibility, UsersOfTheGroupsBelowTheUsersGroups) {
  // Every row has UIDPARENT 1, so the order falls to UNAME: anna, bert, dora, ursula; 203 sits
  // directly in 301, 206 has type 21, and 205 is tied only through team 303, so none of them
  // appear.
  EXPECT_EQ(Visible(kUser), (Strings{"201", "202", "204", "200"}));  // by parent, then name
  EXPECT_EQ(Visible(201), (Strings{"201", "202", "204", "200"}));
  EXPECT_EQ(Visible(204), (Strings{"201", "202", "204", "200"}));
  EXPECT_EQ(Visible(205), Strings{});  // its team is no group
  EXPECT_EQ(Visible(4711), Strings{});
}

// The uids text is a comma-separated list and every id in it must be visible; duplicates pass,
// while one unseen id, an empty text, an empty item or a space after a comma all fail.
TEST_F(GroupVisibility, AreUsersVisible) {
  struct Case {
    const char* uids;
    bool want;
  } cases[] = {
      {"201", true},   {"201,201", true}, {"201,202,204,200", true}, {"204,201", true},
      {"203", false},  {"205", false},    {"206", false},            {"201,999", false},
      {"", false},     {"201,", false},   {",", false},              {"201, 202", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uids);
    TStringList list;
    int32_t loadedFor = -1;
    EXPECT_EQ(AreUsersVisible(session_->Connection(), kUser, c.uids, loadedFor, list), c.want);
    EXPECT_EQ(loadedFor, kUser);
  }
}

TEST_F(GroupVisibility, LoadedListIsReusedUntilTheUserChanges) {
  TStringList list;
  // Because loadedFor already equals the user, the empty list is taken as loaded and never read,
  // so 201 is not found.
  int32_t loadedFor = kUser;  // claims to hold the user's list, which is empty
  EXPECT_FALSE(AreUsersVisible(session_->Connection(), kUser, "201", loadedFor, list));
  loadedFor = -1;
  EXPECT_TRUE(AreUsersVisible(session_->Connection(), kUser, "201", loadedFor, list));
  Sql("DELETE FROM UINHERIT WHERE UID = 201;");
  // After the deletion 201 is still found because the cached list for 200 is reused; asking for
  // 202 then differs from loadedFor, forces a new read and no longer finds 201.
  EXPECT_TRUE(AreUsersVisible(session_->Connection(), kUser, "201", loadedFor, list));  // not read again
  EXPECT_FALSE(AreUsersVisible(session_->Connection(), 202, "201", loadedFor, list));
}

TEST_F(GroupVisibility, CanSeeUsersReadsAnewEveryCall) {
  // CanSeeUsers checks for the user in UserParam and reads on every call, so the deletion shows at
  // once and switching to 205 (team only) sees nobody.
  session_->Options().UserParam = kUser;
  EXPECT_TRUE(session_->CanSeeUsers(201));
  EXPECT_TRUE(session_->CanSeeUsers(200));
  EXPECT_FALSE(session_->CanSeeUsers(203));
  Sql("DELETE FROM UINHERIT WHERE UID = 201;");
  EXPECT_FALSE(session_->CanSeeUsers(201));
  session_->Options().UserParam = 205;
  EXPECT_FALSE(session_->CanSeeUsers(200));
}

// More groups than one statement names: the lists of several statements
// make one list in the same order, without repeats.
TEST_F(GroupVisibility, ManyGroups) {
  // 1200 groups hold user 200, and one subgroup with carl (207) sits under two of them, so 207
  // could be found twice.
  Sql("SET TERM ^ ;\n"
      "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN\n"
      "  WHILE (i < 1200) DO BEGIN\n"
      "    INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (10000 + :i, 1, 20, 'g' || :i);\n"
      "    INSERT INTO UINHERIT (UID, UIDP) VALUES (200, 10000 + :i);\n"
      "    i = i + 1;\n"
      "  END\n"
      "END^\n"
      "SET TERM ; ^\n"
      "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (20000, 1, 20, 'subgroup');"
      "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (207, 1, 22, 'carl');"
      "INSERT INTO UINHERIT (UID, UIDP) VALUES (20000, 10000);"
      "INSERT INTO UINHERIT (UID, UIDP) VALUES (20000, 11150);"
      "INSERT INTO UINHERIT (UID, UIDP) VALUES (207, 20000);");
  // With more than twice the per-query count of groups, the groups need at least three statements.
  ASSERT_GT(1200u, 2 * kVisibilityGroupsPerQuery);
  // 207 appears once, placed by name (carl) between bert and dora.
  EXPECT_EQ(Visible(kUser), (Strings{"201", "202", "207", "204", "200"}));
  TStringList list;
  int32_t loadedFor = -1;
  EXPECT_TRUE(AreUsersVisible(session_->Connection(), kUser, "207,201,207", loadedFor, list));
}

TEST_F(GroupVisibility, LostDatabaseShowsNobody) {
  TStringList list;
  list.Add("201");
  int32_t loadedFor = -1;
  {
    // While refused is alive, database calls fail; the list, pre-filled with 201, is emptied and
    // loadedFor still records kUser, so the failure counts as an empty loaded list.
    TRefusedDatabaseCalls refused;
    EXPECT_FALSE(AreUsersVisible(session_->Connection(), kUser, "201", loadedFor, list));
  }
  EXPECT_EQ(list.Count(), 0);
  EXPECT_EQ(loadedFor, kUser);
  EXPECT_NE(ExtendedLog().find("An error occured in LoadVisibleUsers. Message: "), std::string::npos);
  loadedFor = -1;
  // A null connection also yields false.
  EXPECT_FALSE(AreUsersVisible(nullptr, kUser, "201", loadedFor, list));
  // The connection comes back for the next reading.
  loadedFor = -1;
  EXPECT_TRUE(AreUsersVisible(session_->Connection(), kUser, "201", loadedFor, list));
}

}  // namespace
}  // namespace kuvo::test
