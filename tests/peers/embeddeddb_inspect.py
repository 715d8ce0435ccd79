#!/usr/bin/env python3
"""Independent inspector of an embedded store's folder, as a crash left it.

  embeddeddb_inspect.py <folder>

Written from the file formats alone, with the table and record readers of
embeddeddb_tables.py. It reads "CURRENT", the manifest it names, every listed
table and every blob reference a listed primary table holds (its CRC-32
checked), and prints:

  I1 ok|<why>        "CURRENT" names an existing manifest that parses
  I2 ok|<why>        every listed table parses, every blob reference resolves
  unlisted <names>   table files in tables/ the manifest does not list
  contents <text>    the logical contents: "<hex key>=<hex value>" for each
                     live key, ascending, joined by ",", then "|", then
                     "<index name>/<hex key>" for each present index key;
                     a key whose newest value is damaged is left out
  damaged <keys>     the hex keys whose newest value fails its blob check

The newest version of a key is the first found in read order: level 0
before level 1, a greater file id first within a level. Exit 0 when I1 and
I2 hold, 1 otherwise, 2 on a usage error.
"""

import json
import os
import re
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import embeddeddb_tables as tables  # noqa: E402

CURRENT_FORM = re.compile(rb"^MANIFEST-(0|[1-9][0-9]{0,18})\.dbm\n$")
TABLE_FORM = re.compile(r"^L[01]-[1-9][0-9]{0,18}\.sst$")


def read_manifest(folder):
    try:
        with open(os.path.join(folder, "CURRENT"), "rb") as f:
            current = f.read()
    except OSError as error:
        raise tables.Corrupt("CURRENT unreadable: %s" % error)
    if not CURRENT_FORM.match(current):
        raise tables.Corrupt("CURRENT malformed: %r" % current)
    name = current[:-1].decode()
    try:
        with open(os.path.join(folder, name), "rb") as f:
            manifest = json.loads(f.read())
    except (OSError, ValueError) as error:
        raise tables.Corrupt("%s unreadable: %s" % (name, error))
    if not isinstance(manifest.get("tables"), list):
        raise tables.Corrupt("%s has no table list" % name)
    for table in manifest["tables"]:
        expected = "L%d-%d.sst" % (table.get("level", -1), table.get("fileId", -1))
        if table.get("fileName") != expected or table.get("kind") not in (1, 2):
            raise tables.Corrupt("%s lists a malformed table: %r" % (name, table))
    return manifest


def blob_value(folder, blob):
    file_id, offset, length, crc, _reserved = blob
    path = os.path.join(folder, "blobs", "BLOB-%d.dat" % file_id)
    try:
        with open(path, "rb") as f:
            f.seek(offset)
            data = f.read(length)
    except OSError as error:
        raise tables.Corrupt("BLOB-%d.dat unreadable: %s" % (file_id, error))
    if len(data) != length:
        raise tables.Corrupt("BLOB-%d.dat too short for a reference" % file_id)
    if (zlib.crc32(data) & 0xFFFFFFFF) != crc:
        raise tables.Corrupt("BLOB-%d.dat checksum mismatch at %d" % (file_id, offset))
    return data


def inspect(folder):
    report = {"I1": "ok", "I2": "ok", "unlisted": [], "contents": "", "damaged": []}
    try:
        manifest = read_manifest(folder)
    except tables.Corrupt as error:
        report["I1"] = str(error)
        report["I2"] = "not checked"
        return report
    listed = manifest["tables"]
    names = {table["fileName"] for table in listed}
    table_dir = os.path.join(folder, "tables")
    present = sorted(os.listdir(table_dir)) if os.path.isdir(table_dir) else []
    report["unlisted"] = [name for name in present if TABLE_FORM.match(name) and name not in names]
    order = sorted(listed, key=lambda t: (t["level"], -t["fileId"]))
    primary = {}
    index = {}
    try:
        for table in order:
            try:
                with open(os.path.join(table_dir, table["fileName"]), "rb") as f:
                    parsed = tables.read_table(f.read())
            except OSError as error:
                raise tables.Corrupt("%s missing: %s" % (table["fileName"], error))
            except (struct.error, IndexError) as error:
                raise tables.Corrupt("%s does not parse: %s" % (table["fileName"], error))
            for key, _seq, typ, value in parsed["entries"]:
                if table["kind"] == 2:
                    index.setdefault((table["indexName"], key), typ == 0)
                    continue
                if typ == 1:
                    primary.setdefault(key, None)
                    continue
                record = tables.decode_record(value)
                if record is None:
                    raise tables.Corrupt("%s holds a record that does not decode" % table["fileName"])
                # Every reference must resolve, also one a newer version
                # hides. A damaged value fails I2 but leaves the other keys
                # readable, as the store does.
                try:
                    data = blob_value(folder, record["blob"]) if "blob" in record else record["value"]
                except tables.Corrupt as error:
                    if report["I2"] == "ok":
                        report["I2"] = str(error)
                    if key not in primary:
                        report["damaged"].append(key.hex())
                    data = None
                primary.setdefault(key, data)
    except tables.Corrupt as error:
        report["I2"] = str(error)
        return report
    live = ["%s=%s" % (key.hex(), value.hex()) for key, value in sorted(primary.items()) if value is not None]
    marks = sorted((name.encode(), key) for (name, key), on in index.items() if on)
    report["contents"] = ",".join(live) + "|" + ",".join("%s/%s" % (n.decode(), k.hex()) for n, k in marks)
    return report


def main():
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[2].strip(), file=sys.stderr)
        return 2
    report = inspect(sys.argv[1])
    print("I1 " + report["I1"])
    print("I2 " + report["I2"])
    print("unlisted " + " ".join(report["unlisted"]))
    print("contents " + report["contents"])
    print("damaged " + " ".join(sorted(report["damaged"])))
    return 0 if report["I1"] == "ok" and report["I2"] == "ok" else 1


if __name__ == "__main__":
    sys.exit(main())
