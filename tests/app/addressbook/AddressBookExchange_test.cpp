// The collection's exchange with the address book: the style sheets run in
// process (compared with xsltproc), the completeness rule, the stored
// contact (read back with isql-fb) and the session's transactions.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AddrWindowTestSupport.h"
#include "ApplicationLogger.h"
#include "CollectionManager.h"
#include "FileUtils.h"
#include "LocalDataSet.h"
#include "VisiblePages.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Pages.h"

namespace kuvo {
namespace {

using test::EntryLines;
using test::TEntries;
using test::ValueOf;

// The manager with its selection reachable from the tests.
class TTestCollectionManager : public To3CollectionManager {
 public:
  using To3CollectionManager::To3CollectionManager;
  // The manager's protected selection decides which entity a collection event acts on.
  void Select(int32_t row) { selected_row_ = row; }
  // Lines take the form "-1_<item>=<style sheet>", as the folder test below uses.
  void AddXslLine(const std::string& line) { address_book_xsl_.push_back(line); }
};

std::string ReadText(const std::string& path) {
  // A missing file reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// xsltproc's output of xsl on source.
std::string Xsltproc(const std::string& xsl, const std::string& source) {
  std::string out;
  // If the pipe cannot be opened, the result is "<no xsltproc>", which no transform output
  // matches. fread is repeated until it returns 0.
  FILE* pipe = popen(("xsltproc '" + xsl + "' '" + source + "'").c_str(), "r");
  if (!pipe) return "<no xsltproc>";
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  pclose(pipe);
  return out;
}

class AddressBookExchange : public test::AddrWindowTest {
 protected:
  void SetUp() override {
    AddrWindowTest::SetUp();
    // The style sheets and the address-book settings go to config/xslt, where the manager reads
    // them.
    for (const char* f : {"addressbook.xml", "party_to_persons.xsl", "persons_to_party.xsl"})
      CopyFixture(f, std::string("config/xslt/") + f);
    user_->WorkDir = dir_ / "work/";
    std::filesystem::create_directories(user_->WorkDir);
    To3Object* page = VisiblePages(user_->Application.get()).at(0);
    auto* coll = To3Object::CreateNamed<To3Collection>(*page, "coll");
    coll->SetControlName("Coll");
    coll->SetControlType("TE3_Collection");
    // Items tA and tB each get the six fields SetParty fills, and both are multiple.
    for (const char* name : {"tA", "tB"}) {
      auto* item = To3Object::CreateNamed<To3CollectionItem>(*coll, name);
      item->SetControlName(name);
      item->SetMultiple(true);
      for (const char* field : {"kind", "lastname", "firstname", "company", "city", "country"})
        To3Object::CreateNamed<To3Field>(*item, field);
      // The tests fill and read these clones, not the items.
      entities_.push_back(item->Clone(coll, nullptr));
    }
    auto manager = std::make_shared<TTestCollectionManager>(*user_, coll);
    // The session keeps the manager alive, and manager_ is a plain pointer into it. Initialize
    // runs before BuildRows, and the output they queue is cleared.
    user_->Managers().push_back(manager);
    manager_ = manager.get();
    manager_->Initialize();
    manager_->BuildRows();
    user_->Output().Clear();
  }
  void SetParty(int row, const std::string& kind, const std::string& last, const std::string& first,
                const std::string& company = "") {
    To3Object* e = entities_.at(static_cast<size_t>(row));
    const std::pair<const char*, std::string> values[] = {
        {"kind", kind}, {"lastname", last}, {"firstname", first}, {"company", company}, {"city", "Lisboa"},
        {"country", "PT"}};
    // City and country are always Lisboa and PT. The company is empty unless given.
    for (const auto& [name, value] : values)
      for (To3Object* child : e->Children())
        if (child->Name() == name) child->SetValue(value);
    // Selecting the row makes the following collection events act on this entity.
    manager_->Select(row);
  }
  std::string FieldOf(int row, const std::string& name) {
    for (To3Object* child : entities_.at(static_cast<size_t>(row))->Children())
      if (child->Name() == name) return child->GetValue();
    return "<none>";
  }
  int Contacts() { return std::stoi(Values("SELECT COUNT(*) FROM CONTACT;").at(0)); }

  TTestCollectionManager* manager_ = nullptr;
  std::vector<To3Object*> entities_;
};

TEST_F(AddressBookExchange, TransformPersonEqualsXsltprocBothWays) {
  SetParty(0, "natural", "Smith", "Anna");
  const std::string work = user_->WorkDir;
  To3Entity::SaveToXMLFile(*entities_[0], work + "party.xml");
  // The last argument picks the direction: true runs party_to_persons.xsl, false runs
  // persons_to_party.xsl. Both outputs must equal xsltproc's byte for byte.
  manager_->TransformPerson(work + "party.xml", work + "out_persons.xml", "tA", true);
  EXPECT_EQ(ReadText(work + "out_persons.xml"),
            Xsltproc(dir_ / "config/xslt/party_to_persons.xsl", work + "party.xml"));
  EXPECT_NE(ReadText(work + "out_persons.xml").find("<last-name>Smith</last-name>"), std::string::npos);
  // "TA" still finds tA's line, so item names match without regard to case.
  manager_->TransformPerson(work + "out_persons.xml", work + "out_party.xml", "TA", false);
  EXPECT_EQ(ReadText(work + "out_party.xml"),
            Xsltproc(dir_ / "config/xslt/persons_to_party.xsl", work + "out_persons.xml"));
  // The style sheet's copy is gone; no line of the name writes nothing.
  EXPECT_FALSE(FileExists(work + "party_to_persons.xsl"));
  // tB has no line for this direction, so no file is written.
  manager_->TransformPerson(work + "party.xml", work + "none.xml", "tB", false);
  EXPECT_FALSE(FileExists(work + "none.xml"));
  // A style sheet name with a folder part is refused.
  manager_->AddXslLine("-1_tC=../xslt/party_to_persons.xsl");
  // The line added just above names "../xslt/party_to_persons.xsl"; with its folder part it is
  // refused, and nothing is written.
  manager_->TransformPerson(work + "party.xml", work + "none.xml", "tC", true);
  EXPECT_FALSE(FileExists(work + "none.xml"));
}

TEST_F(AddressBookExchange, ToAddressBookStoresACompletePersonOutsideTheEditTransaction) {
  TLocalDataSet* connection = user_->Connection();
  ASSERT_TRUE(connection);
  const bool editBefore = connection->InEdit();
  SetParty(0, "natural", "Smith", "Anna");
  const TEntries reply = Event("Coll_OnToAddressBookClick_1");
  EXPECT_EQ(ValueOf(reply, "FormMain.lblStatus.Caption"), "Data successfully copied to Address Book")
      << EntryLines(reply);
  // The message carries the session's user and parent ids between fixed fields.
  EXPECT_EQ(ValueOf(reply, "Client._Message"),
            "<|>" + std::to_string(user_->Options().UserParam) + "<|>" +
                std::to_string(user_->Options().LocalParentID) + "<|>30<|><|>3");
  EXPECT_EQ(Values("SELECT CNAMLEGL, CNAMQUAL, CCITY FROM CONTACT;"),
            (std::vector<std::string>{"Smith", "Anna", "Lisboa"}));
  EXPECT_FALSE(editBefore);
  // The contact is committed outside any edit: the connection is in no edit before or after the
  // copy. The temporary list and its XML files are gone.
  EXPECT_FALSE(connection->InEdit());
  EXPECT_EQ(user_->AddrDataList, nullptr);
  EXPECT_FALSE(FileExists(user_->WorkDir + "persons.xml"));
  EXPECT_FALSE(FileExists(user_->WorkDir + "person_data.xml"));
}

// Blank names count as empty, so "  " is refused like "".
TEST_F(AddressBookExchange, IncompletePersonsAreRefused) {
  struct Case {
    const char* kind;
    const char* last;
    const char* first;
    const char* company;
    const char* status;
  } cases[] = {
      {"natural", "  ", "Anna", "", "Last name and first name can't be empty"},
      {"natural", "Smith", "", "", "Last name and first name can't be empty"},
      {"legal", "", "", "   ", "Company name can't be empty"},
  };
  // Each refusal sets only the status. No message is queued, and no contact is stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + "/" + c.last + "/" + c.first);
    SetParty(0, c.kind, c.last, c.first, c.company);
    const TEntries reply = Event("Coll_OnToAddressBookClick_1");
    EXPECT_EQ(ValueOf(reply, "FormMain.lblStatus.Caption"), c.status) << EntryLines(reply);
    EXPECT_EQ(ValueOf(reply, "Client._Message"), "<none>");
  }
  EXPECT_EQ(Contacts(), 0);
}

TEST_F(AddressBookExchange, ToAddressBookNeedsAnImportLineAndAnEditableSession) {
  // tB has only an export line, so the copy to the address book does nothing, not even a status.
  SetParty(1, "natural", "Smith", "Anna");  // tB: export line only
  EXPECT_EQ(ValueOf(Event("Coll_OnToAddressBookClick_1"), "FormMain.lblStatus.Caption"), "<none>");
  SetParty(0, "natural", "Smith", "Anna");
  // With rights "ro", neither the copy to the address book nor the window for taking a person
  // opens.
  user_->Options().AccessRights = "ro";
  EXPECT_EQ(ValueOf(Event("Coll_OnToAddressBookClick_1"), "FormMain.lblStatus.Caption"), "<none>");
  EXPECT_EQ(ValueOf(Event("Coll_OnFromAddressBookClick"), "Client._CreateFormModal"), "<none>");
  EXPECT_EQ(Contacts(), 0);
}

TEST_F(AddressBookExchange, FromAddressBookTakesTheChosenPerson) {
  SetParty(0, "natural", "Old", "Name");
  const TEntries open = Event("Coll_OnFromAddressBookClick");
  // The window opens modally, and its close calls back Coll_OnFromAddressBookClick_1. The current
  // party is written to persons.xml first, and ImportPerson stays false until a person is taken.
  EXPECT_EQ(ValueOf(open, "Client._CreateFormModal"), "FMAddressBook<|>FMFrmAddrBook");
  EXPECT_EQ(ValueOf(open, "FMFrmAddrBook._ShowModal"), "Coll_OnFromAddressBookClick_1");
  EXPECT_NE(ReadText(user_->WorkDir + "persons.xml").find("Old"), std::string::npos);
  EXPECT_FALSE(user_->GetCacheBool("ImportPerson"));

  // The window: the user takes a person.
  StorePerson(kNaturalPerson, "Costa", "Rui");
  Event("FMFrmAddrBook_OnCreate");
  TAddrDataList& list = *user_->AddrDataList;
  list.Current.Clear();
  list.Current.PersonType = kNaturalPerson;
  list.Current.Name = "Costa";
  list.Current.FirstName = "Rui";
  // The click marks the window's Current as chosen. The callback then copies Current into row 0,
  // asks the client to read the data again and frees the window.
  Event("FMFrmAddrBook_spbFromAddressBook_OnClick");
  const TEntries done = Event("Coll_OnFromAddressBookClick_1");
  EXPECT_EQ(ValueOf(done, "Client._Callback"), manager_->ReadDataEvent()) << EntryLines(done);
  EXPECT_EQ(ValueOf(done, "FMFrmAddrBook._Free"), "");
  EXPECT_EQ(FieldOf(0, "lastname"), "Costa");
  EXPECT_EQ(FieldOf(0, "firstname"), "Rui");
  EXPECT_EQ(FieldOf(0, "kind"), "natural");

  // Closed without taking one: nothing changes, the window is freed.
  user_->SetCache("ImportPerson", Variant(false));
  // With ImportPerson false, the window counts as closed without a choice, so Current's new name
  // is not copied.
  list.Current.Name = "Other";
  const TEntries closed = Event("Coll_OnFromAddressBookClick_1");
  EXPECT_EQ(ValueOf(closed, "Client._Callback"), "<none>");
  EXPECT_EQ(ValueOf(closed, "FMFrmAddrBook._Free"), "");
  EXPECT_EQ(FieldOf(0, "lastname"), "Costa");
}

TEST_F(AddressBookExchange, FailedImportIsLoggedAndFreesTheWindow) {
  SetParty(0, "natural", "Old", "Name");
  Event("FMFrmAddrBook_OnCreate");
  user_->SetCache("ImportPerson", Variant(true));
  // This fragment is no complete XML, so writing persons.xml fails inside the callback.
  user_->AddrDataList->Current.NationalData = "<controls><CPF>";  // persons.xml cannot be written
  // The process-wide log keeps the file of the first test that wrote to it.
  const std::string logFile = ApplicationLogger().FileName();
  // The log's file is moved into the test's folder for this check and put back at the end.
  ApplicationLogger().SetFileName(dir_ / "log/kuvoport_ext.log");
  const TEntries done = Event("Coll_OnFromAddressBookClick_1");
  EXPECT_EQ(ValueOf(done, "FMFrmAddrBook._Free"), "");
  EXPECT_EQ(ValueOf(done, "Client._Callback"), "<none>");
  // The failed import leaves the party as it was and still frees the window.
  EXPECT_EQ(FieldOf(0, "lastname"), "Old");
  EXPECT_NE(ReadText(dir_ / "log/kuvoport_ext.log").find("An error occured in To3CollectionManager.OnFromAddressBookDone"),
            std::string::npos);
  ApplicationLogger().SetFileName(logFile);
}

// Copying a form party into the address book while its window is open: the
// copy uses lists of its own; the window keeps its lists, still answers, and
// frees them when it goes.
class AddressBookCopyWhileOpen : public AddressBookExchange {};

TEST_F(AddressBookCopyWhileOpen, WindowKeepsItsLists) {
  Open();
  TAddrDataList* persons = user_->AddrDataList;
  TRoleDataList* roles = user_->RoleDataList;
  ASSERT_TRUE(persons && roles);
  EXPECT_EQ(persons->RecordCount, 0);
  SetParty(0, "natural", "Smith", "Anna");
  const TEntries reply = Event("Coll_OnToAddressBookClick_1");
  EXPECT_EQ(ValueOf(reply, "FormMain.lblStatus.Caption"), "Data successfully copied to Address Book")
      << EntryLines(reply);
  // The copy makes no grid of its own on the client.
  EXPECT_EQ(ValueOf(reply, "Client._Create"), "<none>") << "no second grid for the copy";
  EXPECT_EQ(Contacts(), 1);
  EXPECT_EQ(user_->AddrDataList, persons);
  EXPECT_EQ(user_->RoleDataList, roles);
  // The session's fields and its data-list registration still point at the window's lists.
  EXPECT_EQ(user_->DataLists().Find(kAddrDataListName), persons);
  // The window still answers: a reload lists the copied person.
  Event("FMFrmAddrBook_ddgAddr_Update");
  // The window's update event reloads its list, which now holds the copied contact.
  EXPECT_EQ(persons->RecordCount, 1);
  Event("FMFrmAddrBook_OnDestroy");
  // Destroying the window clears both session fields and removes the list from the session's data
  // lists.
  EXPECT_EQ(user_->AddrDataList, nullptr);
  EXPECT_EQ(user_->RoleDataList, nullptr);
  EXPECT_EQ(user_->DataLists().Find(kAddrDataListName), nullptr);
}

}  // namespace
}  // namespace kuvo
