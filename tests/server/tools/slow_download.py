#!/usr/bin/env python3
"""A slow, steady reader of a whole-file download from a logged-in session.

usage: slow_download.py PORT HOME SOURCE SIZE RATE
A session logs in on a new form (from 127.0.0.1), a file "big.bin" of SIZE
bytes goes into its work folder, and it is fetched (GetFile of FILE) on a
connection of its own from the loopback address SOURCE with a small receive
buffer, read at RATE bytes a second. Prints "reading" once the request is
sent, then "OK" and exits 0 when the reply is 200 and carries the whole
file; else prints what came and exits 1.
"""
import base64
import html
import importlib.util
import os
import socket
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
spec = importlib.util.spec_from_file_location("pressure", os.path.join(HERE, "save_under_pressure.py"))
pressure = importlib.util.module_from_spec(spec)
spec.loader.exec_module(pressure)
demo = pressure.demo


def request(sid, path):
    fields = [("ServerUserID", sid), ("FileName", "big.bin"), ("FileType", "FILE"), ("Path", path)]
    body = "".join("<%s>%s</%s>" % (k, html.escape(v, quote=False), k) for k, v in fields)
    env = ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
           '<ns:GetFile xmlns:ns="%s">%s</ns:GetFile></soap:Body></soap:Envelope>' % (demo.NS, body)).encode()
    return (b"POST /soap/IIeQor3Service HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\n"
            b"Content-Length: %d\r\n\r\n" % len(env)) + env


def read_paced(sock, rate):
    """One response, read at rate bytes a second; what came before the peer
    closed or 20 s passed without a byte."""
    got = b""
    need = None
    start = time.monotonic()
    sock.settimeout(20)
    while need is None or len(got) < need:
        allowed = int((time.monotonic() - start) * rate) - len(got)
        if allowed <= 0:
            time.sleep(0.02)
            continue
        try:
            data = sock.recv(min(allowed, 65536))
        except socket.timeout:
            break
        if not data:
            break
        got += data
        end = got.find(b"\r\n\r\n")
        if need is None and end >= 0:
            head = got[:end].decode("latin-1").lower()
            at = head.find("content-length:")
            if at < 0:
                break
            need = end + 4 + int(head[at + 15:].split("\r\n")[0])
    return got


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    port, home, source = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    size, rate = int(sys.argv[4]), int(sys.argv[5])
    demo.HOME = demo.Home(home, port)
    s, folder = pressure.login(port, os.path.join(home, "data", "temp"))
    path = os.path.join(folder, "big.bin")
    with open(path, "wb") as f:
        f.write(b"z" * size)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    # A small receive buffer: the reply waits at the server for the reader.
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    sock.bind((source, 0))
    sock.connect(("127.0.0.1", port))
    sock.sendall(request(s.sid, path))
    print("reading", flush=True)
    reply = read_paced(sock, rate)
    sock.close()
    text = base64.b64encode(b"z" * size)
    if not reply.startswith(b"HTTP/1.1 200") or (b">" + text + b"<") not in reply:
        print("the download ended after %d bytes: %r" % (len(reply), reply[:300]))
        sys.exit(1)
    print("OK", flush=True)


if __name__ == "__main__":
    main()
