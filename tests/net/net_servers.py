#!/usr/bin/python3
"""Loopback peers for the transfer tests.

  net_servers.py http DIR PORTFILE LOGDIR [CERT KEY]
  net_servers.py ftp DIR PORTFILE LOGDIR [CERT KEY]

Each binds 127.0.0.1 on a free port and writes the port to PORTFILE. The
http server serves DIR, keeps every POST (headers and body) in LOGDIR and
asks for Basic credentials (alice/secret) under /auth/; a GET may ask, in
its query, for first=SECONDS before the body, pause=SECONDS after each
1,024-byte block, nolength=1 for an answer without Content-Length,
short=N for only the first N bytes of the body (after the whole length
was announced) and a closed connection, and endless=1 for a body that
never ends (no file needed). The
ftp server lets alice/secret read and write DIR, logs PASV and PORT. Both
speak TLS (https, explicit FTP TLS) when a certificate is given.
"""
import base64
import http.server
import json
import os
import ssl
import sys
import time
import urllib.parse


def serve_http(root, portfile, logdir, cert=None, key=None):
    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **k):
            super().__init__(*a, directory=root, **k)

        def log_message(self, *a):
            pass

        def record(self, extra=None):
            entry = {"method": self.command, "path": self.path,
                     "headers": {k.lower(): v for k, v in self.headers.items()}}
            entry.update(extra or {})
            with open(os.path.join(logdir, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")

        def authorised(self):
            if not self.path.startswith("/auth/"):
                return True
            want = "Basic " + base64.b64encode(b"alice:secret").decode()
            if self.headers.get("Authorization") == want:
                return True
            body = b"who are you"
            self.send_response(401)
            self.send_header("WWW-Authenticate", 'Basic realm="test"')
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return False

        def do_GET(self):
            self.record()
            if not self.authorised():
                return
            query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
            if "endless" in query:
                self.send_response(200)
                self.end_headers()
                block = b"\x5a" * 65536
                try:
                    while True:
                        self.wfile.write(block)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    pass
                self.close_connection = True
                return
            if not query.keys() & {"first", "pause", "nolength", "short"}:
                super().do_GET()
                return
            name = self.translate_path(self.path)
            if not os.path.isfile(name):
                self.send_error(404)
                return
            with open(name, "rb") as f:
                data = f.read()
            self.send_response(200)
            if "nolength" not in query:
                self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            pause = float(query.get("pause", ["0"])[0])
            if "short" in query:
                data = data[:int(query["short"][0])]
                self.close_connection = True
            try:
                self.wfile.flush()
                time.sleep(float(query.get("first", ["0"])[0]))
                for at in range(0, len(data), 1024):
                    self.wfile.write(data[at:at + 1024])
                    if pause:
                        self.wfile.flush()
                        time.sleep(pause)
            except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                pass

        def do_POST(self):
            length = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(length)
            self.record({"length": len(body)})
            if not self.authorised():
                return
            if self.path.endswith("/missing"):
                self.send_error(404)
                return
            with open(os.path.join(logdir, "post.body"), "wb") as f:
                f.write(body)
            self.send_response(200)
            self.send_header("Content-Length", "2")
            self.end_headers()
            self.wfile.write(b"ok")

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            # A client that stops reading (a download past its bound) is
            # no error of the server's.
            if not isinstance(sys.exc_info()[1], (BrokenPipeError, ConnectionResetError)):
                super().handle_error(request, client_address)

    server = Server(("127.0.0.1", 0), Handler)
    if cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    announce(portfile, server.server_address[1])
    server.serve_forever()


def serve_ftp(root, portfile, logdir, cert=None, key=None):
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler, TLS_DTPHandler, TLS_FTPHandler
    from pyftpdlib.servers import FTPServer

    base = TLS_FTPHandler if cert else FTPHandler

    class DataHandler(TLS_DTPHandler):
        # pyftpdlib takes a data connection that turns readable before the
        # transfer command for a closed one; a client that opens it first
        # (libcurl) makes it readable with its TLS handshake.
        def readable(self):
            return self._ssl_accepting or super().readable()

    class Handler(base):
        def ftp_PASV(self, line):
            note("PASV")
            return super().ftp_PASV(line)

        def ftp_PORT(self, line):
            note("PORT")
            return super().ftp_PORT(line)

    def note(word):
        with open(os.path.join(logdir, "ftp.log"), "a") as f:
            f.write(word + "\n")

    authorizer = DummyAuthorizer()
    authorizer.add_user("alice", "secret", root, perm="elradfmw")
    Handler.authorizer = authorizer
    Handler.permit_foreign_addresses = False
    if cert:
        Handler.dtp_handler = DataHandler
        Handler.certfile = cert
        Handler.keyfile = key
        Handler.tls_control_required = True
        Handler.tls_data_required = True
    server = FTPServer(("127.0.0.1", 0), Handler)
    announce(portfile, server.address[1])
    server.serve_forever(timeout=0.5)


def announce(portfile, port):
    tmp = portfile + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(port))
    os.rename(tmp, portfile)


if __name__ == "__main__":
    import logging
    logging.disable(logging.CRITICAL)
    kind = sys.argv[1]
    if kind == "http":
        serve_http(*sys.argv[2:])
    else:
        serve_ftp(*sys.argv[2:])
