#!/usr/bin/env python3
"""Saves with an attachment of several MB while the program has little memory.

usage: save_under_pressure.py PORT HOME PID MARGIN_MIB...
For each margin a new session logs in on a new form (without a limit), its
work folder gets an attachment "claims.pdf" of 8,000,000 random bytes (a
file the compressor threads pack in memory), the program's address space
is limited to what it uses now plus the margin (prlimit on PID), and the
session saves. The limit is lifted, and a save that was refused is made
again, which must store. Prints one line a margin: "stored", or "refused:"
and the box or fault. Exits non-zero when a request gets no answer (the
program ended), when a refusal does not name the want of memory, or when
the save after the limit does not store.
"""
import importlib.util
import os
import subprocess
import sys
import time

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
spec = importlib.util.spec_from_file_location("demo", os.path.join(REPO, "scripts", "demo-session.py"))
demo = importlib.util.module_from_spec(spec)
spec.loader.exec_module(demo)

ATTACHMENT_BYTES = 8000000  # under the size up to which a file is packed in memory


def vm_size_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1])
    raise SystemExit("no VmSize for pid %d" % pid)


def limit(pid, value):
    subprocess.run(["/usr/bin/prlimit", "--pid", str(pid), "--as=" + value], check=True)


def login(port, temp):
    before = set(os.listdir(temp)) if os.path.isdir(temp) else set()
    s = demo.Session(port)
    s.call("Connect", [])
    s.command("InitStr", demo.launch_params("user=100||mode=-nw||proceedingslanguage=en"))
    s.event("Client.OnClientInit", [("WinUserName", "pressure")])
    s.event("OnClientInit_1")
    deadline = time.time() + demo.POLL_SECONDS
    while True:
        answer = s.command("OnClientInit_1")
        if "message=wait" not in answer and answer != "wait":
            break
        if time.time() > deadline:
            raise SystemExit("the initialisation did not end")
        time.sleep(0.2)
    if not answer.startswith("resultcode=1"):
        raise SystemExit("the initialisation failed: " + answer)
    s.event("OnClientInit_2")
    made = sorted(set(os.listdir(temp)) - before)
    if len(made) != 1:
        raise SystemExit("no work folder of its own for the session: %s" % made)
    return s, os.path.join(temp, made[0])


def save(s):
    """"stored", or "refused: " and the box or the fault."""
    try:
        seen = demo.answer_save_chain(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]))
    except SystemExit as e:  # a fault (the endpoint refused the request)
        return "refused: %s" % e
    box = demo.value_of(seen, "Client._ShowMessage")
    if box is not None:
        return "refused: " + box.replace("<|>", " | ")
    return "stored" if demo.value_of(seen, "Client._Message") is not None else "no outcome"


def main():
    port, home, pid = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    demo.HOME = demo.Home(home, port)
    temp = os.path.join(home, "data", "temp")
    failures = 0
    for margin in sys.argv[4:]:
        s, work = login(port, temp)
        with open(os.path.join(work, "claims.pdf"), "wb") as f:
            f.write(os.urandom(ATTACHMENT_BYTES))
        limit(pid, "%d:unlimited" % (max(vm_size_kib(pid) + int(margin) * 1024, 1024) * 1024))
        try:
            outcome = save(s)
        finally:
            limit(pid, "unlimited")
        print("margin %s MiB (of %d MiB mapped): %s" % (margin, vm_size_kib(pid) // 1024, outcome), flush=True)
        if outcome.startswith("refused"):
            if "memory" not in outcome:
                print("  the refusal does not name the want of memory", flush=True)
                failures += 1
            again = save(s)
            print("  again without the limit: %s" % again, flush=True)
            if again != "stored":
                failures += 1
        elif outcome != "stored":
            failures += 1
        s.command("Disconnect")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
