/*
 * Registers the internal-notes form's handlers under their client event names and passes each
 * event to the calling session's notes manager. ManagerOf turns the generic server user into the
 * application session and takes its IntNotesManager, and a missing manager ends each handler that
 * looks one up without any effect. OnShow sets up the window: its dock width, the grid's
 * double-click wired to a per-session row handler, and the locked state taken from the
 * application's read-only flag. It then resets the selection to the first row and redraws the
 * list. Edits are stored on close, on hide and on each field's exit.
 */
#include "FormIntNotes.h"

#include "FormIntNotesManager.h"
#include "InputValues.h"
#include "StrUtils.h"
#include "User.h"
#include "o3Application.h"

namespace kuvo {

namespace {

// The dynamic_cast gives null for a server user that is not a TUser, so such a caller is treated
// like a session without a manager.
TFormIntNotesManager* ManagerOf(TServerUser& user) {
  auto* session = dynamic_cast<TUser*>(&user);
  return session ? session->IntNotesManager.get() : nullptr;
}

// Create and destroy need no work, but registering this no-op still gives those two event names a
// handler.
void Nothing(TServerUser&) {}

}  // namespace

TFormIntNotes::TFormIntNotes() {
  RegisterHandler("FormIntNotes_OnShow", &TFormIntNotes::OnShow);
  RegisterHandler("FormIntNotes_OnClose", &TFormIntNotes::OnClose);
  RegisterHandler("FormIntNotes_OnHide", &TFormIntNotes::OnHide);
  RegisterHandler("FormIntNotes_OnCreate", &Nothing);
  RegisterHandler("FormIntNotes_OnDestroy", &Nothing);
  // The three edit fields share one exit handler, which stores the selected note's fields and
  // redraws, so a changed subject or author shows in the list at once.
  for (const char* exit : {"FormIntNotes_edtIntNoteAuthor_OnExit", "FormIntNotes_edtIntNoteSubject_OnExit",
                           "FormIntNotes_memIntNoteRem_OnExit"})
    RegisterHandler(exit, &TFormIntNotes::OnEditExit);
  RegisterHandler("FormIntNotes_clcnIntNotes_OnCollButtonClick", &TFormIntNotes::OnCollButtonClick);
  RegisterHandler("FormIntNotes_clcnIntNotes_OnNewClick", &TFormIntNotes::OnNewClick);
  RegisterHandler("FormIntNotes_clcnIntNotes_OnDeleteClick", &TFormIntNotes::OnDeleteClick);
  // The answer of the delete confirmation dialog arrives under this second event name, which is
  // apart from the click that opens the dialog.
  RegisterHandler("FormIntNotes_clcnIntNotes_OnDeleteClick1", &TFormIntNotes::OnDeleteAnswer);
}

void TFormIntNotes::OnShow(TServerUser& user) {
  TFormIntNotesManager* manager = ManagerOf(user);
  if (!manager || !manager->Session()) return;
  // Nothing is set up on the client when the manager has no session.
  user.SetOutput("FormIntNotes.DockWidth", Variant(int32_t{550}));
  // The handler looks the manager up on every click, so it never outlives it.
  user.UnregisterHandler(kNotesRowClickEvent);
  user.RegisterHandler(kNotesRowClickEvent, &TFormIntNotes::OnRowClick);
  user.SetOutputStr("FormIntNotes.clcnIntNotesDrawGrid.OnDLClick", kNotesRowClickEvent);
  const To3Application* application = manager->Session()->Application.get();
  // A missing application counts as editable, and read-only locks both the list and the edit
  // panel.
  const bool readOnly = application && application->ReadOnly();
  user.SetOutput("clcnIntNotes.LockedEdit", Variant(readOnly));
  user.SetOutput("pnlIntNotes.LockedEdit", Variant(readOnly));
  manager->MarkVisible(true);
  // The manager's selected row and the grid's _Row are both set to 0, so the next store or delete
  // acts on the row the client shows as selected.
  manager->SetSelectedRow(0);
  manager->RefreshGrid();
  user.SetOutput("FormIntNotes.clcnIntNotesDrawGrid._Row", Variant(int32_t{0}));
}

void TFormIntNotes::OnClose(TServerUser& user) {
  TFormIntNotesManager* manager = ManagerOf(user);
  if (!manager) return;
  manager->StoreEdits();
  manager->MarkVisible(false);
}

void TFormIntNotes::OnHide(TServerUser& user) {
  if (TFormIntNotesManager* manager = ManagerOf(user)) manager->StoreEdits();
}

void TFormIntNotes::OnEditExit(TServerUser& user) {
  TFormIntNotesManager* manager = ManagerOf(user);
  if (!manager) return;
  manager->StoreEdits();
  manager->RefreshGrid();
}

void TFormIntNotes::OnCollButtonClick(TServerUser& user) {
  // Without a FunctionName input the click is ignored and nothing is dispatched.
  if (!InputHasAll(user, {"FunctionName"})) return;
  std::string function = user.GetInputStr("FunctionName");
  if (SameText(function, "New")) {
    OnNewClick(user);
  } else if (SameText(function, "Delete")) {
    OnDeleteClick(user);
  }
}

void TFormIntNotes::OnNewClick(TServerUser& user) {
  if (TFormIntNotesManager* manager = ManagerOf(user)) manager->NewNote();
}

void TFormIntNotes::OnDeleteClick(TServerUser& user) {
  if (TFormIntNotesManager* manager = ManagerOf(user)) manager->AskDelete();
}

void TFormIntNotes::OnDeleteAnswer(TServerUser& user) {
  if (TFormIntNotesManager* manager = ManagerOf(user)) manager->DeleteAnswered();
}

void TFormIntNotes::OnRowClick(TServerUser& user) {
  if (TFormIntNotesManager* manager = ManagerOf(user)) manager->RowClick();
}

}  // namespace kuvo
