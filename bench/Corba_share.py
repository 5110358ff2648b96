#!/usr/bin/env python3
"""Clients for bench/corba_share.sh. Everything runs on loopback, bounded in
count and time, and stops by itself.

usage: Corba_share.py MODE ARGS
  hold PORT SOURCE N SECS  opens up to N idle TCP connections from the loopback
                           address SOURCE to 127.0.0.1:PORT (each connect
                           bounded by 2 s, the opening by 60 s), prints
                           "opened K", after 5 s "kept M" (those the server
                           has not closed), holds them until SECS seconds
                           from the start, closes them and prints "closed"
  soap PORT                one SOAP Connect from 127.0.0.1 (30 s bound):
                           "ok <ms>" or "failed <why> <ms>"
"""
import resource
import select
import socket
import sys
import time


def hold(port, source, n, secs):
    start = time.monotonic()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, max(soft, n + 64)), hard))
    sockets = []
    while len(sockets) < n and time.monotonic() - start < 60:
        s = socket.socket()
        s.settimeout(2)
        try:
            s.bind((source, 0))
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            break
        sockets.append(s)
    print("opened %d" % len(sockets), flush=True)
    time.sleep(5)
    poller = select.poll()
    for s in sockets:
        poller.register(s, select.POLLIN)
    readable = {fd for fd, _ in poller.poll(0)}
    kept = 0
    for s in sockets:
        if s.fileno() not in readable:
            kept += 1
            continue
        try:
            if s.recv(1, socket.MSG_PEEK | socket.MSG_DONTWAIT):
                kept += 1
        except OSError:
            pass
    print("kept %d" % kept, flush=True)
    time.sleep(max(0, secs - (time.monotonic() - start)))
    for s in sockets:
        s.close()
    print("closed", flush=True)


def soap(port):
    body = ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
            '<ns:Connect xmlns:ns="urn:SOAPServer_Intf-IIeQor3Service"></ns:Connect></soap:Body>'
            '</soap:Envelope>').encode()
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=30)
        s.settimeout(max(1, 30 - (time.monotonic() - start)))
        s.sendall(("POST /soap/IIeQor3Service HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                   "Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body)).encode() + body)
        reply = b""
        while len(reply) < 1 << 20:
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            reply += chunk
        s.close()
        ms = (time.monotonic() - start) * 1000
        text = reply.decode("latin-1")
        if " 200 " in text.split("\r\n", 1)[0] and "ServerUserID" in text:
            print("ok %.0f" % ms)
        else:
            print("failed %s %.0f" % (text.split("\r\n", 1)[0].replace(" ", "_") or "empty", ms))
    except OSError as e:
        print("failed %s %.0f" % (type(e).__name__, (time.monotonic() - start) * 1000))


if __name__ == "__main__":
    mode = sys.argv[1]
    if mode == "hold":
        hold(int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5]))
    elif mode == "soap":
        soap(int(sys.argv[2]))
    else:
        sys.exit(__doc__)
