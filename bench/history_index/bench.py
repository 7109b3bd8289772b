"""Drives the history listing benchmark (see run)."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
import zlib

EXE = os.environ["QUORVEL_EXE"]
SITE = os.environ["QUORVEL_SITE_DIR"]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


SAMPLE_CHUNKS = []  # (keyword, JSON value) of a real picture, filled by main()


def load_sample(path):
    """The text chunks of a picture the program wrote (sample.mjs)."""
    for key, value in text_chunks(path).items():
        SAMPLE_CHUNKS.append((key, json.loads(value)))


def with_seed(value, seed):
    # Each picture its own seed, as in a real library: every record differs.
    if isinstance(value, dict):
        return {k: (seed if k in ("seed", "noise_seed") and isinstance(v, int) else with_seed(v, seed)) for k, v in value.items()}
    if isinstance(value, list):
        return [with_seed(v, seed) for v in value]
    return value


def make_png(seed):
    ihdr = struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)
    raw = b"".join(b"\0" + bytes([seed % 256, 80, 120]) * 8 for _ in range(8))
    text = b"".join(chunk(b"tEXt", key.encode("latin-1") + b"\0" + json.dumps(with_seed(value, seed)).encode("latin-1"))
                    for key, value in SAMPLE_CHUNKS)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + text + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def fill(folder, count):
    os.makedirs(folder, exist_ok=True)
    base = 1_700_000_000
    for i in range(count):
        path = os.path.join(folder, "Quorvel_zimage_%05d_.png" % i)
        with open(path, "wb") as f:
            f.write(make_png(i))
        os.utime(path, ns=(base * 10**9 + i * 1000, base * 10**9 + i * 1000))


def text_chunks(path):
    out = {}
    with open(path, "rb") as f:
        if f.read(8) != b"\x89PNG\r\n\x1a\n":
            return out
        while True:
            head = f.read(8)
            if len(head) < 8:
                return out
            length, kind = struct.unpack(">I4s", head)
            if kind == b"IDAT" or kind == b"IEND":
                return out
            data = f.read(length)
            f.read(4)
            if kind == b"tEXt":
                key, _, value = data.partition(b"\0")
                out[key.decode("latin-1")] = value.decode("latin-1")


def reference(folder):
    """What a good single-threaded script does to list the library: list the folder, stat, sort,
    read each picture's text chunks up to the image data, parse them as JSON and dump the reply.
    Returns wall time and processor time (user + system), the count and the reply's size."""
    start, cpu = time.perf_counter(), time.process_time()
    entries = []
    for name in os.listdir(folder):
        if name.startswith("Quorvel_") and name.endswith(".png"):
            st = os.lstat(os.path.join(folder, name))
            entries.append((st.st_mtime_ns, name, st))
    entries.sort(reverse=True)
    items = []
    for _, name, st in entries:
        fields = {}
        for key, value in text_chunks(os.path.join(folder, name)).items():
            try:
                fields[key] = json.loads(value)
            except ValueError:
                fields[key] = value
        items.append({"fields": fields, "file_size": st.st_size, "filename": name, "mtime": st.st_mtime})
    body = json.dumps({"items": items}, ensure_ascii=False).encode()
    return time.perf_counter() - start, time.process_time() - cpu, len(items), len(body)


def process_seconds(pid):
    """User + system time of every thread of a process so far."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Service:
    def __init__(self, work, output):
        env = dict(os.environ)
        env.pop("QUORVEL_PARENT_PID", None)
        os.makedirs(os.path.join(work, "engine"), exist_ok=True)
        env.update(QUORVEL_CONFIG_DIR=os.path.join(work, "config"), QUORVEL_CACHE_DIR=os.path.join(work, "cache"),
                   QUORVEL_OUTPUT_DIR=output, QUORVEL_COMFY_DIR=os.path.join(work, "engine"), QUORVEL_SITE_DIR=SITE)
        self.proc = subprocess.Popen([EXE, "--backend", "0"], cwd=SITE, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.strip().rstrip("/").rsplit(":", 1)[1])

    def listing(self):
        cpu = process_seconds(self.proc.pid)
        start = time.perf_counter()
        with urllib.request.urlopen("http://127.0.0.1:%d/api/history" % self.port) as reply:
            body = reply.read()
            self.tag = reply.headers["ETag"]
        elapsed = time.perf_counter() - start
        return elapsed, len(json.loads(body)["items"]), process_seconds(self.proc.pid) - cpu

    def unchanged(self):
        """A page that holds the list asks with its tag: the answer is 304 without a body."""
        request = urllib.request.Request("http://127.0.0.1:%d/api/history" % self.port, headers={"If-None-Match": self.tag})
        start = time.perf_counter()
        try:
            urllib.request.urlopen(request).read()
            status = 200
        except urllib.error.HTTPError as e:
            status = e.code
        elapsed = time.perf_counter() - start
        assert status == 304, status
        return elapsed

    def rss_anon_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


REPEATS = max(5, int(os.environ.get("BENCH_REPEATS", "5")))


def median(values):
    ordered = sorted(values)
    middle = len(ordered) // 2
    return ordered[middle] if len(ordered) % 2 else (ordered[middle - 1] + ordered[middle]) / 2


def measure(work, count):
    # The service lists the output folder of its (default) engine folder.
    output = os.path.join(work, "engine", "output")
    fill(output, count)
    reference(output)  # warm the page cache for both sides
    # The script and the first open take turns, and which of them goes first alternates, so a
    # change of the machine's load meets both alike. Each first open is a fresh process without
    # an index; the last one stays up for the warm, conditional and memory measures.
    refs, colds, loads = [], [], []
    measures = {}

    def first_open(last):
        shutil.rmtree(os.path.join(work, "cache"), ignore_errors=True)
        service = Service(work, output)
        try:
            cold, n, cold_cpu = service.listing()
            assert n == count, (n, count)
            colds.append((cold, cold_cpu))
            if last:
                measures["warm"] = median([service.listing()[0] for _ in range(5)])
                measures["unchanged"] = median([service.unchanged() for _ in range(20)])
                measures["rss"] = service.rss_anon_kb()
        finally:
            service.stop()

    for turn in range(REPEATS):
        loads.append(os.getloadavg()[0])
        last = turn == REPEATS - 1
        if turn % 2 == 0:
            refs.append(reference(output))
            first_open(last)
        else:
            first_open(last)
            refs.append(reference(output))
    warm, unchanged, rss = measures["warm"], measures["unchanged"], measures["rss"]
    service = Service(work, output)
    try:
        fresh, n, _ = service.listing()
        assert n == count
        fresh_rss = service.rss_anon_kb()
    finally:
        service.stop()
    shutil.rmtree(output)
    return {"count": count, "reference": median(r[0] for r in refs), "reference_cpu": median(r[1] for r in refs),
            "reference_best": min(r[0] for r in refs), "reference_cpu_best": min(r[1] for r in refs),
            "cold": median(c[0] for c in colds), "cold_cpu": median(c[1] for c in colds),
            "cold_best": min(c[0] for c in colds), "cold_cpu_best": min(c[1] for c in colds),
            "warm": warm, "unchanged": unchanged, "fresh": fresh, "rss_anon_kb": rss, "fresh_rss_anon_kb": fresh_rss,
            "load_min": min(loads), "load_max": max(loads)}


def main(sizes):
    work = tempfile.mkdtemp(prefix="quorvel-history-bench-")
    results = {}
    try:
        sample = os.path.join(work, "sample.png")
        subprocess.run(["node", os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.mjs"), sample], check=True)
        load_sample(sample)
        print("pictures carry %d text chunks, %.1f KB, from a real text-to-image job; load average %.1f" % (
            len(SAMPLE_CHUNKS), len(make_png(0)) / 1024, os.getloadavg()[0]))
        for count in sizes:
            r = measure(work, count)
            results[count] = r
            print("%6d images, %d turns each, medians (best): reference %.3f s wall (%.3f), processor %.3f s (%.3f) | "
                  "first open %.3f s wall (%.3f), processor %.3f s (%.3f) | ratios %.2f wall, %.2f processor | "
                  "warm %.4f s (ratio %.3f) | unchanged 304 %.4f s (%.3f of warm) | "
                  "fresh process with index %.3f s (ratio %.3f) | RssAnon %.1f MB (fresh process %.1f MB) | "
                  "load average %.1f-%.1f" % (
                      count, REPEATS, r["reference"], r["reference_best"], r["reference_cpu"], r["reference_cpu_best"],
                      r["cold"], r["cold_best"], r["cold_cpu"], r["cold_cpu_best"], r["cold"] / r["reference"],
                      r["cold_cpu"] / r["reference_cpu"], r["warm"], r["warm"] / r["reference"], r["unchanged"],
                      r["unchanged"] / r["warm"], r["fresh"], r["fresh"] / r["reference"], r["rss_anon_kb"] / 1024,
                      r["fresh_rss_anon_kb"] / 1024, r["load_min"], r["load_max"]))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ok = True
    if 10000 in results:
        r = results[10000]
        checks = [("warm <= 1/10", r["warm"] / r["reference"] <= 0.1),
                  ("fresh process with index <= 1/4", r["fresh"] / r["reference"] <= 0.25),
                  ("first open processor time <= 0.4x", r["cold_cpu"] / r["reference_cpu"] <= 0.4),
                  ("unchanged 304 <= 0.1x of a full reply", r["unchanged"] / r["warm"] <= 0.1)]
        for label, passed in checks:
            print("10,000 images: %s: %s" % (label, "met" if passed else "missed"))
            ok = ok and passed
    if 1000 in results and 20000 in results:
        growth = (results[20000]["rss_anon_kb"] - results[1000]["rss_anon_kb"]) / 1024
        passed = growth <= 12
        print("RssAnon 20,000 vs 1,000: +%.1f MB (target <= 12 MB): %s" % (growth, "met" if passed else "missed"))
        ok = ok and passed
    print("targets met" if ok else "targets missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main([int(a) for a in sys.argv[1:]]))
