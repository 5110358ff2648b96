/*
 * Keeps the application's notes object, lists its notes in the window's one-column grid through a
 * session data list, and applies the window's edits, new notes and deletions to the model. The
 * manager watches the To3Notes object, so its pointer empties if that object is freed first. It
 * finds the object on construction, making a "Notes" child of the application when there is none,
 * and finds it again on LoadFromApplication. Grid rows index the To3Note children in their order;
 * RowClick sets selected_row_, which StoreEdits and DeleteAnswered then use. Every change passes
 * CanEdit, and a deletion is two events: AskDelete opens a Yes/No dialog whose answer comes back
 * to DeleteAnswered.
 */
#include "FormIntNotesManager.h"

#include "InputValues.h"
#include "ShortDate.h"
#include "StrUtils.h"
#include "User.h"
#include "o3Application.h"
#include "o3Classes.h"
#include "o3Pages.h"

namespace kuvo {

namespace {

// The colour value GetCell gives every cell; it is passed through unchanged.
constexpr int32_t kClWindow = -16777211;
constexpr const char* kDeleteAnswerEvent = "FormIntNotes_clcnIntNotes_OnDeleteClick1";

// Prefixes the grid's name, so GridEntry("._Row") is that name followed by "._Row".
std::string GridEntry(const char* property) { return std::string(kNotesGridName) + property; }

// A new object of the registered class className, named name, as the last
// child of parent (which owns it); nullptr when the registry makes no object
// of class cls under that name.
To3Object* AppendRegistered(std::string_view className, const TClassInfo& cls, std::string_view name,
                            To3Object& parent) {
  std::unique_ptr<To3Object> made = CreateObjectByClassName(className);
  // An object of another class is freed here by the unique_ptr, and the caller gets null.
  if (!made || !made->InheritsFrom(cls)) return nullptr;
  made->SetName(name);
  made->SetParent(&parent);
  return made.release();  // listed in parent's children: parent owns it
}

}  // namespace

To3Notes* FindNotesObject(To3Object* start) {
  if (!start) return nullptr;
  return static_cast<To3Notes*>(start->FindByProperties(To3Notes::StaticClassInfo(), {}, {}));
}

// ---- TDataListNotes ---------------------------------------------------------------------------

TDataListNotes::TDataListNotes(TServerUser& session, TFormIntNotesManager& manager)
    : TDGDataListServer(session), manager_(manager) {}

// The grid starts with one row and not in its empty state; RefreshGrid later sends the real row
// count.
void TDataListNotes::InitGrid() {
  TServerUser& session = Session();
  // The list always answers for the one grid of the window.
  session.SetOutputStr("clcnIntNotes.DrawGrid.Name", kNotesGridName);
  session.SetOutput(GridEntry(".ColCount"), Variant(int32_t{1}));
  session.SetOutput(GridEntry(".Columns[0].WordWrap"), Variant(true));
  session.SetOutput(GridEntry(".DefaultRowHeight"), Variant(int32_t{30}));
  session.SetOutputStr(GridEntry(".Columns[0].VertAlign"), "vaTopJustify");
  session.SetOutput(GridEntry("._RowCount"), Variant(int32_t{1}));
  session.SetOutputStr(GridEntry("._RedrawSize"), "");
  SetEmptyGrid(false);
  SetEmptyStr("");
}

void TDataListNotes::GetCell(int32_t /*col*/, int32_t row, int32_t& /*a*/, int32_t& /*b*/, int32_t& c,
                             std::string& text) {
  if (!manager_.Session()) return;
  // The colour is set before the note lookup, so a row past the last note still gets it while its
  // text stays as passed in.
  c = kClWindow;
  const To3Note* note = manager_.Note(row);
  if (!note) return;
  // A subject of blanks only counts as missing. Such a cell shows the dictionary word and the
  // 1-based row, so row 0 shows "Internal Note 1". Any other note shows its subject, then a line
  // with author, comma and date. The 64-bit addition keeps row+1 from overflowing.
  if (!Trim(note->Subject()).empty()) {
    text = note->Subject() + "\r\n" + note->Author() + ", " + DateToStr(note->NoteDate());
  } else {
    text = Session().DictionaryWord("FrmIntNotes.FormIntNotes.DrawCell", "Internal Note") + " " +
           std::to_string(int64_t{row} + 1);
  }
}

// ---- TFormIntNotesManager ---------------------------------------------------------------------

TFormIntNotesManager::TFormIntNotesManager(TUser* session) : session_(session) {
  if (!session_) return;  // reads notes only: no grid, no change of the model
  data_list_ = std::make_unique<TDataListNotes>(*session_, *this);
  // The data list is registered under its name before the client grid is pointed at that name.
  session_->AddDataList(kNotesDataListName, data_list_.get());
  session_->SetOutputStr("FormIntNotes.clcnIntNotes.DrawGrid.DataList", kNotesDataListName);
  To3Application* application = session_->Application.get();
  if (!application) return;
  To3Notes* notes = FindNotesObject(application);
  // A notes object is created only when none is found; if the registry makes none, notes_ stays
  // null and CanEdit refuses every change.
  if (!notes) notes = static_cast<To3Notes*>(AppendRegistered("To3Notes", To3Notes::StaticClassInfo(), "Notes", *application));
  SetNotes(notes);
}

TFormIntNotesManager::~TFormIntNotesManager() {
  // The watcher is dropped first, even for a manager without a session.
  SetNotes(nullptr);
  if (!session_) return;
  session_->SetOutputStr("FormIntNotes.clcnIntNotes.DrawGrid.DataList", "");
  // Out of the session's table before it is freed: no grid event reaches it.
  session_->RemoveDGDataListServer(kNotesDataListName);
  data_list_.reset();
}

void TFormIntNotesManager::SetNotes(To3Notes* notes) {
  // Setting the same object again does nothing, so a repeated load never adds the watcher twice.
  if (notes_ == notes) return;
  if (notes_) notes_->RemoveWatcher(this);
  notes_ = notes;
  if (notes_) notes_->AddWatcher(this);
}

void TFormIntNotesManager::WatchedObjectGone(To3Object& object) {
  // The object is already going, so the pointer is only cleared and RemoveWatcher is not called.
  if (&object == notes_) notes_ = nullptr;
}

void TFormIntNotesManager::LoadFromApplication(To3Application* application) {
  // Unlike the constructor, loading never creates a missing notes object; null then leaves the
  // grid with no rows.
  SetNotes(FindNotesObject(application));
  if (session_) RefreshGrid();
}

int TFormIntNotesManager::NoteCount() const {
  return notes_ ? notes_->CountChildrenOfClass(To3Note::StaticClassInfo()) : 0;
}

To3Note* TFormIntNotesManager::Note(int index) const {
  return notes_ ? static_cast<To3Note*>(notes_->NthChildOfClass(index, To3Note::StaticClassInfo())) : nullptr;
}

void TFormIntNotesManager::RefreshGrid() {
  if (!session_) return;
  int32_t count = NoteCount();
  // A count of zero puts the data list into its empty-grid state before the row count is sent.
  data_list_->SetEmptyGrid(count == 0);
  session_->SetOutput(GridEntry("._RowCount"), Variant(count));
  session_->SetOutputStr(GridEntry("._RedrawSize"), "");
  session_->SetOutputStr(GridEntry("._Click"), "");
  data_list_->RefreshData(0, -1);
}

void TFormIntNotesManager::SetVisible(bool value) {
  // Output is sent only when the value changes.
  if (value == visible_) return;
  visible_ = value;
  if (session_) session_->SetOutput("FormIntNotes.Visible", Variant(value));
}

void TFormIntNotesManager::SelectGridRow(int row) {
  // Callers reach this only after CanEdit or a session check has passed, so session_ is set.
  session_->SetOutput(GridEntry("._Row"), Variant(int32_t{row}));
}

bool TFormIntNotesManager::CanEdit() const {
  if (!session_ || !notes_) return false;
  const To3Application* application = session_->Application.get();
  if (application && application->ReadOnly()) {
    // The client sends its edits on every close of the window; not an error.
    session_->Log(kLogEvents, "", "Internal notes of a read-only application are not changed");
    return false;
  }
  return true;
}

void TFormIntNotesManager::StoreEdits() {
  // A selected row past the last note gives no note and stores nothing. All three inputs must be
  // present, and a partial set stores no field.
  To3Note* note = Note(selected_row_);
  if (!note || !CanEdit()) return;
  TServerUser& user = *session_;
  if (!InputHasAll(user, {"edtIntNoteAuthor.Text", "edtIntNoteSubject.Text", "memIntNoteRem.LinesString"}))
    return;
  note->SetAuthor(user.GetInputStr("edtIntNoteAuthor.Text"));
  note->SetSubject(user.GetInputStr("edtIntNoteSubject.Text"));
  note->SetNoteText(user.GetInputStr("memIntNoteRem.LinesString"));
}

void TFormIntNotesManager::NewNote() {
  if (!CanEdit()) return;
  // The new note is appended last, so after the refresh its grid row is NoteCount() - 1, e.g. row
  // 3 when it is the fourth note.
  auto* note = static_cast<To3Note*>(AppendRegistered("To3Note", To3Note::StaticClassInfo(), "note", *notes_));
  if (!note) return;
  note->SetNoteDate(Now());
  RefreshGrid();
  SelectGridRow(NoteCount() - 1);
}

void TFormIntNotesManager::AskDelete() {
  if (!CanEdit()) return;
  session_->ShowMessage("FrmIntNotes.ShowMessage.1", "Warning", "Are you sure to delete Internal Note?", "0",
                        "&Yes,&No", kDeleteAnswerEvent, 15);
}

void TFormIntNotesManager::DeleteAnswered() {
  if (!session_) return;
  std::optional<bool> declined = InputBoolean(*session_, "ModalResult");
  // The delete goes ahead only when ModalResult is present and false; a missing or true value, or
  // a failed CanEdit, ends it.
  if (!declined || *declined || !CanEdit()) return;
  if (To3Note* note = Note(selected_row_)) {
    To3Object* parent = note->Parent();
    // RemoveChild takes the note out of its parent, and the unique_ptr then frees it.
    parent->RemoveChild(note);
    std::unique_ptr<To3Object> gone(note);  // handed back by RemoveChild
  }
  RefreshGrid();
  // Keeps the selection on a row that still holds a note: with 3 notes and row 2 deleted, the
  // count 2 equals the row, so it moves to 1. Deleting the only note at row 0 keeps 0.
  if (NoteCount() == selected_row_ && selected_row_ > 0) --selected_row_;
  SelectGridRow(selected_row_);
}

void TFormIntNotesManager::RowClick() {
  if (!session_) return;
  std::optional<int32_t> row = InputInteger(*session_, "Row");
  if (!row) return;
  TServerUser& user = *session_;
  // The row is taken unchecked; a row with no note clears the fields and disables both the edit
  // panel and the delete button.
  selected_row_ = *row;
  const To3Note* note = Note(selected_row_);
  if (note) {
    user.SetOutputStr("FormIntNotes.edtIntNoteSubject.Text", note->Subject());
    user.SetOutputStr("FormIntNotes.edtIntNoteAuthor.Text", note->Author());
    user.SetOutputStr("FormIntNotes.memIntNoteRem.LinesString", note->NoteText());
    user.SetOutputStr("FormIntNotes.lblIntNoteDate.Caption",
                      user.DictionaryWord("FrmIntNotes.FormIntNotes.lblIntNoteDate.Caption.1", "Date:") + " " +
                          DateToStr(note->NoteDate()));
  } else {
    user.SetOutputStr("FormIntNotes.edtIntNoteSubject.Text", "");
    user.SetOutputStr("FormIntNotes.edtIntNoteAuthor.Text", "");
    user.SetOutputStr("FormIntNotes.memIntNoteRem.LinesString", "");
    user.SetOutputStr("FormIntNotes.lblIntNoteDate.Caption",
                      user.DictionaryWord("FrmIntNotes.FormIntNotes.lblIntNoteDate.Caption.2", "Date:"));
  }
  user.SetOutput("FormIntNotes.pnlIntNotes.Enabled", Variant(note != nullptr));
  user.SetOutput("FormIntNotes.clcnIntNotesDelete.Enabled", Variant(note != nullptr));
}

}  // namespace kuvo
