#!/usr/bin/python3
"""Fake FTP server for tests: pyftpdlib on 127.0.0.1 serving --root to one user (--user,
--password, full rights). The chosen port is printed as "PORT <n>" on standard output; every
command received is appended to --log as one line ("PASS" without its argument).

Modes (--mode):
  normal       a plain server
  refuse-dele  DELE is answered "550 Delete not allowed." and nothing is deleted
  hang-dele    DELE deletes the file but is never answered
  hang-retr    RETR is never answered (the data connection stays open and silent)
  hang         TCP connections are accepted and held, but no byte is ever sent
  lie-size     every file is listed with size 0
  no-mlsd      MLST and MLSD are not offered, so clients list with LIST
  odd-listing  every listing (LIST and MLSD) begins with a line of no known form
--rate N sends file data at about N bytes per second.
"""
import argparse
import logging
import os
import socket
import sys
import threading
import time

# The fake serves plain FTP only: with pyOpenSSL out of reach, pyftpdlib skips loading its TLS
# handlers, which would take most of the fake's start-up.
sys.modules["OpenSSL"] = None

from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.filesystems import AbstractedFS
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.log import config_logging
from pyftpdlib.servers import FTPServer

from fake_support import exit_with_parent

HOLD_SECONDS = 300  # a held connection of the "hang" mode is kept at most this long


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--root", required=True)
    p.add_argument("--user", default="shop")
    p.add_argument("--password", default="secret")
    p.add_argument("--log", default="")
    p.add_argument("--mode", default="normal",
                   choices=["normal", "refuse-dele", "hang-dele", "hang-retr", "hang", "lie-size",
                            "no-mlsd", "odd-listing"])
    p.add_argument("--rate", type=int, default=0)
    return p.parse_args()


ARGS = parse_args()
LOG_LOCK = threading.Lock()


def record(line):
    if not ARGS.log:
        return
    with LOG_LOCK, open(ARGS.log, "a") as f:
        f.write(line + "\n")


class LyingFS(AbstractedFS):
    def stat(self, path):
        st = os.stat(path)
        if os.path.isfile(path):
            fields = list(st)
            fields[6] = 0  # st_size
            return os.stat_result(fields)
        return st


ODD_LINE = b"??no-listing-line\r\n"


class OddListingFS(AbstractedFS):
    def format_list(self, basedir, listing, ignore_err=True):
        yield ODD_LINE
        yield from super().format_list(basedir, listing, ignore_err)

    def format_mlsx(self, basedir, listing, perms, facts, ignore_err=True):
        yield ODD_LINE
        yield from super().format_mlsx(basedir, listing, perms, facts, ignore_err)


class Handler(FTPHandler):
    def pre_process_command(self, line, cmd, arg):
        record("PASS" if cmd == "PASS" else line)
        return super().pre_process_command(line, cmd, arg)

    def ftp_DELE(self, path):
        if ARGS.mode == "refuse-dele":
            self.respond("550 Delete not allowed.")
            return
        if ARGS.mode == "hang-dele":
            os.remove(path)
            return  # no reply at all
        return super().ftp_DELE(path)

    def ftp_RETR(self, file):
        if ARGS.mode == "hang-retr":
            return  # no reply at all
        return super().ftp_RETR(file)


def hang_forever(listener):
    held = []
    while True:
        conn, _ = listener.accept()
        held.append(conn)
        threading.Timer(HOLD_SECONDS, conn.close).start()


def main():
    exit_with_parent()
    if ARGS.mode == "hang":
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        print("PORT %d" % listener.getsockname()[1], flush=True)
        hang_forever(listener)
        return

    authorizer = DummyAuthorizer()
    authorizer.add_user(ARGS.user, ARGS.password, ARGS.root, perm="elradfmwMT")
    Handler.authorizer = authorizer
    Handler.passive_ports = None
    if ARGS.mode == "lie-size":
        Handler.abstracted_fs = LyingFS
    if ARGS.mode == "odd-listing":
        Handler.abstracted_fs = OddListingFS
    if ARGS.mode == "no-mlsd":
        Handler.proto_cmds = {k: v for k, v in FTPHandler.proto_cmds.items()
                              if k not in ("MLST", "MLSD")}
    if ARGS.rate > 0:
        dtp = type("SlowDTP", (ThrottledDTPHandler,), {"write_limit": ARGS.rate})
        Handler.dtp_handler = dtp
    config_logging(level=logging.ERROR)
    server = FTPServer(("127.0.0.1", 0), Handler)
    print("PORT %d" % server.address[1], flush=True)
    server.serve_forever(handle_exit=True)


if __name__ == "__main__":
    sys.stdout.reconfigure(line_buffering=True)
    main()
