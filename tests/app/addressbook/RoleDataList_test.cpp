// The registrations grid: the "fmPType" lookups, the cells, the session
// handlers (also after the list is gone) and the confirmed delete.
#include <gtest/gtest.h>

#include "AddrTestSupport.h"
#include "StringList.h"

namespace kuvo::test {
namespace {

// Uses the AddrDbTest setup as it stands; the subclass only names the suite.
class RoleDataList : public AddrDbTest {};

// Builds a TStringList holding the items in the order given.
TStringList ListOf(std::initializer_list<const char*> items) {
  TStringList list;
  for (const char* item : items) list.Add(item);
  return list;
}

// Copies a TStringList into a vector so whole lists can be compared with EXPECT_EQ.
std::vector<std::string> Lines(const TStringList& list) {
  std::vector<std::string> lines;
  for (int i = 0; i < list.Count(); ++i) lines.push_back(list.Strings(i));
  return lines;
}

// Route lookups: the duplicate route "2" keeps the later group "Two bis", and route "7" with an
// empty group is dropped. Numeric routes are listed in number order (2 before 10), then the text
// routes. Role lookups keep all six rows in input order, with the code " 10" trimmed to "10".
TEST_F(RoleDataList, LookupEdgeCases) {
  // Rows: code, route, group, name.
  TStringList codes = ListOf({" 10", "2", "3", "4", "5", "6"});
  TStringList routes = ListOf({"10", "2", "X", "2", "7", "Y"});
  TStringList groups = ListOf({"Ten", "Two", "Ex", "Two bis", "", "Why"});
  TStringList names = ListOf({"Applicant", "Agent", "Inventor", "Owner", "Seller", "Buyer"});
  TStringList routesOut, rolesOut;
  TRoleDataList::FillLookups(codes, routes, groups, names, routesOut, rolesOut);
  EXPECT_EQ(Lines(routesOut), (std::vector<std::string>{"2=Two bis", "10=Ten", "X=Ex", "Y=Why"}));
  EXPECT_EQ(Lines(rolesOut), (std::vector<std::string>{"10=Applicant", "2=Agent", "3=Inventor", "4=Owner",
                                                       "5=Seller", "6=Buyer"}));

  TBook book = OpenBook(100, "");
  book.roles->Roles.Clear();
  TRoleDataList::FillLookups(codes, routes, groups, names, book.roles->Routes, book.roles->Roles);
  // RoleRoute(i) gives role row i's route as a number. Row 0 gives 10, route "X" is no number so
  // it gives 0, and an index past the rows also gives 0.
  EXPECT_EQ(book.roles->RoleRoute(0), 10);
  EXPECT_EQ(book.roles->RoleRoute(2), 0);  // route "X"
  EXPECT_EQ(book.roles->RoleRoute(99), 0);
}

// With the dictionary, route codes 1 and 2 both map to "Parties".
TEST_F(RoleDataList, LookupsFromTheDictionary) {
  TBook book = OpenBook(100, "");
  EXPECT_EQ(Lines(book.roles->Routes), (std::vector<std::string>{"1=Parties", "2=Parties"}));
  EXPECT_EQ(Lines(book.roles->Roles), (std::vector<std::string>{"1=Applicant", "2=Representative"}));
  EXPECT_TRUE(OutputEntries(*book.user).empty());  // no prefix: nothing registered
  EXPECT_EQ(book.user->Handlers().Find("_OnNewClick"), nullptr);
}

// GetCell turns each line's codes into route and role names. Line "2" has a route only. Codes 9
// match no lookup, so only the number "EP9" shows. Row 3 lies past the three lines and every cell
// is empty. The third out value is kClWindow in every cell.
TEST_F(RoleDataList, CellsOfTheCurrentPerson) {
  TBook book = OpenBook(100);
  book.persons->Current.Registrations = "1<|>2<|>EP1\r\n2\r\n9<|>9<|>EP9\r\n";
  book.roles->InitGrid();
  EXPECT_EQ(OutputOf(*book.user, "colRoleDrawGrid.ColCount"), "3");
  EXPECT_EQ(OutputOf(*book.user, "colRoleDrawGrid.Columns[2].Title.Caption"), "Registration No.");
  EXPECT_EQ(OutputOf(*book.user, "colRoleDrawGrid.Columns[1].ClassEditor"), "Te3_ComboBox");
  EXPECT_EQ(OutputOf(*book.user, "EditorRole.OnChange"), "FMFrmAddrBook_Editor_OnChange");
  EXPECT_EQ(OutputOf(*book.user, "colRoleDataList.EmptyStr"), "There are no items to show in this view");
  // The row count follows the three lines. After the lines are emptied the grid still reports one
  // row, with EmptyGrid "true".
  EXPECT_EQ(OutputOf(*book.user, "colRoleDrawGrid._RowCount"), "3");
  EXPECT_EQ(OutputOf(*book.user, "colRoleDataList.EmptyGrid"), "false");
  const std::vector<std::string> want[] = {
      {"Parties", "Representative", "EP1"}, {"Parties", "", ""}, {"", "", "EP9"}, {"", "", ""}};
  for (int32_t row = 0; row < 4; ++row)
    for (int32_t col = 0; col < 3; ++col) {
      SCOPED_TRACE(std::to_string(row) + "/" + std::to_string(col));
      int32_t a = -1, b = -1, c = -1;
      std::string text;
      book.roles->GetCell(col, row, a, b, c, text);
      EXPECT_EQ(text, want[row][static_cast<size_t>(col)]);
      EXPECT_EQ(c, kClWindow);
    }

  book.persons->Current.Registrations = "";
  book.user->Output().Clear();
  TRoleDataList::RefreshRoleGrid(*book.roles, *book.user);
  EXPECT_EQ(OutputOf(*book.user, "colRoleDrawGrid._RowCount"), "1");
  EXPECT_EQ(OutputOf(*book.user, "colRoleDataList.EmptyGrid"), "true");
}

// Built without OpenBook, so the session has no address lists. The constructor registers six
// handlers under the "colRole" prefix and writes the grid's properties. OnDeleteClick2 is
// registered but not bound to the control.
TEST_F(RoleDataList, RegistersItsGridAndHandlers) {
  TBook book;
  book.user = NewSession(100);
  book.user->Login("tester");
  book.roles = std::make_unique<TRoleDataList>(*book.user, "colRole");
  for (const char* name : {"colRoleDrawGrid_OnSelectCell", "colRole_OnCollButtonClick", "colRole_OnNewClick",
                           "colRole_OnDeleteClick", "colRole_OnDeleteClick2", kRoleDeleteConfirmEvent}) {
    SCOPED_TRACE(name);
    EXPECT_NE(book.user->Handlers().Find(name), nullptr);
  }
  EXPECT_EQ(OutputOf(*book.user, "colRole.DrawGrid.Name"), "colRoleDrawGrid");
  EXPECT_EQ(OutputOf(*book.user, "colRoleDrawGrid.DataList"), "colRoleDataList");
  EXPECT_EQ(OutputOf(*book.user, "colRoleDrawGrid.OnSelectCell"), "colRoleDrawGrid_OnSelectCell");
  EXPECT_EQ(OutputOf(*book.user, "colRole.OnDeleteClick"), "colRole_OnDeleteClick");
  EXPECT_EQ(OutputOf(*book.user, "colRole.OnDeleteClick2"), "<none>");

  // A handler that runs without the session's lists does nothing.
  book.user->SetInput("ButtonIndex", Variant(0));
  book.user->DispatchEvent("colRole_OnNewClick");
  book.user->Output().Clear();
  book.user->DispatchEvent("colRole_OnCollButtonClick");
  EXPECT_EQ(OutputOf(*book.user, "Client._Callback"), "colRole_OnNewClick");

  // Destroying the list removes the handlers it registered.
  book.roles.reset();
  EXPECT_EQ(book.user->Handlers().Find("colRole_OnNewClick"), nullptr);
  EXPECT_EQ(book.user->Handlers().Find(kRoleDeleteConfirmEvent), nullptr);
}

TEST_F(RoleDataList, NewAndDeleteThroughTheHandlers) {
  TBook book = OpenBook(100);
  TPerson& person = book.persons->Current;
  person.Registrations = "1<|>1<|>EP1\r\n2<|>2<|>EP2\r\n";
  book.roles->InitGrid();

  // While ReadOnly is set, none of the three handlers changes the lines or shows a message.
  book.persons->ReadOnly = true;  // read-only: New and delete do nothing
  for (const char* event : {"colRole_OnNewClick", "colRole_OnDeleteClick", "colRole_OnDeleteClick2"})
    book.user->DispatchEvent(event);
  EXPECT_EQ(person.RegistrationCount(), 2);
  EXPECT_EQ(OutputOf(*book.user, "Client._ShowMessage"), "<none>");
  book.persons->ReadOnly = false;

  book.user->Output().Clear();
  book.user->DispatchEvent("colRole_OnNewClick");
  // The new default line is appended, the grid selects its row (index 2), and the persons list is
  // marked Modified.
  EXPECT_EQ(person.Registrations, "1<|>1<|>EP1\r\n2<|>2<|>EP2\r\n1<|>1<|>0.0\r\n");
  EXPECT_EQ(OutputOf(*book.user, "colRoleDrawGrid._Row"), "2");
  EXPECT_TRUE(book.persons->Modified);
  for (auto [col, shown] : {std::pair{0, "Parties"}, {1, "Applicant"}, {2, "0.0"}}) {
    int32_t a = -1, b = -1, c = -1;
    std::string text;
    book.roles->GetCell(col, 2, a, b, c, text);
    EXPECT_EQ(text, shown);
  }

  book.user->Output().Clear();
  // OnDeleteClick only asks: the client message names the confirm event, and no line is removed
  // yet.
  book.user->DispatchEvent("colRole_OnDeleteClick");
  EXPECT_NE(OutputOf(*book.user, "Client._ShowMessage").find(kRoleDeleteConfirmEvent), std::string::npos);

  // The answer: Cancel (1) keeps the line, OK (0) deletes the selected one.
  struct Case {
    const char* modalResult;
    int32_t selected;
    int count;
  } cases[] = {{"1", 0, 3}, {"", 0, 3}, {"0", 7, 3}, {"0", -1, 3}, {"0", 0, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.modalResult) + "/" + std::to_string(c.selected));
    book.user->SetInput("ModalResult", Variant(std::string(c.modalResult)));
    book.user->SetInput("Row", Variant(c.selected));
    book.user->DispatchEvent("colRoleDrawGrid_OnSelectCell");
    book.user->DispatchEvent(kRoleDeleteConfirmEvent);
    EXPECT_EQ(person.RegistrationCount(), c.count);
  }
  EXPECT_EQ(person.Registrations, "2<|>2<|>EP2\r\n1<|>1<|>0.0\r\n");

  // The unbound second handler deletes the row the client names, if any.
  for (int32_t row : {-1, 2, 1}) {
    book.user->SetInput("colRoleDrawGrid._Row", Variant(row));
    book.user->DispatchEvent("colRole_OnDeleteClick2");
  }
  EXPECT_EQ(person.Registrations, "2<|>2<|>EP2\r\n");

  // Handlers that outlive the lists act on nothing.
  book.user->AddrDataList = nullptr;
  book.user->DispatchEvent("colRole_OnNewClick");
  EXPECT_EQ(person.RegistrationCount(), 1);
}

}  // namespace
}  // namespace kuvo::test
