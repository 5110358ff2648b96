// The main window's validation counters: navigation icons, the three
// counters and the sign commands after an update, and one deferred update
// per round trip however many messages change.
#include <gtest/gtest.h>

#include "PaneTestSupport.h"
#include "ValidationsManager.h"

namespace kuvo::test {
namespace {

// Two pages with Applicant active, and a draft with "si" rights, so the sign commands are enabled
// unless a case says otherwise.
class ValidationCounters : public PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    App().SetActivePage(AddPage("Applicant", "Applicant data"));
    AddPage("Fees", "Fee list");
    user_->Options().FormState = 'F';
    user_->Options().AccessRights = "si";
  }
  // Hooks a new manager to the model's validations, then discards the output of creating it, so
  // tests see only the replies to their own events.
  void CreateManager() {
    user_->ValidationsManager = std::make_unique<To3ValidationsManager>(*user_, &App());
    Manager().HookValidations(Validations());
    TakeOutput();
  }
  To3ValidationsManager& Manager() { return *user_->ValidationsManager; }
  // The main window's entries of a reply.
  static TEntries MainWindow(const TEntries& entries) {
    TEntries main = EntriesStartingWith(entries, "FormMain.");
    TEntries labels = EntriesStartingWith(entries, "lbl");
    main.insert(main.end(), labels.begin(), labels.end());
    return main;
  }
  // Counts the callbacks, and fails on any callback to an event other than the validations update.
  static size_t Callbacks(const TEntries& entries) {
    size_t n = 0;
    for (const auto& [name, value] : entries) {
      if (name != "Client._Callback") continue;
      EXPECT_EQ(value, "FormMain_Validations_Callback");
      ++n;
    }
    return n;
  }
};

// Glyph 0 is Applicant and glyph 1 is Fees, each showing its page's worst level. Red, yellow and
// green count levels 2, 1 and 0. Sign needs state 'F', no read-only, rights exactly "si" and no
// error. Example: oneError gives Fees warningSmall and errorSmall, so errorSmall, with red "1" and
// yellow "2".
TEST_F(ValidationCounters, IconsCountersAndSignCommands) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, const char*>> messages;  // level, page
    char state;
    const char* rights;
    bool readOnly;
    bool showPageValidation;
    const char* glyph0;
    const char* glyph1;
    const char* sign;
    const char* red;
    const char* yellow;
    const char* green;
  };
  const std::vector<std::pair<int, const char*>> twoWarnings = {{1, "Applicant"}, {1, "Fees"}};
  const std::vector<std::pair<int, const char*>> oneError = {{1, "Applicant"}, {1, "Fees"}, {2, "Fees"}};
  const Case cases[] = {
      {"draft with two warnings", twoWarnings, 'F', "si", false, true, "warningSmall", "warningSmall", "1", "0", "2", "0"},
      {"draft with one error", oneError, 'F', "si", false, true, "warningSmall", "errorSmall", "0", "1", "2", "0"},
      {"information only", {{0, "Fees"}}, 'F', "si", false, true, "", "infoSmall", "1", "0", "0", "1"},
      {"no messages", {}, 'F', "si", false, true, "", "", "1", "0", "0", "0"},
      {"template", twoWarnings, 'T', "si", false, true, "warningSmall", "warningSmall", "0", "0", "2", "0"},
      {"read-only", twoWarnings, 'F', "si", true, true, "warningSmall", "warningSmall", "0", "0", "2", "0"},
      {"rights other than si", twoWarnings, 'F', "sa", false, true, "warningSmall", "warningSmall", "0", "0", "2", "0"},
      {"rights in capitals", twoWarnings, 'F', "SI", false, true, "warningSmall", "warningSmall", "0", "0", "2", "0"},
      {"no rights", twoWarnings, 'F', "", false, true, "warningSmall", "warningSmall", "0", "0", "2", "0"},
      {"page icons off", oneError, 'F', "si", false, false, "", "", "0", "1", "2", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The old manager is dropped and the messages emptied, so each case counts only its own
    // messages.
    user_->ValidationsManager.reset();
    Validations()->FreeChildren();
    for (const auto& [level, page] : c.messages) AddValidation(page, level, "m");
    user_->Options().FormState = c.state;
    user_->Options().AccessRights = c.rights;
    user_->Options().ShowPageValidation = c.showPageValidation;
    App().SetReadOnly(c.readOnly);
    CreateManager();
    TEntries reply = MainWindow(Event("FormValid_OnShow"));
    TEntries expected = {{"FormMain.nvbMain._SetButtonGlyph", std::string("0<|>") + c.glyph0},
                         {"FormMain.nvbMain._SetButtonGlyph", std::string("1<|>") + c.glyph1},
                         {"FormMain.mniRSign.Enabled", c.sign},
                         {"FormMain.mniSign.Enabled", c.sign},
                         {"FormMain.btnSubmit.Enabled", c.sign},
                         {"lblRed.Caption", c.red},
                         {"lblYellow.Caption", c.yellow},
                         {"lblGreen.Caption", c.green}};
    // Show prints the reply when it differs.
    EXPECT_EQ(reply, expected) << Show(reply);
  }
}

// The hidden page gets no button, so Fees is button 1 and shows its error. The hidden page's
// warning counts nowhere: yellow is "0".
TEST_F(ValidationCounters, HiddenPageBetweenTwoVisibleOnes) {
  NewModel();
  App().SetActivePage(AddPage("Applicant", "Applicant data"));
  AddPage("Hidden", "Hidden", false);
  AddPage("Fees", "Fee list");
  AddValidation("Hidden", 1, "never shown");
  AddValidation("Fees", 2, "shown on the second button");
  CreateManager();
  TEntries reply = MainWindow(Event("FormValid_OnShow"));
  EXPECT_EQ(EntriesStartingWith(reply, "FormMain.nvbMain."),
            (TEntries{{"FormMain.nvbMain._SetButtonGlyph", "0<|>"},
                      {"FormMain.nvbMain._SetButtonGlyph", "1<|>errorSmall"}}))
      << Show(reply);
  EXPECT_EQ(ValueOf(reply, "lblRed.Caption"), "1");
  EXPECT_EQ(ValueOf(reply, "lblYellow.Caption"), "0");
  EXPECT_EQ(ValueOf(reply, "FormMain.btnSubmit.Enabled"), "0");
}

// Ten warnings that start switched off ("0"). The handler toggles each one and reports every
// change.
TEST_F(ValidationCounters, OneCallbackPerRoundTrip) {
  std::vector<To3Validation*> messages;
  for (int i = 0; i < 10; ++i) messages.push_back(AddValidation("Applicant", 1, "w" + std::to_string(i), "0"));
  CreateManager();
  Event("FormValid_OnShow");
  // A rule run that switches ten messages on within one event, each change
  // reported on the container as the rule engine does.
  user_->RegisterHandler("Test_RuleRun", [&](TServerUser&) {
    for (To3Validation* m : messages) {
      m->SetValue(m->GetValue() == "1" ? "0" : "1");
      Validations()->DoChange(m, kO3PropertyChanged);
    }
  });
  TEntries reply = Event("Test_RuleRun");
  // Ten changes schedule one callback. The pending flag then stops the next run from scheduling
  // another until the callback event clears it.
  EXPECT_EQ(Callbacks(reply), 1u) << Show(reply);
  EXPECT_TRUE(Manager().CallbackPending());
  EXPECT_EQ(Callbacks(Event("Test_RuleRun")), 0u);  // still pending

  TEntries update = Event("FormMain_Validations_Callback");
  EXPECT_FALSE(Manager().CallbackPending());
  // The second run toggled each message back to "0", so no warning counts. A third run switches
  // all ten on, and TotalCount(1) reaches 10.
  EXPECT_EQ(ValueOf(update, "lblYellow.Caption"), "0") << Show(update);  // two runs: all off again
  EXPECT_EQ(Callbacks(Event("Test_RuleRun")), 1u);
  Event("FormMain_Validations_Callback");
  EXPECT_EQ(Manager().Pages()->TotalCount(1), 10);

  // Added and removed messages: one callback for the "after" operations.
  user_->RegisterHandler("Test_AddRemove", [&](TServerUser&) {
    // Added and removed within one event, still one callback. gone deletes the message when the
    // handler returns, after RemoveChild has run.
    To3Validation* extra = AddValidation("Fees", 2, "extra");
    std::unique_ptr<To3Object> gone(extra);
    Validations()->RemoveChild(extra);
  });
  EXPECT_EQ(Callbacks(Event("Test_AddRemove")), 1u);
  Event("FormMain_Validations_Callback");
}

// Only the "after" operations and property changes schedule a callback, and only while refreshes
// are on. The pending flag is cleared in every case, so an earlier schedule cannot hide a later
// one.
TEST_F(ValidationCounters, OperationsThatScheduleNothing) {
  CreateManager();
  struct Case {
    const char* what;
    uint8_t operation;
    bool refresh;
    size_t callbacks;
  };
  const Case cases[] = {
      {"before adding a child", kO3BeforeAddChild, true, 0},
      {"before removing a child", kO3BeforeRemoveChild, true, 0},
      {"after adding a child", kO3AfterAddChild, true, 1},
      {"after removing a child", kO3AfterRemoveChild, true, 1},
      {"a property", kO3PropertyChanged, true, 1},
      {"while refreshes are off", kO3PropertyChanged, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Manager().SetCallbackPending(false);
    Manager().SetRefreshEnabled(c.refresh);
    Validations()->DoChange(Validations(), c.operation);
    EXPECT_EQ(Callbacks(TakeOutput()), c.callbacks);
  }
  // While refreshes are off an update sends neither icons nor counters.
  EXPECT_TRUE(Event("FormMain_Validations_Callback").empty());
}

// With no manager the update replies with nothing, even when a callback was pending when the
// manager was dropped.
TEST_F(ValidationCounters, CallbackWithoutManager) {
  EXPECT_TRUE(Event("FormMain_Validations_Callback").empty());
  CreateManager();
  Manager().SetCallbackPending(true);
  user_->ValidationsManager.reset();
  // Discards what the earlier calls queued, so only the callback event's own reply is checked.
  TakeOutput();
  EXPECT_TRUE(Event("FormMain_Validations_Callback").empty());
}

}  // namespace
}  // namespace kuvo::test
