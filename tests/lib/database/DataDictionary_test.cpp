// The data dictionary of a session: the catalogue valid on the work date,
// descriptors with queries built from stored statements, relations and the
// DateMaintenance parameter; on the embedded engine with the sample catalogue.
#include "FQDataBase.h"

#include <gtest/gtest.h>

#include "DatabaseError.h"
#include "LocalDataSet.h"
#include "SessionDbTest.h"

namespace kuvo::test {
namespace {

// Each test builds its own dictionaries over the fixture's db_ connection, so a dictionary never
// outlives the connection it reads through.
class DataDictionaryTest : public SessionDbTest {
 protected:
  // The default work date is taken at each call, and the dictionary returned is owned by the
  // caller and reads through db_.
  std::unique_ptr<TFQDataBase> Dictionary(TDateTime workDate = Now()) {
    return std::make_unique<TFQDataBase>(db_.get(), workDate);
  }
  // The message of the error OpenTable raises, "" when none.
  static std::string OpenError(TFQDataBase& dict, const std::string& name) {
    // Any std::exception, not only EDatabaseError, is turned into its message, so the tests
    // compare error texts whatever type was thrown.
    try {
      dict.OpenTable(name);
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }
};

// Open only sets the path, so the failure has to surface in the TFQDataBase constructor rather
// than on a later lookup.
TEST_F(DataDictionaryTest, AConnectionThatCannotOpenIsAnError) {
  auto db = Open(dir_ / "missing.fdb");
  EXPECT_THROW(TFQDataBase(db.get(), Now()), EDatabaseError);
}

TEST_F(DataDictionaryTest, ReadsTheCatalogueValidOnTheWorkDate) {
  // Table 40's statement is valid only from 2001-01-01 to 2002-01-01, so it is absent on today's
  // date and present on any work date inside that range, such as 2001-06-01.
  Sql("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, TNTYPE) VALUES (40, 'fmOld', 'T');"
      "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, FQSELECT, DATEB, DATEE) VALUES "
      "(40, 40, 'SELECT 1 FROM RDB$DATABASE', '2001-01-01', '2002-01-01');");
  auto today = Dictionary();
  EXPECT_EQ(today->CatalogueNames().IndexOf("fmOld"), -1);
  EXPECT_EQ(today->CatalogueNames().Strings(0), "fmCommonLangs");  // in id order
  EXPECT_EQ(today->CatalogueNames().Strings(2), "fmPType");
  auto old = Dictionary(EncodeDate(2001, 6, 1));
  // The lookup is in upper case, so the name list is expected to match whatever the letter case.
  EXPECT_GE(old->CatalogueNames().IndexOf("FMOLD"), 0);
}

TEST_F(DataDictionaryTest, DescriptorsAreFoundWithoutLetterCaseAndFilledFromTheCatalogue) {
  auto dict = Dictionary();
  TFQTable* t = dict->FindTable("ZRTADDRESS");
  ASSERT_NE(t, nullptr);
  // Both spellings return the same pointer, so descriptors are kept one per table and are not
  // rebuilt for each lookup.
  EXPECT_EQ(dict->FindTable("zrtAddress"), t);
  EXPECT_EQ(t->ID_TABLENAME, 2);
  EXPECT_EQ(t->ID_LOCALIZE, 101);
  EXPECT_EQ(t->TNNAME, "Countries");
  EXPECT_EQ(t->TNPRGNAME, "zrtAddress");
  EXPECT_EQ(t->TNCODE, "zrtAddre");  // at most 8 characters
  EXPECT_EQ(t->TNTYPE, 'T');
  EXPECT_EQ(t->TNMAINTENANCE, 'N');
  EXPECT_TRUE(t->TNMULTILANG);
  EXPECT_FALSE(t->TNINTEGERCODE);
  // FindTable fills the descriptor from the catalogue without opening it, so there is no query
  // until OpenTable builds one.
  EXPECT_FALSE(t->Opened());
  EXPECT_EQ(t->Query(), nullptr);
  EXPECT_EQ(dict->FindTable("fmNothing"), nullptr);
}

TEST_F(DataDictionaryTest, OpenTableErrors) {
  // Table 50 is in the catalogue, but its only statement row has ID_FQ -1, which the dictionary
  // does not take as the table's statement.
  Sql("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, TNTYPE) VALUES (50, 'fmNoStatement', 'T');"
      "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, FQSELECT, DATEB, DATEE) VALUES "
      "(-1, 50, 'SELECT 1 FROM RDB$DATABASE', '2000-01-01', '2100-01-01');");
  auto dict = Dictionary();
  // A name of blanks only counts as empty.
  EXPECT_EQ(OpenError(*dict, "  "), "Table name is empty");
  EXPECT_EQ(OpenError(*dict, "fmNothing"), "Table fmNothing not found");
  EXPECT_EQ(OpenError(*dict, "fmNoStatement"), "Can't find SQL statement for table ID = 50");
  EXPECT_NE(ExtendedLog().find("An error occured in TFQDataBase.OpenTable. Message: Can't find SQL statement"),
            std::string::npos);
  // A failed open leaves the descriptor unopened, so a later OpenTable can try again.
  EXPECT_FALSE(dict->FindTable("fmNoStatement")->Opened());
}

TEST_F(DataDictionaryTest, ANameThatLostItsRowIsRememberedAsUnknown) {
  auto dict = Dictionary();
  // The statement row is deleted after the dictionary was built, so the first lookup of fmChSt
  // misses.
  Sql("DELETE FROM QUERYSTATEMENT WHERE ID_TABLENAME = 11;");
  EXPECT_EQ(dict->FindTable("fmChSt"), nullptr);
  Sql("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, FQSELECT, DATEB, DATEE) VALUES "
      "(11, 11, 'SELECT 1 FROM RDB$DATABASE', '2000-01-01', '2100-01-01');");
  EXPECT_EQ(dict->FindTable("fmChSt"), nullptr);  // not searched again
  // Only the missed name is remembered, and other names are still looked up in the catalogue.
  EXPECT_NE(dict->FindTable("fmCaSt"), nullptr);
}

TEST_F(DataDictionaryTest, OpenTableBuildsTheQueryAndReadsTheRelations) {
  // Relation 31 links table 2 (zrtAddress) to table 7; the expectations below show it yields
  // related id 7 with relation id 0 and the name "error".
  Sql("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, TNTYPE, ID_TABLENAME1, ID_TABLENAME2, DATEB, DATEE) "
      "VALUES (31, 'rDangling', 'R', 2, 7, '2000-01-01', '2100-01-01');");
  auto dict = Dictionary();
  TFQTable* t = dict->OpenTable("zrtAddress");
  ASSERT_NE(t->Query(), nullptr);
  EXPECT_TRUE(t->Opened());
  EXPECT_TRUE(t->Query()->Active());
  EXPECT_EQ(t->Query()->FieldByName("NAME").AsString(), "Austria");
  // RelatedTableIDs, RelationTableIDs and RelationTableNames run in parallel: entry i pairs a
  // related table with the relation that links it.
  EXPECT_EQ(t->RelatedTableIDs, (std::vector<int32_t>{4, 7}));
  EXPECT_EQ(t->RelationTableIDs, (std::vector<int32_t>{20, 0}));  // 31 names no table
  ASSERT_EQ(t->RelationTableNames.Count(), 2);
  EXPECT_EQ(t->RelationTableNames.Strings(0), "Countries and their states");
  EXPECT_EQ(t->RelationTableNames.Strings(1), "error");
  EXPECT_EQ(t->LastRelatedTableID, 7);

  TFQTable* none = dict->OpenTable("fmPType");
  EXPECT_TRUE(none->RelatedTableIDs.empty());
  // A table without relations leaves the lists empty and LastRelatedTableID at 0.
  EXPECT_EQ(none->LastRelatedTableID, 0);
}

TEST_F(DataDictionaryTest, ALaterOpenRequeriesTheBaseTextWithTheWorkDate) {
  // The REFLIST row is valid only in 2090, so today it is hidden and the query counts 3 records.
  Sql("INSERT INTO REFLIST (LISTNAME, CODE, NAME, SORTNO, DATEB, DATEE) "
      "VALUES ('zrtAddress', 'XX', 'Future land', 9, '2090-01-01', '2091-01-01');");
  auto dict = Dictionary();
  TFQTable* t = dict->OpenTable("zrtAddress");
  TFullQuery* q = t->Query();
  EXPECT_EQ(q->CountRecords(), 3);
  q->BeginSearch(true);
  q->FieldByName("CODE").SetAsString("DE");
  q->ApplySearch();
  EXPECT_EQ(q->CountRecords(), 1);

  // On reopening after a new work date, the same descriptor comes back with its search cleared,
  // its text reset to the base select, DateMaintenance set to the new date, and the 2090 row
  // counted as the fourth record.
  dict->SetWorkDate(EncodeDate(2090, 6, 1));
  EXPECT_EQ(dict->OpenTable("zrtAddress"), t);
  EXPECT_EQ(q->SearchState(), 0);
  EXPECT_EQ(q->SQLText(), q->SelectSQL());
  EXPECT_EQ(q->ParamByName("DateMaintenance").AsDateTime(), EncodeDate(2090, 6, 1));
  EXPECT_EQ(q->CountRecords(), 4);
}

}  // namespace
}  // namespace kuvo::test
