#!/usr/bin/env python3
"""A start whose database server takes no new connection says at once, on
the console and in the log, that it waits for the database and which.

usage: start_waits_for_the_database.py PROGRAM WORK_DIR
A private Firebird server reached through a relay that accepts every new
connection and never answers it (a server that does not answer); the
program starts on it. Within 5 s (the request time-out is 60 s) its console
and its log name the database it waits for. Then SIGTERM (a Ctrl-C, a
service manager's stop): the program ends within 10 s of it, as at any
stop, with exit code 0, and never opens its SOAP endpoint.
Prints the figures and OK; exits non-zero when a check fails. The server is
always stopped.
"""
import os
import signal
import subprocess
import time

from program_home import (Relay, check, console_text, finish, free_port, fresh_server_database, log_text, make_home,
                          start_program, stop_server)

WITHIN = 5.0
STOP_BOUND = 10.0  # the README's bound of a stop, whatever the database does


def main(program, work):
    db_file, state, fb_port, _ = fresh_server_database(work)
    relay = Relay(fb_port)
    relay.take_no_new = True
    soap_port = free_port()
    db = "localhost/%d:%s" % (relay.port, db_file)
    home = make_home(program, os.path.join(work, "home"), db, soap_port,
                     "ServiceDisplayName=waits-%d\n" % soap_port, [("DisableCORBA=0", "DisableCORBA=1")])
    p = None
    try:
        start = time.time()
        p = start_program(home, work, soap_port, wait=False)
        said = False
        while not said and time.time() - start < WITHIN:
            time.sleep(0.1)
            said = "Waiting for the database \"%s\"" % db in console_text(p.out_name)
        seconds = time.time() - start
        print("FIGURES said=%s after=%.2f s accepted=%d" % (said, seconds, relay.accepted), flush=True)
        check(said, "the console says within %.0f s that the start waits for the database %s" % (WITHIN, db))
        # The console's line goes first; the log's follows it at once.
        logged = False
        until = time.time() + 2.0
        while said and not logged and time.time() < until:
            logged = "Waiting for the database \"%s\"" % db in log_text(home)
            time.sleep(0 if logged else 0.05)
        check(logged, "the log says it too")
        check(p.poll() is None, "the program still waits (exit %s)" % p.poll())
        signalled = time.time()
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(STOP_BOUND)
        except subprocess.TimeoutExpired:
            pass
        ended = time.time() - signalled
        console = console_text(p.out_name)
        print("FIGURES stop exit=%s after=%.2f s" % (p.poll(), ended), flush=True)
        check(p.poll() == 0, "the stop signal ends the start within %.0f s with exit code 0 (exit %s after %.2f s)"
              % (STOP_BOUND, p.poll(), ended))
        check("SOAP endpoint http" not in console and "came during the start: the program ends without opening its "
              "endpoints" in console, "the SOAP endpoint never opened, and the console says so:\n%s" % console[-2000:])
    finally:
        if p and p.poll() is None:
            p.kill()
            p.wait()
        stop_server(state)
    finish()


if __name__ == "__main__":
    import sys
    main(sys.argv[1], os.path.abspath(sys.argv[2]))
