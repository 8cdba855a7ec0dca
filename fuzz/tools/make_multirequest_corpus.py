#!/usr/bin/env python3
"""Writes the seed corpus of the batch request fuzz target.

Each file is one selector byte (0 multiple read, 1 multiple write) and a
payload in the stream form of version 12 (big-endian): target text, element
count, records. Run from anywhere; it rewrites fuzz/corpus/multirequest/.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qtstream import i64, qbytes, qstr, read_request, u32, var, vbool, vint, vlist, vstr, write_request  # noqa: E402,F401

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "multirequest")


def vmap(pairs):
    return var(8, u32(len(pairs)) + b"".join(qstr(k) + v for k, v in pairs))


def deep_list(depth):
    v = vint(1)
    for _ in range(depth):
        v = vlist([v])
    return v


SEEDS = {
    "read_empty": b"\x00" + read_request("PLC1", []),
    "read_three": b"\x00" + read_request("PLC1", ["MB10", "DB1.DBW4", "Tank.Level"]),
    "read_null_target": b"\x00" + u32(0xFFFFFFFF) + u32(1) + qstr("MW2") + i64(0),
    "read_null_address": b"\x00" + qstr("PLC1") + u32(1) + qstr(None) + i64(0),
    "read_huge_count": b"\x00" + qstr("PLC1") + u32(0xFFFFFFFF),
    "read_ffffffff": b"\x00" + u32(0xFFFFFFFF),
    "read_odd_length": b"\x00" + u32(3) + b"abc" + u32(0),
    "read_truncated": b"\x00" + read_request("PLC1", ["MB10", "DB1.DBW4"])[:-5],
    "read_trailing_bytes": b"\x00" + read_request("PLC1", ["MB10"]) + b"\xde\xad",
    "write_three": b"\x01"
    + write_request("PLC1", [("MB10", vint(5)), ("Tank.Name", vstr("abc")), ("DB1.DBX0.0", vbool(True))]),
    "write_scalar_types": b"\x01"
    + write_request(
        "PLC1",
        [
            ("a", var(6, struct.pack(">d", 2.5))),
            ("b", var(4, i64(-7))),
            ("c", var(5, i64(7))),
            ("d", var(12, qbytes(b"\x01\x02\xff"))),
            ("e", var(16, u32(2460224) + u32(52259123) + b"\x01")),
            ("f", var(133, struct.pack(">H", 4660))),
            ("g", var(135, struct.pack(">d", 1.5))),
            ("h", var(0, qstr(""), null=1)),
            ("i", var(7, struct.pack(">H", 0x41))),
            ("j", var(13, u32(9) + b"\x01\x00")),
            ("k", var(14, u32(2460224))),
            ("l", var(15, u32(1000))),
            ("m", var(129, i64(-1))),
            ("n", var(130, struct.pack(">h", -5))),
            ("o", var(131, b"\x7f")),
            ("p", var(134, b"\xc8")),
            ("q", var(137, b"\xfb")),
            ("r", var(3, u32(4000000000))),
            ("s", var(132, i64(4000000000))),
        ],
    ),
    "write_containers": b"\x01"
    + write_request(
        "PLC1",
        [
            ("a", vlist([vint(1), vstr("x"), vlist([])])),
            ("b", vmap([("k", vint(2)), ("l", vlist([vbool(False)]))])),
            ("c", var(11, u32(2) + qstr("x") + qstr("yz"))),
            ("d", var(28, u32(1) + qstr("h") + vint(3))),
        ],
    ),
    "write_list_huge_count": b"\x01" + qstr("PLC1") + u32(1) + qstr("MB0") + var(9, u32(0xFFFFFFFF)) + i64(0),
    "write_stringlist_huge_count": b"\x01" + qstr("PLC1") + u32(1) + qstr("MB0") + var(11, u32(0x7FFFFFFF)) + i64(0),
    "write_user_type": b"\x01" + qstr("PLC1") + u32(1) + qstr("MB0") + var(127, qbytes(b"QVariantList\x00")) + i64(0),
    "write_unknown_type": b"\x01" + write_request("PLC1", [("MB0", var(999, u32(0)))]),
    "write_gui_type": b"\x01" + write_request("PLC1", [("MB0", var(67, b"\x01" + b"\x00" * 10))]),
    "write_bitarray_padding_bits": b"\x01" + write_request("PLC1", [("MB0", var(13, u32(9) + b"\x00\xff"))]),
    "write_deep_nesting": b"\x01" + write_request("PLC1", [("MB0", deep_list(20))]),
    "write_nesting_at_limit": b"\x01" + write_request("PLC1", [("MB0", deep_list(8))]),
    "write_truncated": b"\x01" + write_request("PLC1", [("MB10", vint(5)), ("MW2", vstr("0x1234"))])[:-11],
    "write_huge_count": b"\x01" + qstr("PLC1") + u32(0xFFFFFFFF) + qstr("MB0"),
    "only_selector_read": b"\x00",
    "only_selector_write": b"\x01",
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        # Inputs that once crashed stay: they are regression inputs.
        if not name.startswith(("crash-", "leak-", "timeout-", "oom-")):
            os.remove(os.path.join(OUT, name))
    for name, data in sorted(SEEDS.items()):
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
