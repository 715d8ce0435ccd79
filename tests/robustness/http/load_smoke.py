#!/usr/bin/python3
"""Load smoke: 2 s of wrk -t2 -c64 against /small and /echo of
ry_http_testd; zero socket errors and zero non-2xx answers. Errors only,
never speed. Exit 77 when wrk is not installed.
"""
import argparse
import re
import shutil
import subprocess
import sys

import testd as support


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--testd", required=True)
    args = parser.parse_args()
    wrk = shutil.which("wrk")
    if wrk is None:
        print("load_smoke: wrk is not installed; skipping")
        return 77
    server = support.Testd(args.testd, [])
    findings = []
    try:
        for path in ("/small", "/echo"):
            out = subprocess.run([wrk, "-t2", "-c64", "-d2s", "http://127.0.0.1:%d%s" % (server.port, path)],
                                 capture_output=True, timeout=30).stdout.decode()
            requests = re.search(r"(\d+) requests in", out)
            if not requests or int(requests.group(1)) == 0:
                findings.append("%s: no request completed:\n%s" % (path, out))
            if "Socket errors" in out:
                findings.append("%s: %s" % (path, re.search(r"Socket errors.*", out).group(0)))
            if "Non-2xx" in out:
                findings.append("%s: %s" % (path, re.search(r"Non-2xx.*", out).group(0)))
    finally:
        server.stop()
    for finding in findings:
        print("FAIL %s" % finding)
    print("load_smoke: %d finding(s)" % len(findings))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
