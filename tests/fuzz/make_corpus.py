#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into tests/fuzz/corpus/NAME/.

    make_corpus.py QUARN_WRITE [OUT_DIR]

Archives come from the test-archive writer (QUARN_WRITE is the built
tools/quarn_write); the engine and codec seeds are laid out field by field
as the targets read them. Codes are picked across the table the targets
reach: m 7 to 18 for the general targets (their field cap), m 22 for
codecs_m22, whose code byte counts from the first m 22 code (id 77).
"""

import os
import struct
import subprocess
import sys
import tempfile

# (id, m) samples: small, middle and the largest fields.
CODES = [(1, 7), (20, 12), (29, 14), (33, 14), (40, 15), (44, 16), (50, 17),
         (57, 18)]
M22_CODES = [(77, 22), (82, 22)]


def archives(tool, tmp):
    """(name, bytes) of small archives of both formats."""
    text = os.path.join(tmp, "text")
    with open(text, "wb") as f:
        f.write(b"a line of text that lzip squeezes well\n" * 40)
    plans = {
        "qurn_plain": ["--qurn", "--dir", "d", "--entry", "d/a.txt", "--text", "hello\n",
                       "--entry", "empty", "--text", ""],
        "qurn_lzip_bch": ["--qurn", "--entry", "t.txt", "--file", text, "--compress", "6",
                          "--bch", "20", "--flip", "0:17"],
        "kodr_rs_bch": ["--kodr", "--entry", "r.txt", "--file", text, "--rs", "2", "--bch", "11",
                        "--flip", "0:3", "--damage", "5:0x10"],
        "qurn_needs_l1": ["--qurn", "--entry", "l1.bin", "--text", "x" * 100, "--bch", "20"]
                         + sum([["--flip", "0:%d" % b] for b in
                                (3, 77, 150, 301, 402, 555, 640, 799, 870)], []),
        "qurn_control_bytes": ["--qurn", "--entry", "line\nbreak", "--text", "1",
                               "--entry", "esc\x1b[0m", "--text", "2"],
    }
    for cid, m in CODES[2:]:
        plans["qurn_bch%d_m%d" % (cid, m)] = ["--qurn", "--entry", "b%d" % cid, "--file", text,
                                               "--bch", str(cid), "--flip", "0:1"]
    out = []
    for name, args in plans.items():
        path = os.path.join(tmp, name)
        subprocess.run([tool, path] + args, check=True)
        with open(path, "rb") as f:
            out.append((name, f.read()))
    return out


def repair_seeds():
    data = bytes((i * 37 + 11) & 0xff for i in range(300))
    seeds = []
    for cid, m in CODES:
        flips = [7, 900, 1601]
        # built mode: opts (compress), id, rs 0, level 3, flips, file data
        head = bytes([1, 1, cid, 0, 3, len(flips)]) + b"".join(struct.pack("<H", f) for f in flips)
        seeds.append(("built_bch%d_m%d" % (cid, m), head + data))
    seeds.append(("built_rs2_bch20", bytes([1, 0, 20, 2, 3, 0]) + data))
    # raw mode: compression 0, BCH on, id, rs 0, level 1, crc, sha, size (fitted)
    for cid, m in CODES[::3]:
        raw = bytes([0, 0, 1, cid, 0, 1]) + b"\0\0" + bytes(32) + bytes(8) + data
        seeds.append(("raw_bch%d_m%d" % (cid, m), raw))
    return seeds


def codec_seeds(codes=CODES, first_id=1):
    seeds = []
    rest = bytes((i * 91 + 5) & 0xff for i in range(200))
    for cid, m in codes:
        flips = struct.pack("<HHH", 5, 333, 1200)
        block = bytes([1, cid - first_id]) + struct.pack("<H", 120) + bytes([3]) + flips + rest
        seeds.append(("bch_hard_%d_m%d" % (cid, m), bytes([3]) + block))
        seeds.append(("bch_list_%d_m%d" % (cid, m), bytes([4, 16]) + block))
        seeds.append(("bch_chase1_%d_m%d" % (cid, m), bytes([6, 64, 9]) + block))
        seeds.append(("bch_chase2_%d_m%d" % (cid, m), bytes([7, 64, 9]) + block))
    seeds.append(("rs_codeword", bytes([0, 16, 100, 0]) + rest))
    seeds.append(("rs_stream", bytes([1, 0, 2, 2]) + struct.pack("<HBHB", 3, 1, 40, 7) + rest))
    seeds.append(("lzip_garbage", bytes([2]) + b"LZIP\x01\x0c" + rest))
    return seeds


def mapfile_seeds():
    """(name, text) of rescue maps: both number forms, every status, and the
    faults the parser names."""
    return [
        ("ranges_hex", b"# Mapfile. Created by the test\n# current_pos  current_status  current_pass\n"
         b"0x00120000     +               1\n#      pos        size  status\n"
         b"0x00000000  0x00010000  +\n0x00010000  0x00000200  -\n0x00010200  0x00000400  *\n"
         b"0x00010600  0x00001000  /\n0x00011600  0x00000800  ?\n0x00011E00  0x0010E200  +\n"),
        ("ranges_decimal", b"0 ?\n0 4096 +\n4096 512 -\n8192 512 -\n"),
        ("crlf_tabs", b"0x0 F 3\r\n\t0 0x10 +  \r\n0x10 0x10 -\r\n"),
        ("unsorted", b"0 +\n0x1000 0x10 +\n0 0x10 -\n"),
        ("overlapping", b"0 +\n0 0x10 +\n0x8 0x10 -\n"),
        ("largest", b"0 +\n0 0x7fffffffffffffff -\n"),
        ("end_out_of_range", b"0 +\n0x7ffffffffffffff0 0x20 -\n"),
        ("no_status", b"# only comments\n\n"),
    ]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    tool = sys.argv[1]
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(os.path.dirname(__file__), "corpus")
    with tempfile.TemporaryDirectory() as tmp:
        arcs = archives(tool, tmp)
    sets = {
        # archive: byte 0 bit 0 recomputes the header CRCs
        "archive": [(n, bytes([1]) + a) for n, a in arcs],
        # driver: byte 0 = level 3, verbose, recompute CRCs
        # (and again with links planted in the output folder: bit 4)
        "driver": [(n, bytes([3 | 4 | 8]) + a) for n, a in arcs]
                  + [(n + "_planted", bytes([3 | 8 | 16]) + a) for n, a in arcs[:4]],
        "repair": repair_seeds(),
        "codecs": codec_seeds(),
        "codecs_m22": codec_seeds(M22_CODES, 77)[:4 * len(M22_CODES)],
        "mapfile": mapfile_seeds(),
    }
    for target, seeds in sets.items():
        d = os.path.join(out, target)
        os.makedirs(d, exist_ok=True)
        for name, data in seeds:
            with open(os.path.join(d, name), "wb") as f:
                f.write(data)


if __name__ == "__main__":
    main()
