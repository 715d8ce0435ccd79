#!/usr/bin/python3
"""Slow clients against ry_http_testd with shortened time-outs (header,
body and write 1000 ms, idle 2000 ms), a probe running throughout.

Cases (--case): headers (a header byte every 500 ms: 408 1.0-1.4 s after the
first byte), body (a body byte every 500 ms, half pausing 1500 ms midway:
the steady half served, the pausing half 408 1.0-1.4 s after its last byte),
lines ("\\r\\n" every 300 ms: 408 within 1.4 s of the first, never the 400 of
a ninth line), read (reading /big at 32 bytes a second: every session closed
by the write time-out). The probe's p99 stays under 100 ms with no failure,
and afterwards /stats shows no session within the time-out plus 1 s. Bounds
scale with --scale. Exit 0 on success, 1 on a finding.
"""
import argparse
import sys
import time

import testd as support


def check(findings, condition, text):
    if not condition:
        findings.append(text)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testd", required=True)
    parser.add_argument("--case", required=True, choices=["headers", "body", "lines", "read"])
    parser.add_argument("--connections", type=int, default=200)
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--probe-p99-ms", type=float, default=100.0, help="0: report the probe's p99 only")
    args = parser.parse_args()
    scale = args.scale
    # Under the sanitizers every time-out and bound is scaled alike.
    limit_ms = str(int(1000 * scale))
    server = support.Testd(args.testd, ["--header-ms", limit_ms, "--body-ms", limit_ms, "--write-ms", limit_ms,
                                        "--idle-ms", str(int(2000 * scale))])
    findings = []
    try:
        count = args.connections
        probe = support.Probe(server.port, 3.0 if args.case != "read" else 4.0)
        probe.start()
        if args.case == "headers":
            records = support.run_slow_clients(server.port, "--pattern", "headers", "--connections", count,
                                               "--interval-ms", 500, "--length", 64, "--max-seconds", 4 * scale)
            for index, r in enumerate(records):
                delay = (r["at"] or 99) - (r["first"] or 0)
                check(findings, r["status"] == 408 and 1.0 * scale <= delay <= 1.4 * scale,
                      "connection %d: %s after %.3f s" % (index, r["status"], delay))
        elif args.case == "body":
            records = support.run_slow_clients(server.port, "--pattern", "body", "--connections", count,
                                               "--interval-ms", 500, "--length", 6, "--pause-half", 1.5 * scale,
                                               "--max-seconds", 8 * scale)
            for index, r in enumerate(records):
                if index % 2 == 0:
                    check(findings, r["status"] == 200, "steady connection %d: %s" % (index, r["status"]))
                else:
                    delay = (r["at"] or 99) - (r["last"] or 0)
                    check(findings, r["status"] == 408 and 1.0 * scale <= delay <= 1.4 * scale,
                          "pausing connection %d: %s %.3f s after its last byte" % (index, r["status"], delay))
        elif args.case == "lines":
            records = support.run_slow_clients(server.port, "--pattern", "lines", "--connections", count,
                                               "--interval-ms", 300 * scale, "--length", 12, "--max-seconds", 5 * scale)
            for index, r in enumerate(records):
                delay = (r["at"] or 99) - (r["first"] or 0)
                check(findings, r["status"] == 408 and delay <= 1.4 * scale,
                      "connection %d: %s after %.3f s" % (index, r["status"], delay))
        else:
            import os
            import subprocess
            readers = subprocess.Popen([sys.executable, os.path.join(support.PEERS, "slow_clients.py"),
                                        "--port", str(server.port), "--pattern", "read", "--connections",
                                        str(min(count, 50)), "--rate", "32", "--path", "/big",
                                        "--max-seconds", str(4 * scale)], stdout=subprocess.DEVNULL)
            try:
                readers_count = min(count, 50)
                end = time.monotonic() + 5.0 * scale
                while time.monotonic() < end and server.stats()["sessions"] < readers_count + 1:
                    time.sleep(0.05)
                started = time.monotonic()
                closed = server.wait_sessions(0, 6.0 * scale)
                print("slow readers closed %.2f s after all were served" % (time.monotonic() - started))
                check(findings, closed,
                      "slow readers still served after the write time-out: %s" % server.stats())
                warnings = sum("write timeout" in line for _, line in server.stderr_lines)
                check(findings, warnings == min(count, 50), "%d write time-out warnings" % warnings)
            finally:
                readers.wait(30)
        probe.join(30)
        result = probe.result or {}
        check(findings, result.get("failures") == 0 and result.get("count", 0) > 0,
              "probe failures: %s" % result)
        print("probe: %s" % result)
        if args.probe_p99_ms:
            check(findings, (result.get("p99") or 1e9) < args.probe_p99_ms, "probe p99 %s ms" % result.get("p99"))
        check(findings, server.wait_sessions(0, 3.0 * scale), "sessions left: %s" % server.stats())
    finally:
        server.stop()
    for finding in findings[:20]:
        print("FAIL %s: %s" % (args.case, finding))
    print("slow_suite %s: %d finding(s)" % (args.case, len(findings)))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
