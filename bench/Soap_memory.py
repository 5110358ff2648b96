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
"""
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


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "bigevents":
        big_events(port, int(sys.argv[3]), int(sys.argv[4]))
    elif mode == "hold":
        hold(port, sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
