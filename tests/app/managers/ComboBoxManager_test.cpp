// The combo-box manager on a real data dictionary: items by control type and
// source, the shown value, the switch of source by the field's
// notifications, and a freed manager that leaves nothing behind.
#include "ComboBoxManager.h"

#include <gtest/gtest.h>

#include <functional>

#include "StatesTestSupport.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3DbRelation.h"
#include "o3Pages.h"

namespace kuvo::test {
namespace {

class ComboBoxManager : public ManagersDbTest {
 protected:
  // Arguments are pasted unescaped into the XML attributes, so they must not contain an
  // apostrophe.
  To3Field* NewField(const std::string& type, const std::string& value, const std::string& control = "cbField") {
    return Add<To3Field>(App(), "<field name='" + control + "' controlname='" + control + "' controltype='" + type +
                                    "' value='" + value + "'/>");
  }
  To3Collection* Applicants(const std::vector<std::string>& names) {
    // All entities share the name "applicant" and differ only by content, and they are created in
    // the given order.
    auto* collection = To3Object::CreateNamed<To3Collection>(App(), "applicants");
    for (const std::string& name : names) To3Object::CreateNamed<To3Entity>(*collection, "applicant")->SetContent(name);
    return collection;
  }
};

TEST_F(ComboBoxManager, ItemsAndValueFollowTheControlType) {
  Start();
  // type is the control type, value is the field's value, items is the expected ItemsString, entry
  // is the reply entry that carries the shown value, and shown is that value.
  struct Case {
    const char *type, *value, *items, *entry, *shown;
  } cases[] = {
      // A code combo box keeps the table's order and shows a code through ".Code".
      {"TE3_CCOMBOBOX", "B", "M<|>Madrid\r\nB<|>Barcelona\r\n", "cbField.Code", "B"},
      {"TE3_CCOMBOBOX", "Madrid", "M<|>Madrid\r\nB<|>Barcelona\r\n", "cbField.Text", ""},
      // A plain one sorts the names and shows a name through ".Text".
      {"te3_combobox", "Madrid", "Barcelona\r\nMadrid\r\n", "cbField.Text", "Madrid"},
      {"TE3_COMBOBOX", "B", "Barcelona\r\nMadrid\r\n", "cbField.Text", ""},
      {"TE3_COMBOBOX", "", "Barcelona\r\nMadrid\r\n", "cbField.Text", ""},
  };
  // Every case adds a new field named cbField, and each case's output is taken separately, so
  // LastOf sees only that case's replies.
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    To3Field* field = NewField(c.type, c.value);
    // The table is set before the manager is added, so the items are sent at AddManager.
    field->SetDBCursor("fmEsSt");
    AddManager<To3ComboBoxManager>(*field);
    const TEntries out = TakeOutput();
    EXPECT_EQ(LastOf(out, "cbField.ItemsString"), c.items);
    // With a code combo box, "Madrid" is a name, not a code, so ".Text" is empty. A plain one
    // shows nothing for the code "B". The lowercase "te3_combobox" behaves like the uppercase
    // type.
    EXPECT_EQ(LastOf(out, c.entry), c.shown);
    // For each case, exactly one of ".Code" and ".Text" is sent.
    EXPECT_EQ(CountOf(out, "cbField.Code") + CountOf(out, "cbField.Text"), 1);
  }
}

TEST_F(ComboBoxManager, ATableThatCannotBeReadSendsNothing) {
  Start();
  To3Field* field = NewField("TE3_CCOMBOBOX", "x");
  field->SetDBCursor("noSuchList");
  auto* manager = AddManager<To3ComboBoxManager>(*field);
  // The manager keeps the table name even though it could not read the table.
  EXPECT_EQ(manager->DBCursor(), "noSuchList");
  EXPECT_TRUE(TakeOutput().empty());
}

TEST_F(ComboBoxManager, RelationAndCollectionSourcesKeepTheirOrder) {
  // Two relation items, 41 "zeta" and 42 "alpha". The code combo box lists them in that order, and
  // the plain one sorts them.
  Sql("INSERT INTO RELATITEM (ID_RELATITEM, ID_RELATNAME, TICODE1, TICODE2, TICODE3) VALUES (41, 30, 'XX', 'fmSt', "
      "'zeta');"
      "INSERT INTO RELATITEM (ID_RELATITEM, ID_RELATNAME, TICODE1, TICODE2, TICODE3) VALUES (42, 30, 'XX', 'fmSt', "
      "'alpha');");
  Start();
  auto* relation = To3Object::CreateNamed<To3DBRelation>(App(), "rel");
  relation->SetSession(services_.get());
  relation->SetTable("rlCntrSt");
  relation->SetCode1("XX");
  relation->SetCode2("fmSt");
  struct Case {
    const char *type, *items;
  } cases[] = {
      {"TE3_CCOMBOBOX", "zeta<|>zeta\r\nalpha<|>alpha\r\n"},
      {"TE3_COMBOBOX", "alpha\r\nzeta\r\n"},  // a plain field's items are sorted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    To3Field* field = NewField(c.type, "alpha");
    auto* manager = AddManager<To3ComboBoxManager>(*field);
    // The relation is set after the manager exists, so the manager takes it up from the field's
    // notification.
    field->SetDBRelation("rel");
    EXPECT_EQ(manager->DBRelation(), "rel");
    // The output of setting the relation is dropped, so the checks below see only the refresh.
    TakeOutput();
    relation->DoChange(relation, kO3PropertyChanged);  // the relation's values refreshed
    const TEntries out = TakeOutput();
    EXPECT_EQ(LastOf(out, "cbField.ItemsString"), c.items);
    // Here codes equal names, so both kinds show "alpha", through ".Code" or ".Text".
    EXPECT_EQ(LastOf(out, c.type == std::string("TE3_CCOMBOBOX") ? "cbField.Code" : "cbField.Text"), "alpha");
  }
  Applicants({"Zoe", "Adam"});
  auto* combo = Add<To3Combobox>(App(), "<combobox name='cb' controlname='cbApplicant' controltype='TE3_COMBOBOX'/>");
  combo->SetCollectionName("applicants");
  auto* manager = AddManager<To3ComboBoxManager>(*combo);
  // At AddManager, no items entry is sent for a collection source.
  EXPECT_EQ(LastOf(TakeOutput(), "cbApplicant.ItemsString"), "<none>");  // items come with Run
  manager->Run();
  EXPECT_EQ(manager->CollectionName(), "applicants");
  // Collection items keep their order, Zoe before Adam, even on a plain combo box.
  EXPECT_EQ(LastOf(TakeOutput(), "cbApplicant.ItemsString"), "Zoe\r\nAdam\r\n");
}

TEST_F(ComboBoxManager, OperationsFiveSixAndOneSwitchTheSource) {
  Start();
  auto* relation = To3Object::CreateNamed<To3DBRelation>(App(), "rel");
  Applicants({"Zoe", "Adam"});
  auto* combo = Add<To3Combobox>(App(), "<combobox name='cb' controlname='cbSource' controltype='TE3_COMBOBOX'/>");
  combo->SetDBCursor("fmGBSt");
  auto* manager = AddManager<To3ComboBoxManager>(*combo);
  (void)relation;
  struct Step {
    const char* what;
    std::function<void()> run;
    const char *cursor, *relation, *collection, *items;
  } steps[] = {
      {"relation (6)", [&] { combo->SetDBRelation("rel"); }, "", "rel", "", ""},
      {"collection (1)", [&] { combo->SetCollectionName("applicants"); }, "", "", "applicants", "Zoe\r\nAdam\r\n"},
      {"table (5)", [&] { combo->SetDBCursor("fmEsSt"); }, "fmEsSt", "", "", "Madrid\r\nBarcelona\r\n"},
  };
  EXPECT_EQ(manager->DBCursor(), "fmGBSt");
  // Drops the output of the starting table fmGBSt, so the first step compares only its own items.
  TakeOutput();
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Each step sets one source; the expectations require the other two to be empty on both the
    // manager and the field.
    s.run();
    EXPECT_EQ(manager->DBCursor(), s.cursor);
    EXPECT_EQ(manager->DBRelation(), s.relation);
    EXPECT_EQ(manager->CollectionName(), s.collection);
    // The field keeps only the source that decides.
    EXPECT_EQ(combo->DBCursor(), s.cursor);
    EXPECT_EQ(combo->DBRelation(), s.relation);
    EXPECT_EQ(combo->CollectionName(), s.collection);
    EXPECT_EQ(LastOf(TakeOutput(), "cbSource.ItemsString"), s.items);
  }
}

TEST_F(ComboBoxManager, AFreedManagerIsNoLongerTheFieldsChangeEvent) {
  Start();
  To3Field* field = NewField("TE3_CCOMBOBOX", "B");
  field->SetDBCursor("fmEsSt");
  AddManager<To3ComboBoxManager>(*field);
  // Adding the manager gives the field a change event, and FreeManagers takes it away again.
  EXPECT_TRUE(static_cast<bool>(field->ChangeEvent()));
  FreeManagers();
  EXPECT_FALSE(static_cast<bool>(field->ChangeEvent()));
  TakeOutput();
  field->SetDBCursor("fmGBSt");
  // After the manager is freed, a notification about a changed table produces no output.
  field->DoChange(field, kO3RelationChanged);
  EXPECT_TRUE(TakeOutput().empty());
}

}  // namespace
}  // namespace kuvo::test
