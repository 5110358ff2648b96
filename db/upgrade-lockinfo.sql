/* Upgrades a database whose LOCKINFO rows do not record their holder's
   attachment: adds LI_ATTACHMENT, LI_USER and LI_SINCE and replaces
   PROC_SETLOCKINFO with the one of schema.sql (same parameters). Run once:
     isql-fb -q -b -user SYSDBA -i db/upgrade-lockinfo.sql /path/kuvo.fdb */
SET SQL DIALECT 1;
SET AUTODDL ON;

ALTER TABLE LOCKINFO ADD LI_ATTACHMENT DOUBLE PRECISION;
ALTER TABLE LOCKINFO ADD LI_USER VARCHAR(63);
ALTER TABLE LOCKINFO ADD LI_SINCE TIMESTAMP;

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
CREATE OR ALTER PROCEDURE PROC_SETLOCKINFO (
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

SET TERM ; ^

COMMIT;
