#!/usr/bin/env python3
"""Writes the seed corpus of the synchronous command fuzz target.

Each file is one selector byte (bits 0-1: 0 single read, 1 single write,
2 batch read, 3 batch write; bits 2-3: the import stream code, 0 the one a
client sends; bits 5-7 all set: every trace on) and a payload as rykovvar-client and the tests send it, naming
the variables of fuzz/support/cmd-plc.json behind the target FUZZPLC. Run
from anywhere; it rewrites fuzz/corpus/synccmd/.
"""
from qtstream import (i32, qstr, read_request, single_read_request, single_write_request, u32, var, vbool,
                      vbytes, vdatetime, vdouble, vfloat, vint, vlist, vlonglong, vshort, vstr, vuint,
                      vulonglong, write_corpus, write_request)

T = "FUZZPLC"

# Every kind of name the service resolves: symbols of each type, struct
# members and array elements, quoted block names, absolute addresses of each
# width and area, tags, counters, timers, status names, and names no symbol has.
NAMES = [
    "Values.b0", "Values.usint", "Values.uint", "Values.udint", "Values.ulint", "Values.sint", "Values.int",
    "Values.dint", "Values.lint", "Values.byte", "Values.word", "Values.dword", "Values.lword", "Values.real",
    "Values.lreal", "Values.stamp", "Values.span", "Values.text", "Values.wtext", "Values.dt", "Values.ints",
    "Values.ints[3]", "Values.one", "Values.bits[2]", "Values.texts[2]", "Values.dts[1]",
    "Opt.axis.limits.low", "Opt.axes[2].trail[-5]", "Opt.offsets", "Opt.label", "Opt.mask", "Opt.hidden",
    '"Opt"."dotted.name"', '"Values".int', "Inst_DB.belt", "Recipes.names[1]", "Archive.records",
    "DB1.DBX0.0", "DB1.DBB1", "DB1.DBW2", "DB1.DBD4", "DB1.DBB110[20]", "DB2.DBW0", "DB65535.DBW0", "DB9.DBW0",
    "MB0", "MW2", "MD4", "M0.0", "IW2", "E0.0", "QB0", "A0.1", "MB60[8]",
    "MotorOn", "Setpoint", "Count", "Signed", "Big", "Ratio", "StartButton", "AnalogIn", "Lamp", "Output",
    "Pieces", "Delay", "szl[c284,8]", "szl.700.108", "szl.clock", "szl.PLCProgram.ChangeCounter",
    "FailsafeControl.OverAllSignature", "PLCProgramChange.ChangeCounterPersistent",
    "Values.nothing", "Nothing.x", "Values", "", "DB1.DBW70000", "MB0[x]", "X.Y.Z.W",
]

# Values as clients write them: texts the service converts, and typed values.
WRITES = [
    ("Values.b0", vbool(False)), ("Values.b7", vstr("true")), ("Values.usint", vstr("255")),
    ("Values.uint", vuint(65535)), ("Values.udint", vstr("0xFFFFFFFF")), ("Values.ulint", vulonglong(2**64 - 1)),
    ("Values.sint", vstr("-128")), ("Values.int", vint(-32768)), ("Values.dint", vstr("o17")),
    ("Values.lint", vlonglong(-2**63)), ("Values.byte", vstr("b1010")), ("Values.word", vstr("0x1234")),
    ("Values.dword", vuint(0xDEADBEEF)), ("Values.lword", vstr("18446744073709551615")),
    ("Values.real", vfloat(2.5)), ("Values.lreal", vdouble(-1e300)), ("Values.real", vstr("1e39")),
    ("Values.stamp", vstr("2024-03-01 06:00:00.000")), ("Values.stamp", vdatetime(2460371, 21600000)),
    ("Values.span", vstr("12")), ("Values.text", vstr("hello")), ("Values.text", vstr("too long text")),
    ("Values.wtext", vstr("Grüße")), ("Values.dt", vdatetime(2460371, 29730250, 0)), ("Values.dt", vstr("x")),
    ("Values.ints", vlist([vint(1), vint(2)])), ("Values.texts[1]", vstr("ab")),
    ("Opt.axis.limits.high", vdouble(3.5)), ("Opt.label", vstr("Y")), ("Opt.on", vbool(True)),
    ("DB1.DBX0.7", vbool(True)), ("DB1.DBB1", vbytes(b"\x7f")), ("DB1.DBW2", vstr("-1")),
    ("DB1.DBD4", vint(123456)), ("DB1.DBW2", vbytes(b"\x01\x02\x03")), ("MW2", vshort(-2)),
    ("M0.0", vstr("1")), ("QB0", vstr("0x100")), ("MB60[8]", vbytes(b"12345678")),
    ("MotorOn", vbool(False)), ("Pieces", vstr("7")), ("Delay", vuint(1000)), ("szl.clock", vstr("0")),
    ("Values.nothing", vint(1)), ("Values.int", var(0, qstr(""), null=1)),
]


def seeds():
    s = {}
    for i, name in enumerate(NAMES):
        s["read_%02d" % i] = b"\x00" + single_read_request(T, name)
    for i, (name, value) in enumerate(WRITES):
        s["write_%02d" % i] = b"\x01" + single_write_request(T, name, value)
    s["read_many_all"] = b"\x02" + read_request(T, NAMES)
    s["read_many_one_attribute"] = b"\x02" + read_request(T, ["FailsafeControl.OverAllSignature"])
    s["read_many_repeated"] = b"\x02" + read_request(T, ["Values.int"] * 8 + ["DB1.DBW2"] * 8)
    s["read_many_empty"] = b"\x02" + read_request(T, [])
    s["write_many_all"] = b"\x03" + write_request(T, WRITES)
    s["write_many_one"] = b"\x03" + write_request(T, [("Values.int", vstr("12"))])
    # The stream code choices: -1 (refused), 0 and another record's code.
    s["read_code_minus_one"] = bytes([0 | 4]) + single_read_request(T, "Values.int")
    s["read_code_zero"] = bytes([0 | 8]) + single_read_request(T, "Values.int")
    s["write_other_code"] = bytes([1 | 12]) + single_write_request(T, "Values.int", vint(1))
    s["read_many_code_minus_one"] = bytes([2 | 4]) + read_request(T, ["Values.int"])
    s["write_many_code_zero"] = bytes([3 | 8]) + write_request(T, [("Values.int", vint(1))])
    # Damaged payloads: other versions, truncated, huge counts.
    s["read_other_version"] = b"\x00" + i32(2) + qstr(T) + qstr("Values.int")
    s["write_truncated"] = b"\x01" + single_write_request(T, "Values.int", vint(1))[:-3]
    s["read_many_huge_count"] = b"\x02" + qstr(T) + u32(0xFFFFFFFF)
    # The same with every trace on: client texts through the trace formats.
    for name in ["read_00", "read_17", "read_33", "read_45", "read_67", "write_03", "write_17", "write_24",
                 "read_many_all", "write_many_all"]:
        s["traced_" + name] = bytes([s[name][0] | 0xE0]) + s[name][1:]
    s["write_many_nested"] = b"\x03" + write_request(T, [("Values.ints", vlist([vlist([vlist([vint(1)])])]))])
    return s


if __name__ == "__main__":
    write_corpus("synccmd", seeds())
