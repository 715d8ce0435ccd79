#!/usr/bin/python3
"""Second opinion for the mesh crypto tests, written from the algorithms
with Debian's python3-cryptography.

Prints "PORT 0" (it listens on nothing), then answers one JSON request per
line on standard input with one JSON line; byte values are standard base64.

  {"op": "x25519", "private": k, "public": k}          -> {"shared": b}
  {"op": "public-of", "kind": "x25519"|"ed25519", "private": k}
                                                        -> {"public": k}
  {"op": "ed25519-sign", "private": k, "message": b}   -> {"signature": b}
  {"op": "ed25519-verify", "public": k, "message": b, "signature": b}
                                                        -> {"valid": bool}
  {"op": "aead-seal", "key": b, "nonce": b, "aad": b, "plaintext": b}
                                                        -> {"ciphertext": b}
  {"op": "aead-open", "key": b, "nonce": b, "aad": b, "ciphertext": b}
                                                        -> {"plaintext": b} or {"error": "auth"}
  {"op": "hkdf", "salt": b, "ikm": b, "info": b, "length": n}
                                                        -> {"okm": b}

Anything it cannot answer gives {"error": <text>}. It exits when its input
closes.
"""
import base64
import hashlib
import hmac
import json
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.asymmetric.x25519 import X25519PrivateKey, X25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import ChaCha20Poly1305


def unb64(text):
    return base64.b64decode(text.encode("ascii"))


def b64(data):
    return base64.b64encode(data).decode("ascii")


def raw_public(key):
    return key.public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)


def hkdf(salt, ikm, info, length):
    # RFC 5869 step by step, so an empty salt and the block counter are ours.
    if not salt:
        salt = bytes(32)
    prk = hmac.new(salt, ikm, hashlib.sha256).digest()
    okm = b""
    block = b""
    index = 1
    while len(okm) < length:
        block = hmac.new(prk, block + info + bytes([index]), hashlib.sha256).digest()
        okm += block
        index += 1
    return okm[:length]


def answer(request):
    op = request["op"]
    if op == "x25519":
        own = X25519PrivateKey.from_private_bytes(unb64(request["private"]))
        peer = X25519PublicKey.from_public_bytes(unb64(request["public"]))
        return {"shared": b64(own.exchange(peer))}
    if op == "public-of":
        cls = X25519PrivateKey if request["kind"] == "x25519" else Ed25519PrivateKey
        return {"public": b64(raw_public(cls.from_private_bytes(unb64(request["private"])).public_key()))}
    if op == "ed25519-sign":
        key = Ed25519PrivateKey.from_private_bytes(unb64(request["private"]))
        return {"signature": b64(key.sign(unb64(request["message"])))}
    if op == "ed25519-verify":
        key = Ed25519PublicKey.from_public_bytes(unb64(request["public"]))
        try:
            key.verify(unb64(request["signature"]), unb64(request["message"]))
            return {"valid": True}
        except InvalidSignature:
            return {"valid": False}
    if op == "aead-seal":
        aead = ChaCha20Poly1305(unb64(request["key"]))
        aad = unb64(request["aad"]) or None
        return {"ciphertext": b64(aead.encrypt(unb64(request["nonce"]), unb64(request["plaintext"]), aad))}
    if op == "aead-open":
        aead = ChaCha20Poly1305(unb64(request["key"]))
        aad = unb64(request["aad"]) or None
        try:
            return {"plaintext": b64(aead.decrypt(unb64(request["nonce"]), unb64(request["ciphertext"]), aad))}
        except InvalidTag:
            return {"error": "auth"}
    if op == "hkdf":
        return {"okm": b64(hkdf(unb64(request["salt"]), unb64(request["ikm"]), unb64(request["info"]),
                                int(request["length"])))}
    return {"error": "unknown op " + str(op)}


def main():
    print("PORT 0", flush=True)
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            reply = answer(json.loads(line))
        except Exception as failure:  # the test reads the text
            reply = {"error": "%s: %s" % (type(failure).__name__, failure)}
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
