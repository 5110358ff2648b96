#pragma once
// The internal notes of an application: the To3Note children of the model's
// To3Notes object, in child order, shown in the client window
// "FormIntNotes" as a one-column list (grid "clcnIntNotesDrawGrid", data
// list "FormIntNotesDataList") beside edit fields for the selected note.
//
// With a session the manager drives the window and guarantees that the
// session's application has a "Notes" object (made through the class
// registry when missing). Without a session it only reads notes (the
// back-office reply) and never changes the model.
//
// Every change of the notes (edits, new note, delete) is refused on a
// read-only application: the client's LockedEdit is no guard against a
// crafted event.
//
// Ownership: the session owns the manager (TUser::IntNotesManager); the
// manager owns its data list, which it unregisters before freeing it. The
// notes object belongs to the model and is watched, so a model freed first
// leaves the manager without notes. REQUIRES: the session lock held.
#include <cstdint>
#include <memory>
#include <string>

#include "DataListServer.h"
#include "o3Object.h"

namespace kuvo {

class TFormIntNotesManager;
class To3Application;
class To3Note;
class To3Notes;
class TUser;

inline constexpr const char* kNotesDataListName = "FormIntNotesDataList";
inline constexpr const char* kNotesGridName = "clcnIntNotesDrawGrid";

// The server half of the notes list: one cell per note, its subject, author
// and date, or "Internal Note" and its number for a note without subject.
class TDataListNotes : public TDGDataListServer {
 public:
  TDataListNotes(TServerUser& session, TFormIntNotesManager& manager);
  void InitGrid() override;
  void GetCell(int32_t col, int32_t row, int32_t& a, int32_t& b, int32_t& c, std::string& text) override;

 private:
  TFormIntNotesManager& manager_;  // the owner
};

class TFormIntNotesManager final : private IO3ObjectWatcher {
 public:
  // session may be nullptr (read-only use).
  explicit TFormIntNotesManager(TUser* session);
  ~TFormIntNotesManager();
  TFormIntNotesManager(const TFormIntNotesManager&) = delete;
  TFormIntNotesManager& operator=(const TFormIntNotesManager&) = delete;

  // Notes := the first To3Notes of application (nullptr for none); with a
  // session, RefreshGrid.
  void LoadFromApplication(To3Application* application);
  int NoteCount() const;
  // Note index (0-based), or nullptr.
  To3Note* Note(int index) const;
  // With a session: the row count and a redraw of the list.
  void RefreshGrid();
  // Sends "FormIntNotes.Visible" (with a session) when the value changes.
  void SetVisible(bool value);
  void MarkVisible(bool value) { visible_ = value; }

  // ---- the window's operations (with a session) ------------------------------------------
  // Whether the session's application may be changed here.
  bool CanEdit() const;
  // The INPUT edit values into the selected note; nothing when a value is
  // missing, no note is selected or the application is read-only.
  void StoreEdits();
  // Appends a note named "note" dated now and selects it.
  void NewNote();
  // Asks for the confirmation of a delete.
  void AskDelete();
  // The confirmation's answer ("ModalResult": 0 Yes, 1 No); any other
  // answer deletes nothing.
  void DeleteAnswered();
  // INPUT "Row" selects a note and fills the edit fields.
  void RowClick();

  TUser* Session() const { return session_; }
  To3Notes* Notes() const { return notes_; }
  int SelectedRow() const { return selected_row_; }
  void SetSelectedRow(int row) { selected_row_ = row; }
  bool Visible() const { return visible_; }
  TDataListNotes* DataList() const { return data_list_.get(); }

 private:
  void WatchedObjectGone(To3Object& object) override;
  void SetNotes(To3Notes* notes);
  void SelectGridRow(int row);

  TUser* session_;
  int selected_row_ = 0;
  To3Notes* notes_ = nullptr;  // watched: nullptr once freed
  bool visible_ = false;
  std::unique_ptr<TDataListNotes> data_list_;
};

// The first To3Notes of the subtree (each child's subtree before the child,
// the start object last); nullptr for none.
To3Notes* FindNotesObject(To3Object* start);

}  // namespace kuvo
