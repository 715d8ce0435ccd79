#!/usr/bin/env python3
"""Independent writer and reader of the embedded store's sorted table files.

Written from the file format alone (standard library only: struct, zlib), it
checks the store's own writer and reader against it:

  embeddeddb_tables.py --dump <ry_embeddeddb_table_dump> [--count N] [--seed S]

N seeded random tables (keys with proper prefixes, empty values, index
tables, entries around the block size) are written by both sides; the bytes
must be equal, and each side must read the other's tables back to the same
header values and entries.

  embeddeddb_tables.py --dump <ry_embeddeddb_table_dump> --records [--count N]

N seeded random record encodings (inline values and blob references, zero to
three index names) and damaged forms of them are decoded and encoded again by
the store; its verdicts and bytes must match this decoder's and encoder's.

  embeddeddb_tables.py --bloom <hex key>...   prints the bloom bytes (hex)

Exit 0 on success, 1 on a finding, 2 on a usage error.
"""

import argparse
import json
import os
import random
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

TABLE_MAGIC = b"RYDBSST1"
FOOTER_MAGIC = b"RYDBFTR1"
TARGET_BLOCK = 65536
FNV_PRIME = 0x100000001B3
FIRST_START = 0x14650FB0739D0383
SECOND_START = 0x100000001B3
MASK64 = (1 << 64) - 1


def fnv(start, data):
    h = start
    for b in data:
        h ^= b
        h = (h * FNV_PRIME) & MASK64
    return h


def bloom_bytes(keys, count=None):
    n = len(keys) if count is None else count
    bits = max(10 * n, 256)
    filt = bytearray((bits + 7) // 8)
    total = len(filt) * 8
    for key in keys:
        h1 = fnv(FIRST_START, key)
        h2 = fnv(SECOND_START, key)
        for i in range(6):
            pos = ((h1 + i * h2) & MASK64) % total
            filt[pos // 8] |= 1 << (pos % 8)
    return bytes(filt)


def encode_entry(key, seq, typ, value):
    return struct.pack("<I", len(key)) + key + struct.pack("<QII", seq, typ, len(value)) + value


def write_table(meta, entries):
    name = meta["indexName"]
    out = bytearray()
    out += TABLE_MAGIC
    out += struct.pack("<IIQQQII", 1, meta["kind"], meta["minSequence"], meta["maxSequence"],
                       meta["recordCount"], len(name), TARGET_BLOCK)
    out += name
    blocks = []
    payload = bytearray()
    first = None

    def flush():
        if payload:
            blocks.append((first, len(out), 8 + len(payload)))
            out.extend(struct.pack("<II", len(payload), zlib.crc32(bytes(payload)) & 0xFFFFFFFF))
            out.extend(payload)

    for key, seq, typ, value in entries:
        enc = encode_entry(key, seq, typ, value)
        if payload and len(payload) + len(enc) > TARGET_BLOCK:
            flush()
            payload = bytearray()
        if not payload:
            first = key
        payload += enc
    flush()
    index_offset = len(out)
    out += struct.pack("<I", len(blocks))
    for key, offset, size in blocks:
        out += struct.pack("<I", len(key)) + key + struct.pack("<QI", offset, size)
    bloom_offset = len(out)
    filt = bloom_bytes([e[0] for e in entries])
    out += struct.pack("<II", 6, len(filt)) + filt
    out += FOOTER_MAGIC + struct.pack("<QQQQI", index_offset, bloom_offset, meta["maxSequence"],
                                      meta["recordCount"], meta["kind"])
    return bytes(out)


class Corrupt(Exception):
    pass


def read_table(data):
    size = len(data)
    if size < 44:
        raise Corrupt("table too small")
    if data[:8] != TABLE_MAGIC:
        raise Corrupt("invalid table magic")
    if size < 48:
        raise Corrupt("invalid table header")
    version, kind, min_seq, max_seq, count, name_len, _block = struct.unpack_from("<IIQQQII", data, 8)
    if version != 1 or name_len > size - 48:
        raise Corrupt("invalid table header")
    name = data[48:48 + name_len]
    footer = size - 44
    if data[footer:footer + 8] != FOOTER_MAGIC:
        raise Corrupt("invalid table footer")
    index_offset, bloom_offset, f_max, f_count, f_kind = struct.unpack_from("<QQQQI", data, footer + 8)
    if (f_max, f_count, f_kind) != (max_seq, count, kind):
        raise Corrupt("table footer mismatch")
    if bloom_offset < index_offset + 4 or index_offset > footer:
        raise Corrupt("invalid sparse index")
    if bloom_offset > footer - 8:
        raise Corrupt("invalid bloom section")
    pos = index_offset
    (n,) = struct.unpack_from("<I", data, pos)
    pos += 4
    blocks = []
    for _ in range(n):
        if pos + 4 > bloom_offset:
            raise Corrupt("invalid sparse entry")
        (klen,) = struct.unpack_from("<I", data, pos)
        pos += 4
        if pos + klen + 12 > bloom_offset:
            raise Corrupt("invalid sparse entry")
        key = data[pos:pos + klen]
        pos += klen
        offset, bsize = struct.unpack_from("<QI", data, pos)
        pos += 12
        blocks.append((key, offset, bsize))
    probes, nbytes = struct.unpack_from("<II", data, bloom_offset)
    if nbytes > footer - bloom_offset - 8:
        raise Corrupt("invalid bloom section")
    filt = data[bloom_offset + 8:bloom_offset + 8 + nbytes]
    entries = []
    for key, offset, bsize in blocks:
        if offset + bsize > size or bsize < 8:
            raise Corrupt("invalid table block header")
        plen, crc = struct.unpack_from("<II", data, offset)
        if plen > bsize - 8:
            raise Corrupt("invalid table block header")
        payload = data[offset + 8:offset + 8 + plen]
        if zlib.crc32(payload) & 0xFFFFFFFF != crc:
            raise Corrupt("table block checksum mismatch")
        p = 0
        while p < plen:
            (klen,) = struct.unpack_from("<I", payload, p)
            k = payload[p + 4:p + 4 + klen]
            p += 4 + klen
            seq, typ, vlen = struct.unpack_from("<QII", payload, p)
            p += 16
            v = payload[p:p + vlen]
            p += vlen
            entries.append((k, seq, typ, v))
    return {
        "kind": kind, "minSequence": min_seq, "maxSequence": max_seq, "recordCount": count,
        "indexName": name, "blocks": [(o, s, k) for k, o, s in blocks], "bloomProbes": probes,
        "bloom": filt, "entries": entries,
        "firstKey": blocks[0][0] if blocks else b"", "lastKey": entries[-1][0] if entries else b"",
    }


def random_key(rng, existing):
    style = rng.random()
    if existing and style < 0.3:
        # A proper prefix or an extension of a key already chosen.
        base = rng.choice(existing)
        if rng.random() < 0.5 and len(base) > 1:
            return base[:rng.randrange(1, len(base))]
        return base + bytes([rng.randrange(256)])
    return rng.randbytes(rng.randrange(0, 24))


def random_table(rng, number):
    shape = rng.random()
    keys = set()
    target = rng.choice([1, 2, 3, 5, 25, 26, 40, 120]) if shape < 0.95 else rng.randrange(1, 6)
    while len(keys) < target:
        keys.add(random_key(rng, list(keys)))
    keys = sorted(keys)
    index = rng.random() < 0.25
    entries = []
    for key in keys:
        seq = rng.randrange(1 << 62)
        typ = 0 if index else rng.choice([0, 0, 1, 2])
        if index or typ == 1 or rng.random() < 0.15:
            value = b""
        elif shape >= 0.95:
            # Entries around the block size.
            value = rng.randbytes(8) * rng.choice([8180, 8190, 8192, 9000])
        else:
            value = rng.randbytes(rng.randrange(0, 300))
        entries.append((key, seq, typ, value))
    seqs = [e[1] for e in entries]
    meta = {
        "file": "L%d-%d.sst" % (number % 2, number + 1),
        "kind": 2 if index else 1,
        "minSequence": min(seqs),
        "maxSequence": max(seqs),
        "recordCount": len(entries),
        "indexName": (b"idx%d" % number) if index else b"",
    }
    return meta, entries


def as_job(meta, entries):
    job = dict(meta)
    job["indexName"] = meta["indexName"].hex()
    job["entries"] = [[k.hex(), s, t, v.hex()] for k, s, t, v in entries]
    return job


def compare_dump(dumped, expected, meta, entries, label):
    problems = []
    if not dumped.get("ok"):
        return ["%s: the framework refused it: %s" % (label, dumped)]
    for field in ("kind", "minSequence", "maxSequence", "recordCount"):
        if dumped[field] != meta[field]:
            problems.append("%s: %s %r != %r" % (label, field, dumped[field], meta[field]))
    checks = [
        ("indexName", meta["indexName"].hex()),
        ("firstKey", expected["firstKey"].hex()),
        ("lastKey", expected["lastKey"].hex()),
        ("bloom", expected["bloom"].hex()),
    ]
    for field, want in checks:
        if dumped[field] != want:
            problems.append("%s: %s differs" % (label, field))
    if dumped["bloomProbes"] != expected["bloomProbes"]:
        problems.append("%s: probes differ" % label)
    if [tuple(b) for b in dumped["blocks"]] != [(o, s, k.hex()) for o, s, k in expected["blocks"]]:
        problems.append("%s: blocks differ" % label)
    if not dumped["allEntries"]:
        problems.append("%s: readAllEntries failed" % label)
    got = [(bytes.fromhex(k), s, t, bytes.fromhex(v)) for k, s, t, v in dumped["entries"]]
    if got != list(entries):
        problems.append("%s: entries differ" % label)
    return problems


def run_round_trip(dump, count, seed):
    rng = random.Random(seed)
    work = tempfile.mkdtemp(prefix="ry_embeddeddb_ref_")
    try:
        ours = os.path.join(work, "framework")
        theirs = os.path.join(work, "python")
        os.makedirs(os.path.join(theirs, "tables"))
        tables = [random_table(rng, i) for i in range(count)]
        jobs_path = os.path.join(work, "jobs.json")
        with open(jobs_path, "w") as f:
            json.dump([as_job(m, e) for m, e in tables], f)
        result = subprocess.run([dump, "write", jobs_path, ours], capture_output=True, text=True)
        if result.returncode != 0:
            print("writer failed:", result.stderr)
            return 1
        statuses = result.stdout.splitlines()
        problems = []
        if statuses != ["ok"] * count:
            bad = [s for s in statuses if s != "ok"][:5]
            problems.append("the framework's writer refused tables: %r (%d lines)" % (bad, len(statuses)))
        for meta, entries in tables:
            with open(os.path.join(theirs, "tables", meta["file"]), "wb") as f:
                f.write(write_table(meta, entries))
        names = [m["file"] for m, _ in tables]
        for meta, entries in tables:
            label = meta["file"]
            path = os.path.join(ours, "tables", label)
            if not os.path.exists(path):
                problems.append("%s: the framework wrote no file" % label)
                continue
            with open(path, "rb") as f:
                data = f.read()
            if data != write_table(meta, entries):
                problems.append("%s: bytes differ from the python writer's" % label)
            try:
                parsed = read_table(data)
            except Corrupt as error:
                problems.append("%s: python refuses the framework's table: %s" % (label, error))
                continue
            if parsed["entries"] != list(entries):
                problems.append("%s: python reads other entries" % label)
        if os.path.isdir(os.path.join(ours, "tmp")) and os.listdir(os.path.join(ours, "tmp")):
            problems.append("temporary files left: %r" % os.listdir(os.path.join(ours, "tmp"))[:5])
        result = subprocess.run([dump, "dump", theirs] + names, capture_output=True, text=True)
        lines = result.stdout.splitlines()
        if result.returncode != 0 or len(lines) != count:
            problems.append("dump of the python tables failed: %s" % result.stderr)
        else:
            for (meta, entries), line in zip(tables, lines):
                expected = read_table(write_table(meta, entries))
                problems += compare_dump(json.loads(line), expected, meta, entries, "python " + meta["file"])
        for problem in problems[:20]:
            print(problem)
        if problems:
            print("%d problem(s) in %d tables" % (len(problems), count))
            return 1
        print("%d tables: bytes equal, both sides read each other's tables" % count)
        return 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


def encode_record(record):
    section = struct.pack("<I", len(record["index"]))
    for name in sorted(record["index"]):
        keys = record["index"][name]
        section += struct.pack("<I", len(name)) + name + struct.pack("<I", len(keys))
        for key in keys:
            section += struct.pack("<I", len(key)) + key
    out = struct.pack("<BI", 1 if "blob" in record else 0, len(section)) + section
    if "blob" in record:
        return out + struct.pack("<QQIII", *record["blob"])
    return out + struct.pack("<I", len(record["value"])) + record["value"]


def decode_record(data):
    """The record, or None when the encoding is refused."""
    if len(data) < 5:
        return None
    kind, x = struct.unpack_from("<BI", data, 0)
    if x > len(data) - 5:
        return None
    section, rest = data[5:5 + x], data[5 + x:]
    pos = 0

    def take(n):
        nonlocal pos
        if n > len(section) - pos:
            raise Corrupt("short section")
        piece = section[pos:pos + n]
        pos += n
        return piece

    index = {}
    try:
        (count,) = struct.unpack("<I", take(4))
        for _ in range(count):
            (n,) = struct.unpack("<I", take(4))
            name = take(n)
            (keys,) = struct.unpack("<I", take(4))
            group = []
            for _ in range(keys):
                (k,) = struct.unpack("<I", take(4))
                group.append(take(k))
            index[name] = group
    except Corrupt:
        return None
    if kind != 0:
        if len(rest) != 28:
            return None
        return {"index": index, "blob": struct.unpack("<QQIII", rest)}
    if len(rest) < 4:
        return None
    (v,) = struct.unpack_from("<I", rest, 0)
    if len(rest) != 4 + v:
        return None
    return {"index": index, "value": rest[4:]}


def random_record(rng):
    names = [b"", b"a", b"ab", b"b", bytes([0xFF]), b"by-user"]
    index = {}
    for name in rng.sample(names, rng.randint(0, 3)):
        index[name] = [bytes(rng.randrange(256) for _ in range(rng.randint(0, 6)))
                       for _ in range(rng.randint(0, 3))]
    if rng.random() < 0.3:
        blob = (rng.getrandbits(64), rng.getrandbits(64), rng.getrandbits(32), rng.getrandbits(32),
                rng.choice([0, 0, rng.getrandbits(32)]))
        return {"index": index, "blob": blob}
    return {"index": index, "value": bytes(rng.randrange(256) for _ in range(rng.randint(0, 40)))}


def damaged(rng, data):
    choice = rng.randrange(4)
    if choice == 0:
        return data[:rng.randrange(len(data))]
    if choice == 1:
        return data + bytes([rng.randrange(256)])
    pos = rng.randrange(len(data))
    return data[:pos] + bytes([rng.randrange(256)]) + data[pos + 1:]


def run_records(dump, count, seed):
    rng = random.Random(seed)
    inputs = []
    for _ in range(count):
        data = encode_record(random_record(rng))
        inputs.append(data)
        inputs.append(damaged(rng, data))
    result = subprocess.run([dump, "records"], input="".join(d.hex() + "\n" for d in inputs),
                            capture_output=True, text=True)
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != len(inputs):
        print("the framework's record tool failed:", result.stderr)
        return 1
    problems = []
    for data, line in zip(inputs, lines):
        expected = decode_record(data)
        if expected is None:
            if line != "fail":
                problems.append("%s: python refuses, the framework reads %s" % (data.hex(), line))
            continue
        if line != "ok " + encode_record(expected).hex():
            problems.append("%s: python reads %r, the framework answers %s" % (data.hex(), expected, line))
    for problem in problems[:20]:
        print(problem)
    if problems:
        print("%d problem(s) in %d encodings" % (len(problems), len(inputs)))
        return 1
    print("%d encodings: both sides decode and encode alike" % len(inputs))
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--dump")
    parser.add_argument("--count", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=18101)
    parser.add_argument("--bloom", nargs="*")
    parser.add_argument("--records", action="store_true")
    args = parser.parse_args()
    if args.bloom is not None:
        keys = [bytes.fromhex(k) for k in args.bloom]
        print(bloom_bytes(keys).hex())
        return 0
    if not args.dump:
        parser.print_usage()
        return 2
    if args.records:
        return run_records(args.dump, args.count, args.seed)
    return run_round_trip(args.dump, args.count, args.seed)


if __name__ == "__main__":
    sys.exit(main())
