#!/usr/bin/python3
"""Hostile HTTP client: replays request bytes in a chosen delivery and reads
every response to the end of the stream.

Deliveries: "whole" (one send), "bytes" (one byte per send), "split:N[,M..]"
(pieces ending at the offsets), "crlf" (a send after every CRLF). Sockets use
TCP_NODELAY and one send per piece. Only 127.0.0.1 and ::1 are accepted.

As a program: --port P [--host 127.0.0.1|::1] --input-hex HEX | --input-file F
--delivery D [--responses N] [--timeout S]; prints one JSON object with the
statuses, reasons, headers, bodies (hex), the bytes between responses, whether
the end came as a reset, and whether the stream ended.
"""
import argparse
import json
import socket
import ssl
import sys
import time

LOOPBACK = ("127.0.0.1", "::1")


def pieces(data, delivery):
    if delivery == "whole" or not data:
        return [data]
    if delivery == "bytes":
        return [data[i:i + 1] for i in range(len(data))]
    if delivery == "crlf":
        out, start = [], 0
        while True:
            at = data.find(b"\r\n", start)
            if at < 0:
                break
            out.append(data[start:at + 2])
            start = at + 2
        if start < len(data):
            out.append(data[start:])
        return [p for p in out if p]
    if delivery.startswith("split:"):
        cuts = sorted(int(c) for c in delivery[6:].split(",") if c)
        out, start = [], 0
        for cut in cuts:
            if start < cut < len(data):
                out.append(data[start:cut])
                start = cut
        out.append(data[start:])
        return out
    raise ValueError("unknown delivery %r" % delivery)


class ResponseReader:
    """Incremental HTTP/1.1 response parser (content-length, chunked, or to
    the end of the stream); keeps the bytes no response claims."""

    def __init__(self):
        self.buffer = b""
        self.responses = []
        self.garbage = b""

    def feed(self, data):
        self.buffer += data
        while self._one():
            pass

    def _one(self):
        end = self.buffer.find(b"\r\n\r\n")
        if end < 0:
            return False
        head = self.buffer[:end].decode("latin-1")
        lines = head.split("\r\n")
        if not lines[0].startswith("HTTP/1."):
            self.garbage += self.buffer
            self.buffer = b""
            return False
        parts = lines[0].split(" ", 2)
        status = int(parts[1])
        reason = parts[2] if len(parts) > 2 else ""
        headers = []
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers.append((name.strip().lower(), value.strip()))
        names = dict(headers)
        rest = self.buffer[end + 4:]
        body = b""
        if "transfer-encoding" in names:
            at, body = 0, b""
            while True:
                line_end = rest.find(b"\r\n", at)
                if line_end < 0:
                    return False
                size = int(rest[at:line_end].split(b";")[0], 16)
                if size == 0:
                    trailer_end = rest.find(b"\r\n\r\n", line_end)
                    if rest[line_end:line_end + 4] == b"\r\n\r\n":
                        consumed = line_end + 4
                    elif trailer_end >= 0:
                        consumed = trailer_end + 4
                    else:
                        return False
                    break
                if len(rest) < line_end + 2 + size + 2:
                    return False
                body += rest[line_end + 2:line_end + 2 + size]
                at = line_end + 2 + size + 2
        elif "content-length" in names:
            length = int(names["content-length"])
            if len(rest) < length:
                return False
            body, consumed = rest[:length], length
        elif status in (204, 304) or 100 <= status < 200:
            consumed = 0
        else:
            return False  # body runs to the end of the stream
        raw = self.buffer[:end + 4 + consumed]
        self.buffer = rest[consumed:]
        self.responses.append({"status": status, "reason": reason, "headers": headers,
                               "body": body, "raw": raw})
        return True

    def finish(self):
        if self.buffer:
            end = self.buffer.find(b"\r\n\r\n")
            if end >= 0 and self.buffer.startswith(b"HTTP/1."):
                self.responses.append({"status": int(self.buffer.split(b" ")[1]), "reason": "",
                                       "headers": [], "body": self.buffer[end + 4:], "raw": self.buffer,
                                       "unframed": True})
            else:
                self.garbage += self.buffer
            self.buffer = b""


def connect(host, port, timeout):
    if host not in LOOPBACK:
        raise ValueError("loopback only: %s" % host)
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    sock = socket.socket(family, socket.SOCK_STREAM)
    sock.settimeout(timeout)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    sock.connect((host, port))
    return sock


def replay(host, port, data, delivery="whole", responses=None, timeout=10.0, pause=0.0, tls=None):
    """Sends data in the delivery, then reads until the stream ends (or, when
    `responses` is given, until that many responses arrived). With `tls` (an
    ssl.SSLContext) the connection is TLS and each piece goes as its own
    record, sent blocking. Returns a dict: responses, garbage (bytes
    between/after responses), reset, ended, timed_out."""
    deadline = time.monotonic() + timeout
    sock = connect(host, port, timeout)
    reader = ResponseReader()
    reset = ended = timed_out = False
    try:
        if tls is not None:
            sock = tls.wrap_socket(sock, server_hostname=host)
        else:
            sock.setblocking(False)
        for piece in pieces(data, delivery):
            if tls is not None:
                try:
                    sock.sendall(piece)
                except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
                    break
                if pause:
                    time.sleep(pause)
                continue
            view = memoryview(piece)
            while view:
                try:
                    sent = sock.send(view)
                    view = view[sent:]
                except BlockingIOError:
                    _drain(sock, reader)
                    if time.monotonic() > deadline:
                        raise TimeoutError
                    time.sleep(0.001)
                except (BrokenPipeError, ConnectionResetError):
                    view = b""
                    break
            if pause:
                time.sleep(pause)
        sock.setblocking(True)
        while True:
            if responses is not None and len(reader.responses) >= responses and not reader.buffer:
                break
            left = deadline - time.monotonic()
            if left <= 0:
                timed_out = True
                break
            sock.settimeout(left)
            try:
                chunk = sock.recv(65536)
            except (ConnectionResetError, ssl.SSLError):
                reset = True
                break
            except (socket.timeout, TimeoutError):
                timed_out = True
                break
            if not chunk:
                ended = True
                break
            reader.feed(chunk)
    except TimeoutError:
        timed_out = True
    finally:
        sock.close()
    reader.finish()
    return {"responses": reader.responses, "garbage": reader.garbage, "reset": reset,
            "ended": ended, "timed_out": timed_out}


def _drain(sock, reader):
    try:
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                return
            reader.feed(chunk)
    except (BlockingIOError, InterruptedError):
        return
    except ConnectionResetError:
        return


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--input-hex")
    parser.add_argument("--input-file")
    parser.add_argument("--delivery", default="whole")
    parser.add_argument("--responses", type=int)
    parser.add_argument("--timeout", type=float, default=10.0)
    args = parser.parse_args()
    if args.input_hex is not None:
        data = bytes.fromhex(args.input_hex)
    elif args.input_file:
        with open(args.input_file, "rb") as f:
            data = f.read()
    else:
        print("hostile_client: --input-hex or --input-file is needed", file=sys.stderr)
        return 2
    result = replay(args.host, args.port, data, args.delivery, args.responses, args.timeout)
    out = dict(result)
    out["responses"] = [{"status": r["status"], "reason": r["reason"], "headers": r["headers"],
                         "body": r["body"].hex()} for r in result["responses"]]
    out["garbage"] = result["garbage"].hex()
    print(json.dumps(out))
    return 0


if __name__ == "__main__":
    sys.exit(main())
