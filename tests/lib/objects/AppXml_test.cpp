// The application XML of the root: the file frame of the structure and data
// forms, the root's header attributes, and reading without entity expansion
// or any file but the one named.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "DateUtils.h"
#include "FileUtils.h"
#include "Errors.h"
#include "XmlDoc.h"
#include "Settings.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3Pages.h"
#include "o3TestSupport.h"

namespace kuvo {
namespace {

TDateTime FixedNow() { return EncodeDate(2025, 3, 4) + EncodeTime(5, 6, 7, 0); }

// With KUVO_APP_XML_SEEDS set, the texts the tests write become seeds of the
// app_xml fuzz target (its last byte chooses the form: 0 structure, 1 data).
void KeepSeed(const std::string& name, const std::string& text, bool dataMode) {
  if (const char* dir = std::getenv("KUVO_APP_XML_SEEDS"))
    SaveTextToFile(std::string(dir) + "/seed-" + name, text + (dataMode ? '\x01' : '\x00'));
}

class AppXml : public ::testing::Test {
 protected:
  void SetUp() override {
    SetClockForTesting(FixedNow);
    app = To3Application::Create();
    app->SetName("app");
    app->SetReferenceNumber("R&1");
    app->SetProceedingsLanguage("DE");
    app->SetCountryOfInstallation("PT");
    app->SetDemoVersion(true);
    app->SetFormType("1001");
    app->SetLocalize("2");
    app->SetFormBuild("77");
    app->SetFormTypeInt("5");
    app->SetFormCode("EP");
    app->SetFormVersion("3.1");
    app->SetSoftwareName("Kuvo");
    app->SetSoftwareVersion("3.0.0");
    app->SetFirstApplicant("Ann");
    app->SetDTDFileName("ep.dtd");
    app->SetCustomerId("C-9");
    auto* pages = To3Object::CreateNamed<To3Pages>(*app, "pages");
    To3Object::CreateNamed<To3Page>(*pages, "p1");
    auto* field = To3Object::CreateNamed<To3Field>(*app, "title");
    field->SetValue("A title");
  }
  void TearDown() override { SetClockForTesting(nullptr); }

  test::TempDir dir;
  std::unique_ptr<To3Application> app;
};

TEST_F(AppXml, StructureFormFrameAndHeader) {
  const std::string file = dir / "app.xml";
  app->SaveToXMLFile(*app, file, false);
  const std::string text = test::ReadFile(file);
  KeepSeed("structure", text, false);
  EXPECT_EQ(test::XmllintRejects(text, dir), "");
  EXPECT_NE(text.find("<!DOCTYPE application SYSTEM \"eQor3-BO.dtd\">\n<application "), std::string::npos) << text;
  EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?>", 0), 0u) << text;
  for (const char* attribute :
       {"referencenumber=\"R&amp;1\"", "language_of_proceedings=\"de\"", "country_of_installation=\"PT\"",
        "demoversion=\"true\"", "formtype=\"1001\"", "localize=\"2\"", "formbuild=\"77\"", "formtypeint=\"5\"",
        "formcode=\"EP\"", "formversion=\"3.1\"", "softwarename=\"Kuvo\"", "softwareversion=\"3.0.0\"",
        "dateproduced=\"20250304 05:06:07\"", "firstapplicant=\"Ann\"", "dtdfilename=\"ep.dtd\"",
        "customerid=\"C-9\""})
    EXPECT_NE(text.find(attribute), std::string::npos) << attribute;
  EXPECT_EQ(app->DateProduced(), FixedNow());  // writing stamps the time
}

TEST_F(AppXml, DataFormIsNamedAfterTheObjectAndKeepsTheHeader) {
  const std::string text = app->SaveToXMLText(*app, true);
  KeepSeed("data", text, true);
  EXPECT_EQ(test::XmllintRejects(text, dir), "");
  EXPECT_EQ(text.find("<!DOCTYPE"), std::string::npos);
  EXPECT_NE(text.find("<app "), std::string::npos) << text;
  EXPECT_NE(text.find("referencenumber=\"R&amp;1\""), std::string::npos);
  EXPECT_NE(text.find("<title>A title</title>"), std::string::npos) << text;
  // A name that no element can carry is refused.
  app->SetName("not a name");
  EXPECT_THROW(app->SaveToXMLText(*app, true), EXmlError);
}

TEST_F(AppXml, StructureFormReadLeavesTheUnreadAttributes) {
  const std::string file = dir / "app.xml";
  app->SaveToXMLFile(*app, file, false);
  auto read = To3Application::Create();
  read->SetFormCode("before");
  read->SetLocalize("before");
  read->SetFormBuild("before");
  read->SetFormTypeInt("before");
  read->SetCustomerId("kept");
  EXPECT_EQ(read->LoadFromXMLFile(file, false), "");
  EXPECT_EQ(read->FormCode(), "before");
  EXPECT_EQ(read->Localize(), "before");
  EXPECT_EQ(read->FormBuild(), "before");
  EXPECT_EQ(read->FormTypeInt(), "before");
  EXPECT_EQ(read->ReferenceNumber(), "R&1");
  EXPECT_EQ(read->ProceedingsLanguage(), "de");
  EXPECT_EQ(read->CountryOfInstallation(), "PT");
  EXPECT_TRUE(read->DemoVersion());
  EXPECT_EQ(read->FormType(), "1001");
  EXPECT_EQ(read->FormVersion(), "3.1");
  EXPECT_EQ(read->SoftwareName(), "Kuvo");
  EXPECT_EQ(read->SoftwareVersion(), "3.0.0");
  EXPECT_EQ(read->DateProduced(), FixedNow());
  EXPECT_EQ(read->FirstApplicant(), "Ann");
  EXPECT_EQ(read->DTDFileName(), "ep.dtd");
  EXPECT_EQ(read->CustomerId(), "C-9");
  // The tree's parts are found and the first page is active.
  EXPECT_EQ(read->CurrentObject(), read.get());
  ASSERT_NE(read->Pages(), nullptr);
  EXPECT_EQ(read->ActivePage(), read->Pages()->GetChild(0));
  for (To3Application* a : {read.get(), app.get()}) {
    a->SetFormCode("");
    a->SetLocalize("");
    a->SetFormBuild("");
    a->SetFormTypeInt("");
  }
  EXPECT_EQ(read->SaveToXMLText(*read, false), app->SaveToXMLText(*app, false));

  // An empty customer id in the file keeps the application's.
  app->SetCustomerId("");
  read->SetCustomerId("kept");
  read->LoadFromXMLText(app->SaveToXMLText(*app, false), false);
  EXPECT_EQ(read->CustomerId(), "kept");
}

TEST_F(AppXml, DataFormReadsReferenceAndLanguageOnly) {
  const std::string text = app->SaveToXMLText(*app, true);
  To3Application read;
  read.SetName("app");
  auto* title = To3Object::CreateNamed<To3Field>(read, "title");
  EXPECT_EQ(read.LoadFromXMLText(text, true), "");
  EXPECT_EQ(title->GetValue(), "A title");
  EXPECT_EQ(read.ReferenceNumber(), "R&1");
  EXPECT_EQ(read.ProceedingsLanguage(), "de");
  EXPECT_EQ(read.FormType(), "");
  EXPECT_EQ(read.FirstApplicant(), "");
  EXPECT_FALSE(read.DemoVersion());
}

TEST_F(AppXml, AnErrorInTheTreeBecomesTheResultAndTheTreeStillSettles) {
  // A document whose file name leaves the work folder is refused by its
  // reader; the message comes back, and the references are set.
  const std::string text =
      "<application referencenumber=\"R\"><pages name=\"pages\"><page name=\"p\"/></pages>"
      "<document name=\"d\" filename=\"../../etc/passwd\"/></application>";
  auto read = To3Application::Create();
  const std::string error = read->LoadFromXMLText(text, false);
  EXPECT_NE(error, "");
  EXPECT_EQ(read->CurrentObject(), read.get());
  EXPECT_NE(read->Pages(), nullptr);
  // Malformed text is the parser's error, raised before anything changes.
  EXPECT_THROW(read->LoadFromXMLText("<application", false), EKuvoError);
  EXPECT_THROW(read->LoadFromXMLFile(dir / "missing.xml", false), EKuvoError);
}

// A data-form load gives one object at most the setting's number of new
// entries (collection instances, notes); one more fails the load, before
// any entry is made, with a message naming the setting.
TEST_F(AppXml, DataFormEntriesPerObjectAreLimitedByTheSetting) {
  SetExeNameForTesting(dir / "bin/kuvoport");
  dir.Write("config/kuvoport.conf", "[General]\nMaxXmlInstances=5\n");
  const auto data = [](const char* list, const char* entry, int count) {
    std::string text = std::string("<app><") + list + ">";
    for (int i = 0; i < count; ++i) text += std::string("<") + entry + "><surname>s" + std::to_string(i) + "</surname></" + entry + ">";
    return text + "</" + list + "></app>";
  };
  for (const char* list : {"persons", "notes"}) {
    for (int count : {5, 6}) {
      SCOPED_TRACE(std::string(list) + " " + std::to_string(count));
      auto form = To3Application::Create();
      form->SetName("app");
      auto* persons = To3Object::CreateNamed<To3Collection>(*form, "persons");
      To3Object::CreateNamed<To3Field>(*To3Object::CreateNamed<To3CollectionItem>(*persons, "person"), "surname");
      auto* notes = To3Object::CreateNamed<To3Notes>(*form, "notes");
      To3Object* target = std::string(list) == "persons" ? static_cast<To3Object*>(persons) : notes;
      const std::string error = form->LoadFromXMLText(data(list, target == persons ? "person" : "note", count), true);
      if (count == 5) {
        EXPECT_EQ(error, "");
        EXPECT_EQ(target->ChildCount(), 5);
      } else {
        EXPECT_EQ(error, "The data gives \"" + std::string(list) + "\" more than 5 entries (setting MaxXmlInstances)");
        EXPECT_EQ(target->ChildCount(), 0) << "refused before an entry is made";
      }
    }
  }
  SetExeNameForTesting("");
}

// A name read from a file may hold bytes that are no UTF-8; no element
// can carry it, so the data form leaves that object out and stays
// well-formed.
TEST_F(AppXml, DataFormLeavesOutNamesThatAreNoUTF8) {
  auto read = To3Application::Create();
  EXPECT_EQ(read->LoadFromXMLText("<application name=\"app\"><field name=\"page\xC3s\"/><field name=\"ok\"/></application>",
                                  false),
            "");
  ASSERT_EQ(read->ChildCount(), 3);
  const std::string text = read->SaveToXMLText(*read, true);
  EXPECT_EQ(test::XmllintRejects(text, dir), "");
  EXPECT_NE(text.find("<ok/>"), std::string::npos) << text;
}

TEST_F(AppXml, EntitiesAreNeverExpandedNorFilesOpened) {
  const std::string secret = dir.Write("secret.txt", "SECRET");
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"internal entity",
       "<!DOCTYPE application [<!ENTITY x \"EXPANDED\">]><application referencenumber=\"&x;\"/>"},
      {"external entity",
       "<!DOCTYPE application [<!ENTITY x SYSTEM \"file://" + secret +
           "\">]><application referencenumber=\"&x;\"/>"},
      {"nested entities",
       "<!DOCTYPE application [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
       "<application referencenumber=\"&b;\"/>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    To3Application read;
    try {
      read.LoadFromXMLText(c.text, false);
    } catch (const EKuvoError&) {
      continue;  // refused outright is as good
    }
    EXPECT_EQ(read.ReferenceNumber().find("EXPANDED"), std::string::npos);
    EXPECT_EQ(read.ReferenceNumber().find("SECRET"), std::string::npos);
    EXPECT_EQ(read.ReferenceNumber().find("aaaa"), std::string::npos);
  }
}

}  // namespace
}  // namespace kuvo
