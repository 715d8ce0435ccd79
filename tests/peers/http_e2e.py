#!/usr/bin/python3
"""End-to-end checks of ry_http_testd over loopback: curl, raw python
clients and (when installed) h11 as a strict client. Exit 0 on success,
1 on a failure, 77 when a needed peer is missing."""
import argparse
import hashlib
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

import hostile_client


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


class Testd:
    def __init__(self, path, extra=()):
        self.proc = subprocess.Popen([path, *extra], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.spool = self.proc.stdout.readline().split(maxsplit=1)[1].strip()
        self.lines = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            fail("ry_http_testd did not exit when stdin closed")
        if self.proc.returncode != 0:
            fail("ry_http_testd exited with %d" % self.proc.returncode)


def curl(*args):
    if shutil.which("curl") is None:
        sys.exit(77)
    return subprocess.run(["curl", "-s", *args], capture_output=True, timeout=60)


def spool_files(testd):
    if not os.path.isdir(testd.spool):
        return []
    return os.listdir(testd.spool)


def case_reuse(testd):
    url = "http://127.0.0.1:%d/small" % testd.port
    r = curl("-v", url, url)
    if r.stdout != b"hellohello":
        fail("two GETs answered %r" % r.stdout)
    err = r.stderr.decode(errors="replace")
    if "Re-using existing connection" not in err and "Reusing existing connection" not in err:
        fail("curl did not re-use the connection:\n" + err)


def case_upload(testd):
    import json
    folder = tempfile.mkdtemp()
    path = os.path.join(folder, "big.bin")
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        block = os.urandom(1 << 20)
        for _ in range(64):
            out.write(block)
            digest.update(block)
    url = "http://127.0.0.1:%d/upload" % testd.port
    r = curl("-H", "authorization: Bearer secret", "-F", "file=@" + path, "-F", "note=hi", url)
    answer = json.loads(r.stdout)
    files = [p for p in answer["parts"] if p["name"] == "file"]
    if not files or not files[0]["storedOnDisk"] or files[0]["sha256"] != digest.hexdigest():
        fail("upload answered %r" % answer)
    if files[0]["size"] != 64 << 20:
        fail("stored size %d" % files[0]["size"])
    if spool_files(testd):
        fail("spool folder not empty after the response: %r" % spool_files(testd))
    # curl's default "Expect: 100-continue" on a 2 MB body must not stall:
    # the interim answer arrives before curl stops waiting for it and sends
    # the body regardless (which it reports as "Done waiting").
    small = os.path.join(folder, "two.bin")
    with open(small, "wb") as out:
        out.write(os.urandom(2 * 1000 * 1000))
    r = curl("-v", "--expect100-timeout", "30", "-H", "authorization: Bearer secret", "-F", "file=@" + small, url)
    if b"HTTP/1.1 100 Continue" not in r.stderr:
        fail("no interim 100 Continue seen")
    if b"Done waiting for 100-continue" in r.stderr:
        fail("curl gave up waiting for the interim 100 Continue")
    # Without the token: 401 before the body, nothing spooled.
    r = curl("-o", "/dev/null", "-w", "%{http_code}", "-F", "file=@" + path, url)
    if r.stdout != b"401":
        fail("no token answered %r" % r.stdout)
    if spool_files(testd):
        fail("spool folder not empty after the refusal")
    shutil.rmtree(folder)


def read_until(sock, needle, limit=10.0):
    sock.settimeout(limit)
    data = b""
    while needle not in data:
        chunk = sock.recv(65536)
        if not chunk:
            break
        data += chunk
    return data


def case_stream(testd):
    request = b"GET /stream HTTP/1.1\r\nhost: x\r\n\r\n"
    readers = []
    for _ in range(2):
        s = socket.create_connection(("127.0.0.1", testd.port))
        s.sendall(request)
        readers.append(s)
    stuck = socket.socket()
    stuck.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
    stuck.connect(("127.0.0.1", testd.port))
    stuck.sendall(request)
    curl_proc = subprocess.Popen(["curl", "-s", "-N", "--max-time", "4", "http://127.0.0.1:%d/stream" % testd.port],
                                 stdout=subprocess.PIPE)
    for s in readers:
        data = read_until(s, b"event: ready")
        if not data.startswith(b"HTTP/1.1 200 OK\r\ncontent-type: text/event-stream; charset=utf-8\r\n"):
            fail("stream head %r" % data[:200])
    # The non-reading client passes 1 MiB pending and is dropped while the
    # readers go on.
    deadline = time.monotonic() + 30
    counts = [0, 0]
    last = [0, 0]
    while not any(line.startswith("DROPPED") for line in testd.lines):
        if time.monotonic() > deadline:
            fail("the stuck client was never dropped")
        for i, s in enumerate(readers):
            data = read_until(s, b"}\n\n", 5)
            for piece in data.split(b"event: log\ndata: {\"n\":")[1:]:
                n = int(piece.split(b",", 1)[0])
                if n <= last[i]:
                    fail("events out of order")
                last[i] = n
                counts[i] += 1
    before = list(counts)
    for i, s in enumerate(readers):
        data = read_until(s, b"event: log", 5)
        if b"event: log" not in data:
            fail("reader %d stopped receiving after the drop" % i)
    out, _ = curl_proc.communicate(timeout=10)
    if b"event: ready" not in out or b"event: log" not in out:
        fail("curl -N got %r" % out[:200])
    for s in readers + [stuck]:
        s.close()
    del before


def case_h11(testd):
    try:
        import h11
    except ImportError:
        print("python3-h11 missing")
        sys.exit(77)
    import json
    s = socket.create_connection(("127.0.0.1", testd.port))
    conn = h11.Connection(our_role=h11.CLIENT)

    def exchange(method, target, headers, body_parts=()):
        data = conn.send(h11.Request(method=method, target=target, headers=[("host", "x")] + headers))
        for part in body_parts:
            data += conn.send(h11.Data(data=part))
        data += conn.send(h11.EndOfMessage())
        s.sendall(data)
        response, body = None, b""
        while True:
            event = conn.next_event()
            if event is h11.NEED_DATA:
                conn.receive_data(s.recv(65536))
                continue
            if isinstance(event, h11.Response):
                response = event
            elif isinstance(event, h11.Data):
                body += event.data
            elif isinstance(event, h11.EndOfMessage):
                break
        conn.start_next_cycle()
        return response, body

    r, body = exchange("GET", "/small", [])
    if r.status_code != 200 or body != b"hello":
        fail("h11 GET %r %r" % (r, body))
    payload = json.dumps({"a": 1}).encode()
    r, body = exchange("PUT", "/state", [("content-type", "application/json"), ("content-length", str(len(payload)))],
                       [payload])
    if r.status_code != 200 or json.loads(body) != {"state": {"a": 1}}:
        fail("h11 PUT %r %r" % (r, body))
    r, body = exchange("POST", "/echo", [("transfer-encoding", "chunked")], [b"abc", b"defg"])
    answer = json.loads(body)
    if r.status_code != 200 or answer["bodySha256"] != hashlib.sha256(b"abcdefg").hexdigest():
        fail("h11 chunked POST %r" % answer)
    r, body = exchange("HEAD", "/small", [])
    if r.status_code != 200 or body != b"" or dict(r.headers).get(b"content-length") != b"5":
        fail("h11 HEAD %r" % r)
    s.close()


def case_wait(testd):
    for mode in ("loop", "fiber"):
        results = []

        def one():
            s = socket.create_connection(("127.0.0.1", testd.port))
            s.sendall(b"GET /wait?ms=200&mode=" + mode.encode() + b" HTTP/1.1\r\nhost: x\r\n\r\n")
            results.append(read_until(s, b"waited", 5))
            s.close()

        started = time.monotonic()
        threads = [threading.Thread(target=one) for _ in range(20)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        elapsed = time.monotonic() - started
        ok = sum(1 for r in results if r.startswith(b"HTTP/1.1 200 OK") and b"waited" in r)
        if ok != 20:
            fail("%s mode: %d of 20 answered" % (mode, ok))
        if elapsed > 2.0:
            fail("%s mode: 20 waits took %.2f s" % (mode, elapsed))


def read_response(sock, reader):
    """The next response on `sock`, parsed by `reader` (one
    hostile_client.ResponseReader per connection, which keeps what follows
    the response): (status line, body)."""
    while not reader.responses:
        chunk = sock.recv(65536)
        if not chunk:
            fail("connection closed before a whole response")
        reader.feed(chunk)
    response = reader.responses.pop(0)
    return response["raw"].split(b"\r\n", 1)[0], response["body"]


def case_onewrite(testd):
    # The server runs with TCP_NODELAY off: a response written as two
    # pieces waits about 40 ms for this side's delayed acknowledgement, so
    # 300 exchanges would take some 12 s; written at once they take far
    # less than the bound.
    s = socket.create_connection(("127.0.0.1", testd.port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.settimeout(10)
    reader = hostile_client.ResponseReader()
    started = time.monotonic()
    for i in range(300):
        s.sendall(b"GET /small HTTP/1.1\r\nhost: x\r\n\r\n")
        head, body = read_response(s, reader)
        if not head.startswith(b"HTTP/1.1 200 ") or body != b"hello":
            fail("request %d answered %r %r" % (i, head, body))
    elapsed = time.monotonic() - started
    s.close()
    if elapsed > 3.0:
        fail("300 keep-alive GETs took %.2f s" % elapsed)


FAIRNESS_BOUNDARY = b"fairness-boundary"
# What the uploader sends of the file part before it waits to end it.
FAIRNESS_UPLOAD_BYTES = 64 << 20


def fairness_upload(port):
    """The uploading client of case_fairness, in a process of its own so
    that nothing slows its sending: a chunked multipart upload, 1 MiB a
    chunk, FAIRNESS_UPLOAD_BYTES of its file part sent as fast as the socket
    takes them from the server's interim 100 Continue on; the end of the
    body only once a line on stdin asks for it, so the upload cannot be
    answered before. Prints "started" at the 100 Continue, then the SHA-256
    of the file part, the status line and the response body."""
    block = os.urandom(1 << 20)
    blocks = FAIRNESS_UPLOAD_BYTES // len(block)
    digest = hashlib.sha256()
    for _ in range(blocks):
        digest.update(block)
    head = (b"--" + FAIRNESS_BOUNDARY + b"\r\ncontent-disposition: form-data; name=\"file\"; "
            b"filename=\"big.bin\"\r\ncontent-type: application/octet-stream\r\n\r\n")
    tail = b"\r\n--" + FAIRNESS_BOUNDARY + b"--\r\n"
    s = socket.socket()
    # A send queue deeper than one read turn of the server, which the
    # kernel feeds to it as it reads without waiting for this process to
    # be scheduled (forced past the system's cap where that is permitted),
    # so the server has more of the upload waiting while it serves others.
    try:
        s.setsockopt(socket.SOL_SOCKET, 32, 8 << 20)  # SO_SNDBUFFORCE
    except OSError:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 8 << 20)
    # A pacing congestion control (the system's default may be one) holds
    # the queue back at the rate it measured while the server was busy
    # elsewhere; plain window-based sending keeps the server's side full.
    try:
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_CONGESTION, b"reno")
    except OSError:
        pass
    s.connect(("127.0.0.1", port))
    s.settimeout(60)
    s.sendall(b"POST /upload HTTP/1.1\r\nhost: x\r\nauthorization: Bearer secret\r\n"
              b"content-type: multipart/form-data; boundary=" + FAIRNESS_BOUNDARY + b"\r\n"
              b"transfer-encoding: chunked\r\nexpect: 100-continue\r\n\r\n")
    reader = hostile_client.ResponseReader()
    interim, _ = read_response(s, reader)
    if interim.split(b" ")[1:2] != [b"100"]:
        fail("the upload's head answered %r" % interim[:200])
    finish = threading.Event()

    def wait_for_finish():
        sys.stdin.readline()
        finish.set()

    threading.Thread(target=wait_for_finish, daemon=True).start()
    print("started", flush=True)

    def chunk(data):
        s.sendall(b"%x\r\n" % len(data) + data + b"\r\n")

    chunk(head)
    framed = b"%x\r\n" % len(block) + block + b"\r\n"
    for _ in range(blocks):
        s.sendall(framed)
    finish.wait()
    chunk(tail)
    s.sendall(b"0\r\n\r\n")
    response, body = read_response(s, reader)
    s.close()
    print(digest.hexdigest())
    print(response.decode())
    print(body.decode(), flush=True)


def case_fairness(testd):
    # One client streams a 64 MiB upload as fast as the server reads it and
    # ends its body only once the others' small requests are all answered
    # (20 at once on connections of their own, then 20 one by one on one of
    # them): the server reads at most 1 MiB of it per turn, so they are
    # answered while the upload goes on, and the upload is answered whole.
    import json
    smalls = []
    for _ in range(20):
        c = socket.create_connection(("127.0.0.1", testd.port))
        c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        c.settimeout(60)
        smalls.append((c, hostile_client.ResponseReader()))
    child = subprocess.Popen([sys.executable, os.path.abspath(__file__), "--upload-to", str(testd.port)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        if child.stdout.readline().strip() != "started":
            fail("the uploading client did not start")

        def answered_small(i, c, reader):
            response, body = read_response(c, reader)
            if not response.startswith(b"HTTP/1.1 200 ") or body != b"hello":
                fail("small request %d answered %r %r" % (i, response, body))

        for c, _ in smalls:
            c.sendall(b"GET /small HTTP/1.1\r\nhost: x\r\n\r\n")
        for i, (c, reader) in enumerate(smalls):
            answered_small(i, c, reader)
        s, reader = smalls[0]
        for i in range(len(smalls), 2 * len(smalls)):
            s.sendall(b"GET /small HTTP/1.1\r\nhost: x\r\n\r\n")
            answered_small(i, s, reader)
        out, _ = child.communicate("finish\n", timeout=100)
    finally:
        for c, _ in smalls:
            c.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    lines = out.splitlines()
    if child.returncode != 0 or len(lines) != 3:
        fail("the uploading client failed: %r" % out[:300])
    files = [p for p in json.loads(lines[2])["parts"] if p["name"] == "file"]
    if not lines[1].startswith("HTTP/1.1 200 ") or not files or files[0]["sha256"] != lines[0]:
        fail("upload answered %r %r" % (lines[1], lines[2][:300]))
    if files[0]["size"] != FAIRNESS_UPLOAD_BYTES:
        fail("upload stored %d bytes" % files[0]["size"])


# Server options per case.
CASE_OPTIONS = {"onewrite": ["--nodelay-off"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testd")
    parser.add_argument("--case")
    parser.add_argument("--upload-to", type=int, help="run case_fairness's uploading client")
    args = parser.parse_args()
    if args.upload_to:
        fairness_upload(args.upload_to)
        return
    if not args.testd or not args.case:
        parser.error("--testd and --case are required")
    testd = Testd(args.testd, CASE_OPTIONS.get(args.case, []))
    try:
        globals()["case_" + args.case](testd)
    finally:
        testd.stop()
    print("ok " + args.case)


if __name__ == "__main__":
    main()
