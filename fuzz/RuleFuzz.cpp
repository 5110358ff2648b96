// Shared parts of the rule-file and rule-state targets.
#include "RuleFuzz.h"

#include <unordered_set>
#include <vector>

#include "ERTHelperList.h"
#include "FuzzSupport.h"
#include "VarList.h"
#include "ertEvents.h"
#include "o3Collection.h"
#include "o3Documents.h"
#include "o3Fees.h"

namespace kuvo::fuzz {

void InitRuleFuzz() {
  // Both rule targets call this from LLVMFuzzerInitialize, so the version is set before any form
  // loads or any header is built.
  InitRuleFileVersion(TRuleFileVersion::FromDouble(2.75));
  ControlMappingTable();
}

std::string RuleFileHeader() {
  TQorWriter out;
  WriteFilerString(out, "VOKU_FM___");
  WriteFilerString(out, "ERT__");
  out.WriteInteger(3);
  // The version is read back rather than written as a literal, so the header always carries
  // whatever InitRuleFuzz set.
  const TRuleFileVersion version = RuleFileVersion();
  out.WriteValue(TValueType::vaExtended);
  // The version's raw bytes follow the vaExtended marker.
  out.Write(std::string_view(reinterpret_cast<const char*>(version.bytes.data()), version.bytes.size()));
  WriteFilerString(out, "01234567890123456789");
  for (int i = 0; i < 3; ++i) WriteFilerString(out, "");
  return out.TakeData();
}

// The factory is handed app.get(), so app must be built first; the member order in TRuleForm gives
// that order.
TRuleForm::TRuleForm() : app(To3Application::Create()), factory(std::make_unique<TERTFactory>(nullptr, app.get())) {}

// Makes the factory-then-application order explicit. After FreeForm both pointers are already null
// and nothing more happens here.
TRuleForm::~TRuleForm() { factory.reset(); }

bool TRuleForm::Load(std::string_view bytes) { return factory->LoadCompiledFormFromBytes(bytes); }

namespace {

// Walks the tree with an explicit stack, so a deep tree cannot exhaust the call stack. The root
// has depth 1 and its grandchildren depth 3. Each child must name the object that lists it as its
// parent.
void CheckTree(const To3Object& root) {
  std::vector<std::pair<const To3Object*, int>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [o, depth] = stack.back();
    stack.pop_back();
    FUZZ_CHECK(depth <= kMaxTreeDepth, std::to_string(depth));
    for (const To3Object* c : o->Children()) {
      FUZZ_CHECK(c->Parent() == o, c->Name());
      stack.emplace_back(c, depth + 1);
    }
  }
}

// A state that loaded but fails to write is a finding, reported with the input that produced it.
std::string Save(TRuleForm& form, std::string_view input) {
  try {
    return form.factory->SaveCompiledFormToBytes();
  } catch (const EKuvoError& e) {
    FUZZ_CHECK(false, std::string("a loaded state does not write: ") + e.what() + "\n" + Show(input));
  }
  return {};
}

}  // namespace

// The input is never compared byte for byte, since the loader may accept other spellings. Only the
// first written form must reproduce itself on a second write.
void CheckLoadedForm(TRuleForm& form, std::string_view input) {
  CheckTree(*form.app);
  const std::string written = Save(form, input);
  TRuleForm again;
  FUZZ_CHECK(again.Load(written), "the written state does not read\n" + Show(input));
  const std::string rewritten = Save(again, written);
  FUZZ_CHECK(rewritten == written, Show(input) + "\nwrites " + Show(written) + "\nthen " + Show(rewritten));
}

void RunRules(TRuleForm& form) {
  TertEngine& engine = form.factory->Engine();
  // Every property is marked dirty, so the recalculation evaluates all rules and not only those
  // touched by loading.
  for (TertProperty* p : engine.All().Items()) p->SetState(kErtDirty);
  engine.RecalculateAfterEvent("fuzz");
  form.factory->PushChangedValues();
  TVarList values;
  CollectGUIValues(form.app.get(), values);
  GetGUIValueNames(form.app.get());
}

namespace {

// The objects of the tree below the root, parents before children
// (templates, outside the child lists, are not among them).
std::vector<To3Object*> TreeObjects(To3Object& root) {
  std::vector<To3Object*> objects;
  // Children are pushed in reverse so they pop in list order, giving parents before children. With
  // root children A and B, and C a child of A, the result is A, C, B.
  std::vector<To3Object*> stack(root.Children().rbegin(), root.Children().rend());
  while (!stack.empty()) {
    To3Object* o = stack.back();
    stack.pop_back();
    objects.push_back(o);
    stack.insert(stack.end(), o->Children().rbegin(), o->Children().rend());
  }
  return objects;
}

bool IsFeeLine(To3Object* o) { return dynamic_cast<To3Fee*>(o) && dynamic_cast<To3Fees*>(o->Parent()); }
bool IsDocument(To3Object* o) { return dynamic_cast<To3Document*>(o) != nullptr; }
// Any child of a collection counts as an instance, whatever its type.
bool IsCollectionInstance(To3Object* o) { return dynamic_cast<To3Collection*>(o->Parent()) != nullptr; }

// The first object of the tree an index-keyed property of a collection is
// bound to; nullptr when none.
To3Object* IndexKeyedTarget(const std::vector<To3Object*>& objects) {
  // Bound objects outside the child lists, such as templates, are not in this set and are skipped.
  const std::unordered_set<To3Object*> inTree(objects.begin(), objects.end());
  for (To3Object* o : objects)
    if (auto* c = dynamic_cast<To3CustomCollection*>(o))
      for (const auto& [key, p] : c->IndexedRuleProperties())
        if (To3Object* bound = p ? p->GetBoundObject() : nullptr; bound && inTree.count(bound)) return bound;
  return nullptr;
}

}  // namespace

void DeleteObjects(TRuleForm& form, std::string_view input) {
  TertEngine& engine = form.factory->Engine();
  using TPick = To3Object* (*)(const std::vector<To3Object*>&);
  const TPick picks[] = {
      [](const std::vector<To3Object*>& t) -> To3Object* {
        for (To3Object* o : t) if (IsFeeLine(o)) return o;
        return nullptr;
      },
      IndexKeyedTarget,
      [](const std::vector<To3Object*>& t) -> To3Object* {
        for (To3Object* o : t) if (IsDocument(o)) return o;
        return nullptr;
      },
      [](const std::vector<To3Object*>& t) -> To3Object* {
        for (To3Object* o : t) if (IsCollectionInstance(o)) return o;
        return nullptr;
      },
  };
  for (TPick pick : picks) {
    // The tree is walked again after each deletion, so no pointer gathered before a delete is used
    // after it.
    To3Object* target = pick(TreeObjects(*form.app));
    if (!target) continue;
    delete target;
    engine.RecalculateAfterEvent("fuzz.delete");
    form.factory->PushChangedValues();
    TVarList values;
    CollectGUIValues(form.app.get(), values);
  }
  // After all deletions the state must still form a proper tree, write, and reload. Unlike
  // CheckLoadedForm, no byte comparison is made here.
  CheckTree(*form.app);
  const std::string written = Save(form, input);
  TRuleForm again;
  FUZZ_CHECK(again.Load(written), "the state written after deletions does not read\n" + Show(input));
}

void FreeForm(TRuleForm& form) {
  // Once both are null, the destructor's reset does nothing.
  form.factory.reset();
  form.app.reset();
}

}  // namespace kuvo::fuzz
