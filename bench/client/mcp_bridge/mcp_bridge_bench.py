#!/usr/bin/python3
"""The MCP bridge's figures, run by run_mcp_bridge_bench.sh (on demand only).

  1. Endpoint rate: wrk POSTs "ping" on one initialized session (4
     connections, --seconds each) to the bridge, to the SDK 1.24.0 upstream
     in JSON mode, and GETs /json of ry_http_bench_server (the framework's
     own ceiling).
  2. Forwarding cost: sequential bridge.rpc "echo" calls through the bridge
     against direct POSTs of the same JSON-RPC to the same upstream, over
     http and over https (the https rows hold the bridge's per-call
     handshake).
  3. Pings under load: ping latency on the bridge alone and while 64 held
     calls wait on the upstream.

Every measurement runs --runs times; the medians are compared. Traffic goes
to 127.0.0.1 only (and the test CA's "localhost" leaf for https). Writes the
JSON report to --out and prints the ratio table. The goals are reported,
never asserted."""
import argparse
import http.client
import json
import os
import re
import shutil
import ssl
import statistics
import subprocess
import sys
import tempfile
import threading
import time

sys.dont_write_bytecode = True
ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "peers"))
import mcp_bridge_e2e as e2e  # noqa: E402  (peers, certificates, processes)

TOKEN = "bench-bridge-token"
PROTOCOL = "2025-06-18"
ACCEPT = "application/json, text/event-stream"


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


class Endpoint:
    """A keep-alive connection to one MCP endpoint with a session."""

    def __init__(self, host, port, path, headers, context=None):
        self.host, self.port, self.path = host, port, path
        self.headers = dict(headers)
        self.context = context
        self.connection = None
        self.session = ""

    def open(self):
        if self.context is not None:
            self.connection = http.client.HTTPSConnection(self.host, self.port, timeout=120, context=self.context)
        else:
            self.connection = http.client.HTTPConnection(self.host, self.port, timeout=120)

    def post(self, message):
        if self.connection is None:
            self.open()
        headers = dict(self.headers, **{"Content-Type": "application/json", "Accept": ACCEPT})
        if self.session:
            headers["Mcp-Session-Id"] = self.session
            headers["Mcp-Protocol-Version"] = PROTOCOL
        self.connection.request("POST", self.path, json.dumps(message), headers)
        response = self.connection.getresponse()
        body = response.read().decode()
        if response.getheader("mcp-session-id"):
            self.session = response.getheader("mcp-session-id")
        return response.status, body

    def initialize(self):
        status, body = self.post({"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                  "params": {"protocolVersion": PROTOCOL, "capabilities": {},
                                             "clientInfo": {"name": "ry-bench", "version": "1"}}})
        if status != 200 or not self.session:
            raise RuntimeError("initialize on %s:%d failed: %d %s" % (self.host, self.port, status, body))
        self.post({"jsonrpc": "2.0", "method": "notifications/initialized"})
        return self.session

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None


def timed(call):
    start = time.perf_counter()
    result = call()
    return (time.perf_counter() - start) * 1000.0, result


class Bench:
    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.processes = []
        self.rows = []
        self.raw = {}

    def start(self, kind, argv, env=None):
        process = kind(argv, env=env)
        self.processes.append(process)
        return process

    def setup(self):
        self.certs = e2e.make_certificates(self.folder)
        node = shutil.which("node")
        upstream = os.path.join(e2e.NODE_DIR, "mcp_upstream.mjs")
        self.up = self.start(e2e.Peer, [node, upstream, "--mode", "json", "--lifetime", "7200"])
        self.up_tls = self.start(e2e.Peer, [node, upstream, "--mode", "json", "--lifetime", "7200",
                                            "--cert", self.certs["leaf"], "--key", self.certs["key"]])
        self.ceiling = self.start(e2e.Peer, [self.args.bench_server, "--port", "0", "--stdin-quit"])
        for peer in (self.up, self.up_tls, self.ceiling):
            peer.wait_port()
        services = [
            {"id": "up", "endpoint": "http://127.0.0.1:%d/mcp" % self.up.port, "timeoutMs": 120000},
            {"id": "tls", "endpoint": "https://localhost:%d/mcp" % self.up_tls.port, "tlsCaFile": self.certs["ca"],
             "timeoutMs": 120000},
        ]
        services_file = os.path.join(self.folder, "services.json")
        descriptor = os.open(services_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as out:
            json.dump({"services": services}, out)
        self.port = e2e.free_port()
        self.bridge = self.start(e2e.Process, [self.args.bridge, "--port=%d" % self.port, "--mcp_token=" + TOKEN,
                                               "--services_file=" + services_file])
        line = self.bridge.next_line(30)
        if line is None or not line.startswith("[McpBridge] listening on"):
            raise RuntimeError("the bridge did not start: %s %s" % (line, self.bridge.errors))
        self.tls_context = ssl.create_default_context(cafile=self.certs["ca"])

    def bridge_endpoint(self):
        return Endpoint("127.0.0.1", self.port, "/mcp", {"Authorization": "Bearer " + TOKEN})

    def stop(self):
        for process in reversed(self.processes):
            process.stop()

    # ---- 1. endpoint rate --------------------------------------------------
    def wrk(self, url, script=None):
        argv = ["timeout", str(self.args.seconds + 60), "wrk", "-t2", "-c4", "-d%ds" % self.args.seconds, "--latency"]
        if script:
            argv += ["-s", script]
        out = subprocess.run(argv + [url], capture_output=True, text=True, timeout=self.args.seconds + 90).stdout
        rate = re.search(r"Requests/sec:\s+([0-9.]+)", out)
        non2xx = re.search(r"Non-2xx or 3xx responses:\s+(\d+)", out)
        errors = re.search(r"Socket errors:.*", out)
        if rate is None:
            raise RuntimeError("wrk printed no rate: %s" % out)
        return float(rate.group(1)), int(non2xx.group(1)) if non2xx else 0, errors.group(0) if errors else ""

    def ping_script(self, name, session, token):
        path = os.path.join(self.folder, name + ".lua")
        headers = {"Content-Type": "application/json", "Accept": ACCEPT, "Mcp-Session-Id": session,
                   "Mcp-Protocol-Version": PROTOCOL}
        if token:
            headers["Authorization"] = "Bearer " + token
        with open(path, "w") as out:
            out.write('wrk.method = "POST"\n')
            out.write("wrk.body = %s\n" % json.dumps(json.dumps({"jsonrpc": "2.0", "id": 1, "method": "ping"})))
            for name_, value in headers.items():
                out.write('wrk.headers["%s"] = "%s"\n' % (name_, value))
        return path

    def endpoint_rate(self):
        bridge = self.bridge_endpoint()
        bridge_script = self.ping_script("bridge", bridge.initialize(), TOKEN)
        bridge.close()
        upstream = Endpoint("127.0.0.1", self.up.port, "/mcp", {})
        upstream_script = self.ping_script("upstream", upstream.initialize(), "")
        upstream.close()
        targets = [
            ("bridge ping", "http://127.0.0.1:%d/mcp" % self.port, bridge_script),
            ("sdk-1.24.0 upstream ping", "http://127.0.0.1:%d/mcp" % self.up.port, upstream_script),
            ("ry_http_bench_server GET /json", "http://127.0.0.1:%d/json" % self.ceiling.port, None),
        ]
        rates = {name: [] for name, _, _ in targets}
        for _ in range(self.args.runs):
            for name, url, script in targets:
                rate, non2xx, errors = self.wrk(url, script)
                if non2xx:
                    raise RuntimeError("%s: %d answers were not 2xx (%s)" % (name, non2xx, errors))
                rates[name].append(rate)
        self.raw["endpointRate"] = rates
        medians = {name: statistics.median(values) for name, values in rates.items()}
        self.rows.append({"row": "endpoint rate: bridge / SDK upstream (req/s)", "bridge": medians["bridge ping"],
                          "other": medians["sdk-1.24.0 upstream ping"],
                          "ratio": medians["bridge ping"] / medians["sdk-1.24.0 upstream ping"], "goal": ">= 1.0"})
        self.rows.append({"row": "endpoint rate: bridge / ry_http_bench_server /json (req/s)",
                          "bridge": medians["bridge ping"], "other": medians["ry_http_bench_server GET /json"],
                          "ratio": medians["bridge ping"] / medians["ry_http_bench_server GET /json"],
                          "goal": ">= 0.5"})

    # ---- 2. forwarding cost ------------------------------------------------
    def forwarding(self, scheme, calls):
        service = "up" if scheme == "http" else "tls"
        peer = self.up if scheme == "http" else self.up_tls
        through, direct = [], []
        for _ in range(self.args.runs):
            bridge = self.bridge_endpoint()
            bridge.initialize()
            opened = self.rpc(bridge, service, {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                                "params": {"protocolVersion": PROTOCOL, "capabilities": {},
                                                           "clientInfo": {"name": "ry-bench", "version": "1"}}}, "")
            upstream_session = opened["mcpSessionId"]
            self.rpc(bridge, service, {"jsonrpc": "2.0", "method": "notifications/initialized"}, upstream_session)
            echo = {"jsonrpc": "2.0", "id": 2, "method": "tools/call",
                    "params": {"name": "echo", "arguments": {"text": "hello"}}}
            samples = []
            for _ in range(calls):
                took, result = timed(lambda: self.rpc(bridge, service, echo, upstream_session))
                if result.get("statusCode") != 200:
                    raise RuntimeError("a forwarded echo failed: %s" % result)
                samples.append(took)
            bridge.close()
            through.append(statistics.median(samples))

            host = "127.0.0.1" if scheme == "http" else "localhost"
            plain = Endpoint(host, peer.port, "/mcp", {}, None if scheme == "http" else self.tls_context)
            plain.initialize()
            samples = []
            for _ in range(calls):
                took, (status, body) = timed(lambda: plain.post(echo))
                if status != 200:
                    raise RuntimeError("a direct echo failed: %d %s" % (status, body))
                samples.append(took)
            plain.close()
            direct.append(statistics.median(samples))
        self.raw["forwarding_" + scheme] = {"bridgeP50Ms": through, "directP50Ms": direct, "calls": calls}
        bridge_p50 = statistics.median(through)
        direct_p50 = statistics.median(direct)
        self.rows.append({"row": "forwarding p50, %s: bridge.rpc / direct POST (ms)" % scheme, "bridge": bridge_p50,
                          "other": direct_p50, "ratio": bridge_p50 / direct_p50,
                          "addedMs": bridge_p50 - direct_p50,
                          "goal": "added <= 2 ms" if scheme == "http" else "reported (one handshake per call)"})

    def rpc(self, endpoint, service, request, session):
        arguments = {"serviceId": service, "request": request, "protocolVersion": PROTOCOL}
        if session:
            arguments["sessionId"] = session
        status, body = endpoint.post({"jsonrpc": "2.0", "id": 7, "method": "tools/call",
                                      "params": {"name": "bridge.rpc", "arguments": arguments}})
        if status != 200:
            raise RuntimeError("bridge.rpc answered %d %s" % (status, body))
        return json.loads(body)["result"]["structuredContent"]

    # ---- 3. pings under load -----------------------------------------------
    def ping_latencies(self, endpoint, count):
        samples = []
        for _ in range(count):
            took, (status, body) = timed(lambda: endpoint.post({"jsonrpc": "2.0", "id": 3, "method": "ping"}))
            if status != 200:
                raise RuntimeError("a ping failed: %d %s" % (status, body))
            samples.append(took)
        return samples

    def pings_under_load(self):
        idle_p99, loaded_p99, loaded_p50 = [], [], []
        held_total = 0
        for _ in range(self.args.runs):
            pinger = self.bridge_endpoint()
            pinger.initialize()
            self.ping_latencies(pinger, 50)  # warm-up, not counted
            idle_p99.append(percentile(self.ping_latencies(pinger, self.args.pings), 0.99))
            opener = self.bridge_endpoint()
            opener.initialize()
            upstream_session = self.rpc(opener, "up", {"jsonrpc": "2.0", "id": 1, "method": "initialize",
                                                       "params": {"protocolVersion": PROTOCOL, "capabilities": {},
                                                                  "clientInfo": {"name": "ry-bench",
                                                                                 "version": "1"}}}, "")["mcpSessionId"]
            outcomes = []

            def hold(index):
                caller = self.bridge_endpoint()
                caller.session = opener.session
                result = self.rpc(caller, "up", {"jsonrpc": "2.0", "id": 100 + index, "method": "tools/call",
                                                 "params": {"name": "slow", "arguments": {"hold": True}}},
                                  upstream_session)
                outcomes.append(result.get("statusCode"))
                caller.close()

            threads = [threading.Thread(target=hold, args=(i,), daemon=True) for i in range(64)]
            for thread in threads:
                thread.start()
            held_total += 64
            self.up.count_calls("slow", held_total)
            samples = self.ping_latencies(pinger, self.args.pings)
            loaded_p99.append(percentile(samples, 0.99))
            loaded_p50.append(percentile(samples, 0.50))
            self.up.write("RELEASE")
            for thread in threads:
                thread.join(120)
            if outcomes.count(200) != 64:
                raise RuntimeError("held calls ended with %s" % outcomes)
            pinger.close()
            opener.close()
        self.raw["pingsUnderLoad"] = {"idleP99Ms": idle_p99, "loadedP99Ms": loaded_p99, "loadedP50Ms": loaded_p50,
                                      "pings": self.args.pings}
        self.rows.append({"row": "ping p99 with 64 waiting calls / idle (ms)", "bridge": statistics.median(loaded_p99),
                          "other": statistics.median(idle_p99),
                          "ratio": statistics.median(loaded_p99) / statistics.median(idle_p99), "goal": "reported"})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--bench-server", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--seconds", type=int, default=10)
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--tls-calls", type=int, default=200)
    parser.add_argument("--pings", type=int, default=500)
    args = parser.parse_args()
    args.bridge = os.path.abspath(args.bridge)
    args.bench_server = os.path.abspath(args.bench_server)
    folder = tempfile.mkdtemp(prefix="ry-mcp-bench-")
    bench = Bench(args, folder)
    try:
        bench.setup()
        bench.endpoint_rate()
        bench.forwarding("http", args.calls)
        bench.forwarding("https", args.tls_calls)
        bench.pings_under_load()
    finally:
        bench.stop()
        shutil.rmtree(folder, ignore_errors=True)
    report = {"when": time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime()), "runs": args.runs,
              "cores": os.cpu_count(), "loadAverage": os.getloadavg()[0], "rows": bench.rows, "raw": bench.raw}
    with open(args.out, "w") as out:
        json.dump(report, out, indent=1)
    print("%-62s %12s %12s %8s  %s" % ("row (medians of %d runs)" % args.runs, "bridge", "other", "ratio", "goal"))
    for row in bench.rows:
        extra = " (added %.2f ms)" % row["addedMs"] if "addedMs" in row else ""
        print("%-62s %12.2f %12.2f %7.2fx  %s%s" % (row["row"], row["bridge"], row["other"], row["ratio"],
                                                    row["goal"], extra))
    print("report: " + args.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
