#!/usr/bin/env python3
"""CPU of the SOAP endpoint's network thread per new client, at the
connection cap and below it, for bench/soap_room.sh.

usage: Soap_room.py PROGRAM HOME_DIR
Starts PROGRAM twice from HOME_DIR with one network thread
(SOAPNetworkThreads=1): once with SOAPMaxConnections=1000, once with 3000.
Each time 1000 silent connections from 250 loopback addresses hold the
program's room (idle once their first second is past); then 1000 new clients,
one after another, each send one Connect, read its answer and stay connected
(kept alive): at the cap each takes the place of the connection idle longest;
below it nothing gives way. Prints, for each run, the CPU time (user and
system) per new client of the network thread (the one that accepts) and of
the whole program, and how many new clients were answered 200.
"""
import os
import resource
import socket
import subprocess
import sys
import time

from Soap_hostile import read_reply  # one reply with its Content-Length body: its status

HOLDERS = 1000
NEWCOMERS = 1000
REQUEST_BODY = ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
                '<ns:Connect xmlns:ns="urn:SOAPServer_Intf-IIeQor3Service"/></soap:Body></soap:Envelope>')
REQUEST = ("POST /soap/IIeQor3Service HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
           "Content-Length: %d\r\n\r\n%s" % (len(REQUEST_BODY), REQUEST_BODY)).encode()
HZ = os.sysconf("SC_CLK_TCK")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect(source, port):
    s = socket.socket()
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def ticks(path):
    fields = open(path).read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime, stime


def thread_ticks(pid):
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            out[tid] = ticks("/proc/%d/task/%s/stat" % (pid, tid))
        except OSError:
            pass
    return out


def run(program, home, cap):
    port = free_port()
    os.makedirs(home + "/config", exist_ok=True)
    with open(home + "/config/kuvoport.conf", "w") as f:
        f.write("[General]\nSOAPPort=%d\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDebugMode=0\n"
                "SOAPNetworkThreads=1\nSOAPMaxConnections=%d\nSOAPMaxSessions=100000\nDisableCORBA=1\n" % (port, cap))
    out = open(home + "/out.txt", "w")
    proc = subprocess.Popen([program], cwd=home, stdout=out, stderr=subprocess.STDOUT,
                            env=dict(os.environ, KUVO_LOCK_DIR=home))
    try:
        for _ in range(200):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                time.sleep(0.05)
        holders = [connect("127.2.%d.%d" % (i // 250, 1 + i % 250), port) for i in range(HOLDERS)]
        time.sleep(1.5)  # past their first second: idle
        before, process0 = thread_ticks(proc.pid), ticks("/proc/%d/stat" % proc.pid)
        answered = 0
        newcomers = []
        for i in range(NEWCOMERS):
            s = connect("127.3.%d.%d" % (i // 250, 1 + i % 250), port)
            s.sendall(REQUEST)
            s.settimeout(30)
            answered += read_reply(s) == 200
            newcomers.append(s)
        after, process1 = thread_ticks(proc.pid), ticks("/proc/%d/stat" % proc.pid)
        busiest = max((after[t] - before.get(t, 0) for t in after), default=0)
        for s in holders + newcomers:
            s.close()
        per = lambda n: n * 1e6 / HZ / NEWCOMERS
        print("cap %4d: network thread %7.1f us, program %7.1f us per new client; %d of %d answered 200"
              % (cap, per(busiest), per(process1 - process0), answered, NEWCOMERS))
    finally:
        proc.terminate()
        proc.wait(60)
        out.close()


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: Soap_room.py PROGRAM HOME_DIR")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    program, home = sys.argv[1], sys.argv[2]
    for cap in (1000, 3000):
        run(program, home, cap)


main()
