/*
 * Checks that handler lookup by name ignores letter case, both in a form and in a standalone
 * THandlerTable, and that the test application's form handlers can be reached through the
 * application. Mark builds a handler that writes its label into ran_. Run calls a found handler on
 * the fixture's user and returns that label, or "none" when the lookup gave null, so each
 * expectation shows which registration a lookup resolved to.
 */
#include "ServerForm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "HandlerTable.h"
#include "TestApplication.h"

namespace kuvo::test {
namespace {

class ServerFormTest : public SessionTest {
 protected:
  // Runs what the table holds under the name; "none" when nothing.
  std::string Run(const TEventHandler* handler) {
    // Resetting ran_ first keeps a label left over from an earlier Run from being read as this
    // call's result.
    ran_ = "none";
    if (handler) (*handler)(*user_);
    return ran_;
  }
  TEventHandler Mark(std::string text) {
    // The handler captures this and writes into the fixture's ran_, so the fixture must outlive
    // every handler it builds.
    return [this, text](TServerUser&) { ran_ = text; };
  }
  void SetUp() override {
    SessionTest::SetUp();
    user_ = NewUser();
  }
  std::shared_ptr<TTestUser> user_;
  std::string ran_;
};

TEST_F(ServerFormTest, AFormKeepsItsFirstRegistration) {
  TServerForm form;
  form.RegisterHandler("Form_OnShow", Mark("first"));
  form.RegisterHandler("FORM_ONSHOW", Mark("second"));
  EXPECT_EQ(Run(form.FindHandler("form_onshow")), "first");
  EXPECT_EQ(Run(form.FindHandler("Form_OnHide")), "none");
}

TEST_F(ServerFormTest, ASessionTableReplacesAndUnregisters) {
  // With kReplace, a later registration of a name that differs only in case overwrites the earlier
  // one in place.
  THandlerTable table(THandlerDuplicates::kReplace);
  table.Register("Pane_OnClick", Mark("first"));
  table.Register("PANE_onclick", Mark("second"));
  EXPECT_EQ(table.Count(), 1);  // names that differ in case are one entry
  EXPECT_EQ(Run(table.Find("pane_OnClick")), "second");
  table.Unregister("PANE_ONCLICK");
  EXPECT_EQ(Run(table.Find("Pane_OnClick")), "none");
  table.Unregister("Pane_OnClick");  // not there: nothing happens
  EXPECT_EQ(table.Count(), 0);
}

TEST_F(ServerFormTest, SortedLookUpFindsEveryNameInAnyCase) {
  // Names whose case-folded order differs from their byte order ("_" lies
  // between the upper- and lower-case letters).
  std::vector<std::string> names;
  for (char c = 'a'; c <= 'z'; ++c) {
    names.push_back(std::string("Form_") + c + "_OnClick");
    // Subtracting 32 turns the ASCII lower-case letter into its upper-case form, so 'a' (97)
    // becomes 'A' (65) and gives "FORMAx".
    names.push_back(std::string("FORM") + static_cast<char>(c - 32) + "x");
    names.push_back(std::string("form") + c + "_");
  }
  // The fixed seed keeps the shuffled order the same from run to run, while registration still
  // happens out of sorted order.
  std::shuffle(names.begin(), names.end(), std::mt19937(7));
  THandlerTable table(THandlerDuplicates::kKeepFirst);
  for (const auto& name : names) table.Register(name, Mark(name));
  ASSERT_EQ(table.Count(), static_cast<int>(names.size()));
  for (const auto& name : names) {
    std::string other = name;
    // Swaps the case of every letter, so "Form_a_OnClick" is looked up as "fORM_A_oNcLICK" and
    // never in its registered spelling.
    for (char& c : other) c = static_cast<char>(std::islower(static_cast<unsigned char>(c)) ? std::toupper(c) : std::tolower(c));
    EXPECT_EQ(Run(table.Find(other)), name);
  }
}

TEST_F(ServerFormTest, MemberFunctionsOfAFormAreRegistered) {
  const TServerForm* form = app_->FindForm("formtest_");
  ASSERT_NE(form, nullptr);
  const TEventHandler* show = form->FindHandler("FormTest_OnShow");
  ASSERT_NE(show, nullptr);
  (*show)(*user_);
  ASSERT_EQ(user_->Output().Count(), 1);
  EXPECT_EQ(user_->Output().Names(0), "FormTest.Caption");
}

}  // namespace
}  // namespace kuvo::test
