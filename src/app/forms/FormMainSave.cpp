// The main window's save chain and close query.
//
// A save is a chain of client round trips, each coming back as
// "FormMain_OnSaveFormAction"; the step to run next is the session's Cache
// "NextStep". The chain owns the save's "Edit" transaction: it starts it
// before SaveForm (which then leaves commit and rollback to the chain),
// commits after a stored save and rolls back every other outcome before the
// reply goes out, so no transaction (and no lock row written in one) waits
// for the client. A save that ended with the warning is stored again, in a
// transaction of its own, when the user answers the box with "Yes". The
// server refuses the saves the window greys out, whatever the client sends.
//
// REQUIRES: the session lock held (every handler runs inside its session's
// event).
#include <optional>
#include <stdexcept>

#include "AppIds.h"
#include "AppLog.h"
#include "DataBaseClass.h"
#include "DatabaseError.h"
#include "DatabaseWatch.h"
#include "FormMain.h"
#include "FormMainSupport.h"
#include "FolderTree.h"
#include "LocalDataSet.h"
#include "StrUtils.h"
#include "User.h"
#include "ValidationsManager.h"
#include "o3Application.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

constexpr const char* kSaveEvent = "FormMain_OnSaveFormAction";
constexpr const char* kSaveWhere = "TFormMain.FormMain_OnSaveFormAction";
constexpr const char* kCloseWhere = "TFormMain.FormMain_OnCloseQuery_2";
constexpr const char* kNextStep = "NextStep";
constexpr const char* kAsTemplate = "SaveFormAsTemplate";
constexpr const char* kDirectClose = "DirectClose";
constexpr const char* kCloseAction = "CloseAction";
// Set while the close query's dialog is open: its answer is taken once.
constexpr const char* kCloseQueryOpen = "CloseQueryOpen";
// The warning step: the save waits for the user's answer.
constexpr int32_t kWarningStep = 4;
// The step after the save was kept (its commit sent in an earlier one).
constexpr int32_t kAfterSaveStep = 5;
// Set while a warned save waits for the answer: only that answer stores.
constexpr const char* kWarnedSave = "WarnedSave";

struct TSaveSender {
  const char* sender;
  uint8_t type;
};

constexpr TSaveSender kSaveSenders[] = {
    {"mniSaveAsDraft", kSaveDraft}, {"mniSaveAsTemplate", kSaveTemplate}, {"mniRSign", kSaveSignReady},
    {"btnSubmit", kSaveSubmit},     {"mniSign", kSaveSubmit},             {"mniNewForm", kSaveNewForm},
    {"mniSave", kSavePlain},        {"btnMainSave", kSavePlain},
};

// The Cache value as an integer; fallback when it is missing or no number.
int32_t CacheInt(TUser& session, const char* name, int32_t fallback) {
  const Variant value = session.GetCache(name);
  if (value.IsEmpty() || value.IsNull()) return fallback;
  try {
    return value.TryToInteger().value_or(fallback);
  } catch (...) {
    return fallback;
  }
}

bool IsSignSave(uint8_t type) { return type == kSaveSignReady || type == kSaveSubmit; }

TDataBaseClass& Storage(TUser& session) {
  if (!session.DataBaseClass) throw std::runtime_error("The application has no storage.");
  return *session.DataBaseClass;
}

TLocalDataSet* Connection(TUser& session) {
  return session.DataBaseClass ? session.DataBaseClass->Connection() : nullptr;
}

bool ReadOnlyApplication(const TUser& session) { return session.Application && session.Application->ReadOnly(); }

// The worst level of the validation pages; 0 without pages.
int WorstValidationLevel(TUser& session) {
  To3ValidationsManager* manager = session.ValidationsManager.get();
  return manager && manager->Pages() ? manager->Pages()->WorstLevel() : 0;
}

// The window's sign commands are enabled exactly when this holds.
bool MaySign(TUser& session) {
  const TUserOptions& o = session.Options();
  return o.FormState == 'F' && WorstValidationLevel(session) <= 1 && session.Application &&
         !ReadOnlyApplication(session) && o.AccessRights == "si";
}

// Why the window would not offer this save; "" when it would.
std::string SaveRefusal(TUser& session, uint8_t type) {
  const char state = session.Options().FormState;
  if (!session.Application) return "no application is open";
  if (std::string refusal = session.StoreRefusal(); !refusal.empty()) return refusal;
  if (ReadOnlyApplication(session)) return "the application is read-only";
  if (type == kSaveNewForm && state != 'T') return std::string("a new-form save in state ") + state;
  if (type == kSavePlain && state == 'C') return "a sent application is not saved";
  if (type == kSaveDraft && state != 'F') return std::string("a draft save in state ") + state;
  if (IsSignSave(type) && !MaySign(session)) return "the application may not be signed";
  return "";
}

// A template's plain save or "Save and exit": stored as a template save, in
// the templates root when its folder was the default one below it.
void MarkTemplateSave(TUser& session) {
  TUserOptions& o = session.Options();
  if (o.FormState != 'T') return;
  session.SetCache(kAsTemplate, Variant(std::string("True")));
  if (o.FolderID == 50003) o.FolderID = kTemplatesFolderID;
}

// A save whose warning is still unanswered is dropped: a late answer
// stores nothing.
void DropPendingWarning(TUser& session) {
  if (CacheInt(session, kNextStep, -1) == kWarningStep) session.SetCache(kNextStep, Variant());
  session.SetCache(kWarnedSave, Variant(false));
}

void ShowSaveForm(TUser& session) {
  session.SetOutput("Client._CreateFormModal",
                    Variant::Array({Variant(std::string("FrmSaveAs")), Variant(std::string("FormSaveAs"))}));
  session.SetOutputStr("FormSaveAs._ShowModal", kSaveEvent);
}

// The chain ended: a replayed or late answer finds no step to run.
void EndSaveChain(TUser& session) {
  session.SetCache(kNextStep, Variant());
  session.SetCache(kWarnedSave, Variant(false));
}

// The save in the chain's own transaction: committed when stored, rolled
// back otherwise, before the reply goes out. A save that found the
// connection lost before its commit was sent (after a restart of the
// database server, the first access finds the loss) runs again once on a
// new connection.
TSaveOutcome RunSave(TUser& session, std::string& error, bool outputAccepted) {
  TDataBaseClass& storage = Storage(session);
  TLocalDataSet& connection = *storage.Connection();
  const TDataBaseClass::TSaveMark mark = storage.MarkSave();
  for (bool again = false;; again = true) {
    try {
      connection.StartEdit();
    } catch (const EDatabaseError&) {
      if (again || !storage.MayRunAgain(mark)) throw;
      continue;
    }
    const TSaveOutcome outcome = storage.SaveForm(session, error, outputAccepted);
    if (outcome != TSaveOutcome::kSaved) connection.RollbackEdit();
    if (outcome == TSaveOutcome::kSaved || again || !storage.MayRunAgain(mark)) return outcome;
  }
}

// The box of a save step that failed with e: a call that the stop ended
// (or refused) in a step before the save was kept, with no commit sent in
// that step (commits: those sent before it), left the stored version as it
// was (a commit the stop cut says "not known" instead), and the user is told.
std::string SaveFailureText(TUser& session, const std::exception& e, int32_t step, uint64_t commits) {
  const std::string_view what = e.what();
  const bool stopped = what == kDatabaseStopEndedMessage || what == kDatabaseStoppingMessage;
  if (stopped && step >= 0 && step < kAfterSaveStep && session.DataBaseClass &&
      session.DataBaseClass->CommitsSent() == commits)
    return session.DictionaryWord(kSaveStoppedKey, kSaveStoppedText);
  return std::string(what);
}

void QueueSaveCallback(TUser& session, int32_t next) {
  session.SetCache(kNextStep, Variant(next));
  session.SetOutputStr("Client._Callback", kSaveEvent);
}

// Commits the chain's transaction and finishes the save (relock, state
// letter, the client's message); then step 5.
void KeepSave(TUser& session) {
  TDataBaseClass& storage = Storage(session);
  storage.CommitSave(session);
  storage.FinishSave(session);
  QueueSaveCallback(session, kAfterSaveStep);
}

void StepStart(TUser& session) {
  TDataBaseClass& storage = Storage(session);
  TUserOptions& o = session.Options();
  if (IsSignSave(storage.SaveType)) session.Application->SetDraftMode(false);
  o.PreviousReferenceNumber = o.ReferenceNumber;
  if (storage.SaveType >= kSaveSignReady) {
    session.SetCache(kNextStep, Variant(int32_t{2}));
    session.SetOutput("Client._Callback", Variant::Array({Variant(std::string(kSaveEvent))}));
    return;
  }
  session.SetCache("FormType", Variant(int32_t{storage.SaveType}));
  session.SetCache(kNextStep, Variant(int32_t{1}));
  ShowSaveForm(session);
}

void StepCollect(TUser& session) {
  TFormMain::ReattachActivePage(session);
  session.SetCache(kNextStep, Variant(int32_t{3}));
  session.RequestGUIValues(session.Application ? session.Application->ActivePage() : nullptr, kSaveEvent);
}

void StepDialogClosed(TUser& session) {
  session.SetOutputStr("FormSaveAs._Free", "");
  session.DispatchEvent("FormSaveAs_OnDone");
  if (InputModalResult(session) != 1) {
    EndSaveChain(session);
    session.SetOutput("FormMain.Enabled", Variant(true));
    if (CacheInt(session, "FormType", -1) == kSaveTemplate) session.Options().TemplateDescription.clear();
    session.SetCache(kDirectClose, Variant(false));
    session.SetCache(kCloseAction, Variant(false));
    session.SetOutput("CanClose", Variant(false));
    return;
  }
  TUserOptions& o = session.Options();
  o.FolderID = StrToIntDef(o.SaveAsFolderID, 0);
  session.SetCache(kNextStep, Variant(int32_t{2}));
  StepCollect(session);
}

void StepStore(TUser& session) {
  TDataBaseClass& storage = Storage(session);
  TUserOptions& o = session.Options();
  if (session.GetCache(kAsTemplate).ToText() == "True") storage.SaveType = kSaveTemplate;
  if (TFormMain::RefuseSave(session)) return;
  TLocalDataSet& connection = *storage.Connection();
  if (storage.SaveType < kSaveSignReady && o.ReferenceNumber != o.PreviousReferenceNumber &&
      connection.InEdit()) {
    connection.CommitEdit();
  }
  std::string error;
  const TSaveOutcome outcome = RunSave(session, error, false);
  if (outcome == TSaveOutcome::kSaved) {
    KeepSave(session);
    return;
  }
  session.SetCache(kNextStep, Variant(kWarningStep));
  if (outcome == TSaveOutcome::kFailed || IsSignSave(storage.SaveType)) {
    if (error.empty()) error = "The application could not be saved.";
    throw std::runtime_error(error);
  }
  session.SetCache(kWarnedSave, Variant(true));
  session.SetOutput("Client._ShowMessage",
                    Variant::Array({Variant(std::string("Warning")),
                                    Variant(error + "\r\n" + "Você ainda deseja salvar essa petição? "),
                                    Variant(std::string("0")), Variant(std::string("&Yes,&No")),
                                    Variant(std::string(kSaveEvent))}));
}

void StepWarningAnswered(TUser& session) {
  // A replayed answer after the save was kept or dropped finds nothing to keep.
  if (!Connection(session) || !session.GetCacheBool(kWarnedSave)) {
    LogAppError(kSaveWhere, "The answer to the save's warning came without a pending save.");
    EndSaveChain(session);
    return;
  }
  session.SetCache(kWarnedSave, Variant(false));
  if (InputModalResult(session) != 0) {
    TFormMain::AbortSave(session);
    return;
  }
  // "Yes": the save runs again and is kept without the output documents
  // (it proves the lock again: the warning held nothing meanwhile).
  if (TFormMain::RefuseSave(session)) return;
  std::string error;
  if (RunSave(session, error, true) != TSaveOutcome::kSaved) {
    if (error.empty()) error = "The application could not be saved.";
    throw std::runtime_error(error);
  }
  KeepSave(session);
}

void StepAfterSave(TUser& session) {
  EndSaveChain(session);
  TDataBaseClass& storage = Storage(session);
  TFormMain::RefreshHeader(session);
  if (session.ValidationsManager && session.ValidationsManager->Pages()) session.ValidationsManager->UpdateCounters();
  const bool sign = IsSignSave(storage.SaveType);
  if (sign) session.SetCache(kDirectClose, Variant(true));
  if (session.GetCacheBool(kCloseAction) || sign) session.SetOutputStr("FormMain._Close", "");
  // The close it was asked for is done: the next save closes nothing.
  session.SetCache(kCloseAction, Variant(false));
  if (storage.SaveType == kSaveNewForm) {
    session.SetCache(kNextStep, Variant(int32_t{6}));
    session.SetCache("FormType", Variant(int32_t{3}));
    ShowSaveForm(session);
  }
  if (session.Application) session.Application->SetModified(false);
  session.RulesChanged = false;
}

void StepNewForm(TUser& session) {
  EndSaveChain(session);
  session.SetOutputStr("FormSaveAs._Free", "");
  if (InputModalResult(session) != 1) return;
  TDataBaseClass& storage = Storage(session);
  TUserOptions& o = session.Options();
  o.FolderID = StrToIntDef(o.SaveAsFolderID, 0);
  storage.SaveType = kSaveDraft;
  storage.CreateApplication(o.ReferenceNumber, session, false);
  o.FormState = 'F';
  TFormMain::RefreshHeader(session);
}

void RunSaveStep(TUser& session, int32_t step) {
  switch (step) {
    case 0: StepStart(session); break;
    case 1: StepDialogClosed(session); break;
    case 2: StepCollect(session); break;
    case 3: StepStore(session); break;
    case 4: StepWarningAnswered(session); break;
    case kAfterSaveStep: StepAfterSave(session); break;
    case 6: StepNewForm(session); break;
    default: break;
  }
}

// The close query's "Save and exit" or "Move to Ready to Sign and exit".
void SaveAndClose(TUser& session, uint8_t type) {
  session.SetOutput("FormMain.Enabled", Variant(false));
  Storage(session).SaveType = type;
  MarkTemplateSave(session);
  session.SetCache(kNextStep, Variant(int32_t{0}));
  TFormMain::FormMain_OnSaveFormAction(session);
}

// "Exit without saving": the placeholder of a never-saved application goes.
void ExitWithoutSaving(TUser& session) {
  TUserOptions& o = session.Options();
  session.SetCache(kCloseAction, Variant(false));
  // Only the holder of a never-saved form removes it (the deletion proves
  // the lock); a session that may not store leaves without a word.
  if (TLocalDataSet* connection = Connection(session); connection && session.StoreRefusal().empty()) {
    connection->StartEdit();
    try {
      session.DataBaseClass->DeleteUnusedApplication(session);
      connection->CommitEdit();
    } catch (...) {
      LogCurrentAppError(kCloseWhere);
      connection->RollbackEdit();
    }
  }
  session.UnlockForm(o.FormID);
  session.SetOutput("Client._Message",
                    Variant::Array({Variant(std::string()), Variant(o.UserParam), Variant(o.LocalParentID),
                                    Variant(o.Localize * 100 + 3), Variant(std::string()), Variant(int32_t{3})}));
  session.SetOutputStr("FormMain._Close", "");
}

}  // namespace

std::optional<int32_t> InputModalResult(TServerUser& user) {
  const Variant value = user.GetInput("ModalResult");
  if (value.IsEmpty() || value.IsNull()) return std::nullopt;
  try {
    return value.TryToInteger();
  } catch (...) {
    return std::nullopt;
  }
}

bool TFormMain::RefuseSave(TUser& session) {
  const uint8_t type = session.DataBaseClass ? session.DataBaseClass->SaveType : kSaveDraft;
  const std::string refusal = session.DataBaseClass ? SaveRefusal(session, type) : "the application has no storage";
  if (refusal.empty()) return false;
  LogAppError(kSaveWhere, "Save of type " + std::to_string(type) + " refused: " + refusal + ".");
  AbortSave(session);
  // The window offers no other refused save: only these reach a user.
  if (!session.StoreRefusal().empty()) session.TellStoreRefused();
  return true;
}

void TFormMain::FormMain_mniSave_OnClick(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  if (!session->DataBaseClass) {
    // A login refused before its storage was made (no memory for its
    // connection) says so again rather than nothing.
    if (!session->StoreRefusal().empty()) session->TellStoreRefused();
    return;
  }
  DropPendingWarning(*session);
  session->SetCache(kAsTemplate, Variant(std::string()));
  // A save of its own closes no window, whatever a close query left behind.
  session->SetCache(kCloseAction, Variant(false));
  const std::string sender = session->GetInputStr("Sender");
  for (const TSaveSender& row : kSaveSenders) {
    if (!SameText(row.sender, sender)) continue;
    session->DataBaseClass->SaveType = row.type;
    if (row.type == kSavePlain) MarkTemplateSave(*session);
    break;
  }
  session->SetCache(kNextStep, Variant(int32_t{0}));
  FormMain_OnSaveFormAction(*session);
}

void TFormMain::FormMain_OnSaveFormAction(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const int32_t step = CacheInt(*session, kNextStep, -1);
  const uint64_t commits = session->DataBaseClass ? session->DataBaseClass->CommitsSent() : 0;
  try {
    if (step == 0) {
      // A refusal restores the reference number from here.
      session->Options().PreviousReferenceNumber = session->Options().ReferenceNumber;
      if (RefuseSave(*session)) return;
    }
    RunSaveStep(*session, step);
  } catch (const std::exception& e) {
    LogAppError(kSaveWhere, e.what());
    const std::string text = SaveFailureText(*session, e, step, commits);
    AbortSave(*session);
    if (!text.empty())
      session->SetOutput("Client._ShowMessage",
                         Variant::Array({Variant(std::string("Error")), Variant(text),
                                         Variant(std::string("1")), Variant(std::string("&OK")),
                                         Variant(std::string())}));
  }
}

void TFormMain::AbortSave(TUser& session) {
  TUserOptions& o = session.Options();
  EndSaveChain(session);
  if (TLocalDataSet* edit = Connection(session)) edit->RollbackEdit();
  // Only a lock this session holds is written again: a session that opened
  // the form read-only must not take it over when the holder has left.
  // A connection lost on the way (the database did not answer) left the
  // lock row as it was; the retake after the event proves it once the
  // database answers again, and a failed write here, or one the database
  // did not answer (busy, timed out), is no lost lock.
  TLocalDataSet* connection = Connection(session);
  if (session.HoldsFormLock(o.FormID) && !(connection && connection->Lost()) &&
      !session.LockForm(o.FormID, o.FormType, kEditDraftOperation, "") && !session.LockUnanswered())
    session.FormLockLost(o.FormID);
  session.SetCache(kDirectClose, Variant(false));
  session.SetCache(kCloseAction, Variant(false));
  session.SetOutput("CanClose", Variant(false));
  session.SetOutput("FormMain.Enabled", Variant(true));
  o.ReferenceNumber = o.PreviousReferenceNumber;
  if (session.Application) session.Application->SetDraftMode(o.FormState == 'F');
}

// ---- close query ----------------------------------------------------------------------------------

void TFormMain::FormMain_mniClose_OnClick(TServerUser& user) { user.SetOutputStr("FormMain._Close", ""); }

void TFormMain::FormMain_OnCloseQuery(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session || session->GetCacheBool(kDirectClose)) return;
  session->SetOutput("CanClose", Variant(false));
  session->SetOutput("pnlMain._SetFocus", Variant(true));
  session->SetOutputStr("Client._Callback", "FormMain_OnCloseQuery_1");
}

void TFormMain::FormMain_OnCloseQuery_1(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  const TUserOptions& o = session->Options();
  session->SetCache(kCloseAction, Variant(true));
  session->SetCache(kCloseQueryOpen, Variant(true));
  session->SetOutput("Client._CreateFormModal",
                     Variant::Array({Variant(std::string("FrmClose")), Variant(std::string("FormClose"))}));
  const bool readOnly = session->SessionReadOnly();
  const bool sent = o.FormState == 'C';
  session->SetOutput("FormClose.rbnSubmit.Enabled",
                     Variant(WorstValidationLevel(*session) < 2 && !sent && o.FormState != 'T' && !readOnly &&
                             o.AccessRights == "si"));
  const bool changed = session->RulesChanged && !sent && !readOnly;
  session->SetOutput("FormClose.rbnNotSave.Checked", Variant(!changed));
  session->SetOutput("FormClose.rbnSave.Enabled", Variant(!sent && !readOnly));
  session->SetOutput("FormClose.rbnSave.Checked", Variant(changed));
  session->SetOutputStr("FormClose._ShowModal", "FormMain_OnCloseQuery_2");
}

void TFormMain::FormMain_OnCloseQuery_2(TServerUser& user) {
  TUser* session = AsUser(user);
  if (!session) return;
  // One answer per dialog: a replayed or unasked answer does nothing.
  if (!session->GetCacheBool(kCloseQueryOpen)) {
    LogAppError("TFormMain.FormMain_OnCloseQuery_2", "An answer came without an open close dialog.");
    return;
  }
  session->SetCache(kCloseQueryOpen, Variant(false));
  session->SetOutput("FormMain.Enabled", Variant(true));
  if (InputModalResult(*session) == 1) {
    DropPendingWarning(*session);
    session->SetCache(kAsTemplate, Variant(std::string()));
    session->SetCache(kDirectClose, Variant(true));
    session->SetOutput("CanClose", Variant(true));
    const bool save = session->GetInputBool("FormClose.rbnSave.Checked");
    const bool submit = session->GetInputBool("FormClose.rbnSubmit.Checked");
    if ((save || submit) && session->DataBaseClass)
      SaveAndClose(*session, save ? kSavePlain : kSaveSignReady);
    else
      ExitWithoutSaving(*session);
  } else {
    session->SetCache(kCloseAction, Variant(false));
  }
  session->SetOutputStr("FormClose._Free", "");
}

}  // namespace kuvo
