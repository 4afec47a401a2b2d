#!/usr/bin/python3
"""A scriptable HTTPS endpoint on 127.0.0.1 for the tests.

Usage: https_endpoint.py DIR [--port N] [--serve-transcript CODE BODY_FILE]

At start it makes, in DIR, a test certificate authority (ca.pem), a server certificate signed
by it for the IP address 127.0.0.1 only (so "localhost" does not match it), and a second,
unrelated authority (other-ca.pem). It then listens and writes the port number to DIR/port,
last and atomically, so whoever waits for that file knows the server is ready.

Before a request, the test may write DIR/reply.json (atomically, by rename) with the fields:
  status     int, default 200
  body       text (sent as UTF-8), or body_b64: the body's bytes in standard Base64
  headers    object of extra reply headers, e.g. {"Location": "https://..."}
  delay_s    seconds to wait after reading the request, before replying
  mode       one of
               "close_midway"         Content-Length of the body, half of it sent, then close
               "wrong_length"         Content-Length larger than the body, the body, then close
               "stall_after_headers"  status line and headers, then silence
               "no_answer"            the connection is accepted, not even TLS is answered
               "huge"                 a body of "size" bytes, byte i being i % 251, sent fast
  size       body size for "huge"
Without reply.json the reply is 200 with the body "ok" in double quotes (a JSON string).

With --serve-transcript the server stands in for the transcript service instead, and
reply.json is not read: a POST to /retrieve_transcript.php whose form field "code" is exactly
CODE is answered with status 200 and the bytes of BODY_FILE; every other request with 404.

Every request read is appended, before the reply is sent, as one JSON line to
DIR/requests.jsonl: {"method", "path", "headers": [[name, value], ...] as received,
"body": text}.

The server exits when its standard input closes or on SIGTERM.
"""

import argparse
import base64
import datetime
import ipaddress
import json
import os
import signal
import socket
import ssl
import sys
import threading
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

HUGE_PERIOD = 251
# Long enough to outlast any test's time limit; the stop event cuts it short at exit.
STALL_SECONDS = 3600

stop_event = threading.Event()
record_lock = threading.Lock()


def write_atomically(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


def pem_of_key(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def make_authority(common_name, now):
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, common_name)])
    cert = (x509.CertificateBuilder()
            .subject_name(name).issuer_name(name)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=False, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False),
                           critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()),
                           critical=False)
            .sign(key, hashes.SHA256()))
    return key, cert


def make_server_certificate(ca_key, ca_cert, now):
    key = ec.generate_private_key(ec.SECP256R1())
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME,
                                                        "Velmora test endpoint")]))
            .issuer_name(ca_cert.subject)
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(
                [x509.IPAddress(ipaddress.ip_address("127.0.0.1"))]), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=False,
                                         crl_sign=False, encipher_only=False,
                                         decipher_only=False),
                           critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .add_extension(x509.AuthorityKeyIdentifier.from_issuer_public_key(
                ca_key.public_key()), critical=False)
            .sign(ca_key, hashes.SHA256()))
    return key, cert


def make_certificates(directory):
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, ca_cert = make_authority("Velmora Test CA", now)
    _, other_cert = make_authority("Velmora Other Test CA", now)
    server_key, server_cert = make_server_certificate(ca_key, ca_cert, now)
    pem = serialization.Encoding.PEM
    write_atomically(os.path.join(directory, "ca.pem"), ca_cert.public_bytes(pem))
    write_atomically(os.path.join(directory, "other-ca.pem"), other_cert.public_bytes(pem))
    write_atomically(os.path.join(directory, "server.pem"), server_cert.public_bytes(pem))
    write_atomically(os.path.join(directory, "server-key.pem"), pem_of_key(server_key))


class EndpointServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, directory, tls_context, transcript=None):
        self.directory = directory
        self.tls_context = tls_context
        # (code, body bytes) when standing in for the transcript service.
        self.transcript = transcript
        super().__init__(address, EndpointHandler)

    def get_request(self):
        sock, address = self.socket.accept()
        # Without it every small reply waits for the peer's delayed acknowledgement.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return sock, address

    def handle_error(self, request, client_address):
        error = sys.exc_info()[1]
        # A client refusing our certificate, or giving up early, is what many tests do.
        if isinstance(error, (ssl.SSLError, ConnectionError, TimeoutError, OSError)):
            print(f"https_endpoint: connection ended: {error}", file=sys.stderr)
        else:
            super().handle_error(request, client_address)

    def scripted_reply(self):
        if self.transcript is not None:
            return {}
        try:
            with open(os.path.join(self.directory, "reply.json"), "rb") as f:
                return json.load(f)
        except FileNotFoundError:
            return {"status": 200, "body": '"ok"'}

    def transcript_reply(self, method, path, body):
        code, transcript_body = self.transcript
        fields = urllib.parse.parse_qs(body.decode("utf-8", errors="replace"),
                                       keep_blank_values=True)
        if method == "POST" and path == "/retrieve_transcript.php" and fields.get("code") == [code]:
            return {"status": 200, "body_b64": base64.b64encode(transcript_body).decode("ascii")}
        return {"status": 404, "body": '"no such transcript"'}

    def record(self, entry):
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with record_lock:
            with open(os.path.join(self.directory, "requests.jsonl"), "ab") as f:
                f.write(line.encode("utf-8"))


class EndpointHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def version_string(self):
        return "VelmoraTestEndpoint"

    def setup(self):
        self.reply = self.server.scripted_reply()
        if self.reply.get("mode") == "no_answer":
            stop_event.wait(STALL_SECONDS)
            raise ConnectionAbortedError("no_answer: connection left unanswered")
        self.request = self.server.tls_context.wrap_socket(self.request, server_side=True)
        super().setup()

    def log_message(self, format, *args):
        pass

    def serve(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        self.server.record({
            "method": self.command,
            "path": self.path,
            "headers": [[name, value] for name, value in self.headers.items()],
            "body": body.decode("utf-8", errors="replace"),
        })
        reply = self.reply
        if self.server.transcript is not None:
            reply = self.server.transcript_reply(self.command, self.path, body)
        delay = float(reply.get("delay_s", 0))
        if delay > 0 and stop_event.wait(delay):
            return
        self.close_connection = True
        mode = reply.get("mode", "")
        if mode == "huge":
            self.send_huge(int(reply["size"]), reply)
            return
        if "body_b64" in reply:
            body = base64.b64decode(reply["body_b64"])
        else:
            body = reply.get("body", "").encode("utf-8")
        declared = len(body) + (1000 if mode == "wrong_length" else 0)
        self.send_head(reply, declared)
        if mode == "stall_after_headers":
            stop_event.wait(STALL_SECONDS)
            return
        if mode == "close_midway":
            body = body[:len(body) // 2]
        self.wfile.write(body)
        self.wfile.flush()

    def send_head(self, reply, length):
        self.send_response(int(reply.get("status", 200)))
        for name, value in reply.get("headers", {}).items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(length))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.flush()

    def send_huge(self, size, reply):
        self.send_head(reply, size)
        chunk = bytes(range(HUGE_PERIOD)) * 4096
        sent = 0
        while sent < size and not stop_event.is_set():
            piece = chunk[:min(len(chunk), size - sent)]
            self.wfile.write(piece)
            sent += len(piece)
        self.wfile.flush()

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_OPTIONS = serve


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("directory")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--serve-transcript", nargs=2, metavar=("CODE", "BODY_FILE"))
    args = parser.parse_args()

    def on_sigterm(signum, frame):
        raise SystemExit(0)

    signal.signal(signal.SIGTERM, on_sigterm)

    directory = os.path.abspath(args.directory)
    transcript = None
    if args.serve_transcript is not None:
        code, body_file = args.serve_transcript
        with open(body_file, "rb") as f:
            transcript = (code, f.read())
    make_certificates(directory)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(directory, "server.pem"),
                            os.path.join(directory, "server-key.pem"))
    server = EndpointServer(("127.0.0.1", args.port), directory, context, transcript)
    # A short poll interval lets shutdown() return quickly when the tests are done.
    serving = threading.Thread(target=server.serve_forever, args=(0.05,), daemon=True)
    serving.start()
    write_atomically(os.path.join(directory, "port"),
                     str(server.server_address[1]).encode("ascii"))
    try:
        while sys.stdin.buffer.read(4096):
            pass
    finally:
        stop_event.set()
        server.shutdown()
        server.server_close()


if __name__ == "__main__":
    main()
