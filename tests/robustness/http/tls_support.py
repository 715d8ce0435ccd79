"""TLS helpers of the robustness drivers: a throw-away certificate for
127.0.0.1 and ::1 made with the openssl tool in a private mkdtemp folder
(removed with the object), and a client context trusting only it."""
import os
import shutil
import ssl
import subprocess
import tempfile


class Certificate:
    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="ry_robust_tls_")
        os.chmod(self.folder, 0o700)
        self.cert = os.path.join(self.folder, "cert.pem")
        self.key = os.path.join(self.folder, "key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                        "-nodes", "-keyout", self.key, "-out", self.cert, "-days", "2", "-subj", "/CN=ry-robustness",
                        "-addext", "subjectAltName=IP:127.0.0.1,IP:::1"],
                       check=True, capture_output=True, timeout=30)
        os.chmod(self.key, 0o600)

    def options(self):
        """The ry_http_testd options that make it listen with this certificate."""
        return ["--tls-cert", self.cert, "--tls-key", self.key]

    def client_context(self):
        context = ssl.create_default_context(cafile=self.cert)
        return context

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.remove()


def client_hello():
    """The bytes of one ClientHello, as a client would send them first."""
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    context.check_hostname = False
    context.verify_mode = ssl.CERT_NONE
    obj = context.wrap_bio(incoming, outgoing, server_side=False)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()
