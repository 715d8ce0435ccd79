#!/usr/bin/env python3
"""Many sign-ins at once against the coordination API on loopback (plain
HTTP, or HTTPS with --ca), with health checks going on beside them.

Each of --agents threads opens its own connection from one of --sources
loopback addresses (127.0.0.1, 127.0.0.2, ...), all wait at a barrier, then
each posts one sign-in, sent again after a pause while the answer is the
service's 503 with "retry-after" (as the agent does). A further thread calls /api/health, one fresh
connection each, from 127.0.0.250 until every sign-in has its answer.

Prints one JSON line: "signIns" (per sign-in: status, whether a token came,
the final answer's time in ms from the start, how many busy answers came
before it), "health" (per check: its send and
answer times in ms from the start).
"""
import argparse
import http.client
import json
import random
import ssl
import threading
import time

MAX_PAUSE_S = 8.0
RETRY_WINDOW_MS = 120000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--agents", type=int, default=50)
    parser.add_argument("--sources", type=int, default=5)
    parser.add_argument("--email", required=True)
    parser.add_argument("--password", required=True)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--ca", help="HTTPS, trusting this CA file only")
    args = parser.parse_args()
    context = ssl.create_default_context(cafile=args.ca) if args.ca else None

    def connection_from(source):
        if context is not None:
            return http.client.HTTPSConnection("127.0.0.1", args.port, timeout=args.timeout,
                                               source_address=(source, 0), context=context)
        return http.client.HTTPConnection("127.0.0.1", args.port, timeout=args.timeout,
                                          source_address=(source, 0))

    body = json.dumps({"email": args.email, "password": args.password})
    barrier = threading.Barrier(args.agents + 1)
    results = [None] * args.agents
    started = [0.0]
    done = threading.Event()

    def now_ms():
        return (time.monotonic() - started[0]) * 1000.0

    def sign_in(index):
        source = "127.0.0.%d" % (1 + index % args.sources)
        connection = connection_from(source)
        connection.connect()
        barrier.wait()
        busy = 0
        pause = 0.0
        try:
            while True:
                connection.request("POST", "/api/auth/login", body, {"Content-Type": "application/json"})
                reply = connection.getresponse()
                data = reply.read()
                retry_after = reply.getheader("retry-after")
                # As the agent does: the service's "busy" answer is sent
                # again after a growing pause with a random part.
                if reply.status == 503 and retry_after is not None and now_ms() < RETRY_WINDOW_MS:
                    busy += 1
                    pause = min(MAX_PAUSE_S, max(float(retry_after), 1.0, pause * 2))
                    time.sleep(pause * (1 + random.random() / 2))
                    continue
                break
            token = False
            try:
                token = bool(json.loads(data).get("token"))
            except ValueError:
                pass
            results[index] = {"status": reply.status, "token": token, "source": source, "at": now_ms(),
                              "busy": busy}
        except OSError as error:
            results[index] = {"status": 0, "token": False, "source": source, "at": now_ms(), "busy": busy,
                              "error": str(error)}
        finally:
            connection.close()

    checks = []

    def health():
        while not done.is_set():
            sent = now_ms()
            try:
                connection = connection_from("127.0.0.250")
                connection.request("GET", "/api/health")
                status = connection.getresponse().status
                connection.close()
            except OSError:
                status = 0
            checks.append({"sent": sent, "at": now_ms(), "status": status})

    threads = [threading.Thread(target=sign_in, args=(i,)) for i in range(args.agents)]
    for thread in threads:
        thread.start()
    started[0] = time.monotonic()
    barrier.wait()
    checker = threading.Thread(target=health)
    checker.start()
    for thread in threads:
        thread.join()
    done.set()
    checker.join()
    print(json.dumps({"signIns": results, "health": checks}), flush=True)


if __name__ == "__main__":
    main()
