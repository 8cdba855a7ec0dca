#!/usr/bin/env python3
"""Half-open connections against rykovvar-host: what they cost the host.

Starts rykovvar-host on a free loopback port with the demo settings, opens
--connections raw TCP connections to its endpoint (by default a third each
send nothing, the first 10 bytes of a GIOP header, or a whole header and the
first 8 bytes of the body it announces, and then nothing more), keeps
them open and samples, once a second, the host's thread count, its open
descriptors, how many of the connections the host has closed, and whether a
real client still gets an answer in time. Then it closes everything and stops
the host.

Run it from the top of the source tree after a build:

    python3 bench/halfopen.py                      # the framework's ORB defaults
    python3 bench/halfopen.py -- -ORBinConScanPeriod 5   # any host options after --

It prints one line per sample and a short summary. It is a measurement, not a
test: the figures depend on the machine, the verdicts on nothing.
"""

import argparse
import concurrent.futures
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# GIOP 1.2 request header, cut after 10 of its 12 bytes: the server has seen a
# message begin and waits for the rest of it.
TRUNCATED_HEADER = b"GIOP\x01\x02\x00\x00\x00\x00"
# A whole GIOP 1.2 request header announcing a body of 1,000 bytes, followed by
# only 8 of them: the server has a request begun and waits for its arguments.
TRUNCATED_BODY = b"GIOP\x01\x02\x00\x00" + (1000).to_bytes(4, "big") + b"\x00" * 8


def truncated_arguments():
    """A valid allSync request on RyKovVarISvcSync whose byte sequence argument
    announces 100,000 bytes, of which only 16 are sent: the server has read the
    request header and unmarshals the arguments."""

    def align(buf, n):
        return buf + b"\x00" * (-len(buf) % n)

    def ulong(v):
        return v.to_bytes(4, "big")

    key = b"RyKovVarISvcSync"
    op = b"allSync\x00"
    body = ulong(1) + b"\x03\x00\x00\x00"  # request id, response expected, reserved
    body += b"\x00\x00" + b"\x00\x00" + ulong(len(key)) + key  # KeyAddr, object key
    body = align(body, 4) + ulong(len(op)) + op
    body = align(body, 4) + ulong(0)  # no service contexts
    body = align(body, 8 - 4)  # arguments start 8-aligned from the message start (12-byte header)
    while (len(body) + 12) % 8:
        body += b"\x00"
    body += ulong(1) + ulong(0) + ulong(100000) + b"\x00" * 16  # funcNo, streamCode, sequence
    size = len(body) - 16 + 100000 + 8  # what the header announces: the whole request
    return b"GIOP\x01\x02\x00\x00" + ulong(size) + body


PAYLOADS = {"silent": b"", "header": TRUNCATED_HEADER, "body": TRUNCATED_BODY, "args": truncated_arguments()}


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def threads_of(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return -1


def descriptors_of(pid):
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except OSError:
        return -1


def closed_by_peer(sock):
    """True once the host has closed (or reset) this connection."""
    try:
        readable, _, _ = select.select([sock], [], [], 0)
        if not readable:
            return False
        # A closing server may first send a GIOP CloseConnection message.
        while True:
            data = sock.recv(4096, socket.MSG_DONTWAIT)
            if not data:
                return True
    except BlockingIOError:
        return False
    except OSError:
        return True


def locate_request(request_id):
    key = b"RyKovVarISvcSync"
    body = request_id.to_bytes(4, "big") + b"\x00\x00\x00\x00" + len(key).to_bytes(4, "big") + key
    return b"GIOP\x01\x02\x00\x03" + len(body).to_bytes(4, "big") + body


def resident_probe(sock, request_id, timeout):
    """Seconds a LocateRequest took on a connection opened before the flood, or
    None when no LocateReply came in time."""
    start = time.monotonic()
    try:
        sock.settimeout(timeout)
        sock.sendall(locate_request(request_id))
        reply = b""
        # The reply's byte order is the server's: bit 0 of the flags octet.
        while len(reply) < 12 or len(reply) < 12 + int.from_bytes(
            reply[8:12], "little" if reply[6] & 1 else "big"
        ):
            data = sock.recv(4096)
            if not data:
                return None
            reply += data
    except OSError:
        return None
    return time.monotonic() - start if reply[7] == 4 else None


def probe(client, port, timeout):
    """Seconds a real client read took, or None when it failed."""
    start = time.monotonic()
    try:
        r = subprocess.run(
            [client, "--endpoint", f"127.0.0.1:{port}", "--timeout", str(timeout), "read", "PLC1", "DB10.DBW0"],
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            timeout=timeout + 5,
        )
    except subprocess.TimeoutExpired:
        return None
    return time.monotonic() - start if r.returncode == 0 else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", default=os.environ.get("RYKOVVAR_BUILD_DIR", os.path.join(TOP, "build")))
    ap.add_argument("--settings", default=os.path.join(TOP, "examples", "demo.ini"))
    ap.add_argument("--connections", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=60, help="how long to watch after the connections are open")
    ap.add_argument("--after", type=float, default=15, help="at most this long to watch the host after our close")
    ap.add_argument("--probe-every", type=int, default=5, help="seconds between two real client reads")
    ap.add_argument("--kinds", default="silent,header,body",
                    help="what the connections send, in turn: silent (nothing), header (a truncated GIOP "
                    "header), body (a whole header and a truncated body), args (a request for "
                    "RyKovVarISvcSync whose arguments are cut short)")
    ap.add_argument("--keep-log", action="store_true", help="keep the host's output and print its path")
    ap.add_argument("host_args", nargs="*", help="options for rykovvar-host (after --)")
    args = ap.parse_args()

    kinds = args.kinds.split(",")
    if not kinds or any(k not in PAYLOADS for k in kinds):
        sys.exit("--kinds takes silent, header, body and args, separated by commas")
    host_bin = os.path.join(args.build, "bin", "rykovvar-host")
    client_bin = os.path.join(args.build, "bin", "rykovvar-client")
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = args.connections + 64
    if soft < want:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(want, hard), hard))

    port = free_port()
    cmd = [host_bin, "--settings", args.settings, "-ORBendPoint", f"giop:tcp:127.0.0.1:{port}"] + args.host_args
    # The host writes into a file, so that a chatty trace level never blocks it.
    log = tempfile.NamedTemporaryFile(prefix="halfopen-host-", suffix=".log", delete=False)
    host = subprocess.Popen(cmd, stdout=log, stderr=subprocess.STDOUT)
    try:
        deadline = time.monotonic() + 30
        while "serving" not in open(log.name, errors="replace").read():
            if host.poll() is not None or time.monotonic() > deadline:
                sys.exit("rykovvar-host did not start serving; its output: " + log.name)
            time.sleep(0.1)
        print(f"host pid {host.pid}, port {port}, options: {' '.join(args.host_args) or '(framework defaults)'}")
        if probe(client_bin, port, 10) is None:
            sys.exit("a real client could not read from the idle host")
        base_threads, base_fds = threads_of(host.pid), descriptors_of(host.pid)
        print(f"idle host (after one client read): {base_threads} threads, {base_fds} descriptors")

        resident = socket.create_connection(("127.0.0.1", port))
        if resident_probe(resident, 1, 10) is None:
            sys.exit("the host did not answer a LocateRequest")

        socks = []
        refused = 0
        t0 = time.monotonic()
        for i in range(args.connections):
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.settimeout(5)
            try:
                s.connect(("127.0.0.1", port))
                payload = PAYLOADS[kinds[i % len(kinds)]]
                if payload:
                    s.sendall(payload)
            except OSError:
                refused += 1
                s.close()
                continue
            socks.append(s)
        print(f"kinds in turn: {', '.join(kinds)}")
        print(f"opened {len(socks)} connections in {time.monotonic() - t0:.1f} s ({refused} failed)")

        print(f"{'t/s':>5} {'threads':>8} {'fds':>6} {'closed':>7}  probes started at t: new client read / "
              "LocateRequest on an older connection")
        peak_threads = peak_fds = 0
        last_probe = -args.probe_every
        probes = []
        locates = []
        closed = set()
        # The probes run beside the sampling, so that a probe the host keeps
        # waiting does not hide the samples meanwhile.
        pool = concurrent.futures.ThreadPoolExecutor(max_workers=4)
        pending = []
        resident_state = {"sock": resident, "next_id": 2}

        def locate():
            sock = resident_state["sock"]
            if sock is None:
                return None
            resident_state["next_id"] += 1
            took = resident_probe(sock, resident_state["next_id"], 10)
            if took is None:
                sock.close()
                resident_state["sock"] = None
            return took

        start = time.monotonic()
        while True:
            elapsed = time.monotonic() - start
            for idx, s in enumerate(socks):
                if idx not in closed and closed_by_peer(s):
                    closed.add(idx)
            th, fd = threads_of(host.pid), descriptors_of(host.pid)
            peak_threads, peak_fds = max(peak_threads, th), max(peak_fds, fd)
            if elapsed - last_probe >= args.probe_every:
                last_probe = elapsed
                pending.append((elapsed, pool.submit(probe, client_bin, port, 10), pool.submit(locate)))
            notes = []
            for entry in [p for p in pending if p[1].done() and p[2].done()]:
                pending.remove(entry)
                at, read, loc = entry[0], entry[1].result(), entry[2].result()
                probes.append(read)
                locates.append(loc)
                notes.append(f"{at:.0f}: " + ("failed" if read is None else f"{read:.2f} s") + " / "
                             + ("failed" if loc is None else f"{loc * 1000:.1f} ms"))
            print(f"{elapsed:5.0f} {th:8d} {fd:6d} {len(closed):7d}  {'; '.join(notes)}", flush=True)
            if elapsed >= args.seconds and not pending:
                break
            time.sleep(max(0.0, 1.0 - (time.monotonic() - start - elapsed)))
        pool.shutdown()
        resident = resident_state["sock"]

        for s in socks:
            s.close()
        if resident is not None:
            resident.close()
        # The host's threads of closed connections need a moment to notice.
        settle = time.monotonic()
        while True:
            end_threads, end_fds = threads_of(host.pid), descriptors_of(host.pid)
            waited = time.monotonic() - settle
            if end_threads <= base_threads + 2 or waited >= args.after:
                break
            time.sleep(0.2)
        ok = [p for p in probes if p is not None]
        print("summary:")
        print(f"  idle host              {base_threads} threads, {base_fds} descriptors")
        print(f"  peak under {len(socks)} conns {peak_threads} threads, {peak_fds} descriptors")
        print(f"  host closed            {len(closed)} of {len(socks)} within {args.seconds} s")
        print(f"  new client reads       {len(ok)} of {len(probes)} answered"
              + (f", slowest {max(ok):.2f} s" if ok else ""))
        located = [p for p in locates if p is not None]
        print(f"  older connection       {len(located)} of {len(locates)} LocateRequests answered"
              + (f", slowest {max(located) * 1000:.1f} ms" if located else ""))
        print(f"  {waited:4.1f} s after our close {end_threads} threads, {end_fds} descriptors")
    finally:
        host.send_signal(signal.SIGTERM)
        try:
            host.wait(30)
        except subprocess.TimeoutExpired:
            host.kill()
            host.wait()
        log.close()
        if args.keep_log:
            print(f"host output: {log.name}")
        else:
            os.unlink(log.name)


if __name__ == "__main__":
    main()
