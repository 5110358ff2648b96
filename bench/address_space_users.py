#!/usr/bin/env python3
"""What a number of users at once need of the program's address space, saves
included: the figures behind the README's advice for `LimitAS=`.

usage: bench/address_space_users.py PROGRAM WORK_DIR ROAD USERS LIMIT_MIB... [--runs R]
ROAD: "server" (the database on a private Firebird server) or "embedded"
(the database file in the program). For each limit, R times (1): a new
program of the default home's settings (both transports) started under
`prlimit --as=LIMIT` as systemd's `LimitAS=` starts it, USERS users log in
at once on new forms, each of its own, and each saves (the demo session's
login and save); then SIGTERM. Prints one line a run: the users that
logged in and saved, the boxes or faults of the others, and what the
program mapped at its peak (VmPeak). Use the optimised build (a sanitizer's
shadow memory takes more address space than any limit leaves).
"""
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "server", "tools"))
from program_home import (add_users, create_database, free_port, login_and_save, make_home,  # noqa: E402
                          start_program, start_server, stop_program, stop_server)

FIRST_UID = 4300


def peak_mib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmPeak:"):
                return int(line.split()[1]) // 1024
    return -1


def one_run(program, base, dsn, users, mib):
    soap_port = free_port()
    home = make_home(program, os.path.join(base, "home-%d" % soap_port), dsn, soap_port,
                     "ServiceDisplayName=users-%d\n" % soap_port, [("CorbaPort=11000", "CorbaPort=0")])
    for folder in ("log", "data"):
        os.makedirs(os.path.join(home, folder), exist_ok=True)
    try:
        p = start_program(home, base, soap_port, prefix=["/usr/bin/prlimit", "--as=%d" % (mib << 20)])
    except SystemExit as e:  # the start refused the limit
        print("limit %d MiB users %d: not started: %s" % (mib, users, str(e).strip()[:200]), flush=True)
        return
    saved, refused = [], []

    def run(uid):
        try:
            login_and_save(soap_port, uid)
            saved.append(uid)
        except BaseException as e:  # noqa: BLE001 - a refusal, counted
            refused.append(str(e)[:160])

    threads = [threading.Thread(target=run, args=(FIRST_UID + i,)) for i in range(users)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    peak = peak_mib(p.pid) if p.poll() is None else -1
    ended = p.poll()
    stop_program(p)
    print("limit %d MiB users %d: %d saved, peak %d MiB%s%s" % (
        mib, users, len(saved), peak, "" if ended is None else ", the program ENDED (%s)" % ended,
        "".join("\n  " + text for text in sorted(set(refused))[:3])), flush=True)


def main():
    program, work, road, users = sys.argv[1], os.path.abspath(sys.argv[2]), sys.argv[3], int(sys.argv[4])
    args = sys.argv[5:]
    runs = 1
    if "--runs" in args:
        runs = int(args[args.index("--runs") + 1])
        del args[args.index("--runs"):args.index("--runs") + 2]
    os.makedirs(work, exist_ok=True)
    base = os.path.join(work, "%s-%d-%d" % (road, users, os.getpid()))
    db_file = os.path.join(base, "db", "kuvo.fdb")
    create_database(db_file)
    add_users(db_file, range(FIRST_UID, FIRST_UID + users), "users")
    state = os.path.join(base, "fb")
    dsn = "localhost/%d:%s" % (start_server(state), db_file) if road == "server" else db_file
    try:
        for mib in (int(a) for a in args):
            for _ in range(runs):
                one_run(program, base, dsn, users, mib)
    finally:
        if road == "server":
            stop_server(state)


if __name__ == "__main__":
    main()
