#!/usr/bin/env python3
"""The real program against a Firebird server that stops answering.

usage: frozen_database.py PROGRAM WORK_DIR [--bench N]
Makes a database on a private Firebird server of its own, a home whose
database is on that server (DatabaseRequestTimeout 3 s, 4 workers: a
database share of 2), and starts the program. Sessions log in on new forms;
then the server is frozen (SIGSTOP) and:
  - saves of more sessions than the share fail with the time-out box within
    the time-out plus 5 s;
  - meanwhile a new Connect and an idle session's about box are answered;
  - SIGTERM ends the program within 10 s;
  - a new login gets the database box after at most one time-out;
after the thaw a new program's new session saves, and then, with steps of
the database made to stall past the time-out (test procedures in the
private database):
  - a lock write after a stored save that gets no answer shows the time-out
    box, not a lost lock, and the form stays editable;
  - a time-out in the package store shows the time-out text;
  - a commit that gets no answer says that the outcome is not known, and the
    next save says truly whether it was stored, also when another session
    saved the form meanwhile (stored, and since replaced; nothing stored
    over the other's save);
  - a window closed right after a time-out removes its lock row and writes
    its logout journal row.
Prints the figures and OK; exits non-zero on the first check that fails.
The server is always thawed and stopped.
--bench N: N frozen saves, and the p99 of a normal client's about boxes
meanwhile (no checks; figures only).
--login: the seconds of one login while the database does not answer
(figures only; KUVO_FREEZE_TIMEOUT sets the time-out, default 3 s).
"""
import os
import signal
import subprocess
import sys
import threading
import time

from program_home import (REPO, check, demo, finish, free_port, fresh_server_database, login, make_home, Relay,
                          start_program, stop_server)

TIMEOUT = int(os.environ.get("KUVO_FREEZE_TIMEOUT", "3"))
# The seconds a bound allows beyond the time-outs it is made of (the
# program's own work), times KUVO_TEST_SLOWDOWN: a build that runs the
# program several times slower (ThreadSanitizer's) sets it.
SLOWDOWN = float(os.environ.get("KUVO_TEST_SLOWDOWN", "1"))
program, work = sys.argv[1], os.path.abspath(sys.argv[2])
bench = int(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--bench" else 0
login_only = len(sys.argv) > 3 and sys.argv[3] == "--login"
WORKERS = 4 if not bench else 16


def frozen_login(port):
    """(seconds, the init's answer and box) of a login that cannot reach the database."""
    start = time.time()
    s = demo.Session(port)
    s.conn.timeout = 30 * TIMEOUT + 60
    s.call("Connect", [])
    s.command("InitStr", demo.launch_params("user=100||mode=-nw||proceedingslanguage=en"))
    s.event("Client.OnClientInit", [("WinUserName", "frozen")])
    s.event("OnClientInit_1")
    while True:
        answer = s.command("OnClientInit_1")
        if "message=wait" not in answer and answer != "wait":
            seconds = time.time() - start
            box = demo.value_of(s.event("OnClientInit_2"), "Client._ShowMessage")
            return seconds, "%s / %s" % (answer, box)
        if time.time() - start > 30 * TIMEOUT + 60:
            return time.time() - start, "still waiting"
        time.sleep(0.2)


# Test procedures that make one step of the database stall past the
# time-out, once, when the test names it: a row of TEST_STALL_AT (KIND,
# SECONDS) is taken by the first step of that kind, which then runs that
# long. "LOCK": a lock write (PROC_SETLOCKINFO); "STORE": a stored file's
# row; "COMMIT": the commit of a transaction that changed a row of FORMS.
STALL_SQL = """
CREATE TABLE TEST_STALL_AT (KIND VARCHAR(16) NOT NULL PRIMARY KEY, SECONDS INTEGER NOT NULL);
SET TERM ^ ;
CREATE PROCEDURE TEST_STALL_IF (AKIND VARCHAR(16)) AS
DECLARE SEC INTEGER;
DECLARE T TIMESTAMP;
BEGIN
  SEC = NULL;
  SELECT SECONDS FROM TEST_STALL_AT WHERE KIND = :AKIND INTO :SEC;
  IF (SEC IS NULL) THEN EXIT;
  IN AUTONOMOUS TRANSACTION DO DELETE FROM TEST_STALL_AT WHERE KIND = :AKIND;
  T = DATEADD(SEC SECOND TO CAST('NOW' AS TIMESTAMP));
  WHILE (CAST('NOW' AS TIMESTAMP) < T) DO T = T;
END^
CREATE TRIGGER TEST_STALL_STORE FOR DIRECTORY BEFORE INSERT AS
BEGIN
  EXECUTE PROCEDURE TEST_STALL_IF('STORE');
END^
CREATE TRIGGER TEST_STALL_FORMS FOR FORMS AFTER UPDATE AS
DECLARE I INTEGER;
BEGIN
  I = RDB$SET_CONTEXT('USER_TRANSACTION', 'TEST_FORMS', '1');
END^
CREATE TRIGGER TEST_STALL_COMMIT ON TRANSACTION COMMIT AS
BEGIN
  IF (RDB$GET_CONTEXT('USER_TRANSACTION', 'TEST_FORMS') = '1') THEN EXECUTE PROCEDURE TEST_STALL_IF('COMMIT');
END^
%s^
SET TERM ; ^
COMMIT;
"""


def stall_sql():
    with open(os.path.join(REPO, "db", "schema.sql"), encoding="utf-8") as f:
        schema = f.read()
    begin = schema.index("CREATE PROCEDURE PROC_SETLOCKINFO")
    proc = schema[begin:schema.index("END^", begin) + 3]
    proc = proc.replace("CREATE PROCEDURE", "ALTER PROCEDURE", 1)
    proc = proc.replace("  LOCKED = 0;\n  BEGIN", "  LOCKED = 0;\n  EXECUTE PROCEDURE TEST_STALL_IF('LOCK');\n  BEGIN", 1)
    return STALL_SQL % proc


def isql(dsn, sql):
    """The values of a query (SET LIST ON lines "NAME value"), or of a script."""
    out = subprocess.run(["isql-fb", "-q", "-user", "SYSDBA", "-password", "masterkey", dsn],
                         input="SET LIST ON;\n" + sql, capture_output=True, text=True, timeout=60)
    if out.returncode != 0 or "Statement failed" in out.stderr or "error" in out.stderr.lower():
        sys.exit("isql failed: %s\n%s" % (sql, out.stderr))
    return [line.split(None, 1)[1] if len(line.split(None, 1)) > 1 else "" for line in out.stdout.splitlines()
            if line.strip()]


def stall(dsn, kind, seconds=2 * TIMEOUT):
    isql(dsn, "INSERT INTO TEST_STALL_AT (KIND, SECONDS) VALUES ('%s', %d); COMMIT;" % (kind, seconds))


def stall_began(dsn, kind):
    return int(isql(dsn, "SELECT COUNT(*) AS N FROM TEST_STALL_AT WHERE KIND = '%s';" % kind)[0]) == 0


def newest_form(dsn):
    return int(isql(dsn, "SELECT MAX(FORMID) AS F FROM FORMS;")[0])


def last_saved(dsn, form):
    return isql(dsn, "SELECT CAST(LASTSAVED AS VARCHAR(32)) AS L FROM FORMS WHERE FORMID = %d;" % form)[0]


def form_lock_rows(dsn, form):
    return int(isql(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO WHERE ID_LOCKINFO = %d AND LI_NAME = 'FORMS';"
                    % form)[0])


def logout_rows(dsn):
    return int(isql(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1;")[0])


def settings_failures(home):
    """How often the program logged settings it could not store."""
    try:
        with open(os.path.join(home, "log", "kuvoport_ext.log"), encoding="utf-8", errors="replace") as f:
            return f.read().count("could not be stored")
    except OSError:
        return 0


def stalled_steps(dsn, fb_pid, soap_port, relay, home):
    """The rows of the steps that stall past the time-out, and of a window
    closed within the hold-off after a time-out; each on a form of its own."""
    isql(dsn, stall_sql())

    # A lock write after the commit that gets no answer: the save is stored,
    # the lock is still this session's; the time-out box, not the lock box.
    s = login(soap_port, "frozen")
    form = newest_form(dsn)
    stall(dsn, "LOCK")
    seconds, box, stored = save(s)
    check(stored is not None and box is not None and "did not answer" in box and "locked by another" not in box,
          "a lock write after a stored save without an answer shows the time-out box (%.2f s): %s" % (seconds, box))
    time.sleep(2 * TIMEOUT + 1)  # the stall and the hold-off are over
    seconds, box, stored = save(s)
    check(box is None and stored is not None and form_lock_rows(dsn, form) == 1,
          "the form stays editable and its lock is the session's (%.2f s): %s" % (seconds, box))

    # A time-out in the package store: the time-out text.
    s = login(soap_port, "frozen")
    stall(dsn, "STORE")
    seconds, box, stored = save(s)
    check(box is not None and "did not answer" in box and "Cann't put" not in box,
          "a time-out in the package store shows the time-out text (%.2f s): %s" % (seconds, box))

    # A commit without an answer: not known; then told truly.
    s = login(soap_port, "frozen")
    form = newest_form(dsn)
    before = last_saved(dsn, form)
    stall(dsn, "COMMIT")
    seconds, box, stored = save(s)
    check(box is not None and "whether the application was stored is not known" in box,
          "a commit without an answer says that its outcome is not known (%.2f s): %s" % (seconds, box))
    time.sleep(2 * TIMEOUT + 1)
    was_stored = last_saved(dsn, form) != before
    seconds, box, stored = save(s)
    told = "has been checked: the application " + ("was stored" if was_stored else "was not stored")
    check(box is not None and told in box,
          "the next save tells that the earlier one %s (%.2f s): %s"
          % ("was stored" if was_stored else "was not stored", seconds, box))

    # A commit that the server carries out while its answer is lost (kept
    # back by the relay): not known at first; the next save says stored.
    s = login(soap_port, "frozen")
    form = newest_form(dsn)
    before = last_saved(dsn, form)
    seconds, box, stored = save_answer_lost(s, dsn, relay)
    check(box is not None and "whether the application was stored is not known" in box,
          "a commit whose answer is lost says that its outcome is not known (%.2f s): %s" % (seconds, box))
    time.sleep(TIMEOUT + 2)
    after = last_saved(dsn, form)
    seconds, box, stored = save(s)
    check(after != before and box is not None and "has been checked: the application was stored" in box,
          "the next save tells that the earlier one was stored (last saved %s, before it %s; %.2f s): %s"
          % (after, before, seconds, box))

    # The same, and meanwhile another session takes the form over (its lock
    # lapsed with the attachment the watchdog ended), saves it and leaves:
    # the first session's next save says its own was stored and since
    # replaced, and stores nothing over the other's.
    s = login(soap_port, "frozen")
    form = newest_form(dsn)
    seconds, box, stored = save_answer_lost(s, dsn, relay)
    check(box is not None and "whether the application was stored is not known" in box,
          "a second commit whose answer is lost says that its outcome is not known (%.2f s): %s" % (seconds, box))
    deadline = time.time() + 30
    while lock_attachment_listed(dsn, form) and time.time() < deadline:
        time.sleep(0.2)
    other = login(soap_port, "other", params="user=100||mode=-ed||formid=%d||proceedingslanguage=en" % form)
    _, other_box, other_stored = save(other)
    theirs = last_saved(dsn, form)
    other.event("Client.OnClientDone")
    check(other_box is None and other_stored is not None and form_lock_rows(dsn, form) == 0,
          "another session takes the lapsed form over, saves and leaves: %s" % other_box)
    time.sleep(TIMEOUT + 2)
    seconds, box, stored = save(s)
    check(box is not None and "the application was stored, and since replaced by another save" in box
          and last_saved(dsn, form) == theirs and form_lock_rows(dsn, form) == 0,
          "the next save tells that the earlier one was stored and since replaced, and stores nothing "
          "(last saved %s, the other's %s; %.2f s): %s" % (last_saved(dsn, form), theirs, seconds, box))

    # A window closed within the hold-off after a time-out: its lock row
    # goes and its logout is journalled.
    s = login(soap_port, "frozen")
    form = newest_form(dsn)
    logouts = logout_rows(dsn)
    os.kill(fb_pid, signal.SIGSTOP)
    try:
        seconds, box, stored = save(s)
    finally:
        os.kill(fb_pid, signal.SIGCONT)
    failures_before = settings_failures(home)
    start = time.time()
    s.event("Client.OnClientDone")
    closed = time.time() - start
    rows = form_lock_rows(dsn, form)
    journalled = logout_rows(dsn) - logouts
    lost = settings_failures(home) - failures_before
    check(box is not None and "did not answer" in box and rows == 0 and journalled == 1 and lost == 0,
          "a window closed right after a time-out removes its lock row (%d left), stores its settings (%d "
          "failures) and journals its logout (%d rows; %.2f s)" % (rows, lost, journalled, closed))


def save_answer_lost(s, dsn, relay):
    """save(s) whose commit the server carries out while the relay keeps its
    answer back: the stall is shorter than the time-out, so the server
    commits before the program, which waits for the answer, gives up on the
    connection."""
    stall(dsn, "COMMIT", TIMEOUT - 1)
    result = []
    saver = threading.Thread(target=lambda: result.append(save(s)))
    saver.start()
    while saver.is_alive() and not stall_began(dsn, "COMMIT"):
        time.sleep(0.05)
    relay.hold.set()
    saver.join(60)
    relay.hold.clear()
    return result[0] if result else (-1, "no answer", None)


def lock_attachment_listed(dsn, form):
    """Whether the server still lists the attachment the form's lock row names."""
    return int(isql(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO L JOIN MON$ATTACHMENTS A ON A.MON$ATTACHMENT_ID = "
                         "L.LI_ATTACHMENT WHERE L.ID_LOCKINFO = %d;" % form)[0]) > 0


def save(s):
    """(seconds, the box's text or None) of a plain save with its callbacks."""
    start = time.time()
    seen = demo.answer_save_chain(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]))
    boxes = [value for name, value in seen if name.lower() == "client._showmessage"]
    return time.time() - start, " / ".join(boxes) if boxes else None, demo.value_of(seen, "Client._Message")


def about(s):
    start = time.time()
    entries = s.event("FormMain_mniAbout_OnClick")
    ok = demo.value_of(entries, "Client._CreateFormModal") == "FrmAbout<|>FormAbout"
    return time.time() - start, ok


def connect_time(port):
    start = time.time()
    s = demo.Session(port)
    s.conn.timeout = 60
    s.call("Connect", [])
    return time.time() - start, len(s.sid) == 32


def main():
    db_file, state, fb_port, _ = fresh_server_database(work)
    fb_pid = int(open(os.path.join(state, "firebird.pid")).read().strip())
    soap_port = free_port()
    # The program reaches the server through a relay of the test (not for
    # the figures), which can keep the server's answers back.
    relay = None if bench or login_only else Relay(fb_port)
    home = make_home(program, os.path.join(work, "home"),
                     "localhost/%d:%s" % (relay.port if relay else fb_port, db_file), soap_port,
                     "SOAPMaxWorkers=%d\nServiceDisplayName=frozen-%d\n" % (WORKERS, soap_port),
                     [("[Location]\n", "[Location]\nDatabaseRequestTimeout=%d\n" % TIMEOUT)])
    program_proc = None
    if login_only:
        try:
            program_proc = start_program(home, work, soap_port, seconds=30)
            login(soap_port, "frozen")  # the rule file and the caches are warm
            os.kill(fb_pid, signal.SIGSTOP)
            seconds, answer = frozen_login(soap_port)
            print("LOGIN frozen timeout=%d s: %.1f s (%s)" % (TIMEOUT, seconds, answer[:120]))
        finally:
            os.kill(fb_pid, signal.SIGCONT)
            if program_proc:
                program_proc.kill()
                program_proc.wait()
            stop_server(state)
        return
    try:
        program_proc = start_program(home, work, soap_port, seconds=30)
        savers = [login(soap_port, "frozen") for _ in range(bench or WORKERS)]
        idle = login(soap_port, "frozen")
        seconds, box, stored = save(savers[0])
        check(box is None and stored is not None, "a save before the freeze is stored (%.2f s)" % seconds)

        os.kill(fb_pid, signal.SIGSTOP)
        results = [None] * len(savers)

        def run(i):
            try:
                results[i] = save(savers[i])
            except BaseException as e:  # noqa: BLE001 - reported as a failed save
                results[i] = (-1, "client error %r" % e, None)

        threads = [threading.Thread(target=run, args=(i,)) for i in range(len(savers))]
        for t in threads:
            t.start()
        time.sleep(0.5)
        if bench:
            times = []
            while any(t.is_alive() for t in threads):
                seconds, _ = about(idle)
                times.append(seconds)
            times.sort()
            p99 = times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("nan")
            print("BENCH frozen_saves=%d about_boxes=%d p50=%.1f ms p99=%.1f ms max=%.1f ms"
                  % (bench, len(times), 1000 * times[len(times) // 2], 1000 * p99, 1000 * times[-1]))
        else:
            c_seconds, c_ok = connect_time(soap_port)
            a_seconds, a_ok = about(idle)
            busy = sum(1 for t in threads if t.is_alive())
            check(c_ok, "a new Connect is answered during the freeze (%.2f s; saves under way: %d)" % (c_seconds, busy))
            check(a_ok, "an idle session's about box is answered during the freeze (%.2f s)" % a_seconds)
            check(busy > 0 and c_seconds < SLOWDOWN and a_seconds < SLOWDOWN or busy == 0,
                  "both answered while the saves still wait on the database")
        for t in threads:
            t.join(120)
        for i, (seconds, box, stored) in enumerate(results):
            # The database that did not answer says nothing about the lock:
            # no save shows the box of a form locked by another user.
            check(box is not None and "did not answer" in box and "locked by another" not in box
                  and seconds <= TIMEOUT + 5 * SLOWDOWN,
                  "frozen save %d fails with the box within %g s (%.2f s): %s"
                  % (i, TIMEOUT + 5 * SLOWDOWN, seconds, box))
        if not bench:
            # The initialisation opens the database several times: one
            # time-out in all (not one per open), then the database box.
            seconds, answer = frozen_login(soap_port)
            check("Cannot connect to database" in answer and seconds < 2 * TIMEOUT + 2 * SLOWDOWN,
                  "a login during the freeze gets the database box after one time-out (%.2f s): %s"
                  % (seconds, answer[:120]))

        start = time.time()
        program_proc.send_signal(signal.SIGTERM)
        try:
            program_proc.wait(30)
        except subprocess.TimeoutExpired:
            pass
        stop_seconds = time.time() - start
        check(program_proc.poll() is not None and stop_seconds <= 10 * SLOWDOWN,
              "SIGTERM during the freeze ends the program within %g s (%.2f s)" % (10 * SLOWDOWN, stop_seconds))
    finally:
        os.kill(fb_pid, signal.SIGCONT)
        if program_proc and program_proc.poll() is None:
            program_proc.kill()
            program_proc.wait()
    try:
        if not bench:
            program_proc = start_program(home, work, soap_port, seconds=30)
            s = login(soap_port, "frozen")
            seconds, box, stored = save(s)
            check(box is None and stored is not None, "after the thaw a new session saves (%.2f s): %s" % (seconds, box))
            stalled_steps("localhost/%d:%s" % (fb_port, db_file), fb_pid, soap_port, relay, home)
            program_proc.send_signal(signal.SIGTERM)
            program_proc.wait(30)
    finally:
        if program_proc and program_proc.poll() is None:
            program_proc.kill()
        stop_server(state)
    finish()


if __name__ == "__main__":
    main()
