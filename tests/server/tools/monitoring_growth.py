#!/usr/bin/env python3
"""Many sessions and a full memory folder: the engine's monitoring snapshot.

usage: monitoring_growth.py PROGRAM WORK_DIR [SESSIONS]
Run in a private mount namespace whose /dev/shm is a small tmpfs of its own
(the caller mounts it): the program keeps its engine's lock files there.
  - a database whose form 1 is stored (a first run saves it);
  - the program again: one session opens form 1 and holds its lock, then
    SESSIONS sessions log in (8 at a time); a login the lock folder has no
    room for gets the box that says so;
  - /dev/shm is filled to its last byte;
  - another session opens form 1: its lock procedure makes the engine write
    every session's state into its monitoring area (about 15 KB a session),
    which grows by megabytes at once. The program must go on: the form
    opens read-only with the holder's box, whether the lock check ran or
    was refused for want of room;
  - more sessions log in: each gets in or gets the box;
  - SIGTERM: the program ends with exit code 0 (5 when its stop was cut at its
    limit and the log says so), not by a signal (SIGBUS
    where a page of the engine's area had no block).
Some work must not have fitted, and each refusal says so: the box at the
login, the folder and its room in the log. Prints the figures and OK; exits
non-zero when a check failed.
"""
import glob
import os
import signal
import subprocess
import sys
import threading
import time

from program_home import (check, create_database, demo, finish, free_port, login, make_home, start_program)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
SESSIONS = int(sys.argv[3]) if len(sys.argv) > 3 else 400
NO_ROOM_BOX = "the Firebird engine has no room for its lock files"
HELD_BOX = "locked by another user"


def init(port, params, user):
    """A session through the initialisation: (session, whether it got the main
    window, every entry seen; the initialisation's own come with the event
    after it)."""
    s = demo.Session(port)
    s.conn.timeout = 120
    s.call("Connect", [])
    s.command("InitStr", demo.launch_params(params))
    s.event("Client.OnClientInit", [("WinUserName", user)])
    seen = s.event("OnClientInit_1")
    deadline = time.time() + 120
    while True:
        answer = s.command("OnClientInit_1")
        if "message=wait" not in answer and answer != "wait":
            seen += s.event("OnClientInit_2")
            return s, demo.value_of(seen, "FormMain._ShowModal") is not None, seen
        if time.time() > deadline:
            sys.exit("the initialisation of %s did not end" % user)
        time.sleep(0.1)


def box(seen):
    return demo.value_of(seen, "Client._ShowMessage") or ""


def stored_form(home, port):
    """Form 1, saved by a first run of the program, which then ends."""
    p = start_program(home, work, port)
    s = login(port, "first")
    seen = demo.answer_save_chain(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]))
    check(demo.value_of(seen, "Client._Message") is not None, "the first run stores form 1")
    s.event("Client.OnClientDone")
    p.send_signal(signal.SIGTERM)
    p.wait(120)


def log_in(port, first, count, tally):
    """count sessions log in; each one that got in or got the box is tallied."""
    lock = threading.Lock()

    def run(k):
        for i in range(first + k, first + count, 8):
            try:
                s, opened, seen = init(port, "user=100||mode=-nw||proceedingslanguage=en", "u%d" % i)
            except OSError as e:  # the program ended
                with lock:
                    tally["other"].append(repr(e))
                return
            s.conn.close()  # one client address keeps few connections
            with lock:
                if opened:
                    tally["in"] += 1
                elif NO_ROOM_BOX in box(seen):
                    tally["refused"] += 1
                else:
                    tally["other"].append(box(seen)[:200])

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()


def fill_memory_folder():
    with open("/dev/shm/filler", "ab", buffering=0) as f:
        for size in (1 << 20, 4096, 1):
            try:
                while True:
                    f.write(b"x" * size)
            except OSError:
                pass


def monitor_sizes():
    return " ".join("%s=%d" % (os.path.basename(f).split("_")[1], os.stat(f).st_size)
                    for f in sorted(glob.glob("/dev/shm/kuvo-firebird-*/fb*_*_*")))


def main():
    db = os.path.join(work, "db", "kuvo.fdb")
    create_database(db)
    port = free_port()
    home = make_home(program, os.path.join(work, "home"), db, port, "ServiceDisplayName=mon-%d\n" % port,
                     [("DisableCORBA=0", "DisableCORBA=1")])
    stored_form(home, port)
    p = start_program(home, work, port)
    try:
        holder, opened, seen = init(port, "user=100||mode=-ed||proceedingslanguage=en||formid=1", "holder")
        check(opened and HELD_BOX not in box(seen), "a session opens form 1 and holds it")
        tally = {"in": 0, "refused": 0, "other": []}
        log_in(port, 0, SESSIONS, tally)
        before = dict(tally)
        fill_memory_folder()
        try:
            other, opened, seen = init(port, "user=100||mode=-ed||proceedingslanguage=en||formid=1", "other")
        except OSError as e:
            opened, seen = False, [("Client._ShowMessage", repr(e))]
            p.wait(60)
        check(p.poll() is None, "the program runs on after the held form's open (%s)" % p.poll())
        check(opened and HELD_BOX in box(seen), "the held form opens read-only with the holder's box: %s"
              % box(seen)[:200])
        log_in(port, SESSIONS, 40, tally)
        check(p.poll() is None, "the program runs on after more logins in the full folder")
        print("FIGURES sessions=%d in=%d refused=%d (before the fill: in=%d refused=%d) files: %s"
              % (SESSIONS, tally["in"], tally["refused"], before["in"], before["refused"], monitor_sizes()))
        check(not tally["other"], "every login got in or got the box of the lock folder: %s" % tally["other"][:3])
        log = "".join(open(name, errors="replace").read() for name in glob.glob(os.path.join(home, "log", "*.log")))
        check(tally["refused"] > 0 or "(the statement was not run)" in log,
              "some work did not fit and was refused")
        check(tally["refused"] == 0 or ("lock folder \"/dev/shm/kuvo-firebird-" in log and "free space" in log),
              "each refusal names the folder, its room and the remedy in the log")
        if p.poll() is None:
            p.send_signal(signal.SIGTERM)
        code = p.wait(300)
        # A sanitizer build reports the signal and ends with exit code 1.
        bus = code == -signal.SIGBUS or "AddressSanitizer: BUS" in open(p.out_name, errors="replace").read()
        # A stop that did not write every session's rows (the full folder
        # refuses some of them), whether its limit cut it or not, ends with 5
        # and says so.
        log = "".join(open(name, errors="replace").read() for name in glob.glob(os.path.join(home, "log", "*.log")))
        cut = code == 5 and ("did not end within" in log or "The stop ends with exit code 5" in log)
        check(code == 0 or cut, "SIGTERM ends the program with exit code 0, or 5 with the log's word of the cut (%s%s)"
              % (code, ", SIGBUS" if bus else ""))
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    finish()


main()
