#!/usr/bin/env python3
"""A demo session over SOAP against a running server, as the client runs it.

Logs in as user 100 with mode "-nw" (a new form), lets the server initialise
the session (the command "OnClientInit_1" is repeated while the answer is
"wait"), fetches the main window's form description and the frame of the
first page, then walks the main window as its client would: the show (which
clicks the first page's button), Ctrl+Right and the page change it asks for,
Ctrl+Right on the last page (nothing), and the about box; then logs out.
Every step's reply is checked; a wrong one ends the script with an error.

usage: demo-session.py [PORT] [--home DIR] [--back-office] [--formid N]
--back-office runs "-vd" on a small package in the exchange folder and prints the reply.
--formid N opens the stored form N (mode "-ed") instead of a new one.
The server's home is --home, else KUVO_HOME, else the home of the program that
listens on PORT on this machine (the folder above its bin/), else the sample
home build/release/home. The default PORT is the home's SOAPPort. The login
parameters are signed when the home sets [General] LaunchKeyFile.
Start the server first: scripts/run-server.sh, or DIR/bin/kuvoport /A for a home
made with scripts/make-home.sh DIR.
"""
import argparse
import configparser
import hashlib
import hmac
import html
import http.client
import os
import re
import sys
import time

NS = "urn:SOAPServer_Intf-IIeQor3Service"
POLL_SECONDS = 120  # the initialisation of a new form must end within this


REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
SAMPLE_HOME = os.path.join(REPO, "build", "release", "home")


def read_conf(path):
    conf = configparser.ConfigParser(strict=False, interpolation=None, comment_prefixes=(";", "#"))
    conf.read(path)
    return conf


def listening_program(port):
    """The program file of the process of this machine that listens on the
    TCP port (found through /proc), or None."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.read().splitlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            # local address "ADDR:PORT" in hex, state 0A is LISTEN, then the inode
            if len(fields) > 9 and fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                inodes.add("socket:[%s]" % fields[9])
    if not inodes:
        return None
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            fds = os.listdir("/proc/%s/fd" % pid)
        except OSError:
            continue
        for fd in fds:
            try:
                if os.readlink("/proc/%s/fd/%s" % (pid, fd)) in inodes:
                    exe = os.readlink("/proc/%s/exe" % pid)
                    # A program file replaced while it runs (make-home.sh on a running home).
                    return exe[:-len(" (deleted)")] if exe.endswith(" (deleted)") else exe
            except OSError:
                continue
    return None


class Home:
    """The server's home and settings file: --home, else KUVO_HOME, else the
    home of the program listening on the port, else the sample home."""

    def __init__(self, given, port):
        self.dir, self.program = given or os.environ.get("KUVO_HOME"), "kuvoport"
        if not self.dir and port:
            exe = listening_program(port)
            if exe and os.path.basename(os.path.dirname(exe)) == "bin":
                self.dir = os.path.dirname(os.path.dirname(exe))
                self.program = os.path.basename(exe)
        self.dir = os.path.abspath(self.dir or SAMPLE_HOME)
        self.conf_file = os.path.join(self.dir, "config", self.program + ".conf")
        if not os.path.exists(self.conf_file) and self.dir == SAMPLE_HOME:
            self.conf_file = os.path.join(REPO, "config", "kuvoport.conf")  # not made yet
        self.conf = read_conf(self.conf_file)

    def port(self):
        return int(self.conf.get("General", "SOAPPort", fallback="21000"))


HOME = None  # set by main()


def launch_params(params, home=None):
    """The login parameters, signed when the home (default: the one main()
    found, else KUVO_HOME or the sample home) sets [General] LaunchKeyFile:
    "||launchtime=<now>" is added, then "||launchsig=" and the HMAC-SHA256 (hex)
    of everything before it, with the key file's content (trailing blanks and
    line ends removed) as the key."""
    home = home or HOME or Home(None, None)
    key_file = home.conf.get("General", "LaunchKeyFile", fallback="").strip()
    if not key_file:
        return params
    if not os.path.isabs(key_file):
        key_file = os.path.join(home.dir, key_file)
    with open(key_file, "rb") as f:
        key = f.read().rstrip(b" \t\r\n")
    text = "%s||launchtime=%d" % (params, int(time.time()))
    return text + "||launchsig=" + hmac.new(key, text.encode("utf-8"), hashlib.sha256).hexdigest()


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
            sys.exit("%s failed: HTTP %d %s" % (method, reply.status, fault_text(data)))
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


def fault_text(data):
    """The server's fault as its reason says it: "faultstring (faultcode)";
    a reply that is no fault: its first 400 characters."""
    reason = re.search(r"<faultstring[^>]*>(.*?)</faultstring>", data, re.S)
    if not reason:
        return data[:400]
    code = re.search(r"<faultcode[^>]*>(.*?)</faultcode>", data, re.S)
    text = html.unescape(reason.group(1)).strip()
    return "%s (%s)" % (text, html.unescape(code.group(1)).strip()) if code else text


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


def value_of(entries, name):
    for entry, value in entries:
        if entry.lower() == name.lower():
            return value
    return None


def expect(title, entries, name, value):
    got = value_of(entries, name)
    if got != value:
        show(title, entries)
        sys.exit("%s: %s is %r, expected %r" % (title, name, got, value))


def first_field(value):
    return (value or "").split("<|>")[0]


def change_page(s, button):
    """Both passes of a click on navigation button `button`, with the
    client's part between them: the page values the first pass asks for."""
    title = "page change to %d" % button
    first = s.event("FormMain_nvbMain_OnClickLookBar", [("Sender", "nvbMain"), ("Button", str(button))])
    values = value_of(first, "Client._GetValues")
    callback = first_field(values if values is not None else value_of(first, "Client._Callback"))
    if callback == "GUIDataToBO_OnDone":
        # The client sends the asked-for values back; the sample's page
        # fields are left as they are.
        done = s.event("GUIDataToBO_OnDone")
        callback = first_field(value_of(done, "Client._Callback"))
    if callback.lower() != "formmain_nvbmain_onclicklookbar":
        show(title, first)
        sys.exit("%s: no second pass (callback %r)" % (title, callback))
    second = s.event(callback)
    expect(title, second, "Client._Callback", "FormMain_nvbMain_OnClickLookBar_1")
    shown = [name[:-len(".Parent")] for name, value in second if name.endswith(".Parent") and value == "pnlMain"]
    s.event("FormMain_nvbMain_OnClickLookBar_1")
    print("%s: page %s shown" % (title, ",".join(shown)))
    return shown


def walk_main_window(s):
    shown = s.event("FormMain_OnShow", [("Resolution", "1280x1024")])
    expect("FormMain_OnShow", shown, "FormSplash.Visible", "0")
    expect("FormMain_OnShow", shown, "mniVDock.Enabled", "1")
    expect("FormMain_OnShow", shown, "Client._Callback", "FormMain_OnShow_1")
    if first_field(value_of(shown, "nvbMain._ClickLookBar")) != "0":
        sys.exit("FormMain_OnShow: the first page's button is not clicked")
    print("FormMain_OnShow: %d entries; %s" % (len(shown), value_of(shown, "FormMain.lblZKState.Caption")))
    s.event("FormMain_OnShow_1")
    first_page = change_page(s, 0)
    key = s.event("FormMain_OnKeyUp", [("ShortCut", "Ctrl+Right")])
    if first_field(value_of(key, "nvbMain._ClickLookBar")) != "1":
        show("Ctrl+Right", key)
        sys.exit("Ctrl+Right on the first page asks for no page change")
    second_page = change_page(s, 1)
    if second_page == first_page:
        sys.exit("the page change showed the same page")
    last = s.event("FormMain_OnKeyUp", [("ShortCut", "Ctrl+Right")])
    if value_of(last, "nvbMain._ClickLookBar") is not None:
        sys.exit("Ctrl+Right on the last page asks for a page change")
    print("Ctrl+Right: page 1 asked for from page 0, nothing from the last page")
    about = s.event("FormMain_mniAbout_OnClick")
    expect("FormMain_mniAbout_OnClick", about, "Client._CreateFormModal", "FrmAbout<|>FormAbout")
    text = s.call("GetFile", [("FileName", "FrmAbout"), ("FileType", "FORM"), ("Path", "")])
    if text in ("", "snil"):
        sys.exit("no form description for FrmAbout")
    box = s.event("FormAbout_OnShow")
    if not (value_of(box, "lblVersion.Caption") or "").strip():
        show("FormAbout_OnShow", box)
        sys.exit("FormAbout_OnShow: no version")
    show("FormAbout_OnShow", box)
    for name, value in box:
        if name.endswith(".Caption"):
            print("  %s = %s" % (name, value))


def answer_save_chain(s, entries):
    """Answers the save chain's callbacks and value requests as a client does; all entries."""
    seen = list(entries)
    for _ in range(12):
        nxt = None
        for name, value in entries:
            if name == "Client._Callback" and value in ("FormMain_OnSaveFormAction", "GUIDataToBO_OnDone"):
                nxt = value
            if name == "Client._GetValues" and value.startswith("GUIDataToBO_OnDone"):
                nxt = "GUIDataToBO_OnDone"
        if nxt is None:
            break
        entries = s.event(nxt)
        seen += entries
    return seen


def follow_save(s, entries, title):
    """answer_save_chain, ending the script with the box a save showed."""
    seen = answer_save_chain(s, entries)
    error = value_of(seen, "Client._ShowMessage")
    if error is not None:
        sys.exit("%s: %s" % (title, error.replace("<|>", " | ")))
    return seen


def save_and_exit(s):
    """A plain save, then the close query's "Save and exit"."""
    saved = follow_save(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]), "mniSave")
    if value_of(saved, "Client._Message") is None:
        show("mniSave", saved)
        sys.exit("mniSave: the save sent no Client._Message")
    print("mniSave: stored; %s" % value_of(saved, "FormMain.lblZKState.Caption"))
    query = s.event("FormMain_OnCloseQuery")
    expect("FormMain_OnCloseQuery", query, "Client._Callback", "FormMain_OnCloseQuery_1")
    dialog = s.event("FormMain_OnCloseQuery_1")
    expect("FormMain_OnCloseQuery_1", dialog, "Client._CreateFormModal", "FrmClose<|>FormClose")
    text = s.call("GetFile", [("FileName", "FrmClose"), ("FileType", "FORM"), ("Path", "")])
    if text in ("", "snil"):
        sys.exit("no form description for FrmClose")
    closed = follow_save(s, s.event("FormMain_OnCloseQuery_2", [
        ("ModalResult", "1"), ("FormClose.rbnSave.Checked", "True"),
        ("FormClose.rbnNotSave.Checked", "False"), ("FormClose.rbnSubmit.Checked", "False")]), "Save and exit")
    if value_of(closed, "FormMain._Close") is None:
        show("Save and exit", closed)
        sys.exit("Save and exit: the window was not closed")
    print("Save and exit: stored and closed")


def parse_args():
    parser = argparse.ArgumentParser(description="A demo session over SOAP against a running server.")
    parser.add_argument("port", nargs="?", type=int, help="SOAP port (default: SOAPPort of the home's settings)")
    parser.add_argument("--home", help="the server's home (default: KUVO_HOME, else the home of the program "
                                       "listening on PORT, else build/release/home)")
    parser.add_argument("--back-office", action="store_true",
                        help='run the back-office command "-vd" on a small package in the exchange folder '
                             "and print its reply (needs [Hox] HoxMode=1)")
    parser.add_argument("--formid", type=int,
                        help="open the stored form with this id (mode -ed) instead of a new form")
    return parser.parse_args()


def back_office(port):
    """"-vd" of a small package through "Client.OnHoxCommand"; prints the reply file."""
    import subprocess
    import zipfile
    conf = HOME.conf
    if conf.get("Hox", "HoxMode", fallback="0").strip() in ("", "0"):
        sys.exit("the back office is off: set [Hox] HoxMode=1 in %s (each new session reads it)" % HOME.conf_file)
    exchange = conf.get("Location", "ExchangeDir", fallback="data/exchange").strip() or "data/exchange"
    exchange = os.path.join(HOME.dir, exchange)
    os.makedirs(exchange, exist_ok=True)
    with zipfile.ZipFile(os.path.join(exchange, "demo-package.zip"), "w") as z:
        z.writestr("pkgheader.xml", '<?xml version="1.0" encoding="UTF-8"?>\n'
                   '<package-header><load in="appdata.xml" xsl="load.xslt"/></package-header>\n')
        z.writestr("package-data.xml", '<?xml version="1.0"?>\n<p><d file="appdata.xml"/></p>\n')
        z.writestr("appdata.xml", '<?xml version="1.0" encoding="UTF-8"?>\n<app referencenumber="DEMO-1"/>\n')
    reply_file = os.path.join(exchange, "demo-reply.xml")
    if os.path.exists(reply_file):
        os.remove(reply_file)
    s = Session(port)
    s.call("Connect", [])
    print("session", s.sid)
    s.command("InitStr", launch_params("user=100||mode=-vd||proceedingslanguage=en||ifffile=demo-package.zip"
                                       "||outfile=demo-reply.xml"))
    entries = s.event("Client.OnHoxCommand")
    s.command("Disconnect")
    print("HoxClient._Message =", value_of(entries, "HoxClient._Message"))
    if not os.path.exists(reply_file):
        sys.exit("no reply file " + reply_file)
    with open(reply_file, encoding="utf-8") as f:
        print(f.read())
    if subprocess.call(["xmllint", "--noout", "--nonet", "--nowarning", reply_file]) != 0:
        sys.exit("xmllint refuses the reply")


def main():
    global HOME
    args = parse_args()
    HOME = Home(args.home, args.port)
    port = args.port or HOME.port()
    print("home", HOME.dir)
    if args.back_office:
        back_office(port)
        return
    s = Session(port)
    s.call("Connect", [])
    print("session", s.sid)
    if args.formid is not None:
        s.command("InitStr", launch_params("user=100||mode=-ed||proceedingslanguage=en||formid=%d" % args.formid))
    else:
        s.command("InitStr", launch_params("user=100||mode=-nw||proceedingslanguage=en"))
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
    opened = s.event("OnClientInit_2")
    show("OnClientInit_2", opened)
    if args.formid is not None and value_of(opened, "Client._CreateFrame") is None:
        # A stored form shows its pages; the server opens an empty main
        # window for an id that names no form.
        s.event("Client.OnClientDone")
        s.command("Disconnect")
        sys.exit("the form id %d does not exist in the home's database (the session opened no form)" % args.formid)
    for form in ("FrmMain", "FrmPageApplicant"):
        text = s.call("GetFile", [("FileName", form), ("FileType", "FORM"), ("Path", "")])
        if text in ("", "snil"):
            sys.exit("no form description for " + form)
        lines = text.replace("\r\n", "\n").split("\n")
        print("form %s: %d lines; first lines:" % (form, len(lines)))
        for line in lines[:16]:
            print("  " + line)
    walk_main_window(s)
    save_and_exit(s)
    show("Client.OnClientDone", s.event("Client.OnClientDone"))
    s.command("Disconnect")
    print("logged out")


if __name__ == "__main__":
    main()
