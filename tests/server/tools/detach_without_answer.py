#!/usr/bin/env python3
"""Connections of the real program closed while their server does not answer
the detach: the detach holds nothing of the program.

usage: detach_without_answer.py PROGRAM WORK_DIR
The database is on a private Firebird server (its wire unencrypted) reached
through a relay that, from the moment the tool says so, keeps back the
answer to every detach (as a server that stops answering at that moment).
SOAPDatabaseWorkers=2, so two detaches that held a place would leave none.
  - logout: two sessions log out while their detaches get no answer: each
    logout is answered and its journal row written; then three other
    sessions log in and save a form each (served meanwhile);
  - the stop: SIGTERM with those three sessions holding their forms and
    every detach still without an answer (the stop's own connections too):
    the program ends by itself (exit 0, not cut at its limit), each of the
    three has its settings and logout journal row written and no lock row
    is left;
  - idle expiry (a second program, sessions expire after 2 s without a
    request): a session expires while its detach gets no answer, and a
    second one expires after it (its journal row written).
Prints the figures and OK; exits non-zero when a check fails. The programs
and the server are always stopped.
"""
import os
import shutil
import signal
import sys
import time

from program_home import (Relay, add_users, check, count, create_database, finish, free_port, isql, log_text, login,
                          login_and_save, make_home, start_program, start_server, stop_server)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
UIDS = list(range(3001, 3008))  # the sessions' users, one each
LOGOUTS, STOPPED, EXPIRED = UIDS[0:2], UIDS[2:5], UIDS[5:7]
# A step that waits on a held detach never answers: each request is given
# this long before it counts as not answered.
ANSWER_SECONDS = 30


def rows_of(dsn, uids):
    """(logout journal rows, settings entries) of the users uids."""
    users = "UID IN (%s)" % ", ".join(str(u) for u in uids)
    return (count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1 AND %s;" % users),
            count(dsn, "SELECT COUNT(*) AS N FROM UPROFILE WHERE UPTYPE = 102 AND %s;" % users))


def attempt(what, step):
    """step()'s result, or None when it failed or got no answer (said)."""
    try:
        return step()
    except BaseException as e:  # noqa: BLE001 - login() ends a failed step with SystemExit
        print("%s: %s: %s" % (what, type(e).__name__, e), flush=True)
        return None


def log_out(s):
    s.conn.timeout = ANSWER_SECONDS
    s.event("Client.OnClientDone")
    s.command("Disconnect")
    return True


def home_for(name, db, link, general):
    soap_port = free_port()
    home = make_home(program, os.path.join(work, name), "localhost/%d:%s" % (link.port, db), soap_port,
                     "ServiceDisplayName=detach-%d\nSOAPDatabaseWorkers=2\n%s" % (soap_port, general),
                     [("DisableCORBA=0", "DisableCORBA=1"),
                      (";DatabaseRequestTimeout=60", "DatabaseRequestTimeout=5")])
    return home, soap_port


def logouts_and_the_stop(dsn, db, link, procs):
    home, port = home_for("home-stop", db, link, "")
    p = start_program(home, work, port)
    procs.append(p)
    leaving = [attempt("login %d" % uid, lambda uid=uid: login(port, "detach", uid=uid)) for uid in LOGOUTS]
    link.hold_detaches = True
    answered = [s is not None and attempt("logout", lambda s=s: log_out(s)) for s in leaving]
    check(all(answered), "logout: each logout whose detach gets no answer is answered (%s)" % answered)
    # The detaches run apart: each reaches the server a moment after its logout's answer.
    check(wait_for(lambda: link.held_detaches >= len(LOGOUTS), ANSWER_SECONDS),
          "logout: the detaches got no answer (%d held)" % link.held_detaches)
    check(rows_of(dsn, LOGOUTS)[0] == len(LOGOUTS), "logout: their journal rows are written")
    staying = [attempt("login and save %d" % uid, lambda uid=uid: login_and_save(port, uid)) for uid in STOPPED]
    check(all(staying), "logout: other sessions log in and save meanwhile")
    held = link.held_detaches
    start = time.time()
    p.send_signal(signal.SIGTERM)
    try:
        p.wait(ANSWER_SECONDS)
    except Exception:  # noqa: BLE001 - the check below says it
        pass
    seconds = time.time() - start
    journal, settings = rows_of(dsn, STOPPED)
    locks = count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;")
    log = log_text(home)
    print("FIGURES stop=%.2f s exit=%s held_detaches=%d journal=%d settings=%d lock_rows=%d"
          % (seconds, p.returncode, link.held_detaches, journal, settings, locks), flush=True)
    check(link.held_detaches > held, "the stop: its detaches got no answer either (%d held)" % link.held_detaches)
    check(p.returncode == 0 and "did not end within" not in log,
          "the stop: the program ends by itself (exit %s, %.2f s)" % (p.returncode, seconds))
    check(journal == len(STOPPED) and settings == len(STOPPED),
          "the stop: each session's journal row (%d) and settings (%d) are written, of %d"
          % (journal, settings, len(STOPPED)))
    check(locks == 0, "the stop: no lock row is left (%d)" % locks)


def expired(home, s):
    return ("SOAP session %s logged out after" % s.sid) in log_text(home)


def wait_for(condition, seconds):
    deadline = time.time() + seconds
    while not condition():
        if time.time() > deadline:
            return False
        time.sleep(0.2)
    return True


def idle_expiry(dsn, db, link, procs):
    link.hold_detaches = True
    home, port = home_for("home-expiry", db, link, "SOAPSessionTimeout=2\n")
    p = start_program(home, work, port)
    procs.append(p)
    first = attempt("login %d" % EXPIRED[0], lambda: login(port, "detach", uid=EXPIRED[0]))
    held = link.held_detaches
    check(first is not None and wait_for(lambda: expired(home, first) and link.held_detaches > held, ANSWER_SECONDS),
          "expiry: a session expires while its detach gets no answer")
    second = attempt("login %d" % EXPIRED[1], lambda: login(port, "detach", uid=EXPIRED[1]))
    check(second is not None and wait_for(lambda: expired(home, second), ANSWER_SECONDS),
          "expiry: a second session expires after it")
    check(wait_for(lambda: rows_of(dsn, EXPIRED[1:])[0] == 1, 10), "expiry: its journal row is written")


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    db = os.path.join(work, "db", "kuvo.fdb")
    create_database(db)
    add_users(db, UIDS, "detach")
    state = os.path.join(work, "fb")
    fb_port = start_server(state, wire_crypt="Disabled")
    dsn = "localhost/%d:%s" % (fb_port, db)
    procs = []
    try:
        logouts_and_the_stop(dsn, db, Relay(fb_port), procs)
        idle_expiry(dsn, db, Relay(fb_port), procs)
    finally:
        for p in procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(ANSWER_SECONDS)
                except Exception:  # noqa: BLE001
                    p.kill()
                    p.wait()
        stop_server(state)
    finish()


if __name__ == "__main__":
    main()
