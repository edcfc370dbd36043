#!/usr/bin/env python3
"""Writes hostile dashboard artifacts into the directory given as the only argument.

Each archive is built with Python's own zipfile, an implementation independent of the
reader under test, and breaks one rule an importer must hold. The test opens each one
and checks that it is refused before anything is written.
"""
import json
import os
import struct
import sys
import warnings
import zipfile
import zlib

GOOD_MANIFEST = json.dumps({
    "id": "d-1",
    "name": "sales",
    "schema_version": "1",
    "runtime_version": "1",
    "requirements": {},
}).encode()


def build(path, members):
    """members: list of (name, data, external_attr or None)."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # duplicate names are the point of one archive
        with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
            for name, data, attr in members:
                info = zipfile.ZipInfo(name)
                info.compress_type = zipfile.ZIP_DEFLATED
                info.create_system = 3
                info.external_attr = (0o100644 << 16) if attr is None else attr
                z.writestr(info, data)


def main(out):
    os.makedirs(out, exist_ok=True)
    m = ("dashboard.json", GOOD_MANIFEST, None)
    hostile = {
        "parent_segment.zip": [m, ("../evil.txt", b"x", None)],
        "parent_segment_inner.zip": [("a/../dashboard.json", GOOD_MANIFEST, None)],
        "absolute_path.zip": [m, ("/tmp/evil.txt", b"x", None)],
        "drive_letter.zip": [m, ("C:/evil.txt", b"x", None)],
        "backslash.zip": [m, ("src\\..\\evil.txt", b"x", None)],
        "duplicate_name.zip": [m, ("a.txt", b"1", None), ("./a.txt", b"2", None)],
        "case_fold_collision.zip": [m, ("Dashboard.json", b"{}", None)],
        "case_fold_dirs.zip": [m, ("dirA/x", b"1", None), ("DIRA/y", b"2", None)],
        "prefix_conflict.zip": [m, ("x", b"1", None), ("x/y", b"2", None)],
        "symlink.zip": [m, ("link", b"/etc/passwd", 0o120777 << 16)],
        "device.zip": [m, ("dev", b"", 0o020644 << 16)],
        "no_manifest.zip": [("sub/dashboard.json", GOOD_MANIFEST, None)],
    }
    for name, members in hostile.items():
        build(os.path.join(out, name), members)

    # A zip bomb: a few hundred kilobytes that inflate past the 128 MiB budget.
    with zipfile.ZipFile(os.path.join(out, "zip_bomb.zip"), "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("dashboard.json", GOOD_MANIFEST)
        with z.open("big.bin", "w") as f:
            block = b"\0" * (1 << 20)
            for _ in range(129):
                f.write(block)

    # The same bomb lying about its size: the directory claims a few bytes.
    data = bytearray(open(os.path.join(out, "zip_bomb.zip"), "rb").read())
    with zipfile.ZipFile(os.path.join(out, "zip_bomb.zip")) as z:
        big = z.getinfo("big.bin")
    patch_sizes(data, "big.bin", big.compress_size, 10)
    open(os.path.join(out, "zip_bomb_lying.zip"), "wb").write(data)

    # A valid archive cut short.
    build(os.path.join(out, "whole.zip"), [m, ("index.tsx", b"export default 1;\n" * 100, None)])
    whole = open(os.path.join(out, "whole.zip"), "rb").read()
    open(os.path.join(out, "truncated.zip"), "wb").write(whole[: len(whole) // 2])

    # A local header that names another file than the central directory says.
    data = bytearray(whole)
    at = data.find(b"index.tsx")  # the first occurrence is in the local header
    data[at:at + 9] = b"evil!.tsx"
    open(os.path.join(out, "local_header_mismatch.zip"), "wb").write(data)

    # Two entries sharing bytes: the second's local header lies inside the first's data,
    # the trick that lets a small archive name the same compressed bytes many times.
    open(os.path.join(out, "overlapping.zip"), "wb").write(overlapping())

    # A manifest whose requirements break the artifact rules.
    lying = json.dumps({
        "id": "d-1",
        "schema_version": "1",
        "runtime_version": "1",
        "requirements": {
            "gh": {"provenance": "custom", "source": "io.github/gh"},
            "db": {"provenance": "brimvale", "version": "latest"},
        },
    }).encode()
    build(os.path.join(out, "lying_manifest.zip"), [("dashboard.json", lying, None)])


def local_header(name, data):
    crc = zlib.crc32(data)
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0, 0, crc, len(data), len(data),
                       len(name), 0) + name


def central_header(name, data, offset):
    crc = zlib.crc32(data)
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, 0, 0, 0, 0, crc, len(data),
                       len(data), len(name), 0, 0, 0, 0, 0, offset) + name


def overlapping():
    b_data = b"BBBB"
    b_local = local_header(b"b.txt", b_data) + b_data
    a_data = b_local  # stored: A's content is B's whole local entry
    a_local = local_header(b"dashboard.json", a_data)
    body = a_local + a_data
    directory = (central_header(b"dashboard.json", a_data, 0) +
                 central_header(b"b.txt", b_data, len(a_local)))
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, 2, 2, len(directory), len(body), 0)
    return body + directory + end


def patch_sizes(data, name, compressed, uncompressed):
    """Rewrites the uncompressed size of `name` in its local header and directory entry."""
    encoded = name.encode()
    pos = 0
    while True:
        pos = data.find(encoded, pos)
        if pos < 0:
            return
        if data[pos - 30:pos - 26] == b"PK\x03\x04":
            struct.pack_into("<I", data, pos - 30 + 22, uncompressed)
            flags = struct.unpack_from("<H", data, pos - 30 + 6)[0]
            if flags & 8:
                # the data descriptor follows the compressed bytes
                d = pos + len(encoded) + struct.unpack_from("<H", data, pos - 30 + 28)[0] + compressed
                if data[d:d + 4] == b"PK\x07\x08":
                    d += 4
                struct.pack_into("<I", data, d + 8, uncompressed)
        elif data[pos - 46:pos - 42] == b"PK\x01\x02":
            struct.pack_into("<I", data, pos - 46 + 24, uncompressed)
        pos += len(encoded)


if __name__ == "__main__":
    main(sys.argv[1])
