// Rule expression nodes: every opcode on good operands and with an operand
// missing, Empty operands before and after the operands were tested, bad
// input (a neutral result and one log line), the value rules of the
// arithmetic and comparisons, and deep copies for cloned properties.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ERTHelperList.h"
#include "ertExpression.h"
#include "ertFunctions.h"
#include "ertProperty.h"
#include "ertTestSupport.h"
#include "ertVariant.h"
#include "o3Application.h"
#include "o3Documents.h"
#include "o3States.h"
#include "o3SubSet.h"

namespace kuvo::test {
namespace {

// Lookup lists and codes kept in maps.
class TFakeErtSession : public IErtSession {
 public:
  // Counts each call in lookups and keys the list by "table/column". A pair with no entry returns
  // an empty list rather than failing, so a table the test never filled reads as having no values.
  std::vector<std::string> LookupValues(const std::string& table, const std::string& column) override {
    ++lookups;
    auto it = lists.find(table + "/" + column);
    return it == lists.end() ? std::vector<std::string>{} : it->second;
  }
  // Keys the code by "table/column/code" and returns an empty string when that key is absent. For
  // example, "fmCommonLangs/Name/de" maps to "German" as set in SetUp.
  std::string LookupValueByCode(const std::string& table, const std::string& column,
                                const std::string& code) override {
    auto it = codes.find(table + "/" + column + "/" + code);
    return it == codes.end() ? std::string() : it->second;
  }
  // Keeps only the level and the text, so level 1 with "x" is stored as "L1 x"; the middle
  // argument is dropped.
  void Log(int level, const std::string&, const std::string& text) override {
    log.push_back("L" + std::to_string(level) + " " + text);
  }
  std::map<std::string, std::vector<std::string>> lists;
  std::map<std::string, std::string> codes;
  std::vector<std::string> log;
  int lookups = 0;
};

// An operand of a table row: absent, a constant or a rule property.
struct TOperand {
  // kAbsent is the default, so a default-built operand such as kNone leaves its slot empty.
  enum Kind { kAbsent, kConstant, kReference } kind = kAbsent;
  Variant value;
  TertProperty* property = nullptr;
};
// K wraps a constant and R a rule property; each leaves the field it does not use at its default.
TOperand K(Variant v) { return {TOperand::kConstant, std::move(v), nullptr}; }
TOperand R(TertProperty* p) { return {TOperand::kReference, {}, p}; }
// kNone fills the leading slots when only a later one is needed, as when a case selector must sit
// in slot E at index 4.
const TOperand kNone{};

class ertOpcodeTest : public ::testing::Test {
 protected:
  // Builds two objects named "item" with values "5" and "DE", which the tree opcodes count and
  // compare. It also builds an element with value "7" and a checked "DE" state inside the subset,
  // which opcodes 43 and 44 read through sub.
  void SetUp() override {
    fn.SetLog(log.Sink());
    // The CH/DE/FR list serves opcodes 28 and 45 and the lists-intersect edge cases.
    session.lists["fmStates/Code"] = {"CH", "DE", "FR"};
    session.codes["fmCommonLangs/Name/de"] = "German";
    // The tree: two items named "item", a file entity, a subset with one
    // element that holds two states.
    auto* item1 = To3Object::CreateNamed<To3Object>(app, "item");
    item1->SetValue("5");
    auto* item2 = To3Object::CreateNamed<To3Object>(app, "item");
    item2->SetValue("DE");
    To3Object::CreateNamed<To3FileEntity>(app, "doc");
    subset = To3Object::CreateNamed<To3SubSet>(app, "sub");
    auto* element = To3Object::CreateNamed<To3Object>(app, "element");
    element->SetValue("7");
    auto* state = To3Object::CreateNamed<To3State>(*element, "state");
    state->SetStateCode("DE");
    state->SetChecked(true);
    subset->AddElement(element);
    // The mapping is loaded before SetMapping hands it to fn, so any evaluation already sees the
    // Value row typed as an integer.
    mapping.LoadFromText(
        "<structure><item o3class=\"To3Object\" eblproperty=\"Value\" o3property=\"Value\" "
        "o3type=\"varInteger\" g3class=\"*\"/></structure>");
    fn.SetMapping(&mapping);
    items = Prop("items", "item", Variant("x"));
    docs = Prop("docs", "doc", Variant("x"));
    sub = Prop("subref", "sub", Variant("x"));
    // Only sub gets the subset; opcodes 43 and 44 reach the element and its state through this
    // property.
    sub->SetSubset(subset);
    element_ = Prop("elements", "element", Variant("x"));
  }

  // The engine creates the property and keeps it, so the test holds only a raw pointer. Tree
  // references get the value "x" rather than Empty; an Empty reference gives Unassigned before the
  // operands were tested, as the second test shows.
  TertProperty* Prop(const std::string& name, const std::string& treeName, Variant value) {
    TertProperty* p = engine.NewProperty(name);
    p->TreeName_ = treeName;
    p->Value = std::move(value);
    return p;
  }

  // An absent operand becomes nullptr, which Set takes as an empty slot; the lacking case passes
  // nullptr to Set in the same way.
  std::unique_ptr<TErtSWExpression> Operand(const TOperand& o) {
    switch (o.kind) {
      case TOperand::kConstant: return TErtSWExpression::MakeConstant(o.value, &fn);
      case TOperand::kReference: return TErtSWExpression::MakeReference(o.property, &fn);
      default: return nullptr;
    }
  }

  // Fills slots A, B, C and so on by position and silently drops operands beyond kErtOperandCount.
  // Each node gets fn so that it can log, look codes up and read the tree.
  std::unique_ptr<TErtExpression> Node(int opcode, const std::vector<TOperand>& operands) {
    auto node = std::make_unique<TErtExpression>(static_cast<uint8_t>(opcode));
    node->Functions = &fn;
    for (size_t i = 0; i < operands.size() && i < kErtOperandCount; ++i)
      node->Set(static_cast<int>(i), Operand(operands[i]));
    return node;
  }

  // Declaration order matters here: session and app are built before fn, whose initializer takes
  // their addresses.
  TFakeErtSession session;
  To3Application app;
  TertEngine engine;
  TLogLines log;
  TERTFunctions fn{&session, &app};
  TERTHelperList mapping;
  To3SubSet* subset = nullptr;
  TertProperty* items = nullptr;
  TertProperty* docs = nullptr;
  TertProperty* sub = nullptr;
  TertProperty* element_ = nullptr;
};

// Identity of kind and value, with doubles compared closely.
void ExpectSame(const Variant& actual, const Variant& expected) {
  if (expected.IsFloat() && actual.IsFloat()) {
    EXPECT_NEAR(actual.FloatValue(), expected.FloatValue(), 1e-9);
    return;
  }
  EXPECT_EQ(actual, expected) << "actual " << actual << ", expected " << expected;
}

// Each table row is the case for the opcode equal to its index. Opcodes that need branches, a
// resource text or a date unit get them after the node is built.
TEST_F(ertOpcodeTest, EveryOpcodeOnGoodOperandsAndWithAnOperandMissing) {
  struct Case {
    int opcode;
    std::vector<TOperand> operands;  // A..E
    Variant expected;
    int missing;  // the operand whose absence gives Unassigned; -1 none
  };
  const Variant U;  // Unassigned
  // The same encoded date is the input of opcode 24 and the expected output of opcode 26, so the
  // two checks mirror each other.
  const double d2020 = EncodeDate(2020, 12, 31);
  // Opcode 30 adds one year to 2020-01-31 and gives 2021-01-31 as a Date variant. Opcode 25 takes
  // "abcdef" with 2 and 3 and gives "bcd", which reads as three characters from a 1-based position
  // 2. Opcode 29 gives 5 for a five-letter word that holds one two-byte UTF-8 letter, so it counts
  // characters rather than bytes.
  const Case cases[] = {
      {0, {K(7)}, Variant(int32_t{7}), kErtA},
      {1, {K("a")}, Variant("a"), kErtA},
      {2, {K(true)}, Variant(false), kErtA},
      {3, {K(1), K(2)}, Variant(true), kErtB},
      {4, {K("2"), K(2)}, Variant(true), kErtB},
      {5, {K(1), K(2)}, Variant(false), kErtA},
      {6, {K(1), K(2)}, Variant(true), kErtB},
      {7, {K(2), K(2)}, Variant(true), kErtB},
      {8, {K(3), K(2)}, Variant(false), kErtA},
      {9, {K(6), K(3)}, Variant(int32_t{2}), kErtB},
      {10, {K(true), K(false)}, Variant(true), kErtB},
      {11, {K(3)}, Variant(true), kErtA},
      {12, {K(0)}, Variant(true), kErtA},
      {13, {K(1), K("2")}, Variant(int32_t{3}), kErtB},
      {14, {K(5), K(7)}, Variant(int32_t{-2}), kErtB},
      {15, {K(6), K(7)}, Variant(int32_t{42}), kErtA},
      {16, {K(1), K(4)}, Variant(0.25), kErtB},
      {17, {K(5)}, Variant(int32_t{-5}), kErtA},
      {18, {K(5)}, U, -1},
      {19, {kNone, kNone, kNone, kNone, K(2)}, Variant("two"), kErtE},
      {20, {K("abc123"), K("[0-9]+$")}, Variant(true), kErtB},
      {21, {}, Variant("Total: 5"), -1},
      {22, {K(5)}, U, -1},
      {23, {K(true)}, Variant("True"), kErtA},
      {24, {K(d2020), K("yyyy-mm-dd")}, Variant("2020-12-31"), kErtA},
      {25, {K("abcdef"), K(2), K(3)}, Variant("bcd"), kErtC},
      {26, {K("31.12.2020")}, Variant(d2020), kErtA},
      {27, {K("x"), K(9)}, Variant(int32_t{9}), kErtB},
      {28, {K("D||E"), K("fmStates"), K("Code")}, Variant(true), kErtC},
      {29, {K("h\xC3\xA9llo")}, Variant(int32_t{5}), kErtA},
      {30, {K(EncodeDate(2020, 1, 31)), K(1)}, Variant::Date(EncodeDate(2021, 1, 31)), kErtB},
      {31, {K("Lc9")}, Variant("\\L\\c\\9"), kErtA},
      {32, {K(" 7992739871.3 ")}, Variant(true), kErtA},
      {33, {K("12345"), K("rnmInteger")}, Variant(true), kErtB},
      {34, {R(items), K("Value"), K("de")}, Variant(true), kErtC},
      {35, {R(docs)}, Variant(true), kErtA},
      {36, {K("a,b,c")}, Variant(int32_t{3}), kErtA},
      {37, {K("5,1-2,3-5")}, Variant(int32_t{0}), kErtA},
      {38, {K("a|b|c"), K(2)}, Variant("b"), kErtB},
      {39, {R(items), K(""), K("")}, Variant(int32_t{2}), kErtC},
      {40, {K("\xC3\x89T\xC3\xA9")}, Variant("\xC3\xA9t\xC3\xA9"), kErtA},
      {41, {K("\xC3\xA9t\xC3\xA9")}, Variant("\xC3\x89T\xC3\x89"), kErtA},
      {42, {R(items), K("Value"), K(">"), K(4)}, Variant(true), kErtD},
      {43, {R(sub), K("DE")}, Variant(true), kErtB},
      {44, {R(sub), K("Value")}, Variant(7.0), kErtB},
      {45, {R(items), K("fmStates"), K("Code")}, Variant(true), kErtC},
      {46, {K(1), K(2)}, U, -1},
  };
  // Counts the rows actually run, so the check after the loop fails if an opcode row is added or
  // left out.
  int seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE("opcode " + std::to_string(c.opcode));
    auto node = Node(c.opcode, c.operands);
    // The selector in E is 2, so of the branches 1 to "one" and 2 to "two" the second is chosen.
    if (c.opcode == kOpCase) {
      node->Branches.emplace();
      node->Branches->push_back(std::make_unique<TErtCaseBranch>(Operand(K(1)), Operand(K("one"))));
      node->Branches->push_back(std::make_unique<TErtCaseBranch>(Operand(K(2)), Operand(K("two"))));
    }
    // The single argument 5 fills the one "%s", giving "Total: 5".
    if (c.opcode == kOpFormatResource) {
      node->ResourceText = "Total: %s";
      node->Arguments.emplace();
      node->Arguments->push_back(Operand(K(5)));
    }
    if (c.opcode == kOpAddToDate) node->DateUnit = kErtDateYears;
    ExpectSame(node->EvaluateGuarded(), c.expected);
    // The same node without one operand it needs.
    auto lacking = Node(c.opcode, c.operands);
    if (c.missing >= 0) {
      // Clearing the one slot whose absence must give Unassigned.
      lacking->Set(c.missing, nullptr);
    } else if (c.opcode == kOpFormatResource) {
      lacking->ResourceText = "%s of %s";  // asks for a second argument
      lacking->Arguments.emplace();
      lacking->Arguments->push_back(Operand(K(5)));
    }
    // Only these rows have a lacking form to check; for the other rows with missing set to -1 the
    // second node is the same as the first.
    if (c.opcode == kOpValueIfPresent || c.missing >= 0 || c.opcode == kOpFormatResource)
      ExpectSame(lacking->EvaluateGuarded(), U);
    ++seen;
  }
  // The table holds 47 rows, for opcodes 0 through kErtOpcodeCount.
  EXPECT_EQ(seen, kErtOpcodeCount + 1);
  EXPECT_EQ(subset->Sum(), 7);  // opcode 44 stores the sum
}

// Before a successful evaluation an Empty operand makes the result Unassigned. After one, Empty
// enters the arithmetic as 0, so 2 + 1 gives 3 and then Empty + 1 gives 1.
TEST_F(ertOpcodeTest, AnEmptyOperandGivesUnassignedUntilTheOperandsWereTested) {
  TertProperty* a = Prop("a", "a", Variant());
  auto node = Node(kOpAdd, {R(a), K(1)});
  EXPECT_TRUE(node->EvaluateGuarded().IsEmpty());
  EXPECT_FALSE(node->OperandsTested);
  a->Value = Variant(int32_t{2});
  EXPECT_EQ(node->EvaluateGuarded(), Variant(int32_t{3}));
  EXPECT_TRUE(node->OperandsTested);
  a->Value = Variant();  // now Empty goes into the operation as 0
  EXPECT_EQ(node->EvaluateGuarded(), Variant(int32_t{1}));
  // E is never tested: the selector of a case may be Empty.
  auto c = Node(kOpCase, {kNone, kNone, kNone, kNone, R(a)});
  // The default branch has no match operand; with an Empty selector it is the only branch that can
  // be chosen.
  c->DefaultBranch = std::make_unique<TErtCaseBranch>(nullptr, Operand(K("other")));
  EXPECT_EQ(c->EvaluateGuarded(), Variant("other"));
}

TEST_F(ertOpcodeTest, EdgeCases) {
  // Boolean true, a date of 5 and Currency(10000) all give false while int16 2 gives true, so
  // kOpIsSet is not a test of truthiness.
  for (auto [value, expected] : std::vector<std::pair<Variant, bool>>{
           {Variant(true), false}, {Variant(0.0), false}, {Variant("x"), true}, {Variant(""), false},
           {Variant::Date(5), false}, {Variant::Currency(10000), false}, {Variant(int16_t{2}), true}}) {
    SCOPED_TRACE(::testing::PrintToString(value));
    EXPECT_EQ(Node(kOpIsSet, {K(value)})->EvaluateGuarded(), Variant(expected));
  }
  // Case: no match and no default; a default.
  auto c = Node(kOpCase, {kNone, kNone, kNone, kNone, K(3)});
  c->Branches.emplace();
  c->Branches->push_back(std::make_unique<TErtCaseBranch>(Operand(K(1)), Operand(K("one"))));
  EXPECT_TRUE(c->EvaluateGuarded().IsEmpty());
  c->DefaultBranch = std::make_unique<TErtCaseBranch>(nullptr, Operand(K("many")));
  EXPECT_EQ(c->EvaluateGuarded(), Variant("many"));
  // A resource without "%s": unchanged, one line per argument.
  auto f = Node(kOpFormatResource, {});
  f->ResourceText = "Total";
  f->Arguments.emplace();
  f->Arguments->push_back(Operand(K(1)));
  f->Arguments->push_back(Operand(K(2)));
  EXPECT_EQ(f->EvaluateGuarded(), Variant("Total"));
  EXPECT_EQ(log.Count("String resource \"Total\" must include \"%s\" symbols"), 2);
  // "%%" and the width and precision of "%s".
  auto g = Node(kOpFormatResource, {});
  // "%%" gives "%" and "[%s]" gives "[abc]". "%0:-5.2S" takes argument 0, cuts it to 2 characters
  // and pads it on the left-aligned side to width 5, giving "ab   ". "%0:4s" right-aligns "abc" to
  // width 4, giving " abc".
  g->ResourceText = "100%% [%s] %0:-5.2S|%0:4s";
  g->Arguments.emplace();
  g->Arguments->push_back(Operand(K("abc")));
  EXPECT_EQ(g->EvaluateGuarded(), Variant("100% [abc] ab   | abc"));
  // Lists intersect: a single value never counts, nor a match at position 0.
  TertProperty* single = Prop("one", "single", Variant("x"));
  // This single tree object holds "DE", which is in the fmStates list, yet the result is false
  // because a single value never counts.
  To3Object::CreateNamed<To3Object>(app, "single")->SetValue("DE");
  EXPECT_EQ(Node(kOpListsIntersect, {R(single), K("fmStates"), K("Code")})->EvaluateGuarded(), Variant(false));
  // The items hold "5" and "DE", and "DE" is at index 0 of this list, so the only match is ignored
  // and the result is false.
  session.lists["first/Code"] = {"DE", "X"};
  EXPECT_EQ(Node(kOpListsIntersect, {R(items), K("first"), K("Code")})->EvaluateGuarded(), Variant(false));
  // Text to date accepts any separator; an invalid date gives 0.
  EXPECT_EQ(Node(kOpTextToDate, {K("31/12/2020")})->EvaluateGuarded(),
            Node(kOpTextToDate, {K("31.12.2020")})->EvaluateGuarded());
  // 31 February does not exist, so the result is the double 0 rather than Unassigned.
  EXPECT_EQ(Node(kOpTextToDate, {K("31.02.2020")})->EvaluateGuarded(), Variant(0.0));
  // Another date unit gives Unassigned.
  auto d = Node(kOpAddToDate, {K(100), K(1)});
  // A DateUnit outside the units the node handles makes the result Empty instead of any date.
  d->DateUnit = 7;
  EXPECT_TRUE(d->EvaluateGuarded().IsEmpty());
  // Opcode 28 looks at A untranslated.
  TertProperty* lang = Prop("lang", "lang", Variant("DE"));
  auto in = Node(kOpIsInLookupList, {kNone, K("fmStates"), K("Code")});
  // On its own the translated reference evaluates to "German", yet opcode 28 still finds "DE" in
  // the fmStates list, so it reads A before translation.
  in->Set(kErtA, TErtSWExpression::MakeReference(lang, &fn, "t_language"));
  EXPECT_EQ(in->EvaluateGuarded(), Variant(true));
  EXPECT_EQ(TErtSWExpression::MakeReference(lang, &fn, "t_language")->Evaluate(), Variant("German"));
}

// Every bad input must give Empty and add exactly one log line containing the fragment named in
// its row.
TEST_F(ertOpcodeTest, BadInputGivesTheNeutralResultAndOneLogLine) {
  // Forty "a" followed by "!" can never match "^(a|a?)+$", and the nested alternation drives the
  // matcher past its limit, which is logged as "failed".
  std::string longA(40, 'a');
  struct Case {
    const char* what;
    int opcode;
    std::vector<TOperand> operands;
    const char* logged;
  } cases[] = {
      {"division by zero", kOpDivide, {K(1), K(0)}, "Division by zero"},
      {"a date out of range", kOpFormatDate, {K(1e7)}, "opcode 24"},
      {"a date beyond year 9999", kOpAddToDate, {K(EncodeDate(9999, 12, 1)), K(1)}, "Date out of range"},
      {"a text that is no number", kOpSubtract, {K("abc"), K(1)}, "(String) into type (Double)"},
      {"a comparison of a text with a number", kOpLess, {K("abc"), K(1)}, "opcode 3"},
      {"a regular expression that does not compile", kOpRegExpr, {K("abc"), K("(")}, "does not compile"},
      {"a regular expression beyond its limits", kOpRegExpr, {K(longA + "!"), K("^(a|a?)+$")}, "failed"},
      {"a substring position that is no number", kOpSubText, {K("abc"), K("x"), K(1)}, "opcode 25"},
      {"a tree function on a constant", kOpObjectExists, {K("item"), K(""), K("")}, "no rule property"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The size is taken per row, so each row is checked against its own single added line.
    const size_t before = log.lines.size();
    auto node = Node(c.opcode, c.operands);
    // In months, 9999-12-01 plus one month passes the end of year 9999.
    if (c.opcode == kOpAddToDate) node->DateUnit = kErtDateMonths;
    EXPECT_TRUE(node->EvaluateGuarded().IsEmpty());
    // An assert rather than an expect, so that back() is never read when no line was added.
    ASSERT_EQ(log.lines.size(), before + 1);
    EXPECT_NE(log.lines.back().find(c.logged), std::string::npos) << log.lines.back();
  }
}

// The pattern is read again on each evaluation, and a changed value is compiled before matching.
// An empty pattern gives false, and so does an empty text even against ".*".
TEST_F(ertOpcodeTest, TheRegularExpressionIsCompiledAgainOnlyWhenItChanges) {
  TertProperty* pattern = Prop("pattern", "pattern", Variant("^a"));
  auto node = Node(kOpRegExpr, {K("abc"), R(pattern)});
  EXPECT_EQ(node->EvaluateGuarded(), Variant(true));
  pattern->Value = Variant("^b");
  EXPECT_EQ(node->EvaluateGuarded(), Variant(false));
  pattern->Value = Variant("");
  EXPECT_EQ(node->EvaluateGuarded(), Variant(false));
  EXPECT_EQ(Node(kOpRegExpr, {K(""), K(".*")})->EvaluateGuarded(), Variant(false));
  // "." matches a line break; texts are UTF-8; invalid UTF-8 is matched in its valid parts.
  EXPECT_EQ(Node(kOpRegExpr, {K("a\nb"), K("a.b")})->EvaluateGuarded(), Variant(true));
  EXPECT_EQ(Node(kOpRegExpr, {K("\xC3\xA9"), K("^.$")})->EvaluateGuarded(), Variant(true));
  // The byte 0xFF is invalid UTF-8, yet "y" after it is still found.
  EXPECT_EQ(Node(kOpRegExpr, {K("x\xFFy"), K("y")})->EvaluateGuarded(), Variant(true));
}

TEST_F(ertOpcodeTest, NestingDeeperThanTheLimitGivesUnassigned) {
  // Each level adds the constant 1 in A to the level below it in B, starting from 0, so depth d
  // evaluates to d. One level past kErtMaxExpressionDepth gives Empty.
  auto make = [this](int depth) {
    std::unique_ptr<TErtSWExpression> op = TErtSWExpression::MakeConstant(Variant(int32_t{0}), &fn);
    for (int i = 0; i < depth; ++i) {
      auto node = Node(kOpAdd, {K(1)});
      node->Set(kErtB, std::move(op));
      op = TErtSWExpression::MakeNode(std::move(node), &fn);
    }
    return op;
  };
  EXPECT_EQ(make(kErtMaxExpressionDepth)->Evaluate(), Variant(int32_t{kErtMaxExpressionDepth}));
  EXPECT_TRUE(make(kErtMaxExpressionDepth + 1)->Evaluate().IsEmpty());
}

TEST_F(ertOpcodeTest, ACloneComputesFromTheClonesOfItsInputs) {
  TertProperty* a = Prop("a", "a", Variant(int32_t{1}));
  TertProperty* aCopy = Prop("a", "a", Variant(int32_t{10}));
  // CurrentClone tells cloning where a's references should point in the copy.
  a->CurrentClone = aCopy;
  auto node = Node(kOpAdd, {R(a), K(1)});
  node->Set(kErtC, TErtSWExpression::MakeReference(a, &fn, "t_language"));
  node->Branches.emplace();
  // The branch's match operand refers to a, and its result is left null to show that cloning keeps
  // a null part null.
  node->Branches->push_back(std::make_unique<TErtCaseBranch>(Operand(R(a)), nullptr));
  node->Arguments.emplace();
  auto original = TErtSWExpression::MakeNode(std::move(node), &fn);
  std::unique_ptr<IErtOperand> copy = original->CloneOperand();
  // The original gives 1 + 1 = 2, and the copy reads aCopy, giving 10 + 1 = 11.
  EXPECT_EQ(original->Evaluate(), Variant(int32_t{2}));
  EXPECT_EQ(copy->Evaluate(), Variant(int32_t{11}));
  auto* sw = static_cast<TErtSWExpression*>(copy.get());
  EXPECT_EQ(sw->SubExpression->C()->TableName, "t_language");
  EXPECT_EQ((*sw->SubExpression->Branches)[0]->Value->Reference, aCopy);
  EXPECT_TRUE(sw->SubExpression->Arguments && sw->SubExpression->Arguments->empty());
  EXPECT_FALSE(sw->SubExpression->DefaultBranch);
  // A property that is freed leaves no reference behind.
  copy->ForgetProperty(aCopy);
  EXPECT_EQ(sw->SubExpression->A()->Reference, nullptr);
  EXPECT_EQ((*sw->SubExpression->Branches)[0]->Value->Reference, nullptr);
}

TEST_F(ertOpcodeTest, LookupTranslationThroughTheOperandNeedsTheRuleFunctions) {
  session.codes["zrtAddress/Name/DE"] = "Germany";
  // With fn, the lookup reaches the session codes. With no functions the answer is nullopt, and a
  // translated reference evaluates to "TYPIFIED_ERROR".
  auto with = TErtSWExpression::MakeConstant(Variant(), &fn);
  EXPECT_EQ(with->LookupValue("zrtAddress", "Name", "DE"), std::optional<std::string>("Germany"));
  auto without = TErtSWExpression::MakeConstant(Variant());
  EXPECT_EQ(without->LookupValue("zrtAddress", "Name", "DE"), std::nullopt);
  EXPECT_EQ(TErtSWExpression::MakeReference(items, nullptr, "t_language")->Evaluate(), Variant("TYPIFIED_ERROR"));
}

// ---- the value rules ---------------------------------------------------------------------

TEST(ertOpcodeVariant, ArithmeticFollowsTheWrittenRules) {
  const Variant U;
  // In these rows True counts as -1, so -1 + 1 gives 0. 2147483647 + 1 no longer fits 32 bits and
  // becomes int64 2147483648. 2^62 × 4 = 2^64 passes int64 and becomes a double. Currency is read
  // with a scale of 10000, so 1.5 × 1.5 gives 22500. Date minus date gives the double 6. 12 AND 10
  // (1100 and 1010 in binary) gives 8, and -1 OR 2 gives -1.
  struct Case {
    const char* what;
    Variant (*op)(const Variant&, const Variant&);
    Variant a, b, expected;
  } cases[] = {
      {"texts join", ErtVarAdd, Variant("1"), Variant("2"), Variant("12")},
      {"a text and Empty join", ErtVarAdd, Variant("a"), U, Variant("a")},
      {"a text reads as an integer", ErtVarAdd, Variant("1"), Variant(int32_t{2}), Variant(int32_t{3})},
      {"a decimal comma", ErtVarMultiply, Variant("1,5"), Variant(int32_t{2}), Variant(3.0)},
      {"True is -1", ErtVarAdd, Variant(true), Variant(int32_t{1}), Variant(int32_t{0})},
      {"Empty is 0", ErtVarSubtract, U, Variant(int32_t{4}), Variant(int32_t{-4})},
      {"Empty and Empty", ErtVarAdd, U, U, U},
      {"Null", ErtVarAdd, Variant::Null(), Variant(int32_t{1}), Variant::Null()},
      {"32 bits overflow into 64", ErtVarAdd, Variant(int32_t{2147483647}), Variant(int32_t{1}),
       Variant(int64_t{2147483648LL})},
      {"64 bits overflow into a double", ErtVarMultiply, Variant(int64_t{1LL << 62}), Variant(int32_t{4}),
       Variant(18446744073709551616.0)},
      {"division is real", ErtVarDivide, Variant(int32_t{1}), Variant(int32_t{2}), Variant(0.5)},
      {"currency stays exact", ErtVarAdd, Variant::Currency(1), Variant::Currency(2), Variant::Currency(3)},
      {"currency times currency", ErtVarMultiply, Variant::Currency(15000), Variant::Currency(15000),
       Variant::Currency(22500)},
      {"a date plus days", ErtVarAdd, Variant::Date(10), Variant(int32_t{2}), Variant::Date(12)},
      {"date minus date", ErtVarSubtract, Variant::Date(10), Variant::Date(4), Variant(6.0)},
      {"and of Booleans", ErtVarAnd, Variant(true), Variant("false"), Variant(false)},
      {"and of integers is bitwise", ErtVarAnd, Variant(int32_t{12}), Variant(int32_t{10}), Variant(int32_t{8})},
      {"or of True and an integer", ErtVarOr, Variant(true), Variant(int32_t{2}), Variant(int32_t{-1})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExpectSame(c.op(c.a, c.b), c.expected);
  }
  // A text that is no number throws EConvertError, while dividing by zero and 1e308 × 10 throw
  // EErtMathError.
  EXPECT_THROW(ErtVarAdd(Variant("x"), Variant(int32_t{1})), EConvertError);
  EXPECT_THROW(ErtVarDivide(Variant(int32_t{1}), Variant(0.0)), EErtMathError);
  EXPECT_THROW(ErtVarMultiply(Variant(1e308), Variant(10.0)), EErtMathError);
  EXPECT_THROW(ErtVarAdd(Variant::Unknown(), Variant(int32_t{1})), EConvertError);
  // Negating true gives -(-1) = 1. Negating -2^31 has no int32 result, so it widens to int64.
  EXPECT_EQ(ErtVarNegate(Variant(true)), Variant(int32_t{1}));
  EXPECT_EQ(ErtVarNegate(Variant(int32_t{-2147483647 - 1})), Variant(int64_t{2147483648LL}));
  EXPECT_EQ(ErtVarNot(Variant("TRUE")), Variant(false));
  // Not treats Empty as false and returns true, but a text that is no Boolean throws.
  EXPECT_EQ(ErtVarNot(Variant()), Variant(true));
  EXPECT_THROW(ErtVarNot(Variant("x")), EConvertError);
}

TEST(ertOpcodeVariant, ComparisonsFollowTheWrittenRules) {
  // "10" against 9 compares as numbers (10 > 9), while "10" against "9" compares as texts, where
  // "1" sorts before "9". "a" and "A" differ, and Empty equals both 0 and "". Null equals Null,
  // but any ordering against Null is false while not-equal is true. Currency(25000) is 2.5, so 2.5
  // <= it holds.
  struct Case {
    Variant a, b;
    TErtCompare op;
    bool expected;
  } cases[] = {
      {Variant("10"), Variant(int32_t{9}), TErtCompare::kGreater, true},  // as numbers
      {Variant("10"), Variant("9"), TErtCompare::kGreater, false},        // as texts
      {Variant("a"), Variant("A"), TErtCompare::kEqual, false},
      {Variant(), Variant(int32_t{0}), TErtCompare::kEqual, true},
      {Variant(), Variant(""), TErtCompare::kEqual, true},
      {Variant(true), Variant("true"), TErtCompare::kEqual, true},
      {Variant(true), Variant(int32_t{-1}), TErtCompare::kEqual, true},
      {Variant::Null(), Variant::Null(), TErtCompare::kEqual, true},
      {Variant::Null(), Variant(int32_t{1}), TErtCompare::kLess, false},
      {Variant::Null(), Variant(int32_t{1}), TErtCompare::kGreaterEqual, false},
      {Variant::Null(), Variant(int32_t{1}), TErtCompare::kNotEqual, true},
      {Variant(2.5), Variant::Currency(25000), TErtCompare::kLessEqual, true},
  };
  // The trace prints both operands, so a failing row names its pair.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.a) + " vs " + ::testing::PrintToString(c.b));
    EXPECT_EQ(ErtVarCompare(c.a, c.b, c.op), Variant(c.expected));
  }
}

}  // namespace
}  // namespace kuvo::test
