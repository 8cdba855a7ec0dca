#!/usr/bin/env python3
"""Writes the seed corpus of rykovvar-client's reply fuzz target.

Each file is one selector byte (0 single read, 1 batch read, 2 batch write,
3 subscription notification) and a reply payload in the stream form of version 12 (big-endian). Run from
anywhere; it rewrites fuzz/corpus/clientreply/.
"""
import os
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qtstream import i32, qstr, u32  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "clientreply")


def u8(v):
    return struct.pack(">B", v)


def variant(type_id, body, null=0):
    return u32(type_id) + u8(null) + body


def vlist(items):
    return variant(9, u32(len(items)) + b"".join(items))


V_BOOL = variant(1, u8(1))
V_USHORT = variant(133, struct.pack(">H", 4711))
V_ULONG = variant(132, struct.pack(">Q", 100000))
V_FLOAT = variant(135, struct.pack(">d", 12.5))
V_STRING = variant(10, qstr("Müller"))
V_BYTES = variant(12, u32(2) + b"\x12\x34")
V_DATETIME = variant(16, u32(2460000) + u32(45000000) + u8(1))
V_BITS = variant(13, u32(10) + b"\xff\x03")
V_INVALID = variant(0, qstr(""))


def read_result(value, ret, type_code):
    return value + i32(ret) + i32(type_code)


def sub_result(value, ret, updated, type_code):
    return value + i32(ret) + i32(updated) + i32(type_code)


V_EMPTY = variant(10, qstr(""))
V_STATE = variant(4, struct.pack(">q", 8))

SEEDS = {
    "single_bool": b"\x00" + i32(2) + V_BOOL,
    "single_string": b"\x00" + i32(2) + V_STRING,
    "single_datetime": b"\x00" + i32(2) + V_DATETIME,
    "single_list": b"\x00" + i32(2) + vlist([V_USHORT, V_USHORT, V_FLOAT]),
    "single_nested": b"\x00" + i32(2) + vlist([vlist([vlist([V_BOOL])])]),
    "single_huge_list": b"\x00" + i32(2) + variant(9, u32(0x7FFFFFFF)),
    "single_user_type": b"\x00" + i32(2) + variant(127, u32(8) + b"QObject*"),
    "single_trailing": b"\x00" + i32(2) + V_BOOL + b"\x00",
    "batch_read_three": b"\x01" + u32(3) + read_result(V_BYTES, 0, 3) + read_result(variant(2, i32(0)), -1, 0)
    + read_result(V_STRING, 0, 0x19),
    "batch_read_kinds": b"\x01" + u32(5) + read_result(V_ULONG, 0, 4) + read_result(V_BITS, 0, 1)
    + read_result(V_DATETIME, 0, 0x1B) + read_result(V_INVALID, 0, 0) + read_result(V_FLOAT, 0, 14),
    "batch_read_empty": b"\x01" + u32(0),
    "batch_read_huge_count": b"\x01" + u32(0x7FFFFFFF),
    "batch_write_two": b"\x02" + u32(2) + i32(0) + i32(-2147481601),
    "batch_write_huge_count": b"\x02" + u32(0x7FFFFFFF),
    "notification_three": b"\x03" + u32(3) + sub_result(V_ULONG, 0, 1, 4) + sub_result(V_EMPTY, -1, 1, 0)
    + sub_result(V_EMPTY, 0, 0, 0),
    "notification_plc_state": b"\x03" + u32(1) + sub_result(V_STATE, 0, 1, 0),
    "notification_kinds": b"\x03" + u32(4) + sub_result(V_BITS, 0, 1, 1) + sub_result(V_DATETIME, 0, 1, 0x1B)
    + sub_result(V_BYTES, 0, 5, 0) + sub_result(vlist([V_USHORT, V_FLOAT]), 0, 1, 0),
    "notification_huge_count": b"\x03" + u32(0x7FFFFFFF),
    "notification_nested": b"\x03" + u32(1) + sub_result(vlist([vlist([vlist([V_BOOL])])]), 0, 1, 0),
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        # Inputs that once crashed stay: they are regression inputs.
        if not name.startswith(("crash-", "leak-", "timeout-", "oom-")):
            os.remove(os.path.join(OUT, name))
    for name, data in SEEDS.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
