#!/usr/bin/env python3
"""Writes the seed corpus of the address fuzz target.

Each file is one selector byte (0: the name in UTF-8, 1: in UTF-16 code units,
little-endian as they lie in memory) and a name, taken from the parser's
tests and from what clients send. Run from anywhere; it rewrites
fuzz/corpus/address/.
"""
from qtstream import write_corpus

NAMES = [
    "DB10.DBW4", "db10.dbx4.3", "DB10.DB4", "DB10.DB4.3", "DB10.DBBX4.3", "DB10.DBWX4.3", "DB10.DBD0",
    "DB10.DBB0[40]", "DB1.DBX0.9", "DB1.DBD0[67108864]", "DB1.DBD0[67108863]", "DB65535.DBW0",
    "MW10", "MB4.1", "M4", "M4.7", "M4.8", "MX4.-1", "MB-5", "M-4", "M99999999999", "MB0[0]", "MB0[x]",
    "MB0[300000000]", "M[]", "MB0[[2]]", "[3]DB1.DBB0", "QD0[2]", "E2.0", "I2.0", "IX2.0", "I-1.0", "AW2", "QW2",
    "MotorOn", "Tank.level", '"Motor".speed', '"Line".lastChange', '"Open.x', "Motors.aux[2].name",
    "Axes.x.limits.low", "X.Y.Z.W", "szl[c284,8]", "szl.700.108", "szl.clock", "FailsafeControl.OverAllSignature",
    "", "\\", "DB1.DBW2:x[3]", "ß.straße", "ǅ.x",
]


def seeds():
    s = {}
    for i, name in enumerate(NAMES):
        s["utf8_%02d" % i] = b"\x00" + name.encode("utf-8")
    for i, name in enumerate(["MW10", '"Motor".speed', "DB1.DBX0.1", "ß.x"]):
        s["utf16_%02d" % i] = b"\x01" + name.encode("utf-16-le")
    s["utf16_lone_surrogate"] = b"\x01" + b"M\x00\x00\xd8W\x001\x00"
    return s


if __name__ == "__main__":
    write_corpus("address", seeds())
