/*
 * Implements the row side of a session's application storage: fixed statements on PatAppl and
 * Forms, full queries built on the session's connection, and the creation, rewrite, lookup and
 * removal of an application's rows. CreateApplication and UpdateApplication open a query from
 * NewApplQuery and one from NewFormsQuery, then fill the current rows with FillApplRecord followed
 * by FillFormRecord. That order matters because FillApplRecord sets written_state_, which
 * FillFormRecord reads to decide CryptoHex. The members share ApplSeqNo, LastSaved, SaveType and
 * the stored and opened versions, which UpdateApplication compares after the connection was
 * reopened.
 */
#include "DataBaseClass.h"

#include <cmath>
#include <set>

#include "AppLog.h"
#include "DatabaseError.h"
#include "DbFiles.h"
#include "FileUtils.h"
#include "FolderTree.h"
#include "FullQuery.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "SessionGuard.h"
#include "Settings.h"
#include "Sha1.h"
#include "StrUtils.h"
#include "User.h"
#include "ValidationsManager.h"
#include "VersionInfo.h"
#include "o3Application.h"
#include "o3Documents.h"

namespace kuvo {

namespace {

// The select, insert, modify and delete statements of the full query on PatAppl; the select picks
// a single row through the ApplSeqNo parameter that NewApplQuery binds.
constexpr const char* kApplSelect =
    "SELECT LicNo, InstTimeStmp, ApplSeqNo, RefNo, AppStatus, FormAppl FROM PatAppl\n"
    "WHERE ApplSeqNo=:ApplSeqNo";
constexpr const char* kApplInsert =
    "INSERT INTO PatAppl(LicNo, InstTimeStmp, ApplSeqNo, RefNo, AppStatus, FormAppl)\n"
    "VALUES(:LicNo, :InstTimeStmp, :ApplSeqNo, :RefNo, :AppStatus, :FormAppl)";
constexpr const char* kApplModify =
    "UPDATE PatAppl SET RefNo=:RefNo, LicNo=:LicNo,\n"
    "    AppStatus=:AppStatus, FormAppl=:FormAppl WHERE ApplSeqNo=:ApplSeqNo";
constexpr const char* kApplDelete = "DELETE FROM PatAppl WHERE ApplSeqNo=:ApplSeqNo";

// The Forms statements, keyed by FormID. SavedFrom is absent from them: UpdateApplication writes
// it with its own statement, and only when HasSavedFrom says the column exists.
constexpr const char* kFormsSelect =
    "SELECT FormID, ApplSeqNo, FormTyp, UID, PersNamLegal, PersNamQual, ApplRecNo, CodePage, Sender,\n"
    "    FilLang, LastSaved, FolderID, FormValid, RedValidCount, YellowValidCount, GreenValidCount,\n"
    "    AttachCount, Description, CryptoHex, CreateDate FROM Forms\n"
    "WHERE FormID=:FormID";
constexpr const char* kFormsInsert =
    "INSERT INTO Forms(FormID, ApplSeqNo, FormTyp, UID, PersNamLegal, PersNamQual, ApplRecNo, CodePage,\n"
    "    Sender, FilLang, LastSaved, FolderID, FormValid, RedValidCount, YellowValidCount,\n"
    "    GreenValidCount, AttachCount, Description, CryptoHex, CreateDate)\n"
    "VALUES(:FormID, :ApplSeqNo, :FormTyp, :UID, :PersNamLegal, :PersNamQual, :ApplRecNo, :CodePage,\n"
    "    :Sender, :FilLang, :LastSaved, :FolderID, :FormValid, :RedValidCount, :YellowValidCount,\n"
    "    :GreenValidCount, :AttachCount, :Description, :CryptoHex, :CreateDate)";
constexpr const char* kFormsModify =
    "UPDATE Forms SET ApplSeqNo=:ApplSeqNo, FormTyp=:FormTyp, UID=:UID, PersNamLegal=:PersNamLegal,\n"
    "    PersNamQual=:PersNamQual, ApplRecNo=:ApplRecNo, CodePage=:CodePage, Sender=:Sender,\n"
    "    FilLang=:FilLang, LastSaved=:LastSaved, FolderID=:FolderID, FormValid=:FormValid,\n"
    "    RedValidCount=:RedValidCount, YellowValidCount=:YellowValidCount,\n"
    "    GreenValidCount=:GreenValidCount, AttachCount=:AttachCount, Description=:Description,\n"
    "    CryptoHex=:CryptoHex, CreateDate=:CreateDate\n"
    "WHERE FormID=:FormID";
constexpr const char* kFormsDelete = "DELETE FROM Forms WHERE FormID=:FormID";

// Only applications in state 'V' whose form carries the given hash match; FindImportedForm takes
// the first row.
constexpr const char* kFindImported =
    "SELECT *   FROM PatAppl  JOIN Forms ON Forms.ApplSeqNo = PatAppl.ApplSeqNo  WHERE    "
    "(CryptoHex = :CryptoHex) and PatAppl.AppStatus = 'V'";
constexpr const char* kStoredFilesOfForm = "SELECT * FROM DIRECTORY WHERE FORMID=:FormID";
// The form row goes only while its application still has the given state, so a form whose
// application a save has moved on keeps its row.
constexpr const char* kDeletePlaceholderForm =
    "DELETE FROM Forms WHERE (FormID=:FormID) AND (ApplSeqNo=:ApplSeqNo) AND EXISTS "
    "(SELECT 1 FROM PatAppl p WHERE (p.ApplSeqNo=:ApplSeqNo) AND (p.AppStatus=:AppStatus))";
constexpr const char* kDeletePlaceholderAppl =
    "DELETE FROM PatAppl WHERE (ApplSeqNo=:ApplSeqNo) AND (AppStatus=:AppStatus)";

// The program's file version followed directly by its build text.
std::string LicenceNumber() {
  std::string version, build, copyright;
  GetExeVersionInfo(version, build, copyright);
  return version + build;
}

// Walks the model tree depth-first. With documents set it takes the names of To3Document objects,
// otherwise those of To3FileEntity objects. Names are upper-cased, so "a.pdf" and "A.PDF" enter
// the set once. A null object ends that branch.
void CollectFileNames(const To3Object* object, bool documents, std::set<std::string>& names) {
  if (object == nullptr) return;
  std::string name;
  if (documents) {
    if (auto* document = dynamic_cast<const To3Document*>(object)) name = document->FileName();
  } else if (auto* entity = dynamic_cast<const To3FileEntity*>(object)) {
    name = entity->FileName();
  }
  if (!name.empty()) names.insert(UpperCase(name));
  for (const To3Object* child : object->Children()) CollectFileNames(child, documents, names);
}

}  // namespace

// ChangeFileExt replaces the program's extension, so a program "kuvo.exe" gives "kuvo_bo.xml";
// ExtractFileName leaves the bare name.
std::string ApplicationXmlName() { return ExtractFileName(ChangeFileExt(GetExeName(), "_bo.xml")); }

std::string RuleStateName(const std::string& language) {
  return ExtractFileName(ChangeFileExt(GetExeName(), "_" + language + ".bin"));
}

// The trailing delimiter is removed first, so "work/ABCDEFGHIJ/" yields "ABCDEFGHIJ", whose last
// eight characters give "CDEFGHIJ.zip"; a folder "W1" gives "W1.zip".
std::string PackageZipName(const std::string& workDir) {
  const std::string name = ExtractFileName(RemoveTrailingDelimiter(workDir));
  return (name.size() > 8 ? name.substr(name.size() - 8) : name) + ".zip";
}

TDataBaseClass::TDataBaseClass(TUser& user, TLocalDataSet* connection, TFQDataBase* database)
    : connection_(connection), database_(database) {
  user.SetCache("DirectClose", Variant(false));
  user.SetCache("CloseAction", Variant(false));
}

// The destructor frees the folder tree left by an open dialog and rolls back a running edit; an
// error in the rollback is logged and goes no further.
TDataBaseClass::~TDataBaseClass() {
  // A save-as dialog still open at logout leaves its folder tree here.
  delete FolderTree;
  try {
    if (connection_ != nullptr && connection_->InEdit()) connection_->RollbackEdit();
  } catch (...) {
    LogCurrentAppError("TDataBaseClass.Destroy");
  }
}

bool TDataBaseClass::Connect(TUser& /*user*/) {
  try {
    // A null connection counts as a failed connect, and so does any exception, which is logged.
    return connection_ != nullptr && connection_->Connect();
  } catch (...) {
    LogCurrentAppError("TDataBaseClass.Connect");
    return false;
  }
}

// A negative id from NextId is the generator's failure. Raising here stops the caller before it
// posts a row that has no key.
int32_t TDataBaseClass::NextKey(const std::string& table) {
  const int32_t id = connection_->NextId(table, "");
  if (id < 0) throw EDatabaseError("Cannot draw a new key from the generator GEN_" + table);
  return id;
}

std::unique_ptr<TFullQuery> TDataBaseClass::NewApplQuery(int32_t applSeqNo) {
  std::unique_ptr<TFullQuery> query = connection_->NewFullQuery();
  if (!query) throw EDatabaseError("Cannot make a query on the connection");
  query->SetSelectSQL(kApplSelect);
  query->SetInsertSQL(kApplInsert);
  query->SetModifySQL(kApplModify);
  query->SetDeleteSQL(kApplDelete);
  query->ParamByName("ApplSeqNo").SetAsInteger(applSeqNo);
  return query;
}

std::unique_ptr<TFullQuery> TDataBaseClass::NewFormsQuery(TUser& user) {
  std::unique_ptr<TFullQuery> query = connection_->NewFullQuery();
  if (!query) throw EDatabaseError("Cannot make a query on the connection");
  query->SetSelectSQL(kFormsSelect);
  query->SetInsertSQL(kFormsInsert);
  query->SetModifySQL(kFormsModify);
  query->SetDeleteSQL(kFormsDelete);
  // FormID is the session's current form. In CreateApplication it is still the previous form (or
  // -1), so the opened query serves only as the dataset that the new row is appended to.
  query->ParamByName("FormID").SetAsInteger(user.Options().FormID);
  return query;
}

// Without status the letter is '0'. Otherwise SaveType decides it, e.g. kSaveSubmit gives 'S'.
// kSavePlain and any unlisted type keep the option FormState.
char TDataBaseClass::StateLetter(bool withStatus, const TUser& user) const {
  if (!withStatus) return '0';
  switch (SaveType) {
    case kSaveDraft: return 'F';
    case kSaveTemplate:
    case kSaveNewForm: return 'T';
    case kSaveSignReady:
    case kSaveSubmit: return 'S';
    default: return user.Options().FormState;
  }
}

void TDataBaseClass::FillApplRecord(TFullQuery& query, const std::string& refNo, bool withStatus, TUser& user) {
  // written_state_ is kept for FillFormRecord, which must run after this call for the same save.
  written_state_ = StateLetter(withStatus, user);
  query.FieldByName("LicNo").SetAsString(LicenceNumber());
  query.FieldByName("InstTimeStmp").SetAsDateTime(std::floor(Now()));
  query.FieldByName("RefNo").SetAsString(refNo);
  query.FieldByName("AppStatus").SetAsString(std::string(1, written_state_));
  query.FieldByName("FormAppl").SetAsInteger(user.Options().Localize);
}

// Also sets LastSaved, which CreateApplication then takes as the stored and opened version.
void TDataBaseClass::FillFormRecord(TFullQuery& query, int32_t formId, TUser& user) {
  const TUserOptions& o = user.Options();
  query.FieldByName("FormID").SetAsInteger(formId);
  query.FieldByName("ApplSeqNo").SetAsInteger(ApplSeqNo);
  query.FieldByName("FormTyp").SetAsInteger(o.FormType);
  query.FieldByName("UID").SetAsInteger(o.UserParam);
  query.FieldByName("PersNamLegal").SetAsString(user.Application ? user.Application->FirstApplicant() : "");
  query.FieldByName("Sender").SetAsString(kFormsSender);
  query.FieldByName("FilLang").SetAsString(o.ProceedingsLanguage);
  LastSaved = Now();
  query.FieldByName("LastSaved").SetAsDateTime(LastSaved);
  query.FieldByName("FolderID").SetAsInteger(o.FolderID);
  const TValidationPages* pages = user.ValidationsManager ? user.ValidationsManager->Pages() : nullptr;
  // Without validation pages the four validation columns are left as they are; on an appended row
  // CreateApplication then gives RedValidCount 1.
  if (pages != nullptr && pages->Count() > 0) {
    query.FieldByName("FormValid").SetAsInteger(pages->WorstLevel());
    query.FieldByName("RedValidCount").SetAsInteger(pages->TotalCount(2));
    query.FieldByName("YellowValidCount").SetAsInteger(pages->TotalCount(1));
    query.FieldByName("GreenValidCount").SetAsInteger(pages->TotalCount(0));
  }
  query.FieldByName("AttachCount").SetAsInteger(CountAttachments(user));
  // Templates and new forms carry the template description, and so does a plain save of a form
  // whose state is 'T'.
  if (SaveType == kSaveTemplate || SaveType == kSaveNewForm || (SaveType == kSavePlain && o.FormState == 'T'))
    query.FieldByName("Description").SetAsString(o.TemplateDescription);
  // Only a form sent from an imported file carries that file's hash; the
  // file is a back-office name, opened only inside the exchange folder.
  query.FieldByName("CryptoHex").SetAsString(written_state_ == 'V' ? FileSHA1Hex(o.ExchangePath(o.IffFile)) : "");
  query.FieldByName("CreateDate").SetAsDateTime(Now());
}

// Nothing changes the option FormID until after the commit. A failure restores ApplSeqNo, logs any
// rollback error and raises EDatabaseError with the first error's message.
void TDataBaseClass::CreateApplication(const std::string& refNo, TUser& user, bool withStatus) {
  const int32_t oldSeqNo = ApplSeqNo;
  int32_t formId = -1;
  try {
    connection_->StartEdit();
    std::unique_ptr<TFullQuery> appl = NewApplQuery(ApplSeqNo);
    appl->Open();
    ApplSeqNo = NextKey("PatAppl");
    appl->Append();
    appl->FieldByName("ApplSeqNo").SetAsInteger(ApplSeqNo);
    FillApplRecord(*appl, refNo, withStatus, user);
    appl->Post();
    std::unique_ptr<TFullQuery> forms = NewFormsQuery(user);
    forms->Open();
    formId = NextKey("Forms");
    forms->Append();
    FillFormRecord(*forms, formId, user);
    // A new form without validation pages starts with one red count.
    if (forms->FieldByName("RedValidCount").IsNull()) forms->FieldByName("RedValidCount").SetAsInteger(1);
    forms->Post();
    connection_->CommitEdit();
    // The stored and opened versions are the LastSaved just committed. The reopen count recorded
    // with them tells UpdateApplication whether its lock may have lapsed since.
    stored_version_ = opened_version_ = LastSaved;
    version_reopens_ = connection_->Reopens();
  } catch (...) {
    const std::string message = CurrentExceptionMessage();
    ApplSeqNo = oldSeqNo;
    try {
      connection_->RollbackEdit();
    } catch (...) {
      LogCurrentAppError("TDataBaseClass.CreateApplication");
    }
    throw EDatabaseError(message);
  }
  // Releasing and taking a lock commit the edit, so they follow the commit.
  TUserOptions& o = user.Options();
  // A previous form's lock is released only when there was a form, that is when FormID >= 0.
  if (o.FormID >= 0) user.UnlockForm(o.FormID);
  o.FormID = formId;
  user.LockForm(formId, o.FormType, kEditDraftOperation, o.ReferenceNumber);
}

// Starts no transaction of its own: it writes in the caller's edit. A missing Forms row raises
// after PatAppl was already posted, which leaves that row to the caller's rollback.
int32_t TDataBaseClass::UpdateApplication(TUser& user) {
  const TUserOptions& o = user.Options();
  std::unique_ptr<TFullQuery> appl = NewApplQuery(ApplSeqNo);
  appl->Open();
  if (appl->IsEmpty()) throw EDatabaseError("The application " + std::to_string(ApplSeqNo) + " is not stored");
  appl->Edit();
  FillApplRecord(*appl, o.ReferenceNumber, true, user);
  appl->Post();
  std::unique_ptr<TFullQuery> forms = NewFormsQuery(user);
  forms->Open();
  if (forms->IsEmpty()) throw EDatabaseError("The form " + std::to_string(o.FormID) + " is not stored");
  // The lock proved in this edit says no one else saves from here on. The
  // attachment that held it since the session last saw its version says
  // no one did before; after a reopen the row says whether someone did
  // while this session's lock had lapsed.
  if (connection_->Reopens() != version_reopens_) {
    const TField& version = forms->FieldByName("LastSaved");
    std::string replaced;
    if (JudgeVersion(user, true, version.IsNull() ? 0 : version.AsDateTime(),
                     [&] { return ReadSavedFrom(o.FormID, nullptr); }, false, &replaced) == TStoredVersion::kReplaced)
      throw EStoredVersionReplaced(replaced);
  }
  forms->Edit();
  FillFormRecord(*forms, o.FormID, user);
  forms->Post();
  // SavedFrom records the version this session opened, so a session whose save had an unknown
  // outcome can tell later whether that save was stored before another one replaced it.
  if (HasSavedFrom()) {
    std::unique_ptr<TLocalQuery> query = connection_->NewLocalQuery();
    query->SetSQLText("UPDATE Forms SET SavedFrom = :SavedFrom WHERE FormID = :FormID");
    if (opened_version_) query->ParamByName("SavedFrom").SetAsDateTime(*opened_version_);
    query->ParamByName("FormID").SetAsInteger(o.FormID);
    query->ExecSQL();
  }
  return o.FormID;
}

// Both passes feed one set, so a name used by both a file entity and a document counts once. For
// example, "x.pdf" as an entity and "X.PDF" as a document give a count of 1.
int32_t TDataBaseClass::CountAttachments(TUser& user) {
  std::set<std::string> names;
  CollectFileNames(user.Application.get(), false, names);
  CollectFileNames(user.Application.get(), true, names);
  return static_cast<int32_t>(names.size());
}

int32_t TDataBaseClass::FindImportedForm(const std::string& fileName) {
  // ApplSeqNo is reset first, so a file without a match, or with an empty hash, leaves it -1 and
  // returns -1.
  ApplSeqNo = -1;
  const std::string hash = FileSHA1Hex(fileName);
  if (hash.empty()) return -1;
  std::unique_ptr<TLocalQuery> query = connection_->NewLocalQuery();
  query->SetSQLText(kFindImported);
  query->ParamByName("CryptoHex").SetAsString(hash);
  query->Open();
  if (query->Eof()) return -1;
  // Both tables have ApplSeqNo; the first is PatAppl's.
  ApplSeqNo = query->FieldByName("ApplSeqNo").AsInteger();
  return query->FieldByName("FormID").AsInteger();
}

// A session with a store refusal only logs it through SessionMayStore and deletes nothing.
void TDataBaseClass::DeleteUnusedApplication(TUser& user) {
  constexpr const char* kWhere = "TDataBaseClass.DeleteUnusedApplication";
  if (!user.StoreRefusal().empty()) {
    user.SessionMayStore(kWhere, false);  // the log line
    return;
  }
  const int32_t formId = user.Options().FormID;
  // own is true when no edit was running; only then does this method commit, or roll back on
  // failure, before rethrowing.
  const bool own = !connection_->InEdit();
  try {
    connection_->StartEdit();
    std::unique_ptr<TLocalQuery> query = connection_->NewLocalQuery();
    query->SetSQLText(kStoredFilesOfForm);
    query->ParamByName("FormID").SetAsInteger(formId);
    query->Open();
    // Any DIRECTORY row of the form means the form has stored files, which keeps both rows.
    const bool hasFiles = !query->Eof();
    query->Close();
    // The lock is proved inside the deletion's transaction.
    if (!hasFiles && user.SessionMayStore(kWhere)) {
      // The form row goes first because its statement checks the application's state through the
      // PatAppl row, which must still exist. kDeletePlaceholderAppl has no FormID parameter, so
      // FindParam guards that binding.
      for (const char* sql : {kDeletePlaceholderForm, kDeletePlaceholderAppl}) {
        query->SetSQLText(sql);
        if (query->FindParam("FormID") != nullptr) query->ParamByName("FormID").SetAsInteger(formId);
        query->ParamByName("ApplSeqNo").SetAsInteger(ApplSeqNo);
        query->ParamByName("AppStatus").SetAsString("0");
        query->ExecSQL();
      }
    }
    if (own) connection_->CommitEdit();
  } catch (...) {
    if (own) EndOwnEdit(true, false);
    throw;
  }
}

// Ends an edit only for its owner. A failing commit or rollback is logged under SaveForm's name
// and never thrown, so callers can use it inside their own error handling.
void TDataBaseClass::EndOwnEdit(bool own, bool commit) noexcept {
  if (!own) return;
  try {
    if (commit)
      connection_->CommitEdit();
    else
      connection_->RollbackEdit();
  } catch (...) {
    LogCurrentAppError("TDataBaseClass.SaveForm");
  }
}

}  // namespace kuvo
