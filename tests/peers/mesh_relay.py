#!/usr/bin/python3
"""Stand-in for the coordination service's mesh UDP relay, for the agent tests.

Binds a relay socket on 127.0.0.1 (or --bind) port 0 and prints "PORT <n>",
then a second socket on the same address and prints "SECOND <n>".

Relay socket: a bind frame ("HM2U", client id and token lengths as 16-bit
big-endian, then the two texts) records the sender under the client id, is
echoed back to the sender and printed "BIND <client id>" (never the token);
a data frame ("HM2D", version 2) is forwarded to the address bound under its
target id. Anything else is ignored.

Commands on standard input, one a line, each answered "DONE":
  answer <client id> <token>   a bind answer with these texts to the
                               address bound under the client id
  random <client id> <n>       n random bytes from the relay socket
  second <client id> <hex>     the bytes from the second socket
The peer exits when its standard input closes.
"""
import argparse
import os
import socket
import struct
import sys
import threading


def bind_frame(client_id, token):
    a = client_id.encode()
    b = token.encode()
    return b"HM2U" + struct.pack(">HH", len(a), len(b)) + a + b


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bind", default="127.0.0.1")
    args = parser.parse_args()

    relay = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    relay.bind((args.bind, 0))
    second = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    second.bind((args.bind, 0))
    bound = {}
    lock = threading.Lock()
    print("PORT %d" % relay.getsockname()[1], flush=True)
    print("SECOND %d" % second.getsockname()[1], flush=True)

    def serve():
        while True:
            data, sender = relay.recvfrom(65536)
            if data[:4] == b"HM2U" and len(data) >= 8:
                a, b = struct.unpack(">HH", data[4:8])
                if 8 + a + b > len(data):
                    continue
                client_id = data[8:8 + a].decode("utf-8", "replace")
                with lock:
                    bound[client_id] = sender
                relay.sendto(data[:8 + a + b], sender)
                print("BIND %s" % client_id, flush=True)
            elif data[:4] == b"HM2D" and len(data) >= 23 and data[4] == 2:
                s, t, _n = struct.unpack(">HHH", data[5:11])
                target = data[23 + s:23 + s + t].decode("utf-8", "replace")
                with lock:
                    address = bound.get(target)
                if address is not None:
                    relay.sendto(data, address)

    threading.Thread(target=serve, daemon=True).start()
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        with lock:
            address = bound.get(words[1]) if len(words) > 1 else None
        if address is not None:
            if words[0] == "answer" and len(words) == 3:
                relay.sendto(bind_frame(words[1], words[2]), address)
            elif words[0] == "random" and len(words) == 3:
                relay.sendto(os.urandom(int(words[2])), address)
            elif words[0] == "second" and len(words) == 3:
                second.sendto(bytes.fromhex(words[2]), address)
        print("DONE", flush=True)
    os._exit(0)


if __name__ == "__main__":
    main()
