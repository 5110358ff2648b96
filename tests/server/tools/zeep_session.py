#!/usr/bin/env python3
"""A SOAP session driven by zeep over IIeQor3Service.wsdl, as an integrator
writes it from README.md alone.

usage: zeep_session.py PORT
Runs: Connect, the login event Client.OnClientInit with its values as a plain
Python string holding CR LF (zeep writes each CR as "&#13;" and the LF raw, a
form the server must read back as CR LF: read otherwise, the login fails and
answers the empty list), and DISCONNECT. Prints OK and exits
0 when every check held; on a failed check prints what was received (and the
envelope zeep sent) and exits 1.
"""
import os
import sys

if len(sys.argv) != 2 or not sys.argv[1].isdigit():
    print("usage: zeep_session.py PORT  (PORT: the server's SOAP port on 127.0.0.1)", file=sys.stderr)
    sys.exit(2)

import zeep
from lxml import etree
from zeep.plugins import HistoryPlugin
from zeep.transports import Transport

WSDL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "IIeQor3Service.wsdl")
BINDING = "{urn:SOAPServer_Intf-IIeQor3Service}IIeQor3Binding"
address = "http://127.0.0.1:%s/soap/IIeQor3Service" % sys.argv[1]

history = HistoryPlugin()
client = zeep.Client(WSDL, transport=Transport(timeout=20, operation_timeout=20), plugins=[history])
service = client.create_service(BINDING, address)


def sent():
    return etree.tostring(history.last_sent["envelope"], encoding="unicode") if history.last_sent else "(nothing)"


def check(held, what, answer):
    if not held:
        print("FAILED: %s\nreceived: %r\nsent: %s" % (what, answer, sent()))
        sys.exit(1)


def call(method, **params):
    try:
        return getattr(service, method)(**params)
    except Exception as e:  # a fault, a reply zeep cannot read, no connection
        check(False, "%s raised %s" % (method, type(e).__name__), str(e))


v = call("Connect")
check(v["return"] == "True", "Connect answers True", v)
sid = v["ServerUserID"] or ""
check(len(sid) == 32, "Connect gives a 32-character ServerUserID", v)

v = call("ExecuteEvent", ServerUserID=sid, EventName="Client.OnClientInit",
         EventValues="{\r\n;\r\nWinUserName\r\ntester\r\n;\r\n}")
# A login that read its values answers a list that asks for OnClientInit_1
# (README.md); values read wrongly get the empty list "{\r\n;\r\n}".
ret = v["return"] or ""
check(ret.startswith("{") and "OnClientInit_1" in ret, "the login event logs in and asks for OnClientInit_1", v)
check(v["ServerUserID"] == sid, "the login event names the session", v)

v = call("CommandGUIEngine", ServerUserID=sid, Command="DISCONNECT", ParamString="")
check(v["ServerUserID"] == sid, "DISCONNECT names the session", v)
print("OK")
