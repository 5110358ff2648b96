#!/usr/bin/env python3
"""A stop of the real program after the database server lost the sessions'
connections: every session's rows are written all the same.

usage: stop_after_restart.py PROGRAM WORK_DIR [restart|delete ...]
For each way (both by default), with the database on a private Firebird
server: two sessions, each of a user of its own, log in and save a new form
(each holds its form's lock row); then
  - restart: the server is stopped and started again (an upgrade), or
  - delete: the program's attachments are ended as db/README says
    (DELETE FROM MON$ATTACHMENTS), from another client;
and "/S /W" stops the program. Checks: the program ends with exit code 0
(not cut at its limit) and "/S /W" with 0; both sessions' logout journal
rows and settings are in the database; no lock row is left; the log names
no row as lost or unknown and tells the batch's figures ("Wrote 4 of 4").
Prints the figures and OK; exits non-zero when a check fails. The server is
always stopped.
"""
import os
import re
import shutil
import subprocess
import sys
import time

from program_home import (add_users, check, count, create_database, finish, free_port, isql, log_text, make_home,
                          sessions_with_locks, start_program, start_server, stop_server)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
WAYS = sys.argv[3:] or ["restart", "delete"]
UIDS = [4100, 4101]
BATCH = re.compile(r"Wrote (\d+) of (\d+) logout row\(s\) of the sessions at the stop")
LOSSES = re.compile(r"the logout journal row of user \d+ was not written|The settings of user \d+ could not be stored|"
                    r"is not known|could not be removed")


def end_the_programs_attachments(dsn, pid):
    """Ends every attachment of the process pid as db/README tells an
    administrator to: one DELETE FROM MON$ATTACHMENTS per attachment id."""
    ids = isql(dsn, "SELECT MON$ATTACHMENT_ID AS ID FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = %d;" % pid)
    for attachment in ids:
        isql(dsn, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = %s;\nCOMMIT;\n" % attachment)
    return len(ids)


def run_way(way):
    base = os.path.join(work, way)
    db_file = os.path.join(base, "db", "kuvo.fdb")
    create_database(db_file, forced_writes=True)
    add_users(db_file, UIDS, "restart")
    state = os.path.join(base, "fb")
    fb_port = start_server(state)
    dsn = "localhost/%d:%s" % (fb_port, db_file)
    soap_port = free_port()
    home = make_home(program, os.path.join(base, "home"), dsn, soap_port,
                     "ServiceDisplayName=restart-%d\n" % soap_port, [("DisableCORBA=0", "DisableCORBA=1")])
    p = None
    try:
        p = start_program(home, base, soap_port)
        sessions_with_locks(soap_port, len(UIDS), UIDS)
        locks_before = count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;")
        if way == "restart":
            stop_server(state)
            again = start_server(state)
            check(again == fb_port, "%s: the server listens on its port again (%d, was %d)" % (way, again, fb_port))
            ended = "-"
        else:
            ended = end_the_programs_attachments(dsn, p.pid)
            check(ended >= len(UIDS), "%s: the sessions' attachments were ended (%d)" % (way, ended))
        env = dict(os.environ, KUVO_LOCK_DIR=base, KUVO_HOME=home,
                   ASAN_OPTIONS=(os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        start = time.time()
        stop = subprocess.run([os.path.join(home, "bin", "kuvoport"), "/S", "/W"], capture_output=True, text=True,
                              env=env, timeout=60)
        p.wait(60)
        seconds = time.time() - start
        log = log_text(home)
        journal = count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1 AND UID IN (%d, %d);" % tuple(UIDS))
        settings = count(dsn, "SELECT COUNT(*) AS N FROM UPROFILE WHERE UPTYPE = 102 AND UID IN (%d, %d);"
                         % tuple(UIDS))
        locks = count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;")
        batch = BATCH.findall(log)
        losses = [line for line in log.splitlines() if LOSSES.search(line)]
        print("FIGURES %s ended=%s stop=%.2f s exit=%s stop_exit=%s journal=%d settings=%d lock_rows=%d/%d batch=%s"
              % (way, ended, seconds, p.returncode, stop.returncode, journal, settings, locks, locks_before,
                 " ".join("%s/%s" % w for w in batch) or "-"), flush=True)
        for line in losses[:10]:
            print("  log: " + line)
        check(locks_before == len(UIDS), "%s: each session holds its form's lock row (%d)" % (way, locks_before))
        check(stop.returncode == 0, "%s: /S /W ends once the program has ended (exit %d: %s%s)"
              % (way, stop.returncode, stop.stdout.strip(), stop.stderr.strip()))
        check(p.returncode == 0 and "did not end within" not in log,
              "%s: the program ends by itself with exit code 0 (%s, %.2f s)" % (way, p.returncode, seconds))
        check(journal == len(UIDS) and settings == len(UIDS),
              "%s: every session's logout journal row (%d) and settings (%d) are written, of %d"
              % (way, journal, settings, len(UIDS)))
        check(locks == 0, "%s: no lock row is left (%d)" % (way, locks))
        check(batch == [(str(2 * len(UIDS)), str(2 * len(UIDS)))] and not losses,
              "%s: the log tells every row written (%r) and names none lost or unknown (%d lines)"
              % (way, batch, len(losses)))
    finally:
        if p and p.poll() is None:
            p.kill()
            p.wait()
        stop_server(state)


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for way in WAYS:
        run_way(way)
    finish()


if __name__ == "__main__":
    main()
