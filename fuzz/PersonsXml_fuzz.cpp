// The address book's "persons.xml" reader: a file that reaches the work
// folder from the client side. A file it refuses leaves the current person
// as it was; a person it reads writes a file that reads back to the same
// names and address. The reader takes a "name" element for either kind of
// person, the writer writes one only for a natural person, so a legal
// person's first name is not among the fields that must come back.
#include <string>

#include "AddrDataList.h"
#include "FuzzSupport.h"
#include "User.h"

namespace {

using kuvo::fuzz::Show;

std::string Fields(const kuvo::TPerson& p) {
  const std::string firstName = p.PersonType == kuvo::kNaturalPerson ? p.FirstName : "";
  return std::to_string(p.PersonType) + "|" + p.Name + "|" + firstName + "|" + p.Street + "|" + p.City + "|" +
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
  // One session for every run: making one makes its work folder, which
  // waits 10 ms so that two folders of a thread never share a name.
  static kuvo::TUser& user = *new kuvo::TUser;
  kuvo::TAddrDataList list(user, false);
  list.Current.Name = "unchanged";
  const std::string before = Fields(list.Current);
  if (!list.ReadPersonsXml(file)) {
    FUZZ_CHECK(Fields(list.Current) == before, Show(text));
    return 0;
  }
  const std::string read = Fields(list.Current);
  const std::string again = kuvo::fuzz::TempFolder() + "again.xml";
  list.WritePersonsXml(again);
  kuvo::TAddrDataList second(user, false);
  FUZZ_CHECK(second.ReadPersonsXml(again), Show(text));
  FUZZ_CHECK(Fields(second.Current) == read, Show(text) + "\n" + read + "\n" + Fields(second.Current));
  return 0;
}
