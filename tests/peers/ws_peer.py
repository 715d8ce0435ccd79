#!/usr/bin/python3
"""WebSocket peers for the RyWebSocket tests, on 127.0.0.1 port 0.

Prints "PORT <n>" first; exits when standard input closes or after 120 s.
Modes:
  echo [--no-compression] [--tls CERT KEY]
                            python3-websockets echo server (asyncio API)
  client URL [--no-compression] [--cafile CA]
                            python3-websockets client (wss URLs trusting CA
                            only, host name checked): prints "PORT 1", sends
                            "hello" and 100000 bytes, prints "ECHO OK" when both
                            come back unchanged (else "ECHO BAD"), closes 1000
  tlsredirect CERT KEY PORT TLS server answering every request with
                            302 Location: http://127.0.0.1:PORT/
  redirect                  raw server answering every request with
                            302 Location: ws://127.0.0.1:<own port>/again;
                            prints "CONN" per connection
  noclose                   raw server that completes the handshake, then
                            reads and ignores everything (never answers Close
                            or a ping)
  reset                     raw server that completes the handshake, waits for
                            the client's first bytes, then closes with
                            SO_LINGER 0 (a reset)
  sequence                  raw server: 101, a text "hello" and Close 1000 in
                            one write, then the end of the stream once the
                            client answered
  drop [--close-first]      raw server: 101 and a text "hello" (then Close 1000
                            with --close-first) in one write; once the client
                            answered, the connection ends without close_notify
  plain                     raw listener that only prints "CONN" per connection
                            (with --tls it completes TLS and then holds the
                            connection without ever answering the upgrade)
  The raw modes take --tls CERT KEY (TLS with that leaf); with it every raw
  mode prints "CONN" per connection.
  proxy [--status N]        CONNECT proxy: prints "HEAD <base64 of the request
                            head>", refuses every target but 127.0.0.1, ::1 and
                            localhost (403), answers N instead of 200 when given,
                            else tunnels both ways
"""
import asyncio
import base64
import hashlib
import socket
import struct
import sys

GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"


def accept_of(key):
    return base64.b64encode(hashlib.sha1(key + GUID).digest())


async def read_head(reader):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = await reader.read(4096)
        if not chunk:
            return None
        data += chunk
    return data


def key_of(head):
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"sec-websocket-key:"):
            return line.split(b":", 1)[1].strip()
    return b""


def upgrade(head):
    return (b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            b"Sec-WebSocket-Accept: " + accept_of(key_of(head)) + b"\r\n\r\n")


async def watch_stdin():
    loop = asyncio.get_running_loop()
    await loop.run_in_executor(None, sys.stdin.read)


async def main():
    mode = sys.argv[1]
    port_box = {}
    if mode == "client":
        import websockets
        print("PORT 1", flush=True)
        compression = None if "--no-compression" in sys.argv else "deflate"
        context = None
        if "--cafile" in sys.argv:
            import ssl
            context = ssl.create_default_context(cafile=sys.argv[sys.argv.index("--cafile") + 1])
        try:
            async with websockets.connect(sys.argv[2], compression=compression, max_size=None,
                                          ssl=context) as ws:
                big = bytes((i * 7) & 0xFF for i in range(100000))
                await ws.send("hello")
                await ws.send(big)
                first = await ws.recv()
                second = await ws.recv()
                ok = first == "hello" and second == big
                print("EXTENSIONS " + str(ws.response_headers.get("Sec-WebSocket-Extensions")), flush=True)
                print("ECHO OK" if ok else "ECHO BAD", flush=True)
        except Exception as e:
            print("ECHO ERROR " + repr(e), flush=True)
        await asyncio.wait_for(watch_stdin(), 120)
        return
    if mode == "echo":
        import websockets
        compression = None if "--no-compression" in sys.argv else "deflate"

        async def echo(ws, path=None):
            try:
                async for message in ws:
                    await ws.send(message)
            except websockets.ConnectionClosed:
                pass

        context = None
        if "--tls" in sys.argv:
            import ssl
            at = sys.argv.index("--tls")
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(sys.argv[at + 1], sys.argv[at + 2])
        server = await websockets.serve(echo, "127.0.0.1", 0, compression=compression, max_size=None, ssl=context)
    elif mode == "tlsredirect":
        import ssl
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        plain_port = int(sys.argv[4])

        async def handle(reader, writer):
            head = await read_head(reader)
            if head is not None:
                writer.write(b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:%d/\r\n\r\n" % plain_port)
                await writer.drain()
            writer.close()

        server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=context)
    elif mode == "proxy":
        status = int(sys.argv[sys.argv.index("--status") + 1]) if "--status" in sys.argv else 200

        async def pipe(reader, writer):
            try:
                while True:
                    data = await reader.read(65536)
                    if not data:
                        break
                    writer.write(data)
                    await writer.drain()
            except (ConnectionError, OSError):
                pass
            finally:
                writer.close()

        async def handle(reader, writer):
            data = b""
            while b"\r\n\r\n" not in data:
                chunk = await reader.read(4096)
                if not chunk:
                    writer.close()
                    return
                data += chunk
            end = data.index(b"\r\n\r\n") + 4
            head, rest = data[:end], data[end:]
            print("HEAD " + base64.b64encode(head).decode(), flush=True)
            parts = head.split(b"\r\n")[0].split(b" ")
            target = parts[1].decode() if len(parts) > 1 else ""
            host, _, port = target.rpartition(":")
            if status != 200:
                writer.write(b"HTTP/1.1 %d Refused\r\n\r\n" % status)
                await writer.drain()
                writer.close()
                return
            if parts[0] != b"CONNECT" or host not in ("127.0.0.1", "::1", "localhost"):
                writer.write(b"HTTP/1.1 403 Forbidden\r\n\r\n")
                await writer.drain()
                writer.close()
                return
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
            writer.write(b"HTTP/1.1 200 Connection established\r\n\r\n")
            await writer.drain()
            if rest:
                up_writer.write(rest)
            await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

        server = await asyncio.start_server(handle, "127.0.0.1", 0)
    else:
        raw_tls = None
        if "--tls" in sys.argv:
            import ssl
            at = sys.argv.index("--tls")
            raw_tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            raw_tls.load_cert_chain(sys.argv[at + 1], sys.argv[at + 2])

        async def handle(reader, writer):
            if mode in ("redirect", "plain", "reset") or raw_tls is not None:
                print("CONN", flush=True)
            if mode == "plain":
                if raw_tls is not None:
                    try:
                        while await reader.read(4096):
                            pass
                    except (ConnectionError, OSError):
                        pass
                writer.close()
                return
            head = await read_head(reader)
            if head is None:
                writer.close()
                return
            if mode == "redirect":
                writer.write(b"HTTP/1.1 302 Found\r\nLocation: ws://127.0.0.1:%d/again\r\nContent-Length: 0\r\n\r\n"
                             % port_box["port"])
                await writer.drain()
            elif mode == "noclose":
                writer.write(upgrade(head))
                await writer.drain()
                while await reader.read(4096):
                    pass
            elif mode == "reset":
                writer.write(upgrade(head))
                await writer.drain()
                # The client's first bytes show it took the upgrade; a reset
                # before that could discard the answer unread.
                await reader.read(4096)
                sock = writer.get_extra_info("socket")
                sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                writer.transport.abort()
                return
            elif mode == "drop":
                answer = upgrade(head) + b"\x81\x05hello"
                if "--close-first" in sys.argv:
                    answer += b"\x88\x02\x03\xe8"
                writer.write(answer)
                await writer.drain()
                await reader.read(4096)
                # Under TLS this ends the TCP stream without close_notify.
                writer.transport.abort()
                return
            elif mode == "sequence":
                writer.write(upgrade(head) + b"\x81\x05hello" + b"\x88\x02\x03\xe8")
                await writer.drain()
                # The client's Close answer is read first: closing with it
                # unread would reset the connection instead of ending it.
                await reader.read(4096)
            writer.close()

        server = await asyncio.start_server(handle, "127.0.0.1", 0, ssl=raw_tls)
    port_box["port"] = server.sockets[0].getsockname()[1]
    print("PORT %d" % port_box["port"], flush=True)
    try:
        await asyncio.wait_for(watch_stdin(), 120)
    except asyncio.TimeoutError:
        pass


if __name__ == "__main__":
    asyncio.run(main())
