"""Reference for the status benchmark: Python's ThreadingHTTPServer answering GET
/api/comfy-status with the same checks as the service: the process record, the recorded
process's identity (command line, working folder, start time), the engine's
/system_stats over a kept-alive connection per thread, the port probe when the engine did
not answer, and ownership of the listening socket (from /proc/net and /proc/<pid>/fd).

    reference_server.py CONFIG_DIR ENGINE_PORT
"""
import http.client
import json
import os
import socket
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONFIG_DIR, ENGINE_PORT = sys.argv[1], int(sys.argv[2])
local = threading.local()


def read_record():
    try:
        with open(os.path.join(CONFIG_DIR, "comfy-process.json"), encoding="utf-8") as f:
            value = json.load(f)
        return value if isinstance(value, dict) else {}
    except (OSError, ValueError):
        return {}


def start_time(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    with open("/proc/stat") as f:
        boot = next(int(line.split()[1]) for line in f if line.startswith("btime"))
    return boot + int(fields[19]) / os.sysconf("SC_CLK_TCK")


def identity(record):
    pid = record.get("pid")
    if not isinstance(pid, int) or pid <= 0:
        return None
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().decode("utf-8", "replace").split("\0")[:-1]
        cwd = os.readlink(f"/proc/{pid}/cwd")
        script = next((a for a in args[1:] if os.path.basename(a).lower() == "main.py"), None)
        engine = os.path.realpath(record.get("comfy_dir", ""))
        if not script or os.path.realpath(os.path.join(cwd, script)) != os.path.join(engine, "main.py"):
            return None
        port = "8188"
        for i, a in enumerate(args):
            if a == "--port" and i + 1 < len(args):
                port = args[i + 1]
                break
        if int(port) != ENGINE_PORT or abs(start_time(pid) - float(record.get("created", 0))) > 0.05:
            return None
        return pid
    except (OSError, ValueError, StopIteration):
        return None


def listens(pid):
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                next(f)
                for line in f:
                    fields = line.split()
                    if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == ENGINE_PORT:
                        inodes.add(fields[9])
        except OSError:
            pass
    if not inodes:
        return False
    folder = f"/proc/{pid}/fd"
    try:
        for name in os.listdir(folder):
            try:
                target = os.readlink(os.path.join(folder, name))
            except OSError:
                continue
            if target.startswith("socket:[") and target[8:-1] in inodes:
                return True
    except OSError:
        pass
    return False


def system_stats():
    connection = getattr(local, "engine", None)
    for attempt in range(2):
        if connection is None:
            connection = http.client.HTTPConnection("127.0.0.1", ENGINE_PORT, timeout=2)
        try:
            connection.request("GET", "/system_stats")
            reply = connection.getresponse()
            body = reply.read()
            local.engine = connection
            stats = json.loads(body)
            return stats if isinstance(stats, dict) and isinstance(stats.get("system"), dict) and \
                isinstance(stats.get("devices"), list) else None
        except (OSError, ValueError, http.client.HTTPException):
            connection.close()
            connection = local.engine = None
    return None


def port_occupied():
    try:
        socket.create_connection(("127.0.0.1", ENGINE_PORT), timeout=0.3).close()
        return True
    except OSError:
        return False


def status():
    record = read_record()
    pid = identity(record)
    stats = system_stats()
    online = stats is not None
    occupied = online or port_occupied()
    if online and pid and not listens(pid):
        pid = None
    if online:
        state = "running"
    elif pid:
        state = "unresponsive"
    elif occupied:
        state = "port_conflict"
    else:
        state = "stopped"
    version = stats["system"].get("comfyui_version", "") if online else ""
    return {"state": state, "online": online, "owned": bool(pid and record.get("owned")), "pid": pid,
            "comfy_version": version}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def do_GET(self):
        if self.path != "/api/comfy-status":
            self.send_error(404)
            return
        body = json.dumps({"status": status()}, ensure_ascii=False).encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


server = Server(("127.0.0.1", 0), Handler)
print(f"reference http://127.0.0.1:{server.server_address[1]}/", flush=True)
server.serve_forever()
