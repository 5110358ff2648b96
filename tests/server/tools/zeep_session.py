#!/usr/bin/env python3
"""A SOAP session driven by zeep over IIeQor3Service.wsdl, as an integrator
writes it from README.md alone.

usage: zeep_session.py PORT [--main-window] [--chunked]
Runs: Connect, the login event Client.OnClientInit with its values as a plain
Python string holding CR LF (zeep writes each CR as "&#13;" and the LF raw, a
form the server must read back as CR LF: read otherwise, the login fails and
answers the empty list), and DISCONNECT. Every request carries a RequestID.
--main-window: the README's whole session on a home with its database:
InitStr before the login, OnClientInit_1 until the initialisation ends,
OnClientInit_2, GetFile of FrmMain (its form description), Client.OnClientDone
and DISCONNECT.
--chunked: every request body goes chunked (requests sends an iterable body
so), all of them on one kept-alive connection, as stacks that chunk their
bodies and pool their connections do.
Prints OK and exits 0 when every check held; on a failed check prints what
was received (and the envelope zeep sent) and exits 1.
"""
import os
import sys
import time

args = sys.argv[1:]
if not args or not args[0].isdigit() or any(a not in ("--main-window", "--chunked") for a in args[1:]):
    print("usage: zeep_session.py PORT [--main-window] [--chunked]  (PORT: the server's SOAP port on 127.0.0.1)",
          file=sys.stderr)
    sys.exit(2)
main_window, chunked = "--main-window" in args, "--chunked" in args

import zeep
from lxml import etree
from zeep.plugins import HistoryPlugin
from zeep.transports import Transport

WSDL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "IIeQor3Service.wsdl")
BINDING = "{urn:SOAPServer_Intf-IIeQor3Service}IIeQor3Binding"
address = "http://127.0.0.1:%s/soap/IIeQor3Service" % args[0]


class ChunkedTransport(Transport):
    """Sends each body as an iterable: requests writes it chunked. Notes the
    local port of each connection that carried a request (a connection the
    server closed is opened again on the next request, with a new port)."""

    ports = set()

    def post(self, address, message, headers):
        def pieces():
            for at in range(0, len(message), 1000):
                yield message[at:at + 1000]
        reply = self.session.post(address, data=pieces(), headers=headers, timeout=self.operation_timeout)
        pool = self.session.get_adapter(address).poolmanager.connection_from_url(address)
        for connection in list(pool.pool.queue):
            if connection is not None and connection.sock is not None:
                self.ports.add(connection.sock.getsockname()[1])
        return reply


history = HistoryPlugin()
transport = (ChunkedTransport if chunked else Transport)(timeout=20, operation_timeout=60)
client = zeep.Client(WSDL, transport=transport, plugins=[history])
service = client.create_service(BINDING, address)
request_id = 0


def sent():
    try:
        return etree.tostring(history.last_sent["envelope"], encoding="unicode")
    except IndexError:
        return "(nothing)"


def check(held, what, answer):
    if not held:
        print("FAILED: %s\nreceived: %r\nsent: %s" % (what, answer, sent()))
        sys.exit(1)


def call(method, sid="", **params):
    """Every part of the WSDL's message is given, as a generated client does."""
    global request_id
    request_id += 1
    try:
        return getattr(service, method)(ServerUserID=sid, RequestID=str(request_id), **params)
    except Exception as e:  # a fault, a reply zeep cannot read, no connection
        check(False, "%s raised %s" % (method, type(e).__name__), str(e))


def command(sid, name, params=""):
    v = call("CommandGUIEngine", sid, EngineName="", ParamString=params, IDEngine="", Command=name)
    check(v["ServerUserID"] == sid, "%s names the session" % name, v)
    return v["return"] or ""


v = call("Connect")
check(v["return"] == "True", "Connect answers True", v)
sid = v["ServerUserID"] or ""
check(len(sid) == 32, "Connect gives a 32-character ServerUserID", v)
check(v["RequestID"] == "1", "the answer carries the request's RequestID", v)

if main_window:
    command(sid, "InitStr", "user=100||mode=-nw||proceedingslanguage=en")
def event(sid, name, values="{\r\n;\r\n}"):
    return call("ExecuteEvent", sid, SenderClass="", SenderName="", SenderType="", EventName=name, EventValues=values)


v = event(sid, "Client.OnClientInit", "{\r\n;\r\nWinUserName\r\ntester\r\n;\r\n}")
# A login that read its values answers a list that asks for OnClientInit_1
# (README.md); values read wrongly get the empty list "{\r\n;\r\n}".
ret = v["return"] or ""
check(ret.startswith("{") and "OnClientInit_1" in ret, "the login event logs in and asks for OnClientInit_1", v)
check(v["ServerUserID"] == sid, "the login event names the session", v)

if main_window:
    event(sid, "OnClientInit_1")
    deadline = time.time() + 120
    answer = command(sid, "OnClientInit_1")
    while "message=wait" in answer or answer == "wait":
        check(time.time() < deadline, "the initialisation ends within 120 s", answer)
        time.sleep(0.2)
        answer = command(sid, "OnClientInit_1")
    check(answer.startswith("resultcode=1"), "the initialisation succeeds", answer)
    event(sid, "OnClientInit_2")
    v = call("GetFile", sid, FileName="FrmMain", FileType="FORM", Path="")
    form = v["return"] or ""
    check(form.startswith("{") and "\r\nTE3_CLIENTFORM\r\n" in form and "\r\nFormMain\r\n" in form, "GetFile gives FrmMain's form description", form[:400])
    event(sid, "Client.OnClientDone")

command(sid, "DISCONNECT")
if chunked:
    # Kept alive: the whole session went over the connection it opened first.
    check(len(transport.ports) == 1, "one connection carries the whole session", sorted(transport.ports))
print("OK")
