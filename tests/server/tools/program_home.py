"""Pieces shared by the tools that run the real program against a database:
the demo client, the checks' tally, a home of the program's own, its start,
a login through the initialisation, a private Firebird server and a TCP
relay to it.

The tools import it from their own folder (Python puts a script's folder
first on its import path, whatever the working folder).
"""
import importlib.util
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
_spec = importlib.util.spec_from_file_location("demo", os.path.join(REPO, "scripts", "demo-session.py"))
demo = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(demo)

# What the checks that failed said.
failures = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def finish():
    """Exits non-zero when a check failed, else prints OK."""
    if failures:
        sys.exit("%d checks failed" % len(failures))
    print("OK")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def make_home(program, home, db, soap_port, general="", replace=()):
    """A home folder for program: bin/kuvoport (a link to it, else a copy),
    the repository's config files, and kuvoport.conf with database db, the
    SOAP port on 127.0.0.1 and the lines `general` more in [General]; each
    (old, new) of `replace` is made once in the settings."""
    os.makedirs(os.path.join(home, "bin"), exist_ok=True)
    os.makedirs(os.path.join(home, "config"), exist_ok=True)
    exe = os.path.join(home, "bin", "kuvoport")
    if not os.path.exists(exe):
        try:
            os.link(program, exe)  # the program finds its home beside its own file
        except OSError:
            shutil.copy2(program, exe)
    for name in os.listdir(os.path.join(REPO, "config")):
        if name != "kuvoport.conf" and not os.path.exists(os.path.join(home, "config", name)):
            os.symlink(os.path.join(REPO, "config", name), os.path.join(home, "config", name))
    with open(os.path.join(REPO, "config", "kuvoport.conf"), encoding="utf-8") as f:
        conf = f.read()
    conf = conf.replace("DataBaseProduction=data/kuvo.fdb", "DataBaseProduction=" + db)
    conf = conf.replace("DataBaseDemo=data/kuvo.fdb", "DataBaseDemo=" + db)
    for old, new in replace:
        conf = conf.replace(old, new, 1)
    conf = conf.replace("[General]\n", "[General]\nSOAPPort=%d\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\n"
                        % soap_port + general, 1)
    with open(os.path.join(home, "config", "kuvoport.conf"), "w", encoding="utf-8") as f:
        f.write(conf)
    return home


def start_program(home, work, soap_port, wait=True, seconds=40):
    """The program of home with /a /q, its instance lock files in work and
    its console in a file of work (p.out_name); with wait, once it answers
    a Connect."""
    out_name = os.path.join(work, "program-%d.txt" % time.time_ns())
    out = open(out_name, "w")
    # The embedded engine leaves blocks at its end that a sanitizer build
    # would report as leaks (and end with exit code 1).
    asan = (os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    env = dict(os.environ, KUVO_LOCK_DIR=work, KUVO_HOME=home, ASAN_OPTIONS=asan)
    p = subprocess.Popen([os.path.join(home, "bin", "kuvoport"), "/a", "/q"], stdout=out, stderr=out, env=env)
    p.out_name = out_name
    if wait:
        wait_listening(p, soap_port, seconds)
    return p


def stop_program(p, seconds=60):
    """SIGTERM, and SIGKILL when the program has not ended after seconds."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(seconds)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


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


LOGIN_PARAMS = "user=100||mode=-nw||proceedingslanguage=en"


def login(port, user, poll=0.2, params=LOGIN_PARAMS):
    """A session logged in as user through the initialisation (polled every
    `poll` seconds, at most 120 s) to the main window; params: the launch
    parameters (a new form by default)."""
    s = demo.Session(port)
    s.conn.timeout = 120
    s.call("Connect", [])
    s.command("InitStr", demo.launch_params(params))
    s.event("Client.OnClientInit", [("WinUserName", user)])
    s.event("OnClientInit_1")
    deadline = time.time() + 120
    while True:
        answer = s.command("OnClientInit_1")
        if "message=wait" not in answer and answer != "wait":
            break
        if time.time() > deadline:
            sys.exit("the initialisation did not end")
        time.sleep(poll)
    if not answer.startswith("resultcode=1"):
        sys.exit("the initialisation failed: " + answer)
    s.event("OnClientInit_2")
    return s


def login_box(port, user, params=LOGIN_PARAMS, seconds=120):
    """(seconds, the init's answer, its box or "") of a login that may fail."""
    start = time.time()
    s = demo.Session(port)
    s.conn.timeout = seconds
    s.call("Connect", [])
    s.command("InitStr", demo.launch_params(params))
    s.event("Client.OnClientInit", [("WinUserName", user)])
    s.event("OnClientInit_1")
    while True:
        answer = s.command("OnClientInit_1")
        if ("message=wait" not in answer and answer != "wait") or time.time() - start > seconds:
            break
        time.sleep(0.2)
    box = demo.value_of(s.event("OnClientInit_2"), "Client._ShowMessage") or ""
    return time.time() - start, answer, box


def create_database(db_file):
    """A new database with the sample data at db_file (its folder made)."""
    os.makedirs(os.path.dirname(db_file))
    subprocess.check_call(["bash", os.path.join(REPO, "scripts", "create-db.sh"), "--sample", "--no-forced-writes",
                           db_file], stdout=subprocess.DEVNULL)


def start_server(state):
    """A private Firebird server with its state in the folder state; its port."""
    env = dict(os.environ)
    env.pop("FIREBIRD_LOCK", None)
    subprocess.check_call(["bash", os.path.join(REPO, "scripts", "firebird-server.sh"), "start", state], env=env,
                          stdout=subprocess.DEVNULL)
    return int(open(os.path.join(state, "port")).read().strip())


def stop_server(state):
    subprocess.call(["bash", os.path.join(REPO, "scripts", "firebird-server.sh"), "stop", state],
                    stdout=subprocess.DEVNULL)


class Relay:
    """A TCP relay on 127.0.0.1 to a server's port. Every forwarded piece
    waits `delay` seconds (0 until the test sets it: a database that answers
    slowly, as over a distant or busy link); while `hold` is set, the
    server's bytes are kept back (a connection whose client has gone
    meanwhile loses them). `accepted` counts the connections made through
    it, `ended` those whose client has closed its side since."""

    def __init__(self, target_port):
        self.target_port = target_port
        self.accepted = 0
        self.ended = 0
        self.delay = 0.0
        self.hold = threading.Event()
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(512)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            self.accepted += 1
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()
                continue
            threading.Thread(target=self.pump, args=(client, server, False), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, True), daemon=True).start()

    def pump(self, source, target, from_server):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                while from_server and self.hold.is_set():
                    time.sleep(0.02)
                if self.delay:
                    time.sleep(self.delay)
                target.sendall(data)
        except OSError:
            pass
        if not from_server:
            self.ended += 1
        for sock in (source, target):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
