// The address-book exchange of To3CollectionManager: an entry of the
// collection goes to the address book, or a person of the address book comes
// into the entry, each through a style sheet of "addressbook.xml" that maps
// the entry's data form to persons.xml or back.
//
// Work files (fixed names in the session's work folder, so one exchange of a
// session at a time): "person_data.xml" (the entry's data form), "persons.xml"
// (the address book's person) and the copy of the style sheet.
//
// REQUIRES for everything: the session lock held.
#include <algorithm>
#include <cstdio>
#include <memory>

#include "AddrDataList.h"
#include "AppLog.h"
#include "CollectionManager.h"
#include "FileUtils.h"
#include "LibConsts.h"
#include "RoleDataList.h"
#include "Settings.h"
#include "StrUtils.h"
#include "User.h"
#include "Variant.h"
#include "XsltRunner.h"
#include "o3Application.h"
#include "o3Control.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

constexpr const char* kPersonDataXml = "person_data.xml";
constexpr int kCreateContactRight = 20201;

void RemoveFile(const std::string& fileName) { std::remove(fileName.c_str()); }

// Queues the status text of the main window.
void StatusText(TUser& session, const char* key, const char* text) {
  session.SetOutputStr("FormMain.lblStatus.Caption", session.DictionaryWord(key, text));
}

// Whether the person may be stored: a company with a name, a natural person
// with a last and a first name (blanks are no name).
bool IsCompletePerson(const TPerson& p) {
  if (p.PersonType == kLegalPerson) return !Trim(p.Name).empty();
  if (p.PersonType == kNaturalPerson) return !Trim(p.Name).empty() && !Trim(p.FirstName).empty();
  return false;
}

// Puts lists into the session's address-book fields for its lifetime and
// gives the fields back what they held (the window's lists, or none). The
// lent lists are the caller's and outlive it.
class TLendLists {
 public:
  TLendLists(TUser& session, TAddrDataList* persons, TRoleDataList* roles)
      : session_(session), persons_(session.AddrDataList), roles_(session.RoleDataList) {
    session_.AddrDataList = persons;
    session_.RoleDataList = roles;
  }
  ~TLendLists() {
    session_.AddrDataList = persons_;
    session_.RoleDataList = roles_;
  }
  TLendLists(const TLendLists&) = delete;
  TLendLists& operator=(const TLendLists&) = delete;

 private:
  TUser& session_;
  TAddrDataList* persons_;
  TRoleDataList* roles_;
};

}  // namespace

To3Object* To3CollectionManager::SelectedEntity() const {
  To3Object* object = RowObject(selected_row_);
  return object && object->InheritsFrom(To3Entity::StaticClassInfo()) ? object : nullptr;
}

void To3CollectionManager::TransformPerson(const std::string& source, const std::string& target,
                                           const std::string& name, bool exportDir) {
  const std::string key = std::string(exportDir ? "-1" : "0") + "_" + name;
  std::string xsl;
  bool found = false;
  for (const std::string& line : address_book_xsl_) {
    const size_t eq = line.find('=');
    if (eq == std::string::npos || !SameText(line.substr(0, eq), key)) continue;
    xsl = line.substr(eq + 1);
    found = true;
    break;
  }
  if (!found) return;
  // The name comes from a configuration file: a bare name inside "xslt".
  if (!IsBareFileName(xsl)) {
    LogAppError("To3CollectionManager.TransformPerson", "style sheet is not a bare file name: " + xsl);
    return;
  }
  const std::string work = AddTrailingDelimiter(user_.WorkDir);
  const std::string copy = work + xsl;
  if (!CopyFileOverwrite(GetAppConfigDir() + "xslt/" + xsl, copy)) {
    LogAppError("To3CollectionManager.TransformPerson", "style sheet not found: " + xsl);
    return;
  }
  // The run reads only inside the work folder and writes nothing itself; a
  // failed run leaves target as it was.
  const TXsltResult result = RunBuiltinXslt(source, copy, target, work);
  if (!result) LogAppError("To3CollectionManager.TransformPerson", result.error);
  RemoveFile(copy);
}

void To3CollectionManager::ExportPerson(To3Object& entity) {
  const std::string work = AddTrailingDelimiter(user_.WorkDir);
  To3Entity::SaveToXMLFile(entity, work + kPersonDataXml);
  TransformPerson(work + kPersonDataXml, work + kPersonsXmlName, entity.Name(), true);
}

void To3CollectionManager::OnFromAddressBookClick() {
  user_.SetOutput("Client._CreateFormModal", Variant::Array({Variant("FMAddressBook"), Variant("FMFrmAddrBook")}));
  user_.SetOutput("FMFrmAddrBook.spbFromAddressBook.Visible", Variant(true));
  // Without the export the window lists every person; it opens all the same.
  try {
    if (To3Object* entity = SelectedEntity()) ExportPerson(*entity);
  } catch (...) {
    LogCurrentAppError("To3CollectionManager.OnFromAddressBookClick");
  }
  user_.SetOutputStr("FMFrmAddrBook._ShowModal", control_name_ + "_OnFromAddressBookClick_1");
  user_.SetCache("ImportPerson", Variant(false));
}

void To3CollectionManager::OnFromAddressBookDone() {
  try {
    To3Object* entity = SelectedEntity();
    if (user_.GetCacheBool("ImportPerson") && entity && user_.AddrDataList) {
      const std::string work = AddTrailingDelimiter(user_.WorkDir);
      const std::string persons = work + kPersonsXmlName;
      const std::string data = work + kPersonDataXml;
      RemoveFile(data);  // a failed transformation must not load an old file
      user_.AddrDataList->WritePersonsXml(persons);
      TransformPerson(persons, data, entity->Name(), false);
      if (FileExists(data)) To3Entity::LoadFromXMLFile(*entity, data);
      RemoveFile(persons);
      RemoveFile(data);
      user_.SetOutputStr("Client._Callback", read_data_event_);
    }
  } catch (...) {
    LogCurrentAppError("To3CollectionManager.OnFromAddressBookDone");
  }
  user_.SetOutputStr("FMFrmAddrBook._Free", "");
}

void To3CollectionManager::OnToAddressBookClick() {
  user_.RequestGUIValues(user_.Application ? user_.Application->ActivePage() : nullptr,
                         control_name_ + "_OnToAddressBookClick_1");
}

void To3CollectionManager::OnToAddressBookDone() {
  To3Object* entity = SelectedEntity();
  if (!entity || !user_.HasRight(kCreateContactRight)) return;
  const std::string name = entity->Name();
  const bool hasImport = std::any_of(address_book_xsl_.begin(), address_book_xsl_.end(), [&](const std::string& l) {
    return SameText(l.substr(0, l.find('=')), "0_" + name);
  });
  if (!hasImport) return;
  const std::string work = AddTrailingDelimiter(user_.WorkDir);
  try {
    RemoveFile(work + kPersonsXmlName);  // an old file must not pass for this entry
    ExportPerson(*entity);
    // Lists of the copy's own, the session's only while this event runs; an
    // open address book window keeps its lists and gets them back.
    auto persons = std::make_unique<TAddrDataList>(user_, false);
    auto roles = std::make_unique<TRoleDataList>(user_, "");
    TLendLists lend(user_, persons.get(), roles.get());
    persons->ReadPersonsXml(work + kPersonsXmlName);
    const TPerson& person = persons->Current;
    if (IsCompletePerson(person)) {
      // SavePerson stores in its own transaction; the session's "Edit"
      // transaction is left as it is.
      if (persons->SavePerson())
        StatusText(user_, "FrmMain.FormMain.lblStatus.Caption_1", "Data successfully copied to Address Book");
      const TUserOptions& o = user_.Options();
      user_.SetOutput("Client._Message",
                      Variant::Array({Variant(""), Variant(o.UserParam), Variant(o.LocalParentID), Variant(int32_t{30}),
                                      Variant(""), Variant(int32_t{3})}));
    } else if (person.PersonType == kLegalPerson) {
      StatusText(user_, "FrmMain.FormMain.lblStatus.Caption_2", "Company name can't be empty");
    } else if (person.PersonType == kNaturalPerson) {
      StatusText(user_, "FrmMain.FormMain.lblStatus.Caption_3", "Last name and first name can't be empty");
    }
  } catch (...) {
    LogCurrentAppError("To3CollectionManager.OnToAddressBookDone");
  }
  RemoveFile(work + kPersonsXmlName);
  RemoveFile(work + kPersonDataXml);
}

}  // namespace kuvo
