#!/usr/bin/env python3
"""Clients of the SOAP endpoint for bench/soap_memory.sh. Everything runs on
loopback and stops by itself.

usage: Soap_memory.py MODE PORT [ARGS]
  bigevents PORT N MB      N sessions, each sends one ExecuteEvent of MB
                           megabytes of small INPUT entries (in parallel);
                           prints each reply's status and fault string
  hold PORT SOURCE N SECS  opens up to N idle connections from the loopback
                           address SOURCE and holds them SECS seconds;
                           prints how many the server kept open
  keepalive PORT N MB SECS N keep-alive connections, one after another, each
                           send one body of MB megabytes (an envelope naming
                           no open session: answered with a fault), read the
                           answer and stay open idle SECS seconds; prints "ready" once all
                           are answered, then the statuses when they close
  stored PORT N FILE SECS  N sessions each fetch FILE (a path in the home's
                           Update folder) with GetFile and a RequestID, then
                           send one tiny request; prints "ready", keeps the
                           sessions SECS seconds, then DISCONNECTs them
  slow PORT N FILE SECS KBS N clients (a session each) fetch FILE again and
                           again for SECS seconds, reading each reply at KBS
                           kilobytes a second; then DISCONNECT; prints the
                           replies read whole and the busy faults
  flood PORT C R FILE SECS one session; C connections each send up to R
                           GetFile requests for FILE one after another
                           (reading each reply), for at most SECS seconds;
                           then DISCONNECT; prints the replies and faults
  share PORT N FILE SECS   one session, opened by a Connect and never logged
                           in; N connections each send GetFile of FILE (a
                           path in the home's Update folder, need not exist)
                           again and again for SECS seconds; meanwhile a
                           normal client from 127.0.0.2 with a session of
                           its own sends Connect after Connect: prints its
                           requests, p50, p99 and max latency and errors,
                           then what the N connections got
"""
import multiprocessing
import socket
import sys
import threading
import time

PATH = "/soap/IIeQor3Service"


def envelope(method, params=()):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in params)
    return ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
            '<ns:%s xmlns:ns="urn:SOAPServer_Intf-IIeQor3Service">%s</ns:%s></soap:Body>'
            '</soap:Envelope>' % (method, body, method))


def exchange(port, body, timeout=300):
    data = body.encode()
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
               "Content-Length: %d\r\nConnection: close\r\n\r\n" % (PATH, len(data))).encode() + data)
    reply = b""
    while True:
        chunk = s.recv(1 << 16)
        if not chunk:
            break
        reply += chunk
    s.close()
    return reply.decode("latin-1")


def element(xml, tag):
    i = xml.find("<%s" % tag)
    if i < 0:
        return ""
    i = xml.find(">", i) + 1
    return xml[i:xml.find("</%s>" % tag, i)]


def big_events(port, n, mb):
    # Small entries: the worst ratio of parsed size to text.
    entry = "N%07d\nv\n;\n"
    count = mb * 1000000 // len(entry % 0)
    values = "{\n;\n" + "".join(entry % i for i in range(count)) + "}\n"
    results = [None] * n

    def run(i):
        sid = element(exchange(port, envelope("Connect")), "ServerUserID")
        reply = exchange(port, envelope("ExecuteEvent", [("ServerUserID", sid), ("EventName", "Bench_Big"),
                                                         ("EventValues", values)]))
        results[i] = "%s %s" % (reply.split(" ", 2)[1], element(reply, "faultstring")[:120])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("; ".join(results))


def hold(port, source, n, seconds):
    conns = []
    for _ in range(n):
        try:
            s = socket.socket()
            s.bind((source, 0))
            s.settimeout(2)
            s.connect(("127.0.0.1", port))
            conns.append(s)
        except OSError:
            break
    time.sleep(0.5)
    kept = 0
    for s in conns:
        s.setblocking(False)
        try:
            if s.recv(1) == b"":
                continue  # closed
            continue  # an answer (503): not kept
        except BlockingIOError:
            kept += 1
        except OSError:
            pass
    print(kept, flush=True)
    time.sleep(seconds)
    for s in conns:
        s.close()


class Client:
    """One keep-alive connection; requests carry the session and a RequestID."""

    def __init__(self, port, sid="", timeout=120, source=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.sid = sid
        self.request = 0
        self.buf = b""

    def send(self, method, params=(), body=None):
        self.request += 1
        if body is None:
            fields = [("ServerUserID", self.sid), ("RequestID", "r%d" % self.request)] + list(params)
            body = envelope(method, fields).encode()
        self.sock.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                           "Content-Length: %d\r\n\r\n" % (PATH, len(body))).encode() + body)

    def read(self, rate=0, keep=1 << 16):
        """(status, the first keep bytes of the body, its length); rate: bytes a
        second to read at (0: at once)."""
        while b"\r\n\r\n" not in self.buf:
            chunk = self.sock.recv(1 << 16)
            if not chunk:
                return 0, b"", 0
            self.buf += chunk
        head, _, rest = self.buf.partition(b"\r\n\r\n")
        status = int(head.split(b" ", 2)[1])
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        body = bytearray(rest[:length])
        self.buf = rest[length:]
        got = len(body)
        block = bytearray(1 << 16)
        start = time.time()
        while got < length:
            n = self.sock.recv_into(block, min(len(block), length - got))
            if n == 0:
                break
            if len(body) < keep:
                body += block[:min(n, keep - len(body))]
            got += n
            if rate:
                ahead = got / rate - (time.time() - start)
                if ahead > 0:
                    time.sleep(ahead)
        return status, bytes(body), got

    def call(self, method, params=(), rate=0):
        self.send(method, params)
        status, body, length = self.read(rate)
        text = body.decode("latin-1")
        if not self.sid:
            self.sid = element(text, "ServerUserID")
        return status, text, length

    def close(self):
        self.sock.close()


def disconnect(port, sid):
    c = Client(port, sid)
    c.call("CommandGUIEngine", [("Command", "DISCONNECT")])
    c.close()


def get_file(path):
    return [("FileName", path.rsplit("/", 1)[-1]), ("FileType", "FILE"), ("Path", path)]


def fault_kind(text):
    fault = element(text, "faultstring")
    return "busy" if fault.startswith("Server busy") else ("fault: " + fault[:60] if fault else "")


def keep_alive(port, n, mb, seconds):
    body = envelope("ExecuteEvent", [("ServerUserID", "0" * 32), ("EventName", "Bench_Big"),
                                     ("EventValues", "x" * (mb * 1000000))]).encode()
    statuses = []
    clients = []
    for _ in range(n):  # one after another: the bodies in flight stay within their budget
        c = Client(port)
        c.send("", body=body)
        statuses.append(c.read()[0])
        clients.append(c)
    print("ready", flush=True)
    time.sleep(seconds)
    for c in clients:
        if c:
            c.close()
    print(" ".join(str(s) for s in statuses), flush=True)


def stored(port, n, path, seconds):
    sessions = []
    lengths = []
    for _ in range(n):
        c = Client(port)
        c.call("Connect")
        status, text, length = c.call("GetFile", get_file(path))
        lengths.append("%d %d%s" % (status, length, " " + fault_kind(text) if fault_kind(text) else ""))
        c.call("Connect")  # one tiny request
        sessions.append(c)
    print("ready", flush=True)
    time.sleep(seconds)
    for c in sessions:
        disconnect(port, c.sid)
        c.close()
    print("; ".join(lengths), flush=True)


def slow(port, n, path, seconds, kbs):
    whole, busy, other = [0] * n, [0] * n, [0] * n
    end = time.time() + seconds

    def run(i):
        c = Client(port, timeout=300)
        c.call("Connect")
        while time.time() < end:
            try:
                status, text, length = c.call("GetFile", get_file(path), rate=kbs * 1000)
            except OSError:
                other[i] += 1
                c = Client(port, c.sid, timeout=300)
                continue
            kind = fault_kind(text)
            if kind == "busy":
                busy[i] += 1
                time.sleep(0.5)
            elif kind or status != 200:
                other[i] += 1
                time.sleep(0.5)
            else:
                whole[i] += 1
        disconnect(port, c.sid)
        c.close()

    threads = [threading.Thread(target=run, args=(i,)) for i in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    print("%d replies read whole, %d busy faults, %d other" % (sum(whole), sum(busy), sum(other)), flush=True)


def slow_big(port, path, kbs):
    """One session reads the whole file at kbs kB/s; meanwhile another session
    of the same address sends a small request every 0.5 s."""
    done = threading.Event()
    result = {}

    def download():
        c = Client(port, timeout=600)
        c.call("Connect")
        try:
            status, text, length = c.call("GetFile", get_file(path), rate=kbs * 1000)
            kind = fault_kind(text)
            result["download"] = "%d, %d bytes%s" % (status, length, " " + kind if kind else "")
        except OSError as e:
            result["download"] = "failed: %s" % e
        done.set()
        disconnect(port, c.sid)
        c.close()

    t = threading.Thread(target=download)
    t.start()
    other = Client(port)
    other.call("Connect")
    answered = busy = errors = 0
    while not done.is_set():
        time.sleep(0.5)
        try:
            status, text, _ = other.call("Connect")
        except OSError:
            errors += 1
            other = Client(port, other.sid)
            continue
        kind = fault_kind(text)
        if kind == "busy":
            busy += 1
        elif kind or status != 200:
            errors += 1
        else:
            answered += 1
    t.join()
    disconnect(port, other.sid)
    other.close()
    print("download %s; the other session: %d answered, %d busy faults, %d other"
          % (result.get("download"), answered, busy, errors), flush=True)


def get_files(port, sid, path, end, counts, lock, requests=None):
    """One connection of the session sid sends GetFile of path again and
    again (at most requests times) until end; counts the replies read whole,
    the busy faults and the others in counts."""
    try:
        c = Client(port, sid, timeout=60)
        sent = 0
        while time.time() < end and (requests is None or sent < requests):
            sent += 1
            status, text, length = c.call("GetFile", get_file(path))
            kind = fault_kind(text)
            key = "busy" if kind == "busy" else ("other" if kind or status != 200 else "whole")
            with lock:
                counts[key] += 1
        c.close()
    except OSError:
        with lock:
            counts["other"] += 1


def flood(port, conns, requests, path, seconds):
    owner = Client(port)
    owner.call("Connect")
    sid = owner.sid
    counts = {"whole": 0, "busy": 0, "other": 0}
    lock = threading.Lock()
    end = time.time() + seconds

    threads = [threading.Thread(target=get_files, args=(port, sid, path, end, counts, lock, requests))
               for _ in range(conns)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    disconnect(port, sid)
    owner.close()
    print("%(whole)d replies read whole, %(busy)d busy faults, %(other)d other" % counts, flush=True)


def share_attack(port, sid, n, path, end, results):
    counts = {"whole": 0, "busy": 0, "other": 0}
    lock = threading.Lock()
    threads = [threading.Thread(target=get_files, args=(port, sid, path, end, counts, lock))
               for _ in range(n)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    results.put(counts)


def share(port, n, path, seconds):
    owner = Client(port)
    owner.call("Connect")
    sid = owner.sid
    owner.close()  # the address's share of connections (250) is the attack's
    end = time.time() + seconds
    # The attack runs in a process of its own: its threads, busy resending,
    # would otherwise keep the normal client's thread from the interpreter.
    results = multiprocessing.Queue()
    attack = multiprocessing.Process(target=share_attack, args=(port, sid, n, path, end, results))
    attack.start()
    time.sleep(1)  # the requests queue up
    # Every request of the normal client is timed to its reply, the first
    # (which opens its session) and one still running at the end included.
    latencies, errors = [], 0
    normal = None
    while time.time() < end:
        start = time.time()
        try:
            if normal is None:
                normal = Client(port, timeout=60, source="127.0.0.2")
            status, text, _ = normal.call("Connect")
        except OSError:
            errors += 1
            normal = None
            continue
        latencies.append(time.time() - start)
        if status != 200 or element(text, "return") != "True":
            errors += 1
    if normal is not None and normal.sid:
        disconnect(port, normal.sid)
    counts = results.get()
    attack.join()
    disconnect(port, sid)
    latencies.sort()

    def pct(p):
        return "%.1f ms" % (1000 * latencies[min(len(latencies) - 1, int(p * len(latencies)))]) if latencies else "-"
    print("normal client: %d requests, p50 %s, p99 %s, max %s, %d errors; the session's GetFiles: "
          "%d answered, %d busy faults, %d other" % (len(latencies), pct(0.5), pct(0.99), pct(1.0), errors,
                                                    counts["whole"], counts["busy"], counts["other"]), flush=True)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "bigevents":
        big_events(port, int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "hold":
        hold(port, sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "keepalive":
        keep_alive(port, int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "stored":
        stored(port, int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
    elif mode == "slow":
        slow(port, int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), int(sys.argv[6]))
    elif mode == "slowbig":
        slow_big(port, sys.argv[3], int(sys.argv[4]))
    elif mode == "flood":
        flood(port, int(sys.argv[3]), int(sys.argv[4]), sys.argv[5], float(sys.argv[6]))
    elif mode == "share":
        share(port, int(sys.argv[3]), sys.argv[4], float(sys.argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
