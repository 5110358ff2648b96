/* Upgrades a database whose FORMS rows do not record the version their save
   was made from: adds SAVEDFROM. Programs of the earlier version keep
   working (they leave the column as it is); without it the program saves
   as before, and a save whose outcome was not known and that another save
   replaced is told as not known. Run once:
     isql-fb -q -b -user SYSDBA -i db/upgrade-savedfrom.sql /path/kuvo.fdb */
SET SQL DIALECT 1;
SET AUTODDL ON;

ALTER TABLE FORMS ADD SAVEDFROM TIMESTAMP;

COMMIT;
