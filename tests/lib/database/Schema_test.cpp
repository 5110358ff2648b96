// The schema of db/schema.sql, loaded by scripts/create-db.sh into a fresh
// dialect-1 database: every object the program names, and the program's own
// statements prepared against it.
#include <gtest/gtest.h>

#include "DbTestSupport.h"
#include "LocalDataSet.h"
#include "LocalQuery.h"

namespace kuvo::test {
namespace {

using SchemaTest = DbTest;

// IsqlValues returns the values of all four statements in sequence: the dialect, then the user
// relations, generators and procedures, each in name order. RDB$SYSTEM_FLAG = 0 leaves out the
// engine's own objects, and TRIM removes the padding of the fixed-width name columns.
TEST_F(SchemaTest, EveryTableGeneratorAndProcedureExistsInADialectOneDatabase) {
  std::vector<std::string> expected = {"1"};  // the SQL dialect
  // The comparison is exact, so a missing object or an extra one both fail. A new table must go in
  // its alphabetical place, because the query sorts by name.
  for (const char* table :
       {"BACKUP", "CONTACT", "CREGINFO", "DIRECTORY", "EUSERS", "FAT", "FDETAIL", "FEE", "FORMS",
        "FULLQUERYSTR", "JOURNAL", "LOCALIZE", "LOCKINFO", "PATAPPL", "QUERYSTATEMENT", "REFLIST",
        "RELATITEM", "TABLECOLUMN", "TABLENAME3", "UINHERIT", "UPERM", "UPROFILE"})
    expected.push_back(table);
  // Generators come before procedures here because their statement runs first, not because of the
  // alphabet.
  for (const char* other : {"GEN_CONTACT", "GEN_FORMS", "GEN_PATAPPL", "GEN_UPROFILE",
                            "PROC_SETLOCKINFO", "U_P_GROUPS_PARENT"})
    expected.push_back(other);
  EXPECT_EQ(IsqlValues(path_,
                       "SELECT MON$SQL_DIALECT FROM MON$DATABASE;"
                       "SELECT TRIM(RDB$RELATION_NAME) FROM RDB$RELATIONS "
                       "WHERE RDB$SYSTEM_FLAG = 0 ORDER BY 1;"
                       "SELECT TRIM(RDB$GENERATOR_NAME) FROM RDB$GENERATORS "
                       "WHERE RDB$SYSTEM_FLAG = 0 ORDER BY 1;"
                       "SELECT TRIM(RDB$PROCEDURE_NAME) FROM RDB$PROCEDURES "
                       "WHERE RDB$SYSTEM_FLAG = 0 ORDER BY 1;"),
            expected);
}

// The statements of every subsystem, as the program sends them (spliced
// values filled in). Preparing one checks every table and column it names.
const char* const kProgramStatements[] = {
    "SELECT UDISABLED FROM EUSERS WHERE UID = 0 ",
    "SELECT * FROM eusers WHERE uid = :uid",
    "SELECT FIRST(1) org.UID FROM eusers users  JOIN eusers org ON org.uid = users.uidparent  WHERE users.uid = :uid",
    "SELECT fld.uname as foldername, fld.uidparent FROM eusers fld WHERE fld.uid = :uid",
    "SELECT u.uidp FROM uinherit u  JOIN eusers s ON u.uidp = s.uid  WHERE u.uid = 100  AND s.utype = 20",
    " SELECT DISTINCT u.uname, u.uid, u.uidparent  FROM uinherit p  LEFT JOIN uinherit r ON p.uid = r.uidp  LEFT JOIN eusers u ON u.uid = r.uid  WHERE   p.uidp in ( 10,1)   AND u.utype = 22 ORDER BY u.uidparent, u.uname ",
    "SELECT id_group, id_parent FROM u_p_groups_parent(10)",
    "SELECT UID, UIDParent, UName FROM EUsers WHERE (UType = 6) AND (UID>50010 OR UID<50000) AND UID IN (SELECT U.UID FROM UPerm U, EUsers E WHERE U.UID_OBJ = 209 AND U.UID_OWNER = E.UID AND E.UIDParent = 1) ORDER BY UIDPARENT, UName",
    " INSERT INTO Journal(UID, ID_LOCALIZE, JNDESCRIPTION, JNTYPE)  VALUES(:UID, :ID_LOCALIZE, :JNDESCRIPTION, :JNTYPE) ",
    "SELECT LicNo, InstTimeStmp, ApplSeqNo, RefNo, AppStatus, FormAppl FROM PatAppl\r\nWHERE ApplSeqNo=1",
    "INSERT INTO PatAppl(LicNo, InstTimeStmp, ApplSeqNo, RefNo, AppStatus, FormAppl)\r\nVALUES(:LicNo, :InstTimeStmp, :ApplSeqNo, :RefNo, :AppStatus, :FormAppl)",
    "UPDATE PatAppl SET RefNo=:RefNo, LicNo=:LicNo,\r\n    AppStatus=:AppStatus, FormAppl=:FormAppl WHERE ApplSeqNo=:ApplSeqNo",
    "DELETE FROM PatAppl WHERE ApplSeqNo=:ApplSeqNo",
    "SELECT AppStatus, RefNo FROM PatAppl WHERE ApplSeqNo=:FSeqNo",
    "SELECT *   FROM PatAppl  JOIN Forms ON Forms.ApplSeqNo = PatAppl.ApplSeqNo  WHERE    (CryptoHex = :CryptoHex) and PatAppl.AppStatus = 'V'",
    "SELECT * FROM DIRECTORY WHERE FORMID=:ApplSeqNo",
    "DELETE FROM PatAppl WHERE (ApplSeqNo=:ApplSeqNo) AND (AppStatus=:AppStatus)",
    "SELECT p.AppStatus FROM PatAppl p JOIN Forms f ON f.ApplSeqNo=p.ApplSeqNo \r\nWHERE (FormID=:FormID)",
    "SELECT p.AppStatus, f.AttachCount FROM PatAppl p, Forms f \r\nWHERE (f.ApplSeqNo=p.ApplSeqNo) AND (FormID=:FormID)",
    "SELECT f.*, p.*, l.lo_name, u.ufirstname, u.ulastname  FROM forms f JOIN patappl p ON p.applseqno = f.applseqno  JOIN localize l ON l.id_parent = p.formappl AND f.formtyp = l.formtyp LEFT JOIN eusers u ON u.uid = f.uid  WHERE f.formid = :id",
    "SELECT p.refno, f.folderid, f.retry, f.lastsaved, f.fillang, p.appstatus FROM forms f JOIN patappl p ON p.applseqno = f.applseqno",
    "INSERT INTO Forms (FormID, ApplSeqNo, FormTyp, UID, PersNamLegal, PersNamQual, ApplRecNo, CodePage, Sender, FilLang, LastSaved, FolderID, FormValid, RedValidCount, YellowValidCount, GreenValidCount, AttachCount, Description, CryptoHex, CreateDate) VALUES (:FormID, :ApplSeqNo, :FormTyp, :UID, :PersNamLegal, :PersNamQual, :ApplRecNo, :CodePage, :Sender, :FilLang, :LastSaved, :FolderID, :FormValid, :RedValidCount, :YellowValidCount, :GreenValidCount, :AttachCount, :Description, :CryptoHex, :CreateDate)",
    "DELETE FROM Forms WHERE FormID=:FormID",
    "SELECT ApplSeqNo, LastSaved, Description, FilLang FROM Forms WHERE FormID=:FFormID",
    "SELECT MAX(FileID) FROM Directory WHERE FormID =:FormID",
    "INSERT INTO Directory (FormID, FileID, FileName, FileDate, FileSize, FileCountCluster, FileType) values(:FormID, :FileID, :FileName, :FileDate, :FileSize, :FileCountCluster, :FileType)",
    "SELECT FileName, FileSize FROM Directory WHERE FormID =:FormID AND FileID =:FileID",
    "SELECT FileID FROM Directory WHERE FormID =:FormID",
    "DELETE FROM Directory WHERE FormID =:FormID AND FileID =:FileID",
    "INSERT INTO FAT (FormID, FileID, ClusterNo, ClusterData)VALUES(:FormID,:FileID,:ClusterNo,:ClusterData)",
    "SELECT ClusterData, ClusterNo from FAT where FormID =:FormID AND FileID =:FileID ORDER BY ClusterNo",
    "DELETE FROM FAT WHERE FormID =:FormID AND FileID =:FileID",
    "SELECT * FROM uprofile WHERE upid IS NULL",
    "SELECT FORMID FROM BACKUP",
    "SELECT FEEAPP FROM LOCALIZE\r\nWHERE LO_TYPE = '1' AND FORMTYP = :FormTyp AND ID_PARENT = :Id_Parent",
    "SELECT Max(FDate) as FDate FROM Fee\r\nWHERE FApp=:FApp AND FStruct=:FStruct\r\nAND FDate<=:FDate",
    "SELECT * FROM FDetail WHERE FCurr=:FCurr AND FSched_ID IN (\r\nSELECT FSched_ID FROM Fee WHERE\r\nFApp=:FApp AND FDate=:FDate AND FStruct=:FStruct)",
    "SELECT Count(C.CPERS_ID) FROM Contact C \r\nWHERE CNamTyp = 1 ",
    "SELECT CPers_ID, CNamTyp, CNamLegl, CNamQual, \r\nUpper(CNamLegl), Upper(CNamQual), C.* FROM Contact C\r\nWHERE CNamTyp = 1 \r\nORDER BY 2, 5, 3, 6, 4 ",
    "SELECT * FROM Contact C \r\nJOIN EUSERS users ON users.uid = c.uzrtid AND users.uidparent = :ORGID \r\nWHERE C.CNamLegl = 'O''Brien'",
    "SELECT CPers_ID, CNamTyp, CNamLegl, CNamQual, CNameMiddle, CNamPref, CCountry, CRegion, \r\n CKeyWord, CStreetDtls, CCity, CPCode, JNamLast, JNamFirst, JAddrAtt, JAddrStr, JAddrCity, \r\n CNatio, CResid, CCountryInc, CStateInc, CPhoNo, CFaxNo, CEMail, CRegCount, CAdd3, CNATIONALDATA \r\n, UZRTID \r\nFROM Contact ",
    "INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CNamQual, CNameMiddle, CNamPref, CCountry, CRegion, \r\n CKeyWord, CStreetDtls, CCity, CPCode, JNamLast, JNamFirst, JAddrAtt, JAddrStr, JAddrCity, \r\n CNatio, CResid, CCountryInc, CStateInc, CPhoNo, CFaxNo, CEMail, CRegCount, CAdd3, CNATIONALDATA \r\n, UZRTID \r\n) VALUES (:CPers_ID, :CNamTyp, :CNamLegl, :CNamQual, :CNameMiddle, :CNamPref, :CCountry, :CRegion, \r\n :CKeyWord, :CStreetDtls, :CCity, :CPCode, :JNamLast, :JNamFirst, :JAddrAtt, :JAddrStr, :JAddrCity, \r\n :CNatio, :CResid, :CCountryInc, :CStateInc, :CPhoNo, :CFaxNo, :CEMail, :CRegCount, :CAdd3, :CNATIONALDATA \r\n, :UZRTID \r\n)",
    "UPDATE Contact SET CNamTyp = :CNamTyp, CNamLegl = :CNamLegl, CNamQual = :CNamQual, CNameMiddle = :CNameMiddle, \r\n CNamPref = :CNamPref, CCountry = :CCountry, CRegion = :CRegion, CKeyWord = :CKeyWord, \r\n CStreetDtls = :CStreetDtls, CCity = :CCity, CPCode = :CPCode, JNamLast = :JNamLast, \r\n JNamFirst = :JNamFirst, JAddrAtt = :JAddrAtt, JAddrStr = :JAddrStr, JAddrCity = :JAddrCity, \r\n CNatio = :CNatio, CResid = :CResid, CCountryInc =:CCountryInc, CStateInc =:CStateInc, \r\n CPhoNo = :CPhoNo, CFaxNo = :CFaxNo, CEMail = :CEMail, CRegCount=:CRegCount, CAdd3 = :CAdd3 , CNATIONALDATA = :CNATIONALDATA\r\n, UZRTID = :UZRTID \r\nWHERE CPers_ID = :CPers_ID ",
    "DELETE FROM Contact WHERE CPers_ID = 4",
    "SELECT * FROM CRegInfo \r\nWHERE CPers_ID = 4 \r\nORDER BY CRegNo_ID",
    "INSERT INTO CREGINFO (CPERS_ID, CREGNO_ID, CROUTE, CROLE, CREGNO) \r\nVALUES (:CPERS_ID, :CREGNO_ID, :CROUTE, :CROLE, :CREGNO ) ",
    "DELETE FROM CRegInfo WHERE CPers_ID = 4",
    " SELECT tn.id_tablename, tn.id_localize, qs.tnlargename as tnname,   tn.tnsmallname as tnprgname, tn.tnsmallname as tncode,   tn.tntype, qs.tnmaintenance, qs.tnintegercode, qs.tnmultilang, qs.tnedit, qs.id_fq,   tn.id_relatname, tn.tnsmallname, qs.tnlargename, qs.tnviewdata, qs.dateb, qs.datee  FROM tablename3 tn  JOIN querystatement qs ON qs.id_tablename = tn.id_tablename  WHERE (qs.dateb <= :workdate AND qs.datee > :work_date) AND tn.id_tablename <> -1  ORDER BY tn.id_tablename",
    " SELECT tn.id_tablename as id_relatname, tn.id_tablename1,  tn.id_tablename2, /*0 as rn_count, */ tn.dateb, tn.datee  FROM tablename3 tn  WHERE tn.tntype = 'R' AND tn.dateb <= :workdate AND tn.datee > :workdate  ORDER BY id_tablename",
    "SELECT q.id_fq, q.id_tablename, q.fqselect,  q.fqupdate, q.fqinsert, q.fqdelete, q.dateb, q.datee  FROM querystatement q  WHERE q.dateb <= :workdate AND q.datee > :workdate AND q.id_fq <> -1  ORDER BY q.id_tablename ",
    "SELECT ID_FQ, FQSKIND, ID_FQSTR, FQSTRING FROM FULLQUERYSTR\r\nORDER BY ID_FQ, FQSKIND, ID_FQSTR",
    "SELECT id_tablename, id_column, tcname, tcrealtable, tcrealcolumn, tcsmalllabel, tcsmallwidth, tclargelabel, tclargewidth, tcvisible, tcreadonly, tctypecontrol, tcsqldatatype, tcprimkey, tclargetop, tclargeleft, tclargeheight, tcreferfield, tcreferindex , id_tablename2, tcname2, tcnamekey, tcunique, tcmultilang FROM tablecolumn  WHERE dateb <= :workdate AND datee > :workdate ",
    "SELECT RELATITEM.TICODE1, RELATITEM.TICODE2, RELATITEM.TICODE3 FROM RELATITEM",
    "SELECT li_attr FROM lockinfo  WHERE id_lockinfo = :LockID AND li_name = :LockName",
    "DELETE FROM lockinfo WHERE id_lockinfo = :LockID AND li_name = :LockName",
    "SELECT LOCKED FROM PROC_SETLOCKINFO(:LockID, :LockName, :Attr, :Owner)",
    "SELECT GEN_ID(GEN_PatAppl,1) FROM rdb$database",
    "SELECT GEN_ID(GEN_Forms,1) FROM rdb$database",
    "SELECT GEN_ID(GEN_Contact,1) FROM rdb$database",
    "SELECT GEN_ID(GEN_uprofile,1) FROM rdb$database",
};

// Preparing compiles a statement without running it, so the INSERT, UPDATE and DELETE statements
// touch no rows. The writing transaction is opened and rolled back around all of them all the
// same.
TEST_F(SchemaTest, TheProgramsStatementsPrepareAgainstTheSchema) {
  db_->StartEdit();
  for (const char* sql : kProgramStatements) {
    SCOPED_TRACE(sql);
    // A fresh query per statement keeps a failed prepare from leaving state behind for the next
    // one.
    auto q = db_->NewLocalQuery();
    q->SetSQLText(sql);
    // EXPECT_NO_THROW lets the loop go on after a failure, and the trace names the statement, so
    // one run lists every statement the schema does not serve.
    EXPECT_NO_THROW(q->Prepare());
  }
  db_->RollbackEdit();
}

// U_P_GROUPS_PARENT follows UINHERIT from UID to UIDP, level by level.
TEST_F(SchemaTest, GroupParentsAreFoundThroughEveryLevelAndACycleEnds) {
  // The lambda reopens the procedure on each call, so it sees the rows inserted since the last
  // call.
  auto parents = [this] {
    auto q = db_->NewLocalQuery();
    q->SetSQLText("SELECT ID_PARENT FROM U_P_GROUPS_PARENT(10) ORDER BY 1");
    q->Open();
    std::vector<int> ids;
    for (; !q->Eof(); q->Next()) ids.push_back(q->Fields(0).AsInteger());
    return ids;
  };
  // The chain 10 to 11 to 12 gives both ancestors, the direct parent and the one two levels up.
  ASSERT_TRUE(db_->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (10, 11)"));
  ASSERT_TRUE(db_->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (11, 12)"));
  EXPECT_EQ(parents(), (std::vector<int>{11, 12}));
  // Linking 12 back to 10 closes a cycle. The procedure still ends and returns exactly 32 rows,
  // and the test pins that number.
  ASSERT_TRUE(db_->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (12, 10)"));
  EXPECT_EQ(parents().size(), 32u);
}

// The select stored for fmCommonLangs in QUERYSTATEMENT is read out and run as it stands, so the
// sample data must hold a statement that prepares against the schema, names its parameter
// DateMaintenance and returns a Code column.
TEST_F(SchemaTest, SampleDataServesTheDictionaryStatements) {
  auto q = db_->NewLocalQuery();
  q->SetSQLText(
      "SELECT q.fqselect FROM querystatement q JOIN tablename3 tn ON tn.id_tablename = "
      "q.id_tablename WHERE tn.tnsmallname = 'fmCommonLangs'");
  q->Open();
  // ASSERT stops the test here if the sample data has no statement for the list, because the next
  // steps would read a field of an empty result.
  ASSERT_FALSE(q->Eof());
  auto list = db_->NewLocalQuery();
  list->SetSQLText(q->Fields(0).AsString());
  // A work date inside the validity ranges of the sample rows; an earlier or later date would
  // return a different list or none at all.
  list->ParamByName("DateMaintenance").SetAsDateTime(45000);  // 2023
  list->Open();
  std::vector<std::string> codes;
  // FieldByName("Code") only works if the stored select has a column of that name.
  for (; !list->Eof(); list->Next()) codes.push_back(list->FieldByName("Code").AsString());
  // The three codes come in the order the stored statement returns them, so that order is part of
  // the check.
  EXPECT_EQ(codes, (std::vector<std::string>{"de", "en", "fr"}));
}

}  // namespace
}  // namespace kuvo::test
