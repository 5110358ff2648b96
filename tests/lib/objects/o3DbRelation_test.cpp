// The database relation object on the embedded database with the sample
// catalogue, seeded with isql-fb: query by example over the known codes,
// tables that lack relation columns, notifications of the related fields,
// and a rule pass whose write-back into a relation meets a database error.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "FQDataBase.h"
#include "LocalDataSet.h"
#include "SessionDbTest.h"
#include "ertDbSession.h"
#include "ertExpression.h"
#include "ertFactory.h"
#include "ertRuleFile.h"
#include "ertTestSupport.h"
#include "o3Application.h"
#include "o3Collection.h"
#include "o3Control.h"
#include "o3DbRelation.h"

namespace kuvo::test {
namespace {

// Counts the look-ups of the session it passes on to, and keeps its log.
class TCountingSession : public IDbRelationSession {
 public:
  explicit TCountingSession(IDbRelationSession& inner) : inner_(inner) {}
  IDbRelationTable* FindRelationTable(const std::string& name) override {
    ++finds;
    return inner_.FindRelationTable(name);
  }
  void Log(int level, const std::string& caption, const std::string& text) override {
    log.push_back("L" + std::to_string(level) + " " + caption + " | " + text);
    inner_.Log(level, caption, text);
  }
  int finds = 0;
  std::vector<std::string> log;

 private:
  IDbRelationSession& inner_;
};

// A relation table with two of the three columns (20 is the sample's
// three-column table rlCntrSt), one with a single column, one whose
// statement fails, all over the items of relation 30.
constexpr const char* kSeed =
    "INSERT INTO RELATITEM (ID_RELATITEM, ID_RELATNAME, TICODE1, TICODE2, TICODE3) VALUES (10, 30, 'US', 'fmSt', 'a1');"
    "INSERT INTO RELATITEM (ID_RELATITEM, ID_RELATNAME, TICODE1, TICODE2, TICODE3) VALUES (11, 30, 'US', 'fmSt', 'a2');"
    "INSERT INTO RELATITEM (ID_RELATITEM, ID_RELATNAME, TICODE1, TICODE2, TICODE3) VALUES (12, 30, 'US', 'other', 'b1');"
    "INSERT INTO RELATITEM (ID_RELATITEM, ID_RELATNAME, TICODE1, TICODE2, TICODE3) VALUES (13, 30, 'FR', 'fmFrSt', 'c1');"
    "INSERT INTO RELATITEM (ID_RELATITEM, ID_RELATNAME, TICODE1, TICODE2, TICODE3) VALUES (14, 31, 'US', 'fmSt', 'z9');"
    "INSERT INTO TABLENAME3 (ID_TABLENAME, ID_LOCALIZE, TNSMALLNAME, TNTYPE, ID_RELATNAME, DATEB, DATEE) "
    "  VALUES (21, 101, 'rlTwo', 'T', 30, '2000-01-01', '2100-01-01');"
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) VALUES (21, 21, 'Two',"
    "  'SELECT RELATITEM.TICODE1 AS A, relatitem.ticode2 B FROM RELATITEM WHERE RELATITEM.ID_RELATNAME = 30 "
    "ORDER BY RELATITEM.ID_RELATITEM', '2000-01-01', '2100-01-01');"
    "INSERT INTO TABLENAME3 (ID_TABLENAME, ID_LOCALIZE, TNSMALLNAME, TNTYPE, ID_RELATNAME, DATEB, DATEE) "
    "  VALUES (22, 101, 'rlOne', 'T', 30, '2000-01-01', '2100-01-01');"
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) VALUES (22, 22, 'One',"
    "  'SELECT RELATITEM.TICODE1 AS A, RELATITEM.ID_RELATITEM AS N FROM RELATITEM', '2000-01-01', '2100-01-01');"
    "INSERT INTO TABLENAME3 (ID_TABLENAME, ID_LOCALIZE, TNSMALLNAME, TNTYPE, ID_RELATNAME, DATEB, DATEE) "
    "  VALUES (23, 101, 'rlBroken', 'T', 30, '2000-01-01', '2100-01-01');"
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) VALUES (23, 23, 'Broken',"
    "  'SELECT X FROM NO_SUCH_TABLE', '2000-01-01', '2100-01-01');";

class DBRelationTest : public SessionDbTest {
 protected:
  void SetUp() override {
    SessionDbTest::SetUp();
    Sql(kSeed);
    user_ = NewUser("en");
    dict_ = std::make_unique<TFQDataBase>(db_.get(), Now());
    services_ = std::make_unique<TErtDbSession>(*user_, *dict_);
    session_ = std::make_unique<TCountingSession>(*services_);
    app_ = std::make_unique<To3Application>();
    relation = To3Object::CreateNamed<To3DBRelation>(*app_, "REL");
    relation->SetSession(session_.get());
    field = To3Object::CreateNamed<To3Field>(*app_, "country");
    field->SetDBRelation("REL");
    field->SetOwnChangeEvent([this](To3Object* object, uint8_t operation) {
      if (object == relation && operation == kO3RelationChanged) ++notified;
    });
  }
  void TearDown() override {
    app_.reset();  // the tree first: its fields and relation refer to the session
    session_.reset();
    services_.reset();
    dict_.reset();
    user_.reset();
    SessionDbTest::TearDown();
  }
  void Codes(const char* c1, const char* c2, const char* c3) {
    relation->SetCode1(c1);
    relation->SetCode2(c2);
    relation->SetCode3(c3);
  }
  using TValues = std::vector<std::string>;
  void RunRulePass(const char* table, bool broken);

  std::unique_ptr<TServerUser> user_;
  std::unique_ptr<TFQDataBase> dict_;
  std::unique_ptr<TErtDbSession> services_;
  std::unique_ptr<TCountingSession> session_;
  std::unique_ptr<To3Application> app_;
  To3DBRelation* relation = nullptr;
  To3Field* field = nullptr;
  int notified = 0;
};

TEST_F(DBRelationTest, AllThreeColumnsSearchByTheTwoKnownCodes) {
  relation->SetTable("rlCntrSt");
  ASSERT_NE(relation->TableObject(), nullptr);
  struct Case {
    const char *c1, *c2, *c3;
    TValues expected;
  } cases[] = {
      {"US", "fmSt", "nil", {"", "a1", "a2"}},  // column 3 of the rows matching both (a null reads "")
      {"US", "nil", "b1", {"other"}},           // column 2
      {"nil", "fmFrSt", "c1", {"FR"}},          // column 1
      {"us", "fmSt", "nil", {}},                // codes compared with letter case
      {"US", "nil", "nil", {}},                 // one known code: no search
      {"nil", "nil", "nil", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.c1) + "/" + c.c2 + "/" + c.c3);
    Codes(c.c1, c.c2, c.c3);
    relation->DoChange(relation, kO3PropertyChanged);
    EXPECT_EQ(relation->ValuesList(), c.expected);
  }
  EXPECT_EQ(notified, 6);  // every refresh tells the related field
  EXPECT_TRUE(session_->log.empty());
}

TEST_F(DBRelationTest, ATableWithTwoColumnsSearchesByTheOtherKnownCode) {
  relation->SetTable("RLTWO");  // found without letter case
  Codes("nil", "fmSt", "nil");  // column 3 missing, code 1 open
  relation->Refresh();
  EXPECT_EQ(relation->ValuesList(), (TValues{"US", "US", "US"}));
  Codes("US", "nil", "nil");  // column 3 missing, code 2 open
  relation->Refresh();
  EXPECT_EQ(relation->ValuesList(), (TValues{"fmSt", "fmSt", "fmSt", "other"}));
  Codes("US", "fmSt", "nil");  // nothing open but the missing column: no search
  relation->Refresh();
  EXPECT_TRUE(relation->ValuesList().empty());
  EXPECT_TRUE(session_->log.empty());
}

TEST_F(DBRelationTest, ATableWithOneColumnLogsAndSearchesNothing) {
  relation->SetTable("rlOne");
  Codes("nil", "US", "nil");
  relation->Refresh();
  EXPECT_TRUE(relation->ValuesList().empty());
  ASSERT_EQ(session_->log.size(), 1u);
  EXPECT_EQ(session_->log[0], "L1 Not enough columns for DBRelation REL | Not enough columns for DBRelation REL");
  EXPECT_EQ(notified, 1);
}

TEST_F(DBRelationTest, WithoutATableTheValuesStayAndTheFieldsAreNotified) {
  relation->SetTable("rlCntrSt");
  Codes("US", "fmSt", "nil");
  relation->Refresh();
  ASSERT_EQ(relation->ValuesList().size(), 3u);
  relation->SetTable("fmNothing");  // unknown
  EXPECT_EQ(relation->TableObject(), nullptr);
  relation->DoChange(relation, kO3PropertyChanged);
  EXPECT_EQ(relation->ValuesList().size(), 3u);
  EXPECT_EQ(notified, 2);
  // Setting the same name again does not look the table up again.
  const int finds = session_->finds;
  relation->SetTable("fmNothing");
  EXPECT_EQ(session_->finds, finds);
  relation->SetTable("rlCntrSt");
  EXPECT_EQ(session_->finds, finds + 1);
}

TEST_F(DBRelationTest, RelationsMadeByClassNameGetTheirSessionLater) {
  auto* other = static_cast<To3DBRelation*>(app_->Adopt(relation->NewInstance()));
  EXPECT_EQ(other->Code1(), "nil");
  EXPECT_EQ(other->Code3(), "nil");
  other->SetTable("rlCntrSt");  // no session yet
  EXPECT_EQ(other->TableObject(), nullptr);
  BindDbRelations(app_.get(), session_.get());
  EXPECT_NE(other->TableObject(), nullptr);
  EXPECT_EQ(other->Session(), session_.get());
  // Written by name, as the rules write them.
  EXPECT_TRUE(other->SetPropertyText("Code1", "US"));
  EXPECT_TRUE(other->SetPropertyText("Code2", "fmSt"));
  other->DoChange(other, kO3PropertyChanged);
  EXPECT_EQ(other->ValuesList(), (TValues{"", "a1", "a2"}));
}

TEST_F(DBRelationTest, DatabaseErrorsReachTheCaller) {
  relation->SetTable("rlBroken");
  ASSERT_NE(relation->TableObject(), nullptr);
  Codes("US", "fmSt", "nil");
  EXPECT_THROW(relation->Refresh(), EKuvoError);
  EXPECT_TRUE(relation->ValuesList().empty());
  EXPECT_EQ(notified, 0);
}

// A rule pass writes code 1 into the relation, whose query fails (or
// works); the pass goes on and computes the other properties.
void DBRelationTest::RunRulePass(const char* table, bool broken) {
  relation->SetTable(table);
  Codes("nil", "fmSt", "nil");
  auto row = Row("code1", "Code1", kErtString);
  TertEngine engine;
  TLogLines lines;
  engine.SetLog(lines.Sink());
  TERTFunctions fn(services_.get(), app_.get());
  fn.SetLog(lines.Sink());
  TertProperty* in = engine.NewProperty("in");
  TertProperty* code1 = engine.NewProperty("REL.code1");
  code1->PropertyName_ = "code1";
  code1->MappingRow = row.get();
  code1->BindTo(relation);
  code1->Operand = TErtSWExpression::MakeReference(in, &fn);
  TertProperty* after = engine.NewProperty("after");
  auto add = std::make_unique<TErtExpression>(kOpAdd);
  add->Set(kErtA, TErtSWExpression::MakeReference(in, &fn));
  add->Set(kErtB, TErtSWExpression::MakeConstant(Variant("!"), &fn));
  add->Functions = &fn;
  after->Operand = TErtSWExpression::MakeNode(std::move(add), &fn);
  Depends(code1, in);
  Depends(after, in);
  in->SetInputValue(Variant("US"));
  engine.RecalculateAfterEvent("Client.OnChange");
  EXPECT_EQ(relation->Code1(), "US");
  EXPECT_EQ(after->Value, Variant("US!"));
  EXPECT_EQ(after->State(), kErtValid);
  EXPECT_EQ(lines.Count("write-back failed"), broken ? 1 : 0);
  EXPECT_EQ(relation->ValuesList(), broken ? TValues{} : (TValues{"", "a1", "a2"}));
  EXPECT_EQ(notified, broken ? 0 : 1);
  engine.DetachFromTree();
}

TEST_F(DBRelationTest, ADatabaseErrorDuringARuleWriteBackDoesNotAbortThePass) { RunRulePass("rlBroken", true); }

TEST_F(DBRelationTest, ARuleWriteBackRefreshesTheValues) { RunRulePass("rlCntrSt", false); }

// The application's relation session reaches every relation a load makes:
// structure XML (a collection's templates included, so the instances a data
// load clones from them query too) and a rule state read back.
class DbRelationSession : public DBRelationTest {
 protected:
  static To3DBRelation* RelationOf(To3Object& root, const char* name) {
    return dynamic_cast<To3DBRelation*>(root.FindByName(name, true));
  }
  // The instance's relation queries the database through the session.
  void ExpectQueries(To3DBRelation* r) {
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->Session(), session_.get());
    r->SetTable("rlCntrSt");
    ASSERT_NE(r->TableObject(), nullptr);
    r->SetCode1("US");
    r->SetCode2("fmSt");
    r->DoChange(r, kO3PropertyChanged);
    EXPECT_EQ(r->ValuesList(), (TValues{"", "a1", "a2"}));
  }
};

TEST_F(DbRelationSession, StructureAndDataLoadsBindTheirRelations) {
  auto form = To3Application::Create();
  form->SetRelationSession(session_.get());
  ASSERT_EQ(form->LoadFromXMLText("<application name=\"app\"><dbrelation name=\"top\"/>"
                                  "<collection name=\"rows\"><collectionitem name=\"row\">"
                                  "<dbrelation name=\"inner\"/></collectionitem></collection></application>",
                                  false),
            "");
  ExpectQueries(RelationOf(*form, "top"));
  auto* rows = dynamic_cast<To3CustomCollection*>(form->FindByName("rows", true));
  ASSERT_NE(rows, nullptr);
  ASSERT_EQ(rows->TemplateCount(), 1);
  To3DBRelation* inTemplate = RelationOf(*rows->GetTemplate(0), "inner");
  ASSERT_NE(inTemplate, nullptr);
  EXPECT_EQ(inTemplate->Session(), session_.get());
  ASSERT_EQ(form->LoadFromXMLText("<app><rows><row/></rows></app>", true), "");
  ASSERT_EQ(rows->ChildCount(), 1);
  ExpectQueries(RelationOf(*rows->GetChild(0), "inner"));
}

TEST_F(DbRelationSession, ARuleStateReadBackBindsItsRelations) {
  InitRuleFileVersion(TRuleFileVersion::FromDouble(2.75));
  std::string bytes;
  {
    auto form = To3Application::Create();
    To3Object::CreateNamed<To3DBRelation>(*form, "saved");
    TERTFactory factory(nullptr, form.get());
    bytes = factory.SaveCompiledFormToBytes();
  }
  auto form = To3Application::Create();
  form->SetRelationSession(session_.get());
  TERTFactory factory(nullptr, form.get());
  ASSERT_TRUE(factory.LoadCompiledFormFromBytes(bytes));
  ExpectQueries(RelationOf(*form, "saved"));
}

}  // namespace
}  // namespace kuvo::test
