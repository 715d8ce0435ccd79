#!/usr/bin/python3
"""A Streamable HTTP MCP service on 127.0.0.1 for the bridge's memory tests.

Prints "PORT <n>" first and exits when its standard input closes. Every POST
is answered 200 application/json with the JSON-RPC result
{"jsonrpc": "2.0", "id": <the request's id>, "result": <the request's params>},
so a reply is as large as the request it answers. Bodies up to 17 MiB.
"""
import http.server
import json
import sys
import threading

MAX_BODY = 17 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length > MAX_BODY:
            self.send_error(413)
            return
        request = json.loads(self.rfile.read(length) or b"{}")
        body = json.dumps({"jsonrpc": "2.0", "id": request.get("id"), "result": request.get("params")},
                          separators=(",", ":")).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print("PORT %d" % server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()


if __name__ == "__main__":
    main()
