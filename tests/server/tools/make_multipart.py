#!/usr/bin/env python3
"""Builds a multipart/related SOAP request with Python's email package.

usage: make_multipart.py OUT_DIR PARTS_JSON
PARTS_JSON: {"boundary": str, "parts": [part, ...]}, each part
  {"type": "text/xml", "charset": "utf-8", "text": str}            an XML part
  {"type": "application/octet-stream", "id": "<a/b.pdf>",
   "hex": "00ff..", "encoding": "binary"|"base64", "length": bool}  an attachment
Writes OUT_DIR/body.bin (the HTTP body) and OUT_DIR/content-type.txt.
"""
import json
import sys
from email import encoders
from email.charset import Charset
from email.mime.application import MIMEApplication
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.policy import HTTP


def xml_part(desc):
    cs = Charset(desc.get("charset", "utf-8"))
    cs.body_encoding = None  # 8bit, as SOAP clients send it
    main, sub = desc["type"].split("/")
    part = MIMEText(desc["text"], sub, cs)
    if main != "text":
        part.replace_header("Content-Type", desc["type"] + '; charset="%s"' % cs.input_charset)
    if "typeparam" in desc:
        part.set_param("type", desc["typeparam"])
    return part


def attachment(desc):
    data = bytes.fromhex(desc["hex"])
    main, sub = desc["type"].split("/")
    if desc.get("encoding") == "base64":
        part = MIMEApplication(data, sub, _encoder=encoders.encode_base64)
    else:
        part = MIMEApplication(b"", sub, _encoder=encoders.encode_noop)
        # Raw bytes as the email package keeps them (surrogate escapes);
        # the bytes generator writes them back unchanged.
        part.set_payload(data.decode("ascii", "surrogateescape"))
        part["Content-Transfer-Encoding"] = "binary"
    if main != "application":
        part.replace_header("Content-Type", desc["type"])
    part["Content-ID"] = desc["id"]
    if desc.get("length"):
        part["Content-Length"] = str(len(data))
    return part


def main():
    out_dir, desc = sys.argv[1], json.loads(sys.argv[2])
    msg = MIMEMultipart("related", boundary=desc["boundary"])
    for p in desc["parts"]:
        msg.attach(xml_part(p) if "text" in p else attachment(p))
    raw = msg.as_bytes(policy=HTTP.clone(linesep="\r\n"))
    head, body = raw.split(b"\r\n\r\n", 1)
    with open(out_dir + "/body.bin", "wb") as f:
        f.write(body)
    with open(out_dir + "/content-type.txt", "w") as f:
        f.write(msg["Content-Type"])


if __name__ == "__main__":
    main()
