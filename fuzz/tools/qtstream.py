"""Stream form of version 12 (big-endian) as the service's clients write it,
and the corpus writing that every make_*_corpus.py of this folder shares."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.normpath(os.path.join(HERE, "..", ".."))


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def i32(v):
    return struct.pack(">i", v)


def i64(v):
    return struct.pack(">q", v)


def qstr(s):
    if s is None:
        return u32(0xFFFFFFFF)
    b = s.encode("utf-16-be")
    return u32(len(b)) + b


def qbytes(b):
    return u32(len(b)) + b


def var(type_id, data, null=0):
    return u32(type_id) + bytes([null]) + data


def vbool(b):
    return var(1, bytes([1 if b else 0]))


def vint(v):
    return var(2, struct.pack(">i", v))


def vuint(v):
    return var(3, struct.pack(">I", v))


def vlonglong(v):
    return var(4, struct.pack(">q", v))


def vulonglong(v):
    return var(5, struct.pack(">Q", v))


def vdouble(v):
    return var(6, struct.pack(">d", v))


def vstr(s):
    return var(10, qstr(s))


def vbytes(b):
    return var(12, qbytes(b))


def vdatetime(julian_day, msecs, spec=1):
    return var(16, u32(julian_day) + u32(msecs) + bytes([spec]))


def vlist(items):
    return var(9, u32(len(items)) + b"".join(items))


def vfloat(v):
    # QMetaType::Float in Qt 4's numbering; the stream carries a double.
    return var(135, struct.pack(">d", v))


def vshort(v):
    return var(130, struct.pack(">h", v))


def single_read_request(target, name):
    return i32(1) + qstr(target) + qstr(name)


def single_write_request(target, name, value):
    return i32(3) + qstr(target) + qstr(name) + value


def read_request(target, addresses):
    return qstr(target) + u32(len(addresses)) + b"".join(qstr(a) + i64(i) for i, a in enumerate(addresses))


def write_request(target, items):
    return qstr(target) + u32(len(items)) + b"".join(qstr(a) + v + i64(i) for i, (a, v) in enumerate(items))


def subscribe_request(items):
    return u32(len(items)) + b"".join(qstr(t) + qstr(v) + i64(i) + u32(rate) for i, (t, v, rate) in enumerate(items))


def write_corpus(name, seeds):
    """Rewrites fuzz/corpus/<name>/ with the seeds (file name -> bytes). The
    inputs that once crashed or leaked (crash-*, leak-*, timeout-*, oom-*, as
    libFuzzer named them) stay: they are the corpus's regression inputs."""
    out = os.path.join(HERE, "..", "corpus", name)
    os.makedirs(out, exist_ok=True)
    for old in os.listdir(out):
        if not old.startswith(("crash-", "leak-", "timeout-", "oom-")):
            os.remove(os.path.join(out, old))
    for file_name, data in sorted(seeds.items()):
        if isinstance(data, str):
            data = data.encode("utf-8")
        with open(os.path.join(out, file_name), "wb") as f:
            f.write(data)
