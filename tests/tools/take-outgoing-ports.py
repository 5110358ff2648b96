#!/usr/bin/env python3
"""Keeps taking ports of the kernel's range for outgoing connections, as a
busy machine does, for a bounded time: run it beside a test suite to check
that no test loses the port of a program it starts.

usage: take-outgoing-ports.py [SECONDS] [HELD] [RATE]

For SECONDS (default 600, at most 3600) it holds up to HELD (default 2000,
at most 10000) listening sockets on 127.0.0.1, each bound to a port the
kernel picks from that range, and replaces the oldest with a new one, RATE
(default 5000) a second, so that a port freed anywhere on the machine is
soon taken again. Loopback only; every socket is closed at the end. Prints
how many ports it took.

On a machine shared with other test runs, run it and the suite in a network
namespace of their own, so that it takes none of theirs:

  unshare -n sh -c 'ip link set lo up; tests/tools/take-outgoing-ports.py 900 & ctest ...'"""
import collections
import resource
import signal
import socket
import sys
import time


def main():
    seconds = min(float(sys.argv[1]) if len(sys.argv) > 1 else 600.0, 3600.0)
    held = max(1, min(int(sys.argv[2]) if len(sys.argv) > 2 else 2000, 10000))
    rate = max(1.0, float(sys.argv[3]) if len(sys.argv) > 3 else 5000.0)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = held + 64
    if soft < want and (hard == resource.RLIM_INFINITY or hard >= want):
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))
    else:
        held = min(held, max(1, soft - 64))
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))  # a stop ends it as its time does
    sockets = collections.deque()
    taken = 0
    start = time.monotonic()
    end = start + seconds
    try:
        while time.monotonic() < end:
            ahead = taken / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
            if len(sockets) >= held:
                sockets.popleft().close()
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", 0))
                s.listen(1)
            except OSError:
                s.close()
                time.sleep(0.01)
                continue
            sockets.append(s)
            taken += 1
    finally:
        for s in sockets:
            s.close()
        print("took %d ports in %.0f s" % (taken, time.monotonic() - start), flush=True)


if __name__ == "__main__":
    main()
