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
  {"op": "transcript", "sessionId": t,
   "initiator": {"clientId": t, "staticPrivate": k, "ephemeralPrivate": k, "keyVersion": n},
   "responder": {...the same...}}
      -> {"open": t, "ack": t, "finalize": t, "ready": t,
          "initiatorSend": b, "initiatorReceive": b, "responderSend": b, "responderReceive": b}
      The Mesh V2 handshake between the two, each message as the compact
      JSON text the agent writes (keys in order, ": " between key and value,
      "," alone between members).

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
PROTOCOL = b"Noise_XX_25519_ChaChaPoly_SHA256"


class SymmetricState:
    """The Noise symmetric state, with keys entering as given bytes."""

    def __init__(self, prologue):
        self.h = PROTOCOL
        self.ck = PROTOCOL
        self.k = None
        self.n = 0
        self.mix_hash(prologue)

    def mix_hash(self, data):
        self.h = hashlib.sha256(self.h + data).digest()

    def mix_key(self, ikm):
        out = hkdf(self.ck, ikm, b"", 64)
        self.ck, self.k, self.n = out[:32], out[32:], 0

    def _nonce(self):
        return bytes(4) + self.n.to_bytes(8, "little")

    def encrypt(self, plaintext):
        if self.k is None:
            ciphertext = plaintext
        else:
            ciphertext = ChaCha20Poly1305(self.k).encrypt(self._nonce(), plaintext, self.h)
            self.n += 1
        self.mix_hash(ciphertext)
        return ciphertext

    def decrypt(self, ciphertext):
        if self.k is None:
            plaintext = ciphertext
        else:
            plaintext = ChaCha20Poly1305(self.k).decrypt(self._nonce(), ciphertext, self.h)
            self.n += 1
        self.mix_hash(ciphertext)
        return plaintext

    def split(self):
        out = hkdf(self.ck, b"", b"", 64)
        return out[:32], out[32:]


def public_text(private_text):
    return b64(raw_public(X25519PrivateKey.from_private_bytes(unb64(private_text)).public_key()))


def agree(private_text, public_text_):
    own = X25519PrivateKey.from_private_bytes(unb64(private_text))
    return own.exchange(X25519PublicKey.from_public_bytes(unb64(public_text_)))


def signal(action, source, target, session_id, **fields):
    message = {"type": "mesh-v2", "action": action, "sourceClientId": source, "targetClientId": target,
               "sessionId": session_id}
    message.update(fields)
    return json.dumps(message, sort_keys=True, separators=(",", ": "))


def transcript(request):
    sid = request["sessionId"]
    a, b = request["initiator"], request["responder"]
    a_static, b_static = public_text(a["staticPrivate"]), public_text(b["staticPrivate"])
    a_eph, b_eph = public_text(a["ephemeralPrivate"]), public_text(b["ephemeralPrivate"])
    prologue = "|".join(["mesh-v2|noise-xx|2", sid, a["clientId"], b["clientId"], str(a["keyVersion"]),
                         str(b["keyVersion"])]).encode("ascii")
    opened = signal("session-open", a["clientId"], b["clientId"], sid, ephemeralPubKey=a_eph,
                    keyVersion=a["keyVersion"])

    # Responder: <- e, ee, s, es, with both ephemerals hashed as texts.
    responder = SymmetricState(prologue)
    responder.mix_hash(a_eph.encode("ascii"))
    responder.mix_hash(b_eph.encode("ascii"))
    responder.mix_key(agree(b["ephemeralPrivate"], a_eph))
    static_b = responder.encrypt(b_static.encode("ascii"))
    responder.mix_key(agree(b["staticPrivate"], a_eph))
    payload_b = responder.encrypt(b"")
    ack = signal("session-ack", b["clientId"], a["clientId"], sid, ephemeralPubKey=b_eph,
                 staticKeyCiphertext=b64(static_b), payloadCiphertext=b64(payload_b), keyVersion=b["keyVersion"])

    # Initiator: reads the ack, then -> s, se.
    initiator = SymmetricState(prologue)
    initiator.mix_hash(a_eph.encode("ascii"))
    initiator.mix_hash(b_eph.encode("ascii"))
    initiator.mix_key(agree(a["ephemeralPrivate"], b_eph))
    if initiator.decrypt(static_b).decode("ascii").strip() != b_static:
        raise ValueError("responder static key differs")
    initiator.mix_key(agree(a["ephemeralPrivate"], b_static))
    if initiator.decrypt(payload_b) != b"":
        raise ValueError("responder payload not empty")
    static_a = initiator.encrypt(a_static.encode("ascii"))
    initiator.mix_key(agree(a["staticPrivate"], b_eph))
    payload_a = initiator.encrypt(b"")
    finalize = signal("session-finalize", a["clientId"], b["clientId"], sid, staticKeyCiphertext=b64(static_a),
                      payloadCiphertext=b64(payload_a), keyVersion=a["keyVersion"])

    if responder.decrypt(static_a).decode("ascii").strip() != a_static:
        raise ValueError("initiator static key differs")
    responder.mix_key(agree(b["ephemeralPrivate"], a_static))
    if responder.decrypt(payload_a) != b"":
        raise ValueError("initiator payload not empty")
    ready = signal("session-ready", b["clientId"], a["clientId"], sid, keyVersion=b["keyVersion"])

    k1, k2 = initiator.split()
    r1, r2 = responder.split()
    if (k1, k2) != (r1, r2):
        raise ValueError("split keys differ")
    return {"open": opened, "ack": ack, "finalize": finalize, "ready": ready, "initiatorSend": b64(k1),
            "initiatorReceive": b64(k2), "responderSend": b64(k2), "responderReceive": b64(k1)}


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
    if op == "transcript":
        return transcript(request)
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
