#!/usr/bin/env python3
"""Hostile clients of the SOAP endpoint, for bench/soap_load.sh and for
measuring the endpoint's defences by hand. Everything runs on loopback and
stops after the given number of seconds.

usage: Soap_hostile.py MODE PORT [ARGS]
  params PORT SECONDS [COUNT]   posts envelopes with COUNT (100000) distinct
                                parameters, one after the other
  expect PORT SECONDS           pipelines "Expect: 100-continue" requests on
                                one connection and never reads
  flood PORT SECONDS            opens sessions: Connect without ServerUserID
  hostile PORT SECONDS          the three above at once
  probe PORT                    one Connect on a new connection; prints its
                                time in ms (or "timeout" after 120 s)
  announce PORT N SIZE SECONDS  N connections announce SIZE body bytes, send
                                one and hold still
  burst PORT N                  N connections send one Connect each at once,
                                then read their replies; prints the statuses
  fill PORT N SECONDS           opens N idle connections and holds them
  idle PORT                     one connection that sends nothing; prints how
                                long the server keeps it open (s)
  uploads PORT N MB             N sessions from 127.0.0.2, opened by a bare
                                Connect and never logged in, each upload a
                                file of MB megabytes into their work folder
                                (chunked SetFile), all at once; env
                                SOAP_TEMP_DIR names the program's temp folder,
                                where each session's work folder is found
                                after its Connect (the path a client that
                                learnt it would send); prints the answers
  logfill PORT SESSIONS LINES SIZE VARY THREADS
                                from 127.0.0.2: opens SESSIONS sessions, then
                                THREADS keep-alive connections send LINES
                                failing GetFile requests per session (an
                                unknown FileType; names of SIZE bytes in all,
                                each a session-log line); VARY 1 makes every
                                request's name differ; prints requests,
                                non-200 answers and seconds
"""
import collections
import select
import socket
import sys
import threading
import time

PATH = "/soap/IIeQor3Service"


def envelope(method, params=()):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in params)
    return ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
            '<ns:%s xmlns:ns="urn:SOAPServer_Intf-IIeQor3Service">%s</ns:%s></soap:Body>'
            '</soap:Envelope>' % (method, body, method)).encode()


def post(body, extra=""):
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            "Content-Length: %d\r\n%s\r\n" % (PATH, len(body), extra)).encode() + body


def connect(port, timeout=120, source=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_reply(s):
    """Reads one reply with a Content-Length body; returns its status (0 when
    the connection closed first)."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            return 0
        data += chunk
    head, rest = data.split(b"\r\n\r\n", 1)
    status = int(head.split(b" ", 2)[1])
    if status == 100:
        return read_reply_rest(s, rest)
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            break
        rest += chunk
    return status


def read_reply_rest(s, rest):
    class Pre:
        def __init__(self, sock, data):
            self.sock, self.data = sock, data

        def recv(self, n):
            if self.data:
                d, self.data = self.data, b""
                return d
            return self.sock.recv(n)
    return read_reply(Pre(s, rest))


def until(seconds):
    end = time.monotonic() + seconds
    return lambda: time.monotonic() < end


def params(port, seconds, count=100000):
    body = envelope("ExecuteEvent", [("P%d" % i, "") for i in range(count)])
    request = post(body)
    go = until(seconds)
    sent = 0
    while go():
        try:
            with connect(port) as s:
                s.sendall(request)
                read_reply(s)
                sent += 1
        except OSError:
            time.sleep(0.05)
    return sent


def expect(port, seconds, width=50):
    """Pipelines "Expect: 100-continue" requests on WIDTH connections at once
    and never reads. The connections announce a small segment size, which
    keeps the server's socket buffers small: they fill after some hundred
    replies. Where a server writes the interim answer with a blocking call,
    one connection or another finds its buffer full at that moment. A
    connection that the server stopped reading is kept and a new one opened
    (at most 400 in all)."""
    # An unknown session: answered at once, without opening a session.
    request = post(envelope("ExecuteEvent", [("ServerUserID", "0" * 32)]),
                   "Expect: 100-continue\r\n") * 16
    go = until(seconds)
    active, held, opened = {}, [], 0

    def open_one():
        s = socket.socket()
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_MAXSEG, 536)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        s.settimeout(5)
        s.connect(("127.0.0.1", port))
        s.setblocking(False)
        active[s] = [b"", time.monotonic()]

    while go():
        try:
            while len(active) < width and opened < 400:
                open_one()
                opened += 1
            _, writable, _ = select.select([], list(active), [], 0.2)
            now = time.monotonic()
            for s in writable:
                state = active[s]
                if not state[0]:
                    state[0] = request
                state[0] = state[0][s.send(state[0]):]
                state[1] = now
            for s, state in list(active.items()):
                if now - state[1] > 1:  # the server stopped reading this one
                    held.append(s)
                    del active[s]
            if not active and opened >= 400:
                time.sleep(0.2)
        except OSError:
            time.sleep(0.05)
    for s in held + list(active):
        s.close()
    return opened


def flood(port, seconds):
    request = post(envelope("Connect"))
    go = until(seconds)
    opened = 0
    s = None
    while go():
        try:
            if s is None:
                s = connect(port)
            s.sendall(request)
            if read_reply(s) == 0:
                s.close()
                s = None
            opened += 1
        except OSError:
            s = None
            time.sleep(0.05)
    return opened


def hostile(port, seconds):
    results = {}

    def run(name, f):
        results[name] = f(port, seconds)
    threads = [threading.Thread(target=run, args=(n, f))
               for n, f in (("params", params), ("expect", expect), ("flood", flood))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def probe(port):
    start = time.monotonic()
    try:
        with connect(port) as s:
            s.sendall(post(envelope("Connect")))
            status = read_reply(s)
    except socket.timeout:
        return "timeout"
    return "%.1f ms (status %d)" % ((time.monotonic() - start) * 1000, status)


def announce(port, n, size, seconds):
    socks = []
    for _ in range(n):
        s = connect(port)
        s.sendall(("POST %s HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
                   "Content-Length: %d\r\n\r\n<" % (PATH, size)).encode())
        socks.append(s)
    time.sleep(seconds)
    open_count = 0
    for s in socks:
        s.setblocking(False)
        try:
            open_count += 0 if s.recv(1) == b"" else 1
        except BlockingIOError:
            open_count += 1
        except OSError:
            pass
        s.close()
    return open_count


def burst(port, n):
    socks = []
    for _ in range(n):
        try:
            socks.append(connect(port, timeout=60))
        except OSError:
            break
    request = post(envelope("Connect"))
    for s in socks:
        s.sendall(request)
    statuses = collections.Counter()
    for s in socks:
        try:
            statuses[read_reply(s)] += 1
        except OSError:
            statuses["error"] += 1
        s.close()
    statuses["not connected"] = n - len(socks)
    return dict(statuses)


def fill(port, n, seconds):
    socks = []
    for _ in range(n):
        try:
            socks.append(connect(port))
        except OSError:
            break
    time.sleep(seconds)
    return len(socks)


def idle(port):
    start = time.monotonic()
    with connect(port, timeout=600) as s:
        try:
            s.recv(1)
        except OSError:
            pass
    return "%.1f s" % (time.monotonic() - start)


def uploads(port, n, mb, chunk_mb=25, source="127.0.0.2"):
    import base64
    import os
    import re
    temp = os.environ["SOAP_TEMP_DIR"]

    def call(s, params, method="SetFile"):
        s.sendall(post(envelope(method, params)))
        data = b""
        while b"\r\n\r\n" not in data:
            data += s.recv(65536)
        head, rest = data.split(b"\r\n\r\n", 1)
        length = int(re.search(rb"Content-Length: *(\d+)", head, re.I).group(1))
        while len(rest) < length:
            rest += s.recv(65536)
        m = re.search(rb"<(return|faultstring)[^>]*>([^<]*)<", rest)
        return m.group(2).decode() if m else "status " + head.split(b" ", 2)[1].decode()

    def open_from():
        s = socket.create_connection(("127.0.0.1", port), timeout=300, source_address=(source, 0))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return s

    sessions = []
    for _ in range(n):
        before = set(os.listdir(temp))
        with open_from() as s:
            s.sendall(post(envelope("Connect")))
            data = b""
            while b"</SOAP-ENV:Envelope>" not in data:
                data += s.recv(65536)
        sid = re.search(rb"<ServerUserID[^>]*>([^<]*)<", data).group(1).decode()
        new = sorted(set(os.listdir(temp)) - before)
        sessions.append((sid, os.path.join(temp, new[0]) + "/" if new else temp + "/x/"))
    chunk = base64.b64encode(os.urandom(chunk_mb << 20)).decode()
    chunks = max(1, mb // chunk_mb)
    answers = collections.Counter()
    lock = threading.Lock()

    def upload(sid, folder):
        path = folder + "upload.bin"
        try:
            with open_from() as s:
                for i in range(chunks):
                    kind = "PARTSTART" if i == 0 else "PARTEND" if i == chunks - 1 else "PART"
                    a = call(s, [("ServerUserID", sid), ("FileName", chunk), ("FileType", kind), ("Path", path)])
                    with lock:
                        answers[a[:60]] += 1
                    if a != "Ok":
                        break
        except OSError as e:
            with lock:
                answers["error " + type(e).__name__] += 1

    threads = [threading.Thread(target=upload, args=sess) for sess in sessions]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return dict(answers)


def logfill(port, sessions, lines, size, vary, threads):
    source = "127.0.0.2"
    ids = []
    with connect(port, source=source) as s:
        for _ in range(sessions):
            s.sendall(post(envelope("Connect")))
            data = b""
            while b"</ServerUserID>" not in data:
                chunk = s.recv(65536)
                if not chunk:
                    raise SystemExit("Connect failed")
                data += chunk
            text = data.decode("latin-1")
            ids.append(text[text.find(">", text.find("<ServerUserID")) + 1:text.find("</ServerUserID>")])
    half = size // 2
    work = [(sid, n) for sid in ids for n in range(lines)]
    counts = collections.Counter()
    lock = threading.Lock()
    start = time.monotonic()

    def run(part):
        s = connect(port, source=source)
        for sid, n in part:
            name = ("f%09d" % n if vary else "f") + "n" * (half - (10 if vary else 1))
            body = envelope("GetFile", [("ServerUserID", sid), ("FileName", name),
                                        ("FileType", "T" * half), ("Path", "")])
            try:
                s.sendall(post(body))
                status = read_reply(s)
            except OSError:
                status = 0
            if status == 0:
                s.close()
                s = connect(port, source=source)
            with lock:
                counts[status] += 1
        s.close()
    workers = [threading.Thread(target=run, args=(work[i::threads],)) for i in range(threads)]
    for t in workers:
        t.start()
    for t in workers:
        t.join()
    seconds = time.monotonic() - start
    errors = sum(v for k, v in counts.items() if k != 200)
    return "%d requests, %d not 200, %.1f s" % (sum(counts.values()), errors, seconds)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    args = [int(a) for a in sys.argv[3:]]
    f = {"params": params, "expect": expect, "flood": flood, "hostile": hostile, "probe": probe,
         "announce": announce, "burst": burst, "fill": fill, "idle": idle, "uploads": uploads,
         "logfill": logfill}[mode]
    print(f(port, *args))


if __name__ == "__main__":
    main()
