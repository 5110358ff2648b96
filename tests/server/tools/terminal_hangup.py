#!/usr/bin/env python3
"""The real program on a terminal that closes (an SSH session that drops).

usage: terminal_hangup.py PROGRAM WORK_DIR
The program runs with "/a /q" on a pseudo-terminal that is its controlling
terminal, its database embedded; a session logs in and saves a form (it
holds the form's lock row). Then the terminal's master side closes, and the
kernel sends the program SIGHUP:
  - as it is: the program stops as on SIGTERM: it ends by itself with exit
    code 0, the log says "Server stop", the session's logout journal row is
    written, no lock row is left and no work folder;
  - with SIGHUP ignored by its parent (nohup): it runs on and answers; a
    SIGTERM then stops it as ever.
Prints OK; exits non-zero when a check fails.
"""
import fcntl
import os
import select
import shutil
import signal
import subprocess
import sys
import termios
import threading
import time

from program_home import (check, count, create_database, demo, finish, free_port, log_text, login_and_save,
                          make_home, wait_listening)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
UID = 100


class Terminal:
    """A pseudo-terminal whose output is copied to a file until the master
    side closes."""

    def __init__(self, out_name):
        self.master, self.slave = os.openpty()
        self.out_name = out_name
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self.drain)
        self.thread.start()

    def drain(self):
        with open(self.out_name, "wb") as out:
            while not self.stopped.is_set():
                ready, _, _ = select.select([self.master], [], [], 0.1)
                if not ready:
                    continue
                try:
                    data = os.read(self.master, 4096)
                except OSError:
                    return
                if not data:
                    return
                out.write(data)
                out.flush()

    def start(self, argv, env, ignore_hangup):
        slave = self.slave

        def child():
            os.setsid()
            fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
            if ignore_hangup:
                signal.signal(signal.SIGHUP, signal.SIG_IGN)

        p = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env, preexec_fn=child)
        os.close(self.slave)
        p.out_name = self.out_name
        return p

    def hang_up(self):
        self.stopped.set()
        self.thread.join()
        os.close(self.master)


def run(ignore_hangup):
    name = "nohup" if ignore_hangup else "hangup"
    soap_port = free_port()
    root = os.path.join(work, name)
    db = os.path.join(root, "db", "kuvo.fdb")
    create_database(db)
    home = make_home(program, os.path.join(root, "home"), db, soap_port,
                     "ServiceDisplayName=hangup-%d\n" % soap_port, [("DisableCORBA=0", "DisableCORBA=1")])
    asan = (os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    env = dict(os.environ, KUVO_LOCK_DIR=root, KUVO_HOME=home, ASAN_OPTIONS=asan)
    terminal = Terminal(os.path.join(root, "console.txt"))
    p = terminal.start([os.path.join(home, "bin", "kuvoport"), "/a", "/q"], env, ignore_hangup)
    try:
        wait_listening(p, soap_port)
        login_and_save(soap_port, UID)
        terminal.hang_up()
        if ignore_hangup:
            time.sleep(2)
            check(p.poll() is None, "%s: the program runs on after its terminal closed (%s)" % (name, p.poll()))
            demo.Session(soap_port).call("Connect", [])
            p.send_signal(signal.SIGTERM)
        try:
            code = p.wait(60)
        except subprocess.TimeoutExpired:
            code = "still running 60 s later"
        check(code == 0, "%s: the program ends with exit code 0 (%s)" % (name, code))
        log = log_text(home)
        check("Server stop" in log, "%s: the log says \"Server stop\"" % name)
        check(count(db, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1 AND UID = %d;" % UID) == 1,
              "%s: the session's logout journal row is written" % name)
        check(count(db, "SELECT COUNT(*) AS N FROM LOCKINFO;") == 0, "%s: no lock row is left" % name)
        temp = os.path.join(home, "data", "temp")
        left = os.listdir(temp) if os.path.isdir(temp) else []
        check(not left, "%s: no work folder is left (%r)" % (name, left))
    finally:
        if not terminal.stopped.is_set():
            terminal.hang_up()
        if p.poll() is None:
            p.kill()
            p.wait()


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for ignore_hangup in (False, True):
        run(ignore_hangup)
    finish()


main()
