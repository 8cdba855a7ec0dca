#!/usr/bin/env python3
"""Writes the seed corpus of the PLC program loader fuzz target.

The seeds are the program files of the project (examples/, bench/, the end-to-
end tests, the command fuzz targets' program) and the programs the tests
write inline: raw string literals of the C++ tests that are JSON documents,
and the block lists of the loader's tests, put into a program as those tests
do. Run from anywhere; it rewrites fuzz/corpus/plcprogram/.
"""
import glob
import json
import os
import re

from qtstream import TOP, write_corpus

FILES = ["examples/demo-plc.json", "bench/sync_iiop-plc.json", "tests/e2e/concurrent-plc.json",
         "fuzz/support/cmd-plc.json"]
RAW = re.compile(r'R"(?:json\((.*?)\)json|\((.*?)\))"', re.S)


def is_json(text):
    try:
        json.loads(text)
        return True
    except ValueError:
        return False


def seeds():
    s = {}
    for f in FILES:
        with open(os.path.join(TOP, f), "rb") as fh:
            s["file_" + os.path.basename(f)] = fh.read()
    n = 0
    for src in sorted(glob.glob(os.path.join(TOP, "tests", "**", "*.cpp"), recursive=True)):
        with open(src, encoding="utf-8") as fh:
            code = fh.read()
        for m in RAW.finditer(code):
            text = m.group(1) if m.group(1) is not None else m.group(2)
            if not text.lstrip().startswith("{"):
                continue
            # A whole program, or the block list of the loader's tests.
            for candidate in (text, '{ "blocks": [' + text + "]}"):
                if is_json(candidate) and ('"blocks"' in candidate or '"format"' in candidate):
                    s["test_%03d" % n] = candidate
                    n += 1
                    break
    # Documents the loader refuses before its walk.
    s["syntax_error"] = '{ "blocks": [ { "number": 1, } ] }'
    s["not_an_object"] = "[1, 2, 3]"
    s["empty"] = ""
    return s


if __name__ == "__main__":
    write_corpus("plcprogram", seeds())
