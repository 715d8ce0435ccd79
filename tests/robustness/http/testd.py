"""Shared helpers of the robustness drivers: start ry_http_testd (optionally
under ry_run_limited), read /stats, stop it by closing its stdin."""
import json
import os
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "peers"))
PEERS = os.path.join(HERE, "..", "..", "peers")


def get_whole(port, path, timeout, context=None):
    """One GET on 127.0.0.1 with "Connection: close" (over TLS with an SSL
    context), read to the end of stream: the raw answer."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        if context is not None:
            sock = context.wrap_socket(sock, server_hostname="127.0.0.1")
        sock.sendall(b"GET " + path.encode() + b" HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")
        data = b""
        while True:
            chunk = sock.recv(65536)
            if not chunk:
                break
            data += chunk
        return data
    finally:
        sock.close()


class Testd:
    def __init__(self, testd, options, limited=None, nofile=None):
        command = [testd] + options
        if limited:
            command = [limited, str(nofile)] + command
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        self.port = int(self._announced("PORT ", "did not start"))
        self.spool = self.proc.stdout.readline().decode().split(" ", 1)[1].strip()
        self.tls_port = None
        if "--tls-cert" in options:
            self.tls_port = int(self._announced("TLSPORT ", "gave no TLS port"))
        self.stderr_lines = []
        self._reader = threading.Thread(target=self._read_stderr, daemon=True)
        self._reader.start()

    def _read_stderr(self):
        for line in self.proc.stderr:
            self.stderr_lines.append((time.monotonic(), line.decode("utf-8", "replace")))

    def stats(self, timeout=5.0):
        data = get_whole(self.port, "/stats", timeout)
        return json.loads(data.split(b"\r\n\r\n", 1)[1])

    def _announced(self, prefix, failure):
        """The value of the next start-up line, which must begin with
        `prefix`; otherwise the server is stopped and the start fails."""
        line = self.proc.stdout.readline().decode()
        if not line.startswith(prefix):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("ry_http_testd %s: %r" % (failure, line))
        return line[len(prefix):].strip()

    def wait_idle(self, seconds):
        """True once /stats shows no session besides its own and no socket
        in a lingering close (a closed session's socket outlives it)."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            stats = self.stats()
            if stats["sessions"] <= 1 and stats["lingering"] == 0:
                return True
            time.sleep(0.1)
        return False

    def proc_figures(self):
        """(cpu ms, open descriptors) of the server process, from /proc."""
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        ticks = int(fields[11]) + int(fields[12])
        fds = len(os.listdir("/proc/%d/fd" % self.proc.pid))
        return ticks * 1000.0 / os.sysconf("SC_CLK_TCK"), fds

    def held_window(self, seconds=2.0):
        """(CPU ms spent, descriptors open at the start, times of the accept
        failure lines logged) while the server is left alone for `seconds`."""
        cpu0, fds = self.proc_figures()
        start = time.monotonic()
        time.sleep(seconds)
        cpu1, _ = self.proc_figures()
        end = time.monotonic()
        failures = [t for t, line in self.stderr_lines if "accept failed" in line and start <= t <= end]
        return cpu1 - cpu0, fds, failures

    def stop(self):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def run_slow_clients(port, *args, timeout=90):
    out = subprocess.run([sys.executable, os.path.join(PEERS, "slow_clients.py"), "--port", str(port)] +
                         [str(a) for a in args], capture_output=True, timeout=timeout, check=True)
    return json.loads(out.stdout)


class Probe(threading.Thread):
    """probe_client.run in a thread for the given duration."""

    def __init__(self, port, duration):
        super().__init__(daemon=True)
        self.port, self.duration, self.result = port, duration, None

    def run(self):
        import probe_client
        self.result = probe_client.run("127.0.0.1", self.port, "/small", self.duration, 0.02, 5.0)
