// Fee lines: the amount formula, the reduction's rounding checked against
// python3, "factor" packing, totals, and loads that fail as a whole.
#include "o3Fees.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "Errors.h"
#include "TempDir.h"
#include "ertTestSupport.h"
#include "o3Application.h"
#include "o3TestSupport.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

// A fees collection under the application with one fee template. NewFee clones a line from that
// template into the collection and sets its code.
struct TFeesFixture {
  TFeesFixture() {
    fees = To3Object::CreateNamed<To3Fees>(app, "fees");
    tmpl = To3Object::CreateNamed<To3FeeTemplate>(*fees, "fee");
  }
  To3Fee* NewFee(std::string_view code) {
    auto* fee = static_cast<To3Fee*>(tmpl->Clone(fees, nullptr));
    fee->SetCode(code);
    return fee;
  }
  To3Application app;
  To3Fees* fees = nullptr;
  To3FeeTemplate* tmpl = nullptr;
};

// A schedule of 100 is used throughout. For a fraction: 100·2·(1−0.25)=150, and −1 counts as
// unset, giving 200. For an amount per unit: (100−30)·2=140, and −1 is taken as is, so
// (100+1)·1=101. Unchecked lines are 0.
TEST(o3Fee, AmountFormula) {
  const struct {
    bool checked;
    bool fixed;
    double reduction;
    double quantity;
    double expected;
  } cases[] = {
      {true, false, -1, 2, 200},    // reduction not set
      {true, false, 0.25, 2, 150},  // a fraction
      {true, true, 30, 2, 140},     // an amount per unit
      {true, true, -1, 1, 101},     // -1 is "not set" only for a fraction
      {false, false, 0.25, 2, 0},   // unchecked
      {false, true, 30, 2, 0},
  };
  for (const auto& c : cases) {
    To3Fee fee;
    fee.SetFeeSchedule(100);
    fee.SetChecked(c.checked);
    fee.SetFixedReduction(c.fixed);
    fee.SetReduction(c.reduction);
    fee.SetQuantity(c.quantity);
    EXPECT_DOUBLE_EQ(fee.Amount(), c.expected) << c.checked << c.fixed << c.reduction;
    EXPECT_TRUE(fee.ValidAmount());
  }
}

// Switching FixedReduction either way zeroes the reduction. Making the amount editable zeroes only
// an unset reduction and keeps 0.3.
TEST(o3Fee, SwitchesResetTheReduction) {
  To3Fee fee;
  fee.SetReduction(0.5);
  fee.SetFixedReduction(true);
  EXPECT_EQ(fee.Reduction(), 0);
  fee.SetReduction(0.5);
  fee.SetFixedReduction(false);
  EXPECT_EQ(fee.Reduction(), 0);
  To3Fee unset;
  unset.SetAmountEditable(true);
  EXPECT_EQ(unset.Reduction(), 0);
  To3Fee other;
  other.SetReduction(0.3);
  other.SetAmountEditable(true);
  EXPECT_DOUBLE_EQ(other.Reduction(), 0.3);
}

// The reduction keeps 4 decimals, ties to even, as python3's round does on
// the same quotient.
TEST(o3Fee, ReductionRoundingMatchesPython) {
  const std::vector<std::string> inputs = {"0.123456", "0.12345", "0.12355", "0.00005", "0.00015", "0.00025",
                                           "1.23445",  "-0.00005", "0.99995", "2.5e-05", "7.5e-05", "0.33333333"};
  std::string script = "for v in [";
  for (const std::string& v : inputs) script += v + ",";
  // The script reads like "for v in [0.123456,...,0.33333333,]: print(...)". The trailing comma is
  // valid Python.
  script += "]: print(repr(round(v / 0.0001) * 0.0001))";
  test::TempDir dir;
  const std::string out = dir / "py.out";
  ASSERT_TRUE(RunProcess({"python3", "-c", script}, "", 60s, out).Succeeded());
  const std::string text = test::ReadFile(out);
  size_t at = 0;
  for (const std::string& v : inputs) {
    // Python prints one line per input, in input order, so the lines are consumed in step with the
    // loop.
    const size_t end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const double expected = std::strtod(text.substr(at, end - at).c_str(), nullptr);
    at = end + 1;
    To3Fee fee;
    fee.SetReduction(std::strtod(v.c_str(), nullptr));
    EXPECT_EQ(fee.Reduction(), expected) << v;
    // RoundReduction on its own must give the same double as the setter.
    EXPECT_EQ(RoundReduction(std::strtod(v.c_str(), nullptr)), expected) << v;
  }
  To3Fee fee;
  fee.SetReduction(0.123456);
  // The stored 0.123456 has become 0.1235 in dot-decimal text.
  EXPECT_EQ(FloatToDotText(fee.Reduction()), "0.1235");
}

TEST(o3Fee, AmountSetterAndValidAmount) {
  TFeesFixture f;
  To3Fee* fee = f.NewFee("001");
  fee->SetFeeSchedule(100);
  fee->SetQuantity(1);
  fee->SetChecked(true);
  // A checked line's amount is computed, 100·1=100, and the 55 given is discarded.
  fee->SetAmount(55);  // replaced by the computed amount
  EXPECT_EQ(fee->Amount(), 100);
  EXPECT_TRUE(fee->ValidAmount());
  // A stream read stores Amount as it stands, ComputedAmount stays 0.
  auto read = ReadTreeStream<To3Fees>(WriteTreeStream(*f.fees));
  auto* copy = dynamic_cast<To3Fee*>(read->GetChild(0));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Amount(), 100);
  EXPECT_FALSE(copy->ValidAmount());
  copy->RecalculateAmount();
  EXPECT_TRUE(copy->ValidAmount());
}

TEST(o3Fee, FactorPacksQuantityAndReduction) {
  TFeesFixture f;
  To3Fee* pct = f.NewFee("001");
  pct->SetChecked(true);
  pct->SetFeeSchedule(100);
  pct->SetQuantity(2);
  pct->SetReduction(0.25);
  To3Fee* fixed1 = f.NewFee("002");
  fixed1->SetChecked(true);
  fixed1->SetFeeSchedule(100);
  fixed1->SetFixedReduction(true);
  fixed1->SetReduction(30);
  fixed1->SetQuantity(1);
  To3Fee* fixed2 = f.NewFee("003");
  fixed2->SetChecked(true);
  fixed2->SetFeeSchedule(100);
  fixed2->SetFixedReduction(true);
  fixed2->SetReduction(30);
  fixed2->SetQuantity(2);
  // For a fraction the factor is quantity·(1−reduction) = 2·0.75 = 1.5. For an amount per unit it
  // is −reduction·quantity: −30 and −60.
  EXPECT_EQ(pct->Factor(), 1.5);
  EXPECT_EQ(fixed1->Factor(), -30);
  EXPECT_EQ(fixed2->Factor(), -60);
  // The total is 150 + (100−30)·1 + (100−30)·2.
  EXPECT_EQ(f.fees->RealAmountTotal(), 150 + 70 + 140);

  const std::string xml = SaveObjectXml(*f.fees, "fees", true);
  TFeesFixture g;
  LoadObjectXml(*g.fees, xml, true);
  ASSERT_EQ(g.fees->ChildCount(), 3);
  auto* p = static_cast<To3Fee*>(g.fees->GetChild(0));
  auto* a = static_cast<To3Fee*>(g.fees->GetChild(1));
  auto* b = static_cast<To3Fee*>(g.fees->GetChild(2));
  // Loading the factor alone puts a fraction's 1.5 into Quantity. A negative factor becomes a
  // fixed reduction of its size, with quantity 1.
  EXPECT_EQ(p->Quantity(), 1.5);
  EXPECT_TRUE(a->FixedReduction());
  EXPECT_EQ(a->Reduction(), 30);
  EXPECT_EQ(a->Quantity(), 1);
  EXPECT_EQ(b->Reduction(), 60);
  EXPECT_EQ(b->Quantity(), 1);
  // The rules assign the reduction alone: the quantity is unpacked again.
  g.fees->SetAmountsAssigned(false);
  p->SetReduction(0.25);
  g.fees->RecalculateAmounts();
  EXPECT_DOUBLE_EQ(p->Quantity(), 2);
  EXPECT_DOUBLE_EQ(p->Amount(), 150);
  EXPECT_DOUBLE_EQ(g.fees->AmountTotal(), g.fees->RealAmountTotal());
}

// One bad number fails the whole list before any line is read or made.
TEST(o3Fee, ANonNumberFailsTheWholeLoadAndChangesNothing) {
  TFeesFixture f;
  To3Fee* kept = f.NewFee("001");
  kept->SetChecked(true);
  kept->SetFeeSchedule(10);
  kept->SetQuantity(1);
  const std::string before = SaveObjectXml(*f.fees, "fees", true);
  // Each numeric attribute in turn gets "12x". The first, valid line with factor 3 must not be
  // applied either.
  for (const char* attr : {"factor", "feeschedule", "amount", "quantity", "reduction"}) {
    const std::string xml = std::string("<fees><fee code=\"001\" checked=\"false\" factor=\"3\"/>") +
                            "<fee code=\"002\" checked=\"true\" " + attr + "=\"12x\"/></fees>";
    try {
      LoadObjectXml(*f.fees, xml, true);
      ADD_FAILURE() << attr;
    } catch (const EConvertError& e) {
      // The error names the failing attribute and quotes its value.
      EXPECT_NE(std::string(e.what()).find(attr), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("'12x'"), std::string::npos) << e.what();
    }
    EXPECT_EQ(SaveObjectXml(*f.fees, "fees", true), before) << attr;
    EXPECT_EQ(f.fees->ChildCount(), 1);
  }
  // Numbers accept "," as the decimal separator; an empty one reads as 0.
  LoadObjectXml(*f.fees, "<fees><fee code=\"001\" checked=\"true\" factor=\"2,5\" feeschedule=\"\"/></fees>", true);
  EXPECT_EQ(kept->Quantity(), 2.5);
  EXPECT_EQ(kept->FeeSchedule(), 0);
}

TEST(o3Fee, ImportTakesAmountsOnlyWhenUnlocked) {
  for (bool unlocked : {false, true}) {
    TFeesFixture f;
    f.app.SetLoadMode(To3Application::TLoadMode::lmImport);
    std::string xml = "<fees";
    if (unlocked) xml += " fee-amounts-unlocked=\"true\"";
    // In import mode code and checked are always taken, but factor and amount only under
    // fee-amounts-unlocked.
    xml += "><fee code=\"005\" checked=\"true\" factor=\"3\" feeschedule=\"10\" amount=\"30\"/></fees>";
    LoadObjectXml(*f.fees, xml, true);
    ASSERT_EQ(f.fees->ChildCount(), 1);
    auto* fee = static_cast<To3Fee*>(f.fees->GetChild(0));
    EXPECT_EQ(fee->Code(), "005");
    EXPECT_TRUE(fee->Checked());
    EXPECT_EQ(fee->Quantity(), unlocked ? 3 : 0);
    EXPECT_EQ(fee->Amount(), unlocked ? 30 : 0);
  }
}

TEST(o3Fee, CollectionSetters) {
  TFeesFixture f;
  To3Fee* a = f.NewFee("001");
  To3Fee* b = f.NewFee("002");
  a->SetChecked(true);
  b->SetChecked(true);
  // SetUnChecked(true) unchecks every line. A second call with the same value does nothing, so a
  // line checked since stays checked.
  f.fees->SetUnChecked(true);
  EXPECT_FALSE(a->Checked());
  EXPECT_FALSE(b->Checked());
  a->SetChecked(true);
  f.fees->SetUnChecked(true);  // unchanged: nothing happens
  EXPECT_TRUE(a->Checked());
  // A date of 0 stands for today.
  f.fees->SetDate(0);
  const TDateTime today = f.fees->Date();
  EXPECT_GT(today, 0);
  int changes = 0;
  f.fees->SetOwnChangeEvent([&changes](To3Object*, uint8_t) { ++changes; });
  // Setting 0 again keeps the same date and raises no own change event. Only SetAmountTotal
  // counts.
  f.fees->SetDate(0);
  EXPECT_EQ(f.fees->Date(), today);
  f.fees->SetAmountTotal(12);
  EXPECT_EQ(changes, 1);
  // Only index 0 holds a template, and index 1 throws EListError.
  EXPECT_THROW(f.fees->GetFeeTemplate(1), EListError);
  EXPECT_EQ(f.fees->GetFeeTemplate(0), f.tmpl);
}

// The codes 5, 05 and 005 all bind the rule properties kept under 005;
// 0005 binds nothing.
TEST(o3Fee, ShortCodesBindThePaddedKey) {
  test::TFakeEngine engine;
  for (const char* code : {"5", "05", "005", "0005"}) {
    TFeesFixture f;
    test::TFakeRuleProperty* p = engine.Add("feeschedule");
    f.tmpl->AddCodeRuleProperty("005", p);
    To3Fee* fee = static_cast<To3Fee*>(f.tmpl->Clone(f.fees, nullptr));
    fee->SetCode(code);
    EXPECT_EQ(fee->FindRuleProperty("feeschedule"), std::string(code) == "0005" ? nullptr : p) << code;
    // The engine outlives each loop pass, so the line's entries are cleared while its properties
    // still exist.
    fee->ClearRulePropertyEntries();
  }
}

TEST(o3Fee, TemplateStreamKeepsCodeKeyedProperties) {
  test::TFakeEngine engine;
  engine.Add("a");
  test::TFakeRuleProperty* b = engine.Add("b");
  TFeesFixture f;
  f.tmpl->AddCodeRuleProperty("012", b);
  f.tmpl->SetVisible(false);
  To3Object holder;
  auto* t = To3Object::CreateNamed<To3FeeTemplate>(holder, "t");
  t->AddCodeRuleProperty("012", b);
  t->SetVisible(false);
  // The engine passed to the read resolves the code-keyed property back to b itself.
  auto read = ReadTreeStream<To3Object>(WriteTreeStream(holder), &engine);
  auto* copy = static_cast<To3FeeTemplate*>(read->GetChild(0));
  ASSERT_EQ(copy->CodeRuleProperties().size(), 1u);
  EXPECT_EQ(copy->CodeRuleProperties()[0].first, "012");
  EXPECT_EQ(copy->CodeRuleProperties()[0].second, b);
  // Visible is not kept: the copy is visible again.
  EXPECT_TRUE(copy->Visible());
}

// Binding a code-keyed rule property gives the line the rule's current
// value through the mapped setter; a value not known yet leaves the line's.
// The properties are the template's: a line that goes only unlists them, and
// the next line of that code lists them again.
TEST(o3Fee, CodeBindingTakesTheRulesCurrentValue) {
  TertEngine engine;
  auto scheduleRow = test::Row("feeschedule", "FeeSchedule", kErtExtended);
  auto checkedRow = test::Row("checked", "Checked", kErtBoolean);
  auto quantityRow = test::Row("quantity", "Quantity", kErtExtended);
  TFeesFixture f;
  // Each property is keyed by code 005, mapped through its row to a fee setter, and given an input
  // value unless the Variant is empty.
  auto keyed = [&](const char* name, const TERTHelperItem* row, const Variant& value) {
    TertProperty* p = engine.NewProperty(std::string("fee.005.") + name);
    p->PropertyName_ = name;
    p->MappingRow = row;
    if (!value.IsEmpty()) p->SetInputValue(value);
    f.tmpl->AddCodeRuleProperty("005", p);
    return p;
  };
  TertProperty* schedule = keyed("feeschedule", scheduleRow.get(), Variant(120.0));
  TertProperty* checked = keyed("checked", checkedRow.get(), Variant(true));
  TertProperty* quantity = keyed("quantity", quantityRow.get(), Variant());
  To3Fee* fee = f.NewFee("5");
  for (TertProperty* p : {schedule, checked, quantity}) {
    EXPECT_EQ(p->BoundObject(), fee) << p->Name;
    // Binding marks each property dirty.
    EXPECT_EQ(p->State(), kErtDirty) << p->Name;
    EXPECT_EQ(fee->FindRuleProperty(p->PropertyName_), p) << p->Name;
  }
  EXPECT_EQ(fee->FeeSchedule(), 120);
  EXPECT_TRUE(fee->Checked());
  EXPECT_EQ(fee->Quantity(), 0) << "no value yet: the line keeps its own";
  fee->SetQuantity(2);
  // The amount is 120·2 with an unset reduction, since the line is checked.
  EXPECT_EQ(fee->Amount(), 240);
  // The line goes; the template keeps its properties for the next line.
  const size_t live = engine.LiveProperties();
  // Deleting the line frees none of the engine's properties. They stay listed on the template and
  // are only unbound.
  delete fee;
  EXPECT_EQ(engine.LiveProperties(), live);
  EXPECT_EQ(f.tmpl->CodeRuleProperties().size(), 3u);
  for (TertProperty* p : {schedule, checked, quantity}) EXPECT_EQ(p->BoundObject(), nullptr) << p->Name;
  To3Fee* next = f.NewFee("005");
  EXPECT_EQ(next->RuleProperties().size(), 3u);
  // The quantity property is bound to the next line, even though it never had a value.
  EXPECT_EQ(quantity->BoundObject(), next);
}

// A line whose template is freed first keeps no reference to it.
TEST(o3Fee, ATemplateFreedBeforeItsLines) {
  TFeesFixture f;
  To3Fee* fee = f.NewFee("001");
  // The line keeps a reference to the template it was cloned from.
  ASSERT_EQ(fee->SourceTemplate(), f.tmpl);
  f.fees->RemoveChild(f.tmpl);
  delete f.tmpl;
  // Freeing the template clears that reference rather than leaving it dangling.
  EXPECT_EQ(fee->SourceTemplate(), nullptr);
  // A new code is still stored without a template to bind properties from.
  fee->SetCode("002");
  EXPECT_EQ(fee->Code(), "002");
}
}  // namespace
}  // namespace kuvo
