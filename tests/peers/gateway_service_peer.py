#!/usr/bin/python3
"""The coordination service's two gateway calls, over HTTPS on 127.0.0.1
only (standard library: ssl and http.server).

    gateway_service_peer.py --cert <leaf> --key <key> --token <bearer token>

Prints "PORT <n>" first and exits when its standard input closes.

Every request without "Authorization: Bearer <token>" is answered 401.
    GET  .../gateway/config      answers 200 with the body last set by CONFIG
                                 ({"gatewayEnabled": false} until then)
    PUT  .../gateway/interfaces  prints "REPORT <body as compact JSON>" and
                                 answers 204
Anything else answers 404. A body is read by Content-Length, at most 1 MiB.

Standard-input lines, each acknowledged with "SCRIPTED <verb>":
    CONFIG <json>   the configuration body from now on
    DENY            every later request is answered 401
"""
import argparse
import http.server
import json
import os
import ssl
import sys
import threading

MAX_BODY = 1 << 20

state = {"config": b'{"gatewayEnabled": false}', "deny": False}
lock = threading.Lock()
out_lock = threading.Lock()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def answer(self, status, body=b""):
        self.send_response(status)
        self.send_header("Connection", "close")
        if status != 204:
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if status != 204 and body:
            self.wfile.write(body)
        self.close_connection = True

    def read_body(self):
        try:
            length = int(self.headers.get("Content-Length", "0"))
        except ValueError:
            return None
        if length < 0 or length > MAX_BODY:
            return None
        return self.rfile.read(length)

    def authorised(self):
        with lock:
            if state["deny"]:
                return False
        return self.headers.get("Authorization", "") == "Bearer " + self.server.token

    def do_GET(self):
        if not self.authorised():
            self.answer(401, b'{"error": "Unauthorized"}')
            return
        if self.path.endswith("/gateway/config"):
            with lock:
                body = state["config"]
            self.answer(200, body)
            return
        self.answer(404, b'{"error": "Not found"}')

    def do_PUT(self):
        body = self.read_body()
        if body is None:
            self.answer(413, b'{"error": "Too large"}')
            return
        if not self.authorised():
            self.answer(401, b'{"error": "Unauthorized"}')
            return
        if self.path.endswith("/gateway/interfaces"):
            try:
                report = json.loads(body.decode("utf-8"))
            except (UnicodeDecodeError, ValueError):
                self.answer(400, b'{"error": "Bad JSON"}')
                return
            say("REPORT " + json.dumps(report, separators=(",", ":"), sort_keys=True))
            self.answer(204)
            return
        self.answer(404, b'{"error": "Not found"}')


def read_script():
    for raw in sys.stdin:
        line = raw.rstrip("\n")
        verb, _, rest = line.partition(" ")
        if verb == "CONFIG":
            with lock:
                state["config"] = rest.encode("utf-8")
        elif verb == "DENY":
            with lock:
                state["deny"] = True
        else:
            say("UNKNOWN " + verb)
            continue
        say("SCRIPTED " + verb)
    os._exit(0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--token", required=True)
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    server.token = args.token
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    say("PORT %d" % server.server_address[1])
    threading.Thread(target=read_script, daemon=True).start()
    server.serve_forever()


if __name__ == "__main__":
    main()
