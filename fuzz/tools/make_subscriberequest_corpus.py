#!/usr/bin/env python3
"""Writes the seed corpus of the subscription request fuzz target.

Each file is a payload of function number 3 in the stream form of version 12
(big-endian): element count, then records of target text, variable text,
64-bit client data and 32-bit update rate. Run from anywhere; it rewrites
fuzz/corpus/subscriberequest/.
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qtstream import i64, qstr, u32  # noqa: E402

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "corpus", "subscriberequest")


def spec(target, variable, client=0, rate=0):
    return qstr(target) + qstr(variable) + i64(client) + u32(rate)


def request(*specs):
    return u32(len(specs)) + b"".join(specs)


CASES = {
    "empty_vector": u32(0),
    "one": request(spec("PLC1", '"Line".speed', 7, 100)),
    "three": request(spec("PLC1", "DB10.DBW0", 0, 0), spec("OTHER", "MotorOn", -1, 5), spec("", "nope", 3, 1)),
    "pseudo": request(spec("PLC1", "RY_KOVP_PLC_CONNECT_STATE")),
    "null_texts": request(spec(None, None, 0, 0)),
    "trailing_bytes": request(spec("PLC1", "MW10")) + b"\x01\x02\x03",
    "huge_count": u32(0xFFFFFFFF) + spec("PLC1", "MW10"),
    "count_beyond_bytes": u32(2) + spec("PLC1", "MW10"),
    "odd_text_length": u32(1) + u32(3) + b"\x00A\x00" + qstr("x") + i64(0) + u32(0),
    "text_longer_than_payload": u32(1) + u32(0x7FFFFFF0) + b"\x00A",
    "truncated_rate": request(spec("PLC1", "MW10"))[:-2],
    "short": b"\x00\x00",
}


def main():
    os.makedirs(OUT, exist_ok=True)
    for name in os.listdir(OUT):
        # Inputs that once crashed stay: they are regression inputs.
        if not name.startswith(("crash-", "leak-", "timeout-", "oom-")):
            os.remove(os.path.join(OUT, name))
    for name, data in CASES.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
