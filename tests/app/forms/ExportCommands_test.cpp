// The main window's export commands on a session of the sample home: the
// dialogs, the transfer's answer, a sent application exported through its
// stored files (the ZIP checked with unzip -t), and a cancelled folder
// export that leaves every folder alone.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "ChildProcess.h"
#include "SaveChainTestSupport.h"
#include "FileUtils.h"
#include "StrUtils.h"

namespace kuvo::test {
namespace {

class ExportCommands : public SaveChainTest {
 protected:
  // The chain's step as the step before it would have asked for it.
  TEntries At(const std::string& step, const TEntries& input = {}) {
    user_->ExpectExportStep(step);
    return Event(step, input);
  }
};

TEST_F(ExportCommands, ZipExportAsksForTheValuesThenTheFile) {
  user_->Options().WorkDirExport = "C:\\out";
  const TEntries reply = Follow(Event("FormMain_mniExport_OnClick"));
  const TEntries dialog = Event("ExportXmlToFile_OnDone2");
  EXPECT_EQ(dialog, (TEntries{{"Client._Create", "Te3_SaveDialog<|>nil<|>SaveDialog"},
                              {"SaveDialog.Title", "Save as ZIP"},
                              {"SaveDialog.InitialDir", "C:\\out"},
                              {"SaveDialog.FileName", ""},
                              {"SaveDialog.DefaultExt", "ZIP"},
                              {"SaveDialog.Filter", "ZIP files (*.ZIP)|*.ZIP"},
                              {"SaveDialog._Execute", "ExportXmlToFile_OnDone3"},
                              {"SaveDialog._Free", ""}}));
  EXPECT_EQ(Event("ExportXmlToFile_OnDone3", {{"ModalResult", "2"}, {"Files", "C:\\out\\a.zip"}}), TEntries{});
  EXPECT_EQ(At("ExportXmlToFile_OnDone3", {{"ModalResult", "1"}, {"Files", ""}}),
            (TEntries{{"Client._Callback", "ExportXmlFalse"}}));
}

TEST_F(ExportCommands, TransferAnswer) {
  struct Case {
    const char* what;
    TEntries input;
    bool remember;
    const char* callback;
    const char* exportDir;
  } cases[] = {
      {"sent, remembered", {{"ModalResult", "1"}, {"Files", "C:\\out\\pkg.zip"}}, true, "ExportXmlToFile_OnDone5",
       "C:\\out\\"},
      {"sent, not remembered", {{"ModalResult", "1"}, {"Files", "C:\\out\\pkg.zip"}}, false,
       "ExportXmlToFile_OnDone5", "C:\\start"},
      {"failed", {{"ModalResult", "0"}, {"Files", "C:\\out\\pkg.zip"}}, true, "ExportXmlFalse", "C:\\start"},
      {"no answer", {}, true, "ExportXmlFalse", "C:\\start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    user_->Options().WorkDirExport = "C:\\start";
    user_->Options().RememberLastUsed = c.remember;
    EXPECT_EQ(At("ExportXmlToFile_OnDone4", c.input), (TEntries{{"Client._Callback", c.callback}}));
    EXPECT_EQ(user_->Options().WorkDirExport, c.exportDir);
  }
  EXPECT_NE(ValueOf(At("ExportXmlOk"), "Client._ShowMessage").find("Export complete"), std::string::npos);
  EXPECT_NE(ValueOf(At("ExportXmlFalse"), "Client._ShowMessage").find("Export failed"), std::string::npos);
}

// A sent application goes out as stored, as a ZIP and into a folder named
// after its cleaned reference.
TEST_F(ExportCommands, SentApplicationExportsTheStoredFiles) {
  Command("mniSave");
  ASSERT_GT(StoredFileCount(), 0);
  user_->Options().FormState = 'C';
  const TEntries zip = At("ExportXmlToFile_OnDone3", {{"ModalResult", "1"}, {"Files", "C:\\out\\pkg.zip"}});
  const std::string receive = ValueOf(zip, "Client._ReceiveFile");
  const std::string server = Work() + "DBDir/prequest.zip";
  EXPECT_EQ(receive, "C:\\out\\pkg.zip<|>" + server + "<|>ExportXmlToFileComplete") << Lines(zip);
  EXPECT_TRUE(RunProcess({"unzip", "-tq", server}, "", std::chrono::seconds(30)).Succeeded());

  const TEntries folder = At("ExportXmlToFolder_OnDone3", {{"ModalResult", "1"}, {"Directory", "C:\\out"}});
  EXPECT_EQ(user_->TransferState().folder, "C:\\out\\REF_1\\") << Lines(folder);
  EXPECT_FALSE(user_->TransferState().files.empty());
}

TEST_F(ExportCommands, CancelledFolderExportRemovesNothing) {
  const std::string chosen = dir_ / "chosen";
  ASSERT_TRUE(std::filesystem::create_directory(chosen));
  EXPECT_EQ(At("ExportXmlToFolder_OnDone3", {{"ModalResult", "2"}, {"Directory", chosen}}), TEntries{});
  EXPECT_TRUE(std::filesystem::is_directory(chosen));
  user_->Options().WorkDirExport = "C:\\out";
  user_->Options().ReferenceNumber = "A/b c";
  const TEntries browse = At("ExportXmlToFolder_OnDone2");
  EXPECT_EQ(ValueOf(browse, "BrowseDirectory.Directory"), "C:\\out\\A_b_c");
  EXPECT_EQ(ValueOf(browse, "BrowseDirectory._Execute"), "ExportXmlToFolder_OnDone3");
}

// A ZIP export named like a file of the work folder (the attached
// claims.pdf) is built and sent under a private name: the work file keeps
// its content, and the done handler deletes only the archive's copy.
class ExportKeepsWorkFiles : public ExportCommands {};

TEST_F(ExportKeepsWorkFiles, ArchiveNamedLikeAWorkFile) {
  for (const char* modalResult : {"1", "0"}) {
    SCOPED_TRACE(std::string("transfer answer ") + modalResult);
    const TEntries zip = At("ExportXmlToFile_OnDone3", {{"ModalResult", "1"}, {"Files", "C:\\out\\claims.pdf"}});
    const std::string receive = ValueOf(zip, "Client._ReceiveFile");
    const std::vector<std::string> parts = SplitFields(receive, "<|>");
    ASSERT_EQ(parts.size(), 3u) << Lines(zip);
    EXPECT_EQ(parts[0], "C:\\out\\claims.pdf") << "sent under the client's name";
    const std::string archive = parts[1];
    EXPECT_NE(archive, Work() + "claims.pdf");
    EXPECT_EQ(ExtractFileName(archive), "claims.pdf");
    EXPECT_TRUE(RunProcess({"unzip", "-tq", archive}, "", std::chrono::seconds(30)).Succeeded());
    EXPECT_EQ(ReadFile(Work() + "claims.pdf"), "%PDF-1.4 claims");
    // The client's answer to the transfer, then the chain's end.
    const TEntries done = Event("ExportXmlToFile_OnDone4", {{"ModalResult", modalResult}, {"Files", parts[0]}});
    if (std::string(modalResult) == "1") Event("ExportXmlToFile_OnDone5");
    EXPECT_FALSE(FileExists(archive));
    EXPECT_FALSE(std::filesystem::exists(ExtractFilePath(archive))) << "the private folder goes too";
    EXPECT_EQ(ReadFile(Work() + "claims.pdf"), "%PDF-1.4 claims");
    // The done handler again (a replay) deletes nothing more.
    Event("ExportXmlToFile_OnDone5");
    EXPECT_TRUE(FileExists(Work() + "claims.pdf"));
  }
}

}  // namespace
}  // namespace kuvo::test
