#!/usr/bin/env python3
"""Writes the seed corpus of the subscription command fuzz target.

Each file is one control byte (bit 0: wait for the first notification, bit 1:
stop the request id that follows first, bit 2: stop twice, bits 5-7 all set:
every trace on), a 32-bit request
id and a subscription request as clients and the tests send it (a QVector of
records: target, variable, client data, update rate), naming the variables of
fuzz/support/cmd-plc.json behind FUZZPLC. Run from anywhere; it rewrites
fuzz/corpus/subscribecmd/.
"""
from qtstream import i32, qstr, subscribe_request, u32, write_corpus

T = "FUZZPLC"


def seeds():
    s = {}
    one = subscribe_request([(T, "Values.int", 10)])
    many = subscribe_request([(T, n, 10) for n in [
        "Values.b0", "Values.ulint", "Values.real", "Values.stamp", "Values.text", "Values.wtext", "Values.dt",
        "Values.ints", "Opt.axis.limits.low", "Opt.label", "DB1.DBW2", "MB0", "M0.0", "MotorOn", "Pieces",
        "szl.clock"]])
    s["one_wait"] = b"\x01" + i32(0) + one
    s["one_no_wait"] = b"\x00" + i32(0) + one
    s["many_wait"] = b"\x01" + i32(0) + many
    s["refused_entries"] = b"\x01" + i32(0) + subscribe_request(
        [(T, "Values.dint", 10), (T, "Values.nothing", 10), (T, "NoSuchBlock.x", 10)])
    s["all_refused"] = b"\x01" + i32(0) + subscribe_request([(T, "Values.nothing", 10), (T, "", 10)])
    s["rate_zero"] = b"\x01" + i32(0) + subscribe_request([(T, "Values.int", 0)])
    s["rate_huge"] = b"\x01" + i32(0) + subscribe_request([(T, "Values.int", 0xFFFFFFFF)])
    s["other_targets"] = b"\x01" + i32(0) + subscribe_request([("PLC9:TEST_x", "Values.int", 10), ("", "MB0", 5)])
    s["pseudo_state"] = b"\x00" + i32(0) + subscribe_request([(T, "RY_KOVP_PLC_CONNECT_STATE", 0)])
    s["pseudo_then_items"] = b"\x00" + i32(0) + subscribe_request(
        [(T, "RY_KOVP_PLC_CONNECT_STATE", 0), (T, "Values.int", 10)])
    s["empty"] = b"\x00" + i32(0) + subscribe_request([])
    s["stop_unknown_first"] = b"\x03" + i32(77) + one
    s["stop_twice"] = b"\x05" + i32(0) + one
    s["stop_minus_one"] = b"\x02" + i32(-1) + one
    s["truncated"] = b"\x01" + i32(0) + many[:-7]
    s["huge_count"] = b"\x01" + i32(0) + u32(0x7FFFFFFF)
    s["null_texts"] = b"\x01" + i32(0) + u32(1) + qstr(None) + qstr(None) + b"\x00" * 12
    for name in ["many_wait", "refused_entries", "pseudo_state", "stop_unknown_first"]:
        s["traced_" + name] = bytes([s[name][0] | 0xE0]) + s[name][1:]
    return s


if __name__ == "__main__":
    write_corpus("subscribecmd", seeds())
