#!/usr/bin/env python3
"""Runs the libFuzzer programs of a fuzz build and prints what each one did.

Each target fuzzes from its seed corpus fuzz/corpus/<name>/; what it adds goes
to WORK/<name>/corpus/ (never into the seed corpus), crashes, leaks and
timeouts to WORK/<name>/ as crash-*, leak-*, timeout-* or oom-* files. The
table at the end gives per target the executions, the time, the coverage
(edges and features), the size of the grown corpus and the findings; the exit
status is 1 when any target found something or ended abnormally.

    fuzz/tools/run_fuzzers.py --build build-fuzz --seconds 20 --jobs 6
    fuzz/tools/run_fuzzers.py --build build-fuzz --runs 10000000 --jobs 6 \\
        --processes subscribecmd=3 --processes settings=2 --order subscribecmd,settings,synccmd \\
        --work /tmp/fuzz-long

--seconds bounds each process's time, --runs its executions (split over its
processes); with both, whichever comes first. --only NAME (repeatable) picks
targets. Several processes of one target share its grown corpus and pick up
each other's finds.
"""
import argparse
import concurrent.futures
import glob
import os
import re
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))

# Targets that keep state across inputs (the service, Qt's parsed settings)
# check for leaks themselves every few thousand inputs (fuzz/support/
# fuzzleaks.h); libFuzzer's check after each input would scan the heap after
# nearly every one of them.
OPTIONS = {
    "synccmd": ["-detect_leaks=0"],
    # Its runs hand inputs between threads; the entropic schedule's book-
    # keeping of the many features they touch costs more than it brings here.
    "subscribecmd": ["-detect_leaks=0", "-entropic=0"],
    "settings": ["-detect_leaks=0"],
    "plcprogram": ["-max_len=16384"],
}
COMMON = ["-timeout=10", "-rss_limit_mb=2048", "-print_final_stats=1"]


def environment():
    env = dict(os.environ)
    env["ASAN_OPTIONS"] = "detect_leaks=1:abort_on_error=1:strict_string_checks=1"
    env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % os.path.join(TOP, "scripts", "lsan.supp")
    env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
    return env


def run_one(binary, name, seeds, work, index, runs, seconds):
    target_dir = os.path.join(work, name)
    corpus = os.path.join(target_dir, "corpus")
    os.makedirs(corpus, exist_ok=True)
    log = os.path.join(target_dir, "fuzz-%d.log" % index)
    args = [binary, corpus, seeds] + COMMON + OPTIONS.get(name, [])
    args.append("-artifact_prefix=%s/" % target_dir)
    if runs:
        args.append("-runs=%d" % runs)
    if seconds:
        args.append("-max_total_time=%d" % seconds)
    start = time.time()
    with open(log, "w") as out:
        rc = subprocess.call(args, stdout=out, stderr=subprocess.STDOUT, env=environment(), cwd=target_dir)
    return name, index, rc, time.time() - start, log


def read_log(log):
    stats = {"execs": 0, "cov": 0, "ft": 0}
    with open(log, errors="replace") as f:
        for line in f:
            m = re.match(r"stat::number_of_executed_units:\s+(\d+)", line)
            if m:
                stats["execs"] = int(m.group(1))
            m = re.match(r"#\d+\s+\S+\s+cov: (\d+) ft: (\d+)", line)
            if m:
                stats["cov"] = max(stats["cov"], int(m.group(1)))
                stats["ft"] = max(stats["ft"], int(m.group(2)))
    return stats


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default=os.path.join(TOP, "build-fuzz"))
    p.add_argument("--work", default=None, help="default: BUILD/fuzz-work")
    p.add_argument("--seconds", type=int, default=0)
    p.add_argument("--runs", type=int, default=0)
    p.add_argument("--jobs", type=int, default=os.cpu_count())
    p.add_argument("--processes", action="append", default=[], metavar="NAME=N")
    p.add_argument("--only", action="append", default=[])
    p.add_argument("--order", default="", help="NAME,NAME,...: start these first, in this order")
    a = p.parse_args()
    if not a.seconds and not a.runs:
        p.error("give --seconds or --runs")
    a.build = os.path.abspath(a.build)
    work = os.path.abspath(a.work or os.path.join(a.build, "fuzz-work"))
    processes = {k: int(v) for k, v in (x.split("=") for x in a.processes)}

    targets = []
    for binary in sorted(glob.glob(os.path.join(a.build, "bin", "*_fuzzer"))):
        name = os.path.basename(binary)[: -len("_fuzzer")]
        if a.only and name not in a.only:
            continue
        seeds = os.path.join(TOP, "fuzz", "corpus", name)
        if not os.path.isdir(seeds):
            print("run_fuzzers: no seed corpus for %s" % name, file=sys.stderr)
            return 1
        targets.append((binary, name, seeds))
    if not targets:
        print("run_fuzzers: no fuzzer programs in %s/bin" % a.build, file=sys.stderr)
        return 1

    # The order given, then the targets with several processes: they take
    # longest.
    order = [x for x in a.order.split(",") if x]

    def rank(t):
        return (order.index(t[1]) if t[1] in order else len(order), -processes.get(t[1], 1))

    jobs = []
    for binary, name, seeds in sorted(targets, key=rank):
        n = processes.get(name, 1)
        for i in range(n):
            jobs.append((binary, name, seeds, work, i, (a.runs + n - 1) // n if a.runs else 0, a.seconds))

    results = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, a.jobs)) as pool:
        for name, index, rc, took, log in pool.map(lambda j: run_one(*j), jobs):
            results.setdefault(name, []).append((index, rc, took, log))

    failed = False
    print("%-18s %12s %9s %7s %7s %8s  %s" % ("target", "executions", "seconds", "cov", "ft", "corpus", "findings"))
    for _, name, _ in targets:
        execs = cov = ft = 0
        took = 0.0
        codes = []
        for index, rc, t, log in results[name]:
            s = read_log(log)
            execs += s["execs"]
            cov = max(cov, s["cov"])
            ft = max(ft, s["ft"])
            took = max(took, t)
            codes.append(rc)
        target_dir = os.path.join(work, name)
        corpus = len(os.listdir(os.path.join(target_dir, "corpus")))
        findings = sorted(os.path.basename(f) for pattern in ("crash-*", "leak-*", "timeout-*", "oom-*", "slow-unit-*")
                          for f in glob.glob(os.path.join(target_dir, pattern)))
        findings = [f for f in findings if not f.startswith("slow-unit-")]
        bad = findings or any(c != 0 for c in codes)
        failed = failed or bad
        what = ", ".join(findings) if findings else ("none" if not bad else "exit status %s" % codes)
        print("%-18s %12d %9.0f %7d %7d %8d  %s" % (name, execs, took, cov, ft, corpus, what))
    if failed:
        print("run_fuzzers: findings or abnormal ends; the logs are %s/<target>/fuzz-*.log" % work)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
