/*
 * Builds the address-book fixtures on AppDbTest. SetUp adds a second organisation (UID 2) and its
 * user 200 to the sample users. OpenBook makes a logged-in session of a user with its own work
 * folder and two editable lists, whose pointers go into the session's fields. Store saves through
 * the person list the way the window does. Count reads its number back through isql-fb.
 */
#include "AddrTestSupport.h"

#include <filesystem>

namespace kuvo::test {

void SetPerson(TPerson& person, int32_t type, const std::string& name, const std::string& firstName,
               const std::string& registrations) {
  // Clear comes first, so a reused TPerson carries no earlier person's fields into the next case.
  person.Clear();
  person.PersonType = type;
  person.Name = name;
  person.FirstName = firstName;
  person.Registrations = registrations;
}

void AddrDbTest::SetUp() {
  AppDbTest::SetUp();
  // Both inserts run as one isql-fb script. The organisation row has no parent, and user 200
  // points to it through UIDPARENT 2.
  Sql("INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME, UFIRSTNAME, ULASTNAME, UDISABLED) "
      "VALUES (2, NULL, 1, 'Other Organisation', NULL, NULL, 0);"
      "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME, UFIRSTNAME, ULASTNAME, UDISABLED) "
      "VALUES (200, 2, 22, 'other', 'Other', 'User', 0);");
}

TBook AddrDbTest::OpenBook(int32_t uid, const std::string& prefix) {
  TBook book;
  book.user = NewSession(uid);
  book.user->Login("tester");  // events reach a logged-in session only
  // The path ends with a slash because callers append file names such as "persons.xml" to it. User
  // 200 gets "<test>/work200/".
  book.user->WorkDir = (dir_ / ("work" + std::to_string(uid))) + "/";
  std::filesystem::create_directories(book.user->WorkDir);
  book.persons = std::make_unique<TAddrDataList>(*book.user);
  book.persons->ReadOnly = false;
  book.roles = std::make_unique<TRoleDataList>(*book.user, prefix);
  // The session gets plain pointers to the lists, while TBook owns them.
  book.user->AddrDataList = book.persons.get();
  book.user->RoleDataList = book.roles.get();
  // The login and setup output is cleared, so each test sees only what it queues itself.
  book.user->Output().Clear();
  return book;
}

int32_t AddrDbTest::Store(TBook& book, int32_t type, const std::string& name, const std::string& firstName,
                          const std::string& registrations) {
  TPerson& current = book.persons->Current;
  SetPerson(current, type, name, firstName, registrations);
  // On success, Current.Id is the id the save gave the row.
  return book.persons->SavePerson() ? current.Id : -1;
}

int AddrDbTest::Count(const std::string& table, const std::string& where) {
  // The query is built as, for example, "SELECT COUNT(*) FROM CONTACT WHERE CPERS_ID = 9;". at(0)
  // throws if isql-fb returned no value.
  return std::stoi(Values("SELECT COUNT(*) FROM " + table + (where.empty() ? "" : " WHERE " + where) + ";").at(0));
}

}  // namespace kuvo::test
