#!/usr/bin/env python3
"""A second start of a running home, by whoever starts it, leaves the running
program's work alone.

usage: one_program_per_home.py PROGRAM WORK_DIR [removed-lock | removed-lock-files]
The home's program runs as a service of the home's user would (the user
nobody when this runs as root, else this user; no XDG_RUNTIME_DIR, no
KUVO_LOCK_DIR), its database on a private Firebird server so its lock rows
can be read while it runs. A session logs in, saves its form (a lock row)
and uploads a file into its work folder. Then the same home is started a
second time, once per row:
  - the home's user from a login shell (a runtime folder of its own);
  - the same without XDG_RUNTIME_DIR;
  - root, while the service runs as the home's user (needs root);
  - the home's user with another KUVO_LOCK_DIR;
  - the home's user through a link to the home, and through a bind mount
    of it in a mount namespace of its own (needs root).
Each start ends at once with exit code 2 naming the running program's pid;
the session's uploaded file, the home's logs, its data folder and the lock
rows are unchanged; the session then downloads its file and saves again,
and the running program stops as usual.

With removed-lock the rows are those of a home whose lock file
(data/instance-lock) is taken from under the running program: removed (rm),
replaced by another file, replaced by "/B" (refused or not); after each, the
home's user starts it with another KUVO_LOCK_DIR: the start ends with exit
code 2 naming the running program, and that program's work is unchanged as
above; at the end "/S /W" still finds the running program and stops it.

With removed-lock-files the rows take both of the home's files from under
the running program: "rm data/*lock*" (the lock file and the claim,
data/lock-owner-id), both replaced by other files, and the claim replaced by
a file of root's with the lock file removed (needs root). After each the
home's user starts it with another KUVO_LOCK_DIR: the start ends with exit
code 2 naming the running program, and that program's work folder, logs,
data folder and lock rows are unchanged; "/S /W" still finds the program and
stops it. Then, with the claim root's and no program running, root starts the
home: it runs as the home's user, cannot open the claim and ends with exit
code 1 saying so (and not telling the operator to start it as root).

Prints OK; exits non-zero when a check failed. The server is always stopped.
"""
import base64
import os
import pwd
import signal
import subprocess
import sys
import time

from program_home import (check, demo, finish, login, make_own_home, stop_server, wait_listening)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
REMOVED_LOCK = sys.argv[3:] == ["removed-lock"]
REMOVED_FILES = sys.argv[3:] == ["removed-lock-files"]
ROOT = os.geteuid() == 0
# The home's user: nobody when root can run programs as another user.
USER = pwd.getpwnam("nobody") if ROOT else pwd.getpwuid(os.geteuid())
SANITIZERS = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
SANITIZERS["ASAN_OPTIONS"] = (SANITIZERS.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")


def as_user(user, env, argv):
    """argv run as user (None: as this process's user) with exactly env (and
    the sanitizers' settings)."""
    full = dict(SANITIZERS, PATH="/usr/local/bin:/usr/bin:/bin", LANG="C.UTF-8", **env)
    cmd = ["env", "-i"] + ["%s=%s" % kv for kv in sorted(full.items())] + argv
    if user is None or user.pw_uid == os.geteuid():
        return cmd
    return ["setpriv", "--reuid=%d" % user.pw_uid, "--regid=%d" % user.pw_gid, "--clear-groups"] + cmd


def user_env(user, **more):
    return dict(HOME=user.pw_dir, USER=user.pw_name, LOGNAME=user.pw_name, SHELL="/bin/sh", **more)


def own_folder(path, user):
    os.makedirs(path, exist_ok=True)
    os.chmod(path, 0o700)
    os.chown(path, user.pw_uid, user.pw_gid)
    return path


def lock_rows(db):
    env = dict(os.environ, ISC_USER="SYSDBA", ISC_PASSWORD="masterkey")
    out = subprocess.run(["isql-fb", "-q", db], capture_output=True, text=True, env=env,
                         input="SET LIST ON;\nSELECT LI_OWNER, LI_NAME, LI_ATTACHMENT FROM LOCKINFO ORDER BY 1, 2;\n")
    if out.returncode != 0:
        sys.exit("isql-fb: " + out.stdout + out.stderr)
    return out.stdout


def files_of(folder, recursive):
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in files + [d + "/" for d in dirs]:
            path = os.path.join(top, name.rstrip("/"))
            rel = os.path.relpath(path, folder) + ("/" if name.endswith("/") else "")
            found[rel] = b"" if name.endswith("/") or os.path.islink(path) else open(path, "rb").read()
        if not recursive:
            break
    return found


def snapshot(home, db):
    return {"log": files_of(os.path.join(home, "log"), True),
            "work folders": files_of(os.path.join(home, "data", "temp"), True),
            "data folder": sorted(files_of(os.path.join(home, "data"), False)),
            "lock rows": lock_rows(db)}


def upload(s, path, data):
    """SetFile of data at path; what the session answered."""
    return s.call("SetFile", [("FileName", base64.b64encode(data).decode()), ("FileType", "FILE"), ("Path", path)])


def download(s, path):
    text = s.call("GetFile", [("FileName", os.path.basename(path)), ("FileType", "FILE"), ("Path", path)])
    try:
        return base64.b64decode(text, validate=True)
    except ValueError:
        return text.encode()


def saved(s):
    seen = demo.answer_save_chain(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]))
    return demo.value_of(seen, "Client._Message") is not None


def rows(home, runtime, lock_dir, link, bind):
    """(what, command line) of each second start."""
    exe = os.path.join(home, "bin", "kuvoport")
    out = [("the home's user from a login shell", as_user(USER, user_env(USER, XDG_RUNTIME_DIR=runtime), [exe])),
           ("the home's user without XDG_RUNTIME_DIR", as_user(USER, user_env(USER), [exe])),
           ("the home's user with another KUVO_LOCK_DIR", as_user(USER, user_env(USER, KUVO_LOCK_DIR=lock_dir), [exe])),
           ("the home's user through a link to the home",
            as_user(USER, user_env(USER), [os.path.join(link, "bin", "kuvoport")]))]
    if ROOT:
        root = pwd.getpwuid(0)
        out.insert(2, ("root while the service runs as the home's user",
                       as_user(None, user_env(root, XDG_RUNTIME_DIR="/run/user/0"), [exe])))
        # A mount namespace of its own, where the home is bind-mounted elsewhere.
        out.append(("the home's user through a bind mount of the home",
                    ["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" && shift 2 && exec "$@"', "sh", home, bind]
                    + as_user(USER, user_env(USER), [os.path.join(bind, "bin", "kuvoport")])))
    else:
        print("skip root while the service runs as the home's user, and a bind mount: need root")
    return out


def second_starts(home, db, service, runtime, lock_dir, link, bind):
    before = snapshot(home, db)
    for what, argv in rows(home, runtime, lock_dir, link, bind):
        started = time.time()
        try:
            out = subprocess.run(argv, capture_output=True, text=True, timeout=60)
            code, said = out.returncode, out.stdout + out.stderr
        except subprocess.TimeoutExpired as e:
            code, said = None, str(e)
        seconds = time.time() - started
        check(code == 2 and "already running (pid %d); not started" % service.pid in said,
              "%s: refused with exit code 2 naming pid %d (exit %s, %.1f s): %s"
              % (what, service.pid, code, seconds, said.strip()[-300:]))
        after = snapshot(home, db)
        for part in before:
            check(after[part] == before[part], "%s: the running program's %s are unchanged" % (what, part))
        before = after


def removed_lock_rows(home, exe):
    """(what, the step that takes the lock file away) of each row."""
    lock = os.path.join(home, "data", "instance-lock")

    def another_file():
        other = os.path.join(home, "data", "notes.txt")
        with open(other, "w") as f:
            f.write("an operator's notes\n")
        os.chown(other, USER.pw_uid, USER.pw_gid)
        os.rename(other, lock)

    def backup():
        out = subprocess.run(as_user(USER, user_env(USER), [exe, "/B", lock]), capture_output=True, text=True,
                             timeout=180)
        print("/B %s: exit %d: %s" % (lock, out.returncode, (out.stdout + out.stderr).strip()[-300:]))

    return [("rm data/instance-lock", lambda: os.unlink(lock)),
            ("data/instance-lock replaced by another file", another_file),
            ("data/instance-lock replaced by /B", backup)]


def removed_files_rows(home):
    """(what, the step that takes both files away) of each row."""
    data = os.path.join(home, "data")
    lock, claim = os.path.join(data, "instance-lock"), os.path.join(data, "lock-owner-id")

    def rm_glob():
        # What "rm data/*lock*" removes: every file of data/ whose name holds
        # "lock" (folders stay, as rm without -r leaves them).
        for name in os.listdir(data):
            path = os.path.join(data, name)
            if "lock" in name and not os.path.isdir(path):
                os.unlink(path)

    def replace(path, text, user):
        other = os.path.join(data, "notes.txt")
        with open(other, "w") as f:
            f.write(text)
        if user is not None:
            os.chown(other, user.pw_uid, user.pw_gid)
        os.rename(other, path)

    def both_replaced():
        replace(lock, "an operator's notes\n", USER)
        replace(claim, "0123456789abcdef\n", USER)

    def claim_to_root():
        if os.path.exists(lock):
            os.unlink(lock)
        replace(claim, "0123456789abcdef\n", None)
        os.chown(claim, 0, 0)
        os.chmod(claim, 0o600)

    out = [("rm data/*lock*", rm_glob), ("both files replaced by other files", both_replaced)]
    if ROOT:
        out.append(("the claim left to root and the lock file removed", claim_to_root))
    else:
        print("skip the claim left to root: needs root")
    return out


def root_start_with_roots_claim(home):
    """With no program running and the claim root's, root's start (which runs
    as the home's user) ends with exit code 1 naming the claim."""
    if not ROOT:
        print("skip root's start with the claim left to root: needs root")
        return
    exe = os.path.join(home, "bin", "kuvoport")
    before = files_of(os.path.join(home, "log"), True)
    out_name = os.path.join(work, "root-start.txt")
    with open(out_name, "w") as out:
        p = subprocess.Popen(as_user(None, user_env(pwd.getpwuid(0)), [exe]), stdout=out, stderr=out)
    try:
        code = p.wait(60)
    except subprocess.TimeoutExpired:
        p.send_signal(signal.SIGTERM)
        code = p.wait(60)
        code = "still running after 60 s (then %s)" % code
    said = open(out_name).read()
    check(code == 1 and "not started: cannot open the home's claim" in said and "lock-owner-id" in said,
          "root's start with the claim left to root ends with exit code 1 naming the claim (exit %s): %s"
          % (code, said.strip()[-400:]))
    check("as root" not in said, "root's start that runs as the home's user does not say to start it as root")
    check(files_of(os.path.join(home, "log"), True) == before, "that start leaves the home's logs alone")


def starts_without_the_lock(home, db, service, lock_dir):
    exe = os.path.join(home, "bin", "kuvoport")
    rows = removed_files_rows(home) if REMOVED_FILES else removed_lock_rows(home, exe)
    for what, take_away in rows:
        take_away()
        before = snapshot(home, db)
        try:
            out = subprocess.run(as_user(USER, user_env(USER, KUVO_LOCK_DIR=lock_dir), [exe]), capture_output=True,
                                 text=True, timeout=60)
            code, said = out.returncode, out.stdout + out.stderr
        except subprocess.TimeoutExpired as e:
            code, said = None, str(e)
        check(code == 2 and "already running (pid %d" % service.pid in said,
              "%s: a second start is refused with exit code 2 naming pid %d (exit %s): %s"
              % (what, service.pid, code, said.strip()[-400:]))
        after = snapshot(home, db)
        # The start's own lock file (and claim), made again where the row
        # removed them.
        for shot in (before, after):
            shot["data folder"] = [name for name in shot["data folder"]
                                   if name not in ("instance-lock", "lock-owner-id")]
        for part in before:
            check(after[part] == before[part], "%s: the running program's %s are unchanged" % (what, part))


def stop_with_slash_s(home, service):
    out = subprocess.run(as_user(USER, user_env(USER), [os.path.join(home, "bin", "kuvoport"), "/S", "/W"]),
                         capture_output=True, text=True, timeout=60)
    said = out.stdout + out.stderr
    check(out.returncode == 0 and "stop signal sent to the running instance (pid %d)" % service.pid in said,
          "/S /W finds the running program and stops it (exit %d): %s" % (out.returncode, said.strip()[-300:]))
    if out.returncode == 0:  # else the program is killed at the end
        check(service.wait(60) == 0, "the service stops with exit code 0")


def main():
    # The home's own program, given to its user below.
    home, db, state, soap_port, display = make_own_home(program, work, "one-program")
    if ROOT:
        subprocess.check_call(["chown", "-R", "-h", "%d:%d" % (USER.pw_uid, USER.pw_gid), home])
    runtime = own_folder(os.path.join(work, "runtime"), USER)
    lock_dir = own_folder(os.path.join(work, "other-lock-folder"), USER)
    link = os.path.join(work, "home-link")
    os.symlink(home, link)
    bind = os.path.join(work, "home-bind")
    os.makedirs(bind)
    root_lock = "/run/kuvoport/" + "".join(c if c.isalnum() else "_" for c in display + " Mutex") + ".lock"
    root_folder_was = os.path.isdir("/run/kuvoport")
    service = None
    try:
        out = open(os.path.join(work, "service.txt"), "w")
        service = subprocess.Popen(as_user(USER, user_env(USER), [os.path.join(home, "bin", "kuvoport")]),
                                   stdout=out, stderr=out)
        service.out_name = out.name
        wait_listening(service, soap_port, 60)
        temp = os.path.join(home, "data", "temp")
        earlier = set(os.listdir(temp))
        s = login(soap_port, "home")
        check(saved(s), "the session saves its form")
        folders = [f for f in os.listdir(temp) if f.startswith("000") and f not in earlier]
        check(len(folders) == 1, "the session has its work folder (%s)" % folders)
        claims = os.path.join(home, "data", "temp", folders[0], "claims.pdf")
        data = b"%PDF-1.4 claims of the live session\n" + os.urandom(64)
        answer = upload(s, claims, data)
        check(answer not in ("snil", "Cancel"), "the session uploads claims.pdf (%s)" % answer)
        check(open(claims, "rb").read() == data, "the upload is in the session's work folder")

        if REMOVED_LOCK or REMOVED_FILES:
            starts_without_the_lock(home, db, service, lock_dir)
        else:
            second_starts(home, db, service, runtime, lock_dir, link, bind)

        got = download(s, claims)
        check(got == data, "the session downloads its claims.pdf (%r)" % got[:200])
        check(saved(s), "the session saves again")
        check(service.poll() is None, "the service still runs")
        if REMOVED_LOCK or REMOVED_FILES:
            stop_with_slash_s(home, service)
            if REMOVED_FILES:
                root_start_with_roots_claim(home)
        else:
            service.send_signal(signal.SIGTERM)
            check(service.wait(60) == 0, "the service stops with exit code 0")
    finally:
        if service and service.poll() is None:
            service.kill()
            service.wait()
        stop_server(state)
        # A start refused only by its display name (before one program per
        # home) leaves its lock file in root's folder.
        if ROOT and os.path.exists(root_lock):
            os.unlink(root_lock)
            if not root_folder_was:
                try:
                    os.rmdir("/run/kuvoport")
                except OSError:
                    pass
    finish()


if __name__ == "__main__":
    main()
