#!/usr/bin/env python3
"""Logouts of one user at once from two programs on one Firebird server.

usage: concurrent_logouts.py PROGRAM WORK_DIR [SECONDS [THREADS]]
Makes a database on a private Firebird server of its own and two homes
whose database is on that server, reached through a link that answers 5 ms
late, and starts both programs. THREADS threads per program (default 8) log
the same user in (to the main window) and out again for SECONDS (default
20), with half of each program's threads in the database at once. Checks:
every logout stored the user's settings (no program logged settings it
could not store), the user has one settings entry, and each program logged
sessions out. Prints the figures and OK; exits non-zero when a check fails.
The programs and the server are always stopped.
"""
import os
import signal
import subprocess
import sys
import threading
import time

from program_home import (check, ext_log, finish, free_port, fresh_server_database, login, make_home, Relay,
                          start_program, stop_server)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
SECONDS = float(sys.argv[3]) if len(sys.argv) > 3 else 20.0
THREADS = int(sys.argv[4]) if len(sys.argv) > 4 else 8
# Workers in the database at once (SOAPDatabaseWorkers): half the threads,
# as on a busy server (the other half may wait for a place, none is refused),
# so that a store holding the user's entry needs its next call while the
# places are taken by stores that meet its lock.
DATABASE_SHARE = max(1, THREADS // 2)
LINK_DELAY = 0.005


def settings_lost(home):
    """How often the program logged a user's settings it did not store."""
    log = ext_log(home)
    return log.count("could not be stored")  # one line per logout (beside the store's own)


def isql(dsn, sql):
    out = subprocess.run(["isql-fb", "-user", "SYSDBA", "-password", "masterkey", "-q", dsn], input=sql,
                         capture_output=True, text=True, check=True).stdout
    # SET LIST ON: one "NAME value" line per column.
    return [line.split()[-1] for line in out.splitlines() if line.strip()]


def log_in_and_out(port, deadline, tally, errors):
    while time.time() < deadline:
        try:
            s = login(port, "shared")
            s.event("Client.OnClientDone")
            s.command("Disconnect")
            tally[port] = tally.get(port, 0) + 1
        except BaseException as e:  # login() ends a failed step with SystemExit
            errors.append("%s: %s" % (type(e).__name__, e))
            return


def main():
    db_file, state, fb_port, dsn = fresh_server_database(work)
    # The programs reach the server through a link that answers a little
    # late, as a server on another machine: a store holds the user's entry
    # for several round trips.
    link = Relay(fb_port)
    link.delay = LINK_DELAY
    homes, programs = [], []
    try:
        for i in range(2):
            port = free_port()
            home = make_home(program, os.path.join(work, "home%d" % i), "localhost/%d:%s" % (link.port, db_file),
                             port, "SOAPMaxWorkers=%d\nSOAPDatabaseWorkers=%d\nServiceDisplayName=logouts-%d\n"
                             % (THREADS + 4, DATABASE_SHARE, port))
            homes.append((home, port))
        for home, port in homes:
            programs.append(start_program(home, work, port, seconds=120))  # a busy machine starts slowly
        tally, errors = {}, []
        deadline = time.time() + SECONDS
        threads = [threading.Thread(target=log_in_and_out, args=(port, deadline, tally, errors))
                   for _, port in homes for _ in range(THREADS)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        logouts = sum(tally.values())
        lost = sum(settings_lost(home) for home, _ in homes)
        print("logouts: %s; settings not stored: %d" % (" + ".join(str(tally.get(p, 0)) for _, p in homes), lost))
        check(not errors, "every login and logout was answered: %s" % "; ".join(errors[:3]))
        check(all(tally.get(p, 0) > 0 for _, p in homes), "both programs logged sessions out")
        check(lost == 0, "every logout stored the user's settings (%d of %d lost)" % (lost, logouts))
        if lost:
            # The settings lines and the store's own reason beside them.
            lines = [l for home, _ in homes for l in ext_log(home).splitlines()
                     if "stored" in l or "UpdateUserProfile" in l]
            print("\n".join(lines[:8]))
        check(isql(dsn, "SET LIST ON; SELECT COUNT(*) FROM UPROFILE WHERE UID = 100;") == ["1"], "the user has one settings entry")
    finally:
        for p in programs:
            p.send_signal(signal.SIGTERM)
        for p in programs:
            try:
                p.wait(60)
            except subprocess.TimeoutExpired:
                p.kill()
        stop_server(state)
    finish()


if __name__ == "__main__":
    main()
