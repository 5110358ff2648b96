#!/usr/bin/env python3
"""Writes the seed inputs of the fuzz targets, made by the peers the tests use.

usage: make_seeds.py [CORPUS_DIR]   (default: corpus/ beside this script)

Each seed is written as CORPUS_DIR/<target>/seed-<what>; files that are
already there with the same content are left alone, other files (regression
inputs "regress-*") are never touched. Peers: Python's email, zipfile,
xml.etree, http.client and struct modules, coreutils base64, qpdf, openssl,
Info-ZIP zip, curl, tinyproxy and tests/tools/make_lgf.py. Run it again when a
reader's input format grows; keep every seed small (a few KB).

Several targets take a few bytes of choices besides the input (see the
target's source): FuzzedDataProvider reads integers from the end of the data
and strings from its front, up to a backslash that is not doubled.
"""
import base64
import importlib.util
import io
import json
import os
import socket
import struct
import subprocess
import sys
import tempfile
import shutil
import threading
import time
import warnings
import zipfile
import http.client
import xml.etree.ElementTree as ET
from email import encoders, message_from_string
from email.mime.application import MIMEApplication
from email.mime.base import MIMEBase
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.policy import HTTP, SMTP

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OUT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(HERE, "corpus")
WORK = tempfile.mkdtemp(prefix="kuvo-seeds-")


def run(args, **kw):
    return subprocess.run(args, cwd=WORK, check=True, capture_output=True, **kw)


def seed(target, name, data):
    if isinstance(data, str):
        data = data.encode("utf-8")
    folder = os.path.join(OUT, target)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "seed-" + name)
    if os.path.exists(path) and open(path, "rb").read() == data:
        return
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def work(name):
    return os.path.join(WORK, name)


def front_string(text):
    """A string as ConsumeRandomLengthString reads it from the front."""
    return text.replace("\\", "\\\\").encode("latin-1") + b"\\ "


# ---- text formats ----------------------------------------------------------

SOAP_NS = "urn:SOAPServer_Intf-IIeQor3Service"


def client_envelope(method, **params):
    # As tests/server/tools/soap_client.py writes its requests.
    body = "".join('<%s xsi:type="xsd:string">%s</%s>' % (k, v.replace("&", "&amp;").replace("<", "&lt;"), k)
                   for k, v in params.items())
    return ('<?xml version="1.0" encoding="utf-8"?>'
            '<soap:Envelope xmlns:soap="http://schemas.xmlsoap.org/soap/envelope/" '
            'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" '
            'xmlns:xsd="http://www.w3.org/2001/XMLSchema">'
            '<soap:Body><ns1:%s xmlns:ns1="%s">%s</ns1:%s></soap:Body></soap:Envelope>'
            % (method, SOAP_NS, body, method))


def etree_envelope(method, params, response=False):
    env = "http://schemas.xmlsoap.org/soap/envelope/"
    ET.register_namespace("SOAP-ENV", env)
    root = ET.Element("{%s}Envelope" % env)
    ET.SubElement(root, "{%s}Header" % env)
    body = ET.SubElement(root, "{%s}Body" % env)
    call = ET.SubElement(body, "{%s}%s" % (SOAP_NS, method + ("Response" if response else "")))
    for k, v in params:
        child = ET.SubElement(call, k)
        child.set("{http://www.w3.org/2001/XMLSchema-instance}type", "xsd:string")
        child.text = v
    return ET.tostring(root, encoding="utf-8", xml_declaration=True)


def fault_envelope(text):
    env = "http://schemas.xmlsoap.org/soap/envelope/"
    root = ET.Element("{%s}Envelope" % env)
    fault = ET.SubElement(ET.SubElement(root, "{%s}Body" % env), "{%s}Fault" % env)
    ET.SubElement(fault, "faultcode").text = "SOAP-ENV:Server"
    ET.SubElement(fault, "faultstring").text = text
    return ET.tostring(root, encoding="utf-8", xml_declaration=True)


def mtom_envelope(action, to, href):
    # As tests/server/MtomParser_test.cpp writes them.
    return ('<s:Envelope xmlns:s="http://www.w3.org/2003/05/soap-envelope" '
            'xmlns:a="http://www.w3.org/2005/08/addressing"><s:Header>'
            '<a:Action s:mustUnderstand="1">' + action + '</a:Action>'
            '<a:To>' + to + '</a:To><a:MessageID>urn:uuid:1</a:MessageID></s:Header><s:Body>'
            '<RequestMessageWithAttachment><Attachment><xop:Include '
            'xmlns:xop="http://www.w3.org/2004/08/xop/include" href="' + href + '"/>'
            '</Attachment></RequestMessageWithAttachment></s:Body></s:Envelope>')


def event_text(pairs, eol="\r\n"):
    # As a client writes INPUT (tests/lib/session/TestApplication.cpp).
    text = "{" + eol + ";" + eol
    for name, value in pairs:
        text += name + eol + value + eol + ";" + eol
    return text + "}" + eol


EVENTS = [
    ("login", event_text([("WinUserName", "tester"), ("WinDomainName", "LAB"), ("Language", "de")])),
    ("values", event_text([("Edit1.Text", "M\u00fcller & S\u00f6hne"), ("Memo1.Lines", "a||b||c"),
                           ("Check1.Checked", "1"), ("Empty", "snil"), ("Count", "-2147483648")])),
    ("lf-only", event_text([("a", "1"), ("b", "two words")], "\n")),
    ("cr-only", event_text([("a", "x")], "\r")),
    ("no-end", "{\r\n;\r\nName\r\nValue\r\n;\r\n"),
    ("empty", "{\r\n;\r\n}\r\n"),
]


# ---- foundation -------------------------------------------------------------

def base64_seeds():
    data = bytes(range(256)) + b"kuvo" * 10
    seed("base64", "python-b64encode", base64.b64encode(data))
    seed("base64", "python-encodebytes-lines", base64.encodebytes(data[:150]))
    seed("base64", "padding-one", base64.b64encode(b"ab"))
    seed("base64", "padding-two", base64.b64encode(b"a"))
    seed("base64", "joined-padded", base64.b64encode(b"a") + base64.b64encode(b"bc") + base64.b64encode(b"def"))
    with open(work("b64.bin"), "wb") as f:
        f.write(data[:200])
    seed("base64", "coreutils-base64-wrapped", run(["base64", "-w", "60", "b64.bin"]).stdout)
    msg = MIMEApplication(data[:120])
    seed("base64", "email-body", msg.get_payload().encode("ascii"))


def load_make_lgf():
    spec = importlib.util.spec_from_file_location("make_lgf", os.path.join(ROOT, "tests/tools/make_lgf.py"))
    module = importlib.util.module_from_spec(spec)
    argv = sys.argv
    sys.argv = ["make_lgf.py"]
    try:
        spec.loader.exec_module(module)
    except SystemExit:
        pass
    finally:
        sys.argv = argv
    return module


def make_lgf(description, name):
    path = work(name + ".json")
    with open(path, "w") as f:
        json.dump(description, f)
    run([sys.executable, os.path.join(ROOT, "tests/tools/make_lgf.py"), path, work(name + ".lgf")])
    return read(work(name + ".lgf"))


DICTIONARIES = {
    "two-columns": {"columns": [{"name": "English"}, {"name": "Deutsch", "caption": "German"}],
                    "rows": [["File", "Datei"], ["Close", "Schlie\u00dfen"], ["Help", ""]]},
    "remark-column": {"columns": [{"name": "English"}, {"name": "pt"}, {"name": "Note", "remark": True}],
                      "rows": [["Yes", "Sim", "short"], ["No", "N\u00e3o", ""], ["Cancel", "Cancelar", "x"]]},
    "utf16-strings": {"columns": [{"name": "English"}, {"name": "Deutsch"}], "string_tag": 18,
                      "rows": [["Euro", "\u20ac"], ["Day", "\u65e5"]]},
    "utf8-strings": {"columns": [{"name": "English"}, {"name": "Deutsch"}], "string_tag": 20,
                     "rows": [["Street", "Stra\u00dfe"]], "closing": ["end"]},
    "explicit-entries": {"columns": [{"name": "English"}, {"name": "Deutsch"}],
                         "entries": [[0, 1], [1, -1], [-1, 0]], "words": [["a", "b"], ["x", "y"]]},
    "truncated": {"columns": [{"name": "English"}, {"name": "Deutsch"}],
                  "rows": [["One", "Eins"], ["Two", "Zwei"]], "truncate": 5},
}


def filer_seeds():
    # make_lgf.py writes dictionaries as component-stream values.
    for name, description in DICTIONARIES.items():
        lgf = make_lgf(description, "dict-" + name)
        seed("filer", "lgf-" + name, lgf)
        for mode in range(4):
            seed("dictionary", "mode%d-%s" % (mode, name), bytes([mode, 0]) + lgf)
    # Every tag with Python's struct: lists, numbers, texts, sets, collections.
    out = bytearray()
    out += struct.pack("<BbBhBiBq", 2, -5, 3, 3000, 4, -70000, 19, 1 << 40)
    out += b"\x05" + struct.pack("<QH", 0xC000000000000000, 0x4000)  # extended 3.0
    out += struct.pack("<Bf", 15, 1.5) + struct.pack("<Bq", 16, 123456) + struct.pack("<Bd", 17, 45000.25)
    out += b"\x06\x03abc" + b"\x0c" + struct.pack("<I", 4) + b"\xe9t\xe9!"
    out += b"\x12" + struct.pack("<I", 2) + "\u20ac\u65e5".encode("utf-16-le")
    out += b"\x14" + struct.pack("<I", 3) + "\u65e5".encode("utf-8")
    out += b"\x07\x04Name\x08\x09\x0d\x00"
    out += b"\x0a" + struct.pack("<I", 3) + b"\x00\x01\x02"
    out += b"\x0b\x03fsB\x03fsI\x00"
    out += b"\x01\x02\x01\x06\x01x\x01\x09\x00\x00"
    out += b"\x0e\x01\x04Text\x06\x02hi\x00\x02\x07\x01\x05Count\x02\x02\x00\x00"
    seed("filer", "struct-every-tag", bytes(out))


def xml_seeds():
    seed("xml_simple", "client-envelope", client_envelope("ExecuteEvent", SessionId="0123456789abcdef",
                                                          EventName="FormMain.Button1.OnClick",
                                                          Input=EVENTS[1][1]))
    seed("xml_simple", "etree-envelope", etree_envelope("Connect", [("UserName", "tester"), ("Text", "a & b <c>")]))
    seed("xml_simple", "etree-fault", fault_envelope("Session not found"))
    for name in ("FormAbout.xml", "ui-classes.xml"):
        seed("xml_simple", "fixture-" + name, read(os.path.join(ROOT, "tests/fixtures/session", name)))
    doc = ('<?xml version="1.0" encoding="ISO-8859-1"?>\r\n<!DOCTYPE application SYSTEM "application.dtd">\r\n'
           '<!-- generated -->\r\n<?xml-stylesheet type="text/xsl" href="x.xsl"?>\r\n'
           "<application lang='pt' note=\"it's\">\r\n  <title>Pedido &#8364; 100 &#x1F600; &amp; co</title>\r\n"
           "  <applicants><applicant seq='1'><name>Jo&#227;o</name></applicant></applicants>\r\n"
           "  <empty/>\r\n  <multi>line1\r\nline2\nline3</multi>\r\n</application>\r\n")
    with open(work("doc.xml"), "w", encoding="latin-1") as f:
        f.write(doc)
    seed("xml_simple", "prolog-doctype", doc.encode("latin-1"))
    seed("xml_simple", "xmllint-format", run(["xmllint", "--format", "doc.xml"]).stdout)
    root = ET.Element("list", count="20")
    for i in range(20):
        rec = ET.SubElement(root, "rec", id=str(i), flag="y")
        ET.SubElement(rec, "name").text = "Name %d & co" % i
        ET.SubElement(rec, "val").text = "%d.5" % i
    seed("xml_simple", "etree-list", ET.tostring(root, encoding="utf-8"))


def minimal_pdf(extra_page="", catalog_extra="", objects=()):
    parts = [b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n"]
    objs = [
        "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + ">>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> "
        "/Contents 5 0 R " + extra_page + ">>",
        "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    content = b"BT /F1 12 Tf 72 720 Td (Kuvo) Tj ET"
    objs.append(None)
    objs.extend(objects)
    offsets = []
    for i, body in enumerate(objs, start=1):
        offsets.append(sum(len(p) for p in parts))
        if body is None:
            parts.append(b"%d 0 obj\n<< /Length %d >>\nstream\n" % (i, len(content)) + content + b"\nendstream\nendobj\n")
        else:
            parts.append(b"%d 0 obj\n" % i + body.encode("latin-1") + b"\nendobj\n")
    xref = sum(len(p) for p in parts)
    table = b"xref\n0 %d\n0000000000 65535 f \n" % (len(objs) + 1)
    table += b"".join(b"%010d 00000 n \n" % o for o in offsets)
    parts.append(table + b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n" % (len(objs) + 1, xref))
    return b"".join(parts)


def pdf_seeds():
    with open(work("plain.pdf"), "wb") as f:
        f.write(minimal_pdf())
    sig = minimal_pdf(extra_page="/Annots [6 0 R] ", catalog_extra="/AcroForm << /Fields [6 0 R] >> ",
                      objects=["<< /Type /Annot /Subtype /Widget /FT /Sig /T (Signature1) /Rect [0 0 0 0] "
                               "/P 3 0 R >>"])
    with open(work("sig.pdf"), "wb") as f:
        f.write(sig)
    qpdf = ["qpdf", "--object-streams=disable"]
    run(qpdf + ["--empty", "empty.pdf"])
    run(qpdf + ["plain.pdf", "normal.pdf"])
    run(qpdf + ["--qdf", "plain.pdf", "qdf.pdf"])
    run(qpdf + ["--linearize", "plain.pdf", "linear.pdf"])
    run(qpdf + ["--encrypt", "user", "owner", "256", "--", "plain.pdf", "encrypted.pdf"])
    run(qpdf + ["sig.pdf", "signature.pdf"])
    run(qpdf + ["--pages", "plain.pdf", "plain.pdf", "--", "plain.pdf", "two-pages.pdf"])
    for name in ("empty", "normal", "qdf", "linear", "encrypted", "signature", "two-pages"):
        seed("pdf", "qpdf-" + name, read(work(name + ".pdf")))
    # An incremental update: a second section reaching the first through /Prev.
    base = read(work("normal.pdf"))
    start = base.rindex(b"startxref")
    prev = int(base[start + 9:].split()[0])
    update = b"4 0 obj\n<< /Type /Font /Subtype /TrueType /BaseFont /Arial /FontFile2 7 0 R >>\nendobj\n"
    at = len(base)
    xref = at + len(update)
    update += (b"xref\n4 1\n%010d 00000 n \ntrailer\n<< /Size 8 /Root 1 0 R /Prev %d >>\nstartxref\n%d\n%%%%EOF\n"
               % (at, prev, xref))
    seed("pdf", "incremental-update", base + update)


def zip_seeds():
    def archive(name, entries, compression=zipfile.ZIP_DEFLATED, comment=b""):
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w", compression) as z:
            for entry in entries:
                if isinstance(entry, zipfile.ZipInfo):
                    z.writestr(entry, b"link-target" if entry.external_attr >> 16 == 0o120777 else b"")
                else:
                    z.writestr(entry[0], entry[1])
            z.comment = comment
        return buf.getvalue()

    plain = archive("plain", [("receipt.xml", "<r/>\n" * 20), ("data.bin", bytes(range(256)))])
    link = zipfile.ZipInfo("link")
    link.external_attr = 0o120777 << 16
    folder = zipfile.ZipInfo("sub/")
    folder.external_attr = 0o40755 << 16
    cases = {
        "deflated": (0, plain),
        "stored-threads": (1, archive("stored", [("a.txt", "a" * 100), ("b.txt", "b" * 100)], zipfile.ZIP_STORED)),
        "folders-without-path": (2, archive("folders", [folder, ("sub/x.txt", "x"), ("sub/deeper/y.txt", "y")])),
        "escape-names": (4, archive("escape", [("../evil.txt", "e"), ("/abs.txt", "a"), ("a\\..\\..\\b.txt", "b"),
                                               ("c:\\win.txt", "w")])),
        "utf8-names": (0, archive("utf8", [("Stra\u00dfe.txt", "s"), ("\u65e5.txt", "d")], comment=b"comment")),
        "symlink": (5, archive("symlink", [link, ("link/inside.txt", "i")])),
        "duplicates": (7, archive("dups", [("same.txt", "1"), ("SAME.txt", "2"), ("same.txt", "3")])),
        "empty": (0, archive("empty", [])),
    }
    for name, (options, data) in cases.items():
        seed("zip", "zipfile-" + name, bytes([options]) + data)
    with open(work("one.txt"), "w") as f:
        f.write("one\n" * 10)
    os.makedirs(work("dir"), exist_ok=True)
    with open(work("dir/two.txt"), "w") as f:
        f.write("two\n")
    run(["zip", "-q", "-r", "-9", "infozip.zip", "one.txt", "dir"])
    seed("zip", "infozip-recursive", b"\x00" + read(work("infozip.zip")))


def pkcs7_seeds():
    run(["openssl", "req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout", "key.pem", "-out", "cert.pem",
         "-days", "3650", "-subj", "/CN=Kuvo receipt"])
    with open(work("receipt.xml"), "w") as f:
        f.write("<receipt><id>42</id><status>ok</status></receipt>\n")
    run(["openssl", "smime", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", "receipt.xml",
         "-signer", "cert.pem", "-inkey", "key.pem", "-out", "smime.p7m"])
    run(["openssl", "cms", "-sign", "-binary", "-nodetach", "-outform", "DER", "-in", "receipt.xml",
         "-signer", "cert.pem", "-inkey", "key.pem", "-out", "cms.p7m"])
    run(["openssl", "smime", "-sign", "-binary", "-outform", "DER", "-in", "receipt.xml",
         "-signer", "cert.pem", "-inkey", "key.pem", "-out", "detached.p7s"])
    seed("pkcs7", "openssl-smime-write", b"\x01" + read(work("smime.p7m")))
    seed("pkcs7", "openssl-cms-check", b"\x00" + read(work("cms.p7m")))
    seed("pkcs7", "openssl-detached", b"\x01" + read(work("detached.p7s")))


def date_number_seeds():
    for name, text in {
        "dot-date": "31.12.2023", "dot-leap": "29.02.2024", "dot-short": "1.2.99", "ymd": "20240229",
        "ymd-time": "20240229 23:59:59", "int-min": "-2147483648", "int-max": " +2147483647",
        "int64-max": "9223372036854775807", "int64-over": "9223372036854775808", "hex-dollar": "$7FFFFFFF",
        "hex-0x": "0x1F", "decimal-comma": "1234,5", "float-exp": "-1.5E-300", "page-ranges": "1-3, 5,7-9",
        "comma-text": '"a b",c d,,"e""f"',
    }.items():
        seed("date_number", name, text)


def proxy_seeds():
    # Real replies of Debian's tinyproxy: success, refused target, login asked.
    def free_port():
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
        s.close()
        return port

    target = socket.socket()
    target.bind(("127.0.0.1", 0))
    target.listen(5)
    target_port = target.getsockname()[1]
    closed_port = free_port()
    replies = {}
    for auth in (False, True):
        port = free_port()
        conf = work("tinyproxy-%d.conf" % auth)
        with open(conf, "w") as f:
            f.write("Port %d\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 10\nMaxClients 5\n"
                    "ConnectPort %d\nConnectPort %d\nLogFile \"%s\"\nLogLevel Critical\n%s"
                    % (port, target_port, closed_port, work("tinyproxy.log"), "BasicAuth user pass\n" if auth else ""))
        proxy = subprocess.Popen(["tinyproxy", "-d", "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(100):
                try:
                    socket.create_connection(("127.0.0.1", port), timeout=1).close()
                    break
                except OSError:
                    time.sleep(0.05)
            for name, dest in (("login-asked" if auth else "connected", target_port),
                               ("refused-target", closed_port)):
                if auth and name == "refused-target":
                    continue
                c = socket.create_connection(("127.0.0.1", port), timeout=10)
                c.sendall(b"CONNECT 127.0.0.1:%d HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Win32)"
                          b"\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nPragma: no-cache\r\n\r\n" % dest)
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = c.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                if not name == "connected":
                    c.settimeout(1)
                    try:
                        while True:
                            chunk = c.recv(4096)
                            if not chunk:
                                break
                            data += chunk
                    except socket.timeout:
                        pass
                c.close()
                replies[name] = data
        finally:
            proxy.terminate()
            proxy.wait()
    target.close()
    for name, data in replies.items():
        seed("proxy_reply", "tinyproxy-" + name, data + b"\x00")
    msg = bytearray(48)
    msg[0:8] = b"NTLMSSP\x00"
    msg[8] = 2
    msg[24:32] = b"ABCDEFGH"
    challenge = base64.b64encode(bytes(msg)).decode()
    ntlm = ("HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: NTLM %s\r\n"
            "Content-Length: 5\r\nProxy-Connection: Keep-Alive\r\n\r\ndenied" % challenge)
    both = ("HTTP/1.0 407 Auth\r\nProxy-Authenticate: Basic realm=x\r\nProxy-Authenticate: NTLM\r\n"
            "Content-Length: 0\r\n\r\n")
    seed("proxy_reply", "ntlm-challenge-split", ntlm.encode() + bytes([7, 13, 20, 3]))
    seed("proxy_reply", "basic-and-ntlm", both.encode() + b"HTTP/1.0 200 Connection established\r\n\r\ndata\x00")


def sql_seeds():
    for name, sql in {
        "where-order": "SELECT a, b FROM t WHERE a = 1 ORDER BY b",
        "sub-select": "SELECT a, (SELECT MAX(b) FROM u WHERE u.a = t.a) AS m FROM t ORDER BY a",
        "derived": "SELECT x.a FROM (SELECT a FROM t WHERE a > 1) x ORDER BY x.a",
        "comments": "SELECT a FROM t /* WHERE b ORDER BY c */ WHERE a = 1 -- only one\nORDER BY a",
        "quotes": "SELECT a FROM t WHERE b = 'x ORDER BY y; UNION' AND c = \"it's\" AND `d` = 1",
        "union": "SELECT a FROM t WHERE a = 1 UNION ALL SELECT a FROM u ORDER BY 1",
        "first-skip": "SELECT FIRST 10 SKIP (5) DISTINCT a AS x, t.b FROM t GROUP BY a HAVING COUNT(*) > 1",
        "joins-plan": "select a\nfrom t join u on (u.id = t.id) left join v on v.id = t.id\nplan (t natural)\n"
                      "for update",
        "lockinfo": "SELECT li_attr FROM lockinfo  WHERE id_lockinfo = :LockID AND li_name = :LockName",
    }.items():
        seed("sql_scanner", name, sql)
    schema = read(os.path.join(ROOT, "db/schema.sql")).decode("utf-8", "replace")
    statements = [s.strip() for s in schema.split(";") if "SELECT" in s.upper()]
    if statements:
        seed("sql_scanner", "schema-select", statements[0][:2000])


# ---- session framework ------------------------------------------------------

def session_seeds():
    tfm = read(os.path.join(ROOT, "tests/fixtures/session/FormAbout.tfm"))
    xml = read(os.path.join(ROOT, "tests/fixtures/session/FormAbout.xml"))
    # The fixture is a form file: Windows-1252 bytes.
    text = tfm.decode("cp1252").encode("utf-8")
    seed("form_description", "tfm-identity", b"\x00" + text)
    seed("form_description", "tfm-translated", b"\x01" + text)
    seed("form_description", "tfm-file-bytes", b"\x04" + tfm)
    seed("form_description", "xml-identity", b"\x02" + xml)
    seed("form_description", "xml-translated", b"\x03" + xml)
    seed("text_value_stream", "form-tfm", text)
    for name, text in EVENTS:
        seed("event_input", name, text)
        seed("text_value_stream", "event-" + name, text)
    seed("text_value_stream", "reply", "{\r\n;\r\nFORMTEST.CAPTION\r\nTest form\r\n;\r\n"
                                        "CLIENT._CREATE\r\nTe3_ClientForm<|>FormTest\r\n;\r\n}\r\n")


# ---- SOAP front end ---------------------------------------------------------

def capture_http(send):
    """The bytes a real client sends: send(port) talks to a listener here."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    got = bytearray()

    def serve():
        conn, _ = listener.accept()
        conn.settimeout(2)
        try:
            while True:
                chunk = conn.recv(65536)
                if not chunk:
                    break
                got.extend(chunk)
                if got.endswith(b"\r\n\r\n") or got.endswith(b"0\r\n\r\n") or b"</soap:Envelope>" in got[-64:]:
                    break
        except socket.timeout:
            pass
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        conn.close()

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        send(port)
    except Exception:
        pass
    thread.join()
    listener.close()
    # The listener's port changes from run to run; the seed should not.
    return bytes(got).replace(b"127.0.0.1:%d" % port, b"127.0.0.1:8080")


def http_seeds():
    envelope = client_envelope("Connect", UserName="tester").encode()

    def post(port):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("POST", "/soap/IIeQor3Service", body=envelope,
                  headers={"Content-Type": "text/xml; charset=utf-8", "SOAPAction": '"urn:Connect"'})
        c.getresponse().read()

    def chunked(port):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
        c.request("POST", "/mtom/IIHoxGateway", body=iter([envelope[:100], envelope[100:]]),
                  headers={"Content-Type": "multipart/related; boundary=b1"}, encode_chunked=True)
        c.getresponse().read()

    def curl(port):
        subprocess.run(["curl", "-s", "-o", "/dev/null", "-H", "Expect: 100-continue", "-H", "Connection: close",
                        "--data-binary", "@-", "http://127.0.0.1:%d/soap/IIeQor3Service?wsdl" % port],
                       input=envelope, check=False, timeout=10)

    seed("http_request", "python-post", capture_http(post) + b"\x00")
    seed("http_request", "python-chunked", capture_http(chunked) + b"\x00")
    seed("http_request", "curl-post", capture_http(curl) + b"\x00")
    pipelined = (b"POST /soap/IIeQor3Service HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nabcd"
                 b"GET /soap/IIeQor3Service?wsdl HTTP/1.0\nConnection: keep-alive\n\n")
    seed("http_request", "pipelined-split", pipelined + bytes([5, 9, 1, 30, 2, 4]))


def mime_message():
    outer = MIMEMultipart("related", boundary="Mime_boundary__")
    xml = MIMEText(client_envelope("ExecuteEvent", EventName="Upload").replace("<?xml", "<?xml"), "xml", "utf-8")
    outer.attach(xml)
    pdf = MIMEApplication(minimal_pdf()[:300], "octet-stream")
    pdf["Content-ID"] = "<http://www.kuvo-port.org/hox/form.pdf>"
    outer.attach(pdf)
    qp = MIMEText("Gr\u00fc\u00dfe aus M\u00fcnchen = " * 4, "plain", "utf-8")
    qp.replace_header("Content-Transfer-Encoding", "quoted-printable")
    qp.set_payload("Gr=C3=BC=C3=9Fe aus M=C3=BCnchen =3D=\r\n soft break\r\n")
    outer.attach(qp)
    inner = MIMEMultipart("mixed", boundary="inner-b")
    inner.attach(MIMEText("inside", "plain"))
    outer.attach(MIMEMessage(inner))
    return outer.as_bytes(policy=HTTP)


def mime_seeds():
    message = mime_message()
    seed("mime_decoder", "email-related", front_string("Mime_boundary__") + message + b"\x04")
    alt = MIMEMultipart("alternative", boundary="alt-b")
    alt.attach(MIMEText("plain text", "plain"))
    alt.attach(MIMEText("<p>html</p>", "html"))
    mixed = MIMEMultipart("mixed", boundary="mixed-b")
    mixed["From"] = "Kuvo <kuvo@example.org>"
    mixed["Subject"] = "a long subject that the email package may fold over more than one line " * 2
    mixed.attach(alt)
    attachment = MIMEBase("image", "tiff")
    attachment.set_payload(b"II*\x00" + bytes(60))
    encoders.encode_base64(attachment)
    attachment["Content-ID"] = "<scan.tif>"
    mixed.attach(attachment)
    seed("mime_decoder", "email-mixed-alternative", front_string("") + mixed.as_bytes(policy=SMTP) + b"\x02")
    single = message_from_string("Content-Type: text/xml\r\n\r\n<a/>\r\n")
    seed("mime_decoder", "single-part", front_string("b") + single.as_bytes() + b"\x01")


def multipart_tool(parts, boundary):
    out = work("multipart")
    os.makedirs(out, exist_ok=True)
    run([sys.executable, os.path.join(ROOT, "tests/server/tools/make_multipart.py"), out,
         json.dumps({"boundary": boundary, "parts": parts})])
    return read(os.path.join(out, "body.bin")), read(os.path.join(out, "content-type.txt")).decode().strip()


def soap_seeds():
    requests = {
        "connect": client_envelope("Connect", UserName="tester", Password="x"),
        "execute-event": client_envelope("ExecuteEvent", ServerUserID="0123456789abcdef0123456789abcdef",
                                         RequestID="7", EventName="Client.OnClientInit", Input=EVENTS[0][1]),
    }
    for name, text in requests.items():
        seed("soap_envelope", "client-" + name, text)
    seed("soap_envelope", "etree-request", etree_envelope("ICommandGUIEngine", [("ServerUserID", "abc"),
                                                                                  ("Command", "InitStr")]))
    seed("soap_envelope", "etree-response", etree_envelope("Connect", [("ServerUserID", "abc"), ("RequestID", "1"),
                                                                         ("return", "resultcode=0")], True))
    seed("soap_envelope", "etree-fault", fault_envelope("Abstract error"))
    xml = client_envelope("ExecuteEvent", ServerUserID="abc", EventName="Upload")
    parts = [{"type": "text/xml", "charset": "utf-8", "text": xml},
             {"type": "application/octet-stream", "id": "<http://www.kuvo-port.org/hox/a.pdf>",
              "hex": minimal_pdf()[:200].hex(), "encoding": "binary", "length": True},
             {"type": "image/tiff", "id": "<scan.tif>", "hex": (b"II*\x00" + bytes(40)).hex(), "encoding": "base64"}]
    body, ctype = multipart_tool(parts, "Mime_boundary__")
    seed("soap_multipart", "make-multipart-stream", front_string("") + ("Content-Type: " + ctype + "\r\n\r\n").encode()
         + body + b"\x00")
    seed("soap_multipart", "make-multipart-boundary", front_string("Mime_boundary__") + body + b"\x01")
    xop = [{"type": "application/xop+xml", "charset": "utf-8", "typeparam": "text/xml", "text": xml},
           {"type": "application/zip", "id": "<../../evil.zip>", "hex": "504b0506" + "00" * 18, "encoding": "binary"}]
    body, ctype = multipart_tool(xop, "b2")
    seed("soap_multipart", "xop-unsafe-name", front_string("b2") + body + b"\x01")
    get = "http://schemas.xmlsoap.org/ws/2004/09/transfer/Get"
    seed("mtom_parser", "description-request",
         front_string("127.0.0.1:8080") + mtom_envelope(get, "http://127.0.0.1:8080/mtom/IIHoxGateway", "").encode())
    seed("mtom_parser", "attachment-href",
         front_string("host") + mtom_envelope("urn:other", "http://x/", "cid%3Aattachment%zz%4").encode())


def main():
    warnings.simplefilter("ignore")  # zipfile warns about the duplicate names it is asked for
    base64_seeds()
    filer_seeds()
    xml_seeds()
    pdf_seeds()
    zip_seeds()
    pkcs7_seeds()
    date_number_seeds()
    proxy_seeds()
    sql_seeds()
    session_seeds()
    http_seeds()
    mime_seeds()
    soap_seeds()
    shutil.rmtree(WORK, ignore_errors=True)
    print("seeds written to", OUT)


if __name__ == "__main__":
    main()
