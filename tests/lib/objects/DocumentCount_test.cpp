// The application's count of documents per code, which a deleted document
// asks instead of searching the tree: after every way a document joins or
// leaves a tree or changes its code, the count equals a full walk of the
// child lists, and every document knows the tree that counts it.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "o3Application.h"
#include "o3Collection.h"
#include "o3Documents.h"
#include "o3Stream.h"
#include "o3TestSupport.h"

namespace kuvo {
namespace {

const char* const kDocCountCodes[] = {"CLM", "DRW", ""};

// The documents of code listed below object (the walk the count replaces).
int DocCountByWalk(const To3Object& object, const std::string& code) {
  int n = 0;
  for (const To3Object* c : object.Children()) {
    const auto* doc = dynamic_cast<const To3Document*>(c);
    if (doc && doc->DocumentCode() == code) ++n;
    n += DocCountByWalk(*c, code);
  }
  return n;
}

// Every document listed below object is counted by application.
void CheckDocCountedIn(const To3Object& object, const To3Application* application) {
  for (const To3Object* c : object.Children()) {
    if (const auto* doc = dynamic_cast<const To3Document*>(c)) {
      EXPECT_EQ(doc->CountedIn(), application) << "document " << doc->Name() << " code " << doc->DocumentCode();
    }
    CheckDocCountedIn(*c, application);
  }
}

void CheckDocCounts(const To3Application& app) {
  for (const char* code : kDocCountCodes)
    EXPECT_EQ(app.DocumentCount(code), DocCountByWalk(app, code)) << "code \"" << code << "\"";
  CheckDocCountedIn(app, &app);
}

// Two applications, each with its document template; a holder in A with
// two claims and a drawing.
struct DocumentCountFixture {
  std::unique_ptr<To3Application> a = To3Application::Create();
  std::unique_ptr<To3Application> b = To3Application::Create();
  To3Object* holder = To3Object::CreateNamed<To3Object>(*a, "holder");
  // Documents outside any tree that the case keeps (freed at the end).
  std::vector<std::unique_ptr<To3Object>> loose;

  DocumentCountFixture() {
    NewDocument(*a, holder, "CLM");
    NewDocument(*a, holder, "CLM");
    NewDocument(*a, holder, "DRW");
  }
  static To3Document* NewDocument(To3Application& app, To3Object* parent, const std::string& code) {
    auto* doc = static_cast<To3Document*>(app.DocumentTemplate()->Clone(parent, nullptr));
    doc->SetDocumentCode(code);
    return doc;
  }
  // The trees go while both applications live (an object moved between
  // the trees keeps the root it had); every count is gone with them.
  ~DocumentCountFixture() {
    loose.clear();
    b->FreeChildren();
    a->FreeChildren();
    for (const char* code : kDocCountCodes) {
      EXPECT_EQ(a->DocumentCount(code), 0);
      EXPECT_EQ(b->DocumentCount(code), 0);
    }
  }
  To3Document* Doc(int index) const { return static_cast<To3Document*>(holder->GetChild(index)); }
  void Check() const {
    {
      SCOPED_TRACE("application A");
      CheckDocCounts(*a);
    }
    {
      SCOPED_TRACE("application B");
      CheckDocCounts(*b);
    }
    for (const auto& o : loose) {
      if (const auto* doc = dynamic_cast<const To3Document*>(o.get())) {
        EXPECT_EQ(doc->CountedIn(), nullptr);
      }
      CheckDocCountedIn(*o, nullptr);
    }
  }
};

// A collection in A whose item template holds a claim.
To3CollectionItem* DocCountCollection(DocumentCountFixture& f) {
  auto* coll = To3Object::CreateNamed<To3Collection>(*f.a, "files");
  auto* item = To3Object::CreateNamed<To3CollectionItem>(*coll, "file");
  DocumentCountFixture::NewDocument(*f.a, item, "CLM");
  return item;
}

struct TDocCountCase {
  const char* name;
  std::function<void(DocumentCountFixture&)> step;
};

const TDocCountCase kDocCountCases[] = {
    {"the fixture itself", [](DocumentCountFixture&) {}},
    {"a document cloned from the template into the tree",
     [](DocumentCountFixture& f) { DocumentCountFixture::NewDocument(*f.a, f.a.get(), "CLM"); }},
    {"a listed document changes its code",
     [](DocumentCountFixture& f) {
       f.Doc(0)->SetDocumentCode("DRW");
       f.Doc(2)->SetDocumentCode("");
     }},
    {"the code written through the published property",
     [](DocumentCountFixture& f) { f.Doc(1)->SetPropertyText("DocumentCode", "DRW"); }},
    {"a document copies its properties from another",
     [](DocumentCountFixture& f) { f.Doc(0)->AssignProperties(*f.Doc(2)); }},
    {"a loose document gets its code, then joins with SetParent",
     [](DocumentCountFixture& f) {
       auto* doc = static_cast<To3Document*>(f.a->DocumentTemplate()->Clone(nullptr, nullptr));
       doc->SetDocumentCode("DRW");
       doc->SetParent(f.holder);
     }},
    {"a loose document joins with Adopt",
     [](DocumentCountFixture& f) {
       std::unique_ptr<To3Object> doc(f.a->DocumentTemplate()->Clone(nullptr, nullptr));
       static_cast<To3Document*>(doc.get())->SetDocumentCode("CLM");
       f.a->Adopt(std::move(doc));
     }},
    {"the holder leaves the tree with SetParent(nullptr)",
     [](DocumentCountFixture& f) {
       f.holder->SetParent(nullptr);
       f.loose.emplace_back(f.holder);
     }},
    {"the holder leaves and joins again",
     [](DocumentCountFixture& f) {
       f.holder->SetParent(nullptr);
       f.holder->SetParent(f.a.get());
     }},
    {"a document taken out with RemoveChild",
     [](DocumentCountFixture& f) {
       To3Document* doc = f.Doc(0);
       f.holder->RemoveChild(doc);
       f.loose.emplace_back(doc);
     }},
    {"a loose document changes its code",
     [](DocumentCountFixture& f) {
       To3Document* doc = f.Doc(2);
       f.holder->RemoveChild(doc);
       f.loose.emplace_back(doc);
       doc->SetDocumentCode("CLM");
     }},
    {"the holder moves to another application's tree",
     [](DocumentCountFixture& f) { f.holder->SetParent(f.b.get()); }},
    {"a document moves to another application's tree",
     [](DocumentCountFixture& f) { f.Doc(1)->SetParent(f.b.get()); }},
    {"a document gets another root but stays listed",
     [](DocumentCountFixture& f) { f.Doc(0)->SetRoot(f.b.get()); }},
    {"a document deleted", [](DocumentCountFixture& f) { delete f.Doc(1); }},
    {"a document deleted after moving to the other tree",
     [](DocumentCountFixture& f) {
       f.Doc(0)->SetParent(f.b.get());
       delete f.b->GetChild(f.b->ChildCount() - 1);
     }},
    {"the holder deleted with its documents", [](DocumentCountFixture& f) { delete f.holder; }},
    {"a document below a document, its parent deleted",
     [](DocumentCountFixture& f) {
       DocumentCountFixture::NewDocument(*f.a, f.Doc(0), "DRW");
       delete f.Doc(0);
     }},
    {"the children freed by FreeChildren", [](DocumentCountFixture& f) { f.holder->FreeChildren(); }},
    {"a collection template holding a document (not part of the tree)",
     [](DocumentCountFixture& f) { DocCountCollection(f); }},
    {"collection instances cloned with their documents",
     [](DocumentCountFixture& f) {
       To3CollectionItem* item = DocCountCollection(f);
       for (int i = 0; i < 3; ++i) item->Clone(item->Parent(), nullptr);
     }},
    {"collection instances freed",
     [](DocumentCountFixture& f) {
       To3CollectionItem* item = DocCountCollection(f);
       for (int i = 0; i < 3; ++i) item->Clone(item->Parent(), nullptr);
       item->FreeInstances();
     }},
    {"a holder of documents becomes a collection's template",
     [](DocumentCountFixture& f) {
       auto* coll = To3Object::CreateNamed<To3Collection>(*f.a, "files");
       auto* item = To3Object::CreateNamed<To3CollectionItem>(*f.a, "file");
       DocumentCountFixture::NewDocument(*f.a, item, "CLM");
       coll->AddChild(item);  // moves to the template list
     }},
    {"a whole tree copied by CopyTree into the other application",
     [](DocumentCountFixture& f) { f.holder->CopyTree(f.b.get()); }},
};

TEST(DocumentCount, EveryPathKeepsTheCountOfTheTree) {
  for (const TDocCountCase& c : kDocCountCases) {
    SCOPED_TRACE(c.name);
    DocumentCountFixture f;
    c.step(f);
    f.Check();
  }
}

// The readers build trees of their own: the tree stream (objects listed
// before the root lists them) and the structure XML.
TEST(DocumentCount, ReadTreesAreCounted) {
  DocumentCountFixture f;
  DocumentCountFixture::NewDocument(*f.a, f.Doc(0), "DRW");  // nested
  const std::string bytes = WriteTreeStream(*f.a);
  std::unique_ptr<To3Application> read = ReadTreeStream<To3Application>(bytes);
  {
    SCOPED_TRACE("tree stream");
    CheckDocCounts(*read);
    EXPECT_EQ(read->DocumentCount("CLM"), 2);
    EXPECT_EQ(read->DocumentCount("DRW"), 2);
  }
  const std::string xml = f.a->SaveToXMLText(*f.a, false);
  auto loaded = To3Application::Create();
  EXPECT_EQ(loaded->LoadFromXMLText(xml, false), "");
  {
    SCOPED_TRACE("structure XML");
    CheckDocCounts(*loaded);
    EXPECT_EQ(loaded->DocumentCount("CLM"), 2);
  }
  // A read tree whose last claim goes tells "Exists" once.
  ASSERT_NE(read->DocumentTemplate(), nullptr);
  test::TFakeEngine engine;
  struct TExists : test::TFakeRuleProperty {
    using TFakeRuleProperty::TFakeRuleProperty;
    std::string MappedO3Property() const override { return "Exists"; }
  } listener(engine, 8, "exists");
  static_cast<To3DocumentTemplate*>(read->DocumentTemplate())->AddCodeRuleProperty("CLM", &listener);
  To3Object* holder = read->FindByName("holder", false);
  ASSERT_NE(holder, nullptr);
  delete holder->GetChild(1);
  EXPECT_TRUE(listener.received.empty());
  delete holder->GetChild(0);
  ASSERT_EQ(listener.received.size(), 1u);
  EXPECT_FALSE(listener.received.back().ToBoolean());
  CheckDocCounts(*read);
}

// A document outside the tree is no other document of its code: the
// last listed one clears "Exists"; one that moved to the other tree
// clears it there.
TEST(DocumentCount, ExistsFollowsTheTreeNotTheDocuments) {
  DocumentCountFixture f;
  test::TFakeEngine engine;
  struct TExists : test::TFakeRuleProperty {
    using TFakeRuleProperty::TFakeRuleProperty;
    std::string MappedO3Property() const override { return "Exists"; }
  };
  TExists inA(engine, 1, "exists");
  TExists inB(engine, 2, "exists");
  static_cast<To3DocumentTemplate*>(f.a->DocumentTemplate())->AddCodeRuleProperty("CLM", &inA);
  static_cast<To3DocumentTemplate*>(f.b->DocumentTemplate())->AddCodeRuleProperty("CLM", &inB);
  To3Document* first = f.Doc(0);
  To3Document* second = f.Doc(1);
  f.holder->RemoveChild(first);
  std::unique_ptr<To3Object> keep(first);
  inA.received.clear();
  delete second;  // the loose claim does not count
  ASSERT_EQ(inA.received.size(), 1u);
  EXPECT_FALSE(inA.received.back().ToBoolean());
  // Into B and out again by deletion: B's rule hears it.
  first->SetParent(f.b.get());
  first->SetRoot(f.b.get());
  keep.release();
  inA.received.clear();
  delete first;
  EXPECT_TRUE(inA.received.empty());
  ASSERT_EQ(inB.received.size(), 1u);
  EXPECT_FALSE(inB.received.back().ToBoolean());
  f.Check();
}

}  // namespace
}  // namespace kuvo
