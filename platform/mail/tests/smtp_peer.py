#!/usr/bin/python3
"""An SMTP server for the mail tests, on a free loopback port.

Prints "PORT <n>" on its standard output once it accepts connections, then serves until it
is killed. Every message it accepts is stored as a directory DIR/messages/<n> (n counts from
1; the directory appears whole, by rename, before the client gets its reply):

  message.eml  the message bytes as received (dot-stuffing removed)
  envelope     "MAIL <sender>" and one "RCPT <recipient>" line per recipient
  session      "tls yes|no", "auth <mechanism> <login>" or "auth none", "ehlo <name>"
  subject      the Subject header, decoded, in UTF-8
  body         the body, transfer encoding undone, bytes as the sender meant them
  headers      the names of the header fields, one a line, in order
  addresses    "<field>\t<display name>\t<address>" for each mailbox of From, To and Cc, decoded

Options:
  --dir DIR            where messages (and the TLS key and certificate) go; required unless --silent
  --auth USER:PASS     require AUTH; only this account is accepted
  --mechanisms M,...   offer only these AUTH mechanisms (PLAIN, LOGIN); default both
  --refuse-auth        offer AUTH and refuse every login (535)
  --starttls           offer STARTTLS with a self-signed certificate made at start
  --drop-at-data       cut the connection when the client sends DATA
  --silent             accept connections and never say a word (no SMTP at all)
"""

import argparse
import asyncio
import email
import email.policy
import logging
import os
import socket
import ssl
import subprocess
import sys
import warnings

from aiosmtpd.smtp import SMTP, AuthResult

MECHANISMS = ["PLAIN", "LOGIN"]


def make_tls_context(directory):
    tls_dir = os.path.join(directory, "tls")
    os.makedirs(tls_dir, exist_ok=True)
    key, cert = os.path.join(tls_dir, "key.pem"), os.path.join(tls_dir, "cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
         "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


class Store:
    """Writes each accepted message as a directory."""

    def __init__(self, directory, drop_at_data):
        self.directory = os.path.join(directory, "messages")
        self.drop_at_data = drop_at_data
        self.count = 0
        os.makedirs(self.directory, exist_ok=True)

    async def handle_DATA(self, server, session, envelope):
        if self.drop_at_data:
            server.transport.abort()
            return "421 gone"
        self.count += 1
        final = os.path.join(self.directory, str(self.count))
        partial = final + ".partial"
        os.makedirs(partial)
        raw = envelope.original_content
        message = email.message_from_bytes(raw, policy=email.policy.default)
        files = {
            "message.eml": raw,
            "envelope": "".join([f"MAIL {envelope.mail_from}\n"] +
                                [f"RCPT {r}\n" for r in envelope.rcpt_tos]).encode(),
            "session": self.session_text(session).encode(),
            "subject": str(message.get("Subject", "")).encode(),
            "body": message.get_payload(decode=True) or b"",
            "headers": "".join(f"{name}\n" for name in message.keys()).encode(),
            "addresses": "".join(f"{field}\t{a.display_name}\t{a.addr_spec}\n"
                                 for field in ("From", "To", "Cc")
                                 for header in message.get_all(field, [])
                                 for a in header.addresses).encode(),
        }
        for name, data in files.items():
            with open(os.path.join(partial, name), "wb") as f:
                f.write(data)
        os.rename(partial, final)
        return "250 Message accepted"

    @staticmethod
    def session_text(session):
        tls = "yes" if session.ssl is not None else "no"
        if session.authenticated and session.auth_data:
            mechanism, login = session.auth_data
            auth = f"{mechanism} {login.decode(errors='replace')}"
        else:
            auth = "none"
        return f"tls {tls}\nauth {auth}\nehlo {session.host_name}\n"


def make_authenticator(account, refuse):
    def authenticate(server, session, envelope, mechanism, auth_data):
        # A refusal must be unhandled, or no 535 is sent and the client waits for its timeout.
        if refuse or account is None or (auth_data.login, auth_data.password) != account:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=(mechanism, auth_data.login))
    return authenticate


def serve_silently():
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # kept open, never written to


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir")
    parser.add_argument("--auth")
    parser.add_argument("--mechanisms", default=",".join(MECHANISMS))
    parser.add_argument("--refuse-auth", action="store_true")
    parser.add_argument("--starttls", action="store_true")
    parser.add_argument("--drop-at-data", action="store_true")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    if args.silent:
        serve_silently()
        return

    account = None
    if args.auth:
        user, _, password = args.auth.partition(":")
        account = (user.encode(), password.encode())
    offer_auth = account is not None or args.refuse_auth
    offered = args.mechanisms.split(",") if offer_auth else []
    tls_context = make_tls_context(args.dir) if args.starttls else None
    store = Store(args.dir, args.drop_at_data)

    # The tests send credentials over plain connections on purpose; the server's warnings
    # about that, and about its own deprecated fields, are noise in the test output.
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return SMTP(store,
                    hostname="peer.test",
                    tls_context=tls_context,
                    auth_required=account is not None,
                    auth_require_tls=False,
                    auth_exclude_mechanism=[m for m in MECHANISMS if m not in offered],
                    authenticator=make_authenticator(account, args.refuse_auth),
                    loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=0))
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
