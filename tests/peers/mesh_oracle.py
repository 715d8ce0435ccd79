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

Offline bundles, from the bundle's field list (texts as held in memory, not
yet trimmed or normalised; "capable" a boolean, the numbers integers):
  {"op": "group-hash", "hotspot": t, "signerPublicKey": t}
                                                        -> {"groupHash": t}
  {"op": "bundle-canonical", "bundle": fields}         -> {"canonical": b, "bundleHash": t}
  {"op": "bundle-sign", "bundle": fields, "private": k}
                                                        -> {"signature": b}
  {"op": "bundle-verify", "bundle": fields, "public": k, "signature": t}
                                                        -> {"valid": bool}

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


# The blank set the bundle's texts are trimmed of; str.strip() alone would
# also take Unicode spaces away.
BLANKS = " \t\n\r"


def ascii_lower(text):
    return "".join(chr(ord(c) + 32) if "A" <= c <= "Z" else c for c in text)


def normalize_data_transport(text):
    name = ascii_lower(text.strip(BLANKS))
    return name if name in ("auto", "wss", "udp") else ""


def normalize_supported_transports(text):
    kept = []
    for item in text.split(","):
        name = ascii_lower(item.strip(BLANKS))
        if name in ("wss", "udp") and name not in kept:
            kept.append(name)
    return ",".join(kept) if kept else "wss"


def group_hash(hotspot, signer_key):
    hotspot = hotspot.strip(BLANKS)
    signer_key = signer_key.strip(BLANKS)
    if not hotspot or not signer_key:
        return ""
    return hashlib.sha256(("halvo-mesh-offline-group|" + hotspot + "|" + signer_key).encode("utf-8")).hexdigest()


def canonical_bundle(fields):
    def text(value):
        raw = value.strip(BLANKS).encode("utf-8")
        return str(len(raw)).encode("ascii") + b":" + raw

    def number(value):
        return str(int(value)).encode("ascii")

    parts = [
        b"1",
        text(fields["hotspot"]),
        text(fields["groupHash"]),
        text(fields["clientId"]),
        text(fields["reservedIp"]),
        text(fields["subnet"]),
        text(fields["gateway"]),
        number(fields["prefix"]),
        number(fields["mtu"]),
        b"1" if fields["capable"] else b"0",
        text(fields["identityPublicKey"]),
        text(fields["staticEncryptionPublicKey"]),
        text(fields["fingerprint"]),
        text(fields["verifiedAt"]),
        text(fields["revokedAt"]),
        text(normalize_data_transport(fields["dataTransportPreference"])),
        text(normalize_supported_transports(fields["supportedTransports"])),
        number(fields["keyVersion"]),
        text(fields["rights"]),
        number(fields["issuedAt"]),
        number(fields["expiresAt"]),
        number(fields["epoch"]),
        text(fields["signerKeyId"]),
        text(fields["signerPublicKey"]),
    ]
    return b"halvo-mesh-offline-bundle|" + b"|".join(parts)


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
    if op == "group-hash":
        return {"groupHash": group_hash(request["hotspot"], request["signerPublicKey"])}
    if op == "bundle-canonical":
        fields = request["bundle"]
        canonical = canonical_bundle(fields)
        signed = canonical + b"|" + fields["signature"].strip(BLANKS).encode("utf-8")
        return {"canonical": b64(canonical), "bundleHash": hashlib.sha256(signed).hexdigest()}
    if op == "bundle-sign":
        key = Ed25519PrivateKey.from_private_bytes(unb64(request["private"]))
        return {"signature": b64(key.sign(canonical_bundle(request["bundle"])))}
    if op == "bundle-verify":
        key = Ed25519PublicKey.from_public_bytes(unb64(request["public"].strip(BLANKS)))
        try:
            key.verify(base64.b64decode(request["signature"].strip(BLANKS), validate=True),
                       canonical_bundle(request["bundle"]))
            return {"valid": True}
        except (InvalidSignature, ValueError):
            return {"valid": False}
    return {"error": "unknown op " + str(op)}


def main():
    print("PORT 0", flush=True)
    # Bytes in, so UTF-8 texts arrive whole whatever the locale.
    for raw in sys.stdin.buffer:
        line = raw.decode("utf-8").strip()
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
