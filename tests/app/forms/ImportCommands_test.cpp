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
#include "DbFiles.h"
#include "FileUtils.h"
#include "SaveChainTestSupport.h"
#include "SampleModel.h"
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
  // A package made with zip whose header names the software, and, with
  // application data, loads it as "appdata.xml" through load.xslt; its path,
  // or "" when zip failed. Its files stay in the folder "made".
  std::string MakePackage(const std::string& software, const std::string& appData = "") {
    const std::string made = dir_ / "made";
    ForceDirectories(made);
    const std::string load = appData.empty() ? "" : "<load in=\"appdata.xml\" xsl=\"load.xslt\"/>";
    SaveTextToFile(made + "/pkgheader.xml",
                   "<?xml version=\"1.0\"?>\n<pkgheader><application-software><software-message>" + software +
                       "</software-message></application-software>" + load + "</pkgheader>\n");
    SaveTextToFile(made + "/package-data.xml", "<package-data/>\n");
    std::vector<std::string> zip = {"zip", "-q", "pkg.zip", "pkgheader.xml", "package-data.xml"};
    if (!appData.empty()) {
      SaveTextToFile(made + "/appdata.xml", appData);
      zip.push_back("appdata.xml");
    }
    std::remove((made + "/pkg.zip").c_str());
    const bool zipped = RunProcess(zip, made, std::chrono::seconds(30)).Succeeded();
    return zipped ? made + "/pkg.zip" : "";
  }
  // Answers every "Client._SendFile" of the chain with the file of that
  // bare name in the folder "made"; the reply after the last.
  TEntries UploadAll(TEntries reply) {
    for (int file = 0; file < 8 && CountOf(reply, "Client._SendFile") > 0; ++file) {
      const std::string send = ValueOf(reply, "Client._SendFile");
      const std::string client = send.substr(0, send.find("<|>"));
      reply = Upload(reply, ReadFile(dir_ / ("made/" + client.substr(client.find_last_of('\\') + 1))));
    }
    return reply;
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

// A package of this program with application data, from a ZIP file and
// from a folder: the session is initialised again on it, the import ends
// with "Import complete", and the next save stores the imported data.
class ImportThroughTheWindow : public ImportCommands {};

TEST_F(ImportThroughTheWindow, ImportedDataIsLoadedAndStored) {
  for (const char* sheet : {"kuvoport_bo.xslt", "load.xslt"})
    dir_.Write(std::string("config/xslt/") + sheet, ReadFile(std::string(KUVO_SOURCE_DIR) + "/config/xslt/" + sheet));
  // The fixture's attachment is no PDF that an import accepts.
  std::remove((Work() + "claims.pdf").c_str());
  const std::string titleText = std::string(sample::kTitleControl) + ".Text";
  struct Case {
    const char* source;
    const char* title;  // of the package
  } cases[] = {{"ZIP file", "Title from the ZIP"}, {"folder", "Title from the folder"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    App().SetFormType("Kuvo");
    // The package's data: the model's own data form with the package's title.
    Event("GUIDataToBO_OnDone", {{titleText, c.title}});
    const std::string data = App().SaveToXMLText(App(), true);
    Event("GUIDataToBO_OnDone", {{titleText, "Typed title"}});
    ASSERT_FALSE(MakePackage("Kuvo 1.0", data).empty());
    const int inits = user_->init_count;
    TEntries reloaded;
    if (std::string(c.source) == "ZIP file") {
      const TEntries unpacked = UploadAll(
          Event("ImportXmlFromFile_OnDone2", {{"ModalResult", "1"}, {"Files", "C:\\in\\pkg.zip"}}));
      ASSERT_EQ(ValueOf(unpacked, "Client._Callback"), "ImportXmlFromFile_OnDone4") << Lines(unpacked);
      reloaded = Event("ImportXmlFromFile_OnDone4");
    } else {
      const TEntries header = Event("ImportXmlFromFolder_OnDone3",
                                    {{"Files", "C:\\pkg\\pkgheader.xml\r\nC:\\pkg\\appdata.xml\r\n"
                                               "C:\\pkg\\package-data.xml"}});
      ASSERT_EQ(ValueOf(header, "Client._SendFile"),
                "C:\\pkg\\pkgheader.xml<|>" + Work() + "Temp/pkgheader.xml<|>ServerUser_OnSendFiles");
      // The header passes the check: the model goes, the listed files come.
      const TEntries first = Upload(header, ReadFile(dir_ / "made/pkgheader.xml"));
      EXPECT_TRUE(user_->ImportReload);
      EXPECT_FALSE(user_->Application);
      EXPECT_FALSE(std::filesystem::exists(Work() + "Temp"));
      EXPECT_EQ(ValueOf(first, "Client._SendFile"),
                "C:\\pkg\\pkgheader.xml<|>" + Work() + "pkgheader.xml<|>ServerUser_OnSendFiles")
          << Lines(first);
      reloaded = UploadAll(first);
      EXPECT_EQ(ReadFile(Work() + "appdata.xml"), data);
    }
    ASSERT_FALSE(reloaded.empty());
    EXPECT_EQ(reloaded.back(), (TEntry{"Client._Callback", "ImportData"})) << Lines(reloaded);
    EXPECT_EQ(user_->init_count, inits + 1);
    ASSERT_TRUE(user_->Application);
    const TEntries loaded = Event("ImportData");
    ASSERT_EQ(ValueOf(loaded, "Client._Callback"), "ImportXmlOk") << Lines(loaded) << user_->ImportResult;
    const TEntries end = Event("ImportXmlOk");
    EXPECT_NE(ValueOf(end, "Client._ShowMessage").find("Import complete"), std::string::npos) << Lines(end);
    EXPECT_EQ(ValueOf(end, "FormMain.nvbMain._ButtonClickN"), "0");
    To3Object* title = App().FindByControlName(sample::kTitleControl);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->GetValue(), c.title);

    // The next save stores the imported title with the application's files.
    Command("mniSave");
    EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
    const std::string stored = dir_ / ("stored/" + std::string(c.source) + "/");
    ForceDirectories(stored);
    EXPECT_GT(RestoreFilesFromDatabase(*user_->Connection(), stored, user_->Options().FormID), 0);
    bool found = false;
    for (const std::string& name : ListDir(RemoveTrailingDelimiter(stored), "*", true))
      found = found || ReadFile(stored + name).find(c.title) != std::string::npos;
    EXPECT_TRUE(found) << "no stored file holds the imported title";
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
