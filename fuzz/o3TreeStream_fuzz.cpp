// The tree-stream reader (application trees inside rule files and stored
// application states). Whatever it accepts is a proper tree: every child's
// parent is the object that lists it, no deeper than the limit, and it
// writes, reads and writes again to the same bytes; its application XML in
// both forms is well-formed; deleting a fee line, a document and a
// collection instance leaves a proper tree that writes. Whatever it refuses
// is refused with ETreeStreamError at a position inside the input.
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "FuzzXml.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Documents.h"
#include "o3Fees.h"
#include "o3Stream.h"
#include "o3Xml.h"

namespace {

using kuvo::fuzz::Show;

// The rule engine's list as far as the tree needs it.
class TProperty : public kuvo::TertPropertyBase {
 public:
  TProperty(int32_t number, std::string name) : number_(number), name_(std::move(name)) {}
  int32_t Number() const override { return number_; }
  const std::string& PropertyName() const override { return name_; }
  void ObjectValueChanged(const kuvo::Variant&) override {}
  void ReleaseForDeletedObject(kuvo::To3Object&) override {}
  void ResetCloneLink() override {}
  kuvo::TertPropertyBase* CloneForObject(kuvo::To3Object&) override { return this; }
  bool IsSubsetElementProperty() const override { return false; }
  void BindAfterClone(kuvo::To3Object&) override {}

 private:
  int32_t number_;
  std::string name_;
};

class TProperties : public kuvo::IRulePropertyIndex {
 public:
  TProperties() {
    for (const char* name : {"value", "enable", "visible", "content"})
      items_.push_back(std::make_unique<TProperty>(static_cast<int32_t>(items_.size()), name));
  }
  int Count() const override { return static_cast<int>(items_.size()); }
  kuvo::TertPropertyBase* Item(int index) const override { return items_[index].get(); }

 private:
  std::vector<std::unique_ptr<TProperty>> items_;
};

void CheckTree(const kuvo::To3Object& root) {
  std::vector<std::pair<const kuvo::To3Object*, int>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [o, depth] = stack.back();
    stack.pop_back();
    FUZZ_CHECK(depth <= kuvo::kMaxTreeDepth, std::to_string(depth));
    for (const kuvo::To3Object* c : o->Children()) {
      FUZZ_CHECK(c->Parent() == o, c->Name());
      stack.emplace_back(c, depth + 1);
    }
  }
}

template <class T>
bool IsA(const kuvo::To3Object* o) {
  return dynamic_cast<const T*>(o) != nullptr;
}

// The first object below root (depth first, parents first) that pick takes.
kuvo::To3Object* FirstOf(kuvo::To3Object& root, bool (*pick)(kuvo::To3Object*)) {
  std::vector<kuvo::To3Object*> stack(root.Children().rbegin(), root.Children().rend());
  while (!stack.empty()) {
    kuvo::To3Object* o = stack.back();
    stack.pop_back();
    if (pick(o)) return o;
    stack.insert(stack.end(), o->Children().rbegin(), o->Children().rend());
  }
  return nullptr;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TProperties properties;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::unique_ptr<kuvo::To3Application> tree;
  try {
    tree = kuvo::ReadTreeStream<kuvo::To3Application>(input, &properties);
  } catch (const kuvo::ETreeStreamError& e) {
    FUZZ_CHECK(e.Position() <= size, e.what());
    return 0;
  } catch (const kuvo::EKuvoError& e) {
    FUZZ_CHECK(false, std::string("not a tree-stream error: ") + e.what());
  }
  CheckTree(*tree);
  const std::string written = kuvo::WriteTreeStream(*tree);
  std::unique_ptr<kuvo::To3Application> again;
  try {
    again = kuvo::ReadTreeStream<kuvo::To3Application>(written, &properties);
  } catch (const kuvo::EKuvoError& e) {
    FUZZ_CHECK(false, std::string("the written stream does not read: ") + e.what() + "\n" + Show(written));
  }
  FUZZ_CHECK(kuvo::WriteTreeStream(*again) == written, Show(input) + "\nwrites " + Show(written));
  for (bool dataMode : {false, true}) {
    const std::string xml = kuvo::SaveObjectXml(*tree, "application", dataMode);
    std::string error;
    FUZZ_CHECK(kuvo::fuzz::WellFormed(xml, error), error + "\n" + Show(xml));
  }
  // One object of each kind deleted on its own (a fee line, a document, a
  // collection instance): the tree stays proper and still writes.
  for (auto pick : {+[](kuvo::To3Object* o) { return IsA<kuvo::To3Fee>(o) && IsA<kuvo::To3Fees>(o->Parent()); },
                    +[](kuvo::To3Object* o) { return IsA<kuvo::To3Document>(o); },
                    +[](kuvo::To3Object* o) { return IsA<kuvo::To3Collection>(o->Parent()); }}) {
    if (kuvo::To3Object* target = FirstOf(*tree, pick)) delete target;
    CheckTree(*tree);
  }
  kuvo::WriteTreeStream(*tree);
  return 0;
}
