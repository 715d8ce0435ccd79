#!/usr/bin/python3
"""Robustness cases of the launcher: RyLaunch over real loopback sockets with
ry_launch_unit units. They check completeness, order and resources, never
latency (latency figures are printed only). Cases (--case):

unauthUploads: 1000 clients (50 at a time) each send a deploy head announcing
  64 MiB without a token and 1 MiB of body, then read: each gets a complete
  401 and is never reset; the multipart spool folder stays empty; the
  launcher's RSS ends within 32 MiB of its start.
chattyUnit: a unit writes 100-byte lines as fast as it can for 10 s (at most
  1,000,000) while two SSE clients read: each receives every line in order,
  or a drop warning counting the gap; no "saturated" line; RSS grows by less
  than 64 MiB.
wedgedRegistry: eight publishing units with reloadOnDisconnect and a silent
  witness; the registry mutex held by a SIGSTOPped `ry_ipc_peer lock-mutex`
  for 30 s: nothing restarted, one registry warning; once the peer is
  killed, supervision resumes (the silent witness is restarted).
stopStorm: ten units, half ignoring SIGTERM, all changed by one PUT while two
  SSE clients read: 200 (never 504), every unit back on its new record, both
  clients still attached afterwards.
deployUnderProbe: a 256 MiB deploy while GET /api/launch/help is probed every
  20 ms: no probe request fails and the job succeeds.
killMidDeploy: SIGKILL to the launcher while a three-artifact job (the second
  256 MiB) is replacing artifacts: each destination holds its old or its new
  bytes, launch.json parses, no unit outlives the launcher, and a launcher
  started again on the same launch.json comes up. The killed job's staging
  folder stays under _runlogs/_deploy (printed, not removed by the launcher).

--scale multiplies every time bound (2 under the sanitizers); --rss 0 prints
RSS figures without asserting them. Exit 0 on success, 1 on a finding.
"""
import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import launchd
from launchd import Launcher, SseProcess, stream_line, unit_node, wait_until

import probe_client  # noqa: E402 (tests/peers, put on the path by launchd)

MIB = 1 << 20


def unit_name(prefix, launcher):
    return prefix + os.path.basename(launcher.root)[-6:].replace("_", "x")


# --- unauthUploads -----------------------------------------------------------

def read_answer(sock, limit):
    """The whole answer (head and Content-Length body) or what came before
    the end of stream; raises on a reset."""
    sock.settimeout(limit)
    data = b""
    while True:
        head_end = data.find(b"\r\n\r\n")
        if head_end >= 0:
            length = 0
            for line in data[:head_end].split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            if len(data) >= head_end + 4 + length:
                return data[: head_end + 4 + length]
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def unauth_uploads(args, findings):
    launcher = Launcher(args.launch, {"nodes": []}, keep=lambda line: "[launcher]" in line).start()
    try:
        spool = os.path.join(launcher.base, "_runlogs", "_http_multipart")
        spooled = []
        stop = threading.Event()

        def watch_spool():
            while not stop.is_set():
                if os.path.isdir(spool) and os.listdir(spool):
                    spooled.append(os.listdir(spool))
                stop.wait(0.02)

        watcher = threading.Thread(target=watch_spool, daemon=True)
        watcher.start()
        head = ("POST /api/launch/deploy HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: %d\r\n\r\n" % (64 * MIB)).encode()
        body = (b"--b\r\nContent-Disposition: form-data; name=\"a\"; filename=\"a\"\r\n\r\n" +
                b"x" * MIB)[:MIB]
        start_rss = launcher.rss()
        outcomes = {"complete401": 0, "other": [], "reset": 0}
        lock = threading.Lock()
        next_client = [0]

        def client():
            while True:
                with lock:
                    if next_client[0] >= args.clients:
                        return
                    next_client[0] += 1
                sock = socket.create_connection(("127.0.0.1", launcher.port), timeout=30 * args.scale)
                try:
                    sock.sendall(head)
                    # The body may be refused half way: what matters is the
                    # answer, read in whole and without a reset.
                    try:
                        sock.sendall(body)
                    except (BrokenPipeError, ConnectionResetError):
                        pass
                    answer = read_answer(sock, 30 * args.scale)
                    status = answer[9:12]
                    with lock:
                        if status == b"401" and b"\r\n\r\n" in answer:
                            outcomes["complete401"] += 1
                        else:
                            outcomes["other"].append(answer[:80])
                except ConnectionResetError:
                    with lock:
                        outcomes["reset"] += 1
                except OSError as error:
                    with lock:
                        outcomes["other"].append(repr(error))
                finally:
                    sock.close()

        workers = [threading.Thread(target=client) for _ in range(50)]
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
        stop.set()
        watcher.join(10)
        end_rss = launcher.rss()
        print(json.dumps({"clients": args.clients, "outcomes": {k: (v if isinstance(v, int) else len(v))
                                                                 for k, v in outcomes.items()},
                          "rssStartKiB": start_rss, "rssEndKiB": end_rss}))
        if outcomes["complete401"] != args.clients:
            findings.append("answers: %d complete 401 of %d, %d reset, other %s"
                            % (outcomes["complete401"], args.clients, outcomes["reset"], outcomes["other"][:3]))
        if spooled:
            findings.append("the spool folder held files: %s" % spooled[:3])
        if args.rss and end_rss - start_rss > 32 * 1024:
            findings.append("RSS grew by %d KiB" % (end_rss - start_rss))
        if launcher.request("GET", "/api/launch/help")[0] != 200:
            findings.append("the launcher does not answer afterwards")
    finally:
        launcher.cleanup()


# --- chattyUnit --------------------------------------------------------------

CHATTY = r'''#!/usr/bin/python3
import os, sys, time
end = time.monotonic() + %(seconds)f
out = sys.stdout.buffer
pad = b"p" * 84
i = 0
while i < %(lines)d and time.monotonic() < end:
    out.write(b"".join(b"chat %%09d %%s\n" %% (j, pad) for j in range(i, i + 100)))
    i += 100
out.write(b"chat done %%d\n" %% i)
out.flush()
# Idle lines until stopped: a reader that caught up sees one.
k = 0
while True:
    time.sleep(0.1)
    out.write(b"chat idle %%d\n" %% k)
    out.flush()
    k += 1
'''


def check_stream(rows, source, findings, who):
    """Every "chat <n>" line of `source` in order, or counted by a drop
    warning; a line forwarded in two pieces is left out and counted."""
    entries, dropped, last_seq, ordered = [], 0, 0, True
    saturated = 0
    last_row = None
    for row in rows:
        last_row = row
        line = stream_line(row)
        if line is None:
            continue
        seq = int(row["id"])
        ordered = ordered and seq > last_seq
        last_seq = seq
        at = line.find("[%s] " % source)
        if at >= 0:
            entries.append(line[at + len(source) + 3:])
        drop = line.find("[launcher] log stream dropped ")
        if drop >= 0:
            dropped += int(line[drop + 30:].split()[0])
        saturated += "saturated" in line
    expected = missing = splits = 0
    done = None

    def whole(entry):
        parts = entry.split(" ")
        return len(entry) == 99 and parts[0] == "chat" and parts[1].isdigit()

    for i, entry in enumerate(entries):
        if entry.startswith("chat done "):
            done = int(entry.split()[2])
            continue
        if entry.startswith("chat idle ") or entry.startswith("{"):
            continue
        next_continues = i + 1 < len(entries) and not entries[i + 1].startswith("chat ")
        if not whole(entry) or next_continues:
            splits += not entry.startswith("chat ")
            continue
        n = int(entry.split(" ")[1])
        ordered = ordered and n >= expected
        missing += n - expected
        expected = n + 1
    if done is not None:
        missing += done - expected
    print(json.dumps({"reader": who, "lines": expected, "written": done, "missing": missing,
                      "dropped": dropped, "splits": splits}))
    if not ordered:
        findings.append("%s: lines out of order" % who)
    if done is None:
        findings.append("%s: the last line never came" % who)
    if missing > dropped + splits:
        findings.append("%s: %d lines missing, %d counted as dropped, %d split"
                        % (who, missing, dropped, splits))
    if saturated:
        findings.append("%s: %d saturated lines" % (who, saturated))
    if last_row is None or last_row.get("end") != "until":
        findings.append("%s ended with %s" % (who, last_row))


def chatty_unit(args, findings):
    launcher = Launcher(args.launch, {"nodes": []},
                        keep=lambda line: "[launcher]" in line or "saturated" in line or "chat done" in line
                        or "chat idle" in line).start()
    readers = []
    try:
        name = unit_name("chatty", launcher)
        script = os.path.join(launcher.root, "chatty.py")
        with open(script, "w") as out:
            out.write(CHATTY % {"seconds": 10.0, "lines": 1000000})
        os.chmod(script, 0o755)
        for i in range(2):
            readers.append(SseProcess(launcher, ["--backlog", "0", "--until", "start node=t/marker",
                                                 "--timeout", str(240 * args.scale), "--seen",
                                                 "[t/%s] chat idle" % name, "--seen-file",
                                                 os.path.join(launcher.root, "seen%d" % i)], "reader%d" % i))
        for reader in readers:
            if not reader.wait_ready(30 * args.scale):
                findings.append("a stream never became ready")
                return
        start_rss = launcher.rss()
        peak = [start_rss]
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                peak[0] = max(peak[0], launcher.rss())
                sampling.wait(0.1)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        nodes = [unit_node(name, script)]
        status, answer = launcher.request("PUT", "/api/launch/state", {"nodes": nodes})
        if status != 200:
            findings.append("PUT: %d %s" % (status, answer))
            return
        if launcher.wait_line("[t/%s] chat done" % name, 120 * args.scale) is None:
            findings.append("the unit never finished writing")
            return
        for i in range(2):
            seen = os.path.join(launcher.root, "seen%d" % i)
            if not wait_until(lambda: os.path.exists(seen) or not readers[i].running(), 180 * args.scale):
                findings.append("reader %d never caught up" % i)
        sampling.set()
        sampler.join(10)
        nodes.append(unit_node("marker", args.unit))
        launcher.request("PUT", "/api/launch/state", {"nodes": nodes})
        for i, reader in enumerate(readers):
            reader.finish(60 * args.scale)
            check_stream(reader.rows(), "t/" + name, findings, "reader%d" % i)
        print(json.dumps({"rssStartKiB": start_rss, "rssPeakKiB": peak[0]}))
        if launcher.count("saturated"):
            findings.append("the console has %d saturated lines" % launcher.count("saturated"))
        if args.rss and peak[0] - start_rss > 64 * 1024:
            findings.append("RSS grew by %d KiB" % (peak[0] - start_rss))
    finally:
        for reader in readers:
            reader.kill()
        launcher.cleanup()


# --- wedgedRegistry ----------------------------------------------------------

def wedged_registry(args, findings):
    sys_name = "wedge" + os.urandom(4).hex()
    launcher = Launcher(args.launch, None, keep=lambda line: "[launcher]" in line or "registry" in line)
    peer = None
    try:
        # Long enough for a unit under the sanitizers to publish before the
        # launcher misses it.
        supervision = {"reloadOnDisconnect": True, "disconnectTimeoutMs": int(10000 * args.scale),
                       "disconnectCheckMs": 100, "restartDelayMs": 100}
        nodes = [unit_node("pub%d" % i, args.unit, {"publish": True}, supervision) for i in range(8)]
        nodes.append(unit_node("silent", args.unit, {}, supervision))
        with open(launcher.config, "w") as out:
            json.dump({"sys": sys_name, "nodes": nodes}, out)
        # The witness's silence counts from its start, which comes after this.
        launched = time.monotonic()
        launcher.start()
        for node in nodes:
            if launcher.wait_line("[launcher] start node=t/" + node["name"] + " ", 30 * args.scale) is None:
                findings.append("%s never started" % node["name"])
                return
        peer = subprocess.Popen([args.ipc_peer, "lock-mutex", "ry_ipc_registry_%s_mtx" % sys_name],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=launcher.env)
        if peer.stdout.readline().strip() != b"LOCKED":
            findings.append("the peer did not take the registry lock")
            return
        os.kill(peer.pid, signal.SIGSTOP)
        wedged_at = launcher.now()
        setup_s = time.monotonic() - launched
        warning = "registry lock of domain %s not acquired; listing unavailable" % sys_name
        if launcher.wait_line(warning, 30 * args.scale) is None:
            findings.append("no registry warning while wedged")
        # The wedge is held past the disconnect time-out (with a margin for a
        # late check), so a launcher that took the missing listing for
        # silence would have restarted units; it must neither restart one
        # nor repeat its warning meanwhile.
        span = supervision["disconnectTimeoutMs"] / 1000.0 + 5 * args.scale
        wait_until(lambda: launcher.count("restarting", wedged_at) > 0, span)
        restarts = launcher.matching("[launcher] node offline", wedged_at) + launcher.matching("restarting", wedged_at)
        # A set-up slower than the witness's time-out (less a listing's 2 s
        # wait for the lock) lets the witness's restart be decided before the
        # wedge, and lines are counted as they are read, so it can land
        # after wedged_at: it then proves nothing either way and is printed,
        # not counted.
        witness_due = setup_s > supervision["disconnectTimeoutMs"] / 1000.0 - 3
        if witness_due:
            late = [line for line in restarts if "id=t/silent" in line or "node=t/silent" in line]
            if late:
                print("the witness was due %.1f s into a %.1f s set-up: %s" % (
                    supervision["disconnectTimeoutMs"] / 1000.0, setup_s, late))
            restarts = [line for line in restarts if line not in late]
        restarted = len(restarts)
        warnings = launcher.count(warning)
        os.kill(peer.pid, signal.SIGKILL)
        peer.wait()
        released_at = launcher.now()
        resumed = launcher.wait_line("[launcher] restarting node (disconnect) id=t/silent", 60 * args.scale,
                                     released_at)
        print(json.dumps({"restartedWhileWedged": restarted, "warnings": warnings,
                          "resumed": resumed is not None, "setupSeconds": round(setup_s, 1)}))
        if restarted:
            findings.append("%d restarts while the registry was wedged (set-up %.1f s): %s"
                            % (restarted, setup_s, restarts))
        if warnings != 1:
            findings.append("%d registry warnings, expected 1" % warnings)
        if resumed is None:
            findings.append("supervision did not resume once the registry was free")
        for i in range(8):
            offline = launcher.wait_line("[launcher] node offline (registry heartbeat) => restart id=t/pub%d" % i, 0)
            if offline is not None:
                findings.append("pub%d was restarted (line %d; wedged at %d, released at %d)"
                                % (i, offline, wedged_at, released_at))
    finally:
        if peer is not None and peer.poll() is None:
            os.kill(peer.pid, signal.SIGKILL)
            peer.wait()
        launcher.cleanup()


# --- stopStorm ---------------------------------------------------------------

def stop_storm(args, findings):
    launcher = Launcher(args.launch, None, keep=lambda line: "[launcher]" in line or "] line 0" in line)
    readers = []
    try:
        names = [unit_name("storm%d" % i, launcher) for i in range(10)]
        old = [unit_node(n, args.unit, {"ticker": True, "ignoreTerm": i % 2 == 0}) for i, n in enumerate(names)]
        with open(launcher.config, "w") as out:
            json.dump({"nodes": old}, out)
        launcher.start()
        for name in names:
            if launcher.wait_line("[launcher] start node=t/%s " % name, 30 * args.scale) is None:
                findings.append("%s never started" % name)
                return
        before = {name: launchd.pids_with_argument("--name=" + name) for name in names}
        for i in range(2):
            readers.append(SseProcess(launcher, ["--backlog", "0", "--until", "start node=t/marker",
                                                 "--timeout", str(120 * args.scale)], "storm%d" % i))
        for reader in readers:
            if not reader.wait_ready(30 * args.scale):
                findings.append("a stream never became ready")
                return
        new = [unit_node(n, args.unit, {"ticker": True, "lines": 1}) for n in names]
        mark = launcher.now()
        status, answer = launcher.request("PUT", "/api/launch/state", {"nodes": new}, timeout=120 * args.scale)
        if status != 200:
            findings.append("PUT answered %d %s" % (status, answer))
        for name in names:
            if launcher.wait_line("[t/%s] line 0" % name, 30 * args.scale, mark) is None:
                findings.append("%s is not on its new record" % name)
            pids = launchd.pids_with_argument("--name=" + name)
            if len(pids) != 1 or pids == before[name]:
                findings.append("%s: processes %s, before %s" % (name, pids, before[name]))
        attached = [reader.running() for reader in readers]
        launcher.request("PUT", "/api/launch/state", {"nodes": new + [unit_node("marker", args.unit)]},
                         timeout=120 * args.scale)
        for i, reader in enumerate(readers):
            reader.finish(60 * args.scale)
            rows = list(reader.rows())
            if not attached[i] or not rows or rows[-1].get("end") != "until":
                findings.append("reader %d was not attached through the storm: %s"
                                % (i, rows[-1] if rows else None))
        print(json.dumps({"status": status, "attached": attached}))
    finally:
        for reader in readers:
            reader.kill()
        launcher.cleanup()


# --- deployUnderProbe and killMidDeploy --------------------------------------

class Probe(threading.Thread):
    """GET `path` every 20 ms until stopped (probe_client's request)."""

    def __init__(self, port, path, timeout):
        super().__init__(daemon=True)
        self.port, self.path, self.timeout = port, path, timeout
        self.latencies, self.failures = [], []
        self.halt = threading.Event()

    def run(self):
        sock = None
        while not self.halt.is_set():
            start = time.monotonic()
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", self.port), timeout=self.timeout)
                status = probe_client.one_request(sock, self.path)
                if status != 200:
                    self.failures.append(status)
                self.latencies.append((time.monotonic() - start) * 1000.0)
            except (OSError, ValueError, IndexError) as error:
                self.failures.append(repr(error))
                if sock is not None:
                    sock.close()
                sock = None
            self.halt.wait(max(0.0, 0.02 - (time.monotonic() - start)))
        if sock is not None:
            sock.close()

    def stop(self):
        self.halt.set()
        self.join(60)


def artifact_state(launcher, name, unit):
    app = os.path.join(launcher.root, "app")
    os.makedirs(app, exist_ok=True)
    program = os.path.join(app, "unit")
    with open(unit, "rb") as source, open(program, "wb") as copy:
        copy.write(source.read())
    os.chmod(program, 0o755)
    return app, [unit_node(name, program, {"ticker": True})]


def deploy_under_probe(args, findings):
    launcher = Launcher(args.launch, None, keep=lambda line: "[launcher]" in line)
    probe = None
    try:
        name = unit_name("probe", launcher)
        app, nodes = artifact_state(launcher, name, args.unit)
        with open(launcher.config, "w") as out:
            json.dump({"nodes": nodes}, out)
        launcher.start()
        big = os.path.join(launcher.root, "big.bin")
        digest = launchd.write_random_file(big, 256 * MIB)
        manifest = {"formatVersion": 1, "desiredState": {"nodes": nodes},
                    "artifacts": [{"partName": "big", "ownerKey": "node:t/" + name,
                                   "relativePath": "data/big.bin", "sha256": digest}]}
        probe = Probe(launcher.port, "/api/launch/help", 10.0 * args.scale)
        probe.start()
        wait_until(lambda: len(probe.latencies) + len(probe.failures) > 0, 30 * args.scale)
        status, answer = launcher.deploy(manifest, [("big", big)], timeout=300 * args.scale)
        job = launcher.wait_job(answer.get("jobId", ""), 300 * args.scale) if status == 202 else None
        probe.stop()
        lat = sorted(probe.latencies)
        print(json.dumps({"probes": len(lat), "failures": len(probe.failures),
                          "p99": lat[int(0.99 * (len(lat) - 1))] if lat else None,
                          "max": lat[-1] if lat else None, "job": job and job.get("status")}))
        if status != 202:
            findings.append("deploy answered %d %s" % (status, answer))
        elif job is None or job.get("status") != "succeeded":
            findings.append("job: %s" % job)
        elif launchd.sha256_of(os.path.join(app, "data", "big.bin")) != digest:
            findings.append("the deployed file differs")
        if probe.failures:
            findings.append("%d probe requests failed: %s" % (len(probe.failures), probe.failures[:3]))
    finally:
        if probe is not None:
            probe.stop()
        launcher.cleanup()


def kill_mid_deploy(args, findings):
    launcher = Launcher(args.launch, None, keep=lambda line: "[launcher]" in line)
    again = None
    try:
        name = unit_name("killed", launcher)
        app, nodes = artifact_state(launcher, name, args.unit)
        os.makedirs(os.path.join(app, "data"))
        old, new, files = {}, {}, []
        for part, relative, size in (("a", "data/a.txt", 4096), ("b", "data/b.bin", 256 * MIB),
                                     ("c", "data/c.txt", 4096)):
            destination = os.path.join(app, relative)
            old[destination] = launchd.write_random_file(destination, size // 2)
            upload = os.path.join(launcher.root, part + ".new")
            new[destination] = launchd.write_random_file(upload, size)
            files.append((part, relative, upload, new[destination]))
        # A neighbour outside the job: running when the launcher dies.
        nodes.append(unit_node("bystander" + name, args.unit, {"ticker": True}))
        with open(launcher.config, "w") as out:
            json.dump({"nodes": nodes}, out)
        launcher.start()
        if not wait_until(lambda: launchd.pids_with_argument("--name=" + name) and
                          launchd.pids_with_argument("--name=bystander" + name), 30 * args.scale):
            findings.append("the units never started")
            return
        manifest = {"formatVersion": 1, "desiredState": {"nodes": nodes},
                    "artifacts": [{"partName": p, "ownerKey": "node:t/" + name, "relativePath": r, "sha256": d}
                                  for p, r, _, d in files]}
        status, answer = launcher.deploy(manifest, [(p, u) for p, _, u, _ in files], timeout=300 * args.scale)
        if status != 202:
            findings.append("deploy answered %d %s" % (status, answer))
            return
        job_id = answer["jobId"]
        phase = None
        end = time.monotonic() + 120 * args.scale
        while time.monotonic() < end:
            job = launcher.job(job_id)
            phase = job.get("phase")
            if phase == "replacing_artifacts" or job.get("status") in ("succeeded", "failed"):
                break
        unit_pids = launchd.pids_with_argument("--name=bystander" + name)
        launcher.kill()
        print(json.dumps({"killedIn": phase}))
        if phase != "replacing_artifacts":
            findings.append("the job was never seen replacing artifacts (last phase %s)" % phase)
        for destination in old:
            digest = launchd.sha256_of(destination) if os.path.exists(destination) else None
            if digest not in (old[destination], new[destination]):
                findings.append("%s holds neither its old nor its new bytes" % destination)
        try:
            with open(launcher.config) as config:
                json.load(config)
        except ValueError as error:
            findings.append("launch.json does not parse: %s" % error)
        if not unit_pids:
            findings.append("the neighbour was not running at the kill")
        for unit in (name, "bystander" + name):
            if not wait_until(lambda: not launchd.pids_with_argument("--name=" + unit), 30 * args.scale):
                findings.append("%s outlived the launcher: %s" % (unit, launchd.pids_with_argument("--name=" + unit)))
        deploy_root = os.path.join(launcher.base, "_runlogs", "_deploy")
        leftovers = sorted(os.listdir(deploy_root)) if os.path.isdir(deploy_root) else []
        side_files = [f for f in os.listdir(os.path.join(app, "data")) if ".rylaunch." in f]
        print(json.dumps({"unitPidsAtKill": unit_pids, "leftoverStaging": leftovers, "sideFiles": side_files}))
        again = Launcher(args.launch, None, keep=lambda line: "[launcher]" in line, root=launcher.root)
        again.start(60 * args.scale)
        if not wait_until(lambda: launchd.pids_with_argument("--name=" + name) and
                          launchd.pids_with_argument("--name=bystander" + name), 30 * args.scale):
            findings.append("the units did not start under the relaunched launcher")
        if again.request("GET", "/api/launch/state")[0] != 200:
            findings.append("the relaunched launcher does not answer")
    finally:
        if again is not None:
            again.stop()
        launcher.cleanup()


CASES = {"unauthUploads": unauth_uploads, "chattyUnit": chatty_unit, "wedgedRegistry": wedged_registry,
         "stopStorm": stop_storm, "deployUnderProbe": deploy_under_probe, "killMidDeploy": kill_mid_deploy}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--launch", required=True)
    parser.add_argument("--unit", required=True)
    parser.add_argument("--ipc-peer")
    parser.add_argument("--case", required=True, choices=sorted(CASES))
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--rss", type=int, default=1)
    parser.add_argument("--clients", type=int, default=1000)
    args = parser.parse_args()
    # Unit paths in a launch.json are read against its folder.
    args.launch, args.unit = os.path.abspath(args.launch), os.path.abspath(args.unit)
    if args.ipc_peer:
        args.ipc_peer = os.path.abspath(args.ipc_peer)
    findings = []
    CASES[args.case](args, findings)
    for finding in findings:
        print("FINDING: " + finding)
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
