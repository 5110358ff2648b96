#!/usr/bin/env python3
"""A stop of the real program whose many sessions' logouts meet a slow
database: the log says of each logout's settings and journal row what the
database holds.

usage: stop_writes_logouts.py PROGRAM WORK_DIR [SESSIONS] [--road embedded|server|both] [--one-user] [--cut]
For each road (the database embedded in the program, or on a private
Firebird server reached through a relay that answers 5 ms late from the
stop signal on), with forced writes on: a database with one user per
session, a home whose sessions each log in as their own user and save a new
form (each holds its form's lock row), then SIGTERM:
  - the program ends and leaves no lock row;
  - per user, its logout journal row and its settings entry are each in the
    database unless the log says that it was not written, and not there
    when the log says so; the log may say that it is not known whether one
    was written (its commit got no answer);
  - a logout is written whole: a user's journal row and settings are both
    in the database or neither, unless the log says that one is not known;
  - the log's figures ("Wrote W of N ...; L not written, U not known")
    count those rows, and the exit code is 5 when a row was not written or
    is not known, else 0;
  - no session logs that a lock row the stop removed could not be removed.
With --one-user every session logs in as one user (the stop's batch gets
that user's settings once per session): then nothing may be lost, and the
log says that every row was written.
With --cut (the server road) the relay answers 100 ms late (250 ms with
fewer than 150 sessions): the stop's database bound cuts the batch, whose rows must be lost whole logouts, or
not known, and the exit code is 5.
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
CUT = "--cut" in args
# A cut batch: the stop's database bound ends it before its end also with
# fewer sessions (the ThreadSanitizer build runs 60).
SLOW = (0.1 if SESSIONS >= 150 else 0.25) if CUT else 0.005
FIRST_UID = 2000  # the sessions' users: FIRST_UID, FIRST_UID + 1, ... (FIRST_UID alone with --one-user)
USERS = 1 if ONE_USER else SESSIONS
UIDS = list(range(FIRST_UID, FIRST_UID + USERS))


def written(dsn):
    """(logout journal rows, settings entries, lock rows) of the sessions' users."""
    users = "UID BETWEEN %d AND %d" % (UIDS[0], UIDS[-1])
    return (count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1 AND %s;" % users),
            count(dsn, "SELECT COUNT(*) AS N FROM UPROFILE WHERE UPTYPE = 102 AND %s;" % users),
            count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;"))


def users_of(text, pattern):
    return [int(u) for u in re.findall(pattern, text) if int(u) in UIDS]


def logged_losses(home):
    """What the program logged of the sessions' users' rows: (journal rows
    not written, settings not stored, journal rows not known, settings not
    known) as lists of uids, the lines about lock rows that could not be
    removed, and the batch's figures (written, rows, not written, not
    known)."""
    text = ""
    for name in ("kuvoport.log", "kuvoport_ext.log"):
        path = os.path.join(home, "log", name)
        if os.path.exists(path):
            with open(path, encoding="utf-8", errors="replace") as f:
                text += f.read()
    journal = users_of(text, r"the logout journal row of user (\d+) was not written")
    settings = users_of(text, r"The settings of user (\d+) could not be stored")
    unknown_journal = users_of(text, r"whether the logout journal row of user (\d+) was written is not known")
    unknown_settings = users_of(text, r"Whether the settings of user (\d+) were stored is not known")
    locks = len(re.findall(r"the lock row of the form \d+ could not be removed", text))
    figures = [tuple(int(n) for n in f) for f in
               re.findall(r"Wrote (\d+) of (\d+) logout row\(s\) of the sessions at the stop in [^;]*; "
                          r"(\d+) not written, (\d+) not known", text)]
    return journal, settings, unknown_journal, unknown_settings, locks, figures


def stored(dsn):
    """The sessions' users that have a logout journal row, and those with a
    settings entry (sets of uids)."""
    users = "UID BETWEEN %d AND %d" % (UIDS[0], UIDS[-1])
    return (set(int(u) for u in isql(dsn, "SELECT DISTINCT UID FROM JOURNAL WHERE JNTYPE = 1 AND %s;" % users)),
            set(int(u) for u in isql(dsn, "SELECT UID FROM UPROFILE WHERE UPTYPE = 102 AND %s;" % users)))


def check_reports(road, kind, in_database, lost, unknown):
    """The log's word on each row of kind against the database: a row
    logged lost is not there, a row not logged is."""
    lost_there = sorted(set(lost) & in_database)
    missing = sorted(set(UIDS) - in_database - set(lost) - set(unknown))
    check(not lost_there and not missing,
          "%s: each %s row is in the database unless logged lost, and not there when logged lost "
          "(logged lost but there: %d %r; missing but not logged: %d %r; not known: %d)"
          % (road, kind, len(lost_there), lost_there[:5], len(missing), missing[:5], len(set(unknown))))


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
        lost_journal, lost_settings, unknown_journal, unknown_settings, lock_lines, batch = logged_losses(home)
        print("FIGURES %s sessions=%d users=%d stop=%.2f s exit=%s journal_rows=%d journal_losses_logged=%d "
              "journal_unknown=%d settings_rows=%d settings_losses_logged=%d settings_unknown=%d lock_rows_left=%d "
              "lock_lines=%d batch=%s"
              % (road, SESSIONS, USERS, seconds, p.returncode, journal, len(lost_journal), len(unknown_journal),
                 settings, len(lost_settings), len(unknown_settings), locks, lock_lines,
                 " ".join("%d/%d lost=%d unknown=%d" % w for w in batch) or "-"))
        if p.returncode not in (0, 5):
            # A sanitizer's report (ThreadSanitizer ends with 66) or the error, for the test's output.
            with open(p.out_name, errors="replace") as f:
                print("program console (exit %s):\n%s" % (p.returncode, f.read()[-20000:]))
        check(before[:2] == (0, 0), "%s: no logout row or settings entry before the stop %r" % (road, before))
        check(locks == 0, "%s: the stop leaves no lock row (%d)" % (road, locks))
        journal_users, settings_users = stored(dsn)
        if ONE_USER:
            # The user's sessions all change its one entry: the batch writes
            # them without losing any.
            check(not lost_journal and not lost_settings and not unknown_journal and not unknown_settings
                  and settings == 1 and journal == SESSIONS,
                  "%s: the user's settings are written (%d entry), and every journal row (%d); no row is lost "
                  "(%d journal, %d settings) or unknown" % (road, settings, journal, len(lost_journal),
                                                           len(lost_settings)))
            check(batch == [(2 * SESSIONS, 2 * SESSIONS, 0, 0)],
                  "%s: the stop's batch wrote all %d rows (%r)" % (road, 2 * SESSIONS, batch))
        else:
            check_reports(road, "journal", journal_users, lost_journal, unknown_journal)
            check_reports(road, "settings", settings_users, lost_settings, unknown_settings)
            unknown_users = set(unknown_journal) | set(unknown_settings)
            halves = sorted((journal_users ^ settings_users) - unknown_users)
            check(not halves, "%s: each logout is written whole or not at all (%d users have one of their two "
                              "rows: %r)" % (road, len(halves), halves[:5]))
            rows_lost = len(lost_journal) + len(lost_settings)
            rows_unknown = len(unknown_journal) + len(unknown_settings)
            rows_written = 2 * SESSIONS - rows_lost - rows_unknown
            check(batch == [(rows_written, 2 * SESSIONS, rows_lost, rows_unknown)],
                  "%s: the log's figures count the rows written (%d), lost (%d) and not known (%d): %r"
                  % (road, rows_written, rows_lost, rows_unknown, batch))
            if CUT:
                check(rows_lost + rows_unknown > 0, "%s: the stop's database bound cut the batch (%d lost, %d not "
                                                    "known)" % (road, rows_lost, rows_unknown))
        incomplete = bool(lost_journal or lost_settings or unknown_journal or unknown_settings or locks)
        check(p.returncode == (5 if incomplete else 0),
              "%s: SIGTERM ends the program with exit code %d (%s, %.2f s)"
              % (road, 5 if incomplete else 0, p.returncode, seconds))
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
