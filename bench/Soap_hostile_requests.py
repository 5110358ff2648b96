#!/usr/bin/env python3
"""Hostile requests against the program, with the figures they cost.

usage: Soap_hostile_requests.py PROGRAM [KEY=VALUE ...]
env:   SCENARIOS ("figures logs sessions")
Starts PROGRAM (a kuvoport build; Release for figures) in a fresh home on
127.0.0.1, the KEY=VALUE pairs added to section General of its settings, and
measures, one scenario after another:
  params    a 0.9 MB body with 100,000 distinct parameters
  attrs     100,000 attributes on one parameter
  mime      2,000 empty text/xml parts behind an envelope part of 0.4 MB
            (one parameter holding 100,000 empty elements)
for each: the time until its answer, its status and fault, and the time a
Connect on a second connection, sent 50 ms later, waited for its answer;
  sessions  how many sessions one client address opens before a refusal
            (at most 20,000 tries)
  logs      how much the log folder grows from five bad 10 MB requests of
            each kind
"""
import http.client
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

PATH = "/soap/IIeQor3Service"


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def envelope(method, inner):
    return ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
            '<ns:%s xmlns:ns="urn:SOAPServer_Intf-IIeQor3Service">%s</ns:%s></soap:Body></soap:Envelope>'
            % (method, inner, method)).encode()


def post(port, body, content_type="text/xml", path=PATH, timeout=600):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    conn.request("POST", path, body, {"Content-Type": content_type})
    r = conn.getresponse()
    data = r.read()
    conn.close()
    return r.status, data


def fault_of(data):
    m = re.search(rb"<faultstring>(.{0,120})", data, re.S)
    return m.group(1).split(b"<")[0].decode("utf-8", "replace") if m else ""


def session_id(data):
    m = re.search(rb"<ServerUserID[^>]*>([^<]*)<", data)
    return m.group(1).decode() if m else ""


def timed_with_bystander(port, body, content_type="text/xml"):
    """The hostile request's time and a Connect's time on another connection."""
    result = {}

    def hostile():
        t = time.monotonic()
        result["status"], result["data"] = post(port, body, content_type)
        result["time"] = time.monotonic() - t

    th = threading.Thread(target=hostile)
    th.start()
    time.sleep(0.05)
    t = time.monotonic()
    post(port, envelope("Connect", ""))
    bystander = time.monotonic() - t
    th.join()
    return result["time"], bystander, result["status"], fault_of(result["data"])


def multipart(parts, boundary="BND"):
    out = []
    for ctype, data in parts:
        out.append(b"--" + boundary.encode() + b"\r\nContent-Type: " + ctype.encode() + b"\r\n\r\n" + data + b"\r\n")
    out.append(b"--" + boundary.encode() + b"--\r\n")
    return b"".join(out), "multipart/related; boundary=" + boundary


def scenario_figures(port):
    params = "".join("<p%d/>" % i for i in range(100000))
    body = envelope("Connect", params)
    print("params  body %.2f MB: answer %.2f s, bystander %.2f s, status %d %s"
          % ((len(body) / 1e6,) + timed_with_bystander(port, body)))
    attrs = " ".join('a%d=""' % i for i in range(100000))
    body = envelope("Connect", "<P %s/>" % attrs)
    print("attrs   body %.2f MB: answer %.2f s, bystander %.2f s, status %d %s"
          % ((len(body) / 1e6,) + timed_with_bystander(port, body)))
    big = envelope("Connect", "<P>%s</P>" % ("<x/>" * 100000))
    body, ctype = multipart([("text/xml", big)] + [("text/xml", b"")] * 2000)
    print("mime    body %.2f MB: answer %.2f s, bystander %.2f s, status %d %s"
          % ((len(body) / 1e6,) + timed_with_bystander(port, body, ctype)))


def scenario_sessions(port, tries=20000):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    opened = 0
    fault = ""
    t = time.monotonic()
    for _ in range(tries):
        conn.request("POST", PATH, envelope("Connect", ""), {"Content-Type": "text/xml"})
        r = conn.getresponse()
        data = r.read()
        if r.status != 200 or not session_id(data):
            fault = fault_of(data)
            break
        opened += 1
    print("sessions  one address opened %d sessions in %.1f s; then: %s"
          % (opened, time.monotonic() - t, fault or "no refusal"))


def folder_size(path):
    total = 0
    for root, _, files in os.walk(path):
        for f in files:
            total += os.path.getsize(os.path.join(root, f))
    return total


def scenario_logs(port, home):
    ten = 10 * 1000 * 1000
    conn_sid = session_id(post(port, envelope("Connect", ""))[1])
    kinds = [
        ("not XML", lambda: post(port, b"x" * ten)),
        ("wrong root", lambda: post(port, b"<envelope>" + b"x" * ten + b"</envelope>")),
        ("unknown method name", lambda: post(port, envelope("M" * ten, ""))),
        ("unsafe Content-ID", lambda: post(port, *multipart_unsafe(ten))),
        ("event name", lambda: post(port, envelope("ExecuteEvent", "<ServerUserID>%s</ServerUserID><EventName>%s</EventName>"
                                                   % (conn_sid, "E" * ten)))),
        ("file data", lambda: post(port, envelope("SetFile", "<ServerUserID>%s</ServerUserID><FileName>%s</FileName>"
                                                  "<FileType>x</FileType>" % (conn_sid, "!" * ten)))),
    ]
    log = os.path.join(home, "log")
    for name, send in kinds:
        before = folder_size(log) + folder_size(os.path.join(home, "bin"))
        for _ in range(5):
            send()
        time.sleep(0.2)
        after = folder_size(log) + folder_size(os.path.join(home, "bin"))
        print("logs      five 10 MB requests, %-20s: logs grew by %d bytes" % (name, after - before))


def multipart_unsafe(size):
    body, ctype = multipart([("text/xml", envelope("Connect", ""))])
    part = (b"--BND\r\nContent-Type: application/binary\r\nContent-ID: <../" + b"a" * size
            + b">\r\n\r\ndata\r\n")
    return body.replace(b"--BND--", part + b"--BND--"), ctype


def main():
    program = os.path.abspath(sys.argv[1])
    extra = sys.argv[2:]
    home = tempfile.mkdtemp(prefix="kuvo-hostile-")
    try:
        os.makedirs(os.path.join(home, "bin"))
        os.makedirs(os.path.join(home, "config"))
        shutil.copy(program, os.path.join(home, "bin", "kuvoport"))
        port = free_port()
        with open(os.path.join(home, "config", "kuvoport.conf"), "w") as f:
            f.write("[General]\nSOAPPort=%d\nSOAPListenAddress=127.0.0.1\nIPAddress=127.0.0.1\nDebugMode=1\n"
                    % port)
            for kv in extra:
                f.write(kv + "\n")
        env = dict(os.environ, KUVO_LOCK_DIR=home)
        out = open(os.path.join(home, "out.txt"), "w")
        proc = subprocess.Popen([os.path.join(home, "bin", "kuvoport")], env=env, stdout=out, stderr=out)
        try:
            for _ in range(400):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            chosen = os.environ.get("SCENARIOS", "figures logs sessions").split()
            if "figures" in chosen:
                scenario_figures(port)
            if "logs" in chosen:
                scenario_logs(port, home)
            if "sessions" in chosen:
                scenario_sessions(port)
        finally:
            proc.terminate()
            proc.wait(30)
    finally:
        shutil.rmtree(home, ignore_errors=True)


if __name__ == "__main__":
    main()
