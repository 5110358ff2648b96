#!/usr/bin/env python3
"""A home shared by a group (file-creation mask 002): the sessions' work
folders stay the program's own, and a session writes, cleans and packs only
in the folder it made.

usage: group_home_work_folder.py PROGRAM WORK_DIR

Needs root (it prints a skip line and OK otherwise): the program runs as the
user nobody with the mask 002 in a home of the group nogroup (folders 2775),
its database on a private Firebird server; the user daemon is a member of
that group. A session logs in and saves. Then:
  - data/temp and the session's work folder are nobody's alone (0700);
  - the member swaps the work folder for a link to a folder of the group
    (it cannot: the temp folder is closed to it);
  - the same swap made by the program's own user (what the member did where
    the temp folder was open to the group): the save fails and writes,
    deletes and packs nothing in the link's folder; the log says why; put
    back, the session saves again;
  - data/temp renamed and a same-named work folder put in its place (the
    owner's rename): the save fails and leaves that folder's files alone;
    put back, the session saves again;
  - a folder of the same file system bind-mounted as a work folder in
    data/temp: the program's stop and its next start leave its files alone.
Prints OK; exits non-zero when a check failed. The server is always stopped.
"""
import os
import pwd
import signal
import subprocess
import sys
import time

from program_home import (check, demo, ext_log, finish, login, make_own_home, stop_server, wait_listening)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])
SANITIZERS = {k: v for k, v in os.environ.items() if k.endswith("SAN_OPTIONS")}
SANITIZERS["ASAN_OPTIONS"] = (SANITIZERS.get("ASAN_OPTIONS", "") + ":detect_leaks=0").lstrip(":")


def as_user(uid, gid, groups, argv, umask=None):
    """argv run as uid:gid with the supplementary groups (and the mask)."""
    env = dict(SANITIZERS, PATH="/usr/local/bin:/usr/bin:/bin", LANG="C.UTF-8", HOME="/", USER="u")
    cmd = ["env", "-i"] + ["%s=%s" % kv for kv in sorted(env.items())]
    if umask is not None:
        cmd += ["sh", "-c", 'umask %s && exec "$@"' % umask, "sh"]
    ids = ["--reuid=%d" % uid, "--regid=%d" % gid]
    ids += ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
    return ["setpriv"] + ids + cmd + argv


def run_py(uid, gid, groups, code, *args):
    """Python code run as that user; (exit code, what it said)."""
    out = subprocess.run(as_user(uid, gid, groups, ["/usr/bin/python3", "-c", code] + list(args)), capture_output=True,
                         text=True, timeout=60)
    return out.returncode, (out.stdout + out.stderr).strip()


SWAP_FOR_LINK = """
import os, sys
folder, target = sys.argv[1], sys.argv[2]
os.rename(folder, folder + ".moved")
os.symlink(target, folder)
"""
PUT_BACK_LINK = """
import os, sys
folder = sys.argv[1]
os.unlink(folder)
os.rename(folder + ".moved", folder)
"""
RENAME_TEMP = """
import os, sys
temp, name = sys.argv[1], sys.argv[2]
os.rename(temp, temp + ".moved")
os.mkdir(temp, 0o700)
os.mkdir(os.path.join(temp, name), 0o700)
with open(os.path.join(temp, name, "notes.txt"), "w") as f:
    f.write("the owner's notes\\n")
"""
PUT_BACK_TEMP = """
import os, shutil, sys
temp = sys.argv[1]
shutil.rmtree(temp)
os.rename(temp + ".moved", temp)
"""


def files_of(folder):
    found = {}
    for top, dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(top, name)
            found[os.path.relpath(path, folder)] = open(path, "rb").read()
    return found


def save(s):
    """(stored, the box a failed save showed)."""
    seen = demo.answer_save_chain(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]))
    return demo.value_of(seen, "Client._Message") is not None, demo.value_of(seen, "Client._ShowMessage")


def start(home, soap_port, user):
    out = open(os.path.join(work, "program-%d.txt" % time.time_ns()), "w")
    p = subprocess.Popen(as_user(user.pw_uid, user.pw_gid, None, [os.path.join(home, "bin", "kuvoport")], "002"),
                         stdout=out, stderr=out)
    p.out_name = out.name
    wait_listening(p, soap_port, 60)
    return p


def stop(p):
    p.send_signal(signal.SIGTERM)
    check(p.wait(60) == 0, "the program stops with exit code 0")


def main():
    if os.geteuid() != 0:
        print("skip a group-shared home's work folders: needs root (the program's user and a member of its group)")
        print("OK")
        return
    nobody, member = pwd.getpwnam("nobody"), pwd.getpwnam("daemon")
    group = nobody.pw_gid
    home, _, state, soap_port, _ = make_own_home(program, work, "group-home")
    subprocess.check_call(["chown", "-R", "-h", "%d:%d" % (nobody.pw_uid, group), home])
    for folder in (home, os.path.join(home, "log"), os.path.join(home, "data")):
        os.chmod(folder, 0o2775)
    # A folder of the group's that the member would have the session write in.
    target = os.path.join(work, "group-folder")
    os.makedirs(target)
    with open(os.path.join(target, "secret.txt"), "w") as f:
        f.write("the group's secret\n")
    subprocess.check_call(["chown", "-R", "%d:%d" % (member.pw_uid, group), target])
    os.chmod(target, 0o2770)
    os.chmod(os.path.join(target, "secret.txt"), 0o660)
    bind_source = os.path.join(work, "bind-source")
    os.makedirs(bind_source)
    with open(os.path.join(bind_source, "kept.txt"), "w") as f:
        f.write("a file of another folder\n")
    # The program's user may delete there: only the clean-up's care keeps it.
    subprocess.check_call(["chown", "-R", "%d:%d" % (nobody.pw_uid, group), bind_source])
    bind_point = None
    p = None
    try:
        p = start(home, soap_port, nobody)
        temp = os.path.join(home, "data", "temp")
        earlier = set(os.listdir(temp))
        s = login(soap_port, "group")
        check(save(s)[0], "the session saves its form")
        folders = [f for f in os.listdir(temp) if f.startswith("000") and f not in earlier]
        check(len(folders) == 1, "the session has its work folder (%s)" % folders)
        name = folders[0]
        folder = os.path.join(temp, name)
        for path in (temp, folder):
            mode = os.stat(path).st_mode & 0o777
            check(mode & 0o077 == 0, "%s is the program user's alone under the mask 002 (%o)" % (path, mode))
        target_before = files_of(target)

        code, said = run_py(member.pw_uid, member.pw_gid, [group], SWAP_FOR_LINK, folder, target)
        check(code != 0 and not os.path.islink(folder),
              "the member of the group cannot swap the work folder for a link (exit %d: %s)" % (code, said[-200:]))
        if os.path.islink(folder):  # the swap went through: the save shows what it does
            stored, box = save(s)
            check(files_of(target) == target_before,
                  "the save after the member's swap writes nothing in the link's folder (stored %s)" % stored)
            run_py(0, 0, None, PUT_BACK_LINK, folder)

        code, said = run_py(nobody.pw_uid, nobody.pw_gid, None, SWAP_FOR_LINK, folder, target)
        check(code == 0, "the work folder is swapped for a link to the group's folder (%s)" % said[-200:])
        stored, box = save(s)
        check(not stored and box is not None, "the save through the link fails with a box (%r)" % box)
        check(files_of(target) == target_before, "nothing is written or deleted in the link's folder")
        log = ext_log(home)
        check("nothing is written, cleaned or packed there" in log, "the log says why the save failed")
        run_py(nobody.pw_uid, nobody.pw_gid, None, PUT_BACK_LINK, folder)
        check(save(s)[0], "with its folder put back the session saves again")

        code, said = run_py(nobody.pw_uid, nobody.pw_gid, None, RENAME_TEMP, temp, name)
        check(code == 0, "data/temp is renamed and a same-named work folder put in place (%s)" % said[-200:])
        stored, box = save(s)
        check(not stored and box is not None, "the save in the same-named folder fails with a box (%r)" % box)
        check(files_of(folder) == {"notes.txt": b"the owner's notes\n"},
              "the same-named folder keeps its files and gets none (%s)" % sorted(files_of(folder)))
        run_py(nobody.pw_uid, nobody.pw_gid, None, PUT_BACK_TEMP, temp)
        check(save(s)[0], "with data/temp put back the session saves again")

        # A bind mount of a folder of the same file system, named as a work
        # folder.
        bind_point = os.path.join(temp, "000BIND")
        os.mkdir(bind_point)
        os.chown(bind_point, nobody.pw_uid, group)
        subprocess.check_call(["mount", "--bind", bind_source, bind_point])
        check(os.stat(bind_source).st_dev == os.stat(temp).st_dev, "the bind mount's folder is on the same file system")
        stop(p)
        p = None
        check(files_of(bind_source) == {"kept.txt": b"a file of another folder\n"},
              "the stop's clean-up leaves the bind mount's files alone")
        p = start(home, soap_port, nobody)
        check(files_of(bind_source) == {"kept.txt": b"a file of another folder\n"},
              "the start's clean-up leaves the bind mount's files alone")
        stop(p)
        p = None
    finally:
        if p and p.poll() is None:
            p.kill()
            p.wait()
        if bind_point:
            subprocess.call(["umount", bind_point])
        stop_server(state)
    finish()


if __name__ == "__main__":
    main()
