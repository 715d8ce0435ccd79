"""Shared helpers of the launcher's robustness drivers: RyLaunch started as a
user starts it (private TMPDIR, HOME, XDG_* and RY_IPC_DIR, a launch.json in
a temporary folder, a free loopback port, the token in
RY_LAUNCH_CONTROL_TOKEN), its console read on a thread so it never blocks,
HTTP requests and multipart uploads over 127.0.0.1, RSS from /proc, and the
processes of a unit found by their command line. Every process a driver
starts is stopped by its pid."""
import collections
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
PEERS = os.path.join(HERE, "..", "..", "peers")
sys.path.insert(0, PEERS)

TOKEN = "launch-test-token"


def free_port():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    sock.close()
    return port


def rss_kib(pid):
    """VmRSS of `pid` in KiB, 0 when it is gone."""
    try:
        with open("/proc/%d/status" % pid) as status:
            for line in status:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def pids_with_argument(argument):
    """The pids of this user's live processes whose command line holds
    `argument` as a whole argument."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as cmdline:
                args = cmdline.read().split(b"\0")
            with open("/proc/%s/stat" % entry) as stat:
                state = stat.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if argument.encode() in args and state != "Z" and os.stat("/proc/" + entry).st_uid == os.getuid():
            found.append(int(entry))
    return found


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as data:
        while True:
            chunk = data.read(1 << 20)
            if not chunk:
                break
            digest.update(chunk)
    return digest.hexdigest()


def write_random_file(path, size):
    """`size` bytes (one random MiB repeated); answers the SHA-256."""
    block = os.urandom(1 << 20)
    digest = hashlib.sha256()
    with open(path, "wb") as out:
        left = size
        while left > 0:
            piece = block[: min(left, len(block))]
            out.write(piece)
            digest.update(piece)
            left -= len(piece)
    return digest.hexdigest()


def wait_until(done, limit):
    """Polls `done` until it holds or `limit` seconds passed."""
    end = time.monotonic() + limit
    while not done():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True


def unit_node(name, executable, params=None, options=None, ns="t"):
    node = {"ns": ns, "name": name, "executable": executable}
    if params is not None:
        node["params"] = params
    if options is not None:
        node["options"] = options
    return node


class Launcher:
    """One RyLaunch run on base/launch.json under a private root.

    Console lines are counted as they come; lines passing `keep` (all when
    None) are kept with their arrival index."""

    def __init__(self, launch, state, keep=None, root=None, console=None):
        self.launch = launch
        self.root = root or tempfile.mkdtemp(prefix="ry-launch-rob-")
        for sub in ("tmp", "run", "home", "base", "ipc"):
            os.makedirs(os.path.join(self.root, sub), mode=0o700, exist_ok=True)
        self.base = os.path.join(self.root, "base")
        self.config = os.path.join(self.base, "launch.json")
        if state is not None:
            with open(self.config, "w") as out:
                json.dump(state, out, indent=1)
        self.env = dict(os.environ)
        self.env.update({"TMPDIR": self.root + "/tmp", "XDG_RUNTIME_DIR": self.root + "/run",
                         "HOME": self.root + "/home", "RY_IPC_DIR": self.root + "/ipc",
                         "RY_LAUNCH_CONTROL_TOKEN": TOKEN})
        for name in ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"):
            self.env.pop(name, None)
        self.keep = keep
        # A file for the console (as a service writes to its journal): no
        # lines are read then, and the start is told by the port.
        self.console = console
        self.proc = None

    def start(self, limit=60.0):
        self.port = free_port()
        self.lines, self.total = [], 0
        self.tail = collections.deque(maxlen=100)
        self.cond = threading.Condition()
        self.ended = False
        command = [self.launch, "--config_file=" + self.config, "--control_port=%d" % self.port]
        if self.console is not None:
            with open(self.console, "wb") as console:
                self.proc = subprocess.Popen(command, stdout=console, stderr=subprocess.STDOUT, env=self.env)
            self.reader = threading.Thread(target=lambda: None, daemon=True)
            self.reader.start()
            self.ended = True
            if not wait_until(lambda: self._connects() or self.proc.poll() is not None, limit) or \
                    self.proc.poll() is not None:
                raise RuntimeError("the launcher did not come up; see " + self.console)
            return self
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=self.env)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        if self.wait_line("[launcher] control API listening on 127.0.0.1:%d" % self.port, limit) is None:
            with self.cond:
                tail = "\n".join(self.tail)
            raise RuntimeError("the launcher did not come up:\n" + tail)
        return self

    def _connects(self):
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            with self.cond:
                self.total += 1
                self.tail.append(line)
                if self.keep is None or self.keep(line) or "[launcher] control API listening" in line:
                    self.lines.append((self.total, line))
                self.cond.notify_all()
        with self.cond:
            self.ended = True
            self.cond.notify_all()

    def wait_line(self, text, limit, after=0):
        """The arrival index of the first kept line holding `text` that came
        after index `after`; None at the end of output or after `limit`."""
        end = time.monotonic() + limit
        with self.cond:
            seen = 0
            while True:
                for index, line in self.lines[seen:]:
                    if index > after and text in line:
                        return index
                seen = len(self.lines)
                left = end - time.monotonic()
                if self.ended or left <= 0:
                    return None
                self.cond.wait(min(left, 0.5))

    def count(self, text, after=0):
        return len(self.matching(text, after))

    def matching(self, text, after=0):
        """The kept lines holding `text` that came after index `after`."""
        with self.cond:
            return [line for index, line in self.lines if index > after and text in line]

    def now(self):
        with self.cond:
            return self.total

    def text(self, last=200):
        with self.cond:
            return "\n".join(line for _, line in self.lines[-last:])

    def rss(self):
        return rss_kib(self.proc.pid)

    def request(self, method, path, body=None, headers=None, timeout=120.0, token=True):
        """(status, parsed JSON or raw bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            all_headers = {"Authorization": "Bearer " + TOKEN} if token else {}
            if isinstance(body, (dict, list)):
                body = json.dumps(body).encode()
                all_headers["Content-Type"] = "application/json"
            all_headers.update(headers or {})
            conn.request(method, path, body=body, headers=all_headers)
            answer = conn.getresponse()
            data = answer.read()
            try:
                return answer.status, json.loads(data)
            except ValueError:
                return answer.status, data
        finally:
            conn.close()

    def deploy(self, manifest, files, timeout=300.0):
        """POST /api/launch/deploy: `manifest` as the "manifest" part, `files`
        a list of (part name, local path) streamed from disk. Answers
        (status, JSON)."""
        boundary = "ry-launch-robustness-boundary"
        pieces = [("--%s\r\nContent-Disposition: form-data; name=\"manifest\"\r\n\r\n" % boundary).encode()
                  + json.dumps(manifest).encode() + b"\r\n"]
        for part, path in files:
            pieces.append(("--%s\r\nContent-Disposition: form-data; name=\"%s\"; filename=\"%s\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n"
                           % (boundary, part, os.path.basename(path))).encode())
            pieces.append(path)
            pieces.append(b"\r\n")
        pieces.append(("--%s--\r\n" % boundary).encode())
        length = sum(os.path.getsize(p) if isinstance(p, str) else len(p) for p in pieces)

        def body():
            for piece in pieces:
                if isinstance(piece, bytes):
                    yield piece
                    continue
                with open(piece, "rb") as data:
                    while True:
                        chunk = data.read(1 << 20)
                        if not chunk:
                            break
                        yield chunk

        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.putrequest("POST", "/api/launch/deploy")
            conn.putheader("Authorization", "Bearer " + TOKEN)
            conn.putheader("Content-Type", "multipart/form-data; boundary=" + boundary)
            conn.putheader("Content-Length", str(length))
            conn.endheaders()
            for chunk in body():
                conn.send(chunk)
            answer = conn.getresponse()
            return answer.status, json.loads(answer.read())
        finally:
            conn.close()

    def job(self, job_id):
        return self.request("GET", "/api/launch/deploy/" + job_id)[1]

    def wait_job(self, job_id, limit):
        """The job once it succeeded or failed; None after `limit`."""
        end = time.monotonic() + limit
        while time.monotonic() < end:
            job = self.job(job_id)
            if job.get("status") in ("succeeded", "failed"):
                return job
            time.sleep(0.02)
        return None

    def kill(self):
        if self.proc is not None and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
        if self.proc is not None:
            self.proc.wait()
            self.reader.join(30)

    def stop(self):
        """SIGTERM, then SIGKILL when it has not ended within 30 s."""
        if self.proc is None:
            return
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.reader.join(30)

    def cleanup(self):
        self.stop()
        shutil.rmtree(self.root, ignore_errors=True)


class SseProcess:
    """tests/peers/sse_client.py writing its JSON lines to a file."""

    def __init__(self, launcher, args, name):
        self.path = os.path.join(launcher.root, name + ".sse")
        self.ready = os.path.join(launcher.root, name + ".ready")
        self.out = open(self.path, "wb")
        self.proc = subprocess.Popen([sys.executable, os.path.join(PEERS, "sse_client.py"), "--port",
                                      str(launcher.port), "--ready-file", self.ready] + args,
                                     stdout=self.out, stderr=subprocess.STDOUT)

    def wait_ready(self, limit):
        return wait_until(lambda: os.path.exists(self.ready) or self.proc.poll() is not None, limit) and \
            os.path.exists(self.ready)

    def running(self):
        return self.proc.poll() is None

    def finish(self, limit):
        try:
            self.proc.wait(limit)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.out.close()

    def rows(self):
        with open(self.path, "rb") as data:
            for raw in data:
                if raw.startswith(b"{"):
                    yield json.loads(raw)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        if not self.out.closed:
            self.out.close()


def stream_line(row):
    """The log line of one SSE event row, None for other rows."""
    if "id" not in row:
        return None
    return json.loads(row["data"]).get("line")
