#!/usr/bin/env python3
"""Writes the seed corpus of the text conversion fuzz target.

Each file is a target byte (an index into the target table of
fuzz/textconv_fuzz.cpp), a form byte (0: the text as a text value, 1: the
date-time Qt reads from it) and a value text as clients write it, taken from
the conversion tests. Run from anywhere; it rewrites fuzz/corpus/textconv/.
"""
from qtstream import write_corpus

# Target table indexes of textconv_fuzz.cpp.
ABSOLUTE = range(0, 6)
BOOL, USINT, UINT, UDINT, ULINT, SINT, INT, DINT, LINT = range(6, 15)
BYTE, WORD, DWORD, LWORD, REAL, LREAL, STAMP, SPAN = range(15, 23)
DT, DT_SHORT, K4, K4_LONG, K4_BAD, WSTR, WSTR_EMPTY, WSTR_BAD, DYNAMIC = range(23, 32)

NUMBERS = ["0", "1", "-1", "255", "256", "-128", "-129", "65535", "0x1F", "0XFFFF", "o17", "b101", "B2",
           "4294967295", "4294967296", "-2147483648", "18446744073709551615", "18446744073709551616",
           "-9223372036854775808", "9223372036854775807", " 7", "7 ", "+3", "1e3", "", "x"]
FLOATS = ["1.5", "-2.25e3", "3.4028235e38", "1e39", "nan", "inf", "-0", "0x10", ",5"]
STAMPS = ["2024-03-01 06:00:00.000", "1970-01-01 00:00:00.000", "2262-04-12 00:00:00.000",
          "1677-09-21 00:00:00.000", "2024-02-30 00:00:00.000", "2024-03-01T06:00:00", "x"]
DATES = ["2024-03-01T08:15:30.250", "1990-01-01T00:00:00", "2089-12-31T23:59:59.999", "1989-12-31T23:59:59",
         "2090-01-01T00:00:00", "2024-03-01T08:15:30+05:00", "2024-03-01T08:15:30Z", "2024-13-01T00:00:00"]
TEXTS = ["abc", "", "Müller", "12345678", "123456789", "€uro", "a\u0000b", "x" * 300]


def seeds():
    s = {}
    n = 0

    def add(target, form, text):
        nonlocal n
        s["t%02d_%03d" % (target, n)] = bytes([target, form]) + text.encode("utf-8")
        n += 1

    for t in ABSOLUTE:
        for text in ["12", "-1", "0x100", "256", "true", "x"]:
            add(t, 0, text)
    for t in [BOOL, USINT, UINT, UDINT, ULINT, SINT, INT, DINT, LINT, BYTE, WORD, DWORD, LWORD]:
        for text in NUMBERS[t % 4::4]:
            add(t, 0, text)
    for text in ["true", "false", "1", "0", "yes"]:
        add(BOOL, 0, text)
    for t in [REAL, LREAL]:
        for text in FLOATS:
            add(t, 0, text)
    for text in STAMPS:
        add(STAMP, 0, text)
    for text in DATES:
        add(STAMP, 1, text)
        add(DT, 1, text)
    add(DT, 0, DATES[0])
    add(DT_SHORT, 1, DATES[0])
    add(SPAN, 0, "12")
    for t in [K4, K4_LONG, K4_BAD, WSTR, WSTR_EMPTY, WSTR_BAD, DYNAMIC]:
        for text in TEXTS[:5] if t != K4_LONG else TEXTS:
            add(t, 0, text)
    return s


if __name__ == "__main__":
    write_corpus("textconv", seeds())
