#!/usr/bin/python3
"""End-to-end cases of HalvoMcpBridgeAgent against the reference MCP SDK on
127.0.0.1: node clients (tests/peers/node/mcp_client.mjs) through the bridge
to SDK upstream services (mcp_upstream.mjs) and the scripted HTTP peer.

  --bridge <path>  the built binary
  --sdk <alias>    the client's SDK package (mcp-sdk-2025-06-18, mcp-sdk-latest)
  --case <name>    connect | upstream | failures | concurrency | guard |
                   sessions | https

In a mkdtemp folder it makes a test CA and a leaf for localhost with the
openssl tool, writes the services file, starts the upstream peers and the
bridge, runs the case and stops every process it started by pid. Exit 0 on
success, 1 on a failure, 77 when node, the npm packages or openssl are
missing (1 under RY_TEST_STRICT=1). Every wait has a hang bound.
RY_E2E_VERBOSE=1 prints every line the children print."""
import argparse
import http.client
import json
import os
import queue
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_DIR = os.path.join(HERE, "node")
HANG_S = 60
BRIDGE_TOKEN = "bridge-token-e2e"
UPSTREAM_TOKEN = "upstream-token-e2e"
PROTOCOL = "2025-06-18"
VERBOSE = os.environ.get("RY_E2E_VERBOSE") == "1"
TOOL_NAMES = ["bridge.list_services", "bridge.get_service", "bridge.rpc"]


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def skip(message):
    print(("FAIL: " if os.environ.get("RY_TEST_STRICT") == "1" else "SKIP: ") + message)
    sys.exit(1 if os.environ.get("RY_TEST_STRICT") == "1" else 77)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class Process:
    """A child with piped standard input and output; output lines are queued
    by a reader thread (standard error is kept for the failure text)."""

    def __init__(self, argv, env=None, cwd=None):
        self.argv = argv
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, env=env, cwd=cwd)
        self.lines = queue.Queue()
        self.seen = []
        self.errors = []
        threading.Thread(target=self._pump, args=(self.proc.stdout, self.lines), daemon=True).start()
        self._err_thread = threading.Thread(target=self._pump_err, daemon=True)
        self._err_thread.start()

    @staticmethod
    def _pump(stream, sink):
        for line in stream:
            sink.put(line.rstrip("\n"))
        sink.put(None)

    def _pump_err(self):
        for line in self.proc.stderr:
            self.errors.append(line.rstrip("\n"))

    def next_line(self, bound=HANG_S):
        """The next output line; None at the end of the output. Fails after
        the hang bound."""
        try:
            line = self.lines.get(timeout=bound)
        except queue.Empty:
            raise Failure("%s printed nothing for %d s; stderr: %s" %
                          (os.path.basename(self.argv[1 if len(self.argv) > 1 else 0]), bound,
                           "\n".join(self.errors[-20:])))
        if line is not None:
            self.seen.append(line)
            if VERBOSE:
                print("%s| %s" % (os.path.basename(self.argv[1 if len(self.argv) > 1 else 0]), line[:600]))
        return line

    def wait_for(self, predicate, what, bound=HANG_S):
        deadline = time.monotonic() + bound
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise Failure("no %s within %d s; seen: %s" % (what, bound, self.seen[-10:]))
            line = self.next_line(left)
            if line is None:
                raise Failure("output ended before %s; stderr: %s" % (what, "\n".join(self.errors[-20:])))
            if predicate(line):
                return line

    def write(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def stop(self):
        if self.proc.poll() is None:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                self.proc.send_signal(signal.SIGTERM)
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        # Whatever it wrote last is read before its exit is judged.
        self._err_thread.join(10)
        return self.proc.returncode


class Peer(Process):
    """A peer that prints "PORT <n>" first; port is 0 until wait_port()."""

    def __init__(self, argv, env=None):
        super().__init__(argv, env=env)
        self.port = 0

    def wait_port(self):
        first = self.wait_for(lambda line: line.startswith("PORT "), "PORT line", 30)
        self.port = int(first.split()[1])
        return self

    def count_calls(self, tool, target):
        """Waits until `target` "CALL <tool>" lines were printed in all."""
        counted = sum(1 for line in self.seen if line == "CALL " + tool)
        while counted < target:
            self.wait_for(lambda line: line == "CALL " + tool, "%d CALL %s lines" % (target, tool))
            counted += 1


def make_certificates(folder):
    """A CA and a leaf for localhost (DNS:localhost, IP:127.0.0.1) signed by it."""
    def openssl(*argv):
        done = subprocess.run(["openssl", *argv], cwd=folder, capture_output=True, text=True, timeout=HANG_S)
        check(done.returncode == 0, "openssl %s: %s" % (argv[0], done.stderr))

    # P-256 keys: quick to make on a loaded machine.
    p256 = ("-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes")
    openssl("req", "-x509", *p256, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2",
            "-subj", "/CN=ry-e2e-test-ca", "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    openssl("req", *p256, "-keyout", "leaf.key", "-out", "leaf.csr", "-subj", "/CN=localhost")
    with open(os.path.join(folder, "leaf.ext"), "w") as ext:
        ext.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                  "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "leaf.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "leaf.pem", "-days", "2", "-extfile", "leaf.ext")
    for name in ("ca.key", "leaf.key"):
        os.chmod(os.path.join(folder, name), 0o600)
    return {name: os.path.join(folder, name + ".pem") for name in ("ca", "leaf")} | \
        {"key": os.path.join(folder, "leaf.key")}


def hex_of(text):
    return text.encode().hex()


class World:
    """The upstream peers, the services file and the bridge of one case."""

    def __init__(self, args, folder):
        self.args = args
        self.folder = folder
        self.processes = []
        self.bridge = None
        self.port = 0

    def setup(self):
        self.certs = make_certificates(self.folder)
        node = shutil.which("node")
        upstream = os.path.join(NODE_DIR, "mcp_upstream.mjs")
        self.up = self.start(Peer, [node, upstream, "--mode", "json", "--token", UPSTREAM_TOKEN])
        self.up_sse = self.start(Peer, [node, upstream, "--mode", "sse"])
        self.up_tls = self.start(Peer, [node, upstream, "--mode", "json", "--cert", self.certs["leaf"],
                                        "--key", self.certs["key"]])
        self.raw = self.start(Peer, ["/usr/bin/python3", "-u", os.path.join(HERE, "http_peer.py"), "--mode", "raw"])
        # Started together: each node peer takes a while to load the SDK.
        for peer in (self.up, self.up_sse, self.up_tls, self.raw):
            peer.wait_port()
        self.services_file = os.path.join(self.folder, "services.json")
        self.write_services()

    def start(self, kind, argv, env=None):
        process = kind(argv, env=env)
        self.processes.append(process)
        return process

    def write_services(self):
        up = "http://127.0.0.1:%d/mcp" % self.up.port
        raw = "http://127.0.0.1:%d" % self.raw.port
        services = [
            {"id": "up", "title": "Upstream", "endpoint": up, "bearerToken": UPSTREAM_TOKEN, "timeoutMs": 5000},
            {"id": "up-long", "endpoint": up, "bearerToken": UPSTREAM_TOKEN, "timeoutMs": 60000},
            {"id": "short", "endpoint": up, "bearerToken": UPSTREAM_TOKEN, "timeoutMs": 250},
            {"id": "up-sse", "endpoint": "http://127.0.0.1:%d/mcp" % self.up_sse.port, "timeoutMs": 5000},
            {"id": "tls", "endpoint": "https://localhost:%d/mcp" % self.up_tls.port, "tlsCaFile": self.certs["ca"],
             "timeoutMs": 10000},
            {"id": "off", "endpoint": up, "enabled": False},
            {"id": "ftp", "endpoint": "ftp://127.0.0.1/mcp"},
            {"id": "dead", "endpoint": "http://127.0.0.1:%d/mcp" % free_port()},
            {"id": "cut", "endpoint": raw + "/send/" + hex_of("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"),
             "timeoutMs": 60000},
            {"id": "err", "endpoint": raw + "/send/" + hex_of(
                "HTTP/1.1 500 Internal Server Error\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n"
                "{\"error\": \"boom\"}")},
            {"id": "big", "endpoint": raw + "/gen/body-endless", "timeoutMs": 60000},
        ]
        descriptor = os.open(self.services_file, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(descriptor, "w") as out:
            json.dump({"services": services}, out)

    def start_bridge(self, tls=False):
        for attempt in range(2):
            self.port = free_port()
            argv = [self.args.bridge, "--port=%d" % self.port, "--mcp_token=" + BRIDGE_TOKEN,
                    "--services_file=" + self.services_file, "--duration_ms=115000"]
            if tls:
                argv += ["--tls_cert_path=" + self.certs["leaf"], "--tls_key_path=" + self.certs["key"]]
            bridge = Process(argv, env=dict(os.environ, HOME=self.folder, TMPDIR=self.folder), cwd=self.folder)
            self.processes.append(bridge)
            line = bridge.next_line(30)
            if line is not None and line.startswith("[McpBridge] listening on"):
                self.bridge = bridge
                return
            bridge.proc.wait(10)
            if attempt == 0 and any("Unable to start on" in text for text in bridge.errors):
                continue
            raise Failure("the bridge did not start: %s %s" % (line, bridge.errors))

    def url(self, tls=False):
        # The address, not "localhost", with TLS too (the leaf names both):
        # Debian's node 18 fetch tries only the first address of a name, ::1
        # on a stock /etc/hosts, where the bridge does not listen.
        return "%s://127.0.0.1:%d/mcp" % ("https" if tls else "http", self.port)

    def client(self, case, tls=False, token=BRIDGE_TOKEN):
        env = dict(os.environ)
        if tls:
            env["NODE_EXTRA_CA_CERTS"] = self.certs["ca"]
        return self.start(Process, [shutil.which("node"), os.path.join(NODE_DIR, "mcp_client.mjs"),
                                    "--sdk", self.args.sdk, "--url", self.url(tls), "--token", token,
                                    "--case", case], env=env)

    def run_client(self, case, tls=False):
        """Runs a client case to its end; its steps in order."""
        client = self.client(case, tls)
        steps = []
        while True:
            line = client.next_line()
            if line is None:
                break
            steps.append(json.loads(line))
        client.proc.wait(HANG_S)
        check(client.proc.returncode == 0, "the client exited %s: %s" % (client.proc.returncode, client.errors))
        return steps

    def raw_post(self, headers, body, host=None):
        """One POST to the bridge from python; (status, headers, body)."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port, timeout=HANG_S)
        try:
            connection.putrequest("POST", "/mcp", skip_host=True, skip_accept_encoding=True)
            connection.putheader("Host", host or "127.0.0.1:%d" % self.port)
            data = json.dumps(body).encode()
            for name, value in headers.items():
                connection.putheader(name, value)
            connection.putheader("Content-Type", "application/json")
            connection.putheader("Content-Length", str(len(data)))
            connection.endheaders(data)
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read().decode()
        finally:
            connection.close()

    def stop_bridge(self):
        """Ends the bridge as a user would (SIGTERM): it must exit 0 without
        a sanitizer report."""
        if self.bridge is None:
            return
        code = self.bridge.stop()
        reports = [line for line in self.bridge.errors
                   if "AddressSanitizer" in line or "LeakSanitizer" in line or "runtime error:" in line]
        check(code == 0 and not reports, "the bridge exited %s: %s" % (code, "\n".join(reports or self.bridge.errors[-20:])))

    def stop(self):
        for process in reversed(self.processes):
            process.stop()


def only(steps, name):
    found = [entry for entry in steps if entry.get("step") == name]
    check(len(found) == 1, "expected one %s step in %s" % (name, steps))
    return found[0]


def result_of(entry):
    check("error" not in entry, "step %s failed: %s" % (entry.get("step"), entry))
    return entry["result"]


def structured(entry):
    return result_of(entry)["structuredContent"]


def initialize_request(request_id=1):
    return {"jsonrpc": "2.0", "id": request_id, "method": "initialize",
            "params": {"protocolVersion": PROTOCOL, "capabilities": {},
                       "clientInfo": {"name": "ry-e2e-raw", "version": "1"}}}


def case_connect(world):
    world.start_bridge()
    steps = world.run_client("connect")
    connected = result_of(only(steps, "connect"))
    check(connected["protocolVersion"] == PROTOCOL, "negotiated %s" % connected["protocolVersion"])
    check(connected["serverInfo"] == {"name": "halvo-mcp-bridge-agent", "title": "Halvo MCP Bridge Agent",
                                      "version": "0.1.0"}, "serverInfo %s" % connected["serverInfo"])
    check(result_of(only(steps, "tools")) == TOOL_NAMES, "tools %s" % only(steps, "tools"))
    listed = structured(only(steps, "list_services"))["services"]
    ids = [service["id"] for service in listed]
    check(ids == sorted(ids) and "up" in ids and "tls" in ids and len(ids) == 11, "services %s" % ids)
    text = json.dumps(steps)
    check(UPSTREAM_TOKEN not in text and world.certs["ca"] not in text, "a secret is shown: %s" % text)
    for service in listed:
        check("hasBearerToken" in service and "bearerToken" not in service and "tlsCaFile" not in service,
              "service view %s" % service)
    by_id = {service["id"]: service for service in listed}
    check(by_id["up"]["hasBearerToken"] is True and by_id["up-sse"]["hasBearerToken"] is False, "tokens %s" % by_id)
    check(by_id["tls"]["hasTlsCaFile"] is True, "tls %s" % by_id["tls"])
    got = only(steps, "get_service")
    check(not result_of(got).get("isError"), "get_service %s" % got)
    check(structured(got)["id"] == "up" and structured(got)["hasBearerToken"] is True, "get_service %s" % got)


def case_upstream(world):
    world.start_bridge()
    steps = world.run_client("upstream")
    for service in ("up", "up-sse", "tls"):
        mine = {entry["step"]: entry for entry in steps if entry.get("service") == service}
        check(set(mine) == {"initialize", "initialized", "echo"}, "%s steps %s" % (service, steps))
        opened = structured(mine["initialize"])
        check(opened["transportOk"] is True and opened["statusCode"] == 200 and opened["mcpSessionId"],
              "%s initialize %s" % (service, opened))
        check(opened["body"]["result"]["serverInfo"]["name"] == "ry-upstream", "%s body %s" % (service, opened))
        initialized = structured(mine["initialized"])
        check(initialized["statusCode"] == 202 and initialized.get("rawBody") == "" and "body" not in initialized,
              "%s initialized %s" % (service, initialized))
        echoed = structured(mine["echo"])
        check(echoed["transportOk"] is True and echoed["statusCode"] == 200, "%s echo %s" % (service, echoed))
        answer = echoed["body"]["result"]
        check(answer["content"][0]["text"] == "42" and answer["structuredContent"]["text"] == "42",
              "%s: the string \"42\" came back as %s" % (service, answer))
        check(not result_of(mine["echo"]).get("isError"), "%s isError %s" % (service, mine["echo"]))


def case_failures(world):
    world.start_bridge()
    steps = world.run_client("failures")
    calls = {entry["service"]: entry for entry in steps if entry.get("step") == "call"}
    expected = {
        "off": {"statusCode": 403, "error": "Service is disabled"},
        "ftp": {"transportOk": False, "errorCode": -1},
        "dead": {"transportOk": False, "errorCode": 10061, "statusCode": 0},
        "short": {"transportOk": False, "errorCode": -1001},
        "cut": {"transportOk": False, "errorCode": -9},
        "err": {"transportOk": True, "statusCode": 500},
        "big": {"transportOk": False, "errorCode": -8},
    }
    for service, fields in expected.items():
        check(service in calls, "no call to %s in %s" % (service, steps))
        result = result_of(calls[service])
        check(result.get("isError") is True, "%s is not an error: %s" % (service, result))
        for key, value in fields.items():
            check(result["structuredContent"].get(key) == value, "%s: %s is %s, not %s" %
                  (service, key, result["structuredContent"].get(key), value))
    check(structured(calls["err"])["body"] == {"error": "boom"}, "err body %s" % calls["err"])
    still = only(steps, "echo")
    check(not result_of(still).get("isError") and structured(still)["body"]["result"]["content"][0]["text"] == "still",
          "a call after the failures: %s" % still)


def case_concurrency(world):
    world.start_bridge()
    client = world.client("concurrency")

    def step(name):
        entry = json.loads(client.wait_for(lambda line: json.loads(line).get("step") in (name, "fatal"), name))
        check(entry["step"] == name, "client failed: %s" % entry)
        return entry

    step("held")
    world.up.count_calls("slow", 1)
    client.write("GO")
    during = step("during")
    check("A" not in during["order"] and len(during["order"]) == 41,
          "B's answers waited for A's call: %s" % during["order"])
    fast = during["echo"]["structuredContent"]
    check(fast["statusCode"] == 200 and fast["body"]["result"]["content"][0]["text"] == "fast",
          "the fast echo: %s" % fast)
    world.up.write("RELEASE")
    client.write("GO")
    order = step("order")
    check(order["order"][-1] == "A", "order %s" % order["order"])
    check(order["slow"]["structuredContent"]["statusCode"] == 200, "A's result %s" % order["slow"])

    step("held")
    world.up.count_calls("slow", 65)
    client.write("GO")
    refused = step("refused")
    check(structured(refused) == {"error": "Too many concurrent upstream calls", "statusCode": 503},
          "the 65th call: %s" % refused)
    ping = step("ping")
    check("error" not in ping, "a ping while 64 calls wait: %s" % ping)
    step("refused-done")
    world.up.write("RELEASE")
    client.write("GO")
    finished = step("held-results")
    check(finished["ok"] == 64, "held calls that ended well: %d, e.g. %s" % (finished["ok"], finished["sample"]))
    later = step("later")
    check(not result_of(later).get("isError") and structured(later)["statusCode"] == 200, "a later call: %s" % later)
    client.proc.wait(HANG_S)


def case_guard(world):
    world.start_bridge()
    good = {"Authorization": "Bearer " + BRIDGE_TOKEN, "Accept": "application/json, text/event-stream"}
    for _ in range(20):
        status, _, body = world.raw_post(dict(good, Origin="http://attacker.example"), initialize_request())
        check(status == 403 and json.loads(body) == {"error": "Origin not allowed"}, "Origin: %d %s" % (status, body))
    status, _, body = world.raw_post(good, initialize_request(), host="attacker.example")
    check(status == 403 and json.loads(body) == {"error": "Host not allowed"}, "Host: %d %s" % (status, body))
    steps = world.run_client("guard")
    connected = result_of(only(steps, "connect"))
    check(connected["protocolVersion"] == PROTOCOL, "connect after the refusals: %s" % connected)
    wrong = only(steps, "wrong-token")
    check("error" in wrong and (wrong["error"]["code"] == 401 or "401" in wrong["error"]["message"]),
          "a wrong token: %s" % wrong)
    status, headers, body = world.raw_post(dict(good, Authorization="Bearer wrong"), initialize_request())
    check(status == 429, "a retry after the failure: %d %s" % (status, body))
    # 5 s from the failure, rounded up: 5 unless the machine stalled.
    retry = int(headers.get("retry-after", "0"))
    check(1 <= retry <= 5 and json.loads(body)["error"] == "Too many failed MCP bridge attempts",
          "429 answer: %s %s" % (headers, body))


def case_sessions(world):
    world.start_bridge()
    steps = world.run_client("sessions")
    check("error" not in only(steps, "ping"), "ping %s" % steps)
    ended = result_of(only(steps, "terminate"))
    # The SDK opens its optional listening stream (a GET, refused with 405)
    # in the background after the connect; on a slow machine it lands inside
    # the terminate step.
    exchanges = [e for e in ended["exchanges"] if e != {"method": "GET", "status": 405}]
    check(ended["sessionId"] and exchanges == [{"method": "DELETE", "status": 204}],
          "terminate %s" % ended)
    after = result_of(only(steps, "after-terminate"))
    check(after == {"status": 404, "body": ""}, "the ended session's id: %s" % after)


def case_https(world):
    world.start_bridge(tls=True)
    steps = world.run_client("https", tls=True)
    check(result_of(only(steps, "connect"))["protocolVersion"] == PROTOCOL, "connect %s" % steps)
    check("error" not in only(steps, "ping"), "ping %s" % steps)
    check(result_of(only(steps, "tools")) == TOOL_NAMES, "tools %s" % steps)


CASES = {
    "connect": case_connect,
    "upstream": case_upstream,
    "failures": case_failures,
    "concurrency": case_concurrency,
    "guard": case_guard,
    "sessions": case_sessions,
    "https": case_https,
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bridge", required=True)
    parser.add_argument("--sdk", required=True)
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    args = parser.parse_args()
    args.bridge = os.path.abspath(args.bridge)
    if shutil.which("node") is None:
        skip("node is not installed")
    if not os.path.exists(os.path.join(NODE_DIR, "node_modules", args.sdk, "package.json")):
        skip("the npm packages of %s are missing (npm ci there)" % NODE_DIR)
    if shutil.which("openssl") is None:
        skip("the openssl tool is not installed")
    folder = tempfile.mkdtemp(prefix="ry-mcp-e2e-")
    world = None
    try:
        world = World(args, folder)
        world.setup()
        CASES[args.case](world)
        world.stop_bridge()
    except Failure as failure:
        print("FAIL: %s" % failure)
        if world and world.bridge:
            print("bridge stderr: %s" % "\n".join(world.bridge.errors[-20:]))
        return 1
    finally:
        if world:
            world.stop()
        shutil.rmtree(folder, ignore_errors=True)
    print("PASS %s %s" % (args.case, args.sdk))
    return 0


if __name__ == "__main__":
    sys.exit(main())
