#!/usr/bin/python3
"""TLS peer for the socket tests, on 127.0.0.1 only.

Prints "PORT <n>" first, then serves --connections connections one after
another in the chosen mode:
  echo      echoes every byte until the client ends its stream (or, with
            --stop-after N, once N bytes were echoed), then ends with
            close_notify (--end notify) or a bare TCP close (--end abrupt);
            --end cut sends the last echo as a record cut short (its last
            five bytes missing), then closes TCP
  burst     right after the handshake sends --bytes bytes, close_notify and
            the end of the TCP stream, without waiting for the client
  starttls  sends the plain line "STARTTLS\\n", then upgrades and echoes
  reset     after the handshake reads until --bytes arrived (or the client
            stops), then resets the connection
"""
import argparse
import socket
import ssl
import sys


def send_close_notify(tls):
    # unwrap() would wait for the client's close_notify; without blocking it
    # sends ours and gives up on the answer.
    tls.setblocking(False)
    try:
        tls.unwrap()
    except (ssl.SSLWantReadError, ssl.SSLWantWriteError, ssl.SSLError, OSError):
        pass


def end_stream(raw):
    try:
        raw.shutdown(socket.SHUT_WR)
    except OSError:
        pass


def echo(tls, end, stop_after):
    echoed = 0
    while stop_after == 0 or echoed < stop_after:
        try:
            data = tls.recv(65536)
        except (ssl.SSLError, OSError):
            return
        if not data:
            break
        tls.sendall(data)
        echoed += len(data)
    if end == "notify":
        send_close_notify(tls)


def echo_cut(conn, context, stop_after):
    # Through memory buffers, so the bytes of the last record can be cut.
    incoming = ssl.MemoryBIO()
    outgoing = ssl.MemoryBIO()
    tls = context.wrap_bio(incoming, outgoing, server_side=True)

    def flush():
        data = outgoing.read()
        if data:
            conn.sendall(data)

    def feed():
        data = conn.recv(65536)
        if not data:
            raise EOFError()
        incoming.write(data)

    try:
        while True:
            try:
                tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                flush()
                feed()
        flush()
        echoed = b""
        while len(echoed) < stop_after:
            try:
                echoed += tls.read(65536)
            except ssl.SSLWantReadError:
                flush()
                feed()
        flush()
        tls.write(echoed)
        conn.sendall(outgoing.read()[:-5])
    except (ssl.SSLError, OSError, EOFError):
        pass
    conn.close()


def serve(conn, context, args):
    conn.settimeout(30)
    if args.mode == "echo" and args.end == "cut":
        echo_cut(conn, context, args.stop_after)
        return
    if args.mode == "starttls":
        conn.sendall(b"STARTTLS\n")
    try:
        tls = context.wrap_socket(conn, server_side=True)
    except (ssl.SSLError, OSError):
        conn.close()
        return
    if args.mode in ("echo", "starttls"):
        echo(tls, args.end, args.stop_after)
        tls.close()
    elif args.mode == "burst":
        tls.sendall(b"b" * args.bytes)
        send_close_notify(tls)
        end_stream(conn)
        tls.close()
    elif args.mode == "reset":
        seen = 0
        while seen < args.bytes:
            try:
                data = tls.recv(65536)
            except (ssl.SSLError, OSError):
                break
            if not data:
                break
            seen += len(data)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
        tls.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--mode", choices=["echo", "burst", "starttls", "reset"], default="echo")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--end", choices=["notify", "abrupt", "cut"], default="notify")
    parser.add_argument("--bytes", type=int, default=65536)
    parser.add_argument("--connections", type=int, default=1)
    parser.add_argument("--stop-after", type=int, default=0)
    args = parser.parse_args()

    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    print("PORT %d" % listener.getsockname()[1], flush=True)
    for _ in range(args.connections):
        conn, _ = listener.accept()
        serve(conn, context, args)
    listener.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
