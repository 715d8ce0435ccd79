#!/usr/bin/python3
"""Stream client for listener tests: N connections to 127.0.0.1 or ::1.

Each connection, plain or TLS (trusting --cafile, the name check optional),
does one thing by --mode:
  hold     connect (and finish TLS when --tls) and stay silent
  close    connect and close at once (TLS: before any ClientHello)
  reset    connect and reset (linger {1,0})
  send     send --data (text, "\\r\\n" escapes allowed) and read until the end
  echo     finish TLS, send --bytes bytes, read them back, close
One result line per connection: "<index> <outcome> [<detail>]". It prints
"READY" once every connection reached its state and exits when its
standard input closes.
"""
import argparse
import socket
import ssl
import struct
import sys
import threading


def make_socket(args):
    family = socket.AF_INET6 if ":" in args.host else socket.AF_INET
    s = socket.socket(family, socket.SOCK_STREAM)
    s.settimeout(args.timeout)
    if args.source:
        s.bind((args.source, 0))
    s.connect((args.host, args.port))
    return s


def wrap(args, s):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if args.no_name_check:
        ctx.check_hostname = False
    ctx.load_verify_locations(cafile=args.cafile)
    # A TCP end without close_notify is reported, not taken for the end.
    return ctx.wrap_socket(s, server_hostname=args.name, suppress_ragged_eofs=False)


def read_to_end(s):
    got = b""
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                return got, "eof"
            got += chunk
    except ssl.SSLError as e:
        return got, "ssl-error:" + (e.reason or str(e))
    except ConnectionResetError:
        return got, "reset"
    except socket.timeout:
        return got, "timeout"
    except OSError as e:
        return got, "error:" + str(e.errno)


def run(args, index, results, kept, ready):
    try:
        s = make_socket(args)
    except OSError as e:
        results[index] = "connect-failed %s" % e.errno
        ready.release()
        return
    try:
        if args.mode == "close":
            s.close()
            results[index] = "closed"
            ready.release()
            return
        if args.mode == "reset":
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            s.close()
            results[index] = "reset"
            ready.release()
            return
        if args.tls:
            try:
                s = wrap(args, s)
            except ssl.SSLError as e:
                results[index] = "tls-failed " + (e.reason or str(e))
                ready.release()
                return
            except OSError as e:
                results[index] = "tls-failed os-%s" % e.errno
                ready.release()
                return
        if args.mode == "hold":
            kept.append(s)
            detail = ""
            if args.tls:
                cert = s.getpeercert()
                subject = dict(x[0] for x in cert.get("subject", ())) if cert else {}
                detail = " " + subject.get("commonName", "?")
            results[index] = "holding" + detail
            ready.release()
            # Reports when the server ends the connection.
            got, end = read_to_end(s)
            results[index] = "ended " + end
            return
        if args.mode == "send":
            s.sendall(args.data.encode().decode("unicode_escape").encode("latin-1"))
            ready.release()
            got, end = read_to_end(s)
            results[index] = "ended %s %d" % (end, len(got))
            return
        if args.mode == "echo":
            payload = bytes((i * 7 + index) & 0xFF for i in range(args.bytes))
            s.sendall(payload)
            got = b""
            while len(got) < len(payload):
                chunk = s.recv(65536)
                if not chunk:
                    break
                got += chunk
            results[index] = "echoed" if got == payload else "mismatch %d" % len(got)
            s.close()
            ready.release()
            return
    except Exception as e:  # noqa: BLE001 - one line per connection whatever happens
        results[index] = "exception " + type(e).__name__
        ready.release()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--source", default="", help="local address to connect from")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--count", type=int, default=1)
    p.add_argument("--mode", default="hold", choices=["hold", "close", "reset", "send", "echo"])
    p.add_argument("--tls", action="store_true")
    p.add_argument("--cafile")
    p.add_argument("--name", default="localhost")
    p.add_argument("--no-name-check", action="store_true")
    p.add_argument("--data", default="")
    p.add_argument("--bytes", type=int, default=1024)
    p.add_argument("--timeout", type=float, default=20.0)
    args = p.parse_args()
    if args.host not in ("127.0.0.1", "::1"):
        sys.exit("loopback only")

    print("PORT %d" % args.port, flush=True)
    results = [None] * args.count
    kept = []
    ready = threading.Semaphore(0)
    threads = [threading.Thread(target=run, args=(args, i, results, kept, ready), daemon=True)
               for i in range(args.count)]
    for t in threads:
        t.start()
    for _ in threads:
        ready.acquire()
    print("READY", flush=True)
    for i, r in enumerate(results):
        print("%d %s" % (i, r), flush=True)

    def report_ends():
        for t in threads:
            t.join()
        for i, r in enumerate(results):
            print("END %d %s" % (i, r), flush=True)
    threading.Thread(target=report_ends, daemon=True).start()
    sys.stdin.read()
    for s in kept:
        try:
            s.close()
        except OSError:
            pass


if __name__ == "__main__":
    main()
