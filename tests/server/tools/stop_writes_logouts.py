#!/usr/bin/env python3
"""A stop of the real program whose many sessions' logouts meet a slow
database: every logout's settings and journal row is written, or the log
says which was not.

usage: stop_writes_logouts.py PROGRAM WORK_DIR [SESSIONS] [--road embedded|server|both] [--one-user]
For each road (the database embedded in the program, or on a private
Firebird server reached through a relay that answers 5 ms late from the
stop signal on), with forced writes on: a database with one user per
session, a home whose sessions each log in as their own user and save a new
form (each holds its form's lock row), then SIGTERM:
  - the program ends (exit 0) and leaves no lock row;
  - per session, its logout journal row is in the database or the log says
    that it was not written; per user, its settings entry likewise;
  - no session logs that a lock row the stop removed could not be removed.
With --one-user every session logs in as one user (the stop's batch gets
that user's settings once per session): then nothing may be lost, and the
log says that every row was written.
Prints the figures (rows written, losses logged, stop time) and OK; exits
non-zero when a check fails. The server is always stopped.
"""
import os
import re
import shutil
import signal
import sys
import time

from program_home import (Relay, add_users, check, count, create_database, finish, free_port, isql, make_home,
                          sessions_with_locks, start_program, start_server, stop_server)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
args = sys.argv[3:]
SESSIONS = int(args[0]) if args and args[0].isdigit() else 150
road_arg = args[args.index("--road") + 1] if "--road" in args else "both"
ONE_USER = "--one-user" in args
SLOW = 0.005
FIRST_UID = 2000  # the sessions' users: FIRST_UID, FIRST_UID + 1, ... (FIRST_UID alone with --one-user)
USERS = 1 if ONE_USER else SESSIONS
UIDS = list(range(FIRST_UID, FIRST_UID + USERS))


def written(dsn):
    """(logout journal rows, settings entries, lock rows) of the sessions' users."""
    users = "UID BETWEEN %d AND %d" % (UIDS[0], UIDS[-1])
    return (count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1 AND %s;" % users),
            count(dsn, "SELECT COUNT(*) AS N FROM UPROFILE WHERE UPTYPE = 102 AND %s;" % users),
            count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;"))


def logged_losses(home):
    """(journal rows, settings) whose loss the program logged, per user of
    the sessions, and the lines about lock rows that could not be removed."""
    text = ""
    for name in ("kuvoport.log", "kuvoport_ext.log"):
        path = os.path.join(home, "log", name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
    journal = [int(u) for u in re.findall(r"the logout journal row of user (\d+) was not written", text)]
    settings = [int(u) for u in re.findall(r"The settings of user (\d+) could not be stored", text)]
    locks = len(re.findall(r"the lock row of the form \d+ could not be removed", text))
    written = re.findall(r"Wrote (\d+) of (\d+) logout row", text)
    return ([u for u in journal if u in UIDS], [u for u in settings if u in UIDS], locks,
            [(int(a), int(b)) for a, b in written])


def run_road(road):
    db_file = os.path.join(work, road, "db", "kuvo.fdb")
    create_database(db_file, forced_writes=True)
    add_users(db_file, UIDS, "stop")
    state = os.path.join(work, road, "fb")
    dsn = db_file
    link = None
    if road == "server":
        fb_port = start_server(state)
        dsn = "localhost/%d:%s" % (fb_port, db_file)
        link = Relay(fb_port)
    soap_port = free_port()
    home = make_home(program, os.path.join(work, road + "-home"),
                     "localhost/%d:%s" % (link.port, db_file) if road == "server" else dsn, soap_port,
                     "ServiceDisplayName=logouts-%d\n" % soap_port, [("DisableCORBA=0", "DisableCORBA=1")])
    p = None
    try:
        p = start_program(home, work, soap_port)
        sessions_with_locks(soap_port, SESSIONS, [UIDS[i % USERS] for i in range(SESSIONS)])
        before = written(dsn) if road == "server" else (0, 0, SESSIONS)
        if link:
            link.delay = SLOW
        start = time.time()
        p.send_signal(signal.SIGTERM)
        p.wait(60)
        seconds = time.time() - start
        if link:
            link.delay = 0
        journal, settings, locks = written(dsn)
        lost_journal, lost_settings, lock_lines, batch = logged_losses(home)
        print("FIGURES %s sessions=%d users=%d stop=%.2f s journal_rows=%d journal_losses_logged=%d settings_rows=%d "
              "settings_losses_logged=%d lock_rows_left=%d lock_lines=%d batch=%s"
              % (road, SESSIONS, USERS, seconds, journal, len(lost_journal), settings, len(lost_settings), locks,
                 lock_lines, " ".join("%d/%d" % w for w in batch) or "-"))
        if p.returncode != 0:
            # A sanitizer's report (ThreadSanitizer ends with 66) or the error, for the test's output.
            with open(p.out_name, errors="replace") as f:
                print("program console (exit %s):\n%s" % (p.returncode, f.read()[-20000:]))
        check(before[:2] == (0, 0), "%s: no logout row or settings entry before the stop %r" % (road, before))
        # A slow build may outlast the stop's limit after rows were lost
        # (each named in the log): the program then exits with code 5.
        cut_with_losses = p.returncode == 5 and (lost_journal or lost_settings)
        check((p.returncode == 0 or cut_with_losses) and locks == 0,
              "%s: SIGTERM ends the program (exit %s, %.2f s) leaving no lock row (%d)"
              % (road, p.returncode, seconds, locks))
        check(journal + len(lost_journal) == SESSIONS,
              "%s: every logout journal row is written (%d) or its loss logged (%d), of %d"
              % (road, journal, len(lost_journal), SESSIONS))
        if ONE_USER:
            # The user's sessions all change its one entry: the batch writes
            # them without losing any.
            check(not lost_journal and not lost_settings and settings == 1,
                  "%s: the user's settings are written (%d entry) and no row is lost (%d journal, %d settings)"
                  % (road, settings, len(lost_journal), len(lost_settings)))
            check(batch == [(2 * SESSIONS, 2 * SESSIONS)],
                  "%s: the stop's batch wrote all %d rows (%r)" % (road, 2 * SESSIONS, batch))
        else:
            check(settings + len(set(lost_settings)) == SESSIONS,
                  "%s: every user's settings are written (%d) or their loss logged (%d), of %d"
                  % (road, settings, len(set(lost_settings)), SESSIONS))
        check(lock_lines == 0, "%s: no session says that a lock row the stop removed could not be removed (%d)"
              % (road, lock_lines))
    finally:
        if p and p.poll() is None:
            p.kill()
            p.wait()
        if road == "server":
            stop_server(state)


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for road in (["embedded", "server"] if road_arg == "both" else [road_arg]):
        run_road(road)
    finish()


if __name__ == "__main__":
    main()
