#pragma once
// Fixtures of the address-book tests: sessions of two organisations on a
// fresh embedded database (organisation 1 with user 100 from the sample
// data, organisation 2 with user 200 added by isql-fb), each with its
// person list and registrations grid in the session's fields.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "AddrDataList.h"
#include "AppTestSupport.h"
#include "RoleDataList.h"

namespace kuvo::test {

// A session with its two lists (editable: ReadOnly cleared). Members free
// the lists before the session.
struct TBook {
  std::unique_ptr<TTestUser> user;
  std::unique_ptr<TAddrDataList> persons;
  std::unique_ptr<TRoleDataList> roles;
};

// Fills the fields the duplicate rule looks at; the rest cleared.
void SetPerson(TPerson& person, int32_t type, const std::string& name, const std::string& firstName,
               const std::string& registrations = "");

class AddrDbTest : public AppDbTest {
 protected:
  void SetUp() override;

  // A book for the user; its work folder is "<test>/work<uid>/".
  TBook OpenBook(int32_t uid, const std::string& prefix = "colRole");
  // Stores a new person through book; its id (-1 when refused).
  int32_t Store(TBook& book, int32_t type, const std::string& name, const std::string& firstName,
                const std::string& registrations = "");
  // Column values of a select, through isql-fb (another connection).
  std::vector<std::string> Values(const std::string& sql) { return IsqlValues(path_, sql); }
  int Count(const std::string& table, const std::string& where = "");
};

}  // namespace kuvo::test
