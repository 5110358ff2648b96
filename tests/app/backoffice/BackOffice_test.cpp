// The back-office command driven through the framework's operations on a
// fresh embedded database: packages made with zip, replies checked with
// xmllint against the reply's DTD, rows read back with isql-fb.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <functional>

#include "AppTestSupport.h"
#include "BackOfficeTestSupport.h"
#include "ClientText.h"
#include "DbFiles.h"
#include "FileUtils.h"
#include "HoxXml.h"
#include "LocalDataSet.h"
#include "SampleModel.h"
#include "Sha1.h"
#include "StrUtils.h"
#include "TempDir.h"
#include "User.h"
#include "UserApplication.h"
#include "XMLSimple.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3Documents.h"
#include "o3Fees.h"
#include "o3Pages.h"
#include "o3Xml.h"

namespace kuvo::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kHeader =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package-header><load in=\"appdata.xml\" xsl=\"load.xslt\"/>"
    "</package-header>\n";
constexpr const char* kPackageData = "<?xml version=\"1.0\"?>\n<p><d file=\"appdata.xml\"/></p>\n";
constexpr const char* kNoteDtd =
    "<!ELEMENT note (to, body)>\n<!ELEMENT to (#PCDATA)>\n<!ELEMENT body (#PCDATA)>\n";

// The back office's sample rule file: the sample model, its application
// named "application".
std::string BackOfficeRuleBytes() {
  return BuildSampleModel()->factory->SaveCompiledFormToBytes();
}

std::string AppData(const std::string& reference) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<app referencenumber=\"" + reference + "\"/>\n";
}

class BackOffice : public AppDbTest {
 protected:
  void SetUp() override {
    AppDbTest::SetUp();
    WriteSettings();
    dir_.Write("config/kuvoport_en.val", BackOfficeRuleBytes());
    for (const char* sheet : {"kuvoport_bo.xslt", "load.xslt"})
      dir_.Write(std::string("config/xslt/") + sheet, ReadFile(std::string(KUVO_SOURCE_DIR) + "/config/xslt/" + sheet));
    dir_.Write("dtd/note.dtd", kNoteDtd);
    exchange_ = dir_ / "data/exchange/";
    ForceDirectories(exchange_);
    application_ = std::make_unique<TUserApplication>();
    SetServerApplication(application_.get());
  }
  void TearDown() override {
    SetServerApplication(nullptr);
    application_.reset();
    AppDbTest::TearDown();
  }
  void WriteSettings(const std::string& general = "") {
    WriteConf("[General]\r\n" + general + "IPAddress=192.0.2.1\r\nReferenceLength=12\r\n" +
              "[Hox]\r\nHoxMode=1\r\n[Location]\r\nDataBaseProduction=" + (database_.empty() ? path_ : database_) + "\r\n[DTDs]\r\nd1=dtd\r\n");
  }
  // A package ZIP in the exchange folder with the files given (and the
  // header, the package data and the load data unless replaced).
  std::string Package(const std::string& name, TClientEntries files = {}) {
    const std::string src = dir_ / ("pkgsrc/" + name + "/");
    fs::remove_all(src);
    fs::remove(exchange_ + name);
    TClientEntries all = {{"pkgheader.xml", kHeader}, {"package-data.xml", kPackageData},
                          {"appdata.xml", AppData("REF-1")}};
    for (auto& f : files) {
      auto it = std::find_if(all.begin(), all.end(), [&](const auto& a) { return a.first == f.first; });
      if (it != all.end()) it->second = f.second; else all.push_back(f);
    }
    for (const auto& [file, text] : all) dir_.Write("pkgsrc/" + name + "/" + file, text);
    std::string out;
    EXPECT_EQ(0, RunShell("cd " + ShellQuote(src) + " && zip -q " + ShellQuote(exchange_ + name) + " *", &out)) << out;
    return name;
  }
  // One command in a session of its own; the reply's entries.
  TClientEntries Command(const std::string& params, const std::string& peer = "127.0.0.1") {
    auto user = application_->AddUser();
    user->SetPeerAddress(peer);
    user->ICommandGUIEngine("", "user=100||" + params, "", "InitStr");
    TClientEntries reply = ReplyEntries(user->IExecuteEvent("", "", "", "Client.OnHoxCommand", EventText({})));
    last_work_ = user->WorkFolder();
    return reply;
  }
  std::string Message(const TClientEntries& reply) {
    for (const auto& [name, value] : reply)
      if (name == "HoxClient._Message") return value;
    return "<none>";
  }
  // The reply file's text after checking it against the DTD.
  std::string ReplyText(const std::string& name = "reply.xml") {
    std::string messages;
    EXPECT_TRUE(ReplyValidates(exchange_ + name, &messages)) << messages;
    return ReadFile(exchange_ + name);
  }
  int Count(const std::string& sql) {
    auto values = IsqlValues(path_, sql);
    return values.empty() ? -1 : StrToIntDef(values[0], -1);
  }
  int LastFormId() { return Count("SELECT MAX(FormID) FROM Forms;"); }

  std::string database_ = "";  // the test's database unless set
  std::string exchange_;
  std::string last_work_;
  std::unique_ptr<TUserApplication> application_;
};

TEST_F(BackOffice, ValidateImportsSavesAndReportsAStoredApplication) {
  Package("pkg.zip");
  const int forms = Count("SELECT COUNT(*) FROM Forms;");
  const TClientEntries reply = Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml");
  EXPECT_EQ("OK", Message(reply)) << ExtendedLog();
  const std::string text = ReplyText();
  EXPECT_NE(std::string::npos, text.find("result=\"success\"")) << text;
  EXPECT_NE(std::string::npos, text.find("user_reference=\"REF-1\"")) << text;
  EXPECT_NE(std::string::npos, text.find("procedure=\"Patent application\"")) << text;
  EXPECT_EQ(forms + 1, Count("SELECT COUNT(*) FROM Forms;"));
  // Logged out: a logout row and no login row, no lock, no work folder.
  EXPECT_EQ(1, Count("SELECT COUNT(*) FROM Journal WHERE JnType = 1;"));
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM Journal WHERE JnType = 0;"));
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM LockInfo;"));
  EXPECT_FALSE(IsDirectory(last_work_));
  // The stored application answers "-inf" without a lock.
  const std::string id = std::to_string(LastFormId());
  EXPECT_EQ("OK", Message(Command("mode=-inf||formid=" + id + "||outfile=info.xml")));
  EXPECT_NE(std::string::npos, ReplyText("info.xml").find("application_ID=\"" + id + "\""));
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM LockInfo;"));
  EXPECT_EQ(2, Count("SELECT COUNT(*) FROM Journal WHERE JnType = 1;"));
}


// The back office's rule file of the sample model with a fee list.
std::string FeeRuleBytes() {
  std::unique_ptr<TSampleModel> model = BuildSampleModel();
  auto* fees = To3Object::CreateNamed<To3Fees>(*model->application, "fees");
  To3Object::CreateNamed<To3FeeTemplate>(*fees, "fee");
  model->application->FindTreeParts();
  return model->factory->SaveCompiledFormToBytes();
}

class BackOfficeFormStatus : public BackOffice {};

// "-vd" with "form_status" "F" loads the package's fee lines recomputed
// and keeps the fee date of the new application (today); otherwise the
// package's fee date is taken. The amount stored is the schedule times the
// units in every case, never the package's own.
TEST_F(BackOfficeFormStatus, DraftStatusRecomputesFeesAndKeepsTheFeeDate) {
  dir_.Write("config/kuvoport_en.val", FeeRuleBytes());
  char today[16];
  const std::time_t now = std::time(nullptr);
  std::strftime(today, sizeof today, "%d.%m.%Y", std::localtime(&now));
  const struct {
    const char* status;  // "form_status", none when empty
    std::string date;    // of the stored fee list
  } cases[] = {{"F", today}, {"", "01.02.2020"}, {"S", "01.02.2020"}};
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("form_status ") + c.status);
    const std::string reference = "FEE-" + std::to_string(++round);
    Package("fees.zip", {{"appdata.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<app referencenumber=\"" +
                                             reference + "\"><fees date=\"01.02.2020\"><fee code=\"005\" "
                                             "checked=\"true\" factor=\"3\" feeschedule=\"10\" amount=\"7\"/>"
                                             "</fees></app>\n"}});
    const int forms = Count("SELECT COUNT(*) FROM Forms;");
    const std::string status = *c.status ? std::string("||form_status=") + c.status : "";
    EXPECT_EQ("OK", Message(Command("mode=-vd||ifffile=fees.zip||outfile=reply.xml" + status))) << ExtendedLog();
    EXPECT_EQ(forms + 1, Count("SELECT COUNT(*) FROM Forms;"));
    const int32_t form = LastFormId();
    EXPECT_EQ(IsqlValues(path_, "SELECT p.RefNo FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo "
                                "WHERE f.FormID = " + std::to_string(form) + ";"),
              std::vector<std::string>{reference});
    // The stored application's data: its fee list and line.
    const std::string stored = dir_ / ("stored/" + reference + "/");
    ForceDirectories(stored);
    TLocalDataSet db;
    db.SetDatabasePath(path_);
    ASSERT_TRUE(db.Connect());
    ASSERT_GT(RestoreFilesFromDatabase(db, stored, form), 0);
    std::string list, line;
    for (const std::string& name : ListDir(RemoveTrailingDelimiter(stored), "*", true)) {
      const std::string text = ReadFile(stored + name);
      for (auto [tag, found] : {std::pair{"<fees ", &list}, std::pair{"<fee ", &line}}) {
        const size_t at = text.find(tag);
        if (at != std::string::npos) *found = text.substr(at, text.find('>', at) - at);
      }
    }
    EXPECT_NE(list.find(" date=\"" + c.date + "\""), std::string::npos) << list;
    EXPECT_NE(line.find(" amount=\"30\""), std::string::npos) << line;
  }
}

// Every failure answers "Error" with the error number in a reply that
// validates, and still logs out: a logout row, no lock, no work folder.
TEST_F(BackOffice, ErrorNumbers) {
  const std::string outside = dir_.Write("outside/note.dtd", kNoteDtd);
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string params;
    int errorId;
    std::string message;
  } cases[] = {
      {"no database", [&] { database_ = MissingDatabase(); WriteSettings(); }, "mode=-inf||formid=1", 23,
       "Database initialization failed"},
      {"-inf without form id", [] {}, "mode=-inf", 17, "The specified application was not found"},
      {"-inf with a negative form id", [] {}, "mode=-inf||formid=-4", 17, "The specified application was not found"},
      {"package missing", [] {}, "mode=-vd||ifffile=none.zip", 35, "Can't find XML file"},
      {"package not a ZIP", [&] { dir_.Write("data/exchange/bad.zip", "not a zip"); }, "mode=-vd||ifffile=bad.zip",
       0, "XML import error. Import failed."},
      {"package outside the exchange folder", [&] { Package("pkg.zip"); }, "mode=-vd||ifffile=../../pkgsrc/x.zip",
       35, "Can't find XML file"},
      {"no rule file", [&] { fs::remove(dir_ / "config/kuvoport_en.val"); Package("pkg.zip"); },
       "mode=-vd||ifffile=pkg.zip", 35, "File kuvoport_en.val was not found"},
      {"an XML file invalid against its DTD",
       [&] { Package("pkg.zip", {{"a.xml", "<!DOCTYPE note SYSTEM \"note.dtd\"><note><body/></note>"}}); },
       "mode=-vd||ifffile=pkg.zip", 35, "XML file a.xml is not valid"},
      {"a DTD outside the DTD folders is not read",
       [&] { Package("pkg.zip", {{"a.xml", "<!DOCTYPE note SYSTEM \"" + outside + "x\"><note><to/><body/></note>"}}); },
       "mode=-vd||ifffile=pkg.zip", 35, "XML file a.xml is not valid"},
      {"an XML file that is not well-formed", [&] { Package("pkg.zip", {{"b.xml", "<note>"}}); },
       "mode=-vd||ifffile=pkg.zip", 35, "Warning. Import operation failed. XML file(s) can not be identified."},
      {"no load data", [&] { Package("pkg.zip", {{"pkgheader.xml", "<package-header/>"}}); },
       "mode=-vd||ifffile=pkg.zip", 0, "XML import error. Import failed."},
      {"reference longer than ReferenceLength",
       [&] { WriteSettings("ReferenceLength=4\r\n"); Package("pkg.zip"); }, "mode=-vd||ifffile=pkg.zip", 65,
       "The reference number should be less than 4 characters long"},
      {"application cannot be inserted", [&] { Package("pkg.zip"); Sql("DROP GENERATOR GEN_FORMS;"); },
       "mode=-vd||ifffile=pkg.zip", 40, "Database error: Cann't insert form"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    database_.clear();
    WriteSettings();
    dir_.Write("config/kuvoport_en.val", BackOfficeRuleBytes());
    fs::remove(exchange_ + "reply.xml");
    c.setup();
    const int logouts = Count("SELECT COUNT(*) FROM Journal WHERE JnType = 1;");
    const TClientEntries reply = Command(c.params + "||outfile=reply.xml");
    EXPECT_EQ("Error", Message(reply));
    const std::string text = ReplyText();
    EXPECT_NE(std::string::npos, text.find("<return_value error_ID=\"" + std::to_string(c.errorId) + "\">" +
                                           XMLEscape(c.message) + "</return_value>"))
        << text;
    EXPECT_FALSE(IsDirectory(last_work_));
    // Without a database, or stopped before opening it: no journal row.
    const bool journal = c.errorId != 23 && c.message.find(".val") == std::string::npos;
    EXPECT_EQ(logouts + (journal ? 1 : 0), Count("SELECT COUNT(*) FROM Journal WHERE JnType = 1;"));
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM LockInfo;"));
  }
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM Journal WHERE JnType = 0;"));
}

// A DTD in the DTD folders validates; "data.xml" and the other working files
// are never validated, any other name is.
TEST_F(BackOffice, ValidationOfThePackageFiles) {
  const std::string invalid = "<!DOCTYPE note SYSTEM \"note.dtd\"><note><body/></note>";
  const struct {
    const char* file;
    std::string text;
    bool ok;
  } cases[] = {
      {"a.xml", "<!DOCTYPE note SYSTEM \"note.dtd\"><note><to/><body/></note>", true},
      {"a.xml", invalid, false},
      {"data.xml", invalid, true},
      {"DATA.XML", invalid, true},
      {"internal.xml", invalid, true},
      {"kuvoport_bo.xml", invalid, true},
      {"mydata.xml", invalid, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.file) + (c.ok ? " passes" : " fails"));
    Package("pkg.zip", {{c.file, c.text}});
    EXPECT_EQ(c.ok ? "OK" : "Error", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml")));
    ReplyText();
  }
  // xmllint agrees on the file IsValidXMLs refuses and on the one it takes.
  const std::string file = dir_.Write("dtd/a.xml", invalid);
  EXPECT_NE(0, RunShell("cd " + ShellQuote(dir_ / "dtd") + " && xmllint --noout --valid a.xml"));
  dir_.Write("dtd/a.xml", "<!DOCTYPE note SYSTEM \"note.dtd\"><note><to/><body/></note>");
  EXPECT_EQ(0, RunShell("cd " + ShellQuote(dir_ / "dtd") + " && xmllint --noout --valid a.xml"));
}

TEST_F(BackOffice, ReferenceExactlyReferenceLengthLongPasses) {
  WriteSettings("ReferenceLength=5\r\n");
  Package("pkg.zip");  // "REF-1": five characters
  EXPECT_EQ("OK", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml")));
  EXPECT_NE(std::string::npos, ReplyText().find("user_reference=\"REF-1\""));
}

// A reply path outside the exchange folder, or a caller from another host,
// gets nothing written and nothing read.
TEST_F(BackOffice, RefusedCallersAndRepliesOutsideTheExchangeFolder) {
  Package("pkg.zip");
  const int forms = Count("SELECT COUNT(*) FROM Forms;");
  const std::string outside = dir_ / "outside-reply.xml";
  EXPECT_EQ("Error", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=" + outside)));
  EXPECT_FALSE(FileExists(outside));
  EXPECT_EQ("Error", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=../reply.xml")));
  EXPECT_FALSE(FileExists(dir_ / "data/reply.xml"));
  EXPECT_EQ("Error", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml", "192.0.2.10")));
  EXPECT_FALSE(FileExists(exchange_ + "reply.xml"));
  EXPECT_EQ(forms, Count("SELECT COUNT(*) FROM Forms;"));
  EXPECT_NE(std::string::npos, ExtendedLog().find("is not inside the exchange folder"));
}

// A package sent again is found by its hash and updates its application;
// while another session holds that application's lock the command answers
// 37 and leaves the lock alone.
TEST_F(BackOffice, ResentPackageUpdatesItsApplicationUnlessAnotherSessionLocksIt) {
  Package("pkg.zip");
  ASSERT_EQ("OK", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml")));
  const int id = LastFormId();
  Package("pkg.zip", {{"appdata.xml", AppData("REF-2")}});
  const std::string hash = FileSHA1Hex(exchange_ + "pkg.zip");
  Sql("UPDATE Forms SET CryptoHex = '" + hash + "' WHERE FormID = " + std::to_string(id) +
      "; UPDATE PatAppl SET AppStatus = 'V' WHERE ApplSeqNo = (SELECT ApplSeqNo FROM Forms WHERE FormID = " +
      std::to_string(id) + ");");
  const int forms = Count("SELECT COUNT(*) FROM Forms;");
  {
    auto editor = NewSession(100);
    ASSERT_TRUE(editor->LockForm(id, 1, 20312, "REF-1"));
    EXPECT_EQ("Error", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml")));
    EXPECT_NE(std::string::npos, ReplyText().find("<return_value error_ID=\"37\">Database error: Form is locked by user"));
    EXPECT_EQ(1, Count("SELECT COUNT(*) FROM LockInfo;"));
    // Information neither takes nor removes the editor's lock.
    EXPECT_EQ("OK", Message(Command("mode=-inf||formid=" + std::to_string(id) + "||outfile=info.xml")));
    EXPECT_EQ(1, Count("SELECT COUNT(*) FROM LockInfo;"));
    EXPECT_FALSE(editor->IsFormFree(id));
    editor->UnlockForm(id);
  }
  EXPECT_EQ("OK", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml")));
  EXPECT_NE(std::string::npos, ReplyText().find("application_ID=\"" + std::to_string(id) + "\""));
  EXPECT_EQ(forms, Count("SELECT COUNT(*) FROM Forms;"));
  EXPECT_EQ(std::vector<std::string>{"REF-2"},
            IsqlValues(path_, "SELECT p.RefNo FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo WHERE f.FormID = " +
                                  std::to_string(id) + ";"));
}

class BackOfficeVd : public BackOffice {};

// A "-vd" refused for a form another session holds names the holder, as
// the lock box does.
TEST_F(BackOfficeVd, RefusalForAHeldFormNamesTheHolder) {
  Package("pkg.zip");
  ASSERT_EQ("OK", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml")));
  const int id = LastFormId();
  Sql("UPDATE Forms SET CryptoHex = '" + FileSHA1Hex(exchange_ + "pkg.zip") + "' WHERE FormID = " +
      std::to_string(id) + "; UPDATE PatAppl SET AppStatus = 'V' WHERE ApplSeqNo = (SELECT ApplSeqNo FROM Forms " +
      "WHERE FormID = " + std::to_string(id) + ");");
  auto editor = NewSession(100);
  ASSERT_TRUE(editor->LockForm(id, 1, 20312, "REF-1"));
  auto probe = NewSession(100);
  ASSERT_FALSE(probe->IsFormFree(id));
  const std::string holder = ReplaceAll(probe->LockHolderText(), "\r\n", " ");
  ASSERT_FALSE(Trim(holder).empty());
  EXPECT_EQ("Error", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml")));
  EXPECT_NE(std::string::npos,
            ReplyText().find("<return_value error_ID=\"37\">Database error: Form is locked by user " + holder + "<"))
      << ReplyText() << "\nholder: " << holder;
  EXPECT_TRUE(editor->UnlockForm(id));
}

// "-vd" whose save fails, and a package that is no ZIP: error 0 for the
// latter, as back-office callers expect; neither leaves an application.
TEST_F(BackOfficeVd, FailuresLeaveNoApplication) {
  struct Case {
    const char* what;
    const char* package;
    int errorId;
  } cases[] = {{"not a ZIP", "bad.zip", 0}, {"stored files refused", "pkg.zip", 35}};
  dir_.Write("data/exchange/bad.zip", "not a zip");
  Package("pkg.zip");
  Sql("CREATE EXCEPTION E_NO_FILES 'no files';\nSET TERM ^ ;\nCREATE TRIGGER T_NO_FILES FOR DIRECTORY BEFORE INSERT "
      "AS BEGIN EXCEPTION E_NO_FILES; END^\nSET TERM ; ^\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int applications = Count("SELECT COUNT(*) FROM PatAppl;");
    const int forms = Count("SELECT COUNT(*) FROM Forms;");
    EXPECT_EQ("Error", Message(Command(std::string("mode=-vd||ifffile=") + c.package + "||outfile=reply.xml")));
    EXPECT_NE(std::string::npos, ReplyText().find("<return_value error_ID=\"" + std::to_string(c.errorId) + "\">"))
        << ReplyText();
    if (c.errorId == 0) {
      EXPECT_NE(std::string::npos, ReplyText().find("XML import error. Import failed."));
    }
    EXPECT_EQ(applications, Count("SELECT COUNT(*) FROM PatAppl;"));
    EXPECT_EQ(forms, Count("SELECT COUNT(*) FROM Forms;"));
    EXPECT_EQ(0, Count("SELECT COUNT(*) FROM LockInfo;"));
  }
}

// A command refused before its work started removes the session's work
// folder at once, not when the session goes.
TEST_F(BackOfficeVd, EarlyRefusalRemovesTheWorkFolder) {
  Package("pkg.zip");
  for (const char* params : {"mode=-vd||ifffile=pkg.zip||outfile=../reply.xml", "mode=-inf||formid=1||outfile=/tmp/x.xml"}) {
    SCOPED_TRACE(params);
    auto user = application_->AddUser();
    user->SetPeerAddress("127.0.0.1");
    user->ICommandGUIEngine("", std::string("user=100||") + params, "", "InitStr");
    ASSERT_TRUE(IsDirectory(user->WorkFolder()));
    user->IExecuteEvent("", "", "", "Client.OnHoxCommand", EventText({}));
    EXPECT_FALSE(IsDirectory(user->WorkFolder()));
    application_->RemoveUser(*user);
  }
}

// "-vd" prepares the imported documents as the import's refresh does: a
// drawing whose pages are in a document of its own (a PDF made by qpdf)
// takes that document's page count, which a package never gives, before the
// application is stored.
TEST_F(BackOfficeVd, ImportedDocumentsAreCountedBeforeTheSave) {
  std::unique_ptr<TSampleModel> model = BuildSampleModel();
  To3Application& app = *model->application;
  ASSERT_TRUE(app.Pages() && app.Pages()->ChildCount() > 0);
  To3Object& page = *app.Pages()->Children().front();
  auto* docs = To3Object::CreateNamed<To3DocumentCollection>(page, "docs");
  LoadObjectXml(*docs, "<documentcollection name='docs' controlname='Docs' controltype='TE3_COLLECTION'/>", false);
  auto* kind = To3Object::CreateNamed<To3FileCollectionItem>(*docs, "drw");
  LoadObjectXml(*kind, "<fileitem name='drw' controlname='drw' content='Drawings' multiple='true' filesfilter='PDF|*.pdf'/>",
                false);
  // Documents of a package are made from the application's template.
  app.SetDocumentTemplate(To3Object::CreateNamed<To3DocumentTemplate>(app, "document"));
  dir_.Write("config/kuvoport_en.val", model->factory->SaveCompiledFormToBytes());
  // The package's data: one drawing, its page count not given.
  auto* entity = static_cast<To3FileEntity*>(kind->Clone(docs, nullptr));
  entity->SetSourceFileName("drawing-sheets");
  auto* document = dynamic_cast<To3Document*>(app.DocumentTemplate()->Clone(entity, nullptr));
  ASSERT_NE(document, nullptr);
  document->SetDocumentCode("DRW");
  document->SetFileName("three.pdf");
  app.SetReferenceNumber("REF-1");
  const std::string data = app.SaveToXMLText(app, true);
  ASSERT_NE(data.find("three.pdf"), std::string::npos) << data;
  dir_.Write("pdf/raw.pdf",
             "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n"
             "2 0 obj << /Type /Pages /Kids [3 0 R] /Count 1 >> endobj\n"
             "3 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >> endobj\n"
             "trailer << /Root 1 0 R >>\n%%EOF\n");
  const std::string raw = dir_ / "pdf/raw.pdf";
  std::string out;
  const int status = RunShell("qpdf --empty --pages " + ShellQuote(raw) + " " + ShellQuote(raw) + " " + ShellQuote(raw) +
                                  " -- " + ShellQuote(dir_ / "pdf/three.pdf") + " 2>&1", &out);
  ASSERT_TRUE(status == 0 || status == 3) << status << " " << out;
  Package("pkg.zip", {{"appdata.xml", data}, {"three.pdf", ReadFile(dir_ / "pdf/three.pdf")}});

  ASSERT_EQ("OK", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml"))) << ExtendedLog();
  const int32_t form = LastFormId();
  TLocalDataSet db;
  db.SetDatabasePath(path_);
  ASSERT_TRUE(db.Connect());
  const std::string restored = dir_ / "restored/";
  ForceDirectories(restored);
  ASSERT_GT(RestoreFilesFromDatabase(db, restored, form), 0);
  // The model's own record of the application gives the document and the
  // drawing three pages each.
  std::string stored;
  for (const auto& file : fs::directory_iterator(restored))
    if (file.path().extension() == ".xml") stored += ReadFile(file.path());
  for (const char* marker : {"filename=\"three.pdf\"", "sourcefilename=\"drawing-sheets\""}) {
    SCOPED_TRACE(marker);
    const size_t at = stored.find(marker);
    ASSERT_NE(at, std::string::npos) << stored;
    const size_t start = stored.rfind('<', at);
    const std::string element = stored.substr(start, stored.find('>', at) - start);
    EXPECT_NE(element.find("pagecount=\"3\""), std::string::npos) << element;
  }
}

// The stored application's folder, state and user as the reply gives them.
TEST_F(BackOffice, InformationOnAStoredApplication) {
  Package("pkg.zip");
  ASSERT_EQ("OK", Message(Command("mode=-vd||ifffile=pkg.zip||outfile=reply.xml")));
  const std::string id = std::to_string(LastFormId());
  Sql("INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (700, 0, 6, 'A');"
      "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (701, 700, 6, 'B');"
      "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (702, 701, 6, 'C');"
      "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (710, 711, 6, 'X');"
      "INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME) VALUES (711, 710, 6, 'Y');"
      "UPDATE EUSERS SET UFIRSTNAME = 'Jörg', ULASTNAME = 'Müller' WHERE UID = 100;");
  const std::string saved = "UPDATE Forms SET LastSaved = '2009-03-05 14:07:09', Retry = 2, FolderID = ";
  const std::string appl = "UPDATE PatAppl SET AppStatus = ";
  const std::string ofForm = " WHERE ApplSeqNo = (SELECT ApplSeqNo FROM Forms WHERE FormID = " + id + ");";
  const struct {
    const char* name;
    std::string sql;
    std::string expected;
    std::string absent;
  } cases[] = {
      {"folder A\\B\\C, ready to send", saved + "702 WHERE FormID = " + id + ";" + appl + "'R'" + ofForm,
       "folder=\"A\\B\\C\" last_saved_date=\"05.03.2009 14:07:09\" last_saved_user=\"Jörg Müller\" "
       "retries_sending=\"2\"",
       ""},
      {"sent: no retries", appl + "'C'" + ofForm, "state=\"sent\"", "retries_sending"},
      {"folder id 0", "UPDATE Forms SET FolderID = 0 WHERE FormID = " + id + ";", "state=\"sent\"", "folder="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sql(c.sql);
    EXPECT_EQ("OK", Message(Command("mode=-inf||formid=" + id + "||outfile=info.xml")));
    const std::string text = ReplyText("info.xml");
    EXPECT_NE(std::string::npos, text.find(c.expected)) << text;
    if (!c.absent.empty()) {
      EXPECT_EQ(std::string::npos, text.find(c.absent)) << text;
    }
  }
  std::string out;
  EXPECT_EQ(0, RunShell("iconv -f UTF-8 -t UTF-16 " + ShellQuote(exchange_ + "info.xml") + " > /dev/null", &out))
      << out;
  // A folder chain that loops ends with error 8.
  Sql("UPDATE Forms SET FolderID = 710 WHERE FormID = " + id + ";");
  EXPECT_EQ("Error", Message(Command("mode=-inf||formid=" + id + "||outfile=info.xml")));
  EXPECT_NE(std::string::npos,
            ReplyText("info.xml").find("<return_value error_ID=\"8\">Max sub-folder nesting exceeded 255</return_value>"));
  EXPECT_EQ(0, Count("SELECT COUNT(*) FROM LockInfo;"));
}

// The sample home's back-office rule file is what the generator writes.
TEST_F(BackOffice, SampleHomeRuleFileIsWhatTheGeneratorWrites) {
  EXPECT_TRUE(ReadFile(std::string(KUVO_SOURCE_DIR) + "/config/kuvoport_en.val") == BackOfficeRuleBytes())
      << "run make_sample_rules config/kuvoport_en.bin config/kuvoport_en.val";
}

}  // namespace
}  // namespace kuvo::test
