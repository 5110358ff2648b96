#!/usr/bin/env python3
"""The login event over the wire in each form SOAP toolkits write a value's
CR LF in, each in a session of its own, against a running server.

usage: login_wire_forms.py PORT
Forms: raw CR LF, raw LF, "&#13;&#10;", "&#13;" and a raw LF (zeep, PHP),
"&#xD;" and a raw LF (gSOAP), "&#xd;" and a raw LF (SOAP::Lite), each of
these with a UTF-8 byte-order mark before the envelope, and the envelope
sent with a chunked body. A login that read its values answers a list that
asks for OnClientInit_1 (README.md). Prints OK and exits 0 when every form
logged in; prints each failed form and exits 1 otherwise.
"""
import http.client
import re
import sys

if len(sys.argv) != 2 or not sys.argv[1].isdigit():
    print("usage: login_wire_forms.py PORT  (PORT: the server's SOAP port on 127.0.0.1)", file=sys.stderr)
    sys.exit(2)
PORT = int(sys.argv[1])
PATH = "/soap/IIeQor3Service"
NS = "urn:SOAPServer_Intf-IIeQor3Service"
LINES = ["{", ";", "WinUserName", "tester", ";", "}"]


def envelope(method, params):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in params)
    return ('<?xml version="1.0" encoding="utf-8"?><soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/">'
            '<soap:Body><ns:%s xmlns:ns="%s">%s</ns:%s></soap:Body></soap:Envelope>' % (method, NS, body, method))


def post(data, chunked=False):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=20)
    try:
        headers = {"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '""'}
        if chunked:
            pieces = [data[i:i + 64] for i in range(0, len(data), 64)]
            conn.request("POST", PATH, iter(pieces), headers, encode_chunked=True)
        else:
            conn.request("POST", PATH, data, headers)
        r = conn.getresponse()
        return r.status, r.read().decode("utf-8", "replace")
    finally:
        conn.close()


def text_of(xml, name):
    m = re.search(r"<(?:\w+:)?%s[^>]*>(.*?)</(?:\w+:)?%s>" % (name, name), xml, re.S)
    return m.group(1) if m else ""


def logs_in(line_end, bom=False, chunked=False):
    status, reply = post(envelope("Connect", []).encode())
    sid = text_of(reply, "ServerUserID")
    if status != 200 or len(sid) != 32:
        return "Connect answered %d %r" % (status, reply[:200])
    values = line_end.join(LINES)
    data = envelope("ExecuteEvent", [("ServerUserID", sid), ("EventName", "Client.OnClientInit"),
                                     ("EventValues", values)]).encode()
    if bom:
        data = b"\xef\xbb\xbf" + data
    status, reply = post(data, chunked)
    post(envelope("CommandGUIEngine", [("ServerUserID", sid), ("Command", "DISCONNECT")]).encode())
    if status != 200 or "OnClientInit_1" not in reply:
        return "the login answered %d %r" % (status, reply[:300])
    return ""


FORMS = [("raw CR LF", "\r\n"), ("raw LF", "\n"), ("references", "&#13;&#10;"),
         ("CR reference, raw LF", "&#13;\n"), ("hexadecimal CR reference, raw LF", "&#xD;\n"),
         ("lower-case hexadecimal CR reference, raw LF", "&#xd;\n")]
failed = []
for name, line_end in FORMS:
    for bom in (False, True):
        why = logs_in(line_end, bom=bom)
        if why:
            failed.append("%s%s: %s" % (name, ", with a byte-order mark" if bom else "", why))
why = logs_in("&#13;\n", chunked=True)
if why:
    failed.append("CR reference, raw LF, chunked: " + why)
for line in failed:
    print("FAILED: " + line)
if failed:
    sys.exit(1)
print("OK")
