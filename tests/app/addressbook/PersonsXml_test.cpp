// The exchange file persons.xml: the files written for a natural and a
// legal person against fixtures (checked by xmllint), reading one back, the
// person type, registrations through the lookups, and bad files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "AddrTestSupport.h"
#include "TempDir.h"

namespace kuvo::test {
namespace {

// Adds reading of fixture files from the source tree and writing into the test's own directory
// dir_.
class PersonsXml : public AddrDbTest {
 protected:
  std::string Fixture(const std::string& name) {
    return ReadFile(std::string(KUVO_SOURCE_DIR) + "/tests/fixtures/addressbook/" + name);
  }
  std::string WriteFile(const std::string& name, const std::string& text) { return dir_.Write(name, text); }
};

// A natural person with two registrations, a two-line street and national data, shared by the
// write and read-back tests.
void FillNatural(TPerson& p) {
  SetPerson(p, kNaturalPerson, "Lee", "Ann", "1<|>1<|>EP1\r\n2<|>2<|>EP2\r\n");
  p.Title = "Dr";
  p.OtherName = "ACME";
  p.Street = "Main St 1\r\nBack door";
  p.Building = "Tower B";
  p.City = "Berlin";
  p.PostCode = "10115";
  p.Country = "DE";
  p.Phone = "+49 30 1";
  p.EMail = "ann@example.org";
  p.Nationality = "DE";
  p.NationalData = "<controls><field name=\"x\">1</field></controls>";
}

TEST_F(PersonsXml, WrittenFilesMatchFixtures) {
  TBook book = OpenBook(100);
  FillNatural(book.persons->Current);
  // The registrations written come from the role grid, so the grid is refreshed after the person
  // is filled.
  TRoleDataList::RefreshRoleGrid(*book.roles, *book.user);  // the grid shows the person
  const std::string natural = dir_ / "natural.xml";
  book.persons->WritePersonsXml(natural);
  EXPECT_EQ(ReadFile(natural), Fixture("persons_natural.xml"));

  // The legal name contains "&" and "<", which must come out escaped for xmllint to accept the
  // file.
  TPerson& legal = book.persons->Current;
  SetPerson(legal, kLegalPerson, "ACME & Sons <Ltd>", "");
  legal.OtherName = "Lee";
  legal.Department = "Legal";
  legal.NationalData = "";
  const std::string company = dir_ / "legal.xml";
  book.persons->WritePersonsXml(company);
  EXPECT_EQ(ReadFile(company), Fixture("persons_legal.xml"));

  // std::system returns 0 only when xmllint exits 0; --noout makes it check the file without
  // printing it.
  for (const std::string& file : {natural, company})
    EXPECT_EQ(std::system(("xmllint --noout '" + file + "'").c_str()), 0) << file;
}

// Writes the person, clears it, reads the file back into Current and compares field by field.
TEST_F(PersonsXml, ReadingBackRestoresThePerson) {
  TBook book = OpenBook(100);
  TPerson& p = book.persons->Current;
  FillNatural(p);
  p.Id = 42;
  TRoleDataList::RefreshRoleGrid(*book.roles, *book.user);
  const std::string file = dir_ / "persons.xml";
  book.persons->WritePersonsXml(file);
  // Clear keeps NationalData, so it is emptied separately; this lets the check below show that
  // reading does not restore it.
  p.Clear();
  p.NationalData = "";
  ASSERT_TRUE(book.persons->ReadPersonsXml(file));
  // The Id written (42) is not restored; a read person gets kImportedPersonId.
  EXPECT_EQ(p.Id, kImportedPersonId);
  EXPECT_EQ(p.PersonType, kNaturalPerson);
  EXPECT_EQ(p.DisplayName(), "Ann Lee - ACME");
  EXPECT_EQ(p.Title, "Dr");
  // The CRLF inside the street comes back as a bare LF.
  EXPECT_EQ(p.Street, "Main St 1\nBack door");
  EXPECT_EQ(p.Building, "Tower B");
  EXPECT_EQ(p.City, "Berlin");
  EXPECT_EQ(p.EMail, "ann@example.org");
  EXPECT_EQ(p.NationalData, "");  // outside "person": never read
  // Each "registration" replaces the one before; the file lists the grid's
  // lines last first.
  EXPECT_EQ(p.Registrations, "1<|>1<|>EP1\r\n");
}

// person-type is matched without regard to case, and anything other than natural, including a
// missing attribute, gives a legal person. Route and role names become codes through the lookups.
// Names that match nothing are left out, so "Nowhere"/"Nobody" give just "EP8". Elements other
// than registered-number, such as "other", add nothing.
TEST_F(PersonsXml, PersonTypeAndRegistrations) {
  TBook book = OpenBook(100);
  struct Case {
    const char* person;
    int32_t type;
    const char* registrations;
  } cases[] = {
      {"<person person-type=\"NATURAL\"/>", kNaturalPerson, ""},
      {"<person person-type=\"Legal\"/>", kLegalPerson, ""},
      {"<person person-type=\"company\"/>", kLegalPerson, ""},
      {"<person/>", kLegalPerson, ""},
      {"<person><registration><registered-number route=\"Parties\" role=\"Representative\">EP5"
       "</registered-number><registered-number role=\"Applicant\">EP6</registered-number>"
       "<other>EP7</other></registration></person>",
       kLegalPerson, "1<|>2<|>EP5\r\n1<|>EP6\r\n"},
      {"<person><registration><registered-number route=\"Nowhere\" role=\"Nobody\">EP8"
       "</registered-number></registration><controls><c a=\"1\"/></controls></person>",
       kLegalPerson, "EP8\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.person);
    // Emptied before each read so that each case's expected registrations do not depend on the
    // case before.
    book.persons->Current.Registrations = "";
    const std::string file = WriteFile("p.xml", std::string("<persons>") + c.person + "</persons>");
    ASSERT_TRUE(book.persons->ReadPersonsXml(file));
    EXPECT_EQ(book.persons->Current.PersonType, c.type);
    EXPECT_EQ(book.persons->Current.Registrations, c.registrations);
  }
  // Only the last case has controls, and they sit inside "person", so NationalData is read from
  // them, unlike the read-back test.
  EXPECT_EQ(book.persons->Current.NationalData, "<controls><c a=\"1\"/></controls>");
}

// A missing, malformed or person-less file makes ReadPersonsXml return false and leaves Name and
// Id as they were set.
TEST_F(PersonsXml, BadFilesLeaveCurrentUnchanged) {
  TBook book = OpenBook(100);
  const std::string secret = WriteFile("secret.txt", "TOP-SECRET");
  struct Case {
    const char* what;
    std::string text;  // empty: no file
  } cases[] = {
      {"missing", ""},
      {"malformed", "<persons><person person-type=\"natural\">"},
      {"no person", "<persons><people/><Person/></persons>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetPerson(book.persons->Current, kLegalPerson, "Kept", "");
    book.persons->Current.Id = 5;
    // An empty text writes no file, so the read gets a path that does not exist.
    const std::string file = c.text.empty() ? dir_ / "none.xml" : WriteFile("bad.xml", c.text);
    EXPECT_FALSE(book.persons->ReadPersonsXml(file));
    EXPECT_EQ(book.persons->Current.Name, "Kept");
    EXPECT_EQ(book.persons->Current.Id, 5);
  }
  // An external entity is never opened.
  const std::string file =
      WriteFile("xxe.xml", "<!DOCTYPE persons [<!ENTITY x SYSTEM \"file://" + secret +
                               "\">]><persons><person><company>&x;</company></person></persons>");
  // A file declaring an external entity still reads successfully; the check is only that the
  // referenced file's text never reaches Name.
  ASSERT_TRUE(book.persons->ReadPersonsXml(file));
  EXPECT_EQ(book.persons->Current.Name.find("TOP-SECRET"), std::string::npos);
}

}  // namespace
}  // namespace kuvo::test
