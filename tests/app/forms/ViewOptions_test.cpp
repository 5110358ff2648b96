// The main window's panes and view options on a session of the sample home:
// hiding, docking and floating the validation and notes panes, the menu
// check marks, and the tool bar, location panel and validation icons.
#include <gtest/gtest.h>

#include "FormIntNotesManager.h"
#include "MainWindowTestSupport.h"
#include "ValidationsManager.h"

namespace kuvo::test {
namespace {

class ViewOptionsTest : public MainWindowTest {
 protected:
  void SetUp() override {
    MainWindowTest::SetUp();
    ASSERT_TRUE(user_->ValidationsManager);
    ASSERT_TRUE(user_->IntNotesManager);
  }
  TFormValidManager& VM() { return *user_->ValidationsManager; }
  TFormIntNotesManager& NM() { return *user_->IntNotesManager; }
};

const std::vector<std::string> kPaneEntries = {"FormValid.Visible", "FormValid._ManualDock", "FormIntNotes.Visible",
                                               "FormIntNotes._ManualDock"};

// Each radio item puts its pane where it says; the validation pane's docked
// state follows into the session option. Docked, both panes share the
// bottom panel.
TEST_F(ViewOptionsTest, PaneMenuItemsHideDockAndFloatThePanes) {
  const struct {
    const char* sender;
    bool wasVisible;
    TEntries entries;
    bool validVisible, validDocked, notesVisible;  // the other pane keeps wasVisible
  } cases[] = {
      {"mniVDock", false,
       {{"FormValid.Visible", "1"}, {"FormValid._ManualDock", "pnlValidation<|>4"}, {"FormValid.Visible", "1"}},
       true, true, false},
      {"mniVUndock", true, {{"FormValid.Visible", "1"}, {"FormValid._ManualDock", "nil<|>4"}}, true, false, true},
      // The direct entry goes out even for a hidden pane; the manager adds none.
      {"mniVHide", false, {{"FormValid.Visible", "0"}}, false, false, false},
      {"mniVHide", true, {{"FormValid.Visible", "0"}, {"FormValid.Visible", "0"}}, false, false, true},
      {"mniInternalNotesDocked", false,
       {{"FormIntNotes.Visible", "1"},
        {"FormIntNotes._ManualDock", "pnlValidation<|>4"},
        {"FormIntNotes.Visible", "1"}},
       false, false, true},
      {"mniInternalNotesUndocked", true,
       {{"FormIntNotes.Visible", "1"}, {"FormIntNotes._ManualDock", "nil<|>4"}}, true, false, true},
      {"mniInternalNotesHide", true, {{"FormIntNotes.Visible", "0"}, {"FormIntNotes.Visible", "0"}}, true, false,
       false},
      {"mniUnknown", true, {}, true, false, true},
      {"", true, {}, true, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + (c.wasVisible ? " (shown)" : " (hidden)"));
    VM().MarkVisible(c.wasVisible);
    VM().SetDocked(false);
    NM().MarkVisible(c.wasVisible);
    user_->Options().ValidationPaneDocked = false;
    const TEntries reply = Only(Event("FormMain_mniVHide_OnClick", {{"Sender", c.sender}}), kPaneEntries);
    EXPECT_EQ(reply, c.entries) << Lines(reply);
    EXPECT_EQ(VM().Visible(), c.validVisible);
    EXPECT_EQ(VM().Docked(), c.validDocked);
    EXPECT_EQ(user_->Options().ValidationPaneDocked, c.validDocked);
    EXPECT_EQ(NM().Visible(), c.notesVisible);
  }
}

// The two buttons toggle their pane; each change goes out once.
TEST_F(ViewOptionsTest, ButtonsTogglePanesOneEntryPerChange) {
  const struct {
    const char* sender;
    const char* entry;
  } buttons[] = {{"btnValid", "FormValid.Visible"}, {"btnIntNote", "FormIntNotes.Visible"}};
  for (const auto& b : buttons) {
    SCOPED_TRACE(b.sender);
    VM().MarkVisible(false);
    NM().MarkVisible(false);
    for (const char* expected : {"1", "0"}) {
      const TEntries reply = Only(Event("FormMain_mniVHide_OnClick", {{"Sender", b.sender}}), kPaneEntries);
      EXPECT_EQ(reply, (TEntries{{b.entry, expected}})) << Lines(reply);
    }
  }
}

// Before a menu opens, the radio item of the pane's state is checked
// (without running its click).
TEST_F(ViewOptionsTest, MenuCheckMarksFollowThePanes) {
  const struct {
    const char* sender;
    bool visible;
    const char* floating;  // the pane's "Floating" INPUT
    const char* item;
  } cases[] = {
      {"mniView", false, "1", "mniInternalNotesHide"},    {"mniView", true, "0", "mniInternalNotesDocked"},
      {"mniView", true, "1", "mniInternalNotesUndocked"}, {"mniWindows", false, "0", "mniVHide"},
      {"mniWindows", true, "0", "mniVDock"},              {"mniWindows", true, "True", "mniVUndock"},
      {"", true, "1", "mniVUndock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.sender) + " " + c.item);
    VM().MarkVisible(c.visible);
    NM().MarkVisible(c.visible);
    const TEntries reply = Event("FormMain_mniView_OnClick", {{"Sender", c.sender},
                                                              {"FormValid.Floating", c.floating},
                                                              {"FormIntNotes.Floating", c.floating}});
    const std::string path = std::string("FormMain.") + c.item;
    EXPECT_EQ(reply, (TEntries{{path + ".OnClick", "nil"},
                               {path + ".Checked", "1"},
                               {path + ".OnClick", "FormMain_mniVHide_OnClick"}}));
  }
}

// The tool bar (30 high) and the location panel: hiding shrinks the window,
// the page area's top and the top panel by the panel's height, showing adds
// it back; missing or impossible values change nothing.
TEST_F(ViewOptionsTest, ToolBarAndLocationPanelResizeTheWindow) {
  const TEntries sizes = {{"FormMain.Height", "600"}, {"pnlMain.Top", "90"}, {"pnlTop.Height", "80"},
                          {"pnlBtn.Height", "30"},    {"pnlIndic.Height", "20"}};
  const TEntries tops = {{"pnlLookbar.Top", "0"}, {"pnlIndic.Top", "0"}, {"pnlBtn.Top", "0"}};
  const struct {
    const char* name;
    const char* sender;
    TEntries input;  // replaces the same names of sizes
    TEntries resized;  // empty: nothing at all
  } cases[] = {
      {"tool bar hidden", "mniToolbar", {{"mniToolbar.Checked", "0"}},
       {{"FormMain.Height", "570"}, {"pnlMain.Top", "60"}, {"pnlTop.Height", "50"}, {"pnlBtn.Visible", "0"}}},
      {"tool bar shown", "mniToolbar", {{"mniToolbar.Checked", "1"}, {"FormMain.Height", "570"},
                                        {"pnlMain.Top", "60"}, {"pnlTop.Height", "50"}},
       {{"FormMain.Height", "600"}, {"pnlMain.Top", "90"}, {"pnlTop.Height", "80"}, {"pnlBtn.Visible", "1"}}},
      {"location hidden", "mniLocation", {{"mniLocation.Checked", "False"}},
       {{"FormMain.Height", "580"}, {"pnlMain.Top", "70"}, {"pnlTop.Height", "60"}, {"pnlIndic.Visible", "0"}}},
      {"no check mark", "mniToolbar", {}, {}},
      {"height no number", "mniToolbar", {{"mniToolbar.Checked", "0"}, {"pnlBtn.Height", "thirty"}}, {}},
      {"height missing", "mniToolbar", {{"mniToolbar.Checked", "0"}, {"pnlBtn.Height", ""}}, {}},
      {"negative height", "mniToolbar", {{"mniToolbar.Checked", "1"}, {"pnlBtn.Height", "-30"}}, {}},
      {"beyond the screen", "mniToolbar", {{"mniToolbar.Checked", "1"}, {"FormMain.Height", "2147483647"}}, {}},
      {"shrinks below 0", "mniToolbar", {{"mniToolbar.Checked", "0"}, {"pnlTop.Height", "10"}}, {}},
      {"other sender", "mniStatusBar", {{"mniStatusBar.Checked", "0"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TEntries input = {{"Sender", c.sender}};
    for (const auto& [name, value] : sizes) {
      std::string v = value;
      bool dropped = false;
      for (const auto& [n, given] : c.input) {
        if (n != name) continue;
        v = given;
        dropped = given.empty();
      }
      if (!dropped) input.push_back({name, v});
    }
    for (const auto& entry : c.input)
      if (entry.first.find(".Checked") != std::string::npos) input.push_back(entry);
    TEntries expected = c.resized;
    if (!expected.empty()) expected.insert(expected.end(), tops.begin(), tops.end());
    const TEntries reply = Event("FormMain_mniToolbar_OnClick", input);
    EXPECT_EQ(reply, expected) << Lines(reply);
  }
}

// The validation icons of the navigation bar follow the check mark; a
// missing or unreadable one changes nothing.
TEST_F(ViewOptionsTest, ValidationInfoSwitchesTheNavigationIcons) {
  const struct {
    const char* checked;  // nullptr: not sent
    bool before, after;
    bool redraws;
  } cases[] = {{"0", true, false, true}, {"1", false, true, true}, {nullptr, true, true, false},
               {"maybe", false, false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.checked ? c.checked : "<missing>");
    user_->Options().ShowPageValidation = c.before;
    TEntries input = {{"Sender", "mniValidInfo"}};
    if (c.checked) input.push_back({"mniValidInfo.Checked", c.checked});
    const TEntries reply = Event("FormMain_mniValidInfo_OnClick", input);
    EXPECT_EQ(user_->Options().ShowPageValidation, c.after);
    EXPECT_EQ(!Only(reply, {"FormMain.nvbMain._SetButtonGlyph"}).empty(), c.redraws) << Lines(reply);
  }
}

}  // namespace
}  // namespace kuvo::test
