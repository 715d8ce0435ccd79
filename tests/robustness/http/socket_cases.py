#!/usr/bin/python3
"""Cases only real sockets show, one table against ry_http_testd (time-outs
header 1000, body 1000, write 1000, idle 2000 ms, scaled by --scale):

- 64 KiB of body bytes behind a head refused with 401: the 401 complete, the
  bytes (pipelined requests) never parsed;
- a request pipelined behind a head refused with 413 before its body: never
  answered, the 413 complete;
- a request line split by a pause longer than the header time-out: 408;
- a malformed request behind a slow (500 ms) answer: the answer complete,
  then the 400;
- an "Expect: 100-continue" upload refused at the head: the refusal, no
  interim line, no body waited for;
- the corpus's accepted cases over TLS (whole, split at 1023-1025, at every
  CRLF, and one byte per record up to 4 KiB): the same echoes as over plain
  TCP.

"Complete" means framed to its last byte, then the end of the stream with no
reset and no byte after it. Exit 0 when every case holds, 1 otherwise, 77
without h11 (the corpus checks need it).
"""
import argparse
import concurrent.futures
import json
import subprocess
import sys

import testd as support
import tls_support

import hostile_client  # noqa: E402  (testd puts tests/peers on the path)

try:
    import corpus_sockets
except SystemExit:
    print("socket_cases: python3-h11 is not installed; skipping", file=sys.stderr)
    sys.exit(77)

SMUGGLED = b"GET /small HTTP/1.1\r\nHost: s\r\n\r\n"


def statuses(result):
    return [r["status"] for r in result["responses"]]


def complete_close(result, problems):
    """The last response asked for the close and the stream then ended."""
    responses = result["responses"]
    if responses and dict(responses[-1]["headers"]).get("connection", "").lower() != "close":
        problems.append("the last answer has no connection: close")
    if any(r.get("unframed") for r in responses):
        problems.append("an answer cut short")
    if result["reset"] or not result["ended"]:
        problems.append("stream did not end cleanly (ended %s, reset %s, timed out %s)" %
                        (result["ended"], result["reset"], result["timed_out"]))
    if result["garbage"]:
        problems.append("bytes outside any response: %r" % result["garbage"][:80])


def case_refused_head_with_body(ctx):
    body = (SMUGGLED * (65536 // len(SMUGGLED) + 1))[:65536]
    head = (b"POST /upload HTTP/1.1\r\nHost: r\r\nContent-Type: multipart/form-data; boundary=b\r\n"
            b"Content-Length: 65536\r\n\r\n")
    problems = []
    for delivery in ("whole", "split:%d,%d,%d,%d" % tuple(len(head) + 16384 * i for i in range(4))):
        result = hostile_client.replay("127.0.0.1", ctx.port, head + body, delivery, None, ctx.deadline)
        if statuses(result) != [401]:
            problems.append("%s: answers %s, expected the 401 alone" % (delivery, statuses(result)))
        complete_close(result, problems)
    return problems


def case_pipelined_behind_413(ctx):
    head = (b"PUT /state HTTP/1.1\r\nHost: r\r\nContent-Type: application/json\r\n"
            b"Content-Length: 2097152\r\n\r\n")
    problems = []
    for delivery in ("whole", "split:%d" % len(head)):
        result = hostile_client.replay("127.0.0.1", ctx.port, head + SMUGGLED, delivery, None, ctx.deadline)
        if statuses(result) != [413]:
            problems.append("%s: answers %s, expected the 413 alone" % (delivery, statuses(result)))
        complete_close(result, problems)
    return problems


def case_pause_in_request_line(ctx):
    data = b"GET /sm" + b"all HTTP/1.1\r\nHost: r\r\n\r\n"
    result = hostile_client.replay("127.0.0.1", ctx.port, data, "split:7", None, ctx.deadline,
                                   pause=1.5 * ctx.scale)
    problems = []
    if statuses(result) != [408]:
        problems.append("answers %s, expected the 408 alone" % statuses(result))
    if result["responses"] and result["responses"][0].get("unframed"):
        problems.append("the 408 cut short")
    return problems


def case_malformed_behind_slow_answer(ctx):
    data = b"GET /wait?ms=500 HTTP/1.1\r\nHost: r\r\n\r\n" + b"GET / x HTTP/1.1\r\nHost: r\r\n\r\n"
    problems = []
    for delivery in ("whole", "crlf"):
        result = hostile_client.replay("127.0.0.1", ctx.port, data, delivery, None, ctx.deadline)
        got = [(r["status"], r["body"]) for r in result["responses"]]
        if got != [(200, b"waited loop"), (400, b"Malformed request line")]:
            problems.append("%s: answers %s, expected the 200 then the 400" % (delivery, got))
        complete_close(result, problems)
    return problems


def case_expect_refused_at_head(ctx):
    head = (b"POST /upload HTTP/1.1\r\nHost: r\r\nExpect: 100-continue\r\n"
            b"Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1048576\r\n\r\n")
    # Only the head goes: an answer other than the 401 (a 408 at the body
    # time-out, or an interim 100) means the server waited for the body.
    result = hostile_client.replay("127.0.0.1", ctx.port, head, "whole", None, ctx.deadline)
    problems = []
    if statuses(result) != [401]:
        problems.append("answers %s, expected the 401 alone (no 100 Continue)" % statuses(result))
    complete_close(result, problems)
    return problems


def case_corpus_over_tls(ctx):
    dumped = subprocess.run([ctx.args.dump, ctx.args.corpus], check=True, capture_output=True).stdout.decode()
    records = [json.loads(line) for line in dumped.splitlines()]
    accepted = [r for r in records if not r.get("limits") and r["final"] not in ("held", "inprogress")
                and not r["final"].startswith("error")]
    client = ctx.certificate.client_context()
    problems = []
    jobs = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        for record in accepted:
            deliveries = ["whole", "split:1023,1024,1025", "crlf"]
            if len(record["input"]) <= 2 * 4096:
                deliveries.append("bytes")  # a record per byte, for heads up to 4 KiB
            for delivery in (["whole"] if record.get("wholeOnly") else deliveries):
                jobs.append((record["name"], delivery, pool.submit(corpus_sockets.run_case, ctx.echo_tls_port,
                                                                   record, delivery, ctx.deadline, client)))
        for name, delivery, job in jobs:
            try:
                found = job.result()
            except OSError as error:
                found = ["socket error: %s" % error]
            problems += ["%s [%s]: %s" % (name, delivery, p) for p in found]
    if not accepted:
        problems.append("no accepted corpus case")
    print("socket_cases: %d accepted corpus cases, %d deliveries over TLS" % (len(accepted), len(jobs)))
    return problems


CASES = [
    ("64 KiB of body bytes behind a head refused with 401", case_refused_head_with_body),
    ("a pipelined request behind a 413 sent before the body", case_pipelined_behind_413),
    ("a request line split by a pause longer than the header time-out", case_pause_in_request_line),
    ("a malformed request behind a slow (500 ms) answer", case_malformed_behind_slow_answer),
    ("an Expect: 100-continue upload refused at the head", case_expect_refused_at_head),
    ("the corpus's accepted cases over TLS", case_corpus_over_tls),
]


class Context:
    pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testd", required=True)
    parser.add_argument("--dump", required=True)
    parser.add_argument("--corpus", required=True)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--case", default="", help="only cases whose name contains this")
    args = parser.parse_args()
    scale = args.scale
    short = ["--header-ms", str(int(1000 * scale)), "--body-ms", str(int(1000 * scale)),
             "--write-ms", str(int(1000 * scale)), "--idle-ms", str(int(2000 * scale))]
    long_ms = str(int(15000 * scale))
    failures = 0
    with tls_support.Certificate() as certificate:
        server = support.Testd(args.testd, short)
        echo = support.Testd(args.testd, ["--echo-all", "--header-ms", long_ms, "--body-ms", long_ms,
                                          "--write-ms", long_ms, "--idle-ms", long_ms] + certificate.options())
        try:
            ctx = Context()
            ctx.args, ctx.scale, ctx.port, ctx.certificate = args, scale, server.port, certificate
            ctx.echo_tls_port = echo.tls_port
            ctx.deadline = 20.0 * scale
            for name, run in CASES:
                if args.case not in name:
                    continue
                problems = run(ctx)
                for problem in problems:
                    print("FAIL %s: %s" % (name, problem))
                print("%s %s" % ("FAIL" if problems else "ok  ", name))
                failures += 1 if problems else 0
        finally:
            server.stop()
            echo.stop()
    print("socket_cases: %d failing case(s)" % failures)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
