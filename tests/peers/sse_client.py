#!/usr/bin/python3
"""Server-Sent Events reader for the launcher's log stream.

--port P --token T [--backlog B] [--events N] [--until TEXT] [--comments N]
[--timeout S] [--no-read] [--ready-file F] [--seen TEXT --seen-file F]: sends GET /api/launch/logs/stream (with
?backlog=B when given) to 127.0.0.1 and prints JSON lines: first
{"head": <the response head as text>}, then one object per event
({"id", "event", "data"}) or comment ({"comment"}), and last {"end": why}
("events", "until", "comments", "eof", "timeout"). Stops after N events
(ready included), after the event whose data contains TEXT (given more
than once: once each TEXT has been seen, in any order), or after N
comments. With --ready-file it creates F once the ready event came; with
--seen-file, once an event whose data contains the --seen text came. With --no-read it sends the request and never reads; it ends
({"end": "closed"}) once the server has closed the connection, or at the
timeout.
"""
import argparse
import json
import select
import socket
import sys
import time


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--token", default="launch-test-token")
    parser.add_argument("--backlog")
    parser.add_argument("--events", type=int)
    parser.add_argument("--until", action="append")
    parser.add_argument("--comments", type=int)
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--no-read", action="store_true")
    parser.add_argument("--ready-file")
    parser.add_argument("--seen")
    parser.add_argument("--seen-file")
    args = parser.parse_args()
    until_left = list(args.until or [])
    target = "/api/launch/logs/stream" + ("" if args.backlog is None else "?backlog=" + args.backlog)
    sock = socket.create_connection(("127.0.0.1", args.port), timeout=args.timeout)
    sock.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer %s\r\n\r\n"
                  % (target, args.token)).encode())
    if args.no_read:
        # POLLRDHUP tells of the peer's close while its bytes stay unread.
        poller = select.poll()
        poller.register(sock, select.POLLRDHUP | getattr(select, "POLLHUP", 16))
        why = "closed" if poller.poll(int(args.timeout * 1000)) else "timeout"
        print(json.dumps({"end": why}), flush=True)
        sock.close()
        return 0
    deadline = time.monotonic() + args.timeout
    buffer = b""
    head = None
    events = comments = 0
    out = sys.stdout
    why = "timeout"
    while True:
        while True:
            if head is None:
                at = buffer.find(b"\r\n\r\n")
                if at < 0:
                    break
                head = buffer[:at + 4].decode("utf-8", "replace")
                buffer = buffer[at + 4:]
                out.write(json.dumps({"head": head}) + "\n")
                continue
            at = buffer.find(b"\n\n")
            if at < 0:
                break
            block = buffer[:at].decode("utf-8", "replace")
            buffer = buffer[at + 2:]
            event = {}
            data = []
            for line in block.split("\n"):
                if line.startswith(":"):
                    event["comment"] = line[1:].strip()
                elif line.startswith("id: "):
                    event["id"] = line[4:]
                elif line.startswith("event: "):
                    event["event"] = line[7:]
                elif line.startswith("data: "):
                    data.append(line[6:])
                elif line == "data:":
                    data.append("")
            if data:
                event["data"] = "\n".join(data)
            out.write(json.dumps(event) + "\n")
            if event.get("event") == "ready" and args.ready_file:
                open(args.ready_file, "w").close()
            if args.seen_file and args.seen and args.seen in event.get("data", ""):
                open(args.seen_file, "w").close()
            if "comment" in event:
                comments += 1
                if args.comments is not None and comments >= args.comments:
                    why = "comments"
                    break
                continue
            events += 1
            if args.events is not None and events >= args.events:
                why = "events"
                break
            if args.until:
                data_text = event.get("data", "")
                until_left = [text for text in until_left if text not in data_text]
                if not until_left:
                    why = "until"
                    break
        else:
            pass
        if why != "timeout":
            break
        left = deadline - time.monotonic()
        if left <= 0:
            break
        sock.settimeout(left)
        try:
            chunk = sock.recv(65536)
        except (socket.timeout, TimeoutError):
            break
        except ConnectionResetError:
            why = "reset"
            break
        if not chunk:
            why = "eof"
            break
        buffer += chunk
    out.write(json.dumps({"end": why}) + "\n")
    out.flush()
    sock.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
