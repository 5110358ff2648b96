/*
 * Checks the control-mapping table read from its resource: whole rows, oddities that stay as
 * written, totals over all rows, best-row matching by score, value conversion, type-name lookup,
 * one shared load across threads, and tables built from XML text. ExpectRow compares a literal
 * TRow with the loaded TERTHelperItem field by field. ControlMappingTable hands out the shared
 * table, while a local TERTHelperList starts empty until LoadFromText or Load fills it.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "DateUtils.h"
#include "ERTHelperList.h"
#include "XmlDoc.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Documents.h"

namespace kuvo {
namespace {

// A row as the table in the resource writes it.
struct TRow {
  // index is both the position passed to Item and the Index the item must hold, so a row stored
  // out of place fails.
  int index;
  const char* o3class;
  // ebl is checked against the item's RuleName, and g3class, g3property and g3event against
  // GUIClass, GUIProperty and GUIEvent.
  const char* ebl;
  const char* o3property;
  uint8_t type;
  const char* g3class;
  const char* g3property;
  const char* g3event;
};

void ExpectRow(const TERTHelperList& table, const TRow& r) {
  // The trace names the row, so a failure among the fifteen rows below shows which one differed.
  SCOPED_TRACE("row " + std::to_string(r.index));
  const TERTHelperItem& item = table.Item(r.index);
  EXPECT_EQ(item.Index, r.index);
  EXPECT_EQ(item.O3ClassName, r.o3class);
  EXPECT_EQ(item.RuleName, r.ebl);
  EXPECT_EQ(item.O3Property, r.o3property);
  EXPECT_EQ(item.ValueType, r.type);
  EXPECT_EQ(item.GUIClass, r.g3class);
  EXPECT_EQ(item.GUIProperty, r.g3property);
  EXPECT_EQ(item.GUIEvent, r.g3event);
}

TEST(ControlMapping, TheResourceHoldsTheWholeTable) {
  const TERTHelperList& table = ControlMappingTable();
  ASSERT_TRUE(table.Loaded());
  // The count is asserted first so every index used below, up to 149, lies inside the table.
  ASSERT_EQ(table.Count(), 150);
  // Whole rows from the start, the middle and the end of the table.
  const TRow rows[] = {
      {0, "To3Application", "first_applicant", "FirstApplicant", kErtString, "*", "", ""},
      {3, "To3CountryPanel", "enable", "Enabled", kErtBoolean, "Te3_Panel", "Enabled", ""},
      {29, "To3Entity", "value", "Value", kErtBoolean, "Te3_Panel", "Visible", "OnChange"},
      {44, "To3Fees", "amounttotal", "AmountTotal", kErtExtended, "*", "", "OnChange"},
      {68, "To3RadioButton", "value", "Value", kErtBoolean, "Te3_RadioButton", "Checked", "OnChange"},
      {81, "To3Field", "maxlength", "MaxLength", kErtInteger, "Te3_Edit", "MaxLength", "OnExit"},
      {88, "To3Field", "value", "Content", kErtString, "Te3_Label", "Caption", ""},
      {92, "To3Field", "value", "Value", kErtDate, "Te3_DateEdit", "DateString", "OnExit"},
      {100, "To3Field", "value", "Value", kErtString, "Te3_UnicodeLabel", "UnicodeCaption", ""},
      {110, "To3Field", "mask", "Mask", kErtString, "Te3_Edit", "EditMask", "OnExit"},
      {123, "To3StatesTemplate", "states_date", "Statesdate", kErtInteger, "*", "", ""},
      {137, "To3Validation", "definition", "Value", kErtBoolean, "*", "", ""},
      {140, "To3Entity", "visible", "Visible", kErtBoolean, "Te3TabSheet", "TabVisible", ""},
      {147, "To3SubSet", "sum", "Sum", kErtInteger, "*", "", ""},
      {149, "To3SubSet", "attribute_property", "", kErtNone, "*", "", ""},
  };
  for (const TRow& r : rows) ExpectRow(table, r);
}

TEST(ControlMapping, OdditiesAreKept) {
  const TERTHelperList& table = ControlMappingTable();
  ASSERT_EQ(table.Count(), 150);
  // Repeated rows stay where they are.
  for (auto [a, b] : {std::pair{35, 37}, {73, 77}, {74, 90}, {75, 91}, {76, 101}}) {
    SCOPED_TRACE(std::to_string(a) + " and " + std::to_string(b));
    const TERTHelperItem& x = table.Item(a);
    const TERTHelperItem& y = table.Item(b);
    // Index is left out of the tie because it differs by position; std::tie compares the other
    // seven fields together and prints both tuples on a mismatch.
    EXPECT_EQ(std::tie(x.O3ClassName, x.RuleName, x.O3Property, x.ValueType, x.GUIClass, x.GUIProperty,
                       x.GUIEvent),
              std::tie(y.O3ClassName, y.RuleName, y.O3Property, y.ValueType, y.GUIClass, y.GUIProperty,
                       y.GUIEvent));
  }
  // Classes that are not registered never match.
  std::vector<int> unregistered;
  // A null O3Class marks a row whose class name did not resolve, though the name itself is kept,
  // as rows 15 and 7 show.
  for (int i = 0; i < table.Count(); ++i)
    if (!table.Item(i).O3Class) unregistered.push_back(i);
  EXPECT_EQ(unregistered, (std::vector<int>{5, 6, 7, 8, 15}));
  EXPECT_EQ(table.Item(15).O3ClassName, "To3Documents");
  EXPECT_EQ(table.Item(7).O3ClassName, "To3CustomTemplate");
  // Property names as written, letter case and spelling included.
  EXPECT_EQ(table.Item(87).O3Property, "dbCursor");
  EXPECT_EQ(table.Item(1).O3Property, "runtime");
  EXPECT_EQ(table.Item(42).O3Property, "excluded");
  EXPECT_EQ(table.Item(148).O3Property, "condition");
  EXPECT_EQ(table.Item(10).O3Property, "Documentcount");
  EXPECT_EQ(table.Item(120).O3Property, "IsNonExisitingState");
  EXPECT_EQ(table.Item(112).ValueType, kErtExtended);  // the same rule is an integer in row 123
  EXPECT_EQ(table.Item(1).ValueType, kErtNone);        // "*"
  // Totals over the whole table.
  std::map<int, int> types;
  std::map<std::string, int> events;
  int shown = 0;
  // The type counts add up to 150 (43 + 13 + 69 + 2 + 22 + 1), as do the event counts (125 + 18 +
  // 7), so every row falls in exactly one bucket of each map.
  for (int i = 0; i < table.Count(); ++i) {
    ++types[table.Item(i).ValueType];
    ++events[table.Item(i).GUIEvent];
    // IsShownInClient adds 1 when true and 0 when false, so shown counts the rows it accepts.
    shown += table.Item(i).IsShownInClient();
  }
  EXPECT_EQ(types, (std::map<int, int>{{kErtString, 43}, {kErtExtended, 13}, {kErtBoolean, 69},
                                       {kErtNone, 2}, {kErtInteger, 22}, {kErtDate, 1}}));
  EXPECT_EQ(events, (std::map<std::string, int>{{"", 125}, {"OnChange", 18}, {"OnExit", 7}}));
  EXPECT_EQ(shown, 49);
  std::vector<int> textControls;
  for (int i = 0; i < table.Count(); ++i)
    if (table.Item(i).IsValueOfTextControl()) textControls.push_back(i);
  EXPECT_EQ(textControls, (std::vector<int>{88, 97, 98, 100}));
}

TEST(ControlMapping, ChoosingTheBestRow) {
  const TERTHelperList& table = ControlMappingTable();
  To3RadioButton radio;
  radio.SetControlType("Te3_RadioButton");
  // FindBest takes the rule name, the client property, the object and the o3 property, and returns
  // the highest-scoring row or null.
  const TERTHelperItem* row = table.FindBest("value", "", &radio, "");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Index, 68);  // score 4, ahead of the field rows that score 2
  EXPECT_EQ(table.Item(90).MatchScore("value", "", &radio, ""), 2);

  To3Field field;
  row = table.FindBest("enable", "", &field, "");
  ASSERT_NE(row, nullptr);
  EXPECT_EQ(row->Index, 73);  // the first of two equal rows of score 3
  EXPECT_EQ(table.Item(77).MatchScore("enable", "", &field, ""), 3);

  // Addressed by the o3 property or the client property instead.
  field.SetControlType("Te3_Edit");
  // With the rule name empty, the row is found through its O3Property alone, here row 81 with
  // "MaxLength".
  EXPECT_EQ(table.FindBest("", "", &field, "MaxLength")->Index, 81);
  // The client property matches in any letter case: "editmask" finds row 110, whose GUIProperty is
  // "EditMask".
  EXPECT_EQ(table.FindBest("", "editmask", &field, "")->Index, 110);
  EXPECT_EQ(table.FindBest("", "", &field, "maxlength"), nullptr);  // exact o3 property only

  // A subclass matches a row of its ancestor with "*" at score 1.
  To3CollectionPanel panel;
  EXPECT_EQ(table.Item(108).MatchScore("enable", "", &panel, ""), 1);
  EXPECT_EQ(table.FindBest("count", "", &panel, ""), nullptr);  // row 6 names an unregistered class
  EXPECT_EQ(table.FindBest("value", "", nullptr, ""), nullptr);
  // FindValueType gives the ValueType of the row found for the rule, Boolean through row 68, and
  // -1 when no row matches.
  EXPECT_EQ(table.FindValueType("value", radio), kErtBoolean);
  EXPECT_EQ(table.FindValueType("nothing", radio), -1);
}

TEST(ControlMapping, ConvertingValues) {
  const TERTHelperList& table = ControlMappingTable();
  const TERTHelperItem& date = table.Item(92);
  // Text in day.month.year form becomes an encoded date; unreadable text and negative numbers give
  // -1.0, empty text gives 0.0.
  EXPECT_EQ(date.ConvertValue(Variant("31.12.2020")), Variant(EncodeDate(2020, 12, 31)));
  EXPECT_EQ(date.ConvertValue(Variant("x")), Variant(-1.0));
  EXPECT_EQ(date.ConvertValue(Variant("")), Variant(0.0));
  EXPECT_EQ(date.ConvertValue(Variant(-5.0)), Variant(-1.0));
  EXPECT_EQ(date.ValueToText(Variant(EncodeDate(2020, 12, 31))), "31.12.2020");

  const TERTHelperItem& boolean = table.Item(89);
  EXPECT_EQ(boolean.ConvertValue(Variant("TRUE")), Variant(true));
  EXPECT_EQ(boolean.ConvertValue(Variant("not a Boolean")), Variant(false));  // the empty value
  EXPECT_EQ(boolean.ValueToText(Variant(true)), "true");
  EXPECT_EQ(boolean.EmptyValue(), Variant(false));

  const TERTHelperItem& integer = table.Item(81);
  EXPECT_EQ(integer.ConvertValue(Variant("42")), Variant(int32_t{42}));
  // Unreadable text for an integer row gives 0 rather than failing.
  EXPECT_EQ(integer.ConvertValue(Variant("forty")), Variant(int32_t{0}));
  const TERTHelperItem& text = table.Item(97);
  EXPECT_EQ(text.ConvertValue(Variant(int32_t{7})), Variant("7"));
  EXPECT_EQ(text.EmptyValue(), Variant(std::string()));
  // A comma as decimal separator is read, so "1,5" becomes 1.5.
  EXPECT_EQ(table.Item(34).ConvertValue(Variant("1,5")), Variant(1.5));
  // Row 149 has type kErtNone, and its value passes through unchanged.
  EXPECT_EQ(table.Item(149).ConvertValue(Variant("as is")), Variant("as is"));
}

TEST(ControlMapping, TypeNames) {
  // Type names match in any letter case; "*" and the empty name both give kErtNone.
  EXPECT_EQ(ERTTypeOfName("VARSTRING"), kErtString);
  EXPECT_EQ(ERTTypeOfName("varDate"), kErtDate);
  EXPECT_EQ(ERTTypeOfName("varRunTime"), kErtRunTime);
  EXPECT_EQ(ERTTypeOfName("*"), kErtNone);
  EXPECT_EQ(ERTTypeOfName(""), kErtNone);
}

TEST(ControlMapping, LoadedOnceForEveryThread) {
  std::vector<const TERTHelperList*> seen(8);
  std::vector<std::thread> threads;
  // Each of eight threads records the address of the shared table, so a second load would show as
  // a different pointer.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&seen, i] { seen[i] = &ControlMappingTable(); });
  for (auto& t : threads) t.join();
  for (const TERTHelperList* t : seen) EXPECT_EQ(t, seen[0]);
  // LoadedControlMapping returns the same instance the threads saw, so the table was built once.
  EXPECT_EQ(LoadedControlMapping(), seen[0]);
}

TEST(ControlMapping, OwnTablesFromText) {
  TERTHelperList table;
  EXPECT_FALSE(table.Loaded());
  // Only item elements become rows: the other element and the XML comment are skipped, and the
  // bare item still gets index 1 and a null O3Class.
  table.LoadFromText(
      "<structure><item o3class=\"To3Field\" eblproperty=\"value\" o3type=\"varinteger\" g3class=\"*\"/>"
      "<other o3class=\"To3Field\"/><!-- skipped --><item/></structure>");
  EXPECT_TRUE(table.Loaded());
  ASSERT_EQ(table.Count(), 2);
  EXPECT_EQ(table.Item(0).ValueType, kErtInteger);
  EXPECT_EQ(table.Item(1).Index, 1);
  EXPECT_EQ(table.Item(1).O3Class, nullptr);
  TERTHelperList broken;
  // An unclosed item throws EXmlError, and an unknown resource throws EEnvironmentError; after
  // both failures the list still reports not loaded.
  EXPECT_THROW(broken.LoadFromText("<structure><item></structure>"), EXmlError);
  EXPECT_THROW(broken.Load("", "no such resource"), EEnvironmentError);
  EXPECT_FALSE(broken.Loaded());
}

}  // namespace
}  // namespace kuvo
