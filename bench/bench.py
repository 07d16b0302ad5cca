"""Benchmark of velmor against other serializers.

Packs the JSON corpora and synthetic payloads (see payloads.py) with velmor
and with pickle (protocol 5), marshal, msgpack, ormsgpack, msgspec, orjson
and cbor2, unpacks each codec's own output with its decoder, and, when the
module has them, measures velmor.unpack and the throughput of
velmor.explains beside pickletools.dis on the pickle of the same value.

All codecs are timed interleaved in one process: each round times every
codec once, and a codec's figure is its best round. Tables give ratios to
velmor (a codec's time / velmor's time, so above 1 means velmor is faster)
because the machines are shared and absolute times are noise; sizes are
given in bytes and as ratios. A peer that is not installed, or that refuses
a payload (datetimes, for instance), is left out of that cell and the reason
is listed under the table. The benchmark reports; it never fails on speed.

    python bench/bench.py            # full run, a few minutes
    python bench/bench.py --quick    # smoke run for CI, a few seconds
"""

import argparse
import gc
import importlib
import io
import json
import os
import pickle
import pickletools
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import payloads  # noqa: E402

try:
    import velmor
except ImportError as e:  # the smoke run must say why rather than crash
    print("velmor is not importable: %s" % e)
    sys.exit(0)

# velmor.pack(x, protocol_version, max_depth, float_limit, string_length_limit)
PROTOCOL, MAX_DEPTH, FLOAT_LIMIT, STRING_LIMIT = 1, 0, 268435455.0, 100


def velmor_codecs():
    """(name, encode, decode) of velmor: the reference settings, and the same
    with compression off (string_length_limit 0), which shows what zlib
    costs on text-heavy payloads."""
    unpack = (lambda b: velmor.unpack(b, 1, 0)) if hasattr(velmor, "unpack") else None
    return [
        ("velmor", lambda x: velmor.pack(x, PROTOCOL, MAX_DEPTH, FLOAT_LIMIT, STRING_LIMIT), unpack),
        ("velmor-nz", lambda x: velmor.pack(x, PROTOCOL, MAX_DEPTH, FLOAT_LIMIT, 0), unpack),
    ]


def peer_codecs(missing):
    """(name, encode, decode) of every peer that imports; `missing` collects
    the ones that do not."""
    out = [("pickle", lambda x: pickle.dumps(x, protocol=5), pickle.loads)]
    import marshal
    out.append(("marshal", marshal.dumps, marshal.loads))

    def peer(name, make):
        try:
            out.append((name,) + make())
        except ImportError as e:
            missing[name] = "not installed (%s)" % e

    def _msgpack():
        m = importlib.import_module("msgpack")
        # Aware datetimes as its timestamp extension, read back as datetimes.
        return (lambda x: m.packb(x, datetime=True)), (lambda b: m.unpackb(b, timestamp=3))

    def _ormsgpack():
        m = importlib.import_module("ormsgpack")
        return m.packb, m.unpackb

    def _msgspec():
        m = importlib.import_module("msgspec.msgpack")
        return m.Encoder().encode, m.Decoder().decode

    def _orjson():
        m = importlib.import_module("orjson")
        return m.dumps, m.loads

    def _cbor2():
        m = importlib.import_module("cbor2")
        return m.dumps, m.loads

    peer("msgpack", _msgpack)
    peer("ormsgpack", _ormsgpack)
    peer("msgspec", _msgspec)
    peer("orjson", _orjson)
    peer("cbor2", _cbor2)
    return out


def calibrate(fn, arg, target):
    """Calls per sample so that one sample lasts about `target` seconds."""
    t = time.perf_counter()
    fn(arg)
    once = time.perf_counter() - t
    return max(1, min(10000, int(target / once) if once > 0 else 10000))


def sample(fn, arg, n):
    t = time.perf_counter()
    for _ in range(n):
        fn(arg)
    return (time.perf_counter() - t) / n


def interleaved(jobs, rounds, target):
    """jobs: {key: (fn, arg)}. Times every job once per round, in turn;
    returns {key: (best, median)} in seconds per call."""
    loops = {k: calibrate(fn, arg, target) for k, (fn, arg) in jobs.items()}
    times = {k: [] for k in jobs}
    gc.collect()
    gc.disable()  # allocation-heavy decoders would otherwise pay for collections at random
    try:
        for _ in range(rounds):
            for k, (fn, arg) in jobs.items():
                times[k].append(sample(fn, arg, loops[k]))
    finally:
        gc.enable()
    return {k: (min(v), statistics.median(v)) for k, v in times.items()}


def file_jobs(x, blob, path):
    """velmor's packf to a real file and unpackf from one, timed beside pack
    and unpack: each call opens the file, as a caller would."""
    def packf(v):
        with open(path, "wb") as f:
            velmor.packf(f, v, PROTOCOL, MAX_DEPTH, FLOAT_LIMIT, STRING_LIMIT)

    # The same file work done by hand: pack, then one write of the result.
    # packf against this shows what packf itself adds over the file's cost.
    def pack_then_write(v):
        with open(path, "wb") as f:
            f.write(velmor.pack(v, PROTOCOL, MAX_DEPTH, FLOAT_LIMIT, STRING_LIMIT))

    def unpackf(p):
        fd = os.open(p, os.O_RDONLY)
        try:
            return velmor.unpackf(fd, 1, 0)
        finally:
            os.close(fd)

    enc = {"velmor-packf": (packf, x), "velmor-pack+write": (pack_then_write, x)} if hasattr(velmor, "packf") else {}
    dec = {}
    if hasattr(velmor, "unpackf"):
        rpath = path + ".in"
        with open(rpath, "wb") as f:
            f.write(blob)
        dec["velmor-unpackf"] = (unpackf, rpath)
    return enc, dec


def why(e):
    text = str(e).splitlines()[0] if str(e) else ""
    return "%s: %s" % (type(e).__name__, text[:70])


def run(names, values, codecs, rounds, target, explain_names):
    res = {"pack": {}, "unpack": {}, "size": {}, "skip": {}, "explain": {}}
    tmp = tempfile.mkdtemp(prefix="velmor-bench-")
    for name in names:
        x = values[name]
        enc_jobs, dec_jobs, blobs = {}, {}, {}
        for cname, enc, dec in codecs:
            try:
                b = enc(x)
            except Exception as e:
                res["skip"][(name, cname)] = "pack: " + why(e)
                continue
            blobs[cname] = b
            res["size"][(name, cname)] = len(b)
            enc_jobs[cname] = (enc, x)
            if dec is None or not hasattr(velmor, "unpack"):
                continue  # without velmor's decoder there is nothing to compare with
            try:
                dec(b)
            except Exception as e:
                res["skip"][(name, cname, "unpack")] = "unpack: " + why(e)
                continue
            dec_jobs[cname] = (dec, b)
        if "velmor" in enc_jobs:
            fenc, fdec = file_jobs(x, blobs["velmor"], os.path.join(tmp, name))
            enc_jobs.update(fenc)
            if "velmor" in dec_jobs:
                dec_jobs.update(fdec)
        for cname, t in interleaved(enc_jobs, rounds, target).items():
            res["pack"][(name, cname)] = t
        for cname, t in interleaved(dec_jobs, rounds, target).items():
            res["unpack"][(name, cname)] = t
        if name in explain_names and hasattr(velmor, "explains") and "velmor" in blobs:
            res["explain"][name] = explain_rates(blobs["velmor"], x, max(2, rounds // 3), target)
        print("  %s done" % name, file=sys.stderr)
    for f in os.listdir(tmp):
        os.remove(os.path.join(tmp, f))
    os.rmdir(tmp)
    return res


def explain_rates(stream, x, rounds, target):
    """Bytes of trace per second of velmor.explains on velmor's stream and of
    pickletools.dis on the pickle of the same value."""
    pick = pickle.dumps(x, protocol=5)

    def dis(p):
        out = io.StringIO()
        pickletools.dis(p, out=out)
        return out.getvalue()

    def explains(s):
        return velmor.explains(s, 1, 0)

    try:
        trace = explains(stream)
    except Exception as e:
        return {"error": why(e)}
    jobs = {"velmor": (explains, stream), "pickletools": (dis, pick)}
    t = interleaved(jobs, rounds, target)
    return {
        "velmor": len(trace.encode("utf-8", "surrogatepass")) / t["velmor"][0],
        "pickletools": len(dis(pick).encode("utf-8", "surrogatepass")) / t["pickletools"][0],
    }


def fmt_ratio(r):
    return "%.2f" % r if r < 100 else "%.0f" % r


def table(title, names, cols, cell):
    lines = ["", "### " + title, "", "| payload | " + " | ".join(cols) + " |",
             "|---|" + "---:|" * len(cols)]
    for n in names:
        lines.append("| %s | %s |" % (n, " | ".join(cell(n, c) for c in cols)))
    return lines


def report(res, names, cnames, missing, rounds):
    peers = [c for c in cnames if c != "velmor"]
    out = ["velmor benchmark: best of %d interleaved rounds per codec; python %s" %
           (rounds, sys.version.split()[0]),
           "settings: pack(x, %d, %d, %r, %d); velmor-nz is the same with string_length_limit 0" %
           (PROTOCOL, MAX_DEPTH, FLOAT_LIMIT, STRING_LIMIT)]

    def ratio(kind):
        def cell(n, c):
            v, p = res[kind].get((n, "velmor")), res[kind].get((n, c))
            return fmt_ratio(p[0] / v[0]) if v and p else "—"
        return cell

    out += table("pack time, codec / velmor (above 1: velmor faster)", names, peers, ratio("pack"))

    def size(n, c):
        s = res["size"].get((n, c))
        return "{:,}".format(s) if s is not None else "—"

    out += table("size in bytes", names, cnames, size)

    def size_ratio(n, c):
        v, s = res["size"].get((n, "velmor")), res["size"].get((n, c))
        return "%.2f" % (s / v) if v and s is not None else "—"

    out += table("size, codec / velmor (above 1: velmor smaller)", names, peers, size_ratio)
    if res["unpack"]:
        if any(c == "velmor" for (_, c) in res["unpack"]):
            out += table("unpack time, codec / velmor (above 1: velmor faster)", names, peers, ratio("unpack"))
    if not hasattr(velmor, "unpack"):
        out.append("\n(velmor.unpack is not in this build: unpack not compared)")
    if res["explain"]:
        out += ["", "### explain throughput (bytes of trace per second)", "",
                "| payload | velmor.explains MB/s | pickletools.dis MB/s | ratio |", "|---|---:|---:|---:|"]
        for n, r in res["explain"].items():
            if "error" in r:
                out.append("| %s | %s | | |" % (n, r["error"]))
            else:
                out.append("| %s | %.1f | %.1f | %.2f |" % (n, r["velmor"] / 1e6, r["pickletools"] / 1e6,
                                                           r["velmor"] / r["pickletools"]))
    elif not hasattr(velmor, "explains"):
        out.append("\n(velmor.explains is not in this build)")

    file_columns = {
        "packf / pack": ("pack", "velmor-packf", "velmor"),
        "packf / (pack + write)": ("pack", "velmor-packf", "velmor-pack+write"),
        "unpackf / unpack": ("unpack", "velmor-unpackf", "velmor"),
    }

    def file_ratio(n, c):
        kind, job, base = file_columns[c]
        v, f = res[kind].get((n, base)), res[kind].get((n, job))
        return fmt_ratio(f[0] / v[0]) if v and f else "—"

    out += table("velmor with a real file: packf / pack, packf / (pack, then one write to the same file), "
                 "unpackf / unpack (below 1: the file call is faster)",
                 names, list(file_columns), file_ratio)
    notes = ["%s / %s: %s" % (k[0], k[1], v) for k, v in sorted(res["skip"].items())]
    notes += ["%s: %s" % (k, v) for k, v in sorted(missing.items())]
    if notes:
        out += ["", "Left out (—):", ""] + ["- " + s for s in notes]
    return "\n".join(out)


def corpora_note(wanted):
    """None when every wanted corpus is there; else which are left out, where
    they were looked for and how to name their folder."""
    d = payloads.data_dir()
    absent = [n for n in payloads.CORPORA if n.removesuffix(".json") in wanted and not (d / n).is_file()]
    if not absent:
        return None
    if os.environ.get("VELMOR_BENCH_DATA"):
        where = "VELMOR_BENCH_DATA=%s" % d
    else:
        repo = payloads.HERE.parent
        where = " or ".join(str(b.parent / "shared" / "bench-data") for b in (repo, repo.parent))
    return ("corpora left out: %s (looked in %s); set VELMOR_BENCH_DATA to a folder holding %s to include them"
            % (", ".join(n.removesuffix(".json") for n in absent), where, ", ".join(payloads.CORPORA)))


def main():
    global FLOAT_LIMIT, STRING_LIMIT
    ap = argparse.ArgumentParser(description="velmor against other serializers")
    ap.add_argument("--quick", action="store_true", help="short smoke run (a few seconds)")
    ap.add_argument("--rounds", type=int, help="interleaved rounds per codec")
    ap.add_argument("--only", help="comma-separated payload names")
    ap.add_argument("--json", metavar="FILE", help="also write the raw figures as JSON")
    ap.add_argument("--float-limit", type=float, default=FLOAT_LIMIT, help="velmor's float_limit")
    ap.add_argument("--string-limit", type=int, default=STRING_LIMIT,
                    help="velmor's string_length_limit (0: no compression)")
    args = ap.parse_args()
    FLOAT_LIMIT, STRING_LIMIT = args.float_limit, args.string_limit

    rounds = args.rounds or (2 if args.quick else 15)
    target = 0.002 if args.quick else 0.05
    values = payloads.load_corpora()
    if args.quick:
        values.update({
            "records": payloads.records(300), "floats": payloads.float_array(5000),
            "prices": payloads.price_array(5000), "ints": payloads.int_array(5000),
            "texts": payloads.long_texts(10),
        })
    else:
        values.update(payloads.synthetic())
    names = [n for n in values if not args.only or n in args.only.split(",")]
    note = corpora_note(args.only.split(",") if args.only else [n.removesuffix(".json") for n in payloads.CORPORA])
    if note:
        print("bench: " + note, file=sys.stderr)
    if not names:
        print("no payloads to run")
        return 0
    explain_names = set(names) if not args.quick else set(names[:1])

    missing = {}
    codecs = velmor_codecs() + peer_codecs(missing)
    res = run(names, values, codecs, rounds, target, explain_names)
    print(report(res, names, [c[0] for c in codecs], missing, rounds))
    if note:
        print("\n" + note[0].upper() + note[1:] + ".")
    if args.json:
        raw = {kind: {"/".join(map(str, k)) if isinstance(k, tuple) else k: v for k, v in d.items()}
               for kind, d in res.items()}
        with open(args.json, "w") as f:
            json.dump(raw, f, indent=1)
    return 0


if __name__ == "__main__":
    sys.exit(main())
