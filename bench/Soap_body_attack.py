#!/usr/bin/env python3
"""Slow request bodies against the SOAP endpoint, and a normal client beside
them; for bench/soap_body_share.sh. Everything runs on loopback and stops
after the given number of seconds.

usage: Soap_body_attack.py MODE PORT [ARGS]
  hold PORT ADDRS N SIZE HALF SECONDS GAP
        N connections, spread over the source addresses ADDRS (comma
        separated, e.g. 127.0.0.2,127.0.0.3), each announce SIZE body bytes,
        send HALF of them (then print "ready"), then one byte every GAP
        seconds until SECONDS have passed (counted from the start); prints
        how many the server answered (by status) or closed, and how many
        were still open at the end
  probe PORT SECONDS RATE
        a normal client from 127.0.0.1: RATE Connect requests a second, each
        on a new connection, for SECONDS; prints the count, the errors (any
        answer but 200, or none within 10 s) and p50 / p99 / max in ms
"""
import select
import socket
import sys
import threading
import time

PATH = "/soap/IIeQor3Service"


def envelope(method):
    return ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
            '<ns:%s xmlns:ns="urn:SOAPServer_Intf-IIeQor3Service"></ns:%s></soap:Body>'
            '</soap:Envelope>' % (method, method)).encode()


def head(length):
    return ("POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
            "Content-Length: %d\r\n\r\n" % (PATH, length)).encode()


def connect(port, source, timeout=10):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def status_of(data):
    line = data.split(b"\r\n", 1)[0].split()
    return line[1].decode() if len(line) > 1 else "closed"


def hold(port, addrs, n, size, half, seconds, gap):
    addrs = addrs.split(",")
    end = time.monotonic() + seconds
    socks = []
    outcome = {}
    for i in range(n):
        try:
            s = connect(port, addrs[i % len(addrs)])
            s.sendall(head(size))
            socks.append(s)
        except OSError as e:
            outcome["connect " + (e.strerror or str(e))] = outcome.get("connect " + (e.strerror or str(e)), 0) + 1
    chunk = b" " * min(half, 1 << 20)
    for s in list(socks):
        try:
            left = half
            while left > 0:
                k = s.send(chunk[:left])
                left -= k
        except OSError:
            pass
    print("ready", flush=True)  # every connection sent its first part
    open_ = {s: b"" for s in socks}
    next_byte = time.monotonic() + gap
    while open_ and time.monotonic() < end:
        timeout = max(0, min(next_byte, end) - time.monotonic())
        readable = _poll(list(open_), timeout)
        for s in readable:
            try:
                data = s.recv(4096)
            except OSError:
                data = b""
            status = status_of(open_.pop(s) + data) if data else "closed"
            outcome[status] = outcome.get(status, 0) + 1
            s.close()
        if time.monotonic() >= next_byte:
            next_byte += gap
            for s in list(open_):
                try:
                    s.send(b" ")
                except OSError:
                    pass
    print("answered or closed:", dict(sorted(outcome.items())), "still open:", len(open_))
    for s in open_:
        s.close()


def _poll(socks, timeout):
    p = select.poll()
    byfd = {}
    for s in socks:
        p.register(s, select.POLLIN)
        byfd[s.fileno()] = s
    return [byfd[fd] for fd, _ in p.poll(timeout * 1000)]


def probe(port, seconds, rate):
    request = head(len(envelope("Connect"))) + envelope("Connect")
    times = []
    errors = {}
    lock = threading.Lock()

    def one():
        t0 = time.monotonic()
        status = "none"
        try:
            s = connect(port, "127.0.0.1")
            s.sendall(request)
            status = status_of(s.recv(4096))
            s.close()
        except OSError as e:
            status = e.strerror or type(e).__name__
        ms = (time.monotonic() - t0) * 1000
        with lock:
            times.append(ms)
            if status != "200":
                errors[status] = errors.get(status, 0) + 1

    threads = []
    start = time.monotonic()
    k = 0
    while time.monotonic() < start + seconds:
        t = threading.Thread(target=one)
        t.start()
        threads.append(t)
        k += 1
        time.sleep(max(0, start + k / rate - time.monotonic()))
    for t in threads:
        t.join()
    times.sort()
    pick = lambda q: times[min(len(times) - 1, int(q * len(times)))]
    print("requests %d errors %s p50 %.1f ms p99 %.1f ms max %.1f ms" %
          (len(times), dict(sorted(errors.items())) or "none", pick(0.5), pick(0.99), times[-1]))


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    a = sys.argv[3:]
    if mode == "hold":
        hold(port, a[0], int(a[1]), int(a[2]), int(a[3]), float(a[4]), float(a[5]))
    elif mode == "probe":
        probe(port, float(a[0]), float(a[1]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
