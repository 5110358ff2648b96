// The address book window's person fields: showing the selected person and
// taking the client's edits into Current.
//
// REQUIRES for everything: the session lock held.
#include <algorithm>
#include <iterator>

#include "AddrDataList.h"
#include "FormAddressBook.h"
#include "RoleDataList.h"
#include "StrUtils.h"
#include "User.h"

namespace kuvo {

namespace {

// How a field maps to the person: the member it shows, or for the two name
// fields the member by person kind.
enum class TValueKind { kText, kCode, kDigits, kNone };

// Maps one sender control onto the person. When member is null, Target picks legal for a legal
// person and natural for any other PersonType. With all three null (CPF, CNPJ), the control has no
// person field here and reaches the person only through the national data.
struct TField {
  const char* control;
  std::string TPerson::*member;       // nullptr: chosen by kind (natural, legal)
  std::string TPerson::*natural;
  std::string TPerson::*legal;
  TValueKind kind;
};

// Senders in their order; the two additional controls keep only digits and
// are collected at save.
constexpr TField kFields[] = {
    {"edtLastName", nullptr, &TPerson::Name, &TPerson::OtherName, TValueKind::kText},
    {"edtFirstName", &TPerson::FirstName, nullptr, nullptr, TValueKind::kText},
    {"cmbTitle", &TPerson::Title, nullptr, nullptr, TValueKind::kText},
    {"edtMiddle", &TPerson::MiddleName, nullptr, nullptr, TValueKind::kText},
    {"edtCompany", nullptr, &TPerson::OtherName, &TPerson::Name, TValueKind::kText},
    {"edtDepartment", &TPerson::Department, nullptr, nullptr, TValueKind::kText},
    {"edtPOBox", &TPerson::POBox, nullptr, nullptr, TValueKind::kText},
    {"edtBuilding", &TPerson::Building, nullptr, nullptr, TValueKind::kText},
    {"memAddress", &TPerson::Street, nullptr, nullptr, TValueKind::kText},
    {"edtDistrict", &TPerson::District, nullptr, nullptr, TValueKind::kText},
    {"edtPCode", &TPerson::PostCode, nullptr, nullptr, TValueKind::kDigits},
    {"edtCity", &TPerson::City, nullptr, nullptr, TValueKind::kText},
    {"cmbCountry", &TPerson::Country, nullptr, nullptr, TValueKind::kCode},
    {"cmbCounty", &TPerson::County, nullptr, nullptr, TValueKind::kText},
    {"edtPhoneNo", &TPerson::Phone, nullptr, nullptr, TValueKind::kDigits},
    {"edtFaxNo", &TPerson::Fax, nullptr, nullptr, TValueKind::kDigits},
    {"edtEMail", &TPerson::EMail, nullptr, nullptr, TValueKind::kText},
    {"cmbNation", &TPerson::Nationality, nullptr, nullptr, TValueKind::kCode},
    {"cmbResid", &TPerson::Residence, nullptr, nullptr, TValueKind::kCode},
    {"cmbCountryInc", &TPerson::CountryInc, nullptr, nullptr, TValueKind::kCode},
    {"cmbStateInc", &TPerson::StateInc, nullptr, nullptr, TValueKind::kText},
    {"CPF", nullptr, nullptr, nullptr, TValueKind::kDigits},
    {"CNPJ", nullptr, nullptr, nullptr, TValueKind::kDigits},
};

// Returns the string the control edits, or nullptr. For example, edtLastName writes Name for a
// natural person but OtherName for a legal one, and edtCompany does the reverse, so the column
// Name shows the company only for a legal person.
std::string* Target(const TField& field, TPerson& person) {
  if (field.member) return &(person.*field.member);
  if (!field.natural) return nullptr;
  return &(person.*(person.PersonType == kLegalPerson ? field.legal : field.natural));
}

// Code-list combos are read and written through .Code; every other kind, kDigits included, goes
// through .Text.
std::string Property(const TField& field) { return field.kind == TValueKind::kCode ? ".Code" : ".Text"; }

// Keeps only the ASCII digits 0 to 9: "+44 (0)20" gives "44020".
std::string DigitsOnly(const std::string& text) {
  std::string digits;
  std::copy_if(text.begin(), text.end(), std::back_inserter(digits), [](char c) { return c >= '0' && c <= '9'; });
  return digits;
}

// The natural-person controls are enabled for every PersonType except legal, so a cleared person
// (-2) shows as natural. cmbCountryInc is enabled only for a legal person.
void ShowPersonKind(TUser& session, const TPerson& person) {
  const bool natural = person.PersonType != kLegalPerson;
  for (const char* control : {"edtFirstName", "edtLastName", "edtMiddle", "cmbTitle", "cmbNation"})
    session.SetOutput(std::string(control) + ".Enabled", Variant(natural));
  session.SetOutput("cmbCountryInc.Enabled", Variant(!natural));
  session.SetOutputStr("lblResid.Caption",
                       natural ? session.DictionaryWord("FM3AddressBook.lblResid.Caption.1", "Residence:")
                               : session.DictionaryWord("FM3AddressBook.lblResid.Caption.2",
                                                        "Principal place of business:"));
}

}  // namespace

void TFormAddressBook::OnRowSelected(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list) return;
  bool may = !list->ReadOnly;
  for (const char* control : {"spbAdd", "mniAddPerson", "mniAddCompany", "mniABImport", "mniABExport"})
    session.SetOutput(std::string(control) + ".Enabled", Variant(may));
  // SelectRow is evaluated first, so the row is selected even when the list is ReadOnly; with the
  // operands swapped, && would skip it. The delete controls follow may alone, while the address
  // panel and role tab also need EditRight's right.
  may = list->SelectRow(session) && may;
  const bool edit = may && session.HasRight(EditRight(*list));
  session.SetOutput("pnlAddr.Enabled", Variant(edit));
  session.SetOutput("tsRole.Enabled", Variant(edit));
  session.SetOutput("spbDelete.Enabled", Variant(may));
  session.SetOutput("mniDelete.Enabled", Variant(may));
  // Cleared before the values are queued, and set again only by OnCanChange when the client
  // answers the callback queued last. Until then OnFieldChanged drops every change event, so
  // showing a person does not mark it modified.
  list->CanChange = false;
  TPerson& person = list->Current;
  // Controls without a target (CPF, CNPJ) are skipped here and filled by ShowNationalData.
  for (const TField& field : kFields)
    if (std::string* value = Target(field, person)) session.SetOutputStr(field.control + Property(field), *value);
  ShowPersonKind(session, person);
  ShowCountyRules(session);
  ShowStateIncRules(session);
  if (session.RoleDataList) TRoleDataList::RefreshRoleGrid(*session.RoleDataList, session);
  ShowNationalData(session);
  session.SetOutputStr("Client._Callback", "FMFrmAddrBook_CanChange");
}

void TFormAddressBook::OnCanChange(TUser& session) {
  if (session.AddrDataList) session.AddrDataList->CanChange = true;
}

void TFormAddressBook::OnFieldChanged(TUser& session) {
  TAddrDataList* list = session.AddrDataList;
  if (!list || !list->CanChange || !MayChange(session, EditRight(*list))) return;
  // Set before the sender is looked up, so a sender missing from kFields still marks the person
  // modified before the lookup returns.
  list->SetModified(true);
  const std::string sender = session.GetInputStr("Sender");
  const auto it = std::find_if(std::begin(kFields), std::end(kFields),
                               [&](const TField& f) { return sender == f.control; });
  if (it == std::end(kFields)) return;
  std::string value = session.GetInputStr(sender + Property(*it));
  // The filtered text is sent back with the caret at its end: typing "12a" leaves "12" with
  // SelStart 2.
  if (it->kind == TValueKind::kDigits) {
    value = DigitsOnly(value);
    session.SetOutputStr(sender + ".Text", value);
    session.SetOutput(sender + ".SelStart", Variant(static_cast<int32_t>(value.size())));
  }
  TPerson& person = list->Current;
  if (std::string* target = Target(*it, person)) *target = value;
  // These three fields are the ones DisplayName reads, so the list's selected row is refreshed.
  if (sender == "edtLastName" || sender == "edtFirstName" || sender == "edtCompany") {
    list->RefreshData(list->SelectedRow, 1);
  } else if (sender == "cmbCountry") {
    person.County.clear();
    ShowCountyRules(session);
  } else if (sender == "cmbCountryInc") {
    person.StateInc.clear();
    ShowStateIncRules(session);
  }
}

}  // namespace kuvo
