#!/usr/bin/env python3
"""A server home whose settings carry a wrong database password.

usage: wrong_database_password.py PROGRAM WORK_DIR
A home whose database is on a private Firebird server, reached through a
relay of the test that counts the connections, with a DataBasePassword the
server does not know. Then:
  - two logins each get the database box saying that the server refused
    the program's login, each after at most one connection to the server
    (a refused login is not tried again: each try meets the server's delay
    after failed logins);
  - the log says that the server refused the login, and not that the
    database did not answer;
  - with the password corrected in the settings, the next login saves.
Prints the figures and OK; exits non-zero when a check fails.
"""
import os
import shutil
import sys

from program_home import (Relay, check, create_database, demo, finish, free_port, login, login_box, make_home,
                          start_program, start_server, stop_program, stop_server)

program, work = sys.argv[1], os.path.abspath(sys.argv[2])


def main():
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.makedirs(os.path.join(work, "fb-lock"), mode=0o700)
    os.environ["FIREBIRD_LOCK"] = os.path.join(work, "fb-lock")
    db_file = os.path.join(work, "db", "kuvo.fdb")
    create_database(db_file)
    state = os.path.join(work, "fb")
    relay = Relay(start_server(state))
    soap_port = free_port()
    home = make_home(program, os.path.join(work, "home"), "localhost/%d:%s" % (relay.port, db_file), soap_port,
                     "ServiceDisplayName=password-%d\n" % soap_port,
                     [("DataBasePassword=masterkey", "DataBasePassword=Wr0ngPassw0rd")])
    conf = os.path.join(home, "config", "kuvoport.conf")
    log = os.path.join(home, "log", "kuvoport_ext.log")
    p = start_program(home, work, soap_port, seconds=60)
    try:
        for i in range(2):
            before = relay.accepted
            seconds, answer, box = login_box(soap_port, "password")
            tries = relay.accepted - before
            check("Cannot connect to database" in box and "refused the program's login" in box and tries <= 1,
                  "login %d is told that the server refused the program's login after %d connections "
                  "(%.2f s): %s" % (i + 1, tries, seconds, box))
        with open(log, encoding="utf-8", errors="replace") as f:
            text = f.read()
        check("refused the login of user" in text and "did not answer" not in text and "Wr0ngPassw0rd" not in text,
              "the log says that the server refused the login (without the password), not that it did not answer")

        with open(conf, encoding="utf-8") as f:
            settings = f.read()
        with open(conf, "w", encoding="utf-8") as f:
            f.write(settings.replace("DataBasePassword=Wr0ngPassw0rd", "DataBasePassword=masterkey"))
        s = login(soap_port, "password")
        seen = demo.answer_save_chain(s, s.event("FormMain_mniSave_OnClick", [("Sender", "mniSave")]))
        check(demo.value_of(seen, "Client._Message") is not None,
              "with the password corrected the next login saves: %r" % demo.value_of(seen, "Client._ShowMessage"))
        s.event("Client.OnClientDone")
    finally:
        stop_program(p)
        stop_server(state)
    finish()


if __name__ == "__main__":
    main()
