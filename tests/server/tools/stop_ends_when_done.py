#!/usr/bin/env python3
"""A stop of the real program ends once its work is done.

usage: stop_ends_when_done.py PROGRAM WORK_DIR [SESSIONS]
The database is on a private Firebird server reached through a relay that
answers 5 ms late from the stop signal on; each of SESSIONS sessions (40 by
default) logs in as a user of its own and saves a form. SIGTERM; as soon as
the log says that the stop's batch is written, the relay keeps back every
answer of the server: what the program does after its work (the sessions'
ends, the connections' closes, the end of the database library) waits for
no answer of the database. Checks: the program ends by itself (exit 0, or 5
when the log names rows that the stop's database bound cut off; the log
says nothing of a cut at the stop's limit and tells the batch's figures and
"Server stop"), every session's settings and logout journal row are
written (or the log names the row that the bound cut off) and no lock row
is left. Prints the figures and OK; exits non-zero
when a check fails. The server is always stopped.
"""
import os
import re
import shutil
import signal
import sys
import threading
import time

from program_home import (Relay, add_users, check, count, create_database, finish, free_port, isql, log_text, make_home,
                          sessions_with_locks, start_program, start_server, stop_server)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
SESSIONS = int(sys.argv[3]) if len(sys.argv) > 3 else 40
SLOW = 0.005
UIDS = list(range(4000, 4000 + SESSIONS))
BATCH = re.compile(r"Wrote (\d+) of (\d+) logout row\(s\) of the sessions at the stop")


def hold_after_the_batch(home, link, p, seen):
    """Sets link.hold once the log tells the batch's figures."""
    while p.poll() is None:
        if BATCH.search(log_text(home)):
            link.hold.set()
            seen.append(time.time())
            return
        time.sleep(0.005)


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    db_file = os.path.join(work, "db", "kuvo.fdb")
    create_database(db_file, forced_writes=True)
    add_users(db_file, UIDS, "end")
    state = os.path.join(work, "fb")
    fb_port = start_server(state)
    dsn = "localhost/%d:%s" % (fb_port, db_file)
    link = Relay(fb_port)
    soap_port = free_port()
    home = make_home(program, os.path.join(work, "home"), "localhost/%d:%s" % (link.port, db_file), soap_port,
                     "ServiceDisplayName=stop-end-%d\n" % soap_port, [("DisableCORBA=0", "DisableCORBA=1")])
    p = None
    try:
        p = start_program(home, work, soap_port)
        sessions_with_locks(soap_port, SESSIONS, UIDS)
        link.delay = SLOW
        seen = []
        watcher = threading.Thread(target=hold_after_the_batch, args=(home, link, p, seen), daemon=True)
        start = time.time()
        p.send_signal(signal.SIGTERM)
        watcher.start()
        p.wait(60)
        seconds = time.time() - start
        watcher.join()
        link.hold.clear()
        link.delay = 0
        log = log_text(home)
        batch = BATCH.search(log)
        journal = count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1 AND UID >= %d;" % UIDS[0])
        settings = count(dsn, "SELECT COUNT(*) AS N FROM UPROFILE WHERE UPTYPE = 102 AND UID >= %d;" % UIDS[0])
        locks = count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;")
        print("FIGURES sessions=%d stop=%.2f s batch_at=%s exit=%s journal=%d settings=%d lock_rows=%d"
              % (SESSIONS, seconds, "%.2f s" % (seen[0] - start) if seen else "-", p.returncode, journal, settings,
                 locks), flush=True)
        for line in log.splitlines():
            if "did not end" in line or "EndOfProcess" in line or "no answer to its detach" in line:
                print("  log: " + line)
        # A busy machine may take the batch past the stop's database bound:
        # each row that it could not write is then named in the log.
        lost_journal = len(re.findall(r"the logout journal row of user \d+ was not written", log))
        lost_settings = len(re.findall(r"The settings of user \d+ could not be stored", log))
        # Rows whose commit the bound ended in flight may be stored or not.
        unknown = len(re.findall(r"(?:whether the logout journal row|Whether the settings) of user \d+ "
                                 r"(?:was written|were stored) is not known", log))
        # A stop that lost rows, or cannot tell whether it wrote them, ends
        # with exit code 5.
        expected = 5 if lost_journal or lost_settings or unknown or locks else 0
        check(batch is not None, "the log tells the stop's batch")
        check(p.returncode == expected and "did not end within" not in log and "Server stop" in log,
              "the program ends by itself once its work is done (exit %s, %s expected, %.2f s)"
              % (p.returncode, expected, seconds))
        check(journal + lost_journal <= SESSIONS <= journal + lost_journal + unknown and
              settings + lost_settings <= SESSIONS <= settings + lost_settings + unknown,
              "every journal row (%d) and settings entry (%d) is written or its loss logged (%d, %d; %d not known)"
              % (journal, settings, lost_journal, lost_settings, unknown))
        check(locks == 0, "no lock row is left (%d)" % locks)
    finally:
        if p and p.poll() is None:
            p.kill()
            p.wait()
        stop_server(state)
    finish()


if __name__ == "__main__":
    main()
