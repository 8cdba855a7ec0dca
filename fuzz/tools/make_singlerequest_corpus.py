#!/usr/bin/env python3
"""Writes the seed corpus of the single request fuzz target.

Each file is one selector byte (0 single read, 1 single write) and a payload
in the stream form of version 12 (big-endian): version, target text, variable
text and, for a write, the value. Run from anywhere; it rewrites
fuzz/corpus/singlerequest/.
"""
import os
import sys

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from make_multirequest_corpus import deep_list, qbytes, qstr, u32, var, vbool, vint, vlist, vmap, vstr  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "singlerequest")


def read_request(target, name, version=1):
    return u32(version) + qstr(target) + qstr(name)


def write_request(target, name, value, version=3):
    return u32(version) + qstr(target) + qstr(name) + value


SEEDS = {
    "read_one": b"\x00" + read_request("PLC1", "DB1.DBW0"),
    "read_null_texts": b"\x00" + u32(1) + u32(0xFFFFFFFF) + u32(0xFFFFFFFF),
    "read_other_version": b"\x00" + read_request("PLC1", "MW2", version=2),
    "read_truncated": b"\x00" + read_request("PLC1", "DB1.DBW0")[:-3],
    "read_huge_length": b"\x00" + u32(1) + u32(0x7FFFFFFE) + b"ab",
    "read_odd_length": b"\x00" + u32(1) + u32(3) + b"abc" + u32(0),
    "read_trailing_bytes": b"\x00" + read_request("PLC1", "MB1") + b"\xde\xad",
    "write_int": b"\x01" + write_request("PLC1", "DB1.DBW0", vint(4660)),
    "write_string": b"\x01" + write_request("PLC1", "MW2", vstr("0x1234")),
    "write_bool": b"\x01" + write_request("PLC1", "DB1.DBX0.0", vbool(True)),
    "write_bytes": b"\x01" + write_request("PLC1", "MW2", var(12, qbytes(b"\x12\x34"))),
    "write_containers": b"\x01"
    + write_request("PLC1", "MB0", vmap([("k", vint(2)), ("l", vlist([vbool(False), vstr("x")]))])),
    "write_nesting_at_limit": b"\x01" + write_request("PLC1", "MB0", deep_list(8)),
    "write_deep_nesting": b"\x01" + write_request("PLC1", "MB0", deep_list(2000)),
    "write_list_huge_count": b"\x01" + write_request("PLC1", "MB0", var(9, u32(0x7FFFFFFF))),
    "write_map_huge_count": b"\x01" + write_request("PLC1", "MB0", var(8, u32(0xFFFFFFFF))),
    "write_user_type": b"\x01" + write_request("PLC1", "MB0", var(127, qbytes(b"QVariantList\x00"))),
    "write_truncated": b"\x01" + write_request("PLC1", "MW2", vstr("0x1234"))[:-2],
    "write_no_value": b"\x01" + read_request("PLC1", "MW2", version=3),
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
