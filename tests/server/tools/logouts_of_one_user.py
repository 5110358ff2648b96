#!/usr/bin/env python3
"""Many logouts of one user at the same moment from two programs on one
Firebird server.

usage: logouts_of_one_user.py PROGRAM WORK_DIR [SESSIONS]
Makes a database on a private Firebird server of its own and two homes
whose database is on that server, reached through a relay, with
DatabaseRequestTimeout=5, and starts both programs. SESSIONS sessions per
program (default 64) log one user in (to the main window); then the link
answers 5 ms late, as a server on another machine, and all sessions log out
at the same moment. Checks: every logout was answered, no program logged
settings it could not store, every logout's journal row is written or its
loss logged, and the user has one settings entry. Prints the figures (logout times) and OK; exits
non-zero when a check fails. The programs and the server are always stopped.
"""
import os
import sys
import threading
import time

from program_home import (check, ext_log, finish, free_port, fresh_server_database, isql, login, make_home, Relay,
                          start_program, stop_program, stop_server)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
SESSIONS = int(sys.argv[3]) if len(sys.argv) > 3 else 64
TIMEOUT = 5
LINK_DELAY = 0.005
LOGIN_THREADS = 8


def log_in(port, count, errors):
    """count sessions of user 100 on LOGIN_THREADS threads."""
    sessions = []

    def run(k):
        for _ in range(k, count, LOGIN_THREADS):
            try:
                sessions.append(login(port, "shared"))
            except BaseException as e:  # login() ends a failed step with SystemExit
                errors.append("login: %s: %s" % (type(e).__name__, e))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(LOGIN_THREADS)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sessions


def log_out_at_once(sessions, errors):
    """Every session logs out at the same moment; the seconds each took."""
    start = threading.Barrier(len(sessions))
    seconds = []

    def run(s):
        start.wait()
        began = time.time()
        try:
            s.event("Client.OnClientDone")
            s.command("Disconnect")
            seconds.append(time.time() - began)
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append("logout: %s: %s" % (type(e).__name__, e))

    threads = [threading.Thread(target=run, args=(s,)) for s in sessions]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sorted(seconds)


def logout_rows(dsn):
    return int(isql(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1 AND UID = 100;")[0])


def main():
    db_file, state, fb_port, dsn = fresh_server_database(work)
    link = Relay(fb_port)
    homes, programs = [], []
    try:
        for i in range(2):
            port = free_port()
            home = make_home(program, os.path.join(work, "home%d" % i), "localhost/%d:%s" % (link.port, db_file),
                             port, "SOAPMaxWorkers=%d\nServiceDisplayName=logouts-%d\n" % (SESSIONS + 16, port),
                             [("[Location]\n", "[Location]\nDatabaseRequestTimeout=%d\n" % TIMEOUT),
                              ("DisableCORBA=0", "DisableCORBA=1")])
            homes.append((home, port))
        for home, port in homes:
            programs.append(start_program(home, work, port, seconds=120))  # a busy machine starts slowly
        errors = []
        sessions = [s for _, port in homes for s in log_in(port, SESSIONS, errors)]
        check(not errors and len(sessions) == 2 * SESSIONS,
              "%d sessions of one user logged in: %s" % (len(sessions), "; ".join(errors[:3])))
        before = logout_rows(dsn)
        link.delay = LINK_DELAY
        seconds = log_out_at_once(sessions, errors)
        link.delay = 0
        lost = sum(ext_log(home).count("could not be stored") for home, _ in homes)
        if seconds:
            print("FIGURES logouts=%d median=%.2f s slowest=%.2f s settings_not_stored=%d"
                  % (len(seconds), seconds[len(seconds) // 2], seconds[-1], lost))
        check(not errors and len(seconds) == len(sessions),
              "every logout was answered (%d of %d): %s" % (len(seconds), len(sessions), "; ".join(errors[:3])))
        check(lost == 0, "every logout stored the user's settings (%d of %d lost)" % (lost, len(sessions)))
        if lost:
            lines = [l for home, _ in homes for l in ext_log(home).splitlines()
                     if "stored" in l or "UpdateUserProfile" in l]
            print("\n".join(lines[:8]))
        rows = logout_rows(dsn) - before
        unwritten = sum(ext_log(home).count("the logout journal row of user 100 was not written") for home, _ in homes)
        check(rows + unwritten == len(sessions), "every logout's journal row is written (%d) or its loss logged (%d), "
              "of %d" % (rows, unwritten, len(sessions)))
        check(isql(dsn, "SELECT COUNT(*) AS N FROM UPROFILE WHERE UID = 100 AND UPTYPE = 102;") == ["1"],
              "the user has one settings entry")
    finally:
        for p in programs:
            stop_program(p)
        stop_server(state)
    finish()


if __name__ == "__main__":
    main()
