"""Peak memory of the backend for one /api/upscale request with a 60 MP JPEG and
max_source_edge 2048, against six such requests at once (a fresh backend each time, no engine:
every request ends after its preparation, at the upload). Target: six at most 2.5x one."""
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_kb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def run(exe, site, body, count):
    with tempfile.TemporaryDirectory() as tmp:
        port = free_port()
        env = dict(os.environ, QUORVEL_PORT=str(port), QUORVEL_COMFY_PORT=str(free_port()),
                   QUORVEL_CONFIG_DIR=f"{tmp}/config", QUORVEL_CACHE_DIR=f"{tmp}/cache",
                   QUORVEL_COMFY_DIR=f"{tmp}/engine", QUORVEL_SITE_DIR=site)
        env.pop("QUORVEL_PARENT_PID", None)
        child = subprocess.Popen([exe, "--backend", str(port)], cwd=site, env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            for _ in range(150):
                try:
                    socket.create_connection(("127.0.0.1", port), 0.2).close()
                    break
                except OSError:
                    time.sleep(0.1)
            statuses = []

            def post():
                request = urllib.request.Request(
                    f"http://127.0.0.1:{port}/api/upscale", data=body, method="POST",
                    headers={"Content-Type": "application/json", "Origin": f"http://127.0.0.1:{port}"})
                try:
                    with urllib.request.urlopen(request, timeout=120) as reply:
                        statuses.append(reply.status)
                except urllib.error.HTTPError as e:
                    statuses.append(e.code)

            threads = [threading.Thread(target=post) for _ in range(count)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            return peak_kb(child.pid), statuses
        finally:
            child.kill()
            child.wait()


def main():
    exe, site, photo = sys.argv[1:4]
    import base64
    data = open(photo, "rb").read()
    body = json.dumps({"image": "data:image/jpeg;base64," + base64.b64encode(data).decode(),
                       "max_source_edge": 2048, "upscale_scale": 2, "upscale_mode": "seedvr2"}).encode()
    one, s1 = run(exe, site, body, 1)
    six, s6 = run(exe, site, body, 6)
    ratio = six / one
    print(f"six parallel 60 MP upscale requests ({len(data) // 1048576} MB JPEG): peak RSS {six // 1024} MB "
          f"against {one // 1024} MB for one; ratio {ratio:.2f} (target <= 2.5); replies {s1 + s6}")
    return 0 if ratio <= 2.5 else 1


if __name__ == "__main__":
    sys.exit(main())
