#!/usr/bin/python3
"""A scripted stand-in for the coordination service's HTTPS API, on
127.0.0.1 only (standard library: asyncio and ssl).

Prints "PORT <n>" first and exits when its standard input closes. With
--cert and --key every connection is TLS.

Per request (head at most 64 KiB, body by Content-Length at most 1 MiB) it
prints
    REQUEST <method> <raw target> <headers JSON> <body base64>
with the header names lower-cased ("-" for an empty body), then answers by
the route of its method and path (the target without its query).

Standard-input lines script the routes; the last line for a route wins and
each one is acknowledged with "SCRIPTED <verb> <method> <path>":
    ROUTE <method> <path> <status> <JSON body or ->
    HEADER <method> <path> <name> <value>   an extra response header
    SILENT <method> <path>                  never answers
    DROP <method> <path>                    closes without an answer
    HOLD <method> <path>                    answers wait until RELEASE
    RELEASE <method> <path>                 lets held answers go
Answer lists, for calls that should get different answers in turn:
    THEN <method> <path> <status> <JSON body or ->   appends an answer
    BIG <method> <path> <status> <bytes>             appends a JSON array
                                                     body of that many bytes
A route's list is consumed in order and its last answer repeats; ROUTE
starts the list afresh.
Unscripted routes answer 404 {"error": "Not found"}. Every answer closes the
connection ("Connection: close").

With --ws it also runs the control channel's WebSocket side (python3-websockets)
on a second 127.0.0.1 port, TLS with the same leaf when --cert and --key are
given. It prints "WSPORT <n>" after "PORT <n>", then "WSCONN <path>" per
connection and "WS <text>" per text message ("WSBIN <size>" per binary one),
and takes these lines for the newest connection (each acknowledged with
"SCRIPTED <verb>", or "WSNONE <verb>" without a connection):
    WSSEND <text>     sends the text message
    WSCLOSE <code>    closes with the code
    WSDROP            ends the TLS connection without close_notify, as a
                      crashed service does
The authentication answer, kept until replaced and acknowledged with
"SCRIPTED WSAUTH" (no connection needed):
    WSAUTH accept <json>   the first message without "type" of every later
                           connection is answered with the JSON text
    WSAUTH refuse <text>   ... with {"error": <text>}, then close 1008 after
                           5 s unless the agent closes first
    WSAUTH off             left unanswered (the default)
A "mesh-v2-peers-request" is answered with {"type": "mesh-v2-peers",
"hotspot": <the request's, else the authentication's>, "peers": []}, and
"WSCLOSED <code>" is printed when a connection ends (1006 without a close
frame).
"""
import argparse
import asyncio
import base64
import json
import os
import ssl
import sys

MAX_HEAD = 64 * 1024
MAX_BODY = 1 << 20

REASONS = {200: "OK", 201: "Created", 204: "No Content", 302: "Found", 400: "Bad Request",
           401: "Unauthorized", 403: "Forbidden", 404: "Not Found", 409: "Conflict",
           429: "Too Many Requests", 500: "Internal Server Error", 503: "Service Unavailable"}

routes = {}
extra_headers = {}
held = {}
# ---- answer lists: (method, path) -> answers still to give, the last kept
answer_lists = {}


def big_array(size):
    """A JSON array text of exactly `size` bytes (at least 2)."""
    if size < 8:
        return "[]"
    filler = size - len('[""]')
    return '["' + "x" * filler + '"]'


def apply_list_script(verb, parts):
    key = (parts[1], parts[2])
    answers = answer_lists.setdefault(key, [])
    if not answers and key in routes:
        answers.append(routes[key])
    if verb == "THEN":
        body = parts[4] if len(parts) == 5 else "-"
        answers.append(("answer", int(parts[3]), "" if body == "-" else body))
    else:
        answers.append(("answer", int(parts[3]), big_array(int(parts[4]))))


def next_answer(method, path):
    answers = answer_lists.get((method, path))
    if not answers:
        return routes.get((method, path), ("answer", 404, '{"error": "Not found"}'))
    return answers.pop(0) if len(answers) > 1 else answers[0]
# ---- end of answer lists


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def apply_script(line):
    if apply_ws_script(line):
        return
    parts = line.split(" ", 4)
    verb = parts[0] if parts else ""
    if verb == "ROUTE" and len(parts) >= 4:
        body = parts[4] if len(parts) == 5 else "-"
        routes[(parts[1], parts[2])] = ("answer", int(parts[3]), "" if body == "-" else body)
        answer_lists.pop((parts[1], parts[2]), None)
    elif verb in ("THEN", "BIG") and len(parts) >= 4 + (verb == "BIG"):
        apply_list_script(verb, parts)
    elif verb in ("SILENT", "DROP") and len(parts) >= 3:
        routes[(parts[1], parts[2])] = (verb.lower(), 0, "")
    elif verb == "HOLD" and len(parts) >= 3:
        held[(parts[1], parts[2])] = asyncio.Event()
    elif verb == "RELEASE" and len(parts) >= 3:
        event = held.pop((parts[1], parts[2]), None)
        if event is not None:
            event.set()
    elif verb == "HEADER" and len(parts) == 5:
        extra_headers.setdefault((parts[1], parts[2]), []).append((parts[3], parts[4]))
    else:
        say("BAD " + line)
        return
    say("SCRIPTED %s %s %s" % (verb, parts[1], parts[2]))


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    if len(head) > MAX_HEAD:
        raise ValueError("head too large")
    lines = head.decode("latin-1").split("\r\n")
    method, target, _ = lines[0].split(" ", 2)
    headers = {}
    for line in lines[1:]:
        if not line:
            continue
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    length = int(headers.get("content-length", "0") or "0")
    if length < 0 or length > MAX_BODY:
        raise ValueError("body too large")
    body = await reader.readexactly(length) if length else b""
    return method, target, headers, body


async def serve(reader, writer):
    try:
        try:
            method, target, headers, body = await read_request(reader)
        except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ValueError, ConnectionError,
                ssl.SSLError):
            return
        say("REQUEST %s %s %s %s" % (method, target, json.dumps(headers, sort_keys=True, separators=(",", ":")),
                                     base64.b64encode(body).decode("ascii") if body else "-"))
        path = target.split("?", 1)[0]
        gate = held.get((method, path))
        if gate is not None:
            await gate.wait()
        kind, status, text = next_answer(method, path)
        if kind == "silent":
            await reader.read()  # until the client goes
            return
        if kind == "drop":
            return
        payload = text.encode("utf-8")
        head = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Status")),
                "Content-Length: %d" % len(payload), "Connection: close"]
        if payload:
            head.append("Content-Type: application/json")
        for name, value in extra_headers.get((method, path), []):
            head.append("%s: %s" % (name, value))
        writer.write(("\r\n".join(head) + "\r\n\r\n").encode("latin-1") + payload)
        await writer.drain()
    except (ConnectionError, ssl.SSLError, OSError):
        pass
    finally:
        try:
            writer.close()
            await writer.wait_closed()
        except (ConnectionError, ssl.SSLError, OSError):
            pass


async def read_script(loop):
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    while True:
        line = await reader.readline()
        if not line:
            os._exit(0)
        line = line.decode("utf-8").rstrip("\r\n")
        if line:
            apply_script(line)


# ---- the control channel's WebSocket side (--ws) ---------------------------------

ws_connections = []
# ("accept", json text) or ("refuse", error text); None leaves it unanswered
ws_auth = None
REFUSAL_CLOSE_DELAY_S = 5


def json_object(text):
    try:
        value = json.loads(text)
    except ValueError:
        return None
    return value if isinstance(value, dict) else None


async def close_refused(ws):
    await asyncio.sleep(REFUSAL_CLOSE_DELAY_S)
    await ws.close(1008, "authentication refused")


async def answer_ws_message(ws, message, session):
    """The scripted answers: the authentication, then the peers request."""
    parsed = json_object(message)
    if parsed is None:
        return
    if "type" not in parsed and not session["authenticated"]:
        session["authenticated"] = True
        session["hotspot"] = str(parsed.get("hotspot", ""))
        if ws_auth is None:
            return
        kind, text = ws_auth
        if kind == "accept":
            await ws.send(text)
        else:
            await ws.send(json.dumps({"error": text}))
            session["refusal"] = asyncio.ensure_future(close_refused(ws))
    elif parsed.get("type") == "mesh-v2-peers-request":
        hotspot = parsed.get("hotspot") or session["hotspot"]
        await ws.send(json.dumps({"type": "mesh-v2-peers", "hotspot": hotspot, "peers": []}))


async def ws_session(ws, path=None):
    import websockets
    say("WSCONN " + (path if path is not None else getattr(ws, "path", "")))
    ws_connections.append(ws)
    session = {"authenticated": False, "hotspot": "", "refusal": None}
    try:
        async for message in ws:
            if isinstance(message, str):
                say("WS " + message)
                await answer_ws_message(ws, message, session)
            else:
                say("WSBIN %d" % len(message))
    except websockets.ConnectionClosed:
        pass
    finally:
        if session["refusal"] is not None:
            session["refusal"].cancel()
        if ws in ws_connections:
            ws_connections.remove(ws)
        code = ws.close_code
        say("WSCLOSED %d" % (code if code is not None else 1006))


def apply_ws_auth(rest):
    global ws_auth
    kind, _, text = rest.partition(" ")
    if kind == "accept" and json_object(text) is not None:
        ws_auth = ("accept", text)
    elif kind == "refuse" and text:
        ws_auth = ("refuse", text)
    elif kind == "off" and not text:
        ws_auth = None
    else:
        say("BAD WSAUTH " + rest)
        return
    say("SCRIPTED WSAUTH")


def apply_ws_script(line):
    verb, _, rest = line.partition(" ")
    if verb == "WSAUTH":
        apply_ws_auth(rest)
        return True
    if verb not in ("WSSEND", "WSCLOSE", "WSDROP"):
        return False
    if not ws_connections:
        say("WSNONE " + verb)
        return True
    ws = ws_connections[-1]
    if verb == "WSSEND":
        asyncio.ensure_future(ws.send(rest))
    elif verb == "WSCLOSE":
        asyncio.ensure_future(ws.close(int(rest) if rest else 1000))
    else:
        # No close frame and no TLS close_notify: the transport just goes.
        ws_connections.remove(ws)
        ws.transport.abort()
    say("SCRIPTED " + verb)
    return True


async def start_ws(context):
    import websockets
    server = await websockets.serve(ws_session, "127.0.0.1", 0, ssl=context, max_size=1 << 20)
    say("WSPORT %d" % server.sockets[0].getsockname()[1])
    return server


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--ws", action="store_true")
    args = parser.parse_args()
    context = None
    if args.cert and args.key:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
    server = await asyncio.start_server(serve, "127.0.0.1", 0, ssl=context, limit=MAX_HEAD + 1024)
    say("PORT %d" % server.sockets[0].getsockname()[1])
    ws_server = await start_ws(context) if args.ws else None
    await read_script(asyncio.get_running_loop())


if __name__ == "__main__":
    asyncio.run(main())
