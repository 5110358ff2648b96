// Folder trees of the save-as dialog, on folders and permissions seeded with
// isql-fb.
#include <gtest/gtest.h>

#include <optional>

#include "AppTestSupport.h"
#include "FolderTree.h"
#include "StrUtils.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

// Prefix of every output entry the tree queues; AddedNodes and OutputOf match entries by this name
// plus a member such as "._AddChild".
const char* const kControl = "FormSaveAs.tvFolders";

// Fixture that seeds organisations, users, folders and grants into the test database before each
// test. Each test then opens a session for one user id and builds a tree on kControl.
class FolderTree : public AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    // Folders of organisation 1 (user 100): top folders Alpha, Eta and Zeta
    // (no parent); Beta and Hidden (not granted) in Alpha; Orphan in Hidden;
    // Theta in Eta, but Iota in Theta comes before it; Gamma in the
    // templates root, Delta in Gamma; the reserved 50001 is never read.
    // Organisation 2 (user 310) is granted Foreign; organisation 3 (user 300)
    // nothing.
    std::string sql =
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (2, NULL, 1, 'Org 2');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (3, NULL, 1, 'Org 3');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (310, 2, 22, 'foreign');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (300, 3, 22, 'lonely');"
        "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (50001, 0, 6, 'Reserved');"
        "INSERT INTO UPERM (UID, UID_OBJ, UID_OWNER) VALUES (50001, 209, 100);"
        "INSERT INTO UPERM (UID, UID_OBJ, UID_OWNER) VALUES (60005, 208, 100);"
        "INSERT INTO UPERM (UID, UID_OBJ, UID_OWNER) VALUES (60012, 209, 310);";
    // parent holds SQL text, not a number, so "0" and "NULL" go into the statement verbatim: Alpha
    // gets a zero parent, Zeta a NULL one.
    struct Folder {
      int id;
      const char* parent;
      const char* name;
      bool granted;
    } folders[] = {
        {60001, "0", "Alpha", true},      {60002, "60001", "Beta", true},   {60003, "50000", "Gamma", true},
        {60004, "60003", "Delta", true},  {60005, "60001", "Hidden", false}, {60006, "60005", "Orphan", true},
        {60009, "0", "Eta", true},        {60008, "60009", "Theta", true},  {60011, "60008", "Iota", true},
        {60012, "0", "Foreign", false},   {60013, "NULL", "Zeta", true},
    };
    // Every folder gets its EUSERS row, but only granted ones get the UPERM row with UID_OBJ 209
    // for user 100. Hidden has only a row with another UID_OBJ, and Foreign's grant belongs to
    // user 310.
    for (const Folder& f : folders) {
      sql += "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (" + std::to_string(f.id) + ", " + f.parent +
             ", 6, '" + f.name + "');";
      if (f.granted) sql += "INSERT INTO UPERM (UID, UID_OBJ, UID_OWNER) VALUES (" + std::to_string(f.id) + ", 209, 100);";
    }
    // All statements are joined into one string and run in a single Sql call, after the base
    // fixture's SetUp has prepared the database.
    Sql(sql);
  }

  // The nodes the tree queued for the client, in order.
  static Strings AddedNodes(TServerUser& user) {
    Strings nodes;
    // Keeps only entries named kControl + "._AddChild", in queue order. Each text reads
    // parent<|>id<|>name<|>kind, as the expectations below show.
    for (const auto& [name, text] : OutputEntries(user))
      if (name == std::string(kControl) + "._AddChild") nodes.push_back(text);
    return nodes;
  }
};

TEST_F(FolderTree, PlainTree) {
  auto user = NewSession(100);
  ASSERT_EQ(user->OrgUID(), 1);
  auto tree = Te3_TreeViewServer::Create<TDBFolderTree>(*user, kControl);
  // Traced order: the fixed node 50003 comes first, then the top folders Zeta, Alpha and Eta, then
  // the children Beta and Theta. Theta (60008) appears under Eta (60009) even though its id is
  // lower.
  EXPECT_EQ(AddedNodes(*user), (Strings{"0<|>50003<|>Pasta Padrão<|>Folder", "0<|>60013<|>Zeta<|>Folder",
                                        "0<|>60001<|>Alpha<|>Folder", "0<|>60009<|>Eta<|>Folder",
                                        "60001<|>60002<|>Beta<|>Folder", "60009<|>60008<|>Theta<|>Folder"}));
  EXPECT_EQ(OutputOf(*user, std::string(kControl) + ".RowSelect"), "1");
  EXPECT_EQ(OutputOf(*user, std::string(kControl) + "._SortFolders"), "50002||50003||-1||50004||50000||50001");
  ASSERT_NE(tree->FindNode(60008), nullptr);
  EXPECT_EQ(tree->FindNode(60008)->Parent()->Id(), 60009);
  // Folders left out of the queued nodes are absent from the node index too: ungranted Hidden, its
  // child Orphan, Gamma and Delta under 50000, Foreign, reserved 50001, and Iota.
  for (int32_t hidden : {60003, 60004, 60005, 60006, 60011, 60012, 50001}) EXPECT_EQ(tree->FindNode(hidden), nullptr) << hidden;
  EXPECT_TRUE(tree->AddDefaultFolder);
  EXPECT_TRUE(tree->KeepTopFolders);
}

TEST_F(FolderTree, TemplateTree) {
  auto user = NewSession(100);
  // The root node of the template tree takes its text from this constant. Without it,
  // OrganisationsSeeTheirOwnGrants shows the text "Templates".
  user->Consts().TemplatesFolderName = "Vorlagen";
  auto tree = Te3_TreeViewServer::Create<TTemplFolderTree>(*user, kControl);
  EXPECT_EQ(AddedNodes(*user), (Strings{"0<|>50000<|>Vorlagen<|>Templates", "50000<|>60003<|>Gamma<|>Templates",
                                        "60003<|>60004<|>Delta<|>Templates"}));
  EXPECT_FALSE(tree->AddDefaultFolder);
  EXPECT_FALSE(tree->KeepTopFolders);
  // The sort list is the same string the plain tree queues in PlainTree.
  EXPECT_EQ(OutputOf(*user, std::string(kControl) + "._SortFolders"), "50002||50003||-1||50004||50000||50001");
}

// Each user sees only folders granted to their own organisation. User 310 of organisation 2 gets
// Foreign; user 300 and the row-less 4711 get just the fixed node. The template tree gets only its
// root in every case.
TEST_F(FolderTree, OrganisationsSeeTheirOwnGrants) {
  struct Case {
    int32_t uid;
    Strings plain;
  } cases[] = {
      {310, {"0<|>50003<|>Pasta Padrão<|>Folder", "0<|>60012<|>Foreign<|>Folder"}},
      {300, {"0<|>50003<|>Pasta Padrão<|>Folder"}},
      {4711, {"0<|>50003<|>Pasta Padrão<|>Folder"}},  // no user row: no organisation
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uid);
    auto user = NewSession(c.uid);
    auto plain = Te3_TreeViewServer::Create<TDBFolderTree>(*user, kControl);
    EXPECT_EQ(AddedNodes(*user), c.plain);
    // Clears the queued output so the second AddedNodes sees only the template tree's nodes.
    user->Output().Clear();
    auto templates = Te3_TreeViewServer::Create<TTemplFolderTree>(*user, kControl);
    EXPECT_EQ(AddedNodes(*user), Strings{"0<|>50000<|>Templates<|>Templates"});
  }
}

TEST_F(FolderTree, LostDatabaseKeepsTheFixedNodes) {
  auto user = NewSession(100);
  // While refused holds a value, database calls fail. It is reset right after Create, so only the
  // tree's fill meets the refusal.
  std::optional<TRefusedDatabaseCalls> refused(std::in_place);
  auto tree = Te3_TreeViewServer::Create<TDBFolderTree>(*user, kControl);
  refused.reset();
  // The fixed node and the sort list are queued despite the failure, and the error reaches the
  // extended log under TDBFolderTree.FillTree.
  EXPECT_EQ(AddedNodes(*user), Strings{"0<|>50003<|>Pasta Padrão<|>Folder"});
  EXPECT_EQ(OutputOf(*user, std::string(kControl) + "._SortFolders"), "50002||50003||-1||50004||50000||50001");
  EXPECT_NE(ExtendedLog().find("An error occured in TDBFolderTree.FillTree. Message: "), std::string::npos);
}

}  // namespace
}  // namespace kuvo::test
