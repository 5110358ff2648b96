// The rule file: save-load-save of a form that uses every record kind, the
// version check, truncated and crafted files, the dumps, and the layout as
// an independent reader (tests/tools/rulefile_dump.py) sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "ERTHelperList.h"
#include "ServerUser.h"
#include "Settings.h"
#include "TempDir.h"
#include "ertExpression.h"
#include "ertFactory.h"
#include "ertRegExpr.h"
#include "ertRuleFile.h"
#include "ertTestSupport.h"
#include "FileUtils.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Pages.h"
#include "o3SubSet.h"
#include "o3Xml.h"

namespace kuvo {
namespace {

using namespace std::chrono_literals;

// Every test of the process uses this version: the first one to run sets it.
const TRuleFileVersion kVersion = TRuleFileVersion::FromDouble(2.75);

// The header before the property count: magics, layout number, version,
// placeholder and three empty texts.
constexpr size_t kHeaderBytes = 12 + 7 + 2 + 11 + 22 + 3 * 2;

// With KUVO_RULE_SEEDS set, the files the tests write become the seeds of
// the rule_file and rule_state fuzz targets (the latter without the header).
void KeepRuleSeed(const std::string& name, const std::string& bytes) {
  const char* dir = std::getenv("KUVO_RULE_SEEDS");
  if (!dir) return;
  SaveTextToFile(std::string(dir) + "/rule_file/seed-" + name, bytes);
  // The state seed drops the header but keeps the property count that follows it. The min guards
  // input shorter than the header.
  SaveTextToFile(std::string(dir) + "/rule_state/seed-" + name, bytes.substr(std::min<size_t>(bytes.size(), kHeaderBytes)));
}

// Wraps a constant, a property reference or an expression node as an operand; the returned operand
// owns what it wraps.
std::unique_ptr<TErtSWExpression> Const(Variant v) { return TErtSWExpression::MakeConstant(std::move(v)); }
std::unique_ptr<TErtSWExpression> Ref(TertProperty* p) { return TErtSWExpression::MakeReference(p); }
std::unique_ptr<TErtSWExpression> Node(std::unique_ptr<TErtExpression> n) {
  return TErtSWExpression::MakeNode(std::move(n));
}

// A form with every kind of record: tree, property fields and links,
// operands of each kind, nodes with every part, case branches, arguments
// and events.
struct TForm {
  // The user may be null; the factory is built over this form's own application.
  explicit TForm(TServerUser* user = nullptr)
      : app(To3Application::Create()), factory(std::make_unique<TERTFactory>(user, app.get())) {}
  // Releases the factory explicitly while the application it was built on still exists.
  ~TForm() { factory.reset(); }

  void Build() {
    app->SetName("form");
    app->SetReferenceNumber("REF");
    app->SetProceedingsLanguage("en");
    auto* pages = To3Object::CreateNamed<To3Pages>(*app, "pages");
    auto* page = To3Object::CreateNamed<To3Page>(*pages, "p1");
    auto* entity = To3Object::CreateNamed<To3Entity>(*page, "applicant");
    edit = To3Object::CreateNamed<To3Field>(*entity, "name");
    edit->SetControlName("edName");
    edit->SetControlType("Te3_Edit");
    edit->SetValue("Ann");
    coll = To3Object::CreateNamed<To3Collection>(*app, "persons");
    auto* item = To3Object::CreateNamed<To3CollectionItem>(*coll, "person");
    To3Object::CreateNamed<To3Field>(*item, "surname");
    instance = item->Clone(coll, nullptr);
    auto* subsets = To3Object::CreateNamed<To3Object>(*app, "subsets_list");
    subset = To3Object::CreateNamed<To3SubSet>(*subsets, "adults");

    TertEngine& e = factory->Engine();
    const TERTHelperList& table = ControlMappingTable();
    // The six properties are numbered 0 to 5 in creation order, and the round-trip test expects
    // those numbers back.
    TertProperty* p0 = e.NewProperty("applicant.name.value");
    TertProperty* p1 = e.NewProperty("count");
    TertProperty* p2 = e.NewProperty("person.case");
    TertProperty* p3 = e.NewProperty("person.instance");
    TertProperty* p4 = e.NewProperty("lookup");
    TertProperty* p5 = e.NewProperty("empty.node");

    p0->PropertyName_ = "value";
    p0->TreeName_ = "name";
    p0->ObjectName = "applicant";
    p0->ControlName = "edName";
    p0->ControlProperty = "Text";
    // The mapping row is a row of the shared control mapping table; after loading, the pointer
    // must be that same row, not a copy.
    p0->MappingRow = &table.Item(3);
    p0->SetOwnerObject(entity);
    p0->Value = Variant(std::string("Ann \xC3\xA9"));
    // Binding also registers the property under its name on the field, which is what
    // FindRuleProperty("value") finds after loading.
    p0->BindTo(edit);

    auto add = std::make_unique<TErtExpression>(kOpAdd);
    add->Set(kErtA, Ref(p0)).Set(kErtB, Const(Variant(int32_t{5})));
    p1->Operand = Node(std::move(add));
    // A value outside the 16-bit range, and links recorded on both sides: p1 lists p0 as input and
    // p0 lists p1 as dependent.
    p1->Value = Variant(int32_t{-70000});
    p1->TypePair = std::make_unique<TertType>(TertType{p0, nullptr});
    p1->Inputs.Add(p0);
    p0->Dependents.Add(p1);

    // A case node with every optional part: the tested flag, a date unit, a resource text,
    // operands A, C and E, a default branch without a result, a branch with a test and a result, a
    // branch without a test, and arguments holding an array constant and a reference to no
    // property.
    auto cases = std::make_unique<TErtExpression>(kOpCase);
    cases->OperandsTested = true;
    cases->DateUnit = kErtDateDays;
    cases->ResourceText = "%s of %s";
    cases->Set(kErtA, Ref(p1)).Set(kErtC, Const(Variant(2.5))).Set(kErtE, Const(Variant(true)));
    cases->DefaultBranch = std::make_unique<TErtCaseBranch>(Const(Variant(std::string("other"))), nullptr);
    cases->Branches.emplace();
    cases->Branches->push_back(
        std::make_unique<TErtCaseBranch>(Const(Variant(int32_t{1})), Const(Variant(std::string("one")))));
    cases->Branches->push_back(std::make_unique<TErtCaseBranch>(nullptr, Ref(p1)));
    cases->Arguments.emplace();
    cases->Arguments->push_back(Const(Variant::Array({Variant(int32_t{1}), Variant(std::string("a"))})));
    cases->Arguments->push_back(Ref(nullptr));
    p2->Operand = Node(std::move(cases));
    // p2 is a template with a null value, a subset link and p3 as its instance, so every kind of
    // property link is written.
    p2->Kind = kErtTemplate;
    p2->Value = Variant::Null();
    p2->SetSubset(subset);
    p2->Instances.push_back(p3);

    // p3 points back at p2 as origin and also links p0 and p1, so the loader must resolve
    // references to properties both before and after it.
    p3->Origin = p2;
    p3->Linked = p0;
    p3->CurrentClone = p1;
    p3->AuxNumber = 7;
    p3->Selector = "sel";
    p3->PropertyName_ = "value";
    p3->Value = Variant::Date(45000.25);
    // Owned by the collection and bound to a field inside a clone, so both links go through the
    // instance side of the tree.
    p3->SetOwnerObject(coll);
    p3->BindTo(instance->GetChild(0));

    auto other = std::make_unique<TErtSWExpression>();
    other->OperandKind = 7;  // a kind without a body
    other->TableName = "T_COUNTRY";
    p4->Operand = std::move(other);
    p4->Value = Variant::CurrencyFromDouble(12.3456);
    p4->Inputs.Add(p1);
    p4->Dependents.Add(p5);

    // A node-kind operand with no expression inside, the empty node case.
    auto emptyNode = std::make_unique<TErtSWExpression>();
    emptyNode->OperandKind = kErtOperandNode;
    p5->Operand = std::move(emptyNode);
    p5->Value = Variant::WideText("wide \xE2\x82\xAC");

    auto event = std::make_unique<TERTEvent>();
    event->EventName = "applicant.OnChange";
    event->EventText2 = "2";
    event->EventText3 = "3";
    event->Values = {{"edName", "Text", "", false}, {"chkAgree", "Checked", "", false}};
    factory->Events().Add(std::move(event));
    // An event without value records, so both event shapes are written.
    auto bare = std::make_unique<TERTEvent>();
    bare->EventName = "pages.OnShow";
    factory->Events().Add(std::move(bare));
  }

  std::unique_ptr<To3Application> app;
  std::unique_ptr<TERTFactory> factory;
  To3Field* edit = nullptr;
  To3Collection* coll = nullptr;
  To3Object* instance = nullptr;
  To3SubSet* subset = nullptr;
};

class RuleFile : public ::testing::Test {
 protected:
  void SetUp() override {
    SetExeNameForTesting(dir / "bin/kuvoport");
    // The version can be set only once per process. The assertion checks that every test sees the
    // same value whichever test ran first.
    InitRuleFileVersion(kVersion);
    ASSERT_EQ(RuleFileVersion(), kVersion);
  }
  void TearDown() override { SetExeNameForTesting(""); }

  // The result of loading bytes into a fresh form.
  static bool Loads(std::string_view bytes) {
    // A fresh form each call, since a second load into the same engine is refused.
    TForm form;
    return form.factory->LoadCompiledFormFromBytes(bytes);
  }

  test::TempDir dir;
};

TEST_F(RuleFile, SaveLoadSaveGivesTheSameBytes) {
  TForm first;
  first.Build();
  const std::string file = dir / "kuvoport_en.bin";
  // Saved to a file and read back as bytes, so both the file and the byte paths are exercised.
  first.factory->SaveCompiledForm(file);
  const std::string bytes = test::ReadFile(file);
  KeepRuleSeed("every-record", bytes);

  TForm second;
  ASSERT_TRUE(second.factory->LoadCompiledForm(file));
  // Save, load, save must reproduce the file byte for byte, which proves every record kind is read
  // back in full.
  EXPECT_EQ(second.factory->SaveCompiledFormToBytes(), bytes);

  // Same properties with the same numbers, values and links, all valid.
  TertProperties& props = second.factory->Properties();
  ASSERT_EQ(props.GetCount(), 6);
  for (int i = 0; i < props.GetCount(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(props.GetItem(i)->Number_, i);
    // Every loaded property is valid, with no recomputation pending.
    EXPECT_EQ(props.GetItem(i)->State(), kErtValid);
    EXPECT_EQ(props.GetItem(i)->Name, first.factory->Properties().GetItem(i)->Name);
    EXPECT_TRUE(props.GetItem(i)->Value == first.factory->Properties().GetItem(i)->Value);
  }
  TertProperty* p0 = props.GetItem(0);
  TertProperty* p3 = props.GetItem(3);
  // The bound object is resolved by its path in the loaded tree, and the property is registered on
  // it again.
  EXPECT_EQ(p0->BoundObject(), second.app->FindByPath(nullptr, "pages.p1.applicant.name", true));
  EXPECT_EQ(p0->BoundObject()->FindRuleProperty("value"), p0);
  EXPECT_EQ(p0->MappingRow, &ControlMappingTable().Item(3));
  EXPECT_EQ(props.GetItem(1)->TypePair->Table, p0);
  EXPECT_EQ(props.GetItem(2)->Subset(), second.app->FindByName("adults", true));
  EXPECT_EQ(p3->Origin, props.GetItem(2));
  EXPECT_EQ(p3->Linked, p0);
  EXPECT_EQ(p3->CurrentClone, props.GetItem(1));
  EXPECT_EQ(p3->OwnerObject(), second.app->FindByName("persons", true));
  // The case node comes back as an operand with its expression, its two branches and operand A
  // resolved to property 1. Its function table is the loading factory's.
  auto* cases = dynamic_cast<TErtSWExpression*>(props.GetItem(2)->Operand.get());
  ASSERT_NE(cases, nullptr);
  ASSERT_NE(cases->SubExpression, nullptr);
  EXPECT_EQ(cases->SubExpression->Branches->size(), 2u);
  EXPECT_EQ(cases->SubExpression->A()->Reference, props.GetItem(1));
  EXPECT_EQ(cases->Functions, second.factory->Functions());
  ASSERT_EQ(second.factory->Events().Count(), 2);
  EXPECT_EQ(second.factory->Events().GetItem(0)->Values[1].ControlName, "chkAgree");
  EXPECT_EQ(second.app->ReferenceNumber(), "REF");
}

TEST_F(RuleFile, ZeroPropertiesLoadTheTreeOnly) {
  TForm first;
  To3Object::CreateNamed<To3Field>(*first.app, "lonely");
  const std::string bytes = first.factory->SaveCompiledFormToBytes();
  KeepRuleSeed("tree-only", bytes);
  TForm second;
  ASSERT_TRUE(second.factory->LoadCompiledFormFromBytes(bytes));
  EXPECT_EQ(second.factory->Properties().GetCount(), 0);
  EXPECT_EQ(second.factory->Events().Count(), 0);
  EXPECT_NE(second.app->FindByName("lonely", true), nullptr);
  // A second load into the same engine is refused.
  EXPECT_FALSE(second.factory->LoadCompiledFormFromBytes(bytes));
}

// The header up to the version: "VOKU_FM___" (12 bytes), "ERT__" (7), the
// Integer 3 (2), then the tag and the 10 bytes of the version.
constexpr size_t kVersionAt = 12 + 7 + 2 + 1;

TEST_F(RuleFile, AVersionDifferingInAnyBitIsRefused) {
  TForm form;
  form.Build();
  const std::string bytes = form.factory->SaveCompiledFormToBytes();
  // The byte before the version is the value tag, followed by the 10 raw version bytes.
  ASSERT_EQ(bytes.substr(kVersionAt - 1, 11),
            std::string(1, '\x05') + std::string(reinterpret_cast<const char*>(kVersion.bytes.data()), 10));
  ASSERT_TRUE(Loads(bytes));
  // Flips the 80 version bits one at a time; each change must be refused.
  for (size_t bit = 0; bit < 80; ++bit) {
    SCOPED_TRACE(bit);
    std::string changed = bytes;
    // For bit 13, for example, bit/8 is 1 and bit%8 is 5, so bit 5 of the second version byte
    // flips.
    changed[kVersionAt + bit / 8] = static_cast<char>(changed[kVersionAt + bit / 8] ^ (1 << (bit % 8)));
    EXPECT_FALSE(Loads(changed));
  }
  // The same value in another encoding is the same version.
  std::string asDouble = bytes;
  TQorWriter date;
  date.WriteDate(kVersion.Value());
  // The tag and 10 bytes are replaced by the date encoding of the same value, whatever its length;
  // the load compares values, not bytes.
  asDouble.replace(kVersionAt - 1, 11, date.Data());
  EXPECT_TRUE(Loads(asDouble));
  // The version a file carries, and the header check.
  EXPECT_EQ(ReadRuleFileVersion(bytes), kVersion);
  // Bytes ending after the first magic carry no version, so the result is nullopt rather than an
  // exception.
  EXPECT_EQ(ReadRuleFileVersion("VOKU_FM___"), std::nullopt);
  const std::string file = dir.Write("rules.bin", bytes);
  EXPECT_EQ(InitRuleFileVersionFromFile(file), kVersion);
  // A file without a header throws EReadError, unlike the byte check above.
  EXPECT_THROW(InitRuleFileVersionFromFile(dir.Write("no.bin", "nothing")), EReadError);
  EXPECT_FALSE(InitRuleFileVersion(TRuleFileVersion::FromDouble(9)));  // set once per process
  EXPECT_EQ(RuleFileVersion(), kVersion);
}

TEST_F(RuleFile, WrongHeadersAreRefused) {
  TForm form;
  // An empty form is enough, since only the header is changed.
  const std::string bytes = form.factory->SaveCompiledFormToBytes();
  const struct {
    const char* what;
    size_t at;
    char to;
  } cases[] = {{"first magic", 2, 'v'}, {"second magic", 14, 'e'}, {"magic length", 1, '\x09'}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string changed = bytes;
    changed[c.at] = c.to;
    EXPECT_FALSE(Loads(changed));
  }
  // A missing file throws EEnvironmentError, while bad bytes only make the load return false.
  EXPECT_THROW(TForm().factory->LoadCompiledForm(dir / "missing.bin"), EEnvironmentError);
}

TEST_F(RuleFile, EveryTruncationIsRefusedCleanly) {
  TForm form;
  form.Build();
  const std::string bytes = form.factory->SaveCompiledFormToBytes();
  // Every prefix, from empty to one byte short, must be refused by a false result, not by a fault
  // or an exception.
  for (size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    TForm read;
    EXPECT_FALSE(read.factory->LoadCompiledFormFromBytes(std::string_view(bytes).substr(0, n)));
  }
}

// Crafted bytes after a proper header.
std::string Header(int32_t count) {
  // Writes a proper header around a chosen property count: both magics, layout 3, the extended tag
  // with the version bytes, a 20-character placeholder, three empty texts, then the count.
  TQorWriter out;
  WriteFilerString(out, "VOKU_FM___");
  WriteFilerString(out, "ERT__");
  out.WriteInteger(3);
  out.WriteValue(TValueType::vaExtended);
  out.Write(std::string_view(reinterpret_cast<const char*>(kVersion.bytes.data()), 10));
  WriteFilerString(out, "01234567890123456789");
  for (int i = 0; i < 3; ++i) WriteFilerString(out, "");
  out.WriteInteger(count);
  return out.TakeData();
}

TEST_F(RuleFile, HostileRuleStatesAreRefusedCleanly) {
  TForm form;
  form.Build();
  const std::string good = form.factory->SaveCompiledFormToBytes();
  // Operands nested far deeper than allowed: kind 0, no table, a node whose
  // operand A is the next level.
  std::string deep = Header(1);
  {
    // An empty tree, so the only property record follows at once.
    To3Application bare;
    deep += WriteTreeStream(bare);
    TQorWriter out;
    out.WriteChar('2');
    for (int i = 0; i < 9; ++i) out.WriteInteger(i < 3 ? 0 : -1);
    for (int i = 0; i < 7; ++i) WriteFilerString(out, "");
    out.WriteVariant(Variant());
    out.WriteBoolean(true);
    // Each level writes a node operand whose flag at the end says operand A follows, so level n+1
    // becomes the A of level n. The chain never ends, and the load must give up on its depth
    // rather than recurse 100000 times.
    for (int level = 0; level < 100000; ++level) {
      out.WriteInteger(kErtOperandNode);
      WriteFilerString(out, "");
      out.WriteBoolean(true);
      out.WriteBoolean(false);
      out.WriteInteger(kOpAdd);
      out.WriteInteger(0);
      WriteFilerString(out, "");
      out.WriteBoolean(true);  // A follows
    }
    deep += out.Data();
  }
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"count beyond the bytes", Header(0x7fffffff) + good.substr(Header(6).size())},
      {"negative count", Header(-1) + good.substr(Header(6).size())},
      {"count a little too high", Header(400) + good.substr(Header(6).size())},
      {"operands nested 100000 deep", deep},
      {"garbage after the header", Header(2) + std::string(200, '\x01')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(Loads(c.bytes));
  }
  // Any single byte changed: refused or read, never a fault; what is read
  // writes and reads again.
  ASSERT_EQ(Header(6).size(), kHeaderBytes + 2);
  for (size_t at = Header(6).size(); at < good.size(); ++at) {
    SCOPED_TRACE(at);
    for (char value : {'\x00', '\x7f', '\xff'}) {
      std::string changed = good;
      changed[at] = value;
      TForm read;
      // A refused load is fine. A load that succeeds must save bytes that load again into a new
      // form.
      if (!read.factory->LoadCompiledFormFromBytes(changed)) continue;
      const std::string again = read.factory->SaveCompiledFormToBytes();
      TForm reread;
      EXPECT_TRUE(reread.factory->LoadCompiledFormFromBytes(again));
    }
  }
}

// A state declaring more properties than the limit is refused before any
// property is made, however many bytes follow; the setting lowers the limit.
TEST_F(RuleFile, ACountBeyondTheLimitIsRefusedBeforeAnythingIsMade) {
  To3Application bare;
  const std::string tree = WriteTreeStream(bare);
  // Header, empty tree, then filler in proportion to the count, so the length of what follows does
  // not by itself rule the count out.
  const auto state = [&tree](int32_t count) {
    return Header(count) + tree + std::string(static_cast<size_t>(count) * 46, '\x01');
  };
  const struct {
    const char* what;
    const char* conf;  // nullptr: no settings file
    int32_t count;
    bool refusedByLimit;
  } cases[] = {
      {"default limit", nullptr, kDefaultRulePropertyLimit + 1, true},
      {"setting", "[General]\nMaxRuleProperties=1000\n", 1001, true},
      {"at the setting", "[General]\nMaxRuleProperties=1000\n", 1000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The default case runs first, before any settings file exists; later cases write one.
    if (c.conf) dir.Write("config/kuvoport.conf", c.conf);
    TForm form;
    test::TLogLines log;
    form.factory->Engine().SetLog(log.Sink());
    EXPECT_FALSE(form.factory->LoadCompiledFormFromBytes(state(c.count)));
    if (c.refusedByLimit) {
      // No live property means the limit was checked before any property was made.
      EXPECT_EQ(form.factory->Engine().LiveProperties(), 0u);
      EXPECT_EQ(log.Count("rule properties are more than the limit"), 1);
    } else {
      EXPECT_EQ(log.Count("more than the limit"), 0);  // refused later, by its records
    }
  }
  // Removes the settings so later tests run with the defaults.
  std::remove((dir / "config/kuvoport.conf").c_str());
}

// A form that loads its data within the bounds also stores and reads back
// its rule state: the data-form load checks the rule properties its
// instances would make, and the entries per list and in all, before it
// makes any instance.
TEST_F(RuleFile, LimitsAgree) {
  // Two lists whose item has 10 fields of one rule property each.
  struct TListsForm : TForm {
    // Each list's item holds 10 fields with one template property each: 20 properties before any
    // data is loaded.
    TListsForm() {
      app->SetName("form");
      for (const char* name : {"persons", "firms"}) {
        auto* list = To3Object::CreateNamed<To3Collection>(*app, name);
        auto* item = To3Object::CreateNamed<To3CollectionItem>(*list, std::string(name) + "_item");
        for (int f = 0; f < 10; ++f) {
          auto* field = To3Object::CreateNamed<To3Field>(*item, "f" + std::to_string(f));
          TertProperty* p = factory->Engine().NewProperty(std::string(name) + ".f" + std::to_string(f) + ".value");
          p->PropertyName_ = "value";
          p->Kind = kErtTemplate;
          p->MappingRow = &ControlMappingTable().Item(3);
          p->SetOwnerObject(item);
          p->BindTo(field);
        }
        lists.push_back(list);
      }
      factory->Engine().RebuildReferences();
    }
    std::vector<To3Collection*> lists;
  };
  // Builds form XML with the requested number of entries in each list.
  const auto data = [](int persons, int firms) {
    std::string text = "<form><persons>";
    for (int i = 0; i < persons; ++i) text += "<persons_item/>";
    text += "</persons><firms>";
    for (int i = 0; i < firms; ++i) text += "<firms_item/>";
    return text + "</firms></form>";
  };
  dir.Write("config/kuvoport.conf",
            "[General]\nMaxRuleProperties=1000\nMaxXmlInstances=60\nMaxXmlInstancesTotal=90\n");
  // The form itself has 20 rule properties: 98 instances make 1000.
  const struct {
    const char* what;
    int persons, firms;
    const char* error;  // "" when the data loads
  } cases[] = {
      {"within every bound", 50, 30, ""},
      {"at the entries' bounds", 60, 30, ""},
      {"one entry more than a list may have", 61, 0, "more than 60 entries (setting MaxXmlInstances)"},
      {"one entry more than all lists may have", 60, 31, "more than 90 entries in all (setting MaxXmlInstancesTotal)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TListsForm form;
    const int before = form.factory->Engine().Count();
    ASSERT_EQ(before, 20);
    // The load returns an error text, "" on success.
    const std::string error = form.app->LoadFromXMLText(data(c.persons, c.firms), true);
    if (*c.error) {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      // The refused load leaves fewer entries than asked for, and at least one list empty.
      EXPECT_LT(form.lists[0]->ChildCount() + form.lists[1]->ChildCount(), c.persons + c.firms);
      EXPECT_TRUE(form.lists[0]->ChildCount() == 0 || form.lists[1]->ChildCount() == 0)
          << "the list beyond a bound gets no entry";
      continue;
    }
    ASSERT_EQ(error, "");
    EXPECT_EQ(form.lists[0]->ChildCount(), c.persons);
    // Each instance adds 10 properties: 50 and 30 entries give 20 + 800 = 820.
    EXPECT_EQ(form.factory->Engine().Count(), before + 10 * (c.persons + c.firms));
    TForm read;
    EXPECT_TRUE(read.factory->LoadCompiledFormFromBytes(form.factory->SaveCompiledFormToBytes()));
    // A later load into one list counts its own entries only.
    std::string more = "<firms>";
    for (int i = 0; i < 8; ++i) more += "<firms_item/>";
    // After "at the entries' bounds" (60 + 30), 8 more firms make 98 entries in all, above 90, and
    // the load still passes. 38 firms is within the per-list 60, and the properties reach exactly
    // 20 + 980 = 1000.
    EXPECT_NO_THROW(LoadObjectXml(*form.lists[1], more + "</firms>", true));
    EXPECT_EQ(form.lists[1]->ChildCount(), c.firms + 8);
  }
  // The rule properties: a form within the entries' bounds whose instances
  // would make more properties than the setting is refused before they are
  // made; the same form with one instance less loads and reads back.
  dir.Write("config/kuvoport.conf",
            "[General]\nMaxRuleProperties=1000\nMaxXmlInstances=100\nMaxXmlInstancesTotal=200\n");
  // 50 + 48 = 98 instances give 1000 properties, exactly the limit; 50 + 49 = 99 give 1010.
  for (const int firms : {48, 49}) {
    SCOPED_TRACE(firms);
    TListsForm form;
    const std::string error = form.app->LoadFromXMLText(data(50, firms), true);
    if (firms == 48) {
      ASSERT_EQ(error, "");
      EXPECT_EQ(form.factory->Engine().Count(), 1000);
      TForm read;
      EXPECT_TRUE(read.factory->LoadCompiledFormFromBytes(form.factory->SaveCompiledFormToBytes()));
    } else {
      EXPECT_EQ(error, "The data makes 1010 rule properties, more than 1000 (setting MaxRuleProperties)");
      EXPECT_EQ(form.lists[1]->ChildCount(), 0) << "refused before the instances are made";
      // The persons were made (20 + 500); the firms were refused before any instance was made.
      EXPECT_EQ(form.factory->Engine().Count(), 20 + 10 * 50);
    }
  }
  std::remove((dir / "config/kuvoport.conf").c_str());
}

// An object that a state names (as another object's instance root) but
// never places in the tree is refused and freed with its children; the rule
// properties its children list stay the engine's, however many list them.
TEST_F(RuleFile, ObjectsLeftOutsideTheTreeLeaveThePropertiesAlone) {
  TForm form;
  auto* e = To3Object::CreateNamed<To3Entity>(*form.app, "e");
  auto loose = std::make_unique<To3Entity>();  // freed before the form
  loose->SetName("loose");
  auto* y1 = To3Object::CreateNamed<To3Field>(*loose, "y1");
  auto* y2 = To3Object::CreateNamed<To3Field>(*loose, "y2");
  // The instance root is an object outside the tree, which the saved state names but never places.
  e->SetInstanceRoot(loose.get());
  TertProperty* p = form.factory->Engine().NewProperty("shared");
  p->PropertyName_ = "value";
  p->BindTo(y1);
  // The property is listed by two loose objects, bound on y1 and added by hand on y2.
  y2->AddRuleProperty("value", p);
  const std::string bytes = form.factory->SaveCompiledFormToBytes();
  TForm read;
  EXPECT_FALSE(read.factory->LoadCompiledFormFromBytes(bytes));
  // The refused load frees the loose objects, but the one property stays alive in the engine.
  EXPECT_EQ(read.factory->Engine().LiveProperties(), 1u);
  // Drops the hand-made link on y2 before the loose objects are freed.
  y2->RemoveRuleProperty(p);
}

TEST_F(RuleFile, UnknownConstantIsWrittenAsAbsent) {
  TForm form;
  TertProperty* p = form.factory->Engine().NewProperty("unknown");
  p->Operand = Const(Variant::Unknown());
  TForm read;
  ASSERT_TRUE(read.factory->LoadCompiledFormFromBytes(form.factory->SaveCompiledFormToBytes()));
  auto* e = dynamic_cast<TErtSWExpression*>(read.factory->Properties().GetItem(0)->Operand.get());
  ASSERT_NE(e, nullptr);
  // An unknown constant comes back as an empty constant.
  EXPECT_TRUE(e->Constant.IsEmpty());
}

TEST_F(RuleFile, DumpsBesideTheSessionLogAtLevelFive) {
  auto user = std::make_shared<TServerUser>();
  TForm form(user.get());
  form.Build();
  const std::string ert = ChangeFileExt(user->GetLogFileName(), ".ert");
  form.factory->SaveCompiledForm(dir / "a.bin");
  // At the default log level, saving writes no dump.
  EXPECT_FALSE(FileExists(ert));
  user->SessionLog().SetLevel(5);
  form.factory->SaveCompiledForm(dir / "a.bin");
  ASSERT_TRUE(FileExists(ert)) << ert;
  const std::string text = test::ReadFile(ert);
  const std::string ext = test::ReadFile(ChangeFileExt(user->GetLogFileName(), ".ert_ext"));
  // "lookup" reads count, which reads the applicant's name.
  const std::string padded = "lookup" + std::string(120 - 6, ' ');
  EXPECT_NE(text.find(padded + "2\r\n"), std::string::npos) << text;
  // The extended dump lists the properties "lookup" reads, each followed by a semicolon.
  EXPECT_NE(ext.find(padded + "count;applicant.name.value;\r\n"), std::string::npos) << ext;
  EXPECT_NE(text.find("applicant.name.value" + std::string(100, ' ') + "0\r\n"), std::string::npos);
}

// The bytes as tests/tools/rulefile_dump.py, written from the layout alone,
// reads them.
TEST_F(RuleFile, IndependentReaderAgrees) {
  To3Application app;  // plain objects only: the dumper knows their record
  app.SetName("form");
  app.SetReferenceNumber("R1");
  auto* field = To3Object::CreateNamed<To3Object>(app, "field");
  field->SetControlName("edF");
  TERTFactory factory(nullptr, &app);
  TertProperty* a = factory.Engine().NewProperty("a");
  TertProperty* b = factory.Engine().NewProperty("b");
  a->PropertyName_ = "value";
  a->Value = Variant(std::string("x"));
  a->BindTo(field);
  // Row 0 of the mapping table, which the dump prints as row=0.
  a->MappingRow = &ControlMappingTable().Item(0);
  auto node = std::make_unique<TErtExpression>(kOpAdd);
  node->Set(kErtA, Ref(a)).Set(kErtB, Const(Variant(int32_t{300})));
  node->Branches.emplace();
  node->Branches->push_back(std::make_unique<TErtCaseBranch>(nullptr, Const(Variant(true))));
  b->Operand = Node(std::move(node));
  b->Value = Variant(1.5);
  b->Inputs.Add(a);
  a->Dependents.Add(b);
  b->Instances.push_back(a);
  auto event = std::make_unique<TERTEvent>();
  event->EventName = "field.OnChange";
  event->Values = {{"edF", "Text", "", false}};
  factory.Events().Add(std::move(event));
  const std::string file = dir / "dump.bin";
  factory.SaveCompiledForm(file);
  KeepRuleSeed("plain-objects", test::ReadFile(file));

  const std::string out = dir / "dump.out";
  // Runs the Python reader on the saved file, with a 60-second limit and its output captured to a
  // file.
  const TProcessResult r = RunProcess({"python3", KUVO_RULEFILE_DUMP, file}, "", 60s, out);
  const std::string text = test::ReadFile(out);
  ASSERT_TRUE(r.Succeeded()) << text;
  // The version bytes in lowercase hex, high nibble first, as the reader prints them.
  const std::string versionHex = [] {
    std::string hex;
    for (uint8_t byte : kVersion.bytes) {
      static const char* digits = "0123456789abcdef";
      hex += digits[byte >> 4];
      hex += digits[byte & 15];
    }
    return hex;
  }();
  // The reader's whole output must match, from the header through each object, property and event,
  // to "end".
  EXPECT_EQ(text,
            "header VOKU_FM___ ERT__ 3 version=" + versionHex +
                "\n"
                "properties 2\n"
                "object 0 name=form children=[1] rules=[]\n"
                "object 1 name=field children=[] rules=[0:value]\n"
                "application streamcounter=2 reference=R1\n"
                "property 0 name=a kind=0 bound=1 owner=-1 subset=-1 value=str:x operand=none row=0 "
                "inputs=[] dependents=[1] instances=[]\n"
                "property 1 name=b kind=0 bound=-1 owner=-1 subset=-1 value=float:1.5 "
                "operand=node(op=13,A=ref(0),B=const(int:300),branches=[(-,const(bool:True))]) row=-1 "
                "inputs=[0] dependents=[] instances=[0]\n"
                "event field.OnChange values=[edF.Text]\n"
                "end\n");
}

}  // namespace
}  // namespace kuvo
