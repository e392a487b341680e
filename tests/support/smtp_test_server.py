"""Loopback SMTP server for the tests, run by Debian's /usr/bin/python3.

Records every command it sees as one JSON object per line in --log and writes
its port to --ready once it listens.
"""
import argparse
import asyncio
import json
import ssl

from aiosmtpd.smtp import SMTP, AuthResult

parser = argparse.ArgumentParser()
parser.add_argument("--host", default="127.0.0.1")
parser.add_argument("--log", required=True)
parser.add_argument("--ready", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--starttls", action="store_true", help="offer STARTTLS")
parser.add_argument("--implicit-tls", action="store_true", help="TLS from the first byte")
parser.add_argument("--auth-in-clear", action="store_true", help="offer AUTH without TLS")
parser.add_argument("--smtputf8", action="store_true")
parser.add_argument("--refuse", action="append", default=[], help="answer 550 to this RCPT")
parser.add_argument("--login", default="conta@example.test")
parser.add_argument("--password", default="segredo")
args = parser.parse_args()

log = open(args.log, "a", buffering=1, encoding="utf-8")


def record(server, cmd, **fields):
    tls = server.transport is not None and server.transport.get_extra_info("ssl_object") is not None
    log.write(json.dumps(dict(cmd=cmd, tls=tls, **fields)) + "\n")


def authenticator(server, session, envelope, mechanism, auth_data):
    login = auth_data.login.decode("utf-8", "replace")
    password = auth_data.password.decode("utf-8", "replace")
    record(server, "AUTH", mechanism=mechanism, login=login, password=password)
    return AuthResult(success=(login == args.login and password == args.password))


class Handler:
    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        record(server, "EHLO", arg=hostname)
        session.host_name = hostname
        return responses

    async def handle_HELO(self, server, session, envelope, hostname):
        record(server, "HELO", arg=hostname)
        session.host_name = hostname
        return "250 {}".format(server.hostname)

    def handle_STARTTLS(self, server, session, envelope):
        record(server, "STARTTLS")
        return True

    async def handle_MAIL(self, server, session, envelope, address, options):
        record(server, "MAIL", arg=address, options=options)
        envelope.mail_from = address
        envelope.mail_options.extend(options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, options):
        record(server, "RCPT", arg=address)
        if address in args.refuse:
            return "550 5.1.1 mailbox unavailable"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        record(server, "DATA", content=envelope.content.decode("utf-8", "replace"),
               recipients=envelope.rcpt_tos)
        return "250 Message accepted"

    async def handle_QUIT(self, server, session, envelope):
        record(server, "QUIT")
        return "221 Bye"


def tls_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    return context


async def main():
    loop = asyncio.get_running_loop()

    def factory():
        return SMTP(Handler(), hostname="mail.test", authenticator=authenticator,
                    auth_require_tls=not args.auth_in_clear,
                    tls_context=tls_context() if args.starttls else None,
                    enable_SMTPUTF8=args.smtputf8, loop=loop)

    server = await loop.create_server(factory, args.host, 0,
                                      ssl=tls_context() if args.implicit_tls else None)
    port = server.sockets[0].getsockname()[1]
    with open(args.ready + ".tmp", "w") as f:
        f.write(str(port))
    import os
    os.rename(args.ready + ".tmp", args.ready)
    await server.serve_forever()


asyncio.run(main())
