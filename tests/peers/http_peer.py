#!/usr/bin/python3
"""HTTP peers for the client tests, on 127.0.0.1 only (standard library).

Prints "PORT <n>" first and exits when its standard input closes or after
120 s. With --cert and --key every connection is TLS.

  --mode echo   an http.server server: every method answers 200 (or N for the
                path /status/N) with the body
                    METHOD <method>\\nPATH <path>\\n
                    H <name>: <value>\\n   (each request header, in order)
                    BODY <hex of the request body>\\n
                and prints "REQUEST <method> <path>" per request.
  --mode raw    a scripted server. Per connection it prints "CONN <n>", reads
                one request (head at most 64 KiB, body by Content-Length at most
                1 MiB), prints "REQUEST <hex of the request bytes>", then
                answers by path:
                  /send/<hex>[?opts]  exactly those bytes
                  /gen/head-endless   a head of 1 MiB that never ends
                  /gen/body-endless   a close-delimited body that never ends
                  /redirect           302 to itself
                  anything else       200 with the body "ok"
                opts (joined by '&'): seg=1 one byte per segment (TCP_NODELAY);
                pause=<ms> after the first <split> bytes (split=<n>, default
                the head); end=close (default; close_notify first with TLS),
                end=abrupt (no close_notify), end=hold (wait for the client's
                close).
"""
import argparse
import binascii
import os
import socket
import ssl
import sys
import threading
import time
import http.server

MAX_HEAD = 64 * 1024
MAX_BODY = 1 << 20
LIFETIME_S = 120


def watch_stdin():
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except OSError:
        pass
    os._exit(0)


def lifetime():
    time.sleep(LIFETIME_S)
    os._exit(0)


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class EchoHandler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def answer(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        body = self.rfile.read(min(length, MAX_BODY)) if length > 0 else b""
        status = 200
        if self.path.startswith("/status/"):
            status = int(self.path[len("/status/"):])
        out = "METHOD %s\nPATH %s\n" % (self.command, self.path)
        for name, value in self.headers.items():
            out += "H %s: %s\n" % (name, value)
        out += "BODY %s\n" % binascii.hexlify(body).decode()
        data = out.encode()
        say("REQUEST %s %s" % (self.command, self.path))
        self.send_response(status)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("X-Echo", "yes")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_OPTIONS = do_HEAD = answer


def read_request(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEAD:
            return data
        chunk = conn.recv(65536)
        if not chunk:
            return data
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            try:
                length = min(int(value.strip()), MAX_BODY)
            except ValueError:
                length = 0
    while len(rest) < length:
        chunk = conn.recv(65536)
        if not chunk:
            break
        rest += chunk
    return head + b"\r\n\r\n" + rest


def send_close_notify(conn):
    # unwrap() would wait for the client's close_notify; without blocking it
    # sends ours and gives up on the answer.
    conn.setblocking(False)
    try:
        conn.unwrap()
    except (ssl.SSLError, OSError, ValueError):
        pass


def hold(conn):
    conn.settimeout(30)
    try:
        while conn.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def finish(conn, end, tls):
    if end == "hold":
        hold(conn)
    elif end == "close" and tls:
        send_close_notify(conn)
    elif end == "close":
        try:
            conn.shutdown(socket.SHUT_WR)
        except OSError:
            pass
    conn.close()


def send_bytes(conn, data, options):
    if options.get("seg") == "1":
        for i in range(len(data)):
            conn.sendall(data[i:i + 1])
            time.sleep(0.001)
        return
    pause = int(options.get("pause", "0"))
    if pause > 0:
        split = int(options.get("split", "-1"))
        if split < 0:
            split = data.find(b"\r\n\r\n") + 4
        conn.sendall(data[:split])
        time.sleep(pause / 1000.0)
        data = data[split:]
    conn.sendall(data)


def serve_raw(conn, tls):
    request = read_request(conn)
    say("REQUEST %s" % binascii.hexlify(request).decode())
    line = request.split(b"\r\n", 1)[0].decode("latin-1")
    parts = line.split(" ")
    target = parts[1] if len(parts) > 1 else "/"
    path, _, query = target.partition("?")
    options = dict(p.partition("=")[::2] for p in query.split("&") if p)
    end = options.get("end", "close")
    if path.startswith("/send/"):
        if options.get("seg") == "1":
            conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        send_bytes(conn, binascii.unhexlify(path[len("/send/"):]), options)
    elif path == "/gen/head-endless":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        line = b"X-Fill: " + b"a" * 1000 + b"\r\n"
        try:
            for _ in range(1100):
                conn.sendall(line)
        except OSError:
            pass
        end = "hold"
    elif path == "/gen/body-endless":
        conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
        block = b"z" * 65536
        try:
            for _ in range(16384):
                conn.sendall(block)
        except (OSError, ssl.SSLError):
            pass
    elif path == "/redirect":
        conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: /redirect\r\nContent-Length: 5\r\n\r\nmoved")
    else:
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")
    finish(conn, end, tls)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["echo", "raw"], default="raw")
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--connections", type=int, default=64)
    args = parser.parse_args()

    threading.Thread(target=watch_stdin, daemon=True).start()
    threading.Thread(target=lifetime, daemon=True).start()

    context = None
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)

    if args.mode == "echo":
        server = http.server.HTTPServer(("127.0.0.1", args.port), EchoHandler)
        if context is not None:
            server.socket = context.wrap_socket(server.socket, server_side=True)
        say("PORT %d" % server.server_address[1])
        for _ in range(args.connections):
            server.handle_request()
        return 0

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", args.port))
    listener.listen(16)
    say("PORT %d" % listener.getsockname()[1])
    for n in range(1, args.connections + 1):
        raw, _ = listener.accept()
        say("CONN %d" % n)
        raw.settimeout(30)
        conn = raw
        try:
            if context is not None:
                conn = context.wrap_socket(raw, server_side=True)
            serve_raw(conn, context is not None)
        except (OSError, ssl.SSLError, ValueError, binascii.Error):
            pass
        finally:
            for s in (conn, raw):
                try:
                    s.close()
                except OSError:
                    pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
