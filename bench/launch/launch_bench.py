#!/usr/bin/python3
"""The measurements of run_launch_bench.sh (see there). Every figure is a
median over --runs runs; the table compares each with its baseline of the
same run and a target. Loopback only; processes stopped by pid."""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "tests", "robustness", "launch"))

import launchd  # noqa: E402
from launchd import Launcher, unit_node, wait_until  # noqa: E402

import probe_client  # noqa: E402

MIB = 1 << 20


def pct(values, p):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, int(round(p / 100.0 * len(ordered) + 0.5)) - 1))]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def cpu_seconds(pid):
    """utime + stime of `pid` and its reaped children, in seconds."""
    with open("/proc/%d/stat" % pid) as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return sum(int(f) for f in fields[11:15]) / ticks


class Supervisord:
    """Our own supervisord (nodaemon) on a private config; stopped by pid."""

    def __init__(self, binary, root, programs):
        self.root = root
        conf = os.path.join(root, "supervisord.conf")
        with open(conf, "w") as out:
            out.write("[supervisord]\nnodaemon=true\nlogfile=%s/supervisord.log\npidfile=%s/supervisord.pid\n"
                      "childlogdir=%s\n\n" % (root, root, root))
            out.write("[unix_http_server]\nfile=%s/supervisor.sock\nchmod=0700\n\n" % root)
            for name, command, extra in programs:
                out.write("[program:%s]\ncommand=%s\nautostart=true\nautorestart=true\nstartsecs=0\n"
                          "startretries=1000000\nstdout_logfile=%s/%s.log\nstdout_logfile_maxbytes=0\n"
                          "redirect_stderr=true\n%s\n" % (name, command, root, name, extra))
        self.proc = subprocess.Popen([binary, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def log(self, name):
        return os.path.join(self.root, name + ".log")

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()


def script(root, name, body):
    path = os.path.join(root, name)
    with open(path, "w") as out:
        out.write("#!/usr/bin/python3 -SI\n" + body)
    os.chmod(path, 0o755)
    return path


# --- rows 1 and 2: deploy and loop responsiveness ----------------------------

def console_of(name):
    return os.path.join(tempfile.gettempdir(), "ry-launch-bench-%d-%s.log" % (os.getpid(), name))


def deploy_row(args, size):
    launcher = Launcher(args.launch, None, console=console_of("deploy"))
    try:
        app = os.path.join(launcher.root, "app")
        os.makedirs(app)
        program = os.path.join(app, "unit")
        shutil.copy(args.unit, program)
        name = "bench"
        nodes = [unit_node(name, program, {"ticker": True})]
        with open(launcher.config, "w") as out:
            json.dump({"nodes": nodes}, out)
        launcher.start()
        wait_until(lambda: launchd.pids_with_argument("--name=" + name), 30)
        before = launchd.pids_with_argument("--name=" + name)
        big = os.path.join(launcher.root, "big.bin")
        digest = launchd.write_random_file(big, size)
        # Baseline: the same bytes copied and hashed by the standard tools.
        copy = os.path.join(launcher.root, "copy.bin")
        start = time.monotonic()
        subprocess.run(["cp", big, copy], check=True)
        subprocess.run(["sha256sum", copy], check=True, stdout=subprocess.DEVNULL)
        baseline = time.monotonic() - start
        os.remove(copy)
        idle = probe_client.run("127.0.0.1", launcher.port, "/api/launch/help", 2.0, 0.02, 5.0)
        latencies, failures, halt = [], [0], threading.Event()

        def probe():
            sock = None
            while not halt.is_set():
                t0 = time.monotonic()
                try:
                    if sock is None:
                        sock = socket.create_connection(("127.0.0.1", launcher.port), timeout=10)
                    probe_client.one_request(sock, "/api/launch/help")
                    latencies.append((time.monotonic() - t0) * 1000.0)
                except (OSError, ValueError, IndexError):
                    failures[0] += 1
                    sock = None
                halt.wait(max(0.0, 0.02 - (time.monotonic() - t0)))

        prober = threading.Thread(target=probe, daemon=True)
        prober.start()
        manifest = {"formatVersion": 1, "desiredState": {"nodes": nodes},
                    "artifacts": [{"partName": "big", "ownerKey": "node:t/" + name,
                                   "relativePath": "data/big.bin", "sha256": digest}]}
        start = time.monotonic()
        status, answer = launcher.deploy(manifest, [("big", big)], timeout=600)
        job = launcher.wait_job(answer.get("jobId", ""), 600) if status == 202 else None
        wait_until(lambda: (launchd.pids_with_argument("--name=" + name) or before) != before, 60)
        elapsed = time.monotonic() - start
        halt.set()
        prober.join(30)
        ok = job is not None and job.get("status") == "succeeded"
        return {"deployS": elapsed if ok else None, "cpSha256S": baseline, "probeIdleP99Ms": idle["p99"],
                "probeMaxMs": max(latencies) if latencies else None, "probeP99Ms": pct(latencies, 99),
                "probeFailures": failures[0], "job": job and job.get("status")}
    finally:
        launcher.cleanup()


# --- row 3: restart overhead -------------------------------------------------

CRASH = """import sys, time
sys.stdout.write("start %.6f\\n" % time.monotonic())
sys.stdout.write("exit %.6f\\n" % time.monotonic())
sys.stdout.flush()
sys.exit(1)
"""


def overheads(lines, delay):
    """Exit of child k to the first line of child k+1, minus `delay`, in ms."""
    values, last_exit = [], None
    for line in lines:
        parts = line.split()
        if len(parts) < 2:
            continue
        if parts[-2] == "exit":
            last_exit = float(parts[-1])
        elif parts[-2] == "start" and last_exit is not None:
            values.append((float(parts[-1]) - last_exit - delay) * 1000.0)
            last_exit = None
    return values


def restart_row(args, crashes):
    root = tempfile.mkdtemp(prefix="ry-launch-bench-")
    result = {}
    try:
        crash = script(root, "crash.py", CRASH)
        console = console_of("restart")
        launcher = Launcher(args.launch, {"nodes": [unit_node("crash", crash, None,
                                                             {"reloadOnCrash": True, "restartDelayMs": 100})]},
                            console=console)

        def launcher_lines():
            with open(console, errors="replace") as text:
                return [line for line in text.read().splitlines() if "[t/crash] " in line]
        try:
            launcher.start()
            wait_until(lambda: sum("start" in line for line in launcher_lines()) > crashes, 120 + crashes)
            lines = launcher_lines()
        finally:
            launcher.cleanup()
        values = overheads(lines, 0.1)[:crashes]
        result["launcherP99Ms"] = pct(values, 99)
        result["launcherP50Ms"] = pct(values, 50)
        if args.supervisord:
            sup = Supervisord(args.supervisord, root, [("crash", crash, "")])
            try:
                def starts():
                    try:
                        with open(sup.log("crash")) as log:
                            return log.read().count("start ")
                    except OSError:
                        return 0
                wait_until(lambda: starts() > crashes, 120 + crashes)
            finally:
                sup.stop()
            with open(sup.log("crash")) as log:
                values = overheads(log.read().splitlines(), 0.0)[:crashes]
            result["supervisordP99Ms"] = pct(values, 99)
            result["supervisordP50Ms"] = pct(values, 50)
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return result


# --- row 4: log delivery -----------------------------------------------------

CHATTY = """import sys, time
out = sys.stdout
# Paced phase: %(rate)d lines a second with their write time.
start = time.monotonic()
for i in range(%(paced)d):
    due = start + i / %(rate)d
    while time.monotonic() < due:
        time.sleep(max(0.0, due - time.monotonic()))
    out.write("lat %%d %%.6f %%s\\n" %% (i, time.monotonic(), "p" * 60))
    out.flush()
# Flood phase: as fast as it can.
out.write("flood start %%.6f\\n" %% time.monotonic())
for i in range(%(flood)d):
    out.write("fl %%d %%s\\n" %% (i, "p" * 90))
out.write("flood end %%.6f\\n" %% time.monotonic())
out.flush()
while True:
    time.sleep(1)
"""


class LineClient(threading.Thread):
    """Reads lines from `source` (an SSE socket or a tail process) and keeps
    the delivery latency of "lat" lines and the arrival of the flood's end."""

    def __init__(self, reader):
        super().__init__(daemon=True)
        self.reader = reader
        self.latencies, self.flood_lines, self.flood_first, self.flood_end = [], 0, None, None
        self.done = threading.Event()

    def take(self, line):
        now = time.monotonic()
        at = line.find("lat ")
        if at >= 0:
            parts = line[at:].split()
            if len(parts) >= 3:
                self.latencies.append((now - float(parts[2])) * 1000.0)
            return
        if "fl " in line:
            if self.flood_first is None:
                self.flood_first = now
            self.flood_lines += 1
        elif "flood end" in line:
            self.flood_end = now
            self.done.set()

    def run(self):
        for line in self.reader():
            self.take(line)
            if self.done.is_set():
                return


def sse_lines(port):
    """Connects now (the stream's ready event read), answers the generator
    of its log lines."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=300)
    sock.sendall(("GET /api/launch/logs/stream?backlog=0 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Authorization: Bearer %s\r\n\r\n" % launchd.TOKEN).encode())
    buffer = b""
    while b"event: ready" not in buffer:
        chunk = sock.recv(65536)
        if not chunk:
            break
        buffer += chunk
    buffer = b""
    return _sse_generator(sock)


def _sse_generator(sock):
    buffer = b""
    while True:
        chunk = sock.recv(1 << 20)
        if not chunk:
            return
        buffer += chunk
        lines = buffer.split(b"\n")
        buffer = lines.pop()
        for raw in lines:
            if raw.startswith(b"data: "):
                try:
                    yield json.loads(raw[6:]).get("line", "")
                except ValueError:
                    pass


def delivery_row(args):
    root = tempfile.mkdtemp(prefix="ry-launch-bench-")
    result = {}
    paced, rate, flood = 5000, 1000, 200000
    try:
        chatty = script(root, "chatty.py", CHATTY % {"paced": paced, "rate": rate, "flood": flood})
        launcher = Launcher(args.launch, {"nodes": []}, console=console_of("delivery")).start()
        try:
            streams = [sse_lines(launcher.port) for _ in range(2)]
            clients = [LineClient(lambda stream=stream: stream) for stream in streams]
            for client in clients:
                client.start()
            launcher.request("PUT", "/api/launch/state", {"nodes": [unit_node("chatty", chatty)]})
            for client in clients:
                client.done.wait(300)
            lat = [v for c in clients for v in c.latencies]
            result["launcherP99Ms"] = pct(lat, 99)
            result["launcherP50Ms"] = pct(lat, 50)
            result["launcherLinesPerS"] = min(
                (c.flood_lines / (c.flood_end - c.flood_first)) if c.flood_end and c.flood_first else 0
                for c in clients)
            result["launcherLinesReceived"] = [c.flood_lines for c in clients]
        finally:
            launcher.cleanup()
        if args.supervisord:
            sup = Supervisord(args.supervisord, root, [("chatty", chatty, "")])
            tail = None
            try:
                wait_until(lambda: os.path.exists(sup.log("chatty")), 30)
                tail = subprocess.Popen(["tail", "-n", "+1", "-F", sup.log("chatty")], stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL)

                def tail_lines():
                    for raw in tail.stdout:
                        yield raw.decode("utf-8", "replace")

                client = LineClient(tail_lines)
                client.start()
                client.done.wait(300)
                # Lines already in the file when tail started are no delivery.
                result["supervisordP99Ms"] = pct(client.latencies[-int(paced * 0.9):], 99)
                result["supervisordP50Ms"] = pct(client.latencies[-int(paced * 0.9):], 50)
                result["supervisordLinesPerS"] = (client.flood_lines / (client.flood_end - client.flood_first)
                                                  if client.flood_end and client.flood_first else None)
            finally:
                if tail is not None:
                    os.kill(tail.pid, signal.SIGKILL)
                    tail.wait()
                sup.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return result


# --- row 5: supervision cost -------------------------------------------------

def supervision_row(args, seconds):
    root = tempfile.mkdtemp(prefix="ry-launch-bench-")
    result = {}
    try:
        options = {"reloadOnDisconnect": True, "disconnectCheckMs": 1000, "disconnectTimeoutMs": 5000}
        nodes = [unit_node("s%d" % i, args.unit, {"publish": True}, options) for i in range(64)]
        launcher = Launcher(args.launch, {"nodes": nodes}, console=console_of("supervision")).start()
        try:
            wait_until(lambda: all(launchd.pids_with_argument("--name=s%d" % i) for i in range(64)), 120)
            # Once every unit is up, the steady state alone is measured.
            time.sleep(5)
            before, t0 = cpu_seconds(launcher.proc.pid), time.monotonic()
            time.sleep(seconds)
            result["launcherCpuPct"] = 100.0 * (cpu_seconds(launcher.proc.pid) - before) / (time.monotonic() - t0)
            with open(console_of("supervision"), errors="replace") as console:
                result["launcherRestarts"] = console.read().count("restarting")
        finally:
            launcher.cleanup()
        if args.supervisord:
            programs = [("s%d" % i, "%s --sys=bench --ns=t --name=s%d" % (args.unit, i), "") for i in range(64)]
            sup = Supervisord(args.supervisord, root, programs)
            try:
                wait_until(lambda: all(launchd.pids_with_argument("--name=s%d" % i) for i in range(64)), 120)
                time.sleep(5)
                before, t0 = cpu_seconds(sup.proc.pid), time.monotonic()
                time.sleep(seconds)
                result["supervisordCpuPct"] = 100.0 * (cpu_seconds(sup.proc.pid) - before) / (time.monotonic() - t0)
            finally:
                sup.stop()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    return result


# --- row 6: GET state with 100 SSE clients ----------------------------------

def state_row(args):
    nodes = [unit_node("slow", args.unit, {"ticker": True, "ignoreTerm": True})]
    console = console_of("state")
    launcher = Launcher(args.launch, {"nodes": nodes}, console=console).start()
    socks = []

    def ticked():
        with open(console, errors="replace") as text:
            return "[t/slow] tick 0" in text.read()
    # Its first tick comes after SIGTERM is ignored.
    wait_until(ticked, 30)
    try:
        def gets(count):
            values = []
            conn_sock = socket.create_connection(("127.0.0.1", launcher.port), timeout=30)
            for _ in range(count):
                t0 = time.monotonic()
                conn_sock.sendall(("GET /api/launch/state HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer %s\r\n\r\n"
                                   % launchd.TOKEN).encode())
                probe_read(conn_sock)
                values.append((time.monotonic() - t0) * 1000.0)
            conn_sock.close()
            return values

        idle = gets(500)
        for _ in range(100):
            sock = socket.create_connection(("127.0.0.1", launcher.port), timeout=30)
            sock.sendall(("GET /api/launch/logs/stream HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer %s\r\n\r\n"
                          % launchd.TOKEN).encode())
            socks.append(sock)
        attached = gets(500)
        # A PUT that waits for a unit ignoring SIGTERM; a second one meanwhile.
        first = threading.Thread(target=launcher.request, args=(
            "PUT", "/api/launch/state", {"nodes": [unit_node("slow", args.unit, {"ticker": True})]}))
        first.start()
        # The first waits 3 s for the unit; half a second in, it still runs.
        time.sleep(0.5)
        t0 = time.monotonic()
        status, _ = launcher.request("PUT", "/api/launch/state", {"nodes": nodes})
        conflict_ms = (time.monotonic() - t0) * 1000.0
        first.join(60)
        return {"idleP99Ms": pct(idle, 99), "attachedP99Ms": pct(attached, 99),
                "conflictStatus": status, "conflictMs": conflict_ms}
    finally:
        for sock in socks:
            sock.close()
        launcher.cleanup()


def probe_read(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        data += sock.recv(65536)
    head, _, body = data.partition(b"\r\n\r\n")
    length = 0
    for line in head.split(b"\r\n")[1:]:
        name, _, value = line.partition(b":")
        if name.strip().lower() == b"content-length":
            length = int(value)
    while len(body) < length:
        body += sock.recv(65536)


# --- table ---------------------------------------------------------------------

def ratio(a, b):
    return a / b if a is not None and b else None


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launch", required=True)
    parser.add_argument("--unit", required=True)
    parser.add_argument("--supervisord", default="")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--rows", default="1,2,3,4,5,6")
    parser.add_argument("--supervision-seconds", type=float, default=60.0)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    args.launch, args.unit = os.path.abspath(args.launch), os.path.abspath(args.unit)
    rows = set(args.rows.split(","))
    raw = {}
    table = []

    def runs(name, function, *extra):
        raw[name] = [function(args, *extra) for _ in range(args.runs)]
        return {key: median([r.get(key) for r in raw[name] if not isinstance(r.get(key), (list, str))])
                for key in raw[name][0]}

    sup_note = "" if args.supervisord else " (supervisord missing: skipped)"
    if "1" in rows or "2" in rows:
        d = runs("deploy", deploy_row, 511 * MIB)
        table.append(["deploy 511 MiB end to end", d["deployS"], "s", d["cpSha256S"], "cp+sha256sum s",
                      ratio(d["deployS"], d["cpSha256S"]), "<= 2.5x (4x miss)",
                      (ratio(d["deployS"], d["cpSha256S"]) or 99) <= 2.5])
        table.append(["loop during deploy: probe max", d["probeMaxMs"], "ms", d["probeIdleP99Ms"], "idle p99 ms",
                      ratio(d["probeMaxMs"], d["probeIdleP99Ms"]), "max < 100 ms (500 miss)",
                      (d["probeMaxMs"] or 1e9) < 100])
    if "3" in rows:
        r = runs("restart", restart_row, 200)
        table.append(["restart overhead p99 (200 crashes)" + sup_note, r.get("launcherP99Ms"), "ms",
                      r.get("supervisordP99Ms"), "supervisord p99 ms",
                      ratio(r.get("launcherP99Ms"), r.get("supervisordP99Ms")), "<= 1x and <= 20 ms",
                      (r.get("launcherP99Ms") or 1e9) <= min(20.0, r.get("supervisordP99Ms") or 1e9)])
    if "4" in rows:
        r = runs("delivery", delivery_row)
        table.append(["log delivery p99, 2 SSE clients" + sup_note, r.get("launcherP99Ms"), "ms",
                      r.get("supervisordP99Ms"), "file+tail -F p99 ms",
                      ratio(r.get("launcherP99Ms"), r.get("supervisordP99Ms")), "<= 20 ms",
                      (r.get("launcherP99Ms") or 1e9) <= 20])
        table.append(["log lines/s, flood" + sup_note, r.get("launcherLinesPerS"), "lines/s",
                      r.get("supervisordLinesPerS"), "file+tail -F lines/s",
                      ratio(r.get("launcherLinesPerS"), r.get("supervisordLinesPerS")), ">= 1x",
                      (ratio(r.get("launcherLinesPerS"), r.get("supervisordLinesPerS")) or 0) >= 1])
    if "5" in rows:
        r = runs("supervision", supervision_row, args.supervision_seconds)
        table.append(["supervision CPU, 64 units, %g s" % args.supervision_seconds + sup_note,
                      r.get("launcherCpuPct"), "% core", r.get("supervisordCpuPct"), "supervisord % core",
                      ratio(r.get("launcherCpuPct"), r.get("supervisordCpuPct")), "< 2 % and <= 1x",
                      (r.get("launcherCpuPct") or 1e9) < 2 and (r.get("launcherCpuPct") or 1e9)
                      <= (r.get("supervisordCpuPct") or 1e9)])
    if "6" in rows:
        r = runs("state", state_row)
        table.append(["GET state p99, 100 SSE clients", r["attachedP99Ms"], "ms", r["idleP99Ms"], "none attached ms",
                      ratio(r["attachedP99Ms"], r["idleP99Ms"]), "p99 <= 10 ms", (r["attachedP99Ms"] or 1e9) <= 10])
        table.append(["second mutation's 409", r["conflictMs"], "ms", None, "", None, "<= 5 ms",
                      (r["conflictMs"] or 1e9) <= 5 and r["conflictStatus"] == 409])

    def fmt(value):
        return "-" if value is None else ("%.3g" % value if isinstance(value, float) else str(value))

    print("%-48s %10s %-8s %10s %-22s %7s  %-24s %s" % ("row", "launcher", "", "baseline", "", "ratio", "target",
                                                        "met"))
    for row in table:
        print("%-48s %10s %-8s %10s %-22s %7s  %-24s %s" % (row[0], fmt(row[1]), row[2], fmt(row[3]), row[4],
                                                            fmt(row[5]), row[6], "yes" if row[7] else "MISS"))
    for name in ("deploy", "delivery", "supervision", "restart", "state"):
        if os.path.exists(console_of(name)):
            os.remove(console_of(name))
    with open(args.out, "w") as out:
        json.dump({"runs": args.runs, "table": [dict(zip(["row", "launcher", "unit", "baseline", "baselineUnit",
                                                          "ratio", "target", "met"], row)) for row in table],
                   "raw": raw}, out, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
