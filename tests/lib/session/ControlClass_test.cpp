/*
 * Tests for the control-class registry. IsPropertyTranslated says whether a property of a class is
 * translated. It throws EClassNotFound for unknown classes. PrototypeCount shows how many
 * prototypes exist, so the tests can check that a failed look-up adds none and that concurrent
 * look-ups add one per class. FindControlClass and ControlClassInheritsFrom answer class identity
 * and ancestry from names alone, ignoring case.
 */
#include "ControlClass.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kuvo {
namespace {

TEST(ControlClassTest, TranslatableProperties) {
  // Each case gives a class name, a property name and the expected answer; "TE3_LABEL" and
  // "Te3_Label" both answer, so class names are matched without regard to case, and so are
  // property names ("hint", "itemsstring").
  struct Case {
    const char* cls;
    const char* property;
    bool translated;
  } cases[] = {
      {"TE3_LABEL", "Caption", true},
      {"Te3_Label", "hint", true},
      {"Te3_Label", "ShowHint", false},
      {"Te3_Edit", "Text", false},
      {"Te3_Edit", "Hint", true},
      {"Te3_Label", "Cap", true},  // substring test
      {"Te3_Label", "", false},
      {"Te3_UnicodeLabel", "Caption", false},  // whole names only
      {"Te3_UnicodeLabel", "UnicodeCaption", true},
      {"Te3_UnicodeLabel", "Unicode", false},
      {"Te3_UnicodeEdit", "Text", true},
      {"Te3_UnicodeEdit", "Tex", false},
      {"Te3_MainMenu", "Caption", false},
      {"TMenuItem", "Caption", true},
      {"TMainMenu", "Caption", false},
      {"Te3MenuItem", "Caption", false},
      {"Te3_CheckBox", "Hint", true},
      {"Te3_ComboBox", "ItemsString", true},
      {"Te3_CComboBox", "itemsstring", true},
      {"Te3_ClientForm", "Caption", true},
      {"Te3_ClientFrame", "Caption", true},
      {"Te3_Collection", "Caption", false},
      {"Te3_ProgressLabel", "Caption", true},
      {"Te3_NonCyclicRadioButton", "Caption", true},
      {"Te3_CollSpeedButton", "Caption", true},
      {"Te3TabSheet", "Caption", true},
      {"Te3_OpenDialog", "Title", false},
      {"Te3_RegNoEdit", "Hint", false},
      {"TDGDataListClient", "Hint", false},
      {"TDLColumn", "Caption", false},  // no component: answered without a prototype
      // Found only as ancestors of registered classes.
      {"Te3CustomBevel", "Hint", true},
      {"Te3CustomPanel", "Caption", true},
      {"Te3CustomLabel", "Caption", false},
      {"Te3CustomMainMenu", "Hint", false},
      {"TComponent", "Caption", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.cls) + "." + c.property);
    // SCOPED_TRACE above labels a failing case as "class.property", so the one line here reports
    // which row of the table broke.
    EXPECT_EQ(IsPropertyTranslated(c.cls, c.property), c.translated);
  }
}

TEST(ControlClassTest, UnknownClassRaisesAndAddsNothing) {
  int before = PrototypeCount();
  try {
    IsPropertyTranslated("TFooBar", "Caption");
    FAIL() << "no error";
  } catch (const EClassNotFound& e) {
    // The message quotes the class name exactly as it was asked for.
    EXPECT_STREQ(e.what(), "Class TFooBar not found");
  }
  // The tab-control family exists but is not registered.
  EXPECT_THROW(IsPropertyTranslated("Te3_TabControl", "Caption"), EClassNotFound);
  // The failed look-ups above must not leave a prototype behind, so the count is unchanged.
  EXPECT_EQ(PrototypeCount(), before);
}

TEST(ControlClassTest, OnePrototypePerClassAlsoUnderConcurrency) {
  // Clearing and re-initialising first means Te3_Panel and Te3_Memo have no prototypes yet, so the
  // difference measured below counts only what the threads create.
  FreePrototypes();
  InitPrototypes();
  int before = PrototypeCount();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        IsPropertyTranslated("Te3_Panel", "Caption");
        // "te3_panel" reaches the same prototype as "Te3_Panel": 8 threads x 200 rounds x 3 calls
        // touch only two classes, so exactly 2 prototypes may appear however the threads
        // interleave.
        IsPropertyTranslated("te3_panel", "Hint");
        IsPropertyTranslated("Te3_Memo", "Caption");
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(PrototypeCount() - before, 2);
}

TEST(ControlClassTest, AncestryByName) {
  EXPECT_TRUE(ControlClassInheritsFrom("te3_clientform", "TCustomForm"));
  EXPECT_TRUE(ControlClassInheritsFrom("Te3_ClientFrame", "TCustomFrame"));
  EXPECT_FALSE(ControlClassInheritsFrom("Te3_Panel", "TCustomForm"));
  EXPECT_TRUE(ControlClassInheritsFrom("Te3_ComboBox", "Te3CustomComboBox"));
  EXPECT_FALSE(ControlClassInheritsFrom("Te3_ComboBox", "Te3CustomCComboBox"));
  EXPECT_FALSE(ControlClassInheritsFrom("TNoSuchClass", "TComponent"));
  // Differently cased names give the same pointer, so FindControlClass answers one shared entry
  // per class.
  EXPECT_EQ(FindControlClass("Te3MenuForm"), FindControlClass("TE3MENUFORM"));
  // An unregistered class gives nullptr here, while IsPropertyTranslated throws for the same name.
  EXPECT_EQ(FindControlClass("Te3_TabControl"), nullptr);
}

}  // namespace
}  // namespace kuvo
