"""Drives the history listing benchmark (see run)."""
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.request
import zlib

EXE = os.environ["QUORVEL_EXE"]
SITE = os.environ["QUORVEL_SITE_DIR"]


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def graph(seed):
    # About 43 KB, like an engine graph of the image tools: many nodes with their inputs.
    nodes = {}
    for i in range(150):
        nodes[str(1000 + i)] = {
            "class_type": "SomeEngineNode%d" % (i % 17),
            "inputs": {"value": "x" * 180, "strength": 0.75, "image": [str(999 + i), 0], "mode": "default"},
            "_meta": {"title": "Node %d" % i},
        }
    nodes["3"] = {"class_type": "KSampler", "inputs": {"seed": seed, "steps": 8, "cfg": 1}}
    nodes["27"] = {"class_type": "CLIPTextEncode", "inputs": {"text": "prompt %d" % seed}}
    nodes["9"] = {"class_type": "SaveImage", "inputs": {"filename_prefix": "Quorvel_zimage"}}
    return json.dumps(nodes)


def make_png(seed):
    ihdr = struct.pack(">IIBBBBB", 8, 8, 8, 2, 0, 0, 0)
    raw = b"".join(b"\0" + bytes([seed % 256, 80, 120]) * 8 for _ in range(8))
    settings = {"prompt": ("一只在雨中奔跑的猫，电影感光影，" * 20)[:300], "ratio": "3:4", "megapixels": 2, "batch": 1,
                "model": "z_image_turbo", "photography_style": False, "enhance": False, "seed": str(seed), "steps": 8}
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr)
            + chunk(b"tEXt", b"prompt\0" + graph(seed).encode("latin-1"))
            + chunk(b"tEXt", b"quorvel_create_settings\0" + json.dumps(settings).encode("latin-1"))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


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
    """The Python listing: stat, sort, read text chunks up to IDAT, parse the graph, dump."""
    start = time.perf_counter()
    entries = []
    for name in os.listdir(folder):
        if name.startswith("Quorvel_") and name.endswith(".png"):
            st = os.lstat(os.path.join(folder, name))
            entries.append((st.st_mtime_ns, name, st))
    entries.sort(reverse=True)
    items = []
    for _, name, st in entries:
        text = text_chunks(os.path.join(folder, name))
        g = json.loads(text.get("prompt", "{}"))
        settings = json.loads(text["quorvel_create_settings"]) if "quorvel_create_settings" in text else None
        items.append({"settings": settings, "seed": g.get("3", {}).get("inputs", {}).get("seed"), "kind": "create",
                      "file_size": st.st_size, "filename": name, "prompt": (settings or {}).get("prompt", "")})
    body = json.dumps({"items": items}, ensure_ascii=False).encode()
    return time.perf_counter() - start, len(items), len(body)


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
        start = time.perf_counter()
        with urllib.request.urlopen("http://127.0.0.1:%d/api/history" % self.port) as reply:
            body = reply.read()
        elapsed = time.perf_counter() - start
        return elapsed, len(json.loads(body)["items"])

    def rss_anon_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("RssAnon:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def measure(work, count):
    # The service lists the output folder of its (default) engine folder.
    output = os.path.join(work, "engine", "output")
    fill(output, count)
    reference(output)  # warm the page cache for both sides
    ref = min(reference(output)[0] for _ in range(2))
    shutil.rmtree(os.path.join(work, "cache"), ignore_errors=True)
    service = Service(work, output)
    try:
        cold, n = service.listing()
        assert n == count, (n, count)
        warm = min(service.listing()[0] for _ in range(3))
        rss = service.rss_anon_kb()
    finally:
        service.stop()
    service = Service(work, output)
    try:
        fresh, n = service.listing()
        assert n == count
        fresh_rss = service.rss_anon_kb()
    finally:
        service.stop()
    shutil.rmtree(output)
    return {"count": count, "reference": ref, "cold": cold, "warm": warm, "fresh": fresh, "rss_anon_kb": rss,
            "fresh_rss_anon_kb": fresh_rss}


def main(sizes):
    work = tempfile.mkdtemp(prefix="quorvel-history-bench-")
    results = {}
    try:
        for count in sizes:
            r = measure(work, count)
            results[count] = r
            print("%6d images: reference %.3f s | cold %.3f s (ratio %.2f) | warm %.4f s (ratio %.3f) | "
                  "fresh process %.3f s (ratio %.3f) | RssAnon %.1f MB (fresh process %.1f MB)" % (
                      count, r["reference"], r["cold"], r["cold"] / r["reference"], r["warm"],
                      r["warm"] / r["reference"], r["fresh"], r["fresh"] / r["reference"], r["rss_anon_kb"] / 1024,
                      r["fresh_rss_anon_kb"] / 1024))
            sys.stdout.flush()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    ok = True
    if 10000 in results:
        r = results[10000]
        checks = [("warm <= 1/10", r["warm"] / r["reference"] <= 0.1),
                  ("fresh process <= 1/4", r["fresh"] / r["reference"] <= 0.25),
                  ("cold <= 1x", r["cold"] / r["reference"] <= 1.0)]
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
