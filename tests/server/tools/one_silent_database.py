#!/usr/bin/env python3
"""One database that does not answer, beside one that does, in one program.

usage: one_silent_database.py PROGRAM WORK_DIR
A home whose production database is on a private Firebird server reached
through a relay of the test, and whose demo database is a file of its own
(embedded). A demo session logs in; then the relay keeps the server's
answers back (the production database falls silent) and a production login
starts, waiting for its open. While that login still waits:
  - the demo session's save is stored and its logout ends;
  - a new demo session logs in, saves and logs out;
then the production login gets the database box (after its time-out); a
production session's save meanwhile gets the time-out box, and its next
save, refused without asking the database during the hold-off after that,
says so (and the time-out box only when the database was asked again).
Once the relay lets the answers through again a production session logs in
and saves.
Prints the figures and OK; exits non-zero when a check fails.
"""
import os
import shutil
import sys
import threading
import time

from program_home import (LOGIN_PARAMS, Relay, check, create_database, demo, finish, free_port, login, login_box,
                          make_home, start_program, start_server, stop_program, stop_server)

# Long beside a demo round (a few seconds in the sanitizer build), so that
# the rounds below end while the production login still waits.
TIMEOUT = 30
program, work = sys.argv[1], os.path.abspath(sys.argv[2])
DEMO = LOGIN_PARAMS + "||demo=1"


def save(s):
    """None when the save was stored, else what the user was shown."""
    seen = demo.answer_save_chain(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]))
    if demo.value_of(seen, "Client._Message") is not None:
        return None
    return "not stored: %r" % demo.value_of(seen, "Client._ShowMessage")


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # The engine's lock folder in the test's own folder, not in /dev/shm.
    os.makedirs(os.path.join(work, "fb-lock"), mode=0o700)
    os.environ["FIREBIRD_LOCK"] = os.path.join(work, "fb-lock")
    production = os.path.join(work, "production", "kuvo.fdb")
    demo_file = os.path.join(work, "demo", "kuvo.fdb")
    create_database(production)
    create_database(demo_file)
    state = os.path.join(work, "fb")
    relay = Relay(start_server(state))
    soap_port = free_port()
    home = make_home(program, os.path.join(work, "home"), demo_file, soap_port,
                     "ServiceDisplayName=silent-%d\n" % soap_port,
                     [("DataBaseProduction=" + demo_file,
                       "DataBaseProduction=localhost/%d:%s" % (relay.port, production)),
                      ("[Location]\n", "[Location]\nDatabaseRequestTimeout=%d\n" % TIMEOUT)])
    p = start_program(home, work, soap_port, seconds=60)
    try:
        first = login(soap_port, "demo", params=DEMO)
        check(save(first) is None, "a demo save before the silence is stored")
        production = login(soap_port, "production")

        relay.hold.set()
        connections, ended = relay.accepted, relay.ended
        silent = []
        waiter = threading.Thread(target=lambda: silent.append(login_box(soap_port, "production", seconds=4 * TIMEOUT)))
        waiter.start()
        while relay.accepted == connections and waiter.is_alive():
            time.sleep(0.05)  # until the production login's open reached the server
        check(waiter.is_alive(), "the production login waits for its silent database")

        def waiting():
            """The production login's open is still under way."""
            return waiter.is_alive() and relay.ended == ended

        steps = []
        start = time.time()
        why = save(first)
        steps.append(("the first demo session's save", why, waiting(), time.time() - start))
        start = time.time()
        first.event("Client.OnClientDone")
        steps.append(("its logout", None, waiting(), time.time() - start))
        start = time.time()
        try:
            second = login(soap_port, "demo", params=DEMO)
            why = None
        except BaseException as e:  # noqa: BLE001 - the login helper exits on a failed login
            second, why = None, repr(e)
        steps.append(("a new demo login", why, waiting(), time.time() - start))
        if second:
            start = time.time()
            why = save(second)
            steps.append(("its save", why, waiting(), time.time() - start))
            start = time.time()
            second.event("Client.OnClientDone")
            steps.append(("its logout", None, waiting(), time.time() - start))
        for what, why, waiting, seconds in steps:
            check(why is None and waiting, "%s goes through while the production login waits (%.2f s)%s"
                  % (what, seconds, "" if waiting else "; the production open had ended first"
                     + (": " + why if why else "")))

        start = time.time()
        why = save(production)
        check(why is not None and "did not answer within" in why,
              "a production save during the silence gets the time-out box (%.2f s): %s" % (time.time() - start, why))
        asked = relay.accepted
        why = save(production)
        if relay.accepted == asked:
            check(why is not None and "did not answer a moment ago" in why and "within" not in why,
                  "the next save, refused without asking the database, says so: %s" % why)
        else:  # the hold-off was over: the database was asked again
            check(why is not None and "did not answer within" in why,
                  "the next save, after the hold-off, gets the time-out box: %s" % why)

        waiter.join(4 * TIMEOUT)
        seconds, answer, box = silent[0] if silent else (-1, "no answer", "")
        check("Cannot connect to database" in box,
              "the production login gets the database box (%.2f s): %s" % (seconds, box))
        relay.hold.clear()
        time.sleep(6)  # the hold-off after the silent open is over
        s = login(soap_port, "production")
        check(save(s) is None, "after the silence a production session saves")
        s.event("Client.OnClientDone")
    finally:
        relay.hold.clear()
        stop_program(p)
        stop_server(state)
    finish()


if __name__ == "__main__":
    main()
