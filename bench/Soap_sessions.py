#!/usr/bin/env python3
"""Opens SOAP sessions for bench/soap_load.sh and logs each one in.

usage: Soap_sessions.py PORT COUNT  -> prints the session ids, comma separated
"""
import http.client
import re
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)


def post(method, params):
    body = "".join("<%s>%s</%s>" % (k, v, k) for k, v in params)
    env = ('<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/"><soap:Body>'
           '<ns:%s xmlns:ns="urn:SOAPServer_Intf-IIeQor3Service">%s</ns:%s></soap:Body></soap:Envelope>'
           % (method, body, method))
    conn.request("POST", "/soap/IIeQor3Service", env, {"Content-Type": "text/xml"})
    r = conn.getresponse()
    data = r.read().decode()
    if r.status != 200:
        sys.exit("session request failed: %d %s" % (r.status, data))
    return re.search(r"<ServerUserID[^>]*>([^<]*)<", data).group(1)


ids = []
for _ in range(count):
    sid = post("Connect", [])
    post("ExecuteEvent", [("ServerUserID", sid), ("EventName", "Client.OnClientInit")])
    ids.append(sid)
print(",".join(ids))
