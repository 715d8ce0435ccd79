#!/usr/bin/python3
"""A host on the local network of an offline mesh, for the offline tests.

Binds --bind (default all addresses) on --port (default 0), joins the
multicast group --group when given, prints "PORT <n>" and then takes one
command per line on standard input:

  send HOST PORT COUNT BASE64   sends the decoded bytes COUNT times to
                                HOST:PORT from its own socket, then prints
                                "SENT <count>"
  heard                         prints "HEARD <n>": the offline announces
                                ("type" "mesh-v2-offline-announce") received
                                so far
  heard-from HOST               the same for announces from HOST only
  wait-from HOST N              prints "HEARD <n>" once N announces from HOST
                                have arrived (at once when they have)

The datagrams it sends are built by the test (bundles signed there, replayed
here as they are); the member only gives them its own address. It exits when
its standard input closes.
"""
import argparse
import base64
import json
import socket
import struct
import sys
import threading

ANNOUNCE = "mesh-v2-offline-announce"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--group", default="")
    args = parser.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("", args.port) if args.group else (args.bind, args.port))
    if args.group:
        membership = struct.pack("4s4s", socket.inet_aton(args.group),
                                 socket.inet_aton(args.bind or "0.0.0.0"))
        sock.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, membership)
    print("PORT %d" % sock.getsockname()[1], flush=True)

    heard = [0]
    by_source = {}
    lock = threading.Condition()

    def receive():
        while True:
            data, sender = sock.recvfrom(65536)
            try:
                message = json.loads(data.decode("utf-8"))
            except ValueError:
                continue
            if isinstance(message, dict) and message.get("type") == ANNOUNCE:
                with lock:
                    heard[0] += 1
                    by_source[sender[0]] = by_source.get(sender[0], 0) + 1
                    lock.notify_all()

    threading.Thread(target=receive, daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "send" and len(words) == 5:
            payload = base64.b64decode(words[4])
            count = int(words[3])
            for _ in range(count):
                sock.sendto(payload, (words[1], int(words[2])))
            print("SENT %d" % count, flush=True)
        elif words[0] == "heard":
            with lock:
                print("HEARD %d" % heard[0], flush=True)
        elif words[0] == "heard-from" and len(words) == 2:
            with lock:
                print("HEARD %d" % by_source.get(words[1], 0), flush=True)
        elif words[0] == "wait-from" and len(words) == 3:
            with lock:
                lock.wait_for(lambda: by_source.get(words[1], 0) >= int(words[2]))
                print("HEARD %d" % by_source[words[1]], flush=True)
        else:
            print("ERROR unknown command", flush=True)


if __name__ == "__main__":
    main()
