"""Reference for the status benchmark: Python's ThreadingHTTPServer answering GET
/api/comfy-status with the same logic as the service, written as a good Python programmer
would: the process record, the recorded process's identity (command line, working folder,
start time), the engine's /system_stats over a kept-alive connection per thread, the port
probe when the engine did not answer, and ownership of the listening socket, asked of the
kernel (sock_diag over netlink, from the standard library's socket module: only listening
sockets come back, so a large socket table costs nothing) and matched in /proc/<pid>/fd.
Requests that arrive while a status read is under way share its answer, as the service's
shared reads do.

    reference_server.py CONFIG_DIR ENGINE_PORT
"""
import http.client
import json
import os
import socket
import struct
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


NETLINK_SOCK_DIAG = 4
SOCK_DIAG_BY_FAMILY = 20
NLMSG_DONE, NLMSG_ERROR = 3, 2
TCP_LISTEN = 10


def listening_inodes(port):
    """Inodes of the TCP sockets listening on `port`, from the kernel's socket diagnostics."""
    inodes = set()
    for family in (socket.AF_INET, socket.AF_INET6):
        with socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, NETLINK_SOCK_DIAG) as s:
            # inet_diag_req_v2: family, protocol, ext, pad, states, then an empty socket id.
            request = struct.pack("=BBBBI", family, socket.IPPROTO_TCP, 0, 0, 1 << TCP_LISTEN) + bytes(48)
            header = struct.pack("=IHHII", 16 + len(request), SOCK_DIAG_BY_FAMILY, 0x1 | 0x300, 1, 0)
            s.sendto(header + request, (0, 0))
            done = False
            while not done:
                data = s.recv(65536)
                at = 0
                while at + 16 <= len(data):
                    length, kind = struct.unpack_from("=IH", data, at)
                    if kind in (NLMSG_DONE, NLMSG_ERROR) or length < 16:
                        done = True
                        break
                    body = at + 16
                    sport = struct.unpack_from(">H", data, body + 4)[0]
                    inode = struct.unpack_from("=I", data, body + 4 + 48 + 12 + 4)[0]
                    if sport == port:
                        inodes.add(str(inode))
                    at += (length + 3) & ~3
    return inodes


def listens(pid):
    inodes = listening_inodes(ENGINE_PORT)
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


class SharedRead:
    """One status read at a time; requests arriving meanwhile take its answer."""

    def __init__(self):
        self.lock = threading.Lock()
        self.done = threading.Condition(self.lock)
        self.running = False
        self.round = 0
        self.answer = None

    def read(self):
        with self.lock:
            if self.running:
                waiting_for = self.round
                while self.running and self.round == waiting_for:
                    self.done.wait()
                return self.answer
            self.running = True
        answer = self.answer
        try:
            answer = status()
        finally:
            with self.lock:
                self.answer = answer
                self.running = False
                self.round += 1
                self.done.notify_all()
        return answer


shared = SharedRead()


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
        body = json.dumps({"status": shared.read()}, ensure_ascii=False).encode("utf-8")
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
