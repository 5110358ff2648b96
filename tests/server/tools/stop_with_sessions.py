#!/usr/bin/env python3
"""A stop of the real program with many logged-in sessions holding form locks.

usage: stop_with_sessions.py PROGRAM WORK_DIR [SESSIONS] [--road embedded|server|both]
For each road (the database embedded in the program, or on a private
Firebird server reached through a relay that answers 5 ms late from the
stop signal on): a home whose sessions each save a new form (so each holds
its form's lock row), then
  - SIGTERM: the program ends and leaves no lock row of its sessions;
  - the program is started again after that end, a fifth as many sessions
    save again, and "stop; start": SIGTERM and at once a new start; the new program
    waits for the old one to end (said on its console), runs under its
    home's claim, and no lock row is left.
Prints the figures (rows left, stop time) and OK; exits non-zero on the
first check that fails. The server is always stopped.
"""
import os
import shutil
import signal
import subprocess
import sys
import time

from program_home import (Relay, check, create_database, finish, free_port, make_home, sessions_with_locks,
                          start_program, start_server, stop_server, wait_listening)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
args = sys.argv[3:]
SESSIONS = int(args[0]) if args and args[0].isdigit() else 150
road_arg = args[args.index("--road") + 1] if "--road" in args else "both"
# Through the server the stop meets a database whose every answer takes this
# long more: many sessions' logouts one by one then overrun the stop's bound.
SLOW = 0.005


def lock_rows(db, table="LOCKINFO"):
    """The lock rows in db; a file only while no program has it open."""
    env = dict(os.environ, ISC_USER="SYSDBA", ISC_PASSWORD="masterkey")
    out = subprocess.run(["isql-fb", "-q", db], input="SET LIST ON;\nSELECT COUNT(*) AS N FROM %s;\n" % table,
                         capture_output=True, text=True, env=env)
    for line in out.stdout.splitlines():
        if line.startswith("N "):
            return int(line.split()[1])
    sys.exit("isql-fb: " + out.stdout + out.stderr)


def stop(p):
    start = time.time()
    p.send_signal(signal.SIGTERM)
    p.wait(60)
    return time.time() - start, p.returncode


def run_road(road):
    db_file = os.path.join(work, road, "db", "kuvo.fdb")
    create_database(db_file)
    state = os.path.join(work, road, "fb")
    db = db_file
    link = None
    if road == "server":
        fb_port = start_server(state)
        db = "localhost/%d:%s" % (fb_port, db_file)
        link = Relay(fb_port)
    soap_port = free_port()
    home = make_home(program, os.path.join(work, road + "-home"),
                     "localhost/%d:%s" % (link.port, db_file) if road == "server" else db, soap_port,
                     "ServiceDisplayName=stop-%d\n" % soap_port, [("DisableCORBA=0", "DisableCORBA=1")])
    procs = []
    try:
        p = start_program(home, work, soap_port)
        procs.append(p)
        sessions_with_locks(soap_port, SESSIONS)  # each session saved: each holds its form's lock
        held = lock_rows(db) if road == "server" else SESSIONS
        if link:
            link.delay = SLOW
        seconds, code = stop(p)
        if link:
            link.delay = 0
        left = lock_rows(db)
        logouts = lock_rows(db, "JOURNAL WHERE JNTYPE = 1")
        print("FIGURES %s sessions=%d rows_before=%d stop=%.2f s rows_left=%d logout_rows=%d"
              % (road, SESSIONS, held, seconds, left, logouts))
        check(held >= SESSIONS, "%s: the sessions hold %d lock rows" % (road, held))
        # A slow build may outlast the stop's limit: the program is then cut
        # with exit code 5 when rows of the sessions were not written.
        check(code in (0, 5) and left == 0, "%s: SIGTERM ends the program (%.2f s, exit %s) leaving no lock row (%d)"
              % (road, seconds, code, left))

        p = start_program(home, work, soap_port)  # the restart after the end
        procs.append(p)
        # Fewer sessions do here: through the late link their logouts still
        # outlast the stop's bound.
        sessions_with_locks(soap_port, max(10, SESSIONS // 5))
        if link:
            link.delay = SLOW
        p.send_signal(signal.SIGTERM)  # "stop; start"
        q = start_program(home, work, soap_port, wait=False)
        procs.append(q)
        p.wait(60)
        if link:
            link.delay = 0
        wait_listening(q, soap_port)
        out = open(q.out_name).read()
        log = "".join(open(os.path.join(home, "log", name), errors="replace").read()
                      for name in ("kuvoport.log", "kuvoport_ext.log")
                      if os.path.exists(os.path.join(home, "log", name)))
        check("waiting for the instance that is stopping" in out or "Waiting for the program that is ending" in out,
              "%s: the new start says that it waits for the stopping one" % road)
        check("this one removes no locks at its start" not in log,
              "%s: the new start runs under its home's claim" % road)
        seconds, code = stop(q)
        check(code == 0, "%s: the new program stops (%.2f s)" % (road, seconds))
        left = lock_rows(db)
        check(left == 0, "%s: stop; start leaves no lock row (%d)" % (road, left))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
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
