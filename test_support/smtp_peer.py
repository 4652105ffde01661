#!/usr/bin/python3
"""An SMTP server for the mail tests, on a free loopback port.

Every connection's commands are logged to DIR/commands, as they arrive, one line each:
"<connection> <VERB> tls=yes|no" (AUTH, MAIL, STARTTLS, QUIT), and "<connection> closed" when
it ends.

Prints "PORT <n>" on its standard output once it accepts connections, then serves until it
is killed. Every message it accepts is stored as a directory DIR/messages/<n> (n counts from
1, and on from the messages already there when a peer is restarted on the same DIR; the
directory appears whole, by rename, before the client gets its reply):

  message.eml  the message bytes as received (dot-stuffing removed)
  envelope     "MAIL <sender>" and one "RCPT <recipient>" line per recipient
  session      "tls yes|no", "auth <mechanism> <login>" or "auth none", "ehlo <name>",
               "smtputf8 yes|no" (whether MAIL asked for SMTPUTF8)
  subject      the Subject header, decoded, in UTF-8
  body         the body, transfer encoding undone, bytes as the sender meant them
  headers      the names of the header fields, one a line, in order
  addresses    "<field>\t<display name>\t<address>" for each mailbox of From, To and Cc, decoded

Options:
  --dir DIR            where messages (and the TLS key and certificate) go; required unless --silent
  --port N             listen on this port (to come back where a killed peer listened); default any
  --auth USER:PASS     require AUTH; only this account is accepted (repeat for more accounts)
  --mechanisms M,...   offer only these AUTH mechanisms (PLAIN, LOGIN); default both
  --refuse-auth        offer AUTH and refuse every login (535)
  --starttls           offer STARTTLS with a self-signed certificate made at start
  --cert CERT --key KEY  offer STARTTLS with this certificate chain and key instead
  --refuse-starttls    offer STARTTLS and answer it 454
  --break-starttls     offer STARTTLS, answer it 220, then close instead of starting TLS
  --smtputf8           offer SMTPUTF8
  --drop-at-data       cut the connection when the client sends DATA
  --drop-after-storing N  store the Nth message, then cut the connection instead of answering
  --goodbye-after-message  answer each message, then say 421 and close, as a server ending an
                       idle or overlong session does
  --refuse-data CODE[:N]  answer the message's data with the reply CODE (451, 550 ...) instead
                       of storing it, for the first N messages (default: every message)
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


def make_tls_context(directory, cert=None, key=None):
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        return context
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

    def __init__(self, directory, drop_at_data, drop_after_storing, goodbye, refuse_data):
        self.directory = os.path.join(directory, "messages")
        code, _, times = (refuse_data or "").partition(":")
        self.refuse_code = code
        self.refusals_left = int(times) if times else -1
        self.drop_at_data = drop_at_data
        self.drop_after_storing = drop_after_storing
        self.goodbye = goodbye
        os.makedirs(self.directory, exist_ok=True)
        self.count = sum(1 for name in os.listdir(self.directory) if name.isdigit())

    async def handle_DATA(self, server, session, envelope):
        if self.drop_at_data:
            server.transport.abort()
            return "421 gone"
        if self.refuse_code and self.refusals_left != 0:
            self.refusals_left -= 1
            detail = "4.3.0 try again later" if self.refuse_code.startswith("4") else "5.7.1 message refused"
            return f"{self.refuse_code} {detail}"
        self.count += 1
        final = os.path.join(self.directory, str(self.count))
        partial = final + ".partial"
        os.makedirs(partial, exist_ok=True)  # a killed peer may have left one half written
        raw = envelope.original_content
        if envelope.smtp_utf8:  # headers in UTF-8 (RFC 6532), which the bytes parser cannot read
            message = email.message_from_string(raw.decode("utf-8", "replace"), policy=email.policy.default)
        else:
            message = email.message_from_bytes(raw, policy=email.policy.default)
        files = {
            "message.eml": raw,
            "envelope": "".join([f"MAIL {envelope.mail_from}\n"] +
                                [f"RCPT {r}\n" for r in envelope.rcpt_tos]).encode(),
            "session": (self.session_text(session) +
                        f"smtputf8 {'yes' if envelope.smtp_utf8 else 'no'}\n").encode(),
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
        if self.count == self.drop_after_storing:
            server.transport.abort()
            return "421 gone"
        if self.goodbye:
            # Runs once the reply below is written: the client finds the 421 and the end of
            # the connection waiting when it comes back to send the next message.
            asyncio.get_running_loop().call_soon(self.say_goodbye, server.transport)
        return "250 Message accepted"

    @staticmethod
    def say_goodbye(transport):
        transport.write(b"421 4.4.2 peer.test closing the session\r\n")
        transport.close()

    @staticmethod
    def session_text(session):
        tls = "yes" if session.ssl is not None else "no"
        if session.authenticated and session.auth_data:
            mechanism, login = session.auth_data
            auth = f"{mechanism} {login.decode(errors='replace')}"
        else:
            auth = "none"
        return f"tls {tls}\nauth {auth}\nehlo {session.host_name}\n"


class LoggingSMTP(SMTP):
    """Logs the commands that matter to the tests, and may refuse STARTTLS."""
    connections = 0

    def __init__(self, *args, log_path, refuse_starttls, break_starttls, **kwargs):
        super().__init__(*args, **kwargs)
        LoggingSMTP.connections += 1
        self.number = LoggingSMTP.connections
        self.log_path = log_path
        self.refuse_starttls = refuse_starttls
        self.break_starttls = break_starttls

    def log(self, what):
        with open(self.log_path, "a") as f:
            f.write(f"{self.number} {what}\n")

    def log_command(self, verb):
        self.log(f"{verb} tls={'yes' if self._tls_protocol is not None else 'no'}")

    async def smtp_STARTTLS(self, arg):
        self.log_command("STARTTLS")
        if self.refuse_starttls:
            await self.push("454 4.7.0 TLS not available due to temporary reason")
            return
        if self.break_starttls:
            await self.push("220 Ready to start TLS")
            self.transport.close()  # the client's handshake meets the end of the connection
            return
        await super().smtp_STARTTLS(arg)

    async def smtp_AUTH(self, arg):
        self.log_command("AUTH")
        await super().smtp_AUTH(arg)

    async def smtp_MAIL(self, arg):
        self.log_command("MAIL")
        await super().smtp_MAIL(arg)

    async def smtp_QUIT(self, arg):
        self.log_command("QUIT")
        await super().smtp_QUIT(arg)

    def connection_lost(self, error):
        self.log("closed")
        super().connection_lost(error)


def make_authenticator(accounts, refuse):
    def authenticate(server, session, envelope, mechanism, auth_data):
        # A refusal must be unhandled, or no 535 is sent and the client waits for its timeout.
        if refuse or (auth_data.login, auth_data.password) not in accounts:
            return AuthResult(success=False, handled=False)
        return AuthResult(success=True, auth_data=(mechanism, auth_data.login))
    return authenticate


def serve_silently(port):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", port))
    listener.listen(16)
    print(f"PORT {listener.getsockname()[1]}", flush=True)
    held = []
    while True:
        connection, _ = listener.accept()
        held.append(connection)  # kept open, never written to


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir")
    parser.add_argument("--auth", action="append", default=[])
    parser.add_argument("--mechanisms", default=",".join(MECHANISMS))
    parser.add_argument("--refuse-auth", action="store_true")
    parser.add_argument("--starttls", action="store_true")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--refuse-starttls", action="store_true")
    parser.add_argument("--break-starttls", action="store_true")
    parser.add_argument("--smtputf8", action="store_true")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--drop-at-data", action="store_true")
    parser.add_argument("--drop-after-storing", type=int, default=0)
    parser.add_argument("--goodbye-after-message", action="store_true")
    parser.add_argument("--refuse-data")
    parser.add_argument("--silent", action="store_true")
    args = parser.parse_args()
    if args.silent:
        serve_silently(args.port)
        return

    accounts = set()
    for account in args.auth:
        user, _, password = account.partition(":")
        accounts.add((user.encode(), password.encode()))
    offer_auth = bool(accounts) or args.refuse_auth
    offered = args.mechanisms.split(",") if offer_auth else []
    offer_tls = args.starttls or args.cert or args.refuse_starttls or args.break_starttls
    tls_context = make_tls_context(args.dir, args.cert, args.key) if offer_tls else None
    store = Store(args.dir, args.drop_at_data, args.drop_after_storing, args.goodbye_after_message,
                  args.refuse_data)

    # The tests send credentials over plain connections on purpose; the server's warnings
    # about that, and about its own deprecated fields, are noise in the test output.
    warnings.filterwarnings("ignore", message="Requiring AUTH while not requiring TLS")
    logging.getLogger("mail.log").setLevel(logging.ERROR)
    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)

    def factory():
        return LoggingSMTP(store,
                    log_path=os.path.join(args.dir, "commands"),
                    refuse_starttls=args.refuse_starttls,
                    break_starttls=args.break_starttls,
                    enable_SMTPUTF8=args.smtputf8,
                    hostname="peer.test",
                    tls_context=tls_context,
                    auth_required=bool(accounts),
                    auth_require_tls=False,
                    auth_exclude_mechanism=[m for m in MECHANISMS if m not in offered],
                    authenticator=make_authenticator(accounts, args.refuse_auth),
                    loop=loop)

    server = loop.run_until_complete(loop.create_server(factory, host="127.0.0.1", port=args.port))
    print(f"PORT {server.sockets[0].getsockname()[1]}", flush=True)
    loop.run_forever()


if __name__ == "__main__":
    sys.exit(main())
