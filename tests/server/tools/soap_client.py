#!/usr/bin/env python3
"""A SOAP client session against a running server, as a thin client drives it.

usage: soap_client.py PORT OUT_DIR
Runs: Connect, the login event, InitStr, a repeated RequestID, OnMessage, a
multipart request with an attachment (built with the email package), and
DISCONNECT; checks every answer; writes each reply envelope to OUT_DIR for
xmllint. Prints OK and exits 0 when every check held.
"""
import http.client
import os
import sys
import xml.etree.ElementTree as ET
from email import message_from_bytes
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.policy import HTTP

NS = "urn:SOAPServer_Intf-IIeQor3Service"
PATH = "/soap/IIeQor3Service"
if len(sys.argv) != 3 or not sys.argv[1].isdigit() or not os.path.isdir(sys.argv[2]):
    print("usage: soap_client.py PORT OUT_DIR  (PORT: the server's SOAP port on 127.0.0.1; "
          "OUT_DIR: an existing folder for the reply envelopes)", file=sys.stderr)
    sys.exit(2)
port, out_dir = int(sys.argv[1]), sys.argv[2]
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
count = 0


def envelope(method, **params):
    body = "".join('<%s xsi:type="xsd:string">%s</%s>' % (k, v.replace("&", "&amp;").replace("<", "&lt;"), k)
                   for k, v in params.items())
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema">'
            '<soap:Body><ns1:%s xmlns:ns1="%s">%s</ns1:%s></soap:Body></soap:Envelope>'
            % (method, NS, body, method)).encode("utf-8")


def save(data):
    global count
    count += 1
    with open("%s/reply%02d.xml" % (out_dir, count), "wb") as f:
        f.write(data)


def post(body, content_type="text/xml; charset=utf-8"):
    conn.request("POST", PATH, body, {"Content-Type": content_type, "SOAPAction": '""'})
    r = conn.getresponse()
    return r.status, r.getheader("Content-Type"), r.read()


def values(xml):
    root = ET.fromstring(xml)
    return {el.tag.split("}")[-1]: (el.text or "") for el in root.iter()}


def call(method, expect_status=200, **params):
    status, ctype, data = post(envelope(method, **params))
    save(data)
    assert status == expect_status, (method, status, data)
    assert ctype == "text/xml", ctype
    return values(data)


v = call("Connect")
assert v["return"] == "True", v
sid = v["ServerUserID"]
assert len(sid) == 32, sid
v = call("ExecuteEvent", ServerUserID=sid, EventName="Client.OnClientInit",
         EventValues="{\r\n;\r\nWinUserName\r\ntester\r\n;\r\n}")
assert v["return"].startswith("{"), v
assert v["ServerUserID"] == sid
v = call("CommandGUIEngine", ServerUserID=sid, Command="InitStr", ParamString="language=en||formid=1")
v = call("OnMessage", ServerUserID=sid.lower(), MessageType="1", ParamString="x")
assert v["return"] == "", v
# A repeated RequestID is answered with the stored reply, nothing runs again.
first = call("ExecuteEvent", ServerUserID=sid, RequestID="R1", EventName="Client.OnClientIdle")
again = call("ExecuteEvent", ServerUserID=sid, RequestID="R1", EventName="Client.OnClientIdle")
assert again["return"] == first["return"], (first, again)
assert first["return"].startswith("{\r\n;\r\n}"), first
v = call("Frobnicate", 500, ServerUserID=sid)
assert v["faultstring"] == "Method Frobnicate is not supported!", v

# A multipart/related request with an attachment gets a multipart reply.
msg = MIMEMultipart("related", type="text/xml")
msg.attach(MIMEText(envelope("Connect", ServerUserID=sid).decode(), "xml", "utf-8"))
att = MIMEApplication(b"%PDF-1.4 test\r\n", "octet-stream")
att["Content-ID"] = "<attachments/doc.pdf>"
msg.attach(att)
raw = msg.as_bytes(policy=HTTP.clone(linesep="\r\n"))
status, ctype, data = post(raw.split(b"\r\n\r\n", 1)[1], msg["Content-Type"])
assert status == 200, (status, data)
assert ctype.startswith("multipart/related; boundary="), ctype
reply = message_from_bytes(b"Content-Type: " + ctype.encode() + b"\r\n\r\n" + data)
parts = reply.get_payload()
assert len(parts) == 2, parts
xml_part = parts[0].get_payload(decode=True)
save(xml_part)
assert values(xml_part)["return"] == "True"

v = call("CommandGUIEngine", ServerUserID=sid, Command="DISCONNECT")
v = call("ExecuteEvent", 500, ServerUserID=sid, EventName="x")
assert v["faultstring"] == "SOAP session not found", v
assert v["faultactor"] == sid, v
print("OK")
