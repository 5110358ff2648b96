// The two-step transfer of the client's control values into the model:
// RequestGUIValues asks, "GUIDataToBO_OnDone" applies and calls back.
#include <gtest/gtest.h>

#include <string>

#include "PaneTestSupport.h"
#include "o3Control.h"

namespace kuvo::test {
namespace {

constexpr const char* kDone = "GUIDataToBO_OnDone";

// Fixture with one page ("pgMain") holding two edit fields, "edtTitle" and "edtOther", whose
// values the done event is expected to fill.
class GUIValuesTest : public PaneTest {
 protected:
  void SetUp() override {
    PaneTest::SetUp();
    // The session class registers the handler itself.
    ASSERT_NE(user_->Handlers().Find(kDone), nullptr);
    // The page is created before the fields because AddField places each field under page_;
    // reversing these steps would hand AddField a null page.
    page_ = AddPage("page", "Page");
    page_->SetControlName("pgMain");
    title_ = AddField("title", "edtTitle", "Te3_Edit");
    other_ = AddField("other", "edtOther", "Te3_Edit");
  }

  To3Field* AddField(const std::string& name, const std::string& control, const std::string& type) {
    auto* field = To3Object::CreateNamed<To3Field>(*page_, name);
    field->SetControlName(control);
    field->SetControlType(type);
    return field;
  }

  To3Page* page_ = nullptr;
  To3Field* title_ = nullptr;
  To3Field* other_ = nullptr;
};

TEST_F(GUIValuesTest, RequestAsksForTheValuesOrCallsBackAtOnce) {
  user_->RequestGUIValues(page_, "FormMain_Save_Step2");
  TEntries queued = TakeOutput();
  ASSERT_EQ(queued.size(), 1u) << Show(queued);
  EXPECT_EQ(queued[0].first, "Client._GetValues");
  // rfind(..., 0) == 0 checks for a prefix: the request text starts with the handler name and
  // "<|>", then names each field's control and property on its own "\r\n"-ended line.
  EXPECT_EQ(queued[0].second.rfind(std::string(kDone) + "<|>", 0), 0u) << queued[0].second;
  EXPECT_NE(queued[0].second.find("edtTitle.Text\r\n"), std::string::npos) << queued[0].second;
  EXPECT_NE(queued[0].second.find("edtOther.Text\r\n"), std::string::npos) << queued[0].second;

  // Without a collection: straight to the done step.
  user_->RequestGUIValues(nullptr, "FormMain_Close_Step2");
  // With a null collection nothing is asked of the client: only the callback to the done handler
  // is queued, and the event name is still stored for that handler to report.
  queued = TakeOutput();
  EXPECT_EQ(Show(queued), std::string("Client._Callback = ") + kDone + "\n");
  EXPECT_EQ(user_->GUIValuesDoneEvent, "FormMain_Close_Step2");
}

TEST_F(GUIValuesTest, DoneEventAppliesTheValuesWithoutRegardToCaseAndCallsBack) {
  struct Case {
    const char* name;
    std::vector<TEntry> input;
    std::string title;
    std::string other;
  };
  // Matching ignores case, so "EDTTITLE.TEXT" and "edtTitle.Text" both reach the title field; in
  // the last case every bad entry is skipped and the loop still reaches "EDTOTHER.TEXT", so other
  // gets "d".
  const Case cases[] = {
      {"upper-cased names as the framework stores them",
       {{"EDTTITLE.TEXT", "Folding chair"}, {"EDTOTHER.TEXT", "x"}}, "Folding chair", "x"},
      {"names as the client wrote them", {{"edtTitle.Text", "Chair"}}, "Chair", ""},
      {"an empty INPUT applies nothing", {}, "", ""},
      {"a name without a dot, an unknown control and an unmapped property are skipped",
       {{"EDTTITLE", "a"}, {"EDTNOWHERE.TEXT", "b"}, {"EDTTITLE.NOSUCHPROPERTY", "c"}, {"EDTOTHER.TEXT", "d"}},
       "",
       "d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both values are cleared each round so a value left by an earlier case cannot make a later
    // case pass.
    title_->SetValue("");
    other_->SetValue("");
    user_->RequestGUIValues(page_, "FormMain_Save_Step2");
    // Drops the queued request so that reply holds only what the done event itself sends.
    TakeOutput();
    const TEntries reply = Event(kDone, c.input);
    EXPECT_EQ(title_->GetValue(), c.title);
    EXPECT_EQ(other_->GetValue(), c.other);
    EXPECT_EQ(ValueOf(reply, "Client._Callback"), "FormMain_Save_Step2") << Show(reply);
  }
}

// The second request has no collection but still overwrites the stored event, so the one done
// event calls back "Second_Step", not "First_Step".
TEST_F(GUIValuesTest, ASecondRequestReplacesTheDoneEvent) {
  user_->RequestGUIValues(page_, "First_Step");
  user_->RequestGUIValues(nullptr, "Second_Step");
  TakeOutput();
  const TEntries reply = Event(kDone);
  EXPECT_EQ(ValueOf(reply, "Client._Callback"), "Second_Step") << Show(reply);
}

}  // namespace
}  // namespace kuvo::test
