// The storage of a session's application on a fresh embedded database: rows
// read back with isql-fb, stored packages unpacked with unzip.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "AppTestSupport.h"
#include "ApplicationLogger.h"
#include "AttachManager.h"
#include "ChildProcess.h"
#include "DataBaseClass.h"
#include "DateUtils.h"
#include "DbFiles.h"
#include "FileUtils.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"
#include "Sha1.h"
#include "StrUtils.h"
#include "Zip.h"
#include "ERTHelperList.h"
#include "ertFactory.h"
#include "o3Application.h"
#include "o3DbRelation.h"

namespace kuvo::test {
namespace {

using Strings = std::vector<std::string>;

// Name of the session's work folder. For this name, PackageZipName gives "34ABCDEF.zip", its last
// eight characters plus ".zip", as the draft save test checks.
constexpr const char* kWorkName = "0001234ABCDEF";
// Names both attachments written in SetUp; MissingPackageFilesStopTheSave removes one of them
// while this description still names it.
constexpr const char* kPackageData =
    "<?xml version=\"1.0\"?>\n<package-data><documents>"
    "<document file=\"claims.pdf\"/><document file=\"drawing.pdf\"/></documents></package-data>\n";
// An internal.xml with an empty PDF list. The template test writes it again before each case,
// because a template save adds the description to it.
constexpr const char* kInternal = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<internal><pdf-documents/></internal>\n";

class Persistence : public AppDbTest {
 protected:
  // Session 100, logged in as jdoe, gets its own work folder, form state 'F', reference REF-1 and
  // a model named "eqor". It then connects its storage and creates the placeholder application
  // before the package files are written into the work folder.
  void SetUp() override {
    AppDbTest::SetUp();
    user_ = NewSession(100);
    user_->Login("jdoe");
    work_ = dir_ / (std::string("work/") + kWorkName + "/");
    ASSERT_TRUE(ForceDirectories(work_));
    user_->WorkDir = work_;
    TUserOptions& o = user_->Options();
    o.FormState = 'F';
    o.ReferenceNumber = "REF-1";
    NewModel(*user_);
    user_->DataBaseClass = std::make_unique<TDataBaseClass>(*user_, user_->Connection(), nullptr);
    ASSERT_TRUE(Storage().Connect(*user_));
    // Draws the form and application keys from the generators and takes the form lock, as
    // NewApplicationIsAPlaceholderUnderTheGeneratorsKeys checks.
    Storage().CreateApplication("REF-1", *user_, false);
    dir_.Write(std::string("work/") + kWorkName + "/package-data.xml", kPackageData);
    dir_.Write(std::string("work/") + kWorkName + "/internal.xml", kInternal);
    dir_.Write(std::string("work/") + kWorkName + "/claims.pdf", "%PDF-1.4 claims");
    dir_.Write(std::string("work/") + kWorkName + "/drawing.pdf", "%PDF-1.4 drawing");
  }
  void TearDown() override {
    user_.reset();
    AppDbTest::TearDown();
  }
  void NewModel(TUser& user) {
    user.CreateDocumentModel();
    user.Application->SetName("eqor");
  }
  TDataBaseClass& Storage() { return *user_->DataBaseClass; }
  int32_t FormID() const { return user_->Options().FormID; }
  std::string FormIDText() const { return std::to_string(FormID()); }
  // isql-fb reads through a connection of its own, so it sees only committed rows;
  // OuterTransactionIsLeftToItsOwner relies on this to tell committed from uncommitted work.
  Strings ApplRow() {
    return IsqlValues(path_, "SELECT p.AppStatus, p.RefNo FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo "
                             "WHERE f.FormID = " + FormIDText() + ";");
  }
  Strings StoredFiles() {
    // Values come back flattened, three per row and ordered by FileType. With three stored files,
    // indexes 0, 3 and 6 hold names, and 1, 4 and 7 hold types.
    return IsqlValues(path_, "SELECT FileName, FileType, FileSize FROM Directory WHERE FormID = " + FormIDText() +
                                 " ORDER BY FileType;");
  }
  // Saves with the type; the error text.
  std::string Save(uint8_t type, TSaveOutcome* outcome = nullptr) {
    Storage().SaveType = type;
    user_->Output().Clear();
    std::string error;
    TSaveOutcome o = Storage().SaveForm(*user_, error);
    if (outcome != nullptr) *outcome = o;
    return error;
  }
  // The stored package ZIP of the form, restored into a folder of its own.
  std::string RestoredZip(const std::string& folder) {
    const std::string target = dir_ / folder + "/";
    ForceDirectories(target);
    // Writes every stored file of the form into target; the package ZIP is then looked up there
    // under the name PackageZipName gives for the work folder.
    RestoreFilesFromDatabase(*user_->Connection(), target, FormID());
    return target + PackageZipName(work_);
  }
  // Lines of the extended log that tell of an outer transaction.
  int OuterLines() const {
    const std::string log = ExtendedLog();
    const std::string line = "An information message occured in TDataBaseClass.SaveForm. Message: Outer transaction.";
    int n = 0;
    // Searching again from one past each hit counts every occurrence. The log grows across cases,
    // so callers compare the count with the one taken before the save.
    for (size_t p = log.find(line); p != std::string::npos; p = log.find(line, p + 1)) ++n;
    return n;
  }
  // One entry of a ZIP as unzip prints it.
  std::string Unzipped(const std::string& zip, const std::string& entry) {
    const std::string out = dir_ / "unzip.out";
    // unzip -p prints only the entry's content; it goes into out and is read back, within a 30
    // second limit.
    TProcessResult r = RunProcess({"unzip", "-p", zip, entry}, "", std::chrono::seconds(30), out);
    EXPECT_TRUE(r.Succeeded()) << r.error;
    return ReadFile(out);
  }

  std::unique_ptr<TTestUser> user_;
  std::string work_;
};

TEST_F(Persistence, NewApplicationIsAPlaceholderUnderTheGeneratorsKeys) {
  // The placeholder has AppStatus "0" and the reference given to CreateApplication.
  EXPECT_EQ(ApplRow(), (Strings{"0", "REF-1"}));
  EXPECT_EQ(IsqlValues(path_, "SELECT FormID, ApplSeqNo, Sender, RedValidCount, UID, FolderID FROM Forms;"),
            (Strings{FormIDText(), std::to_string(Storage().ApplSeqNo), "tavlino", "1", "100", "50003"}));
  EXPECT_TRUE(user_->HoldsFormLock(FormID()));
}

TEST_F(Persistence, FailedGeneratorRaisesAndWritesNothing) {
  // Key 1 free, so that falling back to it would succeed.
  Sql("DELETE FROM Forms; DELETE FROM PatAppl; DROP GENERATOR GEN_FORMS;");
  // A connection that has not drawn from the generator yet.
  auto user = NewSession(100);
  user->WorkDir = work_;
  TDataBaseClass storage(*user, user->Connection(), nullptr);
  user->Options().FormID = 5;
  EXPECT_THROW(storage.CreateApplication("REF-2", *user, false), EDatabaseError);
  // A failed creation leaves the preset form id and an ApplSeqNo of -1, has no open edit and
  // writes no rows.
  EXPECT_EQ(user->Options().FormID, 5);
  EXPECT_EQ(storage.ApplSeqNo, -1);
  EXPECT_FALSE(user->Connection()->InEdit());
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM PatAppl; SELECT COUNT(*) FROM Forms;"), (Strings{"0", "0"}));
}

TEST_F(Persistence, DraftSaveStoresRowsPackageAndTellsTheClient) {
  TSaveOutcome outcome;
  ASSERT_EQ(Save(kSaveDraft, &outcome), "");
  EXPECT_EQ(outcome, TSaveOutcome::kSaved);
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
  const Strings files = StoredFiles();
  ASSERT_EQ(files.size(), 9u);
  EXPECT_EQ(files[0], PackageZipName(work_));
  EXPECT_EQ(files[0], "34ABCDEF.zip");
  // For three stored files the types read 1001, 1002 and 1003 in FileType order, with internal.xml
  // and kuvoport_bo.xml stored under the last two.
  EXPECT_EQ((Strings{files[1], files[3], files[4], files[6], files[7]}),
            (Strings{"1001", "internal.xml", "1002", "kuvoport_bo.xml", "1003"}));
  // A draft save sends this message; the template test expects the same message with 101 in place
  // of 103.
  EXPECT_EQ(OutputOf(*user_, "Client._Message"), "<|>100<|>0<|>103<|><|>3");
  EXPECT_EQ(user_->Options().FormState, 'F');
  EXPECT_FALSE(user_->Connection()->InEdit());
  EXPECT_TRUE(user_->HoldsFormLock(FormID()));
  // The package holds the attachments and the rule state, never data.xml.
  TStringList names;
  ListZipEntries(RestoredZip("restored"), names, nullptr);
  for (const char* name : {"claims.pdf", "drawing.pdf", "internal.xml", "kuvoport_bo.xml", "kuvoport_en.bin"})
    EXPECT_GE(names.IndexOf(name), 0) << name;
  EXPECT_LT(names.IndexOf("data.xml"), 0);
}

TEST_F(Persistence, OuterTransactionIsLeftToItsOwner) {
  const int oldLevel = ApplicationLogger().Level();
  ApplicationLogger().SetLevel(kLogEvents);
  struct Case {
    const char* name;
    bool breakStore;
    bool commit;
  } cases[] = {{"kept", false, true}, {"dropped", false, false}, {"failed store", true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.breakStore)
      Sql("CREATE EXCEPTION E_NO_STORE 'no store'; "
          "SET TERM ^; CREATE TRIGGER T_NO_STORE FOR DIRECTORY BEFORE INSERT AS "
          "BEGIN IF (NEW.FILETYPE = 1003) THEN EXCEPTION E_NO_STORE; END^ SET TERM ;^");
    const Strings before = ApplRow();
    user_->Options().ReferenceNumber = std::string("REF-") + c.name;
    const int logged = OuterLines();
    // The test opens the edit itself, so SaveForm logs "Outer transaction" once, leaves the edit
    // open and sends no client message even on success.
    user_->Connection()->StartEdit();
    const std::string error = Save(kSaveDraft);
    EXPECT_EQ(error.empty(), !c.breakStore) << error;
    EXPECT_EQ(OuterLines(), logged + 1);
    ASSERT_TRUE(user_->Connection()->InEdit());
    EXPECT_EQ(OutputOf(*user_, "Client._Message"), "<none>");
    // Not committed: another connection sees the rows as they were; not
    // rolled back: this one sees the save.
    EXPECT_EQ(ApplRow(), before);
    // A query on the session's own connection sees the uncommitted reference, while isql-fb above
    // still sees the old row.
    auto query = user_->Connection()->NewLocalQuery();
    query->SetSQLText("SELECT RefNo FROM PatAppl WHERE ApplSeqNo = :S");
    query->ParamByName("S").SetAsInteger(Storage().ApplSeqNo);
    query->Open();
    EXPECT_EQ(query->Fields(0).AsString(), user_->Options().ReferenceNumber);
    query.reset();
    if (c.commit) {
      user_->Connection()->CommitEdit();
      // After the owner commits, FinishSave sends the client message that SaveForm held back.
      Storage().FinishSave(*user_);
      EXPECT_EQ(ApplRow(), (Strings{"F", "REF-kept"}));
      EXPECT_EQ(OutputOf(*user_, "Client._Message"), "<|>100<|>0<|>103<|><|>3");
    } else {
      user_->Connection()->RollbackEdit();
      EXPECT_EQ(ApplRow(), before);
    }
  }
  ApplicationLogger().SetLevel(oldLevel);
}

TEST_F(Persistence, TemplateSaveWritesTheDescriptionAfterZipping) {
  struct Case {
    uint8_t type;
    char state;
  } cases[] = {{kSaveTemplate, 'F'}, {kSavePlain, 'T'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.type));
    // The previous case left its description in internal.xml, so the file is written again.
    dir_.Write(std::string("work/") + kWorkName + "/internal.xml", kInternal);
    user_->Options().FormState = c.state;
    user_->Options().TemplateDescription = "Template " + std::to_string(c.type) + " & more";
    ASSERT_EQ(Save(c.type), "");
    EXPECT_EQ(ApplRow(), (Strings{"T", "REF-1"}));
    EXPECT_EQ(IsqlValues(path_, "SELECT Description FROM Forms WHERE FormID = " + FormIDText() + ";"),
              Strings{user_->Options().TemplateDescription});
    // The description is stored in Forms and written into internal.xml with "&" escaped. The
    // internal.xml inside the stored ZIP lacks it, which shows that the description is written
    // after zipping.
    EXPECT_NE(ReadFile(work_ + "internal.xml").find("<template-desription>Template " + std::to_string(c.type) +
                                                    " &amp; more</template-desription>"),
              std::string::npos);
    const std::string zipped = Unzipped(RestoredZip("restored" + std::to_string(c.type)), "internal.xml");
    EXPECT_EQ(zipped.find("template-desription"), std::string::npos) << zipped;
    EXPECT_EQ(OutputOf(*user_, "Client._Message"), "<|>100<|>0<|>101<|><|>3");
  }
}

TEST_F(Persistence, FailedSaveLeavesRowsFilesAndStateAsTheyWere) {
  // A first draft save gives the rows and stored files that every failed save below must leave as
  // they are.
  ASSERT_EQ(Save(kSaveDraft), "");
  const Strings rowsBefore = ApplRow();
  const Strings filesBefore = StoredFiles();
  struct Case {
    const char* name;
    std::function<void()> breakIt;
    std::function<void()> mendIt;
    TSaveOutcome outcome;
    const char* error;
  } cases[] = {
      {"blob store",
       [&] {
         // Refuses the Directory row of type 1003, so storing kuvoport_bo.xml fails with the
         // quoted database error.
         Sql("CREATE EXCEPTION E_NO_STORE 'no store'; SET TERM ^; CREATE TRIGGER T_NO_STORE FOR DIRECTORY "
             "BEFORE INSERT AS BEGIN IF (NEW.FILETYPE = 1003) THEN EXCEPTION E_NO_STORE; END^ SET TERM ;^");
       },
       [&] { Sql("DROP TRIGGER T_NO_STORE; DROP EXCEPTION E_NO_STORE;"); }, TSaveOutcome::kFailed,
       "Database error: Cann't put kuvoport_bo.xml to database"},
      {"output generation",
       [&] { dir_.Write("config/xslt/kuvoport_AF.xslt", "<xsl:stylesheet version=\"1.0\" broken"); },
       [&] { std::filesystem::remove(dir_ / "config/xslt/kuvoport_AF.xslt"); }, TSaveOutcome::kWarning,
       kAnnexFailedText},
      {"exception in the save",
       // Longer than the column: the row cannot be written.
       [&] { user_->Options().ReferenceNumber = std::string(300, 'R'); }, [] {}, TSaveOutcome::kFailed, ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    user_->Options().ReferenceNumber = "REF-2";
    c.breakIt();
    // An attachment that the package description does not name yet.
    dir_.Write(std::string("work/") + kWorkName + "/new-drawing.pdf", "%PDF-1.4 new");
    TSaveOutcome outcome;
    const std::string error = Save(kSaveTemplate, &outcome);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_FALSE(error.empty());
    if (*c.error) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(user_->Connection()->InEdit());
    EXPECT_EQ(ApplRow(), rowsBefore);
    EXPECT_EQ(StoredFiles(), filesBefore);
    EXPECT_EQ(OutputOf(*user_, "Client._Message"), "<none>");
    // Every failed save keeps form state 'F', sends no client message and leaves the attachments
    // in the work folder.
    EXPECT_EQ(user_->Options().FormState, 'F');
    for (const char* name : {"claims.pdf", "drawing.pdf"}) EXPECT_TRUE(FileExists(work_ + name)) << name;
    if (c.outcome == TSaveOutcome::kWarning) {
      EXPECT_TRUE(FileExists(work_ + "new-drawing.pdf"));
    }
    c.mendIt();
  }
}

TEST_F(Persistence, MissingPackageFilesStopTheSave) {
  ASSERT_EQ(Save(kSaveDraft), "");
  const Strings filesBefore = StoredFiles();
  // The description still names drawing.pdf, so a submit save returns kDocumentsMissingText and
  // keeps the REF-1 row and the stored files.
  std::filesystem::remove(work_ + "drawing.pdf");
  user_->Options().ReferenceNumber = "REF-2";
  EXPECT_EQ(Save(kSaveSubmit), kDocumentsMissingText);
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
  EXPECT_EQ(StoredFiles(), filesBefore);
  EXPECT_EQ(OutputOf(*user_, "Client._Message"), "<none>");
}

TEST_F(Persistence, StoredApplicationLoadsInANewSession) {
  user_->Options().ReferenceNumber = "REF-7";
  ASSERT_EQ(Save(kSaveDraft), "");
  // A session like the back office's: no model yet.
  TempDir other;
  auto second = NewSession(100);
  second->WorkDir = other.path() + "/";
  second->Options().FormID = FormID();
  second->Options().FormState = 'S';
  second->DataBaseClass = std::make_unique<TDataBaseClass>(*second, second->Connection(), nullptr);
  ASSERT_TRUE(second->DataBaseClass->LoadForm(*second));
  // Loading takes state, reference and ApplSeqNo from the database, rebuilds the model "eqor" and
  // unpacks the package files. It leaves neither the ZIP nor a Temp folder behind, and counts the
  // work folder's total size in the attach manager.
  EXPECT_EQ(second->Options().FormState, 'F');
  EXPECT_EQ(second->Options().ReferenceNumber, "REF-7");
  EXPECT_EQ(second->DataBaseClass->ApplSeqNo, Storage().ApplSeqNo);
  EXPECT_TRUE(second->StateRestored);
  ASSERT_TRUE(second->Application && second->Factory);
  EXPECT_EQ(second->Application->Name(), "eqor");
  for (const char* name : {"claims.pdf", "drawing.pdf", "internal.xml", "kuvoport_bo.xml", "kuvoport_en.bin"})
    EXPECT_TRUE(FileExists(second->WorkDir + name)) << name;
  EXPECT_FALSE(FileExists(second->WorkDir + PackageZipName(work_)));
  EXPECT_FALSE(IsDirectory(second->WorkDir + "Temp"));
  ASSERT_TRUE(second->AttachManager);
  EXPECT_EQ(second->AttachManager->TotalSize, TotalFileSize(second->WorkDir + "*"));
}

// A relation of a stored model, read back by another session, queries that
// session's database; so does one the session's structure XML makes.
class DbRelationSession : public Persistence {};

TEST_F(DbRelationSession, TheSessionsModelQueriesItsDatabase) {
  // A DB relation saved with the model has to reach the loading session's database after the load,
  // and so does one created later from structure XML.
  To3Object::CreateNamed<To3DBRelation>(*user_->Application, "stored");
  ASSERT_EQ(Save(kSaveDraft), "");
  TempDir other;
  auto second = NewSession(100);
  second->WorkDir = other.path() + "/";
  second->Options().FormID = FormID();
  second->Options().FormState = 'S';
  second->DataBaseClass = std::make_unique<TDataBaseClass>(*second, second->Connection(), nullptr);
  ASSERT_TRUE(second->DataBaseClass->LoadForm(*second));
  ASSERT_TRUE(second->StateRestored);
  ASSERT_TRUE(second->Application);
  auto* stored = dynamic_cast<To3DBRelation*>(second->Application->FindByName("stored", true));
  ASSERT_NE(stored, nullptr);
  EXPECT_NE(stored->Session(), nullptr);
  stored->SetTable("rlCntrSt");
  EXPECT_NE(stored->TableObject(), nullptr) << "found in the session's data dictionary";

  ASSERT_EQ(second->Application->LoadFromXMLText("<application><dbrelation name=\"loaded\"/></application>", false), "");
  auto* loaded = dynamic_cast<To3DBRelation*>(second->Application->FindByName("loaded", true));
  ASSERT_NE(loaded, nullptr);
  loaded->SetTable("rlCntrSt");
  EXPECT_NE(loaded->TableObject(), nullptr);
}

TEST_F(Persistence, FormWithoutPackageLoadsWithoutTouchingTheModel) {
  To3Application* model = user_->Application.get();
  // The placeholder has no stored package. LoadForm still returns true, keeps the same model
  // object and does not mark the state as restored.
  EXPECT_TRUE(Storage().LoadForm(*user_));
  EXPECT_EQ(user_->Application.get(), model);
  EXPECT_FALSE(user_->StateRestored);
}

TEST_F(Persistence, UnusedPlaceholderIsRemovedWithItsFormRow) {
  // Form ids ahead of application ids, as after a deleted form.
  Sql("SET GENERATOR GEN_FORMS TO 40;");
  struct Case {
    const char* name;
    bool storeFile;
    const char* rowsLeft;
  } cases[] = {{"stored files", true, "1"}, {"no stored files", false, "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Storage().CreateApplication("REF-X", *user_, false);
    ASSERT_NE(FormID(), Storage().ApplSeqNo);
    const std::string seq = std::to_string(Storage().ApplSeqNo);
    if (c.storeFile) {
      user_->Connection()->StartEdit();
      ASSERT_TRUE(StoreFileInDatabase(*user_->Connection(), work_ + "claims.pdf", FormID(), kStoredPackageZip));
      user_->Connection()->CommitEdit();
    }
    user_->Connection()->StartEdit();
    Storage().DeleteUnusedApplication(*user_);
    user_->Connection()->CommitEdit();
    EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM PatAppl WHERE ApplSeqNo = " + seq +
                                    "; SELECT COUNT(*) FROM Forms WHERE FormID = " + FormIDText() + ";"),
              (Strings{c.rowsLeft, c.rowsLeft}));
  }
}

TEST_F(Persistence, SavedApplicationIsNeverDeletedAsUnused) {
  ASSERT_EQ(Save(kSaveDraft), "");
  // Even with every stored file removed, a saved application keeps its rows, so stored files are
  // not all that marks it as used.
  Sql("DELETE FROM FAT; DELETE FROM Directory;");
  Storage().DeleteUnusedApplication(*user_);
  EXPECT_EQ(ApplRow(), (Strings{"F", "REF-1"}));
  EXPECT_EQ(IsqlValues(path_, "SELECT COUNT(*) FROM Forms;"), Strings{"1"});
}

TEST_F(Persistence, ImportedFormIsFoundOnlyInStateV) {
  const std::string file = dir_.Write("sent.zip", "package bytes");
  // The file's SHA-1 is put in CryptoHex. The form is found only once its application has status
  // 'V'; otherwise, and for a missing file, the result is -1.
  Sql("UPDATE Forms SET CryptoHex = '" + FileSHA1Hex(file) + "';");
  EXPECT_EQ(Storage().FindImportedForm(file), -1);
  EXPECT_EQ(Storage().ApplSeqNo, -1);
  Sql("UPDATE PatAppl SET AppStatus = 'V';");
  EXPECT_EQ(Storage().FindImportedForm(file), FormID());
  EXPECT_GT(Storage().ApplSeqNo, 0);
  EXPECT_EQ(Storage().FindImportedForm(dir_ / "missing.zip"), -1);
}

TEST_F(Persistence, RuntimeVariablesCountDaysFrom1899AndFollowTheFmFile) {
  const std::string fm = dir_.Write("fm.ini", "[Runtime Variables]\r\nextra=on\r\n");
  struct Case {
    const char* fmText;
    const char* today;
  } cases[] = {{"", "45292"}, {"[Runtime Variables]\r\ntoday=7\r\nextra=on\r\n", "7"}};
  TERTHelperItem textRow;
  textRow.RuleName = "value";
  textRow.ValueType = kErtString;
  // The clock reads 2024-01-01 plus 0.75 of a day; the expected 45292 has no fraction, so the time
  // of day is dropped.
  SetClockForTesting([] { return EncodeDate(2024, 1, 1) + 0.75; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.today);
    dir_.Write("fm.ini", c.fmText);
    // The config points FMConfigFile at fm.ini, which is written anew for each case.
    WriteConf("[Location]\r\nFMConfigFile=" + fm + "\r\n");
    // A new model each case, so the rule properties are created and registered from scratch.
    NewModel(*user_);
    TertEngine& engine = user_->Factory->Engine();
    TertProperty* today = engine.NewProperty("today");
    TertProperty* state = engine.NewProperty("form_state");
    today->MappingRow = &textRow;
    state->MappingRow = &textRow;
    user_->Application->AddRuleProperty("today", today);
    user_->Application->AddRuleProperty("form_state", state);
    user_->SetRuntimeVariables();
    EXPECT_EQ(today->GetValueText(), c.today);
    // The fixture's form state 'F' shows up as "draft".
    EXPECT_EQ(state->GetValueText(), "draft");
  }
  // Restores the real clock for later tests.
  SetClockForTesting(nullptr);
}

}  // namespace
}  // namespace kuvo::test
