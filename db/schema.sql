/*
 * The database of the filing editor: every table, generator and stored
 * procedure the server uses. SQL dialect 1, default character set NONE (texts
 * pass unchanged; the server stores UTF-8).
 *
 * DDL only. Run on a freshly created dialect-1 database:
 *   isql-fb -q -b -i db/schema.sql <database>
 * scripts/create-db.sh creates the database and runs this file.
 *
 * Conventions:
 * - Identifiers are never quoted; the program spells them in varying letter
 *   case.
 * - Dates are TIMESTAMP, the type that dialect 1 calls DATE: a date and a
 *   time of day (written as TIMESTAMP to spare isql its renaming warning).
 * - No foreign keys: the program deletes applications without their forms
 *   and keeps rows for ids that may be absent elsewhere (user -1000, the
 *   reserved folders 50000-50010), which references would refuse.
 * - Keys are declared where the program's statements imply them; the program
 *   draws new keys from the generators GEN_<table>.
 */
SET SQL DIALECT 1;
SET AUTODDL ON;

/* ---- record locks ------------------------------------------------------ */

/* One row per locked object and name space ("FORMS": the form id). The lock
   text is "OpType=<n>", CR LF, then the caller's data (several lines, of any
   length: a text blob). LI_OWNER names the holder that took the lock (see
   db/README.md); LI_ATTACHMENT and LI_USER are the holder's database
   attachment (CURRENT_CONNECTION; a double because dialect 1 has no 64-bit
   integer) and database user, LI_SINCE when it took the lock. Only
   PROC_SETLOCKINFO adds or replaces rows; a store of the holder sets
   LI_ATTACHMENT of its own row again, inside the store's transaction. */
CREATE TABLE LOCKINFO (
  ID_LOCKINFO   INTEGER NOT NULL,
  LI_NAME       VARCHAR(31) NOT NULL,
  LI_ATTR       BLOB SUB_TYPE TEXT SEGMENT SIZE 4096,
  LI_OWNER      VARCHAR(255),
  LI_ATTACHMENT DOUBLE PRECISION,
  LI_USER       VARCHAR(63),
  LI_SINCE      TIMESTAMP,
  CONSTRAINT PK_LOCKINFO PRIMARY KEY (ID_LOCKINFO, LI_NAME)
);

/* ---- users, groups, folders -------------------------------------------- */

/* Users, groups (UTYPE 20), users listed through groups (22), organisations
   and folders (6). The row UID 0 holds the login switch: logins are enabled
   while its UDISABLED reads 0. */
CREATE TABLE EUSERS (
  UID           INTEGER NOT NULL,
  UIDPARENT     INTEGER,
  UTYPE         INTEGER,
  UNAME         VARCHAR(100),
  UFIRSTNAME    VARCHAR(60),
  ULASTNAME     VARCHAR(60),
  UDISABLED     INTEGER DEFAULT 0,
  CONSTRAINT PK_EUSERS PRIMARY KEY (UID)
);
CREATE INDEX IX_EUSERS_PARENT ON EUSERS (UIDPARENT);

/* Membership: UID is a member of the group UIDP. */
CREATE TABLE UINHERIT (
  UID           INTEGER NOT NULL,
  UIDP          INTEGER NOT NULL,
  CONSTRAINT PK_UINHERIT PRIMARY KEY (UID, UIDP)
);
CREATE INDEX IX_UINHERIT_UIDP ON UINHERIT (UIDP);

/* Permissions: UID_OWNER may use the object UID of kind UID_OBJ (209 for
   folders). */
CREATE TABLE UPERM (
  UID           INTEGER NOT NULL,
  UID_OBJ       INTEGER NOT NULL,
  UID_OWNER     INTEGER NOT NULL,
  CONSTRAINT PK_UPERM PRIMARY KEY (UID, UID_OBJ, UID_OWNER)
);

/* One row per login (JNTYPE 0) or logout (1). JNDATE is filled by the
   database; the program does not name it. */
CREATE TABLE JOURNAL (
  UID           INTEGER,
  ID_LOCALIZE   INTEGER,
  JNDESCRIPTION VARCHAR(1000),
  JNTYPE        INTEGER,
  JNDATE        TIMESTAMP DEFAULT 'NOW'
);

/* ---- applications and their forms -------------------------------------- */

/* One row per application. APPSTATUS: F draft, T template, S signed or
   sent, R ready to send, C sent / opened with -sb, V imported, 0 never
   saved. */
CREATE TABLE PATAPPL (
  APPLSEQNO     INTEGER NOT NULL,
  LICNO         VARCHAR(60),
  INSTTIMESTMP  TIMESTAMP,
  REFNO         VARCHAR(255),
  APPSTATUS     CHAR(1),
  FORMAPPL      INTEGER,
  CONSTRAINT PK_PATAPPL PRIMARY KEY (APPLSEQNO)
);

/* One row per form of an application. PERSNAMQUAL, APPLRECNO and CODEPAGE
   are bound by the program's statements but never given a value. RETRY is
   read by the form list. SAVEDFROM is the LASTSAVED of the version the
   saving session opened: a session whose save got no answer tells from it
   whether that save was stored before another session's replaced it. */
CREATE TABLE FORMS (
  FORMID            INTEGER NOT NULL,
  APPLSEQNO         INTEGER,
  FORMTYP           INTEGER,
  UID               INTEGER,
  PERSNAMLEGAL      VARCHAR(255),
  PERSNAMQUAL       VARCHAR(255),
  APPLRECNO         VARCHAR(60),
  CODEPAGE          INTEGER,
  SENDER            VARCHAR(60),
  FILLANG           VARCHAR(10),
  LASTSAVED         TIMESTAMP,
  FOLDERID          INTEGER,
  FORMVALID         INTEGER,
  REDVALIDCOUNT     INTEGER,
  YELLOWVALIDCOUNT  INTEGER,
  GREENVALIDCOUNT   INTEGER,
  ATTACHCOUNT       INTEGER,
  DESCRIPTION       VARCHAR(1000),
  CRYPTOHEX         VARCHAR(40),
  CREATEDATE        TIMESTAMP,
  RETRY             INTEGER,
  SAVEDFROM         TIMESTAMP,
  CONSTRAINT PK_FORMS PRIMARY KEY (FORMID)
);
CREATE INDEX IX_FORMS_APPLSEQNO ON FORMS (APPLSEQNO);
CREATE INDEX IX_FORMS_CRYPTOHEX ON FORMS (CRYPTOHEX);

/* Files stored with a form: FILEID counts from 0 within the form. FILETYPE
   1001 package, 1002 internal XML, 1003 back-office XML. */
CREATE TABLE DIRECTORY (
  FORMID            INTEGER NOT NULL,
  FILEID            INTEGER NOT NULL,
  FILENAME          VARCHAR(255),
  FILEDATE          TIMESTAMP,
  FILESIZE          INTEGER,
  FILECOUNTCLUSTER  INTEGER,
  FILETYPE          INTEGER,
  CONSTRAINT PK_DIRECTORY PRIMARY KEY (FORMID, FILEID)
);

/* The clusters of a stored file, CLUSTERNO from 0 in file order. */
CREATE TABLE FAT (
  FORMID        INTEGER NOT NULL,
  FILEID        INTEGER NOT NULL,
  CLUSTERNO     INTEGER NOT NULL,
  CLUSTERDATA   BLOB SUB_TYPE 0 SEGMENT SIZE 4096,
  CONSTRAINT PK_FAT PRIMARY KEY (FORMID, FILEID, CLUSTERNO)
);

/* The table the form-record dump fills with the form id it dumps. */
CREATE TABLE BACKUP (
  FORMID        INTEGER NOT NULL
);

/* ---- per-user settings --------------------------------------------------- */

/* One entry per (UID, UPTYPE, UPNAME), names compared exactly; UPTYPE 102 is
   an INI text. The program writes entries with UPDATE OR INSERT MATCHING
   (UID, UPTYPE, UPNAME), so two writers of one entry never make two rows;
   the unique key refuses a second row written any other way. */
CREATE TABLE UPROFILE (
  UPID          INTEGER NOT NULL,
  UID           INTEGER,
  UPTYPE        INTEGER,
  UPNAME        VARCHAR(255),
  UPEXT         VARCHAR(20),
  UPDATA        BLOB SUB_TYPE 0 SEGMENT SIZE 4096,
  CONSTRAINT PK_UPROFILE PRIMARY KEY (UPID),
  CONSTRAINT UQ_UPROFILE_ENTRY UNIQUE (UID, UPTYPE, UPNAME)
);

/* ---- forms, fees ----------------------------------------------------------- */

/* The procedures of a form type (LO_TYPE '1': the fee application code). */
CREATE TABLE LOCALIZE (
  ID_LOCALIZE   INTEGER NOT NULL,
  ID_PARENT     INTEGER,
  FORMTYP       INTEGER,
  LO_TYPE       VARCHAR(10),
  LO_NAME       VARCHAR(255),
  FEEAPP        VARCHAR(60),
  CONSTRAINT PK_LOCALIZE PRIMARY KEY (ID_LOCALIZE)
);
CREATE INDEX IX_LOCALIZE_PARENT ON LOCALIZE (ID_PARENT, FORMTYP);

/* Fee schedules: one per application code, fee structure and date. */
CREATE TABLE FEE (
  FSCHED_ID     INTEGER NOT NULL,
  FAPP          VARCHAR(60),
  FDATE         TIMESTAMP,
  FSTRUCT       VARCHAR(10),
  CONSTRAINT PK_FEE PRIMARY KEY (FSCHED_ID)
);
CREATE INDEX IX_FEE_APP ON FEE (FAPP, FSTRUCT, FDATE);

/* The amounts of a schedule by fee code and currency. */
CREATE TABLE FDETAIL (
  FSCHED_ID     INTEGER NOT NULL,
  FSEQNO        VARCHAR(20) NOT NULL,
  FCURR         VARCHAR(10) NOT NULL,
  FSUM          DOUBLE PRECISION,
  CONSTRAINT PK_FDETAIL PRIMARY KEY (FSCHED_ID, FSEQNO, FCURR)
);

/* ---- address book ---------------------------------------------------------- */

/* Persons: CNAMTYP 1 legal, 2 natural. The country columns are fixed-length
   and read trimmed. */
CREATE TABLE CONTACT (
  CPERS_ID      INTEGER NOT NULL,
  CNAMTYP       INTEGER,
  CNAMLEGL      VARCHAR(255),
  CNAMQUAL      VARCHAR(255),
  CNAMPREF      VARCHAR(100),
  CNAMEMIDDLE   VARCHAR(255),
  JNAMLAST      VARCHAR(255),
  JNAMFIRST     VARCHAR(255),
  CKEYWORD      VARCHAR(255),
  CSTREETDTLS   VARCHAR(1000),
  CADD3         VARCHAR(255),
  CPCODE        VARCHAR(40),
  CCITY         VARCHAR(100),
  CCOUNTRY      CHAR(3),
  CREGION       VARCHAR(100),
  CCOUNTRYINC   CHAR(3),
  CSTATEINC     VARCHAR(100),
  CPHONO        VARCHAR(60),
  CFAXNO        VARCHAR(60),
  CEMAIL        VARCHAR(255),
  CNATIO        CHAR(3),
  CRESID        CHAR(3),
  JADDRSTR      VARCHAR(255),
  JADDRATT      VARCHAR(255),
  JADDRCITY     VARCHAR(255),
  CREGCOUNT     INTEGER,
  CNATIONALDATA BLOB SUB_TYPE 1 SEGMENT SIZE 4096,
  UZRTID        INTEGER,
  CONSTRAINT PK_CONTACT PRIMARY KEY (CPERS_ID)
);
CREATE INDEX IX_CONTACT_NAME ON CONTACT (CNAMLEGL);

/* Registrations of a person, CREGNO_ID the 0-based line. */
CREATE TABLE CREGINFO (
  CPERS_ID      INTEGER NOT NULL,
  CREGNO_ID     INTEGER NOT NULL,
  CROUTE        INTEGER,
  CROLE         INTEGER,
  CREGNO        VARCHAR(100),
  CONSTRAINT PK_CREGINFO PRIMARY KEY (CPERS_ID, CREGNO_ID)
);

/* ---- data dictionary ------------------------------------------------------- */

/* Reference tables by program name (TNSMALLNAME); TNTYPE 'R' rows are
   relations of ID_TABLENAME1 to ID_TABLENAME2. A row is valid on day D when
   DATEB <= D < DATEE. */
CREATE TABLE TABLENAME3 (
  ID_TABLENAME  INTEGER NOT NULL,
  ID_LOCALIZE   INTEGER,
  TNSMALLNAME   VARCHAR(60),
  TNTYPE        CHAR(1),
  ID_RELATNAME  INTEGER,
  ID_TABLENAME1 INTEGER,
  ID_TABLENAME2 INTEGER,
  DATEB         TIMESTAMP,
  DATEE         TIMESTAMP,
  CONSTRAINT PK_TABLENAME3 PRIMARY KEY (ID_TABLENAME)
);
CREATE INDEX IX_TABLENAME3_NAME ON TABLENAME3 (TNSMALLNAME);

/* The statements of a reference table for a date range. An update list may
   hold several statements, each ended by ";". The flags read "1" for yes. */
CREATE TABLE QUERYSTATEMENT (
  ID_FQ         INTEGER NOT NULL,
  ID_TABLENAME  INTEGER,
  TNLARGENAME   VARCHAR(255),
  TNMAINTENANCE CHAR(1),
  TNEDIT        CHAR(1),
  TNINTEGERCODE CHAR(1),
  TNMULTILANG   CHAR(1),
  TNVIEWDATA    CHAR(1),
  FQSELECT      BLOB SUB_TYPE 1 SEGMENT SIZE 4096,
  FQUPDATE      BLOB SUB_TYPE 1 SEGMENT SIZE 4096,
  FQINSERT      BLOB SUB_TYPE 1 SEGMENT SIZE 4096,
  FQDELETE      BLOB SUB_TYPE 1 SEGMENT SIZE 4096,
  DATEB         TIMESTAMP,
  DATEE         TIMESTAMP,
  CONSTRAINT PK_QUERYSTATEMENT PRIMARY KEY (ID_FQ)
);
CREATE INDEX IX_QUERYSTATEMENT_TABLE ON QUERYSTATEMENT (ID_TABLENAME);

/* Statement pieces by kind (prepared by the dictionary, not used further). */
CREATE TABLE FULLQUERYSTR (
  ID_FQ         INTEGER NOT NULL,
  FQSKIND       INTEGER NOT NULL,
  ID_FQSTR      INTEGER NOT NULL,
  FQSTRING      VARCHAR(1000),
  CONSTRAINT PK_FULLQUERYSTR PRIMARY KEY (ID_FQ, FQSKIND, ID_FQSTR)
);

/* Column descriptions of reference tables (prepared, not used further). */
CREATE TABLE TABLECOLUMN (
  ID_TABLENAME  INTEGER NOT NULL,
  ID_COLUMN     INTEGER NOT NULL,
  TCNAME        VARCHAR(60),
  TCREALTABLE   VARCHAR(60),
  TCREALCOLUMN  VARCHAR(60),
  TCSMALLLABEL  VARCHAR(100),
  TCSMALLWIDTH  INTEGER,
  TCLARGELABEL  VARCHAR(255),
  TCLARGEWIDTH  INTEGER,
  TCVISIBLE     CHAR(1),
  TCREADONLY    CHAR(1),
  TCTYPECONTROL INTEGER,
  TCSQLDATATYPE INTEGER,
  TCPRIMKEY     CHAR(1),
  TCLARGETOP    INTEGER,
  TCLARGELEFT   INTEGER,
  TCLARGEHEIGHT INTEGER,
  TCREFERFIELD  VARCHAR(60),
  TCREFERINDEX  INTEGER,
  ID_TABLENAME2 INTEGER,
  TCNAME2       VARCHAR(60),
  TCNAMEKEY     VARCHAR(60),
  TCUNIQUE      CHAR(1),
  TCMULTILANG   CHAR(1),
  DATEB         TIMESTAMP NOT NULL,
  DATEE         TIMESTAMP,
  CONSTRAINT PK_TABLECOLUMN PRIMARY KEY (ID_TABLENAME, ID_COLUMN, DATEB)
);

/* Items of a relation (ID_RELATNAME: the relation's TABLENAME3 row): up to
   three codes that belong together. */
CREATE TABLE RELATITEM (
  ID_RELATITEM  INTEGER NOT NULL,
  ID_RELATNAME  INTEGER,
  TICODE1       VARCHAR(60),
  TICODE2       VARCHAR(60),
  TICODE3       VARCHAR(60),
  CONSTRAINT PK_RELATITEM PRIMARY KEY (ID_RELATITEM)
);
CREATE INDEX IX_RELATITEM_RELATION ON RELATITEM (ID_RELATNAME);

/* The rows of the reference lists that the dictionary's statements select
   (countries, languages, regions, person types, fee lines ...), one list per
   LISTNAME, valid on day D when DATEB <= D < DATEE. */
CREATE TABLE REFLIST (
  LISTNAME      VARCHAR(60) NOT NULL,
  CODE          VARCHAR(60) NOT NULL,
  NAME          VARCHAR(255),
  ROUTE         VARCHAR(20),
  GROUP_        VARCHAR(60),
  AMOUNT        DOUBLE PRECISION,
  INITIAL_      CHAR(1),
  SORTNO        INTEGER,
  DATEB         TIMESTAMP,
  DATEE         TIMESTAMP,
  CONSTRAINT PK_REFLIST PRIMARY KEY (LISTNAME, CODE)
);

/* ---- generators ------------------------------------------------------------ */

CREATE GENERATOR GEN_PATAPPL;
CREATE GENERATOR GEN_FORMS;
CREATE GENERATOR GEN_UPROFILE;
CREATE GENERATOR GEN_CONTACT;

/* ---- procedures ------------------------------------------------------------ */

SET TERM ^ ;

/* Takes the lock of (AID_LOCKINFO, ALI_NAME) for AOWNER, atomically, and
   reports LOCKED = 1 when it did:
   - a row of AOWNER is replaced (its text becomes ALI_ATTR, its attachment
     the caller's; LI_SINCE stays);
   - a row of another holder whose attachment no longer exists (its program
     was killed, its machine lost power) is removed first, when the caller
     can see that holder's attachments: the same database user, or SYSDBA;
   - without a row, one is inserted for AOWNER;
   - a row of another holder stays as it is: LOCKED = 0.
   Of sessions that race for one lock, the primary key lets exactly one
   insert: the others meet its row (committed, or still in flight, which a
   nowait transaction reports as a lock conflict) and get LOCKED = 0. Called
   as a select ("SELECT LOCKED FROM PROC_SETLOCKINFO(...)") in a transaction
   that commits at once. */
CREATE PROCEDURE PROC_SETLOCKINFO (
  AID_LOCKINFO INTEGER,
  ALI_NAME     VARCHAR(31),
  ALI_ATTR     BLOB SUB_TYPE TEXT,
  AOWNER       VARCHAR(255))
RETURNS (LOCKED INTEGER)
AS
BEGIN
  LOCKED = 0;
  BEGIN
    UPDATE LOCKINFO SET LI_ATTR = :ALI_ATTR, LI_ATTACHMENT = CURRENT_CONNECTION,
                        LI_USER = CURRENT_USER, LI_SINCE = COALESCE(LI_SINCE, CURRENT_TIMESTAMP)
     WHERE ID_LOCKINFO = :AID_LOCKINFO AND LI_NAME = :ALI_NAME AND LI_OWNER = :AOWNER;
    IF (ROW_COUNT = 0) THEN
    BEGIN
      DELETE FROM LOCKINFO L
       WHERE L.ID_LOCKINFO = :AID_LOCKINFO AND L.LI_NAME = :ALI_NAME
         AND L.LI_ATTACHMENT IS NOT NULL
         AND (L.LI_USER = CURRENT_USER OR CURRENT_USER = 'SYSDBA')
         AND NOT EXISTS (SELECT 1 FROM MON$ATTACHMENTS A
                          WHERE A.MON$ATTACHMENT_ID = L.LI_ATTACHMENT);
      INSERT INTO LOCKINFO (ID_LOCKINFO, LI_NAME, LI_ATTR, LI_OWNER, LI_ATTACHMENT, LI_USER, LI_SINCE)
        VALUES (:AID_LOCKINFO, :ALI_NAME, :ALI_ATTR, :AOWNER, CURRENT_CONNECTION, CURRENT_USER,
                CURRENT_TIMESTAMP);
    END
    LOCKED = 1;
    WHEN GDSCODE unique_key_violation, GDSCODE no_dup, GDSCODE lock_conflict,
         GDSCODE deadlock, GDSCODE update_conflict DO
      LOCKED = 0;
  END
  SUSPEND;
END^

/* The groups that hold the group AID_GROUP, directly or through other
   groups (at most 32 levels, so that a cycle in UINHERIT ends): one row per
   membership, ID_PARENT the holding group. */
CREATE PROCEDURE U_P_GROUPS_PARENT (AID_GROUP INTEGER)
RETURNS (ID_GROUP INTEGER, ID_PARENT INTEGER)
AS
BEGIN
  FOR WITH RECURSIVE PARENTS (G, P, LVL) AS (
        SELECT I.UID, I.UIDP, 1 FROM UINHERIT I WHERE I.UID = :AID_GROUP
        UNION ALL
        SELECT I.UID, I.UIDP, PARENTS.LVL + 1
          FROM UINHERIT I JOIN PARENTS ON I.UID = PARENTS.P
         WHERE PARENTS.LVL < 32)
      SELECT G, P FROM PARENTS
      INTO :ID_GROUP, :ID_PARENT
  DO
    SUSPEND;
END^

SET TERM ; ^

COMMIT;
