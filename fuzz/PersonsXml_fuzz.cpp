// The address book's "persons.xml" reader: a file that reaches the work
// folder from the client side. A file it refuses leaves the current person
// as it was; a person it reads writes a file that reads back to the same
// names and address.
#include <string>

#include "AddrDataList.h"
#include "FuzzSupport.h"
#include "User.h"

namespace {

using kuvo::fuzz::Show;

std::string Fields(const kuvo::TPerson& p) {
  return std::to_string(p.PersonType) + "|" + p.Name + "|" + p.FirstName + "|" + p.Street + "|" + p.City + "|" +
         p.Country + "|" + p.Phone;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kuvo::fuzz::UseTempProgramFolder("[General]\nLocalize=1\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string file = kuvo::fuzz::WriteTempFile("persons.xml", text);
  kuvo::TUser user;
  kuvo::TAddrDataList list(user);
  list.Current.Name = "unchanged";
  const std::string before = Fields(list.Current);
  if (!list.ReadPersonsXml(file)) {
    FUZZ_CHECK(Fields(list.Current) == before, Show(text));
    return 0;
  }
  const std::string read = Fields(list.Current);
  const std::string again = kuvo::fuzz::TempFolder() + "again.xml";
  list.WritePersonsXml(again);
  kuvo::TAddrDataList second(user);
  FUZZ_CHECK(second.ReadPersonsXml(again), Show(text));
  FUZZ_CHECK(Fields(second.Current) == read, Show(text) + "\n" + read + "\n" + Fields(second.Current));
  return 0;
}
