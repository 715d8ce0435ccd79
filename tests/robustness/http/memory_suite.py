#!/usr/bin/python3
"""Memory and disk bounds of the HTTP server under ry_http_testd; RSS from
/stats, sampled every 100 ms. Cases (--case):

headerPressure: 500 connections each send 30 KiB of header lines at once and
  stop before the blank line: the peak RSS stays under 48 KiB per connection
  plus 16 MiB, each connection gets 408 at the header time-out; a 33 KiB
  header block gets 431.
uploadsBeforeAuth: 16 connections each pipeline 4 chunked 64 MiB multipart
  uploads to /upload without the token, sending until the server closes:
  each gets one complete 401, then the end of the stream; the spool folder
  stays empty throughout; RSS grows by less than 16 MiB.
heldUploads: maxBodyBytes 8 MiB and an upload handler answering 1 s after
  the body; 8 connections each pipeline 8 bodies of 4 MiB: every request is
  answered in order with its size and SHA-256; RSS grows by less than
  3 x maxBodyBytes per connection plus 16 MiB.
idleKeepAlive: idle time-out 5 s; 1000 connections idle after one request
  each: under 16 KiB of RSS per connection and under 5 % of a core while
  idle; each closed at the idle time-out without a byte.

--rss 0 (the sanitizer build) reports the RSS and CPU figures without
asserting them; time bounds scale with --scale. Exit 0 on success, 1 on a
finding, 77 (skip) when the descriptor limit is too low for idleKeepAlive.
"""
import argparse
import hashlib
import os
import resource
import select
import selectors
import socket
import sys
import threading
import time

import testd as support  # noqa: I100 (puts the peers on the path)

import hostile_client  # noqa: E402


class Sampler(threading.Thread):
    """Samples the server's RSS from /stats every 100 ms, keeping the peak,
    and optionally whether the spool folder held anything."""

    def __init__(self, server, spool=None):
        super().__init__(daemon=True)
        self.server, self.spool = server, spool
        self.peak, self.samples, self.spooled = 0, 0, []
        self.done = threading.Event()

    def run(self):
        while not self.done.is_set():
            self.sample()
            self.done.wait(0.1)

    def sample(self):
        try:
            self.peak = max(self.peak, self.server.stats(10.0)["rssKiB"])
            self.samples += 1
        except (OSError, ValueError):
            pass
        if self.spool and os.path.isdir(self.spool) and os.listdir(self.spool):
            self.spooled.append(os.listdir(self.spool))

    def stop(self):
        """Ends the sampling with one last sample."""
        self.done.set()
        self.join(15)
        self.sample()


def head_lines(total):
    lines, size, index = [], 0, 0
    while size < total:
        line = "X-Pressure-%d: %s\r\n" % (index, "v" * 390)  # under the 100-field limit
        lines.append(line)
        size += len(line)
        index += 1
    return "GET /small HTTP/1.1\r\nHost: m\r\n" + "".join(lines)



def header_pressure(args, findings):
    scale = args.scale
    limit_ms = int(1000 * scale)
    server = support.Testd(args.testd, ["--header-ms", str(limit_ms), "--idle-ms", str(2 * limit_ms)])
    try:
        big = (head_lines(33 * 1024) + "\r\n").encode()
        result = hostile_client.replay("127.0.0.1", server.port, big, "whole", None, 5.0 * scale)
        statuses = [r["status"] for r in result["responses"]]
        if statuses != [431]:
            findings.append("33 KiB block: %s" % statuses)
        baseline = server.stats()["rssKiB"]
        data = head_lines(30 * 1024).encode()
        socks, sent_at = [], []
        for _ in range(args.connections):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            sock.sendall(data)
            socks.append(sock)
            sent_at.append(time.monotonic())
        peak = baseline
        pending = {s.fileno(): i for i, s in enumerate(socks)}
        answers = {}
        end = time.monotonic() + 4.0 * scale
        next_sample = 0.0
        while pending and time.monotonic() < end:
            if time.monotonic() >= next_sample:
                peak = max(peak, server.stats(10.0 * scale)["rssKiB"])
                next_sample = time.monotonic() + 0.1
            ready, _, _ = select.select(list(pending), [], [], 0.05)
            for fd in ready:
                index = pending.pop(fd)
                try:
                    chunk = socks[index].recv(64)
                except OSError:
                    chunk = b""
                answers[index] = (chunk[9:12], time.monotonic() - sent_at[index])
        for sock in socks:
            sock.close()
        allowed = 48 * args.connections + 16 * 1024
        if args.rss and peak - baseline >= allowed:
            findings.append("RSS grew by %d KiB, allowed %d" % (peak - baseline, allowed))
        late = [i for i in range(args.connections) if i not in answers]
        if late:
            findings.append("%d connections never answered" % len(late))
        wrong = [(i, a) for i, a in answers.items() if a[0] != b"408" or a[1] < 1.0 * scale - 0.05]
        if wrong:
            findings.append("%d answers not a 408 at the time-out, e.g. %s" % (len(wrong), wrong[:3]))
        print("header pressure: RSS %d -> %d KiB" % (baseline, peak))
        if not server.wait_idle(3.0 * scale):
            findings.append("sessions or lingering sockets left: %s" % server.stats())
    finally:
        server.stop()


def timeouts(scale, idle_ms=2000):
    limit = str(int(1000 * scale))
    return ["--header-ms", limit, "--body-ms", limit, "--write-ms", limit, "--idle-ms", str(int(idle_ms * scale))]


def pump(socks, streams, deadline, stop_on_answers=None):
    """Sends each connection's pieces (an iterator of bytes) while reading
    its answers into a ResponseReader. A connection stops sending once the
    server ends its stream or refuses a send, or once it has
    `stop_on_answers` answers; the pump ends when every stream ended (or had
    its answers) or at the deadline. Per connection: reader, bytes sent, how
    it ended ("eof", "reset" or None) and when."""
    selector = selectors.DefaultSelector()
    state = []
    for index, sock in enumerate(socks):
        sock.setblocking(False)
        state.append({"reader": hostile_client.ResponseReader(), "sent": 0, "end": None, "at": None,
                      "pending": b"", "pieces": streams[index], "sending": True})
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE, index)
    live = len(socks)
    while live and time.monotonic() < deadline:
        for key, mask in selector.select(0.05):
            index, sock, entry = key.data, key.fileobj, state[key.data]
            if mask & selectors.EVENT_READ:
                try:
                    chunk = sock.recv(65536)
                    ended = None if chunk else "eof"
                except BlockingIOError:
                    chunk, ended = b"", None
                except OSError:
                    chunk, ended = b"", "reset"
                if chunk:
                    entry["reader"].feed(chunk)
                answered = stop_on_answers and len(entry["reader"].responses) >= stop_on_answers
                if ended or answered:
                    entry["end"], entry["at"] = ended, time.monotonic()
                    selector.unregister(sock)
                    live -= 1
                    continue
            if mask & selectors.EVENT_WRITE and entry["sending"]:
                try:
                    if not entry["pending"]:
                        entry["pending"] = next(entry["pieces"], b"")
                    if not entry["pending"]:
                        entry["sending"] = False
                    else:
                        sent = sock.send(entry["pending"])
                        entry["sent"] += sent
                        entry["pending"] = entry["pending"][sent:]
                except BlockingIOError:
                    pass
                except OSError:
                    entry["sending"] = False
                if not entry["sending"]:
                    selector.modify(sock, selectors.EVENT_READ, index)
    selector.close()
    return state


def chunked_upload(seq, boundary=b"b0undary"):
    """One chunked multipart upload of 64 MiB without the token, in 64 KiB
    chunks, made as it is sent."""
    yield (b"POST /upload HTTP/1.1\r\nHost: m\r\nx-seq: %d\r\nTransfer-Encoding: chunked\r\n"
           b"Content-Type: multipart/form-data; boundary=%s\r\n\r\n" % (seq, boundary))
    opening = b"--%s\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n" \
              b"Content-Type: application/octet-stream\r\n\r\n" % boundary
    yield b"%x\r\n%s\r\n" % (len(opening), opening)
    slab = b"%x\r\n%s\r\n" % (65536, b"u" * 65536)
    for _ in range(1024):
        yield slab
    closing = b"\r\n--%s--\r\n" % boundary
    yield b"%x\r\n%s\r\n0\r\n\r\n" % (len(closing), closing)


def uploads_before_auth(args, findings):
    scale = args.scale
    server = support.Testd(args.testd, timeouts(scale))
    try:
        baseline = server.stats()["rssKiB"]
        sampler = Sampler(server, server.spool)
        sampler.start()
        count = 16
        socks = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(count)]

        def four(index):
            for seq in range(4):
                yield from chunked_upload(index * 10 + seq)

        state = pump(socks, [four(i) for i in range(count)], time.monotonic() + 15.0 * scale)
        sampler.stop()
        for sock in socks:
            sock.close()
        for index, entry in enumerate(state):
            reader = entry["reader"]
            reader.finish()
            statuses = [r["status"] for r in reader.responses]
            if statuses != [401] or reader.responses[0].get("unframed") or reader.garbage:
                findings.append("connection %d: answers %s, stray %r" % (index, statuses, reader.garbage[:40]))
            elif dict(reader.responses[0]["headers"]).get("connection") != "close":
                findings.append("connection %d: the 401 does not close: %s" % (index, reader.responses[0]["headers"]))
            if entry["end"] is None:
                findings.append("connection %d: still open after the 401" % index)
        sent = sorted(e["sent"] for e in state)
        growth = sampler.peak - baseline
        print("uploads before authentication: sent %d..%d KiB per connection; RSS %d -> %d KiB (%d samples); "
              "ends %s" % (sent[0] // 1024, sent[-1] // 1024, baseline, sampler.peak, sampler.samples,
                           sorted(set(str(e["end"]) for e in state))))
        if sampler.spooled:
            findings.append("spool folder not empty: %s" % sampler.spooled[0][:5])
        if os.path.isdir(server.spool) and os.listdir(server.spool):
            findings.append("spool folder not empty afterwards: %s" % os.listdir(server.spool)[:5])
        if args.rss and growth >= 16 * 1024:
            findings.append("RSS grew by %d KiB, allowed 16384" % growth)
        if not server.wait_idle(3.0 * scale):
            findings.append("sessions or lingering sockets left: %s" % server.stats())
    finally:
        server.stop()


def held_uploads(args, findings):
    scale = args.scale
    max_body = 8 * 1024 * 1024
    # The body time-out also bounds an asynchronous handler: above the hold.
    server = support.Testd(args.testd, timeouts(scale) + ["--body-ms", str(int(5000 * scale)), "--max-body",
                                                          str(max_body), "--upload-hold-ms", "1000"])
    try:
        connections, depth, size = 8, 8, 4 * 1024 * 1024
        bodies = [bytes([65 + k]) * size for k in range(depth)]
        digests = [hashlib.sha256(b).hexdigest() for b in bodies]

        def requests(index):
            for k in range(depth):
                yield (b"POST /upload HTTP/1.1\r\nHost: m\r\nAuthorization: Bearer secret\r\n"
                       b"Content-Type: application/octet-stream\r\nContent-Length: %d\r\nx-seq: %d-%d\r\n\r\n"
                       % (size, index, k))
                view = memoryview(bodies[k])
                for at in range(0, size, 256 * 1024):
                    yield bytes(view[at:at + 256 * 1024])

        baseline = server.stats()["rssKiB"]
        sampler = Sampler(server)
        sampler.start()
        socks = [socket.create_connection(("127.0.0.1", server.port), timeout=5) for _ in range(connections)]
        started = time.monotonic()
        state = pump(socks, [requests(i) for i in range(connections)], time.monotonic() + 40.0 * scale,
                     stop_on_answers=depth)
        took = time.monotonic() - started
        sampler.stop()
        for sock in socks:
            sock.close()
        import json
        for index, entry in enumerate(state):
            got = []
            for response in entry["reader"].responses:
                try:
                    answer = json.loads(response["body"])
                except ValueError:
                    answer = {}
                got.append((response["status"], answer.get("seq"), answer.get("bodySize"), answer.get("bodySha256")))
            want = [(200, "%d-%d" % (index, k), size, digests[k]) for k in range(depth)]
            if got != want:
                findings.append("connection %d: answers %s (ended %s)" %
                                (index, [(g[0], g[1], g[2]) for g in got], entry["end"]))
        growth = sampler.peak - baseline
        allowed = 3 * max_body // 1024 * connections + 16 * 1024
        print("held uploads: %d x %d bodies of 4 MiB answered in %.1f s; RSS %d -> %d KiB (allowed growth %d)" %
              (connections, depth, took, baseline, sampler.peak, allowed))
        if args.rss and growth >= allowed:
            findings.append("RSS grew by %d KiB, allowed %d" % (growth, allowed))
        if not server.wait_idle(3.0 * scale):
            findings.append("sessions or lingering sockets left: %s" % server.stats())
    finally:
        server.stop()


def idle_keep_alive(args, findings):
    scale = args.scale
    idle = 5.0 * scale
    count = args.connections
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2 * count + 256:
        # Fewer connections would let the fixed part of RSS dominate the bound.
        print("idle keep-alive: skipped, %d connections need %d descriptors, the limit is %d" %
              (count, 2 * count + 256, hard))
        raise SystemExit(77)
    if soft != resource.RLIM_INFINITY and soft < 2 * count + 256:
        resource.setrlimit(resource.RLIMIT_NOFILE, (2 * count + 256 if hard == resource.RLIM_INFINITY
                                                    else min(hard, 2 * count + 256), hard))
    server = support.Testd(args.testd, timeouts(scale, idle_ms=5000))
    socks = []
    try:
        baseline = server.stats()["rssKiB"]
        answered = []
        # The server's idle clock starts somewhere between the request's
        # send and the client's read of the answer; on a busy machine the
        # read can come late, so the earliest sound close counts from the send.
        sent = []
        request = b"GET /small HTTP/1.1\r\nHost: m\r\n\r\n"
        for _ in range(count):
            sock = socket.create_connection(("127.0.0.1", server.port), timeout=5)
            sent.append(time.monotonic())
            sock.sendall(request)
            reader = hostile_client.ResponseReader()
            while not reader.responses:
                chunk = sock.recv(4096)
                if not chunk:
                    break
                reader.feed(chunk)
            answered.append(time.monotonic())
            if [r["status"] for r in reader.responses] != [200]:
                findings.append("request on connection %d: %s" % (len(socks), reader.responses))
            socks.append(sock)
        # Idle window: every connection answered, none yet at its time-out.
        # CPU first, without /stats requests; then RSS, sampled from /stats.
        cpu_start, _ = server.proc_figures()
        window_start = time.monotonic()
        time.sleep(max(1.0, answered[0] + idle - 1.5 - time.monotonic()))
        cpu_end, _ = server.proc_figures()
        window = time.monotonic() - window_start
        sampler = Sampler(server)
        sampler.start()
        time.sleep(max(0.3, answered[0] + idle - 0.4 - time.monotonic()))
        sampler.stop()
        sessions = server.stats()["sessions"] - 1
        selector = selectors.DefaultSelector()
        for index, sock in enumerate(socks):
            sock.setblocking(False)
            selector.register(sock, selectors.EVENT_READ, index)
        closed = {}
        deadline = answered[-1] + idle + 2.0 * scale
        while len(closed) < count and time.monotonic() < deadline:
            for key, _ in selector.select(0.05):
                try:
                    chunk = key.fileobj.recv(64)
                except OSError as error:
                    chunk = ("error %s" % error.errno).encode()
                closed[key.data] = (time.monotonic() - answered[key.data], chunk)
                selector.unregister(key.fileobj)
        selector.close()
        per_connection = (sampler.peak - baseline) / count
        share = (cpu_end - cpu_start) / (window * 1000.0)
        delays = sorted(c[0] for c in closed.values()) or [0]
        print("idle keep-alive: %d sessions; RSS %d -> %d KiB (%.1f KiB per connection); CPU %.1f ms over %.2f s "
              "(%.1f %% of a core); closed %.2f..%.2f s after the answer" %
              (sessions, baseline, sampler.peak, per_connection, cpu_end - cpu_start, window, 100 * share,
               delays[0], delays[-1]))
        if sessions != count:
            findings.append("%d sessions while idle, not %d" % (sessions, count))
        if args.rss and per_connection >= 16:
            findings.append("RSS %.1f KiB per idle connection, allowed 16" % per_connection)
        if args.rss and share >= 0.05:
            findings.append("idle CPU %.1f %% of a core, allowed 5" % (100 * share))
        if len(closed) < count:
            findings.append("%d connections never closed" % (count - len(closed)))
        noisy = [(i, c) for i, c in closed.items() if c[1]]
        if noisy:
            findings.append("%d closes came with bytes, e.g. %s" % (len(noisy), noisy[:3]))
        early = [(i, c[0]) for i, c in closed.items()
                 if not idle - 0.05 <= answered[i] + c[0] - sent[i] or not c[0] <= idle + 1.0 * scale]
        if early:
            findings.append("%d closes off the idle time-out, e.g. %s" % (len(early), early[:3]))
        if not server.wait_idle(3.0 * scale):
            findings.append("sessions or lingering sockets left: %s" % server.stats())
    finally:
        for sock in socks:
            sock.close()
        server.stop()


CASES = {"headerPressure": header_pressure, "uploadsBeforeAuth": uploads_before_auth,
         "heldUploads": held_uploads, "idleKeepAlive": idle_keep_alive}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testd", required=True)
    parser.add_argument("--case", default="headerPressure", choices=sorted(CASES))
    parser.add_argument("--connections", type=int, default=0, help="headerPressure 500, idleKeepAlive 1000")
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rss", type=int, default=1, help="0: report RSS and CPU figures only")
    args = parser.parse_args()
    if not args.connections:
        args.connections = 1000 if args.case == "idleKeepAlive" else 500
    findings = []
    CASES[args.case](args, findings)
    for finding in findings[:20]:
        print("FAIL %s: %s" % (args.case, finding))
    print("memory_suite %s: %d finding(s)" % (args.case, len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
