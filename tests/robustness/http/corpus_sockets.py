#!/usr/bin/python3
"""The parser corpus over real loopback sockets, in four deliveries.

Every corpus case without limit overrides is sent to ry_http_testd
--echo-all whole, one byte per send, split at 1023/1024/1025 and split at
every CRLF. Accepted requests must come back as one echo each, in order
(method, target, body SHA-256); a refused case must get the answers to the
requests before it, then the error status and text with "connection: close",
complete, then the end of the stream without a reset and nothing after. Every
response stream must parse with h11 in the client role.

Exit 0 when every case agrees in every delivery, 1 otherwise, 77 without h11.
"""
import argparse
import concurrent.futures
import hashlib
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "peers"))
import hostile_client  # noqa: E402

try:
    import h11
except ImportError:
    print("corpus_sockets: python3-h11 is not installed; skipping", file=sys.stderr)
    sys.exit(77)

DELIVERIES = ["whole", "bytes", "split:1023,1024,1025", "crlf"]


def start_testd(path, extra):
    proc = subprocess.Popen([path] + extra, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = proc.stdout.readline().decode()
    if not line.startswith("PORT "):
        proc.kill()
        raise RuntimeError("ry_http_testd did not start: %r" % line)
    proc.stdout.readline()  # SPOOL
    return proc, int(line.split()[1])


def h11_check(responses, methods):
    """None when the responses parse as h11 client responses to the methods."""
    conn = h11.Connection(our_role=h11.CLIENT)
    for index, response in enumerate(responses):
        method = methods[index] if index < len(methods) else b"GET"
        try:
            conn.send(h11.Request(method=method, target="/", headers=[("host", "h")]))
            conn.send(h11.EndOfMessage())
            conn.receive_data(response["raw"])
            while True:
                event = conn.next_event()
                if event is h11.NEED_DATA:
                    return "response %d incomplete for h11" % index
                if isinstance(event, h11.EndOfMessage):
                    break
            if conn.our_state is h11.DONE and conn.their_state is h11.DONE:
                conn.start_next_cycle()
            elif index + 1 < len(responses):
                return "h11 sees the connection closing after response %d" % index
        except (h11.ProtocolError, ValueError) as error:
            return "h11 refuses response %d: %s" % (index, error)
    return None


def run_case(port, record, delivery, timeout, tls=None):
    data = bytes.fromhex(record["input"])
    expected = record["requests"]
    final = record["final"]
    if final.endswith("Too many pipelined requests"):
        expected = expected[:-1]  # the parser hands over the request it refuses
    wanted = None if final.startswith("error") or final == "inprogress" else len(expected)
    result = hostile_client.replay("127.0.0.1", port, data, delivery, wanted, timeout, tls=tls)
    responses = result["responses"]
    problems = []
    echoes = []
    closed_after = None
    for index, response in enumerate(responses):
        if index >= len(expected):
            break
        echoes.append(response)
        if dict(response["headers"]).get("connection", "").lower() == "close":
            closed_after = index + 1
            break
    for index, response in enumerate(echoes):
        want = expected[index]
        if response["status"] != 200:
            problems.append("request %d: status %d %r" % (index, response["status"], response["body"][:80]))
            continue
        try:
            echo = json.loads(response["body"].decode("latin-1"))
        except ValueError:
            problems.append("request %d: echo is not JSON" % index)
            continue
        body = bytes.fromhex(want["body"])
        if echo["method"].encode("latin-1") != bytes.fromhex(want["method"]):
            problems.append("request %d: method %r" % (index, echo["method"]))
        if echo["target"].encode("latin-1") != bytes.fromhex(want["target"]):
            problems.append("request %d: target %r" % (index, echo["target"]))
        if echo["bodySha256"] != hashlib.sha256(body).hexdigest():
            problems.append("request %d: body of %d bytes differs (%d here)" % (index, len(body), echo["bodySize"]))
    rest = responses[len(echoes):]
    if closed_after is not None:
        if rest:
            problems.append("%d response(s) after connection: close" % len(rest))
    elif final.startswith("error"):
        status = int(final.split()[1])
        text = final.split(" ", 2)[2] if final.count(" ") >= 2 else ""
        if len(echoes) != len(expected):
            problems.append("%d of %d requests answered before the error" % (len(echoes), len(expected)))
        if len(rest) != 1:
            problems.append("%d responses where one error was due: %s" %
                            (len(rest), [r["status"] for r in rest]))
        else:
            error = rest[0]
            if error["status"] != status or error["body"].decode("latin-1") != text:
                problems.append("error %d %r, expected %d %r" % (error["status"], error["body"], status, text))
            if dict(error["headers"]).get("connection", "").lower() != "close":
                problems.append("error answer without connection: close")
        if not result["ended"] or result["reset"]:
            problems.append("stream did not end cleanly (ended %s, reset %s, timed out %s)" %
                            (result["ended"], result["reset"], result["timed_out"]))
    elif final == "inprogress":
        if len(echoes) != len(expected):
            problems.append("%d of %d requests answered" % (len(echoes), len(expected)))
        if any(r["status"] != 408 for r in rest) or len(rest) > 1:
            problems.append("after the answers: %s (a 408 at most)" % [r["status"] for r in rest])
        if not result["ended"]:
            problems.append("an unfinished request was not closed by the time-out")
    else:
        if len(echoes) != len(expected):
            problems.append("%d of %d requests answered" % (len(echoes), len(expected)))
        if rest:
            problems.append("extra responses: %s" % [r["status"] for r in rest])
    if result["garbage"]:
        problems.append("bytes outside any response: %r" % result["garbage"][:80])
    if not problems:
        methods = [bytes.fromhex(r["method"]) for r in expected]
        verdict = h11_check(responses, methods)
        if verdict:
            problems.append(verdict)
    return problems


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testd", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--scale", type=float, default=1.0, help="time bounds multiplier (sanitizer builds)")
    parser.add_argument("--case", default="", help="only cases whose name contains this")
    args = parser.parse_args()

    dumped = subprocess.run([args.dump, args.corpus], check=True, capture_output=True).stdout.decode()
    records = [json.loads(line) for line in dumped.splitlines()]
    chosen = [r for r in records if not r.get("limits") and r["final"] != "held" and args.case in r["name"]]
    # Unfinished cases meet the shortened time-outs; the others get a header
    # time-out long enough for a 32 KiB head sent one byte per send.
    short = ["--header-ms", "1000", "--body-ms", "1000", "--write-ms", "1000", "--idle-ms", "2000"]
    long_ms = str(int(15000 * args.scale))
    long = ["--header-ms", long_ms, "--body-ms", long_ms, "--write-ms", long_ms, "--idle-ms", long_ms]
    servers = []
    failures = 0
    jobs = []
    try:
        servers.append(start_testd(args.testd, ["--echo-all"] + short))
        servers.append(start_testd(args.testd, ["--echo-all"] + long))
        with concurrent.futures.ThreadPoolExecutor(max_workers=16) as pool:
            for record in chosen:
                port = servers[0 if record["final"] == "inprogress" else 1][1]
                for delivery in (["whole"] if record.get("wholeOnly") else DELIVERIES):
                    jobs.append((record["name"], delivery,
                                 pool.submit(run_case, port, record, delivery, 20.0 * args.scale)))
            for name, delivery, job in jobs:
                try:
                    problems = job.result()
                except OSError as error:
                    problems = ["socket error: %s" % error]
                for problem in problems:
                    print("FAIL %s [%s]: %s" % (name, delivery, problem))
                failures += 1 if problems else 0
    finally:
        for proc, _ in servers:
            proc.stdin.close()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    skipped = len(records) - len(chosen)
    print("corpus_sockets: %d case deliveries, %d failing, %d cases with own limits or held skipped" %
          (len(jobs), failures, skipped))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
