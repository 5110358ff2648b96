// The internal-notes pane through the session's dispatch: the notes object,
// the list's cells, the window's events, new notes, deletes with their
// confirmation, and a read-only application.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "FormIntNotesManager.h"
#include "PaneTestSupport.h"
#include "ShortDate.h"

namespace kuvo::test {
namespace {

// Midnight of 30 November 2024 plus 0.75 of a day; it serves as the clock, so new notes get this
// date.
TDateTime FixedNow() { return EncodeDate(2024, 11, 30) + 0.75; }

class IntNotes : public PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    // The test clock is set after the base SetUp and removed in TearDown before the base teardown.
    SetClockForTesting(&FixedNow);
  }
  void TearDown() override {
    SetClockForTesting(nullptr);
    PaneTest::TearDown();
  }
  void CreateManager() {
    // The manager is kept in the session. Its creation output is saved in created_ and so is not
    // part of later TakeOutput results.
    user_->IntNotesManager = std::make_unique<TFormIntNotesManager>(user_.get());
    created_ = TakeOutput();
  }
  TFormIntNotesManager& Manager() { return *user_->IntNotesManager; }
  // Searches the application's tree for a To3Notes object.
  To3Notes* NotesObject() { return FindNotesObject(&App()); }
  // A "Notes" object with notes of these subjects (author "A<i>", dated
  // 5 March 2024 plus i days).
  void AddNotes(const std::vector<std::string>& subjects) {
    // An existing notes object anywhere in the tree is reused; otherwise one named "Notes" is
    // made. Note i is dated 5 March plus i days plus 0.25, so note 1 shows 06.03.2024.
    To3Notes* notes = NotesObject();
    if (!notes) notes = To3Object::CreateNamed<To3Notes>(App(), "Notes");
    for (size_t i = 0; i < subjects.size(); ++i) {
      auto* note = To3Object::CreateNamed<To3Note>(*notes, "note");
      note->SetSubject(subjects[i]);
      note->SetAuthor("A" + std::to_string(i));
      note->SetNoteText("text " + std::to_string(i));
      note->SetNoteDate(EncodeDate(2024, 3, 5) + static_cast<double>(i) + 0.25);
    }
  }
  std::vector<std::string> Subjects() {
    std::vector<std::string> subjects;
    for (int i = 0; i < Manager().NoteCount(); ++i) subjects.push_back(Manager().Note(i)->Subject());
    return subjects;
  }
  TEntries RowClick(const std::string& row) {
    return Event("FormIntNotes_clcnIntNotesDrawGrid_OnDLClick", {{"Row", row}});
  }
  // The entries the list sends after its rows change; EmptyGrid is "true" only for zero rows.
  static TEntries GridRefresh(int rows) {
    return {{"FormIntNotesDataList.EmptyGrid", rows == 0 ? "true" : "false"},
            {"clcnIntNotesDrawGrid._RowCount", std::to_string(rows)},
            {"clcnIntNotesDrawGrid._RedrawSize", ""},
            {"clcnIntNotesDrawGrid._Click", ""},
            {"FormIntNotesDataList._RefreshData", "0<|>-1"}};
  }
  static TEntries With(TEntries entries, const TEntries& more) {
    entries.insert(entries.end(), more.begin(), more.end());
    return entries;
  }
  // The memo's text is sent twice, as LinesString and as _Text.
  static std::vector<TEntry> Edits(const std::string& author, const std::string& subject, const std::string& text) {
    return {{"edtIntNoteAuthor.Text", author},
            {"edtIntNoteSubject.Text", subject},
            {"memIntNoteRem.LinesString", text},
            {"memIntNoteRem._Text", text}};
  }

  TEntries created_;
};

TEST_F(IntNotes, NotesObjectOfTheApplication) {
  CreateManager();
  // Creation makes the data-list client, maps its six events to handlers named
  // "DLS_FormIntNotesDataList_" plus the event, and binds the grid to the list.
  TEntries created = {{"Client._Create", "TDGDataListClient<|>nil<|>FormIntNotesDataList"}};
  for (const char* e : {"OnInitGrid", "OnCloseGrid", "OnGetData", "OnSort", "OnDLDblClick", "OnSaveParams"})
    created.emplace_back(std::string("FormIntNotesDataList.") + e, std::string("DLS_FormIntNotesDataList_") + e);
  created.emplace_back("FormIntNotes.clcnIntNotes.DrawGrid.DataList", "FormIntNotesDataList");
  EXPECT_EQ(created_, created) << Show(created_);
  // Made through the class registry as the application's last child.
  To3Object* made = App().GetChild(App().ChildCount() - 1);
  EXPECT_EQ(made->Name(), "Notes");
  EXPECT_EQ(&made->ClassInfo(), &To3Notes::StaticClassInfo());
  EXPECT_EQ(Manager().Notes(), made);
  EXPECT_EQ(Manager().NoteCount(), 0);

  // An existing notes object anywhere in the tree is used as it is.
  user_->IntNotesManager.reset();
  NewModel();
  // AddNotes finds the nested "Remarks" object and puts both notes there, so the manager reuses it
  // and adds no child.
  To3Object* holder = To3Object::CreateNamed<To3Object>(App(), "holder");
  To3Notes* nested = To3Object::CreateNamed<To3Notes>(*holder, "Remarks");
  AddNotes({"one", "two"});
  const int children = App().ChildCount();
  CreateManager();
  EXPECT_EQ(Manager().Notes(), nested);
  EXPECT_EQ(Manager().NoteCount(), 2);
  EXPECT_EQ(App().ChildCount(), children);
}

TEST_F(IntNotes, ReadingWithoutSession) {
  // A manager with no session only reads: it makes no notes object and sends nothing.
  TFormIntNotesManager reader(nullptr);
  reader.LoadFromApplication(&App());
  EXPECT_EQ(reader.Notes(), nullptr);  // nothing made
  EXPECT_EQ(reader.NoteCount(), 0);
  EXPECT_EQ(NotesObject(), nullptr);
  AddNotes({"first", ""});
  reader.LoadFromApplication(&App());
  EXPECT_EQ(reader.NoteCount(), 2);
  EXPECT_EQ(reader.Note(1)->Author(), "A1");
  // Indexes outside 0 to NoteCount-1 give nullptr; loading from a null application leaves no
  // notes.
  EXPECT_EQ(reader.Note(2), nullptr);
  EXPECT_EQ(reader.Note(-1), nullptr);
  reader.LoadFromApplication(nullptr);
  EXPECT_EQ(reader.NoteCount(), 0);
  EXPECT_TRUE(TakeOutput().empty());
}

TEST_F(IntNotes, GridAndCellTexts) {
  AddNotes({"Priority", "", "   "});
  CreateManager();
  // The Table input is ignored; the grid gets one word-wrapped column with rows 30 high.
  TEntries init = Event("DLS_FormIntNotesDataList_OnInitGrid", {{"Table", "whatever"}});
  EXPECT_EQ(init, (TEntries{{"clcnIntNotes.DrawGrid.Name", "clcnIntNotesDrawGrid"},
                            {"clcnIntNotesDrawGrid.ColCount", "1"},
                            {"clcnIntNotesDrawGrid.Columns[0].WordWrap", "1"},
                            {"clcnIntNotesDrawGrid.DefaultRowHeight", "30"},
                            {"clcnIntNotesDrawGrid.Columns[0].VertAlign", "vaTopJustify"},
                            {"clcnIntNotesDrawGrid._RowCount", "1"},
                            {"clcnIntNotesDrawGrid._RedrawSize", ""},
                            {"FormIntNotesDataList.EmptyGrid", "false"},
                            {"FormIntNotesDataList.EmptyStr", ""}}))
      << Show(init);
  auto block = [&] {
    return ValueOf(Event("DLS_FormIntNotesDataList_OnGetData", {{"BeginRow", "0"}, {"Count", "4"}, {"Col", "1"}}),
                   "FormIntNotesDataList.TempData");
  };
  // A cell is "subject<|>author, date". A blank or whitespace-only subject becomes "Internal Note"
  // plus the row number plus one, and the row past the notes is empty.
  EXPECT_EQ(block(), Cell("Priority<|>A0, 05.03.2024") + Cell("Internal Note 2") + Cell("Internal Note 3") + Cell(""));
  // The fallback caption comes from the session's word table when that key is present.
  user_->words = {{"FrmIntNotes.FormIntNotes.DrawCell", "Interne Notiz"}};
  EXPECT_EQ(block(), Cell("Priority<|>A0, 05.03.2024") + Cell("Interne Notiz 2") + Cell("Interne Notiz 3") + Cell(""));
}

TEST_F(IntNotes, ShowAndRowClicks) {
  AddNotes({"Priority", "Second"});
  CreateManager();
  // Showing unlocks editing, refreshes the grid with its two notes and selects row 0.
  TEntries shown = Event("FormIntNotes_OnShow");
  EXPECT_EQ(shown, With(With({{"FormIntNotes.DockWidth", "550"},
                              {"FormIntNotes.clcnIntNotesDrawGrid.OnDLClick", "FormIntNotes_clcnIntNotesDrawGrid_OnDLClick"},
                              {"clcnIntNotes.LockedEdit", "0"},
                              {"pnlIntNotes.LockedEdit", "0"}},
                             GridRefresh(2)),
                        {{"FormIntNotes.clcnIntNotesDrawGrid._Row", "0"}}))
      << Show(shown);
  EXPECT_TRUE(Manager().Visible());

  struct Case {
    const char* row;
    TEntries reply;
    int selected;
  };
  const TEntries cleared = {{"FormIntNotes.edtIntNoteSubject.Text", ""},
                            {"FormIntNotes.edtIntNoteAuthor.Text", ""},
                            {"FormIntNotes.memIntNoteRem.LinesString", ""},
                            {"FormIntNotes.lblIntNoteDate.Caption", "Date:"},
                            {"FormIntNotes.pnlIntNotes.Enabled", "0"},
                            {"FormIntNotes.clcnIntNotesDelete.Enabled", "0"}};
  // Row 1 fills the edits from the second note and enables the panel. Row 2, past the notes, and
  // row -1 clear the edits and disable it, but the selection still takes the number given.
  const Case cases[] = {
      {"1",
       {{"FormIntNotes.edtIntNoteSubject.Text", "Second"},
        {"FormIntNotes.edtIntNoteAuthor.Text", "A1"},
        {"FormIntNotes.memIntNoteRem.LinesString", "text 1"},
        {"FormIntNotes.lblIntNoteDate.Caption", "Date: 06.03.2024"},
        {"FormIntNotes.pnlIntNotes.Enabled", "1"},
        {"FormIntNotes.clcnIntNotesDelete.Enabled", "1"}},
       1},
      {"2", cleared, 2},
      {"-1", cleared, -1},
      {"second", {}, -1},  // no number: nothing changes
      {"", {}, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    TEntries reply = RowClick(c.row);
    EXPECT_EQ(reply, c.reply) << Show(reply);
    EXPECT_EQ(Manager().SelectedRow(), c.selected);
  }
  // With no Row input, nothing is sent and the selection stays -1.
  EXPECT_TRUE(Event("FormIntNotes_clcnIntNotesDrawGrid_OnDLClick").empty());
  EXPECT_EQ(Manager().SelectedRow(), -1);
  Event("FormIntNotes_OnClose", Edits("x", "y", "z"));  // no note selected: nothing stored
  EXPECT_EQ(Subjects(), (std::vector<std::string>{"Priority", "Second"}));
  EXPECT_FALSE(Manager().Visible());
}

TEST_F(IntNotes, LeavingAFieldStoresTheEdits) {
  AddNotes({"Priority", "Second"});
  CreateManager();
  Event("FormIntNotes_OnShow");
  RowClick("1");
  for (const char* exit : {"FormIntNotes_edtIntNoteAuthor_OnExit", "FormIntNotes_edtIntNoteSubject_OnExit",
                           "FormIntNotes_memIntNoteRem_OnExit"}) {
    SCOPED_TRACE(exit);
    // Leaving any one of the three fields stores all three edits into the selected note, then
    // refreshes the grid.
    TEntries reply = Event(exit, Edits(std::string("Author ") + exit, "Subject", "Line 1\r\nLine 2"));
    EXPECT_EQ(reply, GridRefresh(2)) << Show(reply);
    To3Note* note = Manager().Note(1);
    EXPECT_EQ(note->Author(), std::string("Author ") + exit);
    EXPECT_EQ(note->Subject(), "Subject");
    EXPECT_EQ(note->NoteText(), "Line 1\r\nLine 2");
  }
  // Close and hide store too; a missing value stores nothing at all.
  Event("FormIntNotes_OnHide", Edits("Hidden", "Hide", "h"));
  EXPECT_EQ(Manager().Note(1)->Author(), "Hidden");
  Event("FormIntNotes_edtIntNoteAuthor_OnExit", {{"edtIntNoteAuthor.Text", "Lost"}, {"edtIntNoteSubject.Text", "Lost"}});
  EXPECT_EQ(Manager().Note(1)->Author(), "Hidden");
  EXPECT_EQ(Manager().Note(0)->Author(), "A0");
}

TEST_F(IntNotes, NewNote) {
  AddNotes({"one", "two"});
  CreateManager();
  for (const char* event : {"new", "New"}) {
    SCOPED_TRACE(event);
    const int before = Manager().NoteCount();
    // "new" and "New" both add a note named "note", dated FixedNow with empty texts. The grid is
    // refreshed and the new last row selected.
    TEntries reply = Event("FormIntNotes_clcnIntNotes_OnCollButtonClick", {{"FunctionName", event}});
    EXPECT_EQ(reply, With(GridRefresh(before + 1), {{"clcnIntNotesDrawGrid._Row", std::to_string(before)}}))
        << Show(reply);
    To3Note* note = Manager().Note(before);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->Name(), "note");
    EXPECT_EQ(note->NoteDate(), FixedNow());
    EXPECT_EQ(note->Subject() + note->Author() + note->NoteText(), "");
  }
  // Six entries are the five of the refresh plus the selected row. This third note brings the
  // count to 5.
  EXPECT_EQ(Event("FormIntNotes_clcnIntNotes_OnNewClick").size(), 6u);
  EXPECT_EQ(Manager().NoteCount(), 5);
  // Other functions do nothing.
  for (const std::vector<TEntry>& input : std::vector<std::vector<TEntry>>{{{"FunctionName", "Edit"}}, {{"FunctionName", ""}}, {}})
    EXPECT_TRUE(Event("FormIntNotes_clcnIntNotes_OnCollButtonClick", input).empty());
  EXPECT_EQ(Manager().NoteCount(), 5);
}

// After a delete, the selection keeps the deleted row's index, limited to the new last row.
// Deleting the only note leaves an empty list with row "0".
TEST_F(IntNotes, DeleteSelectsTheNextRow) {
  struct Case {
    const char* what;
    std::vector<std::string> notes;
    const char* row;
    std::vector<std::string> left;
    const char* selected;
  };
  const Case cases[] = {
      {"the last of three", {"a", "b", "c"}, "2", {"a", "b"}, "1"},
      {"the first of three", {"a", "b", "c"}, "0", {"b", "c"}, "0"},
      {"the middle of three", {"a", "b", "c"}, "1", {"a", "c"}, "1"},
      {"the only note", {"a"}, "0", {}, "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user_->IntNotesManager.reset();
    NewModel();
    AddNotes(c.notes);
    CreateManager();
    Event("FormIntNotes_OnShow");
    RowClick(c.row);
    // DELETE only asks: the message names OnDeleteClick1 as the handler for the answer, and the
    // note goes only when that handler gets ModalResult "0".
    TEntries ask = Event("FormIntNotes_clcnIntNotes_OnCollButtonClick", {{"FunctionName", "DELETE"}});
    EXPECT_EQ(ask, (TEntries{{"Client._ShowMessage",
                              "Warning<|>Are you sure to delete Internal Note?<|>0<|>&Yes,&No<|>"
                              "FormIntNotes_clcnIntNotes_OnDeleteClick1"}}))
        << Show(ask);
    TEntries reply = Event("FormIntNotes_clcnIntNotes_OnDeleteClick1", {{"ModalResult", "0"}});
    EXPECT_EQ(reply, With(GridRefresh(static_cast<int>(c.left.size())), {{"clcnIntNotesDrawGrid._Row", c.selected}}))
        << Show(reply);
    EXPECT_EQ(Subjects(), c.left);
  }
}

TEST_F(IntNotes, AnswersThatDeleteNothing) {
  AddNotes({"a", "b"});
  CreateManager();
  Event("FormIntNotes_OnShow");
  // Apart from the "0" used in the delete test, these answers delete nothing and send nothing.
  // They include "1", "TRUE", "true", "2", text, an empty value and no value at all.
  const std::vector<std::vector<TEntry>> answers = {
      {{"ModalResult", "1"}}, {{"ModalResult", "TRUE"}}, {{"ModalResult", "true"}}, {{"ModalResult", "2"}},
      {{"ModalResult", "abc"}}, {{"ModalResult", ""}}, {}};
  for (const auto& answer : answers) {
    SCOPED_TRACE(answer.empty() ? "<missing>" : answer[0].second);
    EXPECT_TRUE(Event("FormIntNotes_clcnIntNotes_OnDeleteClick1", answer).empty());
    EXPECT_EQ(Subjects(), (std::vector<std::string>{"a", "b"}));
  }
  // The session log records both the unconvertible and the missing ModalResult.
  std::string log = ReadFile(user_->GetLogFileName());
  EXPECT_NE(log.find("Could not convert INPUT parameter \"ModalResult\" into boolean"), std::string::npos);
  EXPECT_NE(log.find("Could not found INPUT parameter \"ModalResult\""), std::string::npos);
}

TEST_F(IntNotes, ReadOnlyApplicationKeepsItsNotes) {
  AddNotes({"a", "b"});
  // The application is read-only before the manager exists, so showing locks both the list and the
  // edit panel.
  App().SetReadOnly(true);
  CreateManager();
  TEntries shown = Event("FormIntNotes_OnShow");
  EXPECT_EQ(ValueOf(shown, "clcnIntNotes.LockedEdit"), "1");
  EXPECT_EQ(ValueOf(shown, "pnlIntNotes.LockedEdit"), "1");
  RowClick("1");
  struct Case {
    const char* event;
    std::vector<TEntry> input;
    TEntries reply;
  };
  // Leaving a field still refreshes the grid but stores nothing. Close, hide, new and both delete
  // steps send nothing.
  const Case cases[] = {
      {"FormIntNotes_edtIntNoteAuthor_OnExit", Edits("X", "Y", "Z"), GridRefresh(2)},
      {"FormIntNotes_OnClose", Edits("X", "Y", "Z"), {}},
      {"FormIntNotes_OnHide", Edits("X", "Y", "Z"), {}},
      {"FormIntNotes_clcnIntNotes_OnNewClick", {}, {}},
      {"FormIntNotes_clcnIntNotes_OnCollButtonClick", {{"FunctionName", "New"}}, {}},
      {"FormIntNotes_clcnIntNotes_OnDeleteClick", {}, {}},
      {"FormIntNotes_clcnIntNotes_OnDeleteClick1", {{"ModalResult", "0"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    TEntries reply = Event(c.event, c.input);
    EXPECT_EQ(reply, c.reply) << Show(reply);
    EXPECT_EQ(Subjects(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(Manager().Note(1)->Author(), "A1");
  }
}

TEST_F(IntNotes, FreeingTheManager) {
  AddNotes({"a"});
  CreateManager();
  // Freeing the manager unbinds the grid, frees the data list on the client and removes it from
  // the session. After that, neither its handlers nor the list answer.
  user_->IntNotesManager.reset();
  EXPECT_EQ(TakeOutput(), (TEntries{{"FormIntNotes.clcnIntNotes.DrawGrid.DataList", ""},
                                    {"FormIntNotesDataList._Free", ""}}));
  EXPECT_EQ(user_->DataLists().Find("FormIntNotesDataList"), nullptr);
  EXPECT_TRUE(Event("DLS_FormIntNotesDataList_OnGetData", {{"BeginRow", "0"}, {"Count", "1"}, {"Col", "1"}}).empty());
  EXPECT_TRUE(Event("FormIntNotes_OnShow").empty());
  // A model freed first leaves the manager without notes.
  CreateManager();
  Event("FormIntNotes_OnShow");
  // The application is freed while the manager lives, so the manager loses its notes. New does
  // nothing, and a row click disables the panel.
  user_->Application.reset();
  EXPECT_EQ(Manager().Notes(), nullptr);
  EXPECT_TRUE(Event("FormIntNotes_clcnIntNotes_OnNewClick").empty());
  EXPECT_EQ(ValueOf(RowClick("0"), "FormIntNotes.pnlIntNotes.Enabled"), "0");
}

// DateToStr gives day.month.year with a zero-padded four-digit year and drops the fraction of a
// day. From the cases, -1.5 gives 29.12.1899, the same day as -1. Values past 31.12.9999, NaN,
// infinity and -1e300 give "".
TEST(IntNotesShortDate, FixedDayMonthYear) {
  struct Case {
    TDateTime value;
    const char* text;
  };
  const Case cases[] = {
      {EncodeDate(2024, 3, 5), "05.03.2024"},
      {EncodeDate(2024, 3, 5) + 0.99, "05.03.2024"},
      {EncodeDate(99, 12, 31), "31.12.0099"},
      {0, "30.12.1899"},
      {-1.5, "29.12.1899"},
      {EncodeDate(9999, 12, 31), "31.12.9999"},
      {EncodeDate(9999, 12, 31) + 1, ""},
      {std::numeric_limits<double>::quiet_NaN(), ""},
      {std::numeric_limits<double>::infinity(), ""},
      {-1e300, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DateToStr(c.value), c.text) << c.value;
}

}  // namespace
}  // namespace kuvo::test
