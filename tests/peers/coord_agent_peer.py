#!/usr/bin/python3
"""A scripted fake agent for the coordination service's control channel
and UDP relay (python3-websockets and the socket module).

Prints "PORT <n>" first: the local port of its UDP socket (127.0.0.1).
Then reads one command a line on standard input and prints what it
receives, one event a line:
  connect URL CA        opens the WebSocket (wss trusting CA only, host
                        name checked); prints "OPEN" or "ERROR <text>"
  send JSON             sends one text message
  binary HEX            sends one binary message
  expect TEXT           waits (20 s at most) for a received text holding
                        TEXT, earlier ones included; prints
                        "EXPECTED <message>" or "EXPECT-TIMEOUT <TEXT>"
  bind HOST PORT ID TOKEN
                        sends an "HM2U" bind frame for ID and TOKEN to the
                        relay at HOST:PORT (the target of later "udp"),
                        with 16 zero bytes for the cookie; an answer
                        carrying another cookie is bound again with it at
                        once; the answer with the cookie sent prints
                        "BOUND <hex of the frame without the cookie>"
  udp HEX               sends one datagram to the relay
  close CODE            closes the WebSocket with CODE
Events: "TEXT <message>", "BINARY <hex>", "UDP <hex>" (datagrams from the
relay only), "CLOSED <code>". Exits when standard input closes or after
120 s.
"""
import asyncio
import socket
import ssl
import struct
import sys

import websockets

COOKIE_BYTES = 16


def out(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Agent:
    def __init__(self, loop):
        self.loop = loop
        self.ws = None
        self.texts = []
        self.arrived = asyncio.Event()
        self.relay = None
        self.bind_frame = None
        self.cookie = bytes(COOKIE_BYTES)
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.udp.bind(("127.0.0.1", 0))
        self.udp.setblocking(False)
        loop.add_reader(self.udp.fileno(), self.on_datagram)

    def on_datagram(self):
        try:
            data, source = self.udp.recvfrom(65536)
        except BlockingIOError:
            return
        if self.relay is not None and source == self.relay:
            out("UDP " + data.hex())
            frame = self.bind_frame
            if frame is not None and len(data) == len(frame) + COOKIE_BYTES and data.startswith(frame):
                cookie = data[len(frame):]
                if cookie == self.cookie:
                    out("BOUND " + frame.hex())
                else:
                    self.cookie = cookie
                    self.udp.sendto(frame + cookie, self.relay)

    async def receive(self):
        try:
            async for message in self.ws:
                if isinstance(message, bytes):
                    out("BINARY " + message.hex())
                else:
                    self.texts.append(message)
                    self.arrived.set()
                    out("TEXT " + message)
        except websockets.ConnectionClosed:
            pass
        out("CLOSED %d" % (self.ws.close_code or 1006))

    async def connect(self, url, ca):
        context = None
        if url.startswith("wss:"):
            context = ssl.create_default_context(cafile=ca)
        try:
            self.ws = await websockets.connect(url, ssl=context, max_size=None, ping_interval=None)
        except Exception as error:  # the test reads the reason
            out("ERROR " + str(error).replace("\n", " "))
            return
        out("OPEN")
        self.loop.create_task(self.receive())

    async def expect(self, text):
        deadline = self.loop.time() + 20
        seen = 0
        while True:
            for message in self.texts[seen:]:
                if text in message:
                    out("EXPECTED " + message)
                    return
            seen = len(self.texts)
            remaining = deadline - self.loop.time()
            if remaining <= 0:
                out("EXPECT-TIMEOUT " + text)
                return
            self.arrived.clear()
            try:
                await asyncio.wait_for(self.arrived.wait(), remaining)
            except asyncio.TimeoutError:
                pass

    async def run(self, line):
        word, _, rest = line.partition(" ")
        if word == "connect":
            url, ca = rest.split(" ", 1)
            await self.connect(url, ca)
        elif word == "send":
            await self.ws.send(rest)
        elif word == "binary":
            await self.ws.send(bytes.fromhex(rest))
        elif word == "expect":
            await self.expect(rest)
        elif word == "bind":
            host, port, client_id, token = rest.split(" ")
            self.relay = (host, int(port))
            cid = client_id.encode()
            tok = token.encode()
            frame = b"HM2U" + struct.pack(">HH", len(cid), len(tok)) + cid + tok
            self.bind_frame = frame
            self.cookie = bytes(COOKIE_BYTES)
            self.udp.sendto(frame + self.cookie, self.relay)
        elif word == "udp":
            self.udp.sendto(bytes.fromhex(rest), self.relay)
        elif word == "close":
            await self.ws.close(code=int(rest))
        else:
            out("ERROR unknown command " + word)


async def main():
    loop = asyncio.get_running_loop()
    agent = Agent(loop)
    out("PORT %d" % agent.udp.getsockname()[1])
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            break
        line = line.decode().rstrip("\n")
        if line:
            await agent.run(line)


if __name__ == "__main__":
    try:
        asyncio.run(asyncio.wait_for(main(), 120))
    except asyncio.TimeoutError:
        pass
