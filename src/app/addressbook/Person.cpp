/*
 * Moves a person between one Contact row and memory. LoadFromQuery and StoreToQuery walk
 * kColumnFields for the one-to-one columns and pack POBox and Building into CKeyWord;
 * LoadFromQuery also fetches the registrations with a second query kept per person. Clear and
 * Assign walk kTextFields, so a text field added to TPerson is cleared and copied only once it is
 * listed there. The registration helpers parse the Registrations text afresh on each call and,
 * when they change it, write it back joined again.
 */
#include "Person.h"

#include "AddrDataList.h"
#include "DatabaseError.h"
#include "FullDataSet.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "StrUtils.h"
#include "StringList.h"
#include "User.h"

namespace kuvo {

namespace {

// The text fields that map one to one onto a column of Contact.
struct TColumnField {
  const char* column;
  std::string TPerson::*field;
  // Only these code columns are trimmed, and only on load; StoreToQuery writes every value as
  // held.
  bool trimmed;  // blank-padded columns
};
constexpr TColumnField kColumnFields[] = {
    {"CNamLegl", &TPerson::Name, false},        {"CNamQual", &TPerson::FirstName, false},
    {"CNamPref", &TPerson::Title, false},       {"CNameMiddle", &TPerson::MiddleName, false},
    {"JNamLast", &TPerson::OtherName, false},   {"JNamFirst", &TPerson::Department, false},
    {"CStreetDtls", &TPerson::Street, false},   {"CAdd3", &TPerson::District, false},
    {"CPCode", &TPerson::PostCode, false},      {"CCity", &TPerson::City, false},
    {"CCountry", &TPerson::Country, true},      {"CRegion", &TPerson::County, false},
    {"CCountryInc", &TPerson::CountryInc, true}, {"CStateInc", &TPerson::StateInc, false},
    {"CPhoNo", &TPerson::Phone, false},         {"CFaxNo", &TPerson::Fax, false},
    {"CEmail", &TPerson::EMail, false},         {"CNatio", &TPerson::Nationality, true},
    {"CResid", &TPerson::Residence, true},
};

// The 22 text fields, for Clear and Assign.
constexpr std::string TPerson::*kTextFields[] = {
    &TPerson::Name,       &TPerson::FirstName,   &TPerson::Title,     &TPerson::MiddleName,
    &TPerson::OtherName,  &TPerson::Department,  &TPerson::POBox,     &TPerson::Building,
    &TPerson::Street,     &TPerson::District,    &TPerson::PostCode,  &TPerson::City,
    &TPerson::Country,    &TPerson::County,      &TPerson::CountryInc, &TPerson::StateInc,
    &TPerson::Phone,      &TPerson::Fax,         &TPerson::EMail,     &TPerson::Nationality,
    &TPerson::Residence,  &TPerson::Registrations,
};

// Every helper below reparses the whole text through this; nothing is cached between calls.
TStringList LinesOf(const std::string& text) {
  TStringList lines;
  lines.SetText(text);
  return lines;
}

}  // namespace

TPerson::TPerson(TUser& session) : session_(session) {}

TPerson::~TPerson() = default;

void TPerson::Clear() {
  Id = kClearedPersonId;
  PersonType = kClearedPersonId;
  for (auto field : kTextFields) this->*field = std::string();
}

// PendingNationalData takes source's NationalData, not its PendingNationalData, so edits that
// source has not applied are not carried over.
void TPerson::Assign(const TPerson& source) {
  if (&source == this) return;
  Id = source.Id;
  PersonType = source.PersonType;
  for (auto field : kTextFields) this->*field = source.*field;
  NationalData = source.NationalData;
  PendingNationalData = source.NationalData;
}

void TPerson::LoadFromQuery(TCustomLocalQuery& query) {
  // Id is read first because ReadRegistrations at the end keys on it.
  Id = query.FieldByName("CPers_ID").AsInteger();
  PersonType = query.FieldByName("CNamTyp").AsInteger();
  for (const TColumnField& c : kColumnFields) {
    std::string value = query.FieldByName(c.column).AsString();
    this->*c.field = c.trimmed ? Trim(value) : std::move(value);
  }
  // CKeyWord holds two lines separated by CR LF: "Box 12\r\nTower A" gives POBox "Box 12" and
  // Building "Tower A". StoreToQuery joins them the same way.
  std::string keyWord = query.FieldByName("CKeyWord").AsString();
  POBox = ExtractField(keyWord, 0, "\r\n");
  Building = ExtractField(keyWord, 1, "\r\n");
  NationalData = query.FieldByName("CNATIONALDATA").AsString();
  Registrations = ReadRegistrations(Id, query.Transaction());
}

void TPerson::StoreToQuery(TFullDataSet& query, int32_t id) const {
  query.FieldByName("CPers_ID").SetAsInteger(id);
  query.FieldByName("CNamTyp").SetAsInteger(PersonType);
  for (const TColumnField& c : kColumnFields) query.FieldByName(c.column).SetAsString(this->*c.field);
  query.FieldByName("CKeyWord").SetAsString(POBox + "\r\n" + Building);
  // Three columns that TPerson does not hold are blanked on every store.
  for (const char* unused : {"JAddrStr", "JAddrAtt", "JAddrCity"}) query.FieldByName(unused).SetAsString("");
  query.FieldByName("CNATIONALDATA").SetAsString(NationalData);
  query.FieldByName("UZRTID").SetAsInteger(session_.UserID());
}

std::string TPerson::ReadRegistrations(int32_t contactId, TTransaction* transaction) {
  // Prepared on the first call and reused. When the connection cannot be ensured, the throw comes
  // before the query exists, so a later call tries again.
  if (!registrations_query_) {
    if (!session_.EnsureConnected("TPerson.ReadRegistrations")) throw EDatabaseError("Database not connected");
    registrations_query_ = session_.Connection()->NewLocalQuery();
    registrations_query_->SetSQLText("SELECT CRoute, CRole, CRegNo FROM CRegInfo\r\nWHERE CPers_ID = :CPERS_ID\r\n"
                                     "ORDER BY CRegNo_ID");
  }
  TLocalQuery& query = *registrations_query_;
  // A query on no transaction follows the connection's Default/Edit rule.
  query.SetTransaction(transaction);
  query.ParamByName("CPERS_ID").SetAsInteger(contactId);
  std::string text;
  query.Open();
  // Each row becomes route, role and number joined by the separator and ended by CR LF: a row (3,
  // 1, "A-55") adds "3<|>1<|>A-55\r\n".
  for (; !query.Eof(); query.Next()) {
    text += query.Fields(0).AsString() + kRegistrationSeparator + query.Fields(1).AsString() +
            kRegistrationSeparator + query.Fields(2).AsString() + "\r\n";
  }
  query.Close();
  return text;
}

std::string TPerson::DisplayName() const {
  // Only PersonType 1 takes the company path; any other value, -2 included, is formatted as a
  // natural person.
  if (PersonType == kLegalPerson) return Trim(Name);
  std::string separator = !Trim(Name).empty() && !Trim(FirstName).empty() ? " " : "";
  std::string s = Trim(FirstName + separator + Name);
  // Name "Smith", FirstName "Ann" and OtherName "Acme" give "Ann Smith - Acme". With both names
  // blank the company is not appended and the result is empty.
  if (!s.empty() && !Trim(OtherName).empty()) s = Trim(s + " - " + OtherName);
  return s;
}

bool TPerson::WasSaved() const {
  // False when the session has no address list.
  return session_.AddrDataList != nullptr && session_.AddrDataList->WasSavedId(Id);
}

std::vector<std::string> TPerson::RegistrationLines() const {
  TStringList lines = LinesOf(Registrations);
  std::vector<std::string> result;
  result.reserve(static_cast<size_t>(lines.Count()));
  for (int i = 0; i < lines.Count(); ++i) result.push_back(lines.Strings(i));
  return result;
}

int TPerson::RegistrationCount() const { return LinesOf(Registrations).Count(); }

std::string TPerson::RegistrationField(int index, int fieldNo) const {
  TStringList lines = LinesOf(Registrations);
  if (index < 0 || index >= lines.Count()) return "";
  return ExtractField(lines.Strings(index), fieldNo, kRegistrationSeparator);
}

void TPerson::DeleteRegistration(int index) {
  TStringList lines = LinesOf(Registrations);
  if (index < 0 || index >= lines.Count()) return;
  lines.Delete(index);
  Registrations = lines.Text();
}

void TPerson::AddRegistration() {
  TStringList lines = LinesOf(Registrations);
  lines.Add(kNewRegistrationLine);
  Registrations = lines.Text();
}

}  // namespace kuvo
