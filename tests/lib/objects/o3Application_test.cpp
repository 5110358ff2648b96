// The application root: path expressions, header properties, references
// into the tree and the root's tree-stream record.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "o3Application.h"
#include "o3Classes.h"
#include "o3Control.h"
#include "o3Documents.h"
#include "o3Fees.h"
#include "o3Pages.h"
#include "o3Stream.h"
#include "o3TestSupport.h"

namespace kuvo {
namespace {

using test::TFakeEngine;

// app
//   Applicants: a (ID 2, Content X, Value Y), b (ID 7, Content X, Value Z)
//   docs: d1 (code C1), group: d2 (code C2)
//   Fees: fee (code A01, ID 4), fee (code 001)
struct TPathTree {
  // Builds the tree drawn above. Both applicants are named "Applicant", so a name look-up returns
  // a, the first one. The fees are clones of the fee template, so the template stays a child of
  // fees next to its two clones.
  TPathTree() {
    applicants = To3Object::CreateNamed<To3Object>(app, "Applicants");
    a = To3Object::CreateNamed<To3Object>(*applicants, "Applicant");
    a->SetID(2);
    a->SetContent("X");
    a->SetValue("Y");
    b = To3Object::CreateNamed<To3Object>(*applicants, "Applicant");
    b->SetID(7);
    b->SetContent("x");
    b->SetValue("Z");
    To3Object::CreateNamed<To3Object>(*a, "Name")->SetValue("first");
    docs = To3Object::CreateNamed<To3Object>(app, "docs");
    d1 = To3Object::CreateNamed<To3Document>(*docs, "d1");
    d1->SetDocumentCode("C1");
    auto* group = To3Object::CreateNamed<To3Object>(*docs, "group");
    d2 = To3Object::CreateNamed<To3Document>(*group, "d2");
    d2->SetDocumentCode("C2");
    fees = To3Object::CreateNamed<To3Fees>(app, "Fees");
    auto* tmpl = To3Object::CreateNamed<To3FeeTemplate>(*fees, "fee");
    // Passing fees as the parent adds each clone to the fee list.
    feeA = static_cast<To3Fee*>(tmpl->Clone(fees, nullptr));
    feeA->SetCode("A01");
    feeA->SetID(4);
    fee1 = static_cast<To3Fee*>(tmpl->Clone(fees, nullptr));
    fee1->SetCode("001");
  }
  To3Application app;
  To3Object* applicants;
  To3Object* a;
  To3Object* b;
  To3Object* docs;
  To3Document* d1;
  To3Document* d2;
  To3Fees* fees;
  To3Fee* feeA;
  To3Fee* fee1;
};

// Each case traces one rule of ResolvePath. "." separates segments and an empty segment is
// skipped. "(n)" picks a child by ID and "[n]" by position counted from 1, so [0], [3] and
// non-numbers fail. "{k=v;k=v}" picks the child that matches every pair. "DocumentCodes(c)" finds
// a document with exactly that code at any depth below the start. A number in "Fees(...)" is tried
// as an ID first, so "001" finds nothing even though a fee has that code.
TEST(o3Application, PathExpressions) {
  TPathTree t;
  To3Object* nameOfA = t.a->GetChild(0);
  const struct {
    const char* path;
    To3Object* start;
    To3Object* expected;
  } cases[] = {
      {"Applicants", &t.app, t.applicants},
      {"Applicants.Applicant", &t.app, t.a},
      {"Applicants.Applicant.Name", &t.app, nameOfA},
      {"Applicants..Applicant", &t.app, t.a},  // an empty segment does nothing
      {"Applicants(2)", &t.app, t.a},          // the child with ID 2
      {"Applicants[2]", &t.app, t.b},          // the second child
      {"Applicants(7)", &t.app, t.b},
      {"Applicants(3)", &t.app, nullptr},
      {"Applicants[3]", &t.app, nullptr},
      {"Applicants[0]", &t.app, nullptr},
      {"Applicants[x]", &t.app, nullptr},
      {"Applicants(abc)", &t.app, nullptr},  // no code mode: not a number gives nil
      {"Applicants(2).Name", &t.app, nameOfA},
      {"Applicant{Value=Z}", &t.app, t.b},
      {"Applicant{Content=X;Value=Y}", &t.app, t.a},
      {"Applicant{Content=X;Value=Q}", &t.app, nullptr},
      {"Applicant{;}", &t.app, nullptr},  // no pairs
      {"DocumentCodes(C2)", t.docs, t.d2},
      {"DocumentCodes(C1)", &t.app, t.d1},
      {"DocumentCodes(c1)", &t.app, nullptr},  // codes compare exactly
      {"docs.DocumentCodes(C2)", &t.app, t.d2},
      {"Fees(A01)", &t.app, t.feeA},
      {"Fees(4)", &t.app, t.feeA},     // a number is an ID first
      {"Fees(001)", &t.app, nullptr},  // ... even in fee-code mode: no ID 1
      {"Missing.Applicant", &t.app, nullptr},
      {"Name", t.a, nameOfA},  // no separators: one look-up from the start
      {"", &t.app, nullptr},
      {"Applicants", nullptr, nullptr},
  };
  // A null start or an empty path gives nullptr rather than failing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(t.app.ResolvePath(c.start, c.path, true), c.expected);
  }
}

// FindByPath first looks below the start, then from the current object, then from the root, and
// gives nullptr if all three miss.
TEST(o3Application, FindByPathFallsBackToCurrentObjectThenRoot) {
  TPathTree t;
  // Not below d1: found from the current object, then from the root.
  t.app.SetCurrentObject(t.applicants);
  // d1 has no child called Applicant, so this match comes from the current object, applicants.
  EXPECT_EQ(t.app.FindByPath(t.d1, "Applicant", true), t.a);
  // "group" lies neither below d1 nor below applicants, so it is found from the root.
  EXPECT_EQ(t.app.FindByPath(t.d1, "group", true), t.app.FindByName("group", true));
  EXPECT_EQ(t.app.FindByPath(t.d1, "nothing", true), nullptr);
}

// The application keeps pointers to its pages, active page, fees, current object and document
// template. FindTreeParts fills them from the tree, with the active page being the first page.
// Deleting or removing any of these objects must reset the matching pointer to nullptr.
TEST(o3Application, ReferencesNeverOutliveTheirObjects) {
  auto app = To3Application::Create();
  auto* pages = To3Object::CreateNamed<To3Pages>(*app, "pages");
  auto* page = To3Object::CreateNamed<To3Page>(*pages, "p1");
  auto* entity = To3Object::CreateNamed<To3Entity>(*app, "e");
  auto* fees = To3Object::CreateNamed<To3Fees>(*app, "fees");
  app->FindTreeParts();
  ASSERT_EQ(app->Pages(), pages);
  ASSERT_EQ(app->ActivePage(), page);
  ASSERT_EQ(app->Fees(), fees);
  ASSERT_NE(app->DocumentTemplate(), nullptr);
  app->SetCurrentObject(entity);
  delete entity;
  EXPECT_EQ(app->CurrentObject(), nullptr);
  delete page;
  EXPECT_EQ(app->ActivePage(), nullptr);
  delete pages;
  EXPECT_EQ(app->Pages(), nullptr);
  // RemoveChild only unlinks fees, so the unique_ptr takes ownership and frees it when the test
  // ends.
  std::unique_ptr<To3Object> taken(fees);
  app->RemoveChild(fees);  // before a child is removed, Fees lets go of it
  EXPECT_EQ(app->Fees(), nullptr);
  delete app->DocumentTemplate();
  EXPECT_EQ(app->DocumentTemplate(), nullptr);
}

// Published properties are found without regard to letter case, and LoadMode accepts an enumerator
// name.
TEST(o3Application, PublishedPropertiesByName) {
  To3Application app;
  Variant value;
  EXPECT_TRUE(To3Application::SetPropertyByName(&app, "formtype", "EP1001"));
  EXPECT_EQ(app.FormType(), "EP1001");
  EXPECT_TRUE(To3Application::SetPropertyByName(&app, "DemoVersion", "true"));
  EXPECT_TRUE(To3Application::GetPropertyAsVariant(&app, "demoversion", value));
  EXPECT_EQ(value, Variant(std::string("true")));
  EXPECT_TRUE(To3Application::SetPropertyByName(&app, "LoadMode", "lmDraft"));
  EXPECT_EQ(app.LoadMode(), To3Application::TLoadMode::lmDraft);
  EXPECT_FALSE(To3Application::SetPropertyByName(&app, "DestroyTree", "true"));  // read only
  EXPECT_FALSE(To3Application::SetPropertyByName(&app, "NoSuch", "x"));
  EXPECT_FALSE(To3Application::SetPropertyByName(nullptr, "FormType", "x"));
  // A null application empties value as well as returning false, which is why the "true" read
  // earlier is gone.
  EXPECT_FALSE(To3Application::GetPropertyAsVariant(nullptr, "FormType", value));
  EXPECT_TRUE(value.IsEmpty());
  EXPECT_FALSE(To3Application::GetPropertyAsVariant(&app, "NoSuch", value));
}

// The second "Ann" is no change and sends nothing, so three calls give two notifications.
TEST(o3Application, FirstApplicantNotifiesOnlyAChange) {
  TFakeEngine engine;
  To3Application app;
  app.AddRuleProperty("first_applicant", engine.Add("first_applicant"));
  app.SetFirstApplicant("Ann");
  app.SetFirstApplicant("Ann");
  app.SetFirstApplicant("Bob");
  EXPECT_EQ(engine.Property(0)->received.size(), 2u);
}

// Create adds exactly one child, the document template, and sets these default flags.
TEST(o3Application, CreateMakesTheDocumentTemplateAndFlags) {
  auto app = To3Application::Create();
  ASSERT_EQ(app->ChildCount(), 1);
  EXPECT_EQ(app->DocumentTemplate(), app->GetChild(0));
  EXPECT_EQ(app->LoadMode(), To3Application::TLoadMode::lmImport);
  EXPECT_FALSE(app->InitializingEntity());
  EXPECT_FALSE(app->RecalculateFeesOnLoad());
  EXPECT_FALSE(app->Importing());
  EXPECT_TRUE(app->DeleteDocumentFiles());
  EXPECT_TRUE(app->DraftMode());
  EXPECT_EQ(app->GetVisiblePageCount(), 0);
}

// Validations come from the whole tree in tree order, so v1 inside the page comes before v3. Page
// names are compared with letter case, so v2's "p" is left out.
TEST(o3Application, PageValidationsInTreeOrder) {
  To3Application app;
  auto* page = To3Object::CreateNamed<To3Page>(app, "page");
  auto* v1 = To3Object::CreateNamed<To3Validation>(*page, "v1");
  v1->SetPageName("P");
  auto* v2 = To3Object::CreateNamed<To3Validation>(app, "v2");
  v2->SetPageName("p");  // compared with letter case
  auto* v3 = To3Object::CreateNamed<To3Validation>(app, "v3");
  v3->SetPageName("P");
  EXPECT_EQ(app.GetPageValidations("P"), (std::vector<To3Object*>{v1, v3}));
}

// ---- the root's tree-stream record -----------------------------------------------------------

void FillHeader(To3Application& app) {
  // Sets each header property the root record carries, so the round trip can check every one of
  // them.
  app.SetName("app");
  app.SetReferenceNumber("REF-1");
  app.SetProceedingsLanguage("EN");
  app.SetCountryOfInstallation("PT");
  app.SetDemoVersion(true);
  app.SetFormType("1001");
  app.SetLocalize("2");
  app.SetFormBuild("77");
  app.SetFormTypeInt("5");
  app.SetFormCode("EP");
  app.SetFormVersion("3.1");
  app.SetSoftwareName("Kuvo");
  app.SetSoftwareVersion("3.0.0");
  app.SetDateProduced(EncodeDate(2024, 2, 29) + EncodeTime(13, 45, 7, 0));
  app.SetFirstApplicant("Ann");
  app.SetDTDFileName("ep.dtd");
  app.SetCustomerId("C-9");
}

TEST(o3Application, StreamRecordRoundTrip) {
  auto app = To3Application::Create();
  FillHeader(*app);
  auto* pages = To3Object::CreateNamed<To3Pages>(*app, "pages");
  auto* hidden = To3Object::CreateNamed<To3Page>(*pages, "p1");
  To3Object::CreateNamed<To3Page>(*pages, "p2");
  hidden->SetVisible(false);
  To3Object::CreateNamed<To3Fees>(*app, "fees");
  To3Object::CreateNamed<To3Object>(*app, "subsets_list");
  const std::string bytes = WriteTreeStream(*app);
  // One count for each object written: the application, the template, pages, p1, p2, fees and the
  // subsets list.
  EXPECT_EQ(app->StreamCounter(), 7);  // app, template, pages, p1, p2, fees, subsets

  auto read = To3Application::Create();
  // Set before reading so the test can show that the stream's non-empty id replaces it.
  read->SetCustomerId("kept");
  // Remembered so the test can show that reading replaces the template rather than adding a second
  // one.
  To3Object* constructorTemplate = read->DocumentTemplate();
  {
    TQorReader in(bytes);
    To3TreeReader reader(in, nullptr);
    reader.ReadRoot(*read);
  }
  EXPECT_EQ(read->ReferenceNumber(), "REF-1");
  // The proceedings language is stored in lower case, so "EN" reads back as "en".
  EXPECT_EQ(read->ProceedingsLanguage(), "en");  // written in lower case
  EXPECT_EQ(read->CountryOfInstallation(), "PT");
  EXPECT_TRUE(read->DemoVersion());
  EXPECT_EQ(read->FormType(), "1001");
  EXPECT_EQ(read->Localize(), "2");
  EXPECT_EQ(read->FormBuild(), "77");
  EXPECT_EQ(read->FormTypeInt(), "5");
  EXPECT_EQ(read->FormCode(), "EP");
  EXPECT_EQ(read->FormVersion(), "3.1");
  EXPECT_EQ(read->SoftwareName(), "Kuvo");
  EXPECT_EQ(read->SoftwareVersion(), "3.0.0");
  EXPECT_EQ(DateTimeToYMDText(read->DateProduced()), "20240229 13:45:07");
  EXPECT_EQ(read->FirstApplicant(), "Ann");
  EXPECT_EQ(read->DTDFileName(), "ep.dtd");
  EXPECT_EQ(read->CustomerId(), "C-9");
  // The constructor's template gave way to the stream's own.
  ASSERT_NE(read->DocumentTemplate(), nullptr);
  EXPECT_NE(read->DocumentTemplate(), constructorTemplate);
  EXPECT_EQ(read->CountChildrenOfClass(To3DocumentTemplate::StaticClassInfo()), 1);
  // After reading, the current object is the root and the active page is the first page, even
  // though that page is hidden. Only p2 counts as visible.
  EXPECT_EQ(read->CurrentObject(), read.get());
  ASSERT_NE(read->Pages(), nullptr);
  EXPECT_EQ(read->ActivePage(), read->Pages()->GetChild(0));
  EXPECT_EQ(read->GetVisiblePageCount(), 1);
  EXPECT_NE(read->Fees(), nullptr);
  EXPECT_EQ(read->Subsets(), read->FindByName("subsets_list", true));
  // Writing the read tree must give back exactly the same bytes.
  EXPECT_EQ(WriteTreeStream(*read), bytes);

  // An empty customer id in the stream keeps the one the application has.
  app->SetCustomerId("");
  // Built with the plain constructor, which does not run Create, so only the customer-id rule is
  // under test.
  auto again = std::make_unique<To3Application>();
  again->SetCustomerId("kept");
  const std::string withoutCustomer = WriteTreeStream(*app);
  TQorReader in(withoutCustomer);
  To3TreeReader reader(in, nullptr);
  reader.ReadRoot(*again);
  EXPECT_EQ(again->CustomerId(), "kept");
}

TEST(o3Application, ApplicationRecordOnlyAtTheRoot) {
  // A stream that names the application's class for an object inside the
  // tree would make a second root.
  To3Object root;
  To3Object::CreateNamed<To3Object>(root, "child");
  std::string bytes = WriteTreeStream(root);
  const std::string className = "To3Object";
  // The last "To3Object" in the stream belongs to the child, since the child is written after the
  // root.
  const size_t at = bytes.rfind(className);
  ASSERT_NE(at, std::string::npos);
  TQorWriter patch;
  WriteFilerString(patch, "To3Application");
  // The span replaced starts two bytes ahead of the name and is filled with the whole encoded new
  // name.
  bytes.replace(at - 2, className.size() + 2, patch.Data());
  try {
    ReadTreeStream<To3Object>(bytes);
    FAIL() << "an application inside the tree";
  } catch (const ETreeStreamError& e) {
    // Reading must stop with this exact message instead of creating a second application.
    EXPECT_EQ(e.Message(), "An application stands only at the start of the tree");
  }
}

}  // namespace
}  // namespace kuvo
