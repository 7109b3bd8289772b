"""Drives the idle-memory benchmark (see run): quorvel EXE, SITE, bare server, work folder."""
import base64
import http.client
import io
import json
import os
import statistics
import subprocess
import sys
import time

from PIL import Image

EXE, SITE, BARE, WORK = sys.argv[1:5]
ROUNDS = int(os.environ.get("BENCH_ROUNDS", "5"))
IDLE_TARGET_MB = 40
PER_REQUEST_TARGET_MB = 1
HEAVY = ("libwebkit2gtk", "libgtk-3", "libopencv_dnn", "libvips.so")


def memory(pid):
    """VmRSS, RssAnon, RssFile in kB."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "RssAnon", "RssFile"):
                figures[key] = int(value.split()[0])
    return figures


def heavy_mapped(pid):
    with open(f"/proc/{pid}/maps") as f:
        text = f.read()
    return [name for name in HEAVY if name in text]


def make_inputs():
    output = os.path.join(WORK, "engine", "output")
    os.makedirs(output, exist_ok=True)
    size = (1155, 866)
    picture = Image.merge("RGB", [Image.linear_gradient("L").resize(size), Image.radial_gradient("L").resize(size),
                                  Image.effect_noise(size, 40)])
    picture.save(os.path.join(output, "Quorvel_idle_00001_.png"))
    photo = io.BytesIO()
    size = (4000, 3000)
    Image.merge("RGB", [Image.linear_gradient("L").resize(size), Image.radial_gradient("L").resize(size),
                        Image.effect_noise(size, 12)]).save(photo, "JPEG", quality=85)
    body = json.dumps({"image": "data:image/jpeg;base64," + base64.b64encode(photo.getvalue()).decode(),
                       "max_source_edge": 2048, "upscale_scale": 2, "upscale_mode": "seedvr2"})
    return body


class Server:
    def __init__(self, command, env=None, cwd=None):
        self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        self.port = int(line.strip().rstrip("/").rsplit(":", 1)[1])
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=120)

    def call(self, method, route, body=None):
        headers = {"Origin": f"http://127.0.0.1:{self.port}"}
        if body is not None:
            headers["Content-Type"] = "application/json"
        self.conn.request(method, route, body=body, headers=headers)
        reply = self.conn.getresponse()
        reply.read()
        return reply.status

    def stop(self):
        self.conn.close()
        self.proc.kill()
        self.proc.wait()


def backend(round_index):
    """A fresh backend: its own configuration and thumbnail cache, the shared engine folder (not
    running), whose output folder holds the picture to thumbnail."""
    folder = os.path.join(WORK, f"round{round_index}")
    env = dict(os.environ, QUORVEL_CONFIG_DIR=os.path.join(folder, "config"),
               QUORVEL_CACHE_DIR=os.path.join(folder, "cache"), QUORVEL_COMFY_DIR=os.path.join(WORK, "engine"),
               QUORVEL_SITE_DIR=SITE)
    env.pop("QUORVEL_PARENT_PID", None)
    return Server([EXE, "--backend", "0"], env=env, cwd=SITE)


def settle(server):
    """At rest: one status call answered, then the process left alone until its RSS holds still
    (an image job's threads free their memory after the reply has gone)."""
    server.call("GET", "/api/comfy-status")
    last = None
    for _ in range(50):
        now = memory(server.proc.pid)["VmRSS"]
        if now == last:
            break
        last = now
        time.sleep(0.2)
    return memory(server.proc.pid)


def status_requests(server, count):
    for i in range(count):
        server.call("GET", "/api/comfy-status" if i % 3 else "/api/jobs/00000000-0000-4000-8000-000000000000")


def measure(server, is_backend, body):
    figures = {"idle": settle(server)}
    status_requests(server, 300)
    if is_backend:
        thumb = server.call("GET", "/api/thumbnail?filename=Quorvel_idle_00001_.png")
        assert thumb == 200, f"thumbnail answered {thumb}"
        server.call("POST", "/api/upscale", body)  # ends after the preparation: no engine runs
    else:
        server.call("GET", "/api/thumbnail?filename=x")
        server.call("POST", "/api/upscale", body)
    figures["warm"] = settle(server)
    status_requests(server, 1000)
    figures["steady"] = settle(server)
    figures["heavy"] = heavy_mapped(server.proc.pid)
    return figures


def median(runs, phase, key):
    return statistics.median(r[phase][key] for r in runs) / 1024


def main():
    body = make_inputs()
    ours, bare = [], []
    for r in range(ROUNDS):
        order = [("ours", True), ("bare", False)] if r % 2 == 0 else [("bare", False), ("ours", True)]
        for name, is_backend in order:
            server = backend(r) if is_backend else Server([BARE, "0"])
            try:
                (ours if is_backend else bare).append(measure(server, is_backend, body))
            finally:
                server.stop()
    print(f"{ROUNDS} fresh starts each, medians in MB (VmRSS = RssAnon + RssFile)")
    for phase, label in (("idle", "at rest"), ("warm", "after warm-up"), ("steady", "after 1,000 more")):
        row = []
        for name, runs in (("backend", ours), ("bare Beast", bare)):
            row.append(f"{name} {median(runs, phase, 'VmRSS'):.1f} ({median(runs, phase, 'RssAnon'):.1f} + "
                       f"{median(runs, phase, 'RssFile'):.1f})")
        extra = median(ours, phase, "VmRSS") - median(bare, phase, "VmRSS")
        print(f"{label:>17}: {row[0]}; {row[1]}; backend above the floor {extra:.1f}")
    print(f"libraries mapped after the warm-up: {', '.join(ours[-1]['heavy']) or 'none of ' + ', '.join(HEAVY)}")
    idle = median(ours, "idle", "VmRSS")
    growth = median(ours, "steady", "VmRSS") - median(ours, "warm", "VmRSS")
    idle_ok = idle <= IDLE_TARGET_MB
    growth_ok = growth <= PER_REQUEST_TARGET_MB
    print(f"target idle <= {IDLE_TARGET_MB} MB: {idle:.1f} MB {'met' if idle_ok else 'NOT met'}; "
          f"1,000 further requests add <= {PER_REQUEST_TARGET_MB} MB: {growth:+.1f} MB {'met' if growth_ok else 'NOT met'}")
    return 0 if idle_ok and growth_ok else 1


if __name__ == "__main__":
    sys.exit(main())
