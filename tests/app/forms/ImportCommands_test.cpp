// The main window's import commands on a session of the sample home: the
// warning, the file and folder dialogs, the package name taken from the
// client's path, the version check on a package made with zip, and the
// refusal on a read-only application. Uploads are answered in-process as a
// client does: the file lands where "Client._SendFile" names it, then
// "ServerUser_OnSendFiles" follows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "ChildProcess.h"
#include "FileUtils.h"
#include "SaveChainTestSupport.h"
#include "o3Control.h"
#include "TempDir.h"

namespace kuvo::test {
namespace {

class ImportCommands : public SaveChainTest {
 protected:
  // Answers one "Client._SendFile" of the reply with content; the reply of
  // the completion.
  TEntries Upload(const TEntries& reply, const std::string& content) {
    const std::string send = ValueOf(reply, "Client._SendFile");
    const size_t first = send.find("<|>");
    const size_t second = send.find("<|>", first + 3);
    if (first == std::string::npos || second == std::string::npos) return {};
    SaveTextToFile(send.substr(first + 3, second - first - 3), content);
    return Event("ServerUser_OnSendFiles", {{"ModalResult", "True"}});
  }
  // A package made with zip whose header names the software; its path, or
  // "" when zip failed.
  std::string MakePackage(const std::string& software) {
    const std::string made = dir_ / "made";
    ForceDirectories(made);
    SaveTextToFile(made + "/pkgheader.xml",
                   "<?xml version=\"1.0\"?>\n<pkgheader><application-software><software-message>" + software +
                       "</software-message></application-software></pkgheader>\n");
    SaveTextToFile(made + "/package-data.xml", "<package-data/>\n");
    std::remove((made + "/pkg.zip").c_str());
    const bool zipped =
        RunProcess({"zip", "-q", "pkg.zip", "pkgheader.xml", "package-data.xml"}, made, std::chrono::seconds(30))
            .Succeeded();
    return zipped ? made + "/pkg.zip" : "";
  }
};

TEST_F(ImportCommands, CancelAtTheWarningOpensNoDialog) {
  struct Case {
    const char* command;
    const char* continuation;
  } cases[] = {{"FormMain_mniImport_OnClick", "ImportXmlFromFile_OnDone_Confirmation"},
               {"FormMain_mniImportXmlFromFolder_OnClick", "ImportXmlFromFolder_OnDone_Confirmation"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(Event(c.command), (TEntries{{"Client._Callback", "ImportConfirmation"}}));
    const TEntries warning = Event("ImportConfirmation");
    EXPECT_NE(ValueOf(warning, "Client._ShowMessage").find("<|>Continue,Cancel<|>" + std::string(c.continuation)),
              std::string::npos)
        << Lines(warning);
    EXPECT_EQ(Event(c.continuation, {{"ModalResult", "1"}}), TEntries{});
    EXPECT_EQ(Event(c.continuation), TEntries{});
    EXPECT_EQ(CountOf(Event(c.continuation, {{"ModalResult", "0"}}), "Client._Create"), 1);
  }
}

TEST_F(ImportCommands, ReadOnlyApplicationRefusesImports) {
  App().SetReadOnly(true);
  // The change of "readonly" reruns the validations, which report first.
  Event("FormMain_Validations_Callback");
  EXPECT_EQ(Event("FormMain_mniImport_OnClick"), TEntries{});
  EXPECT_EQ(Event("FormMain_mniImportXmlFromFolder_OnClick"), TEntries{});
  EXPECT_EQ(Event("ImportConfirmation"), TEntries{});
}

// The chosen file: its bare name becomes the package name; a list that
// names no file fails the import.
TEST_F(ImportCommands, ChosenFileGivesTheBarePackageName) {
  struct Case {
    const char* what;
    TEntries input;
    bool remember;
    const char* package;    // nullptr: the import fails
    const char* importDir;  // WorkDirImport afterwards
  } cases[] = {
      {"no file", {{"ModalResult", "1"}, {"Files", ""}}, true, nullptr, "C:\\start"},
      {"a folder", {{"ModalResult", "1"}, {"Files", "C:\\in\\..\r\n"}}, true, nullptr, "C:\\start"},
      {"Windows path", {{"ModalResult", "1"}, {"Files", "C:\\in\\pkg.zip"}}, true, "pkg.zip", "C:\\in\\"},
      {"climbing path", {{"ModalResult", "1"}, {"Files", "../../etc/pkg.zip"}}, true, "pkg.zip", "../../etc/"},
      {"not remembered", {{"ModalResult", "1"}, {"Files", "C:\\in\\pkg.zip"}}, false, "pkg.zip", "C:\\start"},
      {"cancelled", {{"ModalResult", "2"}, {"Files", "C:\\in\\pkg.zip"}}, true, "", "C:\\start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user_->PackageFileName.clear();
    user_->Options().WorkDirImport = "C:\\start";
    user_->Options().RememberLastUsed = c.remember;
    const TEntries reply = Event("ImportXmlFromFile_OnDone2", c.input);
    if (!c.package) {
      EXPECT_EQ(reply, (TEntries{{"Client._Callback", "ImportXmlFalse"}}));
      EXPECT_NE(ValueOf(Event("ImportXmlFalse"), "Client._ShowMessage").find("Import failed"), std::string::npos);
    } else {
      EXPECT_EQ(user_->PackageFileName, c.package);
      if (*c.package) {
        EXPECT_EQ(ValueOf(reply, "Client._SendFile"),
                  ValueOf(c.input, "Files") + "<|>" + Work() + c.package + "<|>ServerUser_OnSendFiles");
      }
    }
    EXPECT_EQ(user_->Options().WorkDirImport, c.importDir);
  }
}

// A package whose header names another program: the model stays.
TEST_F(ImportCommands, PackageOfAnotherVersionLeavesTheModel) {
  const std::string zip = MakePackage("Other 9");
  ASSERT_FALSE(zip.empty());
  const To3Application* before = user_->Application.get();
  const TEntries send =
      Event("ImportXmlFromFile_OnDone2", {{"ModalResult", "1"}, {"Files", "C:\\in\\pkg.zip"}});
  const TEntries reply = Upload(send, ReadFile(zip));
  EXPECT_NE(ValueOf(reply, "Client._ShowMessage").find("XML import error. Please provide XML file reflecting correct "
                                                      "data type definitions."),
            std::string::npos)
      << Lines(reply);
  EXPECT_EQ(user_->Application.get(), before);
  EXPECT_EQ(Pages().size(), 2u);
  EXPECT_FALSE(user_->ImportReload);
  EXPECT_FALSE(std::filesystem::exists(Work() + "Temp"));
  // A reload that was never prepared does nothing.
  EXPECT_EQ(Event("ImportXmlFromFile_OnDone4"), TEntries{});
  EXPECT_EQ(user_->Application.get(), before);
}

// A package of this program: the model is torn down only after the check,
// the package unpacked through the work folder, the session initialised
// again; a package that then fails to load ends with "Import failed" on the
// first page of the new model.
TEST_F(ImportCommands, PackageOfThisVersionReloadsTheSession) {
  App().SetFormType("Kuvo");
  const std::string zip = MakePackage("Kuvo 1.0");
  ASSERT_FALSE(zip.empty());
  const int inits = user_->init_count;
  const TEntries send = Event("ImportXmlFromFile_OnDone2", {{"ModalResult", "1"}, {"Files", "C:\\in\\pkg.zip"}});
  const TEntries unpacked = Upload(send, ReadFile(zip));
  EXPECT_EQ(ValueOf(unpacked, "Client._Callback"), "ImportXmlFromFile_OnDone4") << Lines(unpacked);
  EXPECT_TRUE(user_->ImportReload);
  EXPECT_FALSE(user_->Application);
  EXPECT_TRUE(FileExists(Work() + "pkgheader.xml"));
  EXPECT_FALSE(FileExists(Work() + "pkg.zip"));
  EXPECT_FALSE(std::filesystem::exists(Work() + "Temp"));
  const TEntries reloaded = Event("ImportXmlFromFile_OnDone4");
  ASSERT_FALSE(reloaded.empty());
  EXPECT_EQ(reloaded.back(), (TEntry{"Client._Callback", "ImportData"}));
  EXPECT_EQ(user_->init_count, inits + 1);
  ASSERT_TRUE(user_->Application);
  const TEntries data = Event("ImportData");
  const std::string next = ValueOf(data, "Client._Callback");
  ASSERT_TRUE(next == "ImportXmlOk" || next == "ImportXmlFalse") << Lines(data);
  const TEntries end = Event(next);
  EXPECT_NE(ValueOf(end, "Client._ShowMessage").find(next == "ImportXmlOk" ? "Import complete" : "Import failed"),
            std::string::npos)
      << Lines(end);
  if (next == "ImportXmlFalse") {
    if (user_->ImportResult != "NoLoadData") {
      EXPECT_EQ(ValueOf(data, "Client._ShowMessage").rfind("Error<|>", 0), 0u) << Lines(data);
    }
    EXPECT_EQ(App().ActivePage(), App().Pages()->Children().front());
  }
}

// The failed import's answer shows the first page only when the page
// container's first child is a page.
TEST_F(ImportCommands, FailedImportShowsTheFirstChildOnlyWhenItIsAPage) {
  To3Object* pages = App().Pages();
  ASSERT_NE(pages, nullptr);
  To3Object* active = App().ActivePage();
  std::vector<To3Object*> rest(pages->Children().begin(), pages->Children().end());
  To3Object::CreateNamed<To3Entity>(*pages, "notAPage");
  // Moves the entity to the front: every page goes behind it.
  for (To3Object* page : rest) {
    page->SetParent(nullptr);
    page->SetParent(pages);
  }
  ASSERT_EQ(pages->Children().front()->Name(), "notAPage");
  const TEntries reply = Event("ImportXmlFalse");
  EXPECT_EQ(CountOf(reply, "Client._ShowMessage"), 1) << Lines(reply);
  EXPECT_EQ(App().ActivePage(), active);
}

TEST_F(ImportCommands, UploadThatDidNotArriveFails) {
  user_->PackageFileName = "missing.zip";
  EXPECT_EQ(Event("ImportXmlFromFile_OnDone3"), (TEntries{{"Client._Callback", "ImportXmlFalse"}}));
  user_->PackageFileName = "..";
  EXPECT_EQ(Event("ImportXmlFromFile_OnDone3"), (TEntries{{"Client._Callback", "ImportXmlFalse"}}));
  EXPECT_EQ(Pages().size(), 2u);
}

TEST_F(ImportCommands, FolderImportWithoutFilesFails) {
  EXPECT_EQ(Event("ImportXmlFromFolder_OnDone3", {{"Files", "\r\n"}}),
            (TEntries{{"Client._Callback", "ImportXmlFalse"}}));
  user_->Options().RememberLastUsed = false;
  user_->Options().WorkDirImport = "C:\\start";
  const TEntries list = Event("ImportXmlFromFolder_OnDone2", {{"ModalResult", "1"}, {"Directory", "C:\\pkg"}});
  EXPECT_EQ(ValueOf(list, "Client._GetFileList"), "C:\\pkg\\*.*<|>63<|>ImportXmlFromFolder_OnDone3");
  EXPECT_EQ(user_->Options().WorkDirImport, "C:\\start");
  const TEntries header = Event("ImportXmlFromFolder_OnDone3", {{"Files", "C:\\pkg\\a.xml\r\nC:\\pkg\\b.pdf"}});
  EXPECT_EQ(ValueOf(header, "Client._SendFile"),
            "C:\\pkg\\pkgheader.xml<|>" + Work() + "Temp/pkgheader.xml<|>ServerUser_OnSendFiles");
}

}  // namespace
}  // namespace kuvo::test
