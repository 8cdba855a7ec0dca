#!/usr/bin/env python3
"""Writes the seed corpus of the settings reader fuzz target.

The seeds are the settings files of the project (examples/, bench/, the end-
to-end tests) and the settings the tests and the fixtures write: every key
the module and the stand-ins read, in both forms of a nested section. Run
from anywhere; it rewrites fuzz/corpus/settings/.
"""
import os

from qtstream import TOP, write_corpus

FILES = ["examples/demo.ini", "bench/sync_iiop.ini", "tests/e2e/concurrent.ini"]

INLINE = {
    "service_fixture": "[kov]\ntargets\\PLC1=demo-plc.json\n\n[systemconfiguration]\n"
                       "miscellaneous\\doBrowsing=false\n\n[kemlog]\nhmi_impl=0\n",
    "simplc_fixture": "[ryhmi]\ndirectories\\syscache=/tmp/x/syscache\n\n[kov]\ntargets\\SIMPLC1_1=program.json\n\n"
                      "[rykovvar]\nCACHE_MODE\\cache_mode=0\n",
    "cache_settings": "[rykovvar]\nCACHE_MODE\\cache_mode=1\nCACHE_MODE\\cache_safevariableState=1\n"
                      "CACHE_MODE\\cache_maxEntries=12x\n",
    "nested_sections": "[systemconfiguration]\nmiscellaneous\\doBrowsing=true\n\n"
                       "[systemconfiguration/miscellaneous]\nwaitforMSecBrowsing=0\n",
    "traces": "[trace]\noutput=stderr\nlevel=2\nclasses=0x401\n\n[trace/RyKovVarService]\nlevel=7\nclasses=0x0FFFFFFF\n"
              "off=true\n\n[trace/ryKOVBase]\nlevel=9\n",
    "quoted_and_lists": '[kov]\ntargets\\PLC1="demo plc.json"\ntargets\\PLC2=a, b, c\n'
                        "[ryhmi]\nfiles\\group=@Invalid()\ndirectories\\syscache=@ByteArray(/tmp)\n",
    "escapes": "[kemlog]\nhmi_impl=\\x37\nrykovvarfunctions=%U0037\n[%E4%F6]\nkey=\\u00e4\n",
    "variants": "[systemconfiguration]\nmiscellaneous\\waitforMSecBrowsing=@Variant(\\0\\0\\0\\x7f\\0\\0\\0\\x7QString)\n",
    "comments_and_blanks": "; comment\n# comment\n\n  [kov]  \n  targets\\PLC1 = demo-plc.json ; tail\n=\n[\n]\n",
    "crlf": "[kov]\r\ntargets\\PLC1=demo-plc.json\r\n",
}


def seeds():
    s = {}
    for f in FILES:
        with open(os.path.join(TOP, f), "rb") as fh:
            s["file_" + os.path.basename(f)] = fh.read()
    s.update(INLINE)
    return s


if __name__ == "__main__":
    write_corpus("settings", seeds())
