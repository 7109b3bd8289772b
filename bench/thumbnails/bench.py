"""Drives the thumbnail benchmark (see run)."""
import concurrent.futures
import hashlib
import http.client
import io
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from PIL import Image

EXE = os.environ.get("QUORVEL_EXE", "")
SITE = os.environ.get("QUORVEL_SITE_DIR", "")
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
CLASSES = [("1 MP PNG", (1155, 866), "PNG"), ("4 MP PNG", (2309, 1732), "PNG"), ("12 MP JPEG", (4000, 3000), "JPEG")]
SCREEN = 56
SCREEN_ROUNDS = 3


def picture(size, seed):
    """A photo-like picture: smooth gradients with grain, so PNG and JPEG compress as usual."""
    w, h = size
    red = Image.linear_gradient("L").resize(size)
    green = Image.radial_gradient("L").resize(size)
    blue = Image.effect_mandelbrot(size, (-2.0 + seed * 0.01, -1.2, 1.0, 1.2), 60)
    grain = Image.effect_noise(size, 18)
    return Image.merge("RGB", [Image.blend(red, grain, 0.25), Image.blend(green, grain, 0.25), blue])


def make_files(folder):
    """One file per class and round, plus the screen's 56; names as the library names them."""
    os.makedirs(folder, exist_ok=True)
    files = {}
    for index, (label, size, fmt) in enumerate(CLASSES):
        image = picture(size, index)
        data = io.BytesIO()
        image.save(data, fmt, **({"quality": 90} if fmt == "JPEG" else {"compress_level": 6}))
        names = []
        for r in range(ROUNDS + 1):
            name = "Quorvel_bench_c%d_%02d_.png" % (index, r)
            with open(os.path.join(folder, name), "wb") as f:
                f.write(data.getvalue())
            names.append(name)
        files[label] = names
    screen = []
    for i in range(SCREEN):
        source = files[CLASSES[i % 2][0]][0]  # 1 MP and 4 MP PNGs, as generated images are
        name = "Quorvel_bench_screen_%02d_.png" % i
        shutil.copyfile(os.path.join(folder, source), os.path.join(folder, name))
        screen.append(name)
    files["screen"] = screen
    return files


def pillow_thumbnail(path, cache):
    """Pillow's side of one thumbnail, cache write included as the service does it."""
    with Image.open(path) as image:
        image.thumbnail((320, 320), Image.LANCZOS, reducing_gap=3.0)
        if image.mode not in ("RGB", "RGBA"):
            image = image.convert("RGBA" if "transparency" in image.info else "RGB")
        out = io.BytesIO()
        image.save(out, "WEBP", quality=80, method=3)
    data = out.getvalue()
    target = os.path.join(cache, hashlib.sha256(path.encode()).hexdigest() + ".webp")
    temp = os.path.join(cache, ".thumb-%s.tmp" % os.urandom(8).hex())
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, target)
    return data


def reference_worker(cache):
    """Pillow's side, in its own process so that its peak memory is its own. Reads one request
    per line ({"one": path} or {"screen": [paths]}) and answers the seconds it took."""
    os.makedirs(cache, exist_ok=True)
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        for line in sys.stdin:
            request = json.loads(line)
            start = time.perf_counter()
            if "one" in request:
                pillow_thumbnail(request["one"], cache)
            else:
                list(pool.map(lambda p: pillow_thumbnail(p, cache), request["screen"]))
            answer = {"seconds": time.perf_counter() - start,
                      "peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}
            print(json.dumps(answer), flush=True)


class Reference:
    def __init__(self, cache):
        self.proc = subprocess.Popen([sys.executable, __file__, "--reference", cache], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.peak_rss_kb = 0

    def ask(self, request):
        self.proc.stdin.write(json.dumps(request) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        self.peak_rss_kb = answer["peak_rss_kb"]
        return answer["seconds"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(30)


class Service:
    def __init__(self, work, output):
        env = dict(os.environ)
        env.pop("QUORVEL_PARENT_PID", None)
        self.cache = os.path.join(work, "cache")
        os.makedirs(os.path.join(work, "engine"), exist_ok=True)
        env.update(QUORVEL_CONFIG_DIR=os.path.join(work, "config"), QUORVEL_CACHE_DIR=self.cache,
                   QUORVEL_OUTPUT_DIR=output, QUORVEL_COMFY_DIR=os.path.join(work, "engine"), QUORVEL_SITE_DIR=SITE)
        self.proc = subprocess.Popen([EXE, "--backend", "0"], cwd=SITE, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.strip().rstrip("/").rsplit(":", 1)[1])

    def connection(self):
        return http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)

    def thumbnail(self, conn, name):
        start = time.perf_counter()
        conn.request("GET", "/api/thumbnail?filename=" + urllib.parse.quote(name))
        reply = conn.getresponse()
        body = reply.read()
        assert reply.status == 200 and body[:4] == b"RIFF", (reply.status, body[:80])
        return time.perf_counter() - start

    def forget_thumbnails(self):
        if os.path.isdir(self.cache):
            for name in os.listdir(self.cache):
                if name.endswith(".webp"):
                    os.unlink(os.path.join(self.cache, name))

    def peak_rss_kb(self):
        with open("/proc/%d/status" % self.proc.pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
        return 0

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)


def measure(work, output, files):
    """Both sides, turn about (which goes first alternates), so that the load of a shared
    machine falls on both alike."""
    service = Service(work, output)
    pillow = Reference(os.path.join(work, "pillow-cache"))
    ours = {"classes": {}, "screen": []}
    ref = {"classes": {}, "screen": []}
    local = threading.local()
    opened = []
    screen_round = [0]

    def one(name):
        # Six kept-alive connections, as a page holds them; opened afresh each round, because the
        # service closes connections left idle while Pillow takes its turn.
        if getattr(local, "round", None) != screen_round[0]:
            local.round, local.conn = screen_round[0], service.connection()
            opened.append(local.conn)
        return service.thumbnail(local.conn, name)

    try:
        conn = service.connection()
        warm = files[CLASSES[0][0]][0]
        service.thumbnail(conn, warm)  # start-up work out of the way, on both sides
        pillow.ask({"one": os.path.join(output, warm)})
        for label, _, _ in CLASSES:
            ours["classes"][label], ref["classes"][label] = [], []
            for turn, name in enumerate(files[label][1:]):
                sides = [lambda: ours["classes"][label].append(service.thumbnail(conn, name)),
                         lambda: ref["classes"][label].append(pillow.ask({"one": os.path.join(output, name)}))]
                for side in sides[::-1] if turn % 2 else sides:
                    side()
        paths = [os.path.join(output, n) for n in files["screen"]]
        with concurrent.futures.ThreadPoolExecutor(6) as pool:
            for turn in range(SCREEN_ROUNDS):
                def ours_screen():
                    service.forget_thumbnails()
                    screen_round[0] += 1
                    start = time.perf_counter()
                    list(pool.map(one, files["screen"]))
                    ours["screen"].append(time.perf_counter() - start)

                sides = [ours_screen, lambda: ref["screen"].append(pillow.ask({"screen": paths}))]
                for side in sides[::-1] if turn % 2 else sides:
                    side()
        cached = [service.thumbnail(conn, name) for _ in range(10) for name in files["screen"]]
        cached.sort()
        ours["cached_p99"] = cached[int(len(cached) * 0.99) - 1]
        ours["peak_rss_kb"] = service.peak_rss_kb()
        ref["peak_rss_kb"] = pillow.peak_rss_kb
        conn.close()
        for c in opened:
            c.close()
    finally:
        service.stop()
        pillow.stop()
    return ours, ref


def span(times):
    return "%.0f-%.0f ms (median %.0f)" % (min(times) * 1000, max(times) * 1000, statistics.median(times) * 1000)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--reference":
        reference_worker(sys.argv[2])
        return 0
    work = tempfile.mkdtemp(prefix="quorvel-thumbnail-bench-")
    try:
        output = os.path.join(work, "engine", "output")
        files = make_files(output)
        for name in os.listdir(output):  # the page cache holds every file for both sides
            with open(os.path.join(output, name), "rb") as f:
                hashlib.sha256(f.read())
        ours, ref = measure(work, output, files)
    finally:
        shutil.rmtree(work, ignore_errors=True)

    ok = True
    for label, _, _ in CLASSES:
        ratio = statistics.median(ours["classes"][label]) / statistics.median(ref["classes"][label])
        passed = ratio <= 1.25
        ok = ok and passed
        print("%-10s service %s | Pillow %s | ratio %.2f (target <= 1.25): %s" % (
            label, span(ours["classes"][label]), span(ref["classes"][label]), ratio, "met" if passed else "missed"))
    ratio = statistics.median(ours["screen"]) / statistics.median(ref["screen"])
    passed = ratio <= 1.1
    ok = ok and passed
    print("cold screen of %d: service %s (6 connections) | Pillow %s (3 threads) | ratio %.2f (target <= 1.1): %s" % (
        SCREEN, span(ours["screen"]), span(ref["screen"]), ratio, "met" if passed else "missed"))
    passed = ours["cached_p99"] <= 0.005
    ok = ok and passed
    print("cached thumbnail p99 %.2f ms (target <= 5 ms): %s" % (ours["cached_p99"] * 1000, "met" if passed else "missed"))
    print("peak RSS: service %.1f MB | Pillow %.1f MB" % (ours["peak_rss_kb"] / 1024, ref["peak_rss_kb"] / 1024))
    print("targets met" if ok else "targets missed")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
