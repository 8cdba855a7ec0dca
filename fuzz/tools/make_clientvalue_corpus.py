#!/usr/bin/env python3
"""Writes the seed corpus of the client value fuzz target.

Each file is a type byte (an index into the client's --type names, in the
order it lists them, or that count for an untyped value; 0xFF: a command
line) and the value text in UTF-8 (for a command line: the arguments
separated by NUL bytes), taken from the client's tests. Run from anywhere; it
rewrites fuzz/corpus/clientvalue/.
"""
from qtstream import write_corpus

TYPES = ["bool", "int", "uint", "long", "ulong", "float", "double", "string", "datetime", "bytes"]
VALUES = {
    "bool": ["true", "OFF", "1", "yes", "maybe"],
    "int": ["-2147483648", "0x7fffffff", "010", "2147483648", "+5", "- 1"],
    "uint": ["4294967295", "0xFFFF", "-1", "0x"],
    "long": ["-9223372036854775808", "9223372036854775808", "0x7FFFFFFFFFFFFFFF"],
    "ulong": ["18446744073709551615", "18446744073709551616"],
    "float": ["1.5", "3.5e38", "nan", "-inf", "1e-50"],
    "double": ["-2.25e3", "1e308", "1e309", "0x1p3"],
    "string": ["  12 ", "Müller", "tab\there", "\u2028"],
    "datetime": ["2025-05-17 09:30:00", "2025-05-17T09:30:00.250Z", "2025-05-17T09:30:00-05:00",
                 "2025-05-17T09:30:00+14:00", "2025-02-30T00:00:00", "17.05.2025"],
    "bytes": ["0aff", "0x0102ff", "01 02:03", "abc", "0g", ""],
}
COMMAND_LINES = [
    ["read", "PLC1", "DB10.DBW0"],
    ["--json", "read-many", "PLC1", "DB10.DBW0", '"Line".speed'],
    ["write", "PLC1", '"Line".lastChange', "2025-05-17 09:30:00", "--type", "datetime"],
    ["write-many", "PLC1", '"Motors".mode:uint=3', "QX0.1:bool=on", '"Line".recipe=Night shift'],
    ["--endpoint", "[::1]:5000", "--timeout", "3", "info"],
    ["--naming", "127.0.0.1:2809", "--name", "codes"],
    ["write", "PLC1", "MW2", "--", "--x"],
    ["write-many", "PLC1", "a:=1", "=2", "b:nosuchtype=3"],
    ["-ORBtraceLevel", "1", "read"],
]


def seeds():
    s = {}
    for t, texts in VALUES.items():
        for i, text in enumerate(texts):
            s["%s_%d" % (t, i)] = bytes([TYPES.index(t)]) + text.encode("utf-8")
    s["untyped_0"] = bytes([len(TYPES)]) + "1750".encode("utf-8")
    s["untyped_1"] = bytes([len(TYPES)]) + "Night shift\x1b[2J".encode("utf-8")
    for i, args in enumerate(COMMAND_LINES):
        s["args_%d" % i] = b"\xff" + "\0".join(args).encode("utf-8")
    return s


if __name__ == "__main__":
    write_corpus("clientvalue", seeds())
