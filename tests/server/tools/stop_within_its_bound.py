#!/usr/bin/env python3
"""A stop of the real program whose database is on a Firebird server behind a
slow link, with an event at the stop: what the stop writes within its bound,
and that its log and exit code say what the database holds.

usage: stop_within_its_bound.py PROGRAM WORK_DIR --delay MS --shape users|one-user|one-among-users
                                --event none|deleted|restarted|no-new|stalled-new|frozen|save|no-room|renderer
                                        |stalled-request|stalled-open
                                --want all|some|any
                                [--sessions N]
A private Firebird server with forced writes, reached through a relay; a
home whose sessions (shape users: 30, each of a user of its own; one-user:
20 of one shared user; one-among-users: both, the 20 of the shared user beside
the 30 users) each save a new form, so each holds its form's lock
row. From the stop signal on every piece the relay passes waits MS
milliseconds. The event:
  - none;
  - deleted: every attachment of the program is ended before the stop
    (DELETE FROM MON$ATTACHMENTS, as db/README says): the stop opens them anew;
  - restarted: the server is killed and started again at once 1 s into the
    stop;
  - no-new: from the stop signal on the relay takes no new connection
    (accepts it and never answers), while the sessions' own still answer;
  - stalled-new: from the stop signal on a new connection gets the server's
    first answer and then nothing more (a server that stalls in the middle
    of a handshake), while the sessions' own still answer;
  - frozen: the server is stopped (SIGSTOP) at the stop signal and goes on
    once the program has ended: nothing of it answers within the bound;
  - save: the saves of the first SAVERS sessions (a third) are sent 50 ms
    before the signal and are still under way at it: with --want all every
    row is written, theirs too (the rows of the sessions with no request
    under way are written from the signal on, beside the saves);
  - no-room: at the signal the program's address space is limited to what
    it maps then and a few MiB more (RLIMIT_AS): no new thread's stack fits
    (glibc keeps no stacks of ended threads for it: the program runs with
    glibc.pthread.stack_cache_size=0), as under an operator's limit the
    sessions have filled. A build without sanitizers only: theirs reserves
    its shadow memory as it goes;
  - renderer: the home's package stylesheet lists a PDF document, and its
    renderer (JAVA_HOME's bin/java) never ends by itself (its time-out is
    the default, 600 s); the previews of the first SAVERS sessions wait for
    it at the signal. With --want all every row is written, theirs too;
  - stalled-request: a save of the first session is under way at the
    signal on its own connection, which the relay stalls from that save's
    first call on (nothing passes either way), while every other connection
    answers. With --want all every row is written, that session's too.
    The save is answered before its connection closes, with a box that
    says it was not stored (or that this is not known), and the database
    agrees (no form saved anew) as the log does (it names the failed save);
  - stalled-open: one more login's new connection stalls after the
    server's first answer (a server that stalls in the middle of a
    handshake), begun 1.5 s before the signal (the other connections
    answer): its open ends by the stop's bound, not its own time-out. Ten
    sessions of their users by default. With --want all every row is
    written.
Then:
  - the stop ends by itself, before its 9 s cut;
  - the log's figures ("Wrote W of N ...; L not written, U not known") equal
    the rows named in the log, and the database holds the rows written: a
    journal row or settings entry named as not written is not there, one not
    named is (per user), and a logout is whole;
  - with --want all every row is written; with --want some at least one
    (after a restart, when the server listened again within 3 s); with
    --want any none need be;
  - the lock rows left are named by the log;
  - the exit code is 5 when a row was not written or is not known, a lock row
    is left or the release of the lock rows failed, else 0.
Prints the figures and OK; exits non-zero when a check fails. The server is
always stopped.
"""
import argparse
import os
import re
import resource
import shutil
import signal
import socket
import sys
import threading
import time

from program_home import (REPO, Relay, demo, add_users, check, count, create_database, finish, free_port, isql, log_text,
                          login_box, make_home, sessions_with_locks, start_program, start_server, stop_server)

parser = argparse.ArgumentParser()
parser.add_argument("program")
parser.add_argument("work")
parser.add_argument("--delay", type=int, required=True)
parser.add_argument("--shape", choices=["users", "one-user", "one-among-users"], required=True)
parser.add_argument("--event", choices=["none", "deleted", "restarted", "no-new", "stalled-new", "frozen", "save",
                                        "no-room", "renderer", "stalled-request", "stalled-open"], required=True)
parser.add_argument("--want", choices=["all", "some", "any"], required=True)
parser.add_argument("--sessions", type=int, default=0)
opts = parser.parse_args()
work = os.path.abspath(opts.work)
ONE_USER = opts.shape == "one-user"
MIXED = opts.shape == "one-among-users"
FIRST_UID = 3000
if MIXED:
    OWN = opts.sessions or 30  # users of a session each
    SHARED_SESSIONS = 20 if not opts.sessions else max(2, opts.sessions * 2 // 3)
    SHARED = FIRST_UID + OWN
    SESSION_UIDS = list(range(FIRST_UID, FIRST_UID + OWN)) + [SHARED] * SHARED_SESSIONS
    UIDS = list(range(FIRST_UID, FIRST_UID + OWN)) + [SHARED]
else:
    SESSIONS = opts.sessions or (20 if ONE_USER else 10 if opts.event == "stalled-open" else 30)
    UIDS = [FIRST_UID] if ONE_USER else list(range(FIRST_UID, FIRST_UID + SESSIONS))
    SESSION_UIDS = [UIDS[i % len(UIDS)] for i in range(SESSIONS)]
SESSIONS = len(SESSION_UIDS)
OWN_UIDS = [] if ONE_USER else [u for u in UIDS if SESSION_UIDS.count(u) == 1]
SHARED_UID = FIRST_UID if ONE_USER else (SHARED if MIXED else None)
SAVERS = max(1, SESSIONS // 3)
RESTART_AT = 1.0  # seconds into the stop
BACK_IN_TIME = 3.0  # a server listening again by then leaves the 5 s bound time for rows
ROOM = 4 << 20  # the address space left to the program at a no-room stop: less than a thread's stack

FIGURES = re.compile(r"Wrote (\d+) of (\d+) logout row\(s\) of the sessions at the stop in [^;]*; "
                     r"(\d+) not written, (\d+) not known")


def uids_of(text, pattern):
    return [int(u) for u in re.findall(pattern, text) if int(u) in UIDS]


def end_the_programs_attachments(dsn, pid):
    ids = isql(dsn, "SELECT MON$ATTACHMENT_ID AS ID FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = %d;" % pid)
    for attachment in ids:
        isql(dsn, "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = %s;\nCOMMIT;\n" % attachment)
    return len(ids)


def address_space(pid):
    """What process pid maps now, in bytes (VmSize)."""
    with open("/proc/%d/status" % pid) as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmSize:"))


# The renderer's stand-in: notes its pid, then never ends by itself.
FAKE_JAVA = "#!/bin/sh\necho $$ >> \"$(dirname \"$0\")/../started\"\nexec sleep 600\n"
# A package stylesheet whose package lists one PDF document to render.
PDF_STYLESHEET = """<?xml version="1.0" encoding="UTF-8"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" encoding="UTF-8" indent="yes"/>
  <xsl:template match="/">
    <internal>
      <pdf-documents><doc index="1" infile="data.xml" xslfile="body.xfo" outfile="body.pdf"/></pdf-documents>
      <xml-documents/>
    </internal>
  </xsl:template>
</xsl:stylesheet>
"""


def with_a_renderer(home, jdk):
    """The home's package stylesheet lists a PDF document, and its renderer is
    the stand-in in jdk (which notes each start in jdk/started)."""
    os.makedirs(os.path.join(jdk, "bin"))
    java = os.path.join(jdk, "bin", "java")
    with open(java, "w") as f:
        f.write(FAKE_JAVA)
    os.chmod(java, 0o755)
    cfg = os.path.join(home, "config")
    os.remove(os.path.join(cfg, "xslt"))  # a link to the repository's folder
    os.makedirs(os.path.join(cfg, "xslt"))
    source = os.path.join(REPO, "config", "xslt")
    for name in os.listdir(source):
        if name != "kuvoport_AF.xslt":
            os.symlink(os.path.join(source, name), os.path.join(cfg, "xslt", name))
    with open(os.path.join(cfg, "xslt", "kuvoport_AF.xslt"), "w") as f:
        f.write(PDF_STYLESHEET)
    os.makedirs(os.path.join(cfg, "xfo"))
    with open(os.path.join(cfg, "xfo", "body.xfo"), "w") as f:
        f.write('<?xml version="1.0"?><xsl:stylesheet version="1.0" '
                'xmlns:xsl="http://www.w3.org/1999/XSL/Transform"/>\n')


def preview_in_flight(s):
    """Sends the preview of session s up to its rendering step on a thread and
    returns the thread; its answer (or error) does not matter."""
    s.event("FormMain_btnPreview_OnClick")
    s.event("GUIDataToBO_OnDone", [("edtTitle.Text", "A title")])
    s.event("FormMain_Validations_Callback")
    return send_in_flight(s, "FormMain_btnPreview_OnClick_1")


def send_in_flight(s, event, values=()):
    """Sends event (with values) of session s on a thread and returns the
    thread; its answer (or error) does not matter: the stop may end it
    either way."""
    def send():
        try:
            s.event(event, list(values))
        except Exception:  # noqa: BLE001 - see above
            pass
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    return sender


def save_in_flight(s):
    """Runs the save chain of session s up to its last step (the one that
    writes), sends that step on a thread and returns the thread; its answer
    (or error) does not matter."""
    entries = s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")])
    for _ in range(12):
        nxt = None
        for name, value in entries:
            if name == "Client._Callback" and value in ("FormMain_OnSaveFormAction", "GUIDataToBO_OnDone"):
                nxt = value
            if name == "Client._GetValues" and value.startswith("GUIDataToBO_OnDone"):
                nxt = "GUIDataToBO_OnDone"
        check(nxt is not None, "the save chain reaches its writing step")
        if nxt == "GUIDataToBO_OnDone":
            break
        entries = s.event(nxt)
    return send_in_flight(s, "GUIDataToBO_OnDone")


def last_saved_forms(dsn):
    """{form: when it was last saved} of every form."""
    rows = isql(dsn, "SELECT FORMID || ' ' || COALESCE(CAST(LASTSAVED AS VARCHAR(32)), '-') AS F FROM FORMS;")
    return dict(r.split(" ", 1) for r in rows)


def check_the_stalled_save(saved, before, after, log):
    """The save under way at the signal is answered before its connection
    closes, and its answer says what became of it as the log and the
    database do: not stored (no form saved anew, the log names the failed
    save), or not known (either)."""
    check("error" not in saved and ("entries" in saved or "fault" in saved),
          "the save under way at the signal is answered before its connection closes (%s)"
          % saved.get("error", "answered"))
    box = saved.get("fault") or demo.value_of(saved.get("entries", []), "Client._ShowMessage") or ""
    changed = sorted(f for f in after if after[f] != before.get(f))
    stored = demo.value_of(saved.get("entries", []), "Client._Message") is not None
    not_known = "is not known" in box
    check(not stored and box and ("was not stored" in box or not_known),
          "the answer says that the save was not stored or that this is not known: %r" % box)
    check(not_known or not changed, "the database holds no form saved anew when the answer says not stored (%r)"
          % changed)
    check("The server is stopping" in log, "the log says the save failed at the stop")


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    db_file = os.path.join(work, "db", "kuvo.fdb")
    create_database(db_file, forced_writes=True)
    add_users(db_file, UIDS, "bound")
    state = os.path.join(work, "fb")
    fb_port = start_server(state)
    dsn = "localhost/%d:%s" % (fb_port, db_file)
    relay = Relay(fb_port)
    soap_port = free_port()
    home = make_home(opts.program, os.path.join(work, "home"), "localhost/%d:%s" % (relay.port, db_file), soap_port,
                     "ServiceDisplayName=bound-%d\n" % soap_port,
                     [("DisableCORBA=0", "DisableCORBA=1")] +
                     ([("[Location]\n", "[Location]\nJAVA_HOME=%s\nFOPParam=FOP\n" % os.path.join(work, "jdk"))]
                      if opts.event == "renderer" else []))
    if opts.event == "renderer":
        with_a_renderer(home, os.path.join(work, "jdk"))
    users = "UID BETWEEN %d AND %d" % (UIDS[0], UIDS[-1])
    p = None
    restarter = None
    saver_thread = None
    saved = {}  # the stalled save's answer: its entries, its fault, or the error of its connection
    saved_before = {}
    back_at = []  # seconds into the stop when the restarted server listened again
    try:
        p = start_program(home, work, soap_port,
                          env={"GLIBC_TUNABLES": "glibc.pthread.stack_cache_size=0"} if opts.event == "no-room" else None)
        sessions = sessions_with_locks(soap_port, SESSIONS, SESSION_UIDS)
        locks_before = count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;")
        check(locks_before == SESSIONS, "each session holds its form's lock row (%d)" % locks_before)
        check(count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1 AND %s;" % users) == 0,
              "no logout row before the stop")
        if opts.event == "deleted":
            ended = end_the_programs_attachments(dsn, p.pid)
            check(ended >= SESSIONS, "the sessions' attachments were ended (%d)" % ended)
        relay.delay = opts.delay / 1000.0
        if opts.event == "no-new":
            relay.take_no_new = True
        if opts.event == "stalled-new":
            relay.stall_new = True
        if opts.event == "save":
            senders = [threading.Thread(target=save_in_flight, args=(s,)) for s in sessions[:SAVERS]]
            for t in senders:
                t.start()
            for t in senders:
                t.join()
            time.sleep(0.05)
        if opts.event == "stalled-request":
            relay.stall_next_request = True
            saver = sessions[0]
            saved_before = last_saved_forms(dsn)

            def save():
                try:
                    saved["entries"] = demo.answer_save_chain(saver, saver.event("FormMain_mniSave_OnClick",
                                                                                 [("Sender", "mniSave")]))
                except SystemExit as e:  # a fault: its text
                    saved["fault"] = str(e)
                except Exception as e:  # noqa: BLE001 - the connection closed without an answer
                    saved["error"] = "%s: %s" % (type(e).__name__, e)
            saver_thread = threading.Thread(target=save, daemon=True)
            saver_thread.start()
            deadline = time.time() + 30
            while time.time() < deadline and not relay.stalled_requests:
                time.sleep(0.02)
            check(relay.stalled_requests == 1, "the save's connection stalls under its call (%d)"
                  % relay.stalled_requests)
            time.sleep(0.2)
        if opts.event == "stalled-open":
            relay.stall_new = True

            def late_login():
                try:
                    login_box(soap_port, "late", seconds=60)
                except Exception:  # noqa: BLE001 - the stop ends it
                    pass
            threading.Thread(target=late_login, daemon=True).start()
            deadline = time.time() + 30
            while time.time() < deadline and not relay.stalled:
                time.sleep(0.02)
            check(relay.stalled == 1, "the late login's open stalls in its handshake (%d)" % relay.stalled)
            time.sleep(1.5)
            relay.stall_new = False
        if opts.event == "renderer":
            for s in sessions[:SAVERS]:
                preview_in_flight(s)
            started = os.path.join(work, "jdk", "started")
            deadline = time.time() + 60
            while time.time() < deadline and (not os.path.exists(started) or
                                              len(open(started).read().split()) < SAVERS):
                time.sleep(0.05)
            check(os.path.exists(started) and len(open(started).read().split()) == SAVERS,
                  "each preview waits for its renderer (%d)" % (len(open(started).read().split())
                                                               if os.path.exists(started) else 0))
        server_pid = 0
        if opts.event == "frozen":
            with open(os.path.join(state, "firebird.pid")) as f:
                server_pid = int(f.read().strip())
            os.kill(server_pid, signal.SIGSTOP)
        if opts.event == "no-room":
            limit = address_space(p.pid) + ROOM
            resource.prlimit(p.pid, resource.RLIMIT_AS, (limit, limit))
        start = time.time()
        p.send_signal(signal.SIGTERM)
        if opts.event == "restarted":
            def restart():
                # Killed, and started again at once.
                time.sleep(RESTART_AT)
                with open(os.path.join(state, "firebird.pid")) as f:
                    pid = int(f.read().strip())
                os.kill(pid, signal.SIGKILL)
                # Its port closed; its pid file goes as the script's stop
                # removes it (a dead server not yet reaped reads as running).
                deadline = time.time() + 10
                while time.time() < deadline:
                    try:
                        socket.create_connection(("127.0.0.1", fb_port), 0.2).close()
                    except OSError:
                        break
                    time.sleep(0.02)
                os.remove(os.path.join(state, "firebird.pid"))
                again = start_server(state)
                back_at.append(time.time() - start)
                check(again == fb_port, "the server listens on its port again (%d, was %d)" % (again, fb_port))
            restarter = threading.Thread(target=restart)
            restarter.start()
        try:
            p.wait(60)
        finally:
            if server_pid:
                os.kill(server_pid, signal.SIGCONT)
        seconds = time.time() - start
        if restarter:
            restarter.join()
        if saver_thread:
            saver_thread.join(10)
        relay.delay = 0
        relay.take_no_new = False
        relay.stall_new = False
        relay.stall_next_request = False
        log = log_text(home)
        journal_users = set(int(u) for u in isql(dsn, "SELECT DISTINCT UID FROM JOURNAL WHERE JNTYPE = 1 AND %s;"
                                                   % users))
        journal_rows = count(dsn, "SELECT COUNT(*) AS N FROM JOURNAL WHERE JNTYPE = 1 AND %s;" % users)
        settings_users = set(int(u) for u in isql(dsn, "SELECT UID FROM UPROFILE WHERE UPTYPE = 102 AND %s;"
                                                    % users))
        locks_left = count(dsn, "SELECT COUNT(*) AS N FROM LOCKINFO;")
        lost_journal = uids_of(log, r"the logout journal row of user (\d+) was not written")
        lost_settings = uids_of(log, r"The settings of user (\d+) could not be stored")
        unknown_journal = uids_of(log, r"whether the logout journal row of user (\d+) was written is not known")
        unknown_settings = uids_of(log, r"Whether the settings of user (\d+) were stored is not known")
        lock_lines = len(re.findall(r"the lock row of the form \d+ could not be removed|whether the lock row of the "
                                    r"form \d+ was removed is not known", log))
        release_failed = "An error occured in ReleaseLocksOfThisRun" in log
        figures = [tuple(int(n) for n in f) for f in FIGURES.findall(log)]
        print("FIGURES delay=%dms shape=%s event=%s sessions=%d stop=%.2f s back=%s exit=%s journal_rows=%d "
              "settings_users=%d lost=%d/%d unknown=%d/%d lock_rows=%d/%d lock_lines=%d release_failed=%s batch=%s"
              % (opts.delay, opts.shape, opts.event, SESSIONS, seconds,
                 "%.2f s" % back_at[0] if back_at else "-", p.returncode, journal_rows,
                 len(settings_users), len(lost_journal), len(lost_settings), len(unknown_journal),
                 len(unknown_settings), locks_left, locks_before, lock_lines, release_failed,
                 " ".join("%d/%d lost=%d unknown=%d" % f for f in figures) or "-"), flush=True)
        if p.returncode not in (0, 5):
            with open(p.out_name, errors="replace") as f:
                print("program console (exit %s):\n%s" % (p.returncode, f.read()[-20000:]))
        check("did not end within" not in log and seconds < 9,
              "the stop ends by itself before its cut (%.2f s)" % seconds)
        rows = 2 * SESSIONS
        # The late login of a stalled open is a session too: its logout
        # hands the stop what it has (a row or two of a user not among these).
        if opts.event == "stalled-open" and figures and 0 <= figures[0][1] - rows <= 2:
            rows = figures[0][1]
        lost = len(lost_journal) + len(lost_settings)
        unknown = len(unknown_journal) + len(unknown_settings)
        check(figures == [(rows - lost - unknown, rows, lost, unknown)],
              "the log's figures count the rows written (%d), not written (%d) and not known (%d) that it names: %r"
              % (rows - lost - unknown, lost, unknown, figures))
        # The journal rows in the database: those not named, and perhaps
        # those not known.
        low = SESSIONS - len(lost_journal) - len(unknown_journal)
        check(low <= journal_rows <= SESSIONS - len(lost_journal),
              "the database holds the journal rows not named as lost (%d, named lost %d, not known %d)"
              % (journal_rows, len(lost_journal), len(unknown_journal)))
        if SHARED_UID is not None:
            shared_lost = [u for u in lost_settings if u == SHARED_UID]
            shared_unknown = [u for u in unknown_settings if u == SHARED_UID]
            shared_lost_j = [u for u in lost_journal if u == SHARED_UID]
            shared_unknown_j = [u for u in unknown_journal if u == SHARED_UID]
            stored = SESSION_UIDS.count(SHARED_UID) - len(shared_lost) - len(shared_unknown)
            there = SHARED_UID in settings_users
            check((stored > 0) <= there <= (stored + len(shared_unknown) > 0),
                  "the shared user's settings entry is there when a logout's settings were stored (%d stored, "
                  "entry %s)" % (stored, there))
            check(len(shared_lost_j) == len(shared_lost) and len(shared_unknown_j) == len(shared_unknown),
                  "each logout of the shared user is written whole (%d journal and %d settings rows lost, %d and "
                  "%d not known)" % (len(shared_lost_j), len(shared_lost), len(shared_unknown_j),
                                     len(shared_unknown)))
        if OWN_UIDS:
            own = set(OWN_UIDS)
            for kind, there, named_lost, named_unknown in (("journal", journal_users, lost_journal, unknown_journal),
                                                           ("settings", settings_users, lost_settings,
                                                            unknown_settings)):
                wrong = sorted(set(named_lost) & there & own)
                missing = sorted(own - there - set(named_lost) - set(named_unknown))
                check(not wrong and not missing, "each %s row is in the database unless named lost, and not there "
                      "when named lost (named but there %r; missing and not named %r)" % (kind, wrong[:5],
                                                                                        missing[:5]))
            halves = sorted(((journal_users ^ settings_users) & own) - set(unknown_journal) - set(unknown_settings))
            check(not halves, "each logout is written whole (%d users have one of their two rows)" % len(halves))
        if opts.want == "all":
            savers = set(SESSION_UIDS[:SAVERS]) if opts.event == "save" and not ONE_USER else set()
            theirs = [u for u in lost_journal + lost_settings + unknown_journal + unknown_settings if u in savers]
            check(not lost and not unknown, "every row is written within the bound (%d not written, %d not known; "
                  "of the sessions whose save was under way %d)" % (lost, unknown, len(theirs)))
        elif opts.want == "any":
            pass
        elif back_at and back_at[0] > BACK_IN_TIME:
            # A loaded machine restarts the server slowly: rows are then
            # required only of a server that answers in time.
            print("the server listened again %.2f s into the stop: too late to require rows" % back_at[0])
        else:
            check(rows - lost - unknown > 0, "the rows that fit in the bound are written (%d of %d)"
                  % (rows - lost - unknown, rows))
        if opts.event == "stalled-request":
            check_the_stalled_save(saved, saved_before, last_saved_forms(dsn), log)
        if opts.event == "stalled-new":
            check(relay.stalled > 0, "the stop opened a new connection, which stalled (%d)" % relay.stalled)
        check(locks_left <= lock_lines, "each lock row left is named (%d left, %d named)" % (locks_left, lock_lines))
        incomplete = lost or unknown or locks_left or release_failed
        check(p.returncode == (5 if incomplete else 0),
              "the exit code is %d (%s)" % (5 if incomplete else 0, p.returncode))
    finally:
        if p and p.poll() is None:
            p.kill()
            p.wait()
        if restarter:
            restarter.join()
        stop_server(state)
    finish()


if __name__ == "__main__":
    main()
