"""Runs inside the benchmark's network namespace; see run."""
import http.client
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HOST = "192.168.77.1"
CODE = "K7MPQ2XA"
ROUNDS = 2000


class SourceConnection(http.client.HTTPConnection):
    """A connection from a chosen local address."""

    def __init__(self, host, port, source):
        super().__init__(host, port, timeout=10, source_address=(source, 0))


def p99(conn, headers):
    times = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        conn.request("GET", "/api/desktop-info", headers=headers)
        reply = conn.getresponse()
        reply.read()
        times.append(time.perf_counter() - start)
        if reply.status != 200:
            raise SystemExit("desktop-info answered %d" % reply.status)
    times.sort()
    return times[int(len(times) * 0.99) - 1]


def main():
    exe, site = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp()
    try:
        config = os.path.join(work, "config")
        os.makedirs(config)
        with open(os.path.join(config, "lan-access.json"), "w") as f:
            json.dump({"enabled": True, "code": CODE, "port": 8796}, f)
        env = dict(os.environ, QUORVEL_SITE_DIR=site, QUORVEL_CONFIG_DIR=config)
        env.pop("QUORVEL_PARENT_PID", None)
        backend = subprocess.Popen([exe, "--backend", "0"], cwd=site, env=env, stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        try:
            local_port = int(backend.stdout.readline().strip().rsplit(":", 1)[1].rstrip("/"))
            local = http.client.HTTPConnection("127.0.0.1", local_port, timeout=10)
            local.request("GET", "/api/lan-access")
            lan_port = json.loads(local.getresponse().read())["port"]
            host = "%s:%d" % (HOST, lan_port)

            device = SourceConnection(HOST, lan_port, "192.168.77.9")
            body = json.dumps({"code": CODE})
            device.request("POST", "/api/lan-login", body=body,
                           headers={"Host": host, "Origin": "http://" + host, "Content-Type": "application/json"})
            login = device.getresponse()
            login.read()
            cookie = login.getheader("Set-Cookie").split(";", 1)[0]

            local_headers = {"Host": "127.0.0.1:%d" % local_port}
            p99(local, local_headers)  # warm up
            p99(device, {"Host": host, "Cookie": cookie})
            local_alone = p99(local, local_headers)
            lan = p99(device, {"Host": host, "Cookie": cookie})

            held = []
            for i in range(200):
                s = socket.socket()
                s.bind(("192.168.77.%d" % (20 + i // 16), 0))
                s.connect((HOST, lan_port))
                held.append(s)
            time.sleep(0.2)
            local_loaded = p99(local, local_headers)
            for s in held:
                s.close()
        finally:
            backend.kill()
            backend.wait()
    finally:
        shutil.rmtree(work, ignore_errors=True)

    lan_ratio = lan / local_alone
    held_ratio = local_loaded / local_alone
    print("desktop-info p99: local %.3f ms, second listener %.3f ms, ratio %.2f (target <= 1.3)"
          % (local_alone * 1e3, lan * 1e3, lan_ratio))
    print("local p99 with 200 idle connections on the second listener: %.3f ms, ratio %.2f (target <= 1.2)"
          % (local_loaded * 1e3, held_ratio))
    return 0 if lan_ratio <= 1.3 and held_ratio <= 1.2 else 1


if __name__ == "__main__":
    sys.exit(main())
