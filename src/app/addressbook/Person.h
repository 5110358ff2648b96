#pragma once
// TPerson: one entry of the address book, a natural person or a company,
// as stored in one row of table Contact and its rows of CRegInfo.
//
// Registrations are kept as text: one line per registration, each the route
// code, "<|>", the role code, "<|>" and the registration number, every line
// ended by CR LF, in the order of their position (CRegNo_ID).
//
// Ownership: a person belongs to the list (or the caller) that made it and
// refers to its session, which outlives it. REQUIRES for every operation: the
// session lock held.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kuvo {

class TCustomLocalQuery;
class TFullDataSet;
class TLocalQuery;
class TTransaction;
class TUser;

// Kinds of person (column CNamTyp).
inline constexpr int32_t kLegalPerson = 1;
inline constexpr int32_t kNaturalPerson = 2;
// Id of a person that was never stored: after Clear, and after reading
// persons.xml.
inline constexpr int32_t kClearedPersonId = -2;
inline constexpr int32_t kImportedPersonId = -1;
// The line AddRegistration appends.
inline constexpr const char* kNewRegistrationLine = "1<|>1<|>0.0";
inline constexpr const char* kRegistrationSeparator = "<|>";

class TPerson {
 public:
  // A cleared person (Id and PersonType -2) bound to the session.
  explicit TPerson(TUser& session);
  ~TPerson();
  TPerson(const TPerson&) = delete;
  TPerson& operator=(const TPerson&) = delete;

  TUser& Session() const { return session_; }

  // Id and PersonType -2, the 22 text fields emptied; the national data stays.
  void Clear();
  // Copies Id, PersonType and the text fields; NationalData and
  // PendingNationalData both become source's NationalData.
  void Assign(const TPerson& source);
  // Every field from the current row of a query over Contact, the
  // registrations read in the query's transaction. Errors reach the caller.
  void LoadFromQuery(TCustomLocalQuery& query);
  // Every column of the edited row of a query over Contact, with the given
  // key (the person's own Id stays as it is until the store is committed).
  // Errors (such as a value the column cannot hold) reach the caller.
  void StoreToQuery(TFullDataSet& query, int32_t id) const;
  // The registrations text of any contact, read in transaction (the
  // connection's rule when nullptr). The statement is prepared once per
  // person and the id bound. Errors reach the caller.
  std::string ReadRegistrations(int32_t contactId, TTransaction* transaction = nullptr);

  // Company name for a legal person; "first last - company" for a natural one.
  std::string DisplayName() const;
  // Whether Id was stored through the session's address list.
  bool WasSaved() const;

  // The registration lines, for callers that walk them all (one parse).
  std::vector<std::string> RegistrationLines() const;
  int RegistrationCount() const;
  // Field 0 route, 1 role, 2 number of line index; "" for a bad index or a
  // missing field.
  std::string RegistrationField(int index, int fieldNo) const;
  // Removes line index; nothing for a bad index.
  void DeleteRegistration(int index);
  void AddRegistration();

  int32_t Id = kClearedPersonId;
  int32_t PersonType = kClearedPersonId;
  std::string Name;        // CNamLegl: last name, or company name
  std::string FirstName;   // CNamQual
  std::string Title;       // CNamPref
  std::string MiddleName;  // CNameMiddle
  std::string OtherName;   // JNamLast: company of a person, contact of a company
  std::string Department;  // JNamFirst
  std::string POBox;       // CKeyWord line 1
  std::string Building;    // CKeyWord line 2
  std::string Street;      // CStreetDtls
  std::string District;    // CAdd3
  std::string PostCode;    // CPCode
  std::string City;        // CCity
  std::string Country;     // CCountry
  std::string County;      // CRegion
  std::string CountryInc;  // CCountryInc
  std::string StateInc;    // CStateInc
  std::string Phone;       // CPhoNo
  std::string Fax;         // CFaxNo
  std::string EMail;       // CEmail
  std::string Nationality; // CNatio
  std::string Residence;   // CResid
  std::string Registrations;
  // XML text of one "controls" element (CNATIONALDATA), and the window's
  // not yet applied copy of it.
  std::string NationalData;
  std::string PendingNationalData;

 private:
  TUser& session_;
  std::unique_ptr<TLocalQuery> registrations_query_;  // prepared on first use
};

}  // namespace kuvo
