/*
 * Tests the registry of named object classes and the look-ups built on it. RegisteredO3Classes,
 * FindO3Class and CreateObjectByClassName are checked against kRegistered, both for which names
 * they accept and for the order they are listed in. Other cases cover how client control class
 * names are normalised, how GUI properties map to object properties, which properties count as
 * content, and reading and writing properties as text. RegisterGUIPropertyMap and
 * RegisterContentProperty add to shared tables, so their entries outlive the test that adds them.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "o3Classes.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Documents.h"
#include "o3Pages.h"

namespace kuvo {
namespace {

// Listed in the order RegisteredO3Classes returns them, because the first test compares both by
// the same index. A new class is appended here and the count of 43 is raised in both assertions.
constexpr const char* kRegistered[] = {
    "To3Object", "To3Application", "To3Page", "To3Field", "To3Collection", "To3CollectionPanel",
    "To3Entity", "To3CollectionItem", "To3Fee", "To3Fees", "To3Document", "To3FileEntity",
    "To3DocumentTemplate", "To3DocumentCollectionPanel", "To3DocumentCollection",
    "To3FileCollectionItem", "To3DocumentPanel", "To3DocumentCollectionCombo",
    "To3DocumentCollectionVendra", "To3DocumentCollectionComboItem", "To3DocumentPreviewButton",
    "To3FeesCollection", "To3CountryPanel", "To3Form", "To3Forms", "To3StatesPanel", "To3States",
    "To3StatesTemplate", "To3StatesList", "To3State", "To3Pages", "To3Notes", "To3Note",
    "To3GridColumn", "To3GridCollection", "To3Row", "To3FeeTemplate", "To3Validation",
    "To3Validations", "To3Combobox", "To3DBRelation", "To3SubSet", "To3RadioButton"};

TEST(ClassRegistry, TheFortyThreeClasses) {
  const auto& classes = RegisteredO3Classes();
  ASSERT_EQ(classes.size(), 43u);
  // Guards the array length as well, so the indexed loop cannot read past kRegistered if the
  // registry grows.
  ASSERT_EQ(std::size(kRegistered), 43u);
  for (size_t i = 0; i < classes.size(); ++i) {
    SCOPED_TRACE(kRegistered[i]);
    EXPECT_EQ(classes[i].first, kRegistered[i]);
    EXPECT_STREQ(classes[i].second.info->name, kRegistered[i]);
    // FindO3Class must hand back the same info pointer as the list entry, not just an equal name.
    const TO3ClassRef* found = FindO3Class(kRegistered[i]);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->info, classes[i].second.info);
  }
}

TEST(ClassRegistry, CreatesEveryDocumentModelClassByName) {
  for (const char* name : kRegistered) {
    SCOPED_TRACE(name);
    std::unique_ptr<To3Object> o = CreateObjectByClassName(name);
    // The one registered name that creates no object, so the loop skips the class-name checks for
    // it.
    if (std::string(name) == "To3DocumentCollectionComboItem") {
      EXPECT_EQ(o, nullptr);  // registered, but no document-model object
      continue;
    }
    ASSERT_NE(o, nullptr);
    EXPECT_STREQ(o->ClassName(), name);
    // NewInstance on a created object must produce the same class again.
    EXPECT_STREQ(o->NewInstance()->ClassName(), name);
  }
  // Finds "To3Field" from "to3FIELD", because class names are matched without regard to letter
  // case.
  EXPECT_STREQ(CreateObjectByClassName("to3FIELD")->ClassName(), "To3Field");  // letter case ignored
}

TEST(ClassRegistry, OnlyRegisteredNamesCreateObjects) {
  // Abstract bases, client control names, the empty string and a name with a trailing space must
  // all miss, so names are matched whole and never trimmed.
  for (const char* name : {"To3Control", "To3ControlPanel", "To3CustomTemplate", "To3CustomCollection",
                           "To3Documents", "TObject", "", "To3Field ", "Te3_Edit", "TE3Edit",
                           "Te3TabSheet"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(FindO3Class(name), nullptr);
    EXPECT_EQ(CreateObjectByClassName(name), nullptr);
  }
}

TEST(ClassRegistry, ClientControlClassNames) {
  // Shown by example: "TE3Edit" and "te3memo" gain "Te3_" followed by the rest as written, while
  // "Te3TabSheet", a name that already has its underscore, a non-client name and the too-short
  // "TE" stay unchanged.
  EXPECT_EQ(NormalizeCreateClassName("TE3Edit"), "Te3_Edit");
  EXPECT_EQ(NormalizeCreateClassName("te3memo"), "Te3_memo");
  EXPECT_EQ(NormalizeCreateClassName("Te3TabSheet"), "Te3TabSheet");
  EXPECT_EQ(NormalizeCreateClassName("TE3_Memo"), "TE3_Memo");
  EXPECT_EQ(NormalizeCreateClassName("To3Field"), "To3Field");
  EXPECT_EQ(NormalizeCreateClassName("TE"), "TE");
}

TEST(ClassRegistry, AbstractBasesSitInTheAncestry) {
  // Abstract bases that cannot be created by name still appear in the class ancestry, and
  // GetItemClass names the class that a template's items are made of.
  EXPECT_TRUE(To3CollectionPanel::StaticClassInfo().InheritsFrom(To3CustomCollection::StaticClassInfo()));
  EXPECT_TRUE(To3FileCollectionItem::StaticClassInfo().InheritsFrom(To3CustomTemplate::StaticClassInfo()));
  EXPECT_TRUE(To3Combobox::StaticClassInfo().InheritsFrom(To3Field::StaticClassInfo()));
  EXPECT_TRUE(To3Page::StaticClassInfo().InheritsFrom(To3Control::StaticClassInfo()));
  EXPECT_EQ(To3GridColumn().GetItemClass().info, &To3Field::StaticClassInfo());
  EXPECT_EQ(To3FileCollectionItem().GetItemClass().info, &To3FileEntity::StaticClassInfo());
}

TEST(ClassRegistry, GuiPropertyMap) {
  struct Case {
    const char* guiClass;
    const char* property;
    const char* o3;
  };
  // An empty result means the GUI property has no object property, as with Caption on labels and
  // edits. The mixed letter case in some rows shows that class and property names are matched
  // without regard to case.
  const Case cases[] = {
      {"Te3_CComboBox", "code", "Value"}, {"Te3_CComboBox", "Text", "Content"},
      {"te3_checkbox", "CHECKED", "Value"}, {"Te3_Memo", "LinesString", "Value"},
      {"Te3_DateEdit", "DateString", "Value"}, {"Te3_Label", "Caption", ""},
      {"Te3_Edit", "Caption", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.guiClass) + "." + c.property);
    EXPECT_EQ(GetO3PropertyForGUIProperty(c.guiClass, c.property), c.o3);
  }
  // The map text pairs a GUI property with an object property as "Gui=O3". The entry stays
  // registered for later tests.
  RegisterGUIPropertyMap("Te3_TestControl", "Shown=Content");
  EXPECT_EQ(GetO3PropertyForGUIProperty("TE3_TESTCONTROL", "shown"), "Content");
}

TEST(ClassRegistry, ContentProperties) {
  To3Page page;
  // IsContentProperty follows the class ancestry, so a subclass finds the entries of its
  // registered base.
  To3CollectionPanel panel;  // a subclass of a registered class
  To3DocumentPanel documents;
  To3Field field;
  EXPECT_TRUE(IsContentProperty(&page, "content"));
  EXPECT_TRUE(IsContentProperty(&panel, "Content"));
  // Content properties are set per class: the document panel's is FileExtension, not Content.
  EXPECT_TRUE(IsContentProperty(&documents, "FileExtension"));
  EXPECT_FALSE(IsContentProperty(&documents, "Content"));
  EXPECT_FALSE(IsContentProperty(&field, "Content"));
  EXPECT_FALSE(IsContentProperty(nullptr, "Content"));
  // Adds Mask for To3Field in the shared table, which later tests in the same run still see.
  RegisterContentProperty(To3Field::StaticClassInfo(), "Mask");
  EXPECT_TRUE(IsContentProperty(&field, "MASK"));
}

TEST(ClassRegistry, PropertiesAsTextAndOrdinals) {
  To3Field f;
  f.SetMandatory(true);
  std::string value;
  ASSERT_TRUE(GetStringProperty(&f, "mandatory", value));
  // A boolean property reads as the text "true".
  EXPECT_EQ(value, "true");
  EXPECT_FALSE(GetStringProperty(&f, "Nothing", value));
  EXPECT_FALSE(GetStringProperty(nullptr, "Name", value));
  // An unknown property makes the Def variant return the given default.
  EXPECT_EQ(GetStringPropertyDef(&f, "Nothing", "def"), "def");
  int ordinal = -1;
  // Numeric text is taken as the ordinal with no range check, so 2 is accepted for a boolean.
  EXPECT_TRUE(TextToOrdinalProperty(&f, "Mandatory", "2", ordinal));  // a number, in range or not
  EXPECT_EQ(ordinal, 2);
  EXPECT_TRUE(TextToOrdinalProperty(&f, "Mandatory", "true", ordinal));
  EXPECT_EQ(ordinal, 1);
  EXPECT_FALSE(TextToOrdinalProperty(&f, "Mandatory", "perhaps", ordinal));
  EXPECT_FALSE(TextToOrdinalProperty(&f, "Nothing", "1", ordinal));
  // Name has no ordinal reading, so the default 7 comes back.
  EXPECT_EQ(TextToOrdinalPropertyDef(&f, "Name", "abc", 7), 7);
}

}  // namespace
}  // namespace kuvo
