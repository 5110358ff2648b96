// The person record: display name, registration lines, Clear and Assign,
// and a stored row read back through the list.
#include <gtest/gtest.h>

#include "AddrTestSupport.h"

namespace kuvo::test {
namespace {

// Uses the AddrDbTest database setup unchanged; the subclass only gives these tests their suite
// name.
class Person : public AddrDbTest {};

// A legal person shows only its trimmed name. A natural person shows first and last name with
// blank parts dropped, then " - " and the trimmed other name. The last case shows nothing: neither
// name is set, so the other name alone is not shown.
TEST_F(Person, DisplayName) {
  TBook book = OpenBook(100);
  struct Case {
    int32_t type;
    const char* name;
    const char* first;
    const char* other;
    const char* shown;
  } cases[] = {
      {kLegalPerson, " ACME ", "Ann", "Lee", "ACME"},
      {kNaturalPerson, "Lee", "Ann", "", "Ann Lee"},
      {kNaturalPerson, "Lee", " ", "", "Lee"},
      {kNaturalPerson, "", "Ann", "ACME", "Ann - ACME"},
      {kNaturalPerson, "Lee", "Ann", "ACME ", "Ann Lee - ACME"},
      {kNaturalPerson, "", "", "ACME", ""},
  };
  // One person is reused for all cases, so each case sets every field DisplayName reads: type,
  // name, first name and other name.
  TPerson p(*book.user);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    SetPerson(p, c.type, c.name, c.first);
    p.OtherName = c.other;
    EXPECT_EQ(p.DisplayName(), c.shown);
  }
}

TEST_F(Person, RegistrationLines) {
  TBook book = OpenBook(100);
  TPerson p(*book.user);
  EXPECT_EQ(p.Id, kClearedPersonId);
  p.Registrations = "1<|>2<|>EP1\r\n7\r\n";
  EXPECT_EQ(p.RegistrationCount(), 2);
  EXPECT_EQ(p.RegistrationField(0, 1), "2");
  EXPECT_EQ(p.RegistrationField(1, 0), "7");
  for (auto [index, field] : {std::pair{1, 1}, {1, 2}, {-1, 0}, {2, 0}, {0, 3}}) {
    SCOPED_TRACE(std::to_string(index) + "/" + std::to_string(field));
    EXPECT_EQ(p.RegistrationField(index, field), "");
  }
  // AddRegistration appends the default line "1<|>1<|>0.0" after the existing ones.
  p.AddRegistration();
  EXPECT_EQ(p.Registrations, "1<|>2<|>EP1\r\n7\r\n1<|>1<|>0.0\r\n");
  // With three lines only indices 0 to 2 exist, so deleting 3 or -1 changes nothing.
  p.DeleteRegistration(3);
  p.DeleteRegistration(-1);
  EXPECT_EQ(p.RegistrationCount(), 3);
  p.DeleteRegistration(1);
  EXPECT_EQ(p.Registrations, "1<|>2<|>EP1\r\n1<|>1<|>0.0\r\n");

  p.NationalData = "<controls/>";
  // Clear empties Registrations but leaves NationalData as it was.
  p.Clear();
  EXPECT_EQ(p.Registrations, "");
  EXPECT_EQ(p.NationalData, "<controls/>");
  TPerson copy(*book.user);
  p.Name = "Lee";
  // Assign copies Name and carries the source's NationalData into the copy's PendingNationalData.
  copy.Assign(p);
  EXPECT_EQ(copy.Name, "Lee");
  EXPECT_EQ(copy.PendingNationalData, "<controls/>");
}

// Saves through SavePerson, checks the raw CONTACT columns, then reloads the row through the grid.
// The apostrophe in "O'Brien" has to survive both the write and the read.
TEST_F(Person, StoredRowReadsBack) {
  TBook book = OpenBook(100);
  TPerson& p = book.persons->Current;
  SetPerson(p, kNaturalPerson, "O'Brien", "Ann", "1<|>2<|>EP1\r\n");
  p.POBox = "PO 12";
  p.Building = "Tower B";
  p.Street = "Main St 1\r\nBack door";
  p.Country = "DE";
  p.Nationality = "AT";
  p.NationalData = "<controls><a>1</a></controls>";
  ASSERT_TRUE(book.persons->SavePerson());
  // CKEYWORD holds POBox and Building joined by CRLF, made visible by ShowBreaks. The bar appended
  // to CCOUNTRY exposes the column's trailing blank.
  EXPECT_EQ(Values("SELECT " + ShowBreaks("CKEYWORD") + ", CCOUNTRY || '|' FROM CONTACT;"),
            (std::vector<std::string>{"PO 12<CR><LF>Tower B", "DE |"}));

  // MoveTo(0) loads grid row 0 into CursorPerson, which is a separate object from Current.
  book.persons->InitGrid();
  book.persons->MoveTo(0);
  const TPerson& read = book.persons->CursorPerson;
  EXPECT_EQ(read.Id, p.Id);
  EXPECT_EQ(read.PersonType, kNaturalPerson);
  EXPECT_EQ(read.Name, "O'Brien");
  EXPECT_EQ(read.POBox, "PO 12");
  EXPECT_EQ(read.Building, "Tower B");
  EXPECT_EQ(read.Street, "Main St 1\r\nBack door");
  EXPECT_EQ(read.Country, "DE");  // blank-padded column, trimmed
  EXPECT_EQ(read.Nationality, "AT");
  EXPECT_EQ(read.Registrations, "1<|>2<|>EP1\r\n");
  EXPECT_EQ(read.NationalData, "<controls><a>1</a></controls>");
  EXPECT_TRUE(read.WasSaved());
}

}  // namespace
}  // namespace kuvo::test
