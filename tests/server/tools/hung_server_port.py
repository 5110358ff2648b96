#!/usr/bin/env python3
"""An embedded home beside a Firebird port that accepts and never answers.

usage: hung_server_port.py PROGRAM WORK_DIR
Run in a private network namespace of its own (unshare -n): it brings the
loopback up and listens on the machine's Firebird port, 127.0.0.1:3050, as a
hung Firebird server would (every connection accepted, never a byte
answered). A home whose database is a file of its own (embedded, the
default) with a short database time-out; then
  - logins one after another and at once (through SOAP, to the main
    window) succeed, a save of each is stored, and each logs out;
  - while another program holds the file (an embedded isql-fb), a login is
    refused at once with the box naming the holder;
  - the program never connects to port 3050 and logs no database that did
    not answer.
Prints the figures and OK; exits non-zero when a check fails, 77 when the
port cannot be had (not in a namespace of its own).
"""
import os
import shutil
import socket
import subprocess
import sys
import threading
import time

from program_home import (REPO, check, create_database, demo, finish, free_port, login, login_box, make_home,
                          start_program, stop_program)

# The database time-out: short, so that a wait on the hung port shows at
# once; times KUVO_TEST_SLOWDOWN for a build that runs several times slower
# (four logins at once there took a call past 3 s on a busy machine, and the
# forms opened read-only).
TIMEOUT = round(3 * float(os.environ.get("KUVO_TEST_SLOWDOWN", "1")))
program, work = sys.argv[1], os.path.abspath(sys.argv[2])


class HungPort:
    """Accepts every connection on 127.0.0.1:3050 and answers none."""

    def __init__(self):
        self.accepted = 0
        self.held = []
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 3050))
        self.listener.listen(128)
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            self.held.append(conn)  # kept open, never read or answered


def session_round(port, name):
    """(seconds, None) of a login, a stored save and a logout; (seconds, why) when one failed."""
    start = time.time()
    try:
        s = login(port, name)
        seen = demo.answer_save_chain(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]))
        if demo.value_of(seen, "Client._Message") is None:
            return time.time() - start, "the save was not stored: %r" % demo.value_of(seen, "Client._ShowMessage")
        s.event("Client.OnClientDone")
        return time.time() - start, None
    except BaseException as e:  # noqa: BLE001 - the login helper exits on a failed login
        return time.time() - start, repr(e)


def hold_file(db_file, work):
    """An isql-fb that has db_file open embedded (with the project's engine
    settings: the file held for itself) until it is killed."""
    lock = os.path.join(work, "holder-lock")
    os.makedirs(lock, mode=0o700, exist_ok=True)
    env = dict(os.environ, FIREBIRD=os.path.join(REPO, "db", "firebird"), FIREBIRD_LOCK=lock,
               ISC_USER="SYSDBA", ISC_PASSWORD="masterkey")
    holder = subprocess.Popen(["isql-fb", "-q", db_file], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, env=env, text=True)
    holder.stdin.write("SELECT 'HOLDING' FROM RDB$DATABASE;\n")
    holder.stdin.flush()
    while "HOLDING" not in (holder.stdout.readline() or "HOLDING"):
        pass
    return holder


def extended_log(home):
    try:
        with open(os.path.join(home, "log", "kuvoport_ext.log"), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def main():
    subprocess.check_call(["ip", "link", "set", "lo", "up"])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    db_file = os.path.join(work, "db", "kuvo.fdb")
    create_database(db_file)
    try:
        hung = HungPort()
    except OSError as e:
        print("the port 3050 cannot be had here (%s): run in a network namespace of its own" % e)
        sys.exit(77)
    # The engine's lock folder in the test's own folder, not in /dev/shm.
    os.makedirs(os.path.join(work, "fb-lock"), mode=0o700)
    os.environ["FIREBIRD_LOCK"] = os.path.join(work, "fb-lock")
    soap_port = free_port()
    home = make_home(program, os.path.join(work, "home"), db_file, soap_port,
                     "ServiceDisplayName=hung-port-%d\n" % soap_port,
                     [("[Location]\n", "[Location]\nDatabaseRequestTimeout=%d\n" % TIMEOUT)])
    p = start_program(home, work, soap_port, seconds=60)
    try:
        for i in range(3):
            seconds, why = session_round(soap_port, "embedded")
            check(why is None, "login %d, save and logout of the embedded home (%.2f s)%s"
                  % (i + 1, seconds, ": " + why if why else ""))
        results = [None] * 4
        threads = [threading.Thread(target=lambda k=k: results.__setitem__(k, session_round(soap_port, "at-once")))
                   for k in range(len(results))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(300)
        for k, result in enumerate(results):
            seconds, why = result if result else (-1, "no answer")
            check(why is None, "session %d of four at once logs in, saves and logs out (%.2f s)%s"
                  % (k + 1, seconds, ": " + why if why else ""))
        holder = hold_file(db_file, work)
        try:
            _, answer, box = login_box(soap_port, "refused")
        finally:
            holder.kill()
            holder.wait()
        check("Cannot connect to database" in box and "isql-fb" in extended_log(home),
              "a login while isql-fb holds the file is refused, the log naming the holder: %s" % box)
        seconds, why = session_round(soap_port, "embedded")
        check(why is None, "after the holder ended a login saves again (%.2f s)%s" % (seconds, ": " + why if why else ""))
        check(hung.accepted == 0, "the program never connected to port 3050 (%d connections)" % hung.accepted)
        log = extended_log(home)
        unanswered = [line for line in log.splitlines() if "did not answer" in line or "held off" in line]
        check(not unanswered, "no database is logged as not answering: %s" % unanswered[:2])
    finally:
        stop_program(p)
    finish()


if __name__ == "__main__":
    main()
