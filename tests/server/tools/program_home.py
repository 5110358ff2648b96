"""Pieces shared by the tools that run the real program against a database:
the demo client, the checks' tally, a home of the program's own, its start,
a login through the initialisation, a private Firebird server and a TCP
relay to it.

The tools import it from their own folder (Python puts a script's folder
first on its import path, whatever the working folder).
"""
import fcntl
import importlib.util
import os
import random
import re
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
# The console files of the programs started (start_program).
consoles = []


def check(ok, what):
    print(("ok   " if ok else "FAIL ") + what, flush=True)
    if not ok:
        failures.append(what)


def console_text(name):
    """A started program's console so far ("" when it cannot be read)."""
    try:
        with open(name, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def sanitizer_reports():
    """The sanitizer reports in the started programs' consoles (a program
    that a report ended exits 66 under ThreadSanitizer, 1 under ASan)."""
    reports = []
    for name in consoles:
        text = console_text(name)
        # Whatever a sanitizer says from its first line on: a race ("WARNING:
        # ThreadSanitizer: data race"), a crash ("ThreadSanitizer:DEADLYSIGNAL",
        # "ERROR: AddressSanitizer: ..."), the runtime's own end ("FATAL: ...",
        # "ThreadSanitizer: CHECK failed", "ThreadSanitizer failed to
        # allocate"), UBSan.
        found = re.search(r"\w*Sanitizer\b|runtime error:", text)
        start = text.rfind("\n", 0, found.start()) + 1 if found else -1
        if start >= 0:
            reports.append("%s:\n%s" % (name, text[start:start + 20000]))
    return reports


def finish():
    """Exits non-zero when a check failed (with the sanitizer reports of the
    programs), else prints OK."""
    if failures:
        reports = sanitizer_reports()
        for report in reports:
            print(report)
        if not reports:  # the end of each console, which may say why
            for name in consoles:
                print("%s (its end):\n%s" % (name, console_text(name)[-3000:]))
        sys.exit("%d checks failed" % len(failures))
    print("OK")


_port_claims = []  # lock files held to the end of the process


def free_port(count=1):
    """The first of count ports in a row for a program this tool starts,
    outside the kernel's range for outgoing connections (which any process
    that connects anywhere may take meanwhile), free on every address and
    claimed against the other tests of this machine for the life of this
    process, as tests/support/TestPorts.cpp does."""
    low, high = 32768, 60999
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(v) for v in f.read().split()[:2])
    except (OSError, ValueError):
        pass
    spans = [s for s in ((10000, low - count), (high + 1, 65535 - count + 1)) if s[1] >= s[0]]
    folder = os.path.join(os.environ.get("TMPDIR") or "/tmp", "kuvo-test-ports-%d" % os.getuid())
    os.makedirs(folder, mode=0o700, exist_ok=True)
    for _ in range(200):
        a, b = random.choice(spans)
        first = random.randint(a, b)
        held = []
        ok = True
        for port in range(first, first + count):
            try:
                fd = os.open(os.path.join(folder, str(port)), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o600)
            except OSError:
                fd = None  # no claim possible: the range alone
            if fd is not None:
                try:
                    fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
                    held.append(fd)
                except OSError:
                    os.close(fd)
                    ok = False
                    break
            s = socket.socket()
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                ok = False
            finally:
                s.close()
            if not ok:
                break
        if ok:
            _port_claims.extend(held)
            return first
        for fd in held:
            os.close(fd)
    raise RuntimeError("no free port outside the outgoing range")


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


def make_own_home(program, work, name):
    """A home in the new folder WORK/home with a copy of program of its own
    (bin/kuvoport, which the tools may give to the home's user), its database
    WORK/db/kuvo.fdb on a private Firebird server with its state in WORK/fb,
    a free SOAP port, CORBA off and the display name "NAME-PORT"; returns
    (home, db, state, soap_port, display)."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)
    db_file = os.path.join(work, "db", "kuvo.fdb")
    create_database(db_file)
    state = os.path.join(work, "fb")
    db = "localhost/%d:%s" % (start_server(state), db_file)
    soap_port = free_port()
    home = os.path.join(work, "home")
    os.makedirs(os.path.join(home, "bin"))
    shutil.copy2(program, os.path.join(home, "bin", "kuvoport"))
    display = "%s-%d" % (name, soap_port)
    make_home(program, home, db, soap_port, "ServiceDisplayName=%s\n" % display, [("DisableCORBA=0", "DisableCORBA=1")])
    for folder in ("log", "data"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    return home, db, state, soap_port, display


def start_program(home, work, soap_port, wait=True, seconds=40, env=None, prefix=()):
    """The program of home with /a /q, its instance lock files in work, its
    console in a file of work (p.out_name) and the variables of env more in
    its environment; with wait, once it answers a Connect. prefix: a command
    that runs it in its own process (e.g. prlimit's)."""
    out_name = os.path.join(work, "program-%d.txt" % time.time_ns())
    out = open(out_name, "w")
    # The embedded engine leaves blocks at its end that a sanitizer build
    # would report as leaks (and end with exit code 1).
    asan = (os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")
    env = dict(os.environ, KUVO_LOCK_DIR=work, KUVO_HOME=home, ASAN_OPTIONS=asan, **(env or {}))
    p = subprocess.Popen(list(prefix) + [os.path.join(home, "bin", "kuvoport"), "/a", "/q"], stdout=out, stderr=out,
                         env=env)
    p.out_name = out_name
    consoles.append(out_name)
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
            sys.exit("the program ended: " + console_text(p.out_name))
        try:
            demo.Session(soap_port).call("Connect", [])
            return
        except (OSError, SystemExit):
            time.sleep(0.2)
    p.kill()
    sys.exit("the program did not listen")


LOGIN_PARAMS = "user=100||mode=-nw||proceedingslanguage=en"


def login(port, user, poll=0.2, uid=100, params=None):
    """A session logged in as user (Windows name; database user uid) through
    the initialisation (polled every `poll` seconds, at most 120 s) to the
    main window; params: the launch parameters (a new form of uid by
    default)."""
    s = demo.Session(port)
    s.conn.timeout = 120
    s.call("Connect", [])
    s.command("InitStr", demo.launch_params(params or LOGIN_PARAMS.replace("user=100", "user=%d" % uid)))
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


def login_and_save(port, uid=100):
    """A session of uid logged in that has saved a new form (so it holds the
    form's lock row)."""
    s = login(port, "stop", 0.1, uid)
    seen = demo.answer_save_chain(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]))
    if demo.value_of(seen, "Client._Message") is None:
        sys.exit("a save was not stored: %r" % demo.value_of(seen, "Client._ShowMessage"))
    return s


def sessions_with_locks(port, count, uids=None):
    """count sessions made by login_and_save on 8 threads, the i-th as user
    uids[i] (all as 100 without uids)."""
    sessions = [None] * count
    errors = []

    def run(k):
        for i in range(k, count, 8):
            try:
                sessions[i] = login_and_save(port, uids[i] if uids else 100)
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


def login_try(port, user, params=LOGIN_PARAMS, seconds=120):
    """(the session, the init's answer, its box or "") of a login that may
    fail."""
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
    return s, answer, box


def login_box(port, user, params=LOGIN_PARAMS, seconds=120):
    """(seconds, the init's answer, its box or "") of a login that may fail."""
    start = time.time()
    _, answer, box = login_try(port, user, params, seconds)
    return time.time() - start, answer, box


def create_database(db_file, forced_writes=False):
    """A new database with the sample data at db_file (its folder made);
    asynchronous writes unless forced_writes."""
    os.makedirs(os.path.dirname(db_file))
    options = ["--sample"] + ([] if forced_writes else ["--no-forced-writes"])
    subprocess.check_call(["bash", os.path.join(REPO, "scripts", "create-db.sh")] + options + [db_file],
                          stdout=subprocess.DEVNULL)


def isql(dsn, sql):
    """Runs sql (statements ending in ";") on dsn (a database file while no
    program has it open, or a server's "host/port:path") with isql-fb; the
    values of its SELECTs, one per "NAME value" line."""
    env = dict(os.environ, ISC_USER="SYSDBA", ISC_PASSWORD="masterkey")
    out = subprocess.run(["isql-fb", "-q", dsn], input="SET LIST ON;\n" + sql, capture_output=True, text=True,
                         env=env, timeout=120)
    if out.returncode != 0 or "Statement failed" in out.stderr:
        sys.exit("isql-fb: %s\n%s%s" % (sql[:200], out.stdout, out.stderr))
    return [line.split(None, 1)[1] if len(line.split(None, 1)) > 1 else "" for line in out.stdout.splitlines()
            if line.strip()]


def add_users(dsn, uids, name):
    """Adds the enabled users uids to EUSERS, each named name followed by its
    uid."""
    rows = "".join("INSERT INTO EUSERS (UID, UIDPARENT, UTYPE, UNAME, UFIRSTNAME, ULASTNAME, UDISABLED) "
                   "VALUES (%d, 1, 22, '%s%d', '%s', 'User %d', 0);\n" % (uid, name, uid, name.capitalize(), uid)
                   for uid in uids)
    isql(dsn, rows + "COMMIT;\n")


def count(dsn, sql):
    """The number that sql (one SELECT of one value) gives on dsn."""
    return int(isql(dsn, sql)[0])


def log_text(home, names=("kuvoport.log", "kuvoport_ext.log")):
    """The text of the home's logs names, one after the other ("" for a log
    that is not there)."""
    text = ""
    for name in names:
        try:
            with open(os.path.join(home, "log", name), encoding="utf-8", errors="replace") as f:
                text += f.read()
        except OSError:
            pass
    return text


def ext_log(home):
    """The home's extended log ("" while there is none)."""
    return log_text(home, ("kuvoport_ext.log",))


def start_server(state, wire_crypt=None):
    """A private Firebird server with its state in the folder state; its port.
    wire_crypt: the server's WireCrypt ("Disabled" leaves the wire readable
    to a Relay that holds detaches)."""
    env = dict(os.environ)
    env.pop("FIREBIRD_LOCK", None)
    if wire_crypt:
        env["KUVO_FB_WIRE_CRYPT"] = wire_crypt
    subprocess.check_call(["bash", os.path.join(REPO, "scripts", "firebird-server.sh"), "start", state], env=env,
                          stdout=subprocess.DEVNULL)
    return int(open(os.path.join(state, "port")).read().strip())


def fresh_server_database(work):
    """The folder work made anew with a sample database on a private
    Firebird server of its own: (database file, the server's state folder,
    its port, the database's connection string)."""
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    db_file = os.path.join(work, "db", "kuvo.fdb")
    create_database(db_file)
    state = os.path.join(work, "fb")
    fb_port = start_server(state)
    return db_file, state, fb_port, "localhost/%d:%s" % (fb_port, db_file)


def stop_server(state):
    subprocess.call(["bash", os.path.join(REPO, "scripts", "firebird-server.sh"), "stop", state],
                    stdout=subprocess.DEVNULL)


class Relay:
    """A TCP relay on 127.0.0.1 to a server's port. Every forwarded piece
    waits `delay` seconds (0 until the test sets it: a database that answers
    slowly, as over a distant or busy link); while `hold` is set, the
    server's bytes are kept back (a connection whose client has gone
    meanwhile loses them). `accepted` counts the connections made through
    it, `ended` those whose client has closed its side since.

    While `hold_detaches` is set, a connection whose client asks the server
    to detach it (the wire's op_detach) gets no answer any more, until
    `release_detaches` is set: a server that stops answering at that very
    moment. The relay reads the request off the wire: the server must not
    encrypt it (start_server(state, wire_crypt="Disabled")).
    `held_detaches` counts the connections held so.

    While `take_no_new` is set, a new connection is accepted and left
    without an answer (nothing reaches the server): a server that takes no
    new connection while the connections it has still answer. `left`
    counts the connections left so.

    While `stall_new` is set, a new connection passes the server's first
    answer and then nothing more either way (a server that stalls in the
    middle of a handshake), while the connections made before still answer.
    `stalled` counts the connections stalled so.

    Once `stall_next_request` is set, the next connection whose client
    sends something (a request: an idle connection sends nothing) passes
    nothing more either way until its client gives it up (a connection that
    stalls under a call), and the flag is cleared; the other connections
    still answer. `stalled_requests` counts the connections stalled so."""

    # The client's op_detach (21) with its object, as XDR: two 32-bit words
    # ending what the client sends before it waits for the answer.
    DETACH = b"\0\0\0\x15"

    def __init__(self, target_port):
        self.target_port = target_port
        self.accepted = 0
        self.ended = 0
        self.delay = 0.0
        self.hold = threading.Event()
        self.hold_detaches = False
        self.release_detaches = threading.Event()
        self.held_detaches = 0
        self.take_no_new = False
        self.left = []
        self.stall_new = False
        self.stalled = 0
        self.stall_next_request = False
        self.stalled_requests = 0
        self.lock = threading.Lock()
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
            if self.take_no_new:
                with self.lock:
                    self.left.append(client)  # open, and never answered
                continue
            try:
                server = socket.create_connection(("127.0.0.1", self.target_port))
            except OSError:
                client.close()
                continue
            pair = {"detach_held": False, "stall": self.stall_new, "answered": False}
            if pair["stall"]:
                with self.lock:
                    self.stalled += 1
            threading.Thread(target=self.pump, args=(client, server, False, pair), daemon=True).start()
            threading.Thread(target=self.pump, args=(server, client, True, pair), daemon=True).start()

    def is_detach(self, data):
        return len(data) >= 8 and data[-8:-4] == self.DETACH and data[-4:-2] == b"\0\0"

    def pump(self, source, target, from_server, pair=None):
        try:
            while True:
                data = source.recv(65536)
                if not data:
                    break
                if not from_server and pair is not None and self.stall_next_request and not pair.get("held"):
                    with self.lock:
                        if self.stall_next_request:
                            self.stall_next_request = False
                            self.stalled_requests += 1
                            pair["held"] = True
                if pair is not None and pair.get("held"):
                    continue  # nothing passes until the client gives the connection up
                if not from_server and pair is not None and self.hold_detaches and self.is_detach(data):
                    pair["detach_held"] = True
                    with self.lock:
                        self.held_detaches += 1
                while from_server and (self.hold.is_set() or
                                       (pair is not None and pair["detach_held"] and
                                        not self.release_detaches.is_set())):
                    time.sleep(0.02)
                while pair is not None and pair["stall"] and pair["answered"]:
                    time.sleep(0.02)  # until the client gives the connection up
                    try:
                        if not (target if from_server else source).recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                            raise OSError("ended")
                    except BlockingIOError:
                        pass
                if self.delay:
                    time.sleep(self.delay)
                target.sendall(data)
                if from_server and pair is not None:
                    pair["answered"] = True
        except OSError:
            pass
        if not from_server:
            self.ended += 1
        for sock in (source, target):
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
