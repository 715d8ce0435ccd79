#!/usr/bin/python3
"""Differential check of the HTTP request parser against h11.

Reads this parser's outcomes from ry_http_corpus_dump (JSON lines, bytes in
hex), feeds every corpus case to an h11 server connection (answering each
request with a minimal response) and compares. Where both accept: the same
methods, targets, header values by name, bodies and request boundaries. Where
only one side accepts, or what they read differs, the corpus case must record
"h11: differs (...)"; an unrecorded difference, or a recorded one that no
longer happens, fails. Then 1000 seeded generated requests must agree.

Exit 0 on success, 1 on a finding, 77 when h11 is not installed.
"""
import argparse
import json
import random
import subprocess
import sys

try:
    import h11
except ImportError:
    print("h11_diff: python3-h11 is not installed; skipping", file=sys.stderr)
    sys.exit(77)


def h11_outcome(data):
    """Requests h11 reads from data fed whole, and whether it rejected."""
    conn = h11.Connection(our_role=h11.SERVER)
    conn.receive_data(data)
    requests = []
    current = None
    try:
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA or event is h11.PAUSED:
                if event is h11.PAUSED and conn.our_state is h11.DONE and conn.their_state is h11.DONE:
                    try:
                        conn.start_next_cycle()
                        continue
                    except h11.LocalProtocolError:
                        break
                break
            if isinstance(event, h11.ConnectionClosed):
                break
            if isinstance(event, h11.Request):
                headers = {}
                for name, value in event.headers:
                    headers[name.lower()] = value  # last value wins, as here
                current = {"method": event.method.upper(), "target": event.target, "headers": headers, "body": b""}
            elif isinstance(event, h11.Data):
                current["body"] += bytes(event.data)
            elif isinstance(event, h11.EndOfMessage):
                requests.append(current)
                current = None
                conn.send(h11.Response(status_code=200, headers=[("content-length", "0")]))
                conn.send(h11.EndOfMessage())
                if conn.our_state is h11.MUST_CLOSE:
                    break
                conn.start_next_cycle()
    except h11.RemoteProtocolError as error:
        return requests, "rejected: %s" % error
    if current is not None or conn.their_state not in (h11.IDLE, h11.DONE, h11.MUST_CLOSE, h11.CLOSED):
        return requests, "incomplete"
    return requests, "ok"


def ours(record):
    reqs = []
    for r in record["requests"]:
        reqs.append({
            "method": bytes.fromhex(r["method"]),
            "target": bytes.fromhex(r["target"]),
            "headers": {bytes.fromhex(k): bytes.fromhex(v) for k, v in r["headers"].items()},
            "body": bytes.fromhex(r["body"]),
        })
    return reqs


def compare(record):
    """None when both parsers read the input alike, else the difference."""
    data = bytes.fromhex(record["input"])
    theirs, verdict = h11_outcome(data)
    mine = ours(record)
    our_error = record["final"].startswith("error")
    their_error = verdict.startswith("rejected")
    if our_error != their_error and not (our_error and verdict == "incomplete"):
        return "this parser %s, h11 %s" % (record["final"], verdict)
    if our_error and their_error:
        # Both refuse; what came before the refusal must match.
        theirs = theirs[: len(mine)]
    if len(mine) != len(theirs):
        return "%d requests here, %d in h11 (%s)" % (len(mine), len(theirs), verdict)
    for index, (a, b) in enumerate(zip(mine, theirs)):
        for key in ("method", "target", "body"):
            if a[key] != b[key]:
                return "request %d %s: %r here, %r in h11" % (index, key, a[key][:60], b[key][:60])
        for name, value in b["headers"].items():
            if name in (b"transfer-encoding",):
                continue
            if a["headers"].get(name) != value:
                return "request %d header %r: %r here, %r in h11" % (index, name, a["headers"].get(name), value)
    return None


def generated_inputs(count, seed):
    rnd = random.Random(seed)
    token = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-"
    safe = "abcdefghijklmnopqrstuvwxyz0123456789-._~"
    for _ in range(count):
        data = b""
        for _ in range(rnd.randint(1, 3)):
            method = rnd.choice(["GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"])
            target = "/" + "/".join(
                "".join(rnd.choice(safe) if rnd.random() < 0.85 else "%%%02X" % rnd.randint(0x20, 0x7E)
                        for _ in range(rnd.randint(0, 8)))
                for _ in range(rnd.randint(1, 4)))
            if rnd.random() < 0.4:
                target += "?" + "&".join("%s=%s" % ("".join(rnd.choice(safe) for _ in range(3)),
                                                    "".join(rnd.choice(safe) for _ in range(4)))
                                         for _ in range(rnd.randint(1, 3)))
            names = set()
            lines = ["Host: h%d" % rnd.randint(0, 9)]
            for _ in range(rnd.randint(0, 20)):
                name = "X-" + "".join(rnd.choice(token) for _ in range(rnd.randint(1, 10)))
                if name.lower() in names:
                    continue
                names.add(name.lower())
                value = "".join(chr(rnd.randint(0x21, 0x7E)) for _ in range(rnd.randint(1, 30)))
                lines.append("%s:%s%s" % (name, rnd.choice(["", " ", "\t"]), value))
            body = bytes(rnd.randint(0, 255) for _ in range(rnd.randint(0, 300)))
            framing = rnd.choice(["none", "length", "chunked"]) if method != "GET" else "none"
            payload = b""
            if framing == "length":
                lines.append("Content-Length: %d" % len(body))
                payload = body
            elif framing == "chunked":
                lines.append("Transfer-Encoding: chunked")
                rest = body
                while rest:
                    n = rnd.randint(1, len(rest))
                    ext = (";x%d=%d" % (rnd.randint(0, 9), rnd.randint(0, 99))) if rnd.random() < 0.3 else ""
                    payload += (rnd.choice(["%x", "%X"]) % n).encode() + ext.encode() + b"\r\n" + rest[:n] + b"\r\n"
                    rest = rest[n:]
                payload += b"0\r\n"
                if rnd.random() < 0.3:
                    payload += b"X-Trailer: t\r\n"
                payload += b"\r\n"
            rnd.shuffle(lines)
            head = "%s %s HTTP/1.1\r\n%s\r\n\r\n" % (method, target, "\r\n".join(lines))
            data += head.encode() + payload
        yield data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--generated", type=int, default=1000)
    args = parser.parse_args()

    failures = 0
    dumped = subprocess.run([args.dump, args.corpus], check=True, capture_output=True).stdout.decode()
    for line in dumped.splitlines():
        record = json.loads(line)
        difference = compare(record)
        recorded = record.get("h11", "")
        if difference and not recorded.startswith("differs"):
            print("UNRECORDED %s: %s" % (record["name"], difference))
            failures += 1
        elif not difference and recorded.startswith("differs"):
            print("STALE %s: recorded as differing, but both read it alike" % record["name"])
            failures += 1

    inputs = list(generated_inputs(args.generated, 20261215))
    stdin = "\n".join(data.hex() for data in inputs) + "\n"
    dumped = subprocess.run([args.dump, "--stdin"], input=stdin.encode(), check=True, capture_output=True).stdout.decode()
    for line in dumped.splitlines():
        record = json.loads(line)
        difference = compare(record)
        if difference:
            print("GENERATED %s differs: %s\n  input %s" % (record["name"], difference, record["input"][:400]))
            failures += 1
    print("h11_diff: %d finding(s)" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
