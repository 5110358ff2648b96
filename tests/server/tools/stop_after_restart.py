#!/usr/bin/env python3
"""A stop of the real program after the database server lost the sessions'
connections: every session's rows are written all the same; and logins
across a server restart: each is whole or refused, none of nobody.

usage: stop_after_restart.py PROGRAM WORK_DIR [restart|delete|logins ...]
For each way (all three by default), with the database on a
private Firebird server: two sessions, each of a user of its own, log in
and save a new form (each holds its form's lock row); then
  - restart: the server is stopped and started again (an upgrade), or
  - delete: the program's attachments are ended as db/README says
    (DELETE FROM MON$ATTACHMENTS), from another client;
and "/S /W" stops the program. Checks: the program ends with exit code 0
(not cut at its limit) and "/S /W" with 0; both sessions' logout journal
rows and settings are in the database; no lock row is left; the log names
no row as lost or unknown and tells the batch's figures ("Wrote 4 of 4").
  - logins: the server is stopped, twenty users log in, each of its own and
    each trying again 0.5 s after a login that shows a box (having sent the
    logout the box asks for), and the server starts again 3 s later; then
    "/S /W" stops the program. Checks: every user gets in, some try was
    refused, every user has one login and one logout journal row, and no
    journal row or settings of user -1000 (the program's "no user") is
    written.
Prints the figures and OK; exits non-zero when a check fails. The server is
always stopped.
"""
import os
import re
import shutil
import subprocess
import sys
import threading
import time

from program_home import (add_users, check, count, create_database, finish, free_port, isql, log_text, login_try,
                          make_home, sessions_with_locks, start_program, start_server, stop_server)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
WAYS = sys.argv[3:] or ["restart", "delete", "logins"]
UIDS = [4100, 4101]
# The users of the logins across a restart, and the seconds the server is
# down meanwhile.
LOGIN_UIDS = list(range(4200, 4220))
OUTAGE = 3
# The program's "no user": the session of a user id without a user row.
NO_USER = -1000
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


def login_until_in(soap_port, uid, deadline, boxes):
    """The session of a login of uid that ended without a box, trying again
    0.5 s after each one that showed a box (whose session is sent the logout
    the box asks for, as the client does), until deadline (then None); each
    box is added to boxes."""
    params = "user=%d||mode=-nw||proceedingslanguage=en" % uid
    while time.time() < deadline:
        s, answer, box = login_try(soap_port, "across", params, seconds=60)
        if answer.startswith("resultcode=1") and not box:
            return s
        boxes.append(box or answer)
        s.event("Client.OnClientDone")
        time.sleep(0.5)
    return None


def logins_across_restart(soap_port, state, fb_port):
    """The users of LOGIN_UIDS log in at once while the server is stopped,
    each until it gets in; the server starts again OUTAGE seconds later.
    Their sessions (None for a user that did not get in) and the boxes."""
    sessions = [None] * len(LOGIN_UIDS)
    boxes = []
    deadline = time.time() + 90

    def run(i):
        try:
            sessions[i] = login_until_in(soap_port, LOGIN_UIDS[i], deadline, boxes)
        except BaseException as e:  # noqa: BLE001 - counted as not in
            boxes.append("client error %r" % e)

    stop_server(state)
    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(LOGIN_UIDS))]
    for t in threads:
        t.start()
    time.sleep(OUTAGE)
    again = start_server(state)
    check(again == fb_port, "logins: the server listens on its port again (%d, was %d)" % (again, fb_port))
    for t in threads:
        t.join()
    return sessions, boxes


def logins_checks(dsn, sessions, boxes, no_user_before):
    """The checks of the logins across a restart, after the stop."""
    uids = ", ".join(str(uid) for uid in LOGIN_UIDS)
    whole = count(dsn, "SELECT COUNT(*) AS N FROM EUSERS U WHERE U.UID IN (%s) AND "
                       "(SELECT COUNT(*) FROM JOURNAL J WHERE J.UID = U.UID AND J.JNTYPE = 0) = 1 AND "
                       "(SELECT COUNT(*) FROM JOURNAL J WHERE J.UID = U.UID AND J.JNTYPE = 1) = 1;" % uids)
    logins = count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 0 AND UID IN (%s);" % uids)
    no_user = [count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE UID = %d AND JNTYPE = %d;" % (NO_USER, kind))
               - before for kind, before in enumerate(no_user_before)]
    no_user_settings = count(dsn, "SELECT COUNT(*) AS N FROM UPROFILE WHERE UID = %d;" % NO_USER)
    got_in = sum(1 for s in sessions if s is not None)
    print("FIGURES logins users=%d got_in=%d boxes=%d login_rows=%d users_with_both_rows=%d no_user_login_rows=%d "
          "no_user_logout_rows=%d no_user_settings=%d" % (len(LOGIN_UIDS), got_in, len(boxes), logins, whole,
                                                         no_user[0], no_user[1], no_user_settings), flush=True)
    for box in sorted(set(boxes))[:5]:
        print("  box: " + box[:200])
    check(got_in == len(LOGIN_UIDS) and boxes, "logins: every user gets in (%d of %d), some after a box (%d)"
          % (got_in, len(LOGIN_UIDS), len(boxes)))
    check(whole == len(LOGIN_UIDS), "logins: every user has one login and one logout journal row (%d of %d; "
          "%d login rows)" % (whole, len(LOGIN_UIDS), logins))
    check(no_user == [0, 0] and no_user_settings == 0,
          "logins: no journal row (%d login, %d logout) and no settings (%d) of user %d are written"
          % (no_user[0], no_user[1], no_user_settings, NO_USER))


def run_way(way):
    uids = LOGIN_UIDS if way == "logins" else UIDS
    base = os.path.join(work, way)
    db_file = os.path.join(base, "db", "kuvo.fdb")
    create_database(db_file, forced_writes=True)
    add_users(db_file, uids, "restart")
    state = os.path.join(base, "fb")
    fb_port = start_server(state)
    dsn = "localhost/%d:%s" % (fb_port, db_file)
    soap_port = free_port()
    home = make_home(program, os.path.join(base, "home"), dsn, soap_port,
                     "ServiceDisplayName=restart-%d\n" % soap_port, [("DisableCORBA=0", "DisableCORBA=1")])
    p = None
    try:
        p = start_program(home, base, soap_port)
        ended = "-"
        if way == "logins":
            no_user_before = [count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE UID = %d AND JNTYPE = %d;"
                                    % (NO_USER, kind)) for kind in (0, 1)]
            sessions, boxes = logins_across_restart(soap_port, state, fb_port)
            locks_before = count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;")
        else:
            sessions_with_locks(soap_port, len(uids), uids)
            locks_before = count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;")
            check(locks_before == len(uids), "%s: each session holds its form's lock row (%d)" % (way, locks_before))
        if way == "restart":
            stop_server(state)
            again = start_server(state)
            check(again == fb_port, "%s: the server listens on its port again (%d, was %d)" % (way, again, fb_port))
        elif way == "delete":
            ended = end_the_programs_attachments(dsn, p.pid)
            check(ended >= len(uids), "%s: the sessions' attachments were ended (%d)" % (way, ended))
        env = dict(os.environ, KUVO_LOCK_DIR=base, KUVO_HOME=home,
                   ASAN_OPTIONS=(os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":"))
        start = time.time()
        stop = subprocess.run([os.path.join(home, "bin", "kuvoport"), "/S", "/W"], capture_output=True, text=True,
                              env=env, timeout=60)
        p.wait(60)
        seconds = time.time() - start
        log = log_text(home)
        listed = ", ".join(str(uid) for uid in uids)
        journal = count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1 AND UID IN (%s);" % listed)
        settings = count(dsn, "SELECT COUNT(*) AS N FROM UPROFILE WHERE UPTYPE = 102 AND UID IN (%s);" % listed)
        locks = count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;")
        batch = BATCH.findall(log)
        losses = [line for line in log.splitlines() if LOSSES.search(line)]
        print("FIGURES %s ended=%s stop=%.2f s exit=%s stop_exit=%s journal=%d settings=%d lock_rows=%d/%d batch=%s"
              % (way, ended, seconds, p.returncode, stop.returncode, journal, settings, locks, locks_before,
                 " ".join("%s/%s" % w for w in batch) or "-"), flush=True)
        for line in losses[:10]:
            print("  log: " + line)
        check(stop.returncode == 0, "%s: /S /W ends once the program has ended (exit %d: %s%s)"
              % (way, stop.returncode, stop.stdout.strip(), stop.stderr.strip()))
        check(p.returncode == 0 and "did not end within" not in log,
              "%s: the program ends by itself with exit code 0 (%s, %.2f s)" % (way, p.returncode, seconds))
        check(journal == len(uids) and settings == len(uids),
              "%s: every session's logout journal row (%d) and settings (%d) are written, of %d"
              % (way, journal, settings, len(uids)))
        check(locks == 0, "%s: no lock row is left (%d)" % (way, locks))
        check(batch == [(str(2 * len(uids)), str(2 * len(uids)))] and not losses,
              "%s: the log tells every row written (%r) and names none lost or unknown (%d lines)"
              % (way, batch, len(losses)))
        if way == "logins":
            logins_checks(dsn, sessions, boxes, no_user_before)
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
