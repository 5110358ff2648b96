// Sessions that store without a window, beside the editor of the sample
// home on one database: the copy sessions ("-ca", "-ct") store a new
// application from the editor's stored one, an export session ("-eff")
// restores it and stores nothing, an import session ("-iff") loads a
// package from the exchange folder into a new application, a hidden session
// ("-rn") on a form nobody holds stores it again; the size limit stops an
// initialisation, and the logout after a submit tells the client. Every
// case reads back the rows and stored files.
#include <gtest/gtest.h>

#include <algorithm>

#include "DbTestSupport.h"
#include "FileUtils.h"
#include "LifecycleTestSupport.h"
#include "SampleModel.h"
#include "StrUtils.h"
#include "ertFactory.h"
#include "o3Application.h"

namespace kuvo::test {
namespace {

class CopyInitialisation : public LifecycleTest {
 protected:
  // The stored files of a form: name and type, one text each, sorted; the
  // package ZIP (named by the time of the save) as "*.zip".
  Strings Files(int32_t formId) {
    Strings rows;
    const Strings v = IsqlValues(path_, "SELECT FileName, FileType FROM Directory WHERE FormID = " +
                                            std::to_string(formId) + ";");
    for (size_t i = 0; i + 1 < v.size(); i += 2)
      rows.push_back((SameText(ExtractFileExt(v[i]), ".zip") ? std::string("*.zip") : v[i]) + "|" + v[i + 1]);
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  // The main window's client forms that the login created.
  static int WindowForms(const TEntries& replies) {
    int count = 0;
    for (const auto& [name, value] : replies)
      if (name == "Client._CreateFormModal")
        for (const char* form : {"FrmMain<|>", "FrmSplash<|>", "FrmIntNotes<|>"})
          if (value.rfind(form, 0) == 0) ++count;
    return count;
  }
  // The application row of a form: AppStatus and RefNo.
  Strings Row(int32_t formId) {
    return IsqlValues(path_, "SELECT p.AppStatus, p.RefNo FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = "
                             "p.ApplSeqNo WHERE f.FormID = " + std::to_string(formId) + ";");
  }
  // A session logged in with params; the replies of the login and of the
  // initialisation joined.
  std::shared_ptr<TInitUser> OpenWith(const std::string& params, TEntries& replies) {
    std::shared_ptr<TInitUser> session = NewInitUser(false);
    if (!session) return nullptr;
    replies = Login(*session, params);
    const TEntries init = On(*session, "OnClientInit_1");
    replies.insert(replies.end(), init.begin(), init.end());
    return session;
  }
  // The editor's application stored with its files; its form id.
  int32_t StoredSource() {
    Command("mniSave");
    EXPECT_FALSE(Files(user_->Options().FormID).empty());
    return user_->Options().FormID;
  }
};

TEST_F(CopyInitialisation, CopyStoresANewApplicationFromAStoredOne) {
  const int32_t source = StoredSource();
  const std::string before = Stored(source);
  const struct {
    const char* mode;
    const char* reference;
    const char* state;  // of the stored copy
  } cases[] = {{"-ca", "COPY-A", "F"}, {"-ct", "COPY-T", "T"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const int forms = Count("Forms");
    TEntries replies;
    std::shared_ptr<TInitUser> copy = OpenWith(std::string("user=100||mode=") + c.mode + "||referencenumber=" +
                                                   c.reference + "||formid=" + std::to_string(source),
                                               replies);
    ASSERT_TRUE(copy && copy->Application);
    const int32_t made = copy->Options().FormID;
    EXPECT_NE(made, source);
    EXPECT_EQ(Count("Forms"), forms + 1);
    EXPECT_EQ(Row(made), (Strings{c.state, c.reference}));
    EXPECT_EQ(Files(made), Files(source));
    EXPECT_EQ(IsqlValues(path_, "SELECT CreateDate IS NOT NULL, LastSaved IS NOT NULL FROM Forms WHERE FormID = " +
                                    std::to_string(made) + ";"),
              (Strings{"<true>", "<true>"}));
    // No window: neither the window's client forms nor its show.
    EXPECT_EQ(WindowForms(replies), 0) << Lines(replies);
    EXPECT_EQ(CountOf(replies, "FormMain._ShowModal"), 0) << Lines(replies);
    EXPECT_EQ(Stored(source), before);
    EXPECT_EQ(LockRows(source), 1);
    End(copy);
    EXPECT_EQ(Row(made), (Strings{c.state, c.reference}));
    EXPECT_EQ(LockRows(made), 0);
    EXPECT_EQ(Stored(source), before);
  }
}

// An export session restores the stored application into its work folder
// and stores nothing.
TEST_F(CopyInitialisation, ExportSessionRestoresAndStoresNothing) {
  const int32_t source = StoredSource();
  const std::string before = Stored(source);
  const int forms = Count("Forms");
  TEntries replies;
  std::shared_ptr<TInitUser> exporter =
      OpenWith("user=100||mode=-eff||formid=" + std::to_string(source), replies);
  ASSERT_TRUE(exporter && exporter->Application);
  EXPECT_TRUE(exporter->ExportMode);
  EXPECT_FALSE(exporter->GUIUpdates);
  EXPECT_EQ(exporter->Options().FormID, source);
  EXPECT_EQ(ReadFile(exporter->WorkDir + "claims.pdf"), "%PDF-1.4 claims");
  EXPECT_TRUE(FileExists(exporter->WorkDir + "package-data.xml"));
  EXPECT_EQ(WindowForms(replies), 0) << Lines(replies);
  End(exporter);
  EXPECT_EQ(Count("Forms"), forms);
  EXPECT_EQ(Stored(source), before);
  EXPECT_EQ(LockRows(source), 1);
}

// An import session makes a new application and loads the package of the
// exchange folder into it: the reference number of the package's data.
TEST_F(CopyInitialisation, ImportSessionLoadsTheExchangePackage) {
  const std::string package = dir_ / "data/exchange/in/";
  ForceDirectories(package);
  // The package's header names the software of the model's form type.
  std::unique_ptr<TSampleModel> model = BuildSampleModel();
  model->application->SetFormType("Kuvo");
  dir_.Write("config/kuvoport_en.bin", model->factory->SaveCompiledFormToBytes());
  for (const char* sheet : {"kuvoport_bo.xslt", "load.xslt"})
    dir_.Write(std::string("config/xslt/") + sheet, ReadFile(std::string(KUVO_SOURCE_DIR) + "/config/xslt/" + sheet));
  SaveTextToFile(package + "pkgheader.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package-header><application-software>"
                 "<software-message>Kuvo 1.0</software-message></application-software>"
                 "<load in=\"appdata.xml\" xsl=\"load.xslt\"/></package-header>\n");
  SaveTextToFile(package + "appdata.xml",
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<app referencenumber=\"FROM-PACKAGE\"/>\n");
  SaveTextToFile(package + "package-data.xml", "<?xml version=\"1.0\"?>\n<p><d file=\"appdata.xml\"/></p>\n");
  const int forms = Count("Forms");
  TEntries replies;
  std::shared_ptr<TInitUser> importer = OpenWith("user=100||mode=-iff||ifffile=in||referencenumber=IMP-1", replies);
  ASSERT_TRUE(importer && importer->Application);
  EXPECT_EQ(ValueOf(replies, "Client._ShowMessage"), "<none>") << Lines(replies);
  EXPECT_EQ(CountOf(replies, "FormMain._ShowModal"), 1) << Lines(replies);
  const int32_t made = importer->Options().FormID;
  EXPECT_EQ(Count("Forms"), forms + 1);
  EXPECT_EQ(Row(made), (Strings{"0", "IMP-1"}));
  EXPECT_EQ(LockRows(made), 1);
  EXPECT_TRUE(FileExists(importer->WorkDir + "appdata.xml"));
  EXPECT_TRUE(FileExists(importer->WorkDir + "load_data.xml"));
  End(importer);
}

// The hidden session on a form nobody holds stores it again under the
// parameters' reference number, and leaves no lock.
TEST_F(CopyInitialisation, HiddenSessionStoresTheFormAgain) {
  const int32_t form = StoredSource();
  const Strings files = Files(form);
  End(user_);
  ASSERT_EQ(LockRows(form), 0);
  TEntries replies;
  std::shared_ptr<TInitUser> hidden =
      OpenWith("user=100||mode=-rn||referencenumber=HIDDEN||formid=" + std::to_string(form), replies);
  ASSERT_TRUE(hidden && hidden->Application);
  EXPECT_TRUE(hidden->HoldsFormLock(form));
  EXPECT_EQ(WindowForms(replies), 0) << Lines(replies);
  EXPECT_EQ(Row(form), (Strings{"F", "HIDDEN"}));
  EXPECT_EQ(Files(form), files);
  End(hidden);
  EXPECT_EQ(LockRows(form), 0);
  EXPECT_EQ(Row(form), (Strings{"F", "HIDDEN"}));
}

// Attachments above the size limit stop the initialisation before any
// save: the copy stores no file, and the client is sent to log out.
TEST_F(CopyInitialisation, SizeLimitStopsTheInitialisation) {
  SaveTextToFile(Work() + "claims.pdf", "%PDF-1.4 " + std::string(4096, 'x'));
  const int32_t source = StoredSource();
  const std::string before = Stored(source);
  WriteSettings("MAX_SIZE_APPLICATION_IN_KBYTES=2\r\n");
  TEntries replies;
  std::shared_ptr<TInitUser> copy =
      OpenWith("user=100||mode=-ca||referencenumber=BIG||formid=" + std::to_string(source), replies);
  ASSERT_TRUE(copy);
  EXPECT_EQ(ValueOf(replies, "Client._ShowMessage"),
            "Error<|>Application would exceed the maximum allowed size of 2048 bytes.<|>0<|>&OK<|>")
      << Lines(replies);
  EXPECT_EQ(ValueOf(replies, "Client._Callback"), "OnClientDone");
  EXPECT_EQ(CountOf(replies, "FormMain._ShowModal"), 0);
  const int32_t made = copy->Options().FormID;
  EXPECT_NE(made, source);
  EXPECT_EQ(Files(made), Strings{});
  End(copy);
  EXPECT_EQ(Stored(source), before);
  EXPECT_EQ(Files(made), Strings{});
}

// The logout after a submit tells the client the form and the save type.
TEST_F(CopyInitialisation, LogoutAfterASubmitSendsTheMessage) {
  Command("btnSubmit");
  ASSERT_EQ(ApplRow(), (Strings{"S", "REF-1"}));
  const int32_t form = user_->Options().FormID;
  const TUserOptions& o = user_->Options();
  const TEntries reply = Event("Client.OnClientDone");
  EXPECT_EQ(ValueOf(reply, "Client._Message"),
            "<|>" + std::to_string(o.UserParam) + "<|>" + std::to_string(o.LocalParentID) + "<|>" +
                std::to_string(o.Localize * 100 + 20) + "<|>" + std::to_string(form) + "<|>3")
      << Lines(reply);
  EXPECT_EQ(LockRows(form), 0);
  application_->RemoveUser(*user_);
  user_.reset();
}

}  // namespace
}  // namespace kuvo::test
