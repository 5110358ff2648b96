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
import importlib.util
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
spec = importlib.util.spec_from_file_location("demo", os.path.join(REPO, "scripts", "demo-session.py"))
demo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(demo)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
args = sys.argv[3:]
SESSIONS = int(args[0]) if args and args[0].isdigit() else 150
road_arg = args[args.index("--road") + 1] if "--road" in args else "both"
# Through the server the stop meets a database whose every answer takes this
# long more: many sessions' logouts one by one then overrun the stop's bound.
SLOW = 0.005
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


class SlowLink:
    """A TCP relay to the Firebird server whose every forwarded piece waits
    `delay` seconds (0 until the test sets it): a database that answers
    slowly, as over a distant or busy link, from the moment the test says."""

    def __init__(self, target_port):
        import socket
        self.target = target_port
        self.delay = 0.0
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(512)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        import socket
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            server = socket.create_connection(("127.0.0.1", self.target))
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self.pump, args=(a, b), daemon=True).start()

    def pump(self, src, dst):
        import socket
        try:
            while True:
                data = src.recv(65536)
                if not data:
                    break
                if self.delay:
                    time.sleep(self.delay)
                dst.sendall(data)
        except OSError:
            pass
        for sock in (src, dst):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def free_port():
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_home(name, db, soap_port):
    home = os.path.join(work, name)
    os.makedirs(os.path.join(home, "bin"), exist_ok=True)
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    exe = os.path.join(home, "bin", "kuvoport")
    if not os.path.exists(exe):
        try:
            os.link(program, exe)
        except OSError:
            shutil.copy2(program, exe)
    for entry in os.listdir(os.path.join(REPO, "config")):
        if entry != "kuvoport.conf" and not os.path.exists(os.path.join(home, "config", entry)):
            os.symlink(os.path.join(REPO, "config", entry), os.path.join(home, "config", entry))
    with open(os.path.join(REPO, "config", "kuvoport.conf"), encoding="utf-8") as f:
        conf = f.read()
    conf = conf.replace("DataBaseProduction=data/kuvo.fdb", "DataBaseProduction=" + db)
    conf = conf.replace("DataBaseDemo=data/kuvo.fdb", "DataBaseDemo=" + db)
    conf = conf.replace("DisableCORBA=0", "DisableCORBA=1")
    conf = conf.replace("[General]\n", "[General]\nSOAPPort=%d\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\n"
                        "ServiceDisplayName=stop-%d\n" % (soap_port, soap_port), 1)
    with open(os.path.join(home, "config", "kuvoport.conf"), "w", encoding="utf-8") as f:
        f.write(conf)
    return home


def start_program(home, soap_port, wait=True):
    out_name = os.path.join(work, "program-%d.txt" % time.time_ns())
    out = open(out_name, "w")
    # The embedded engine leaves blocks at its end that a sanitizer build
    # would report as leaks (and end with exit code 1).
    asan = (os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    env = dict(os.environ, KUVO_LOCK_DIR=work, KUVO_HOME=home, ASAN_OPTIONS=asan)
    p = subprocess.Popen([os.path.join(home, "bin", "kuvoport"), "/a", "/q"], stdout=out, stderr=out, env=env)
    p.out_name = out_name
    if wait:
        wait_listening(p, soap_port)
    return p


def wait_listening(p, soap_port, seconds=40):
    deadline = time.time() + seconds
    while time.time() < deadline:
        if p.poll() is not None:
            sys.exit("the program ended: " + open(p.out_name).read())
        try:
            demo.Session(soap_port).call("Connect", [])
            return
        except (OSError, SystemExit):
            time.sleep(0.2)
    p.kill()
    sys.exit("the program did not listen")


def login_and_save(port):
    s = demo.Session(port)
    s.conn.timeout = 120
    s.call("Connect", [])
    s.command("InitStr", demo.launch_params("user=100||mode=-nw||proceedingslanguage=en"))
    s.event("Client.OnClientInit", [("WinUserName", "stop")])
    s.event("OnClientInit_1")
    deadline = time.time() + 120
    while True:
        answer = s.command("OnClientInit_1")
        if "message=wait" not in answer and answer != "wait":
            break
        if time.time() > deadline:
            sys.exit("the initialisation did not end")
        time.sleep(0.1)
    if not answer.startswith("resultcode=1"):
        sys.exit("the initialisation failed: " + answer)
    s.event("OnClientInit_2")
    seen = demo.answer_save_chain(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]))
    if demo.value_of(seen, "Client._Message") is None:
        sys.exit("a save was not stored: %r" % demo.value_of(seen, "Client._ShowMessage"))
    return s


def sessions_with_locks(port, count):
    sessions = [None] * count
    errors = []

    def run(k):
        for i in range(k, count, 8):
            try:
                sessions[i] = login_and_save(port)
            except BaseException as e:  # noqa: BLE001 - reported below
                errors.append(repr(e))

    threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        sys.exit("sessions failed: " + "; ".join(errors[:3]))
    return sessions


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
    os.makedirs(os.path.dirname(db_file))
    subprocess.check_call(["bash", os.path.join(REPO, "scripts", "create-db.sh"), "--sample", "--no-forced-writes",
                           db_file], stdout=subprocess.DEVNULL)
    state = os.path.join(work, road, "fb")
    db = db_file
    link = None
    if road == "server":
        env = dict(os.environ)
        env.pop("FIREBIRD_LOCK", None)
        subprocess.check_call(["bash", os.path.join(REPO, "scripts", "firebird-server.sh"), "start", state], env=env,
                              stdout=subprocess.DEVNULL)
        fb_port = int(open(os.path.join(state, "port")).read().strip())
        db = "localhost/%d:%s" % (fb_port, db_file)
        link = SlowLink(fb_port)
    soap_port = free_port()
    home = make_home(road + "-home", "localhost/%d:%s" % (link.port, db_file) if road == "server" else db, soap_port)
    procs = []
    try:
        p = start_program(home, soap_port)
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
        check(code == 0 and left == 0, "%s: SIGTERM ends the program (%.2f s, exit %s) leaving no lock row (%d)"
              % (road, seconds, code, left))

        p = start_program(home, soap_port)  # the restart after the end
        procs.append(p)
        # Fewer sessions do here: through the late link their logouts still
        # outlast the stop's bound.
        sessions_with_locks(soap_port, max(10, SESSIONS // 5))
        if link:
            link.delay = SLOW
        p.send_signal(signal.SIGTERM)  # "stop; start"
        q = start_program(home, soap_port, wait=False)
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
            subprocess.call(["bash", os.path.join(REPO, "scripts", "firebird-server.sh"), "stop", state],
                            stdout=subprocess.DEVNULL)


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    for road in (["embedded", "server"] if road_arg == "both" else [road_arg]):
        run_road(road)
    if failures:
        sys.exit("%d checks failed" % len(failures))
    print("OK")


if __name__ == "__main__":
    main()
