#!/usr/bin/env python3
"""A session of the sample home over SOAP, as the client runs it.

Logs in as user 100 with mode "-nw" (a new form), lets the server initialise
the session (the command "OnClientInit_1" is repeated while the answer is
"wait"), fetches the main window's form description and the frame of the
first page, and logs out.

usage: demo-session.py [PORT]      (default: SOAPPort of config/kuvoport.conf)
Start the server first: scripts/run-server.sh /A
"""
import configparser
import html
import http.client
import os
import re
import sys
import time

NS = "urn:SOAPServer_Intf-IIeQor3Service"
POLL_SECONDS = 120  # the initialisation of a new form must end within this


def default_port():
    conf = configparser.ConfigParser(strict=False, interpolation=None, comment_prefixes=(";", "#"))
    conf.read(os.path.join(os.path.dirname(__file__), "..", "config", "kuvoport.conf"))
    return int(conf.get("General", "SOAPPort", fallback="21000"))


class Session:
    def __init__(self, port):
        self.conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
        self.sid = ""
        self.request = 0

    def call(self, method, params):
        self.request += 1
        fields = [("ServerUserID", self.sid), ("RequestID", str(self.request))] + params
        body = "".join("<%s>%s</%s>" % (k, html.escape(v, quote=False), k) for k, v in fields)
        env = ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
               '<ns:%s xmlns:ns="%s">%s</ns:%s></soap:Body></soap:Envelope>' % (method, NS, body, method))
        self.conn.request("POST", "/soap/IIeQor3Service", env.encode("utf-8"), {"Content-Type": "text/xml"})
        reply = self.conn.getresponse()
        data = reply.read().decode("utf-8", "replace")
        if reply.status != 200 or "Fault>" in data:
            sys.exit("%s failed: HTTP %d %s" % (method, reply.status, data[:400]))
        sid = re.search(r"<ServerUserID[^>]*>([^<]*)<", data)
        if sid and sid.group(1):
            self.sid = sid.group(1)
        result = re.search(r"<return[^>]*>(.*?)</return>", data, re.S)
        return html.unescape(result.group(1)) if result else ""

    def event(self, name, values=()):
        lines = ["{", ";"]
        for k, v in values:
            lines += [k, v or "snil", ";"]
        lines.append("}")
        return parse_reply(self.call("ExecuteEvent", [("EventName", name), ("EventValues", "\r\n".join(lines))]))

    def command(self, command, params=""):
        return self.call("CommandGUIEngine", [("EngineName", ""), ("ParamString", params), ("IDEngine", ""),
                                              ("Command", command)])


def parse_reply(text):
    """The OUTPUT entries of an event reply: (name, value) pairs."""
    lines = [l for l in text.replace("\r\n", "\n").split("\n")]
    entries = []
    i = 2 if lines[:2] == ["{", ";"] else 0
    while i + 2 < len(lines) and lines[i] != "}":
        entries.append((lines[i], "" if lines[i + 1] == "snil" else lines[i + 1]))
        i += 3
    return entries


def show(title, entries):
    print("%s: %d entries" % (title, len(entries)))
    for name, value in entries:
        if name.startswith("Client.") or name.startswith("FormMain.nvbMain._AddButton"):
            print("  %s = %s" % (name, value.replace("<|>", " | ")[:100]))


def main():
    port = int(sys.argv[1]) if len(sys.argv) > 1 else default_port()
    s = Session(port)
    s.call("Connect", [])
    print("session", s.sid)
    s.command("InitStr", "user=100||mode=-nw||proceedingslanguage=en")
    show("Client.OnClientInit", s.event("Client.OnClientInit", [("WinUserName", "demo")]))
    show("OnClientInit_1", s.event("OnClientInit_1"))
    deadline = time.time() + POLL_SECONDS
    while True:
        answer = s.command("OnClientInit_1")
        if "message=wait" not in answer and answer != "wait":
            break
        if time.time() > deadline:
            sys.exit("the initialisation did not end within %d s" % POLL_SECONDS)
        time.sleep(0.2)
    print("initialisation:", answer)
    if not answer.startswith("resultcode=1"):
        sys.exit("the initialisation failed")
    show("OnClientInit_2", s.event("OnClientInit_2"))
    for form in ("FrmMain", "FrmPageApplicant"):
        text = s.call("GetFile", [("FileName", form), ("FileType", "FORM"), ("Path", "")])
        if text in ("", "snil"):
            sys.exit("no form description for " + form)
        lines = text.replace("\r\n", "\n").split("\n")
        print("form %s: %d lines; first lines:" % (form, len(lines)))
        for line in lines[:16]:
            print("  " + line)
    show("Client.OnClientDone", s.event("Client.OnClientDone"))
    s.command("Disconnect")
    print("logged out")


if __name__ == "__main__":
    main()
