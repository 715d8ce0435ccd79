#!/usr/bin/python3
"""Scripted client of the coordination service's HTTPS API.

Usage: coord_api_client.py --ca CA_FILE --port PORT [--host HOST]

Each input line is one JSON object: {"method", "path", "token"?, "body"?,
"headers"?}; "body" is sent as given (a text), "token" as a bearer. Each
call runs on a fresh TLS connection that trusts the given CA only and
checks the host name, as the agent does. One output line per call:
{"status": int, "body": text, "headers": {lower-case name: value}}, or
{"status": 0, "error": text} when the connection failed.
"""
import argparse
import http.client
import json
import ssl
import sys


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--ca", required=True)
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--host", default="127.0.0.1")
    args = parser.parse_args()
    context = ssl.create_default_context(cafile=args.ca)
    context.check_hostname = True
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        call = json.loads(line)
        headers = {"Connection": "close", "Accept": "application/json"}
        if call.get("token") is not None:
            headers["Authorization"] = "Bearer " + call["token"]
        headers.update(call.get("headers", {}))
        body = call.get("body")
        if body is not None:
            headers.setdefault("Content-Type", "application/json")
        try:
            connection = http.client.HTTPSConnection(args.host, args.port, context=context, timeout=30)
            connection.request(call["method"], call["path"],
                               body=body.encode("utf-8") if body is not None else None, headers=headers)
            response = connection.getresponse()
            data = response.read().decode("utf-8", "replace")
            result = {"status": response.status, "body": data,
                      "headers": {k.lower(): v for k, v in response.getheaders()}}
            connection.close()
        except (OSError, http.client.HTTPException) as error:
            result = {"status": 0, "error": str(error)}
        print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
