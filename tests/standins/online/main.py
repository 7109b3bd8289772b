#!/usr/bin/env python3
"""Quorvel stand-in for online services: a loopback HTTPS server of files.

It serves the files of a folder with byte ranges, and misbehaves on request so that one
server can answer a whole table of test cases. It is a test and benchmark aid.

Run it with Debian's interpreter (standard library only):

    /usr/bin/python3 main.py --port P --cert server.pem --key server.key --root DIR
        [--host 127.0.0.1] [--log FILE] [--generate NAME=SIZE ...] [--fault PATH=QUERY ...]

--port 0 picks a free port. The first line on standard output is "listening on PORT".
Without --cert and --key it serves plain HTTP. --generate writes NAME under the root with
SIZE bytes (suffixes K, M, G) of a fixed pseudo-random pattern unless a file of that size
is already there; the bytes at offset i of every generated file are the same. A folder
holding an index.html answers that page as text/html, so a package index (PEP 503) is just
static files under the root.

Faults are chosen per request by query parameters (several may be combined):

    status=N        answer N (403, 404, 410, 416, ...) with a short text body
    redirect=N      answer 302 to the same address with redirect=N-1 (0: serve the file)
    to=URL          answer a redirect to URL (code= picks 301, 302, 303, 307 or 308)
    code=N          the redirect status for to= and redirect= (default 302)
    norange=1       ignore Range headers (always the whole file, 200)
    total=N         claim N as the file's total size (Content-Range, or Content-Length of a 200)
    html=1          answer 200 with an HTML page instead of the file
    drop=N          close the connection after N body bytes
    stall=S         after stall_at=N body bytes (default 0) send nothing for S seconds, or
                    until the client closes the connection
    drip=B          send B bytes a second
    extra=N         send N bytes more than Content-Length says
    times=K         the faults above apply to the first K requests of this path and query
                    only (later ones are served plainly); the count is kept per address

--fault PATH=QUERY gives every request to PATH the faults of QUERY (as if its query string
held them, before its own parameters), for clients that choose their own addresses.

GET /__log answers the request log as JSON (a list of {method, path, query, headers,
status, sent}); GET /__log?clear=1 empties it. With --log every entry is also appended to
FILE as a JSON line. An entry is made when its request ends; GET /__log?started=1 answers how
many requests of each path have begun so far ({path: count}), stalled ones included.
"""

import argparse
import json
import os
import select
import socket
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CHUNK = 1 << 20  # large writes keep the server from being the slow side
PATTERN_BLOCK = 1 << 20
FAULTS = ("status", "redirect", "to", "norange", "total", "html", "drop", "stall", "drip", "extra")


def parse_size(text):
    units = {"K": 1 << 10, "M": 1 << 20, "G": 1 << 30}
    if text and text[-1].upper() in units:
        return int(text[:-1]) * units[text[-1].upper()]
    return int(text)


def pattern_block():
    # A fixed pseudo-random block (a simple linear congruential sequence), repeated.
    out = bytearray(PATTERN_BLOCK)
    x = 0x2545F491
    for i in range(0, PATTERN_BLOCK, 4):
        x = (x * 1103515245 + 12345) & 0xFFFFFFFF
        out[i:i + 4] = x.to_bytes(4, "little")
    return bytes(out)


def generate(root, spec):
    name, _, size_text = spec.partition("=")
    size = parse_size(size_text)
    path = os.path.join(root, name)
    if os.path.exists(path) and os.path.getsize(path) == size:
        return
    os.makedirs(os.path.dirname(path) or root, exist_ok=True)
    block = pattern_block()
    with open(path + ".part", "wb") as f:
        left = size
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
    os.replace(path + ".part", path)


class State:
    def __init__(self, root, log_file, path_faults=None):
        self.root = os.path.realpath(root)
        self.path_faults = path_faults or {}
        self.log_file = log_file
        self.lock = threading.Lock()
        self.log = []
        self.counts = {}
        self.started = {}

    def record(self, entry):
        with self.lock:
            self.log.append(entry)
            if self.log_file:
                with open(self.log_file, "a", encoding="utf-8") as f:
                    f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def count(self, key):
        with self.lock:
            self.counts[key] = self.counts.get(key, 0) + 1
            return self.counts[key]


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "QuorvelOnlineStandin/1"

    def log_message(self, format, *args):  # quiet: the request log says what happened
        pass

    def do_HEAD(self):
        self.handle_request(head=True)

    def do_GET(self):
        self.handle_request(head=False)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length:
            self.rfile.read(length)
        self.handle_request(head=False)

    # --- answers -------------------------------------------------------------------------

    def simple(self, status, body, content_type="text/plain; charset=utf-8", extra=()):
        data = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if not self.head:
            self.wfile.write(data)
        self.sent = len(data)
        self.status = status

    def handle_request(self, head):
        self.head = head
        self.sent = 0
        self.status = 0
        state = self.server.state
        url = urllib.parse.urlsplit(self.path)
        query = dict(state.path_faults.get(url.path, {}))
        query.update(urllib.parse.parse_qsl(url.query, keep_blank_values=True))
        try:
            if url.path == "/__log":
                if "clear" in query:
                    with state.lock:
                        state.log.clear()
                        state.counts.clear()
                        state.started.clear()
                if "started" in query:
                    with state.lock:
                        body = json.dumps(state.started, ensure_ascii=False)
                    self.simple(200, body, "application/json")
                    return
                with state.lock:
                    body = json.dumps(state.log, ensure_ascii=False)
                self.simple(200, body, "application/json")
                return
            with state.lock:
                state.started[url.path] = state.started.get(url.path, 0) + 1
            faults = query
            if "times" in query:
                key = url.path + "?" + url.query
                if state.count(key) > int(query["times"]):
                    faults = {}
            self.answer(url, query, faults)
        except (ConnectionError, ssl.SSLError, socket.timeout, OSError):
            self.close_connection = True
        finally:
            if url.path != "/__log":
                state.record({
                    "method": self.command,
                    "path": url.path,
                    "query": url.query,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "status": self.status,
                    "sent": self.sent,
                })

    def answer(self, url, query, faults):
        code = int(query.get("code", "302"))
        if "to" in faults:
            self.simple(code, "", extra=[("Location", faults["to"])])
            return
        if "redirect" in faults and int(faults["redirect"]) > 0:
            rest = dict(query)
            rest["redirect"] = str(int(faults["redirect"]) - 1)
            self.simple(code, "", extra=[("Location", url.path + "?" + urllib.parse.urlencode(rest))])
            return
        if "status" in faults:
            self.simple(int(faults["status"]), "refused by the stand-in\n")
            return
        if "html" in faults:
            self.simple(200, "<!doctype html><title>Sign in</title><p>Please sign in.</p>\n",
                        "text/html; charset=utf-8")
            return
        path = os.path.realpath(os.path.join(self.server.state.root, urllib.parse.unquote(url.path).lstrip("/")))
        content_type = "application/octet-stream"
        # A folder with an index.html is a page (a PEP 503 package index is such static files).
        if os.path.isdir(path) and os.path.isfile(os.path.join(path, "index.html")):
            path = os.path.join(path, "index.html")
            content_type = "text/html; charset=utf-8"
        if not path.startswith(self.server.state.root + os.sep) or not os.path.isfile(path):
            self.simple(404, "not found\n")
            return
        size = os.path.getsize(path)
        first, last = 0, size - 1
        status = 200
        range_header = self.headers.get("Range")
        if range_header and "norange" not in faults:
            spec = range_header.strip()
            if not spec.startswith("bytes=") or "," in spec:
                self.simple(416, "bad range\n", extra=[("Content-Range", f"bytes */{size}")])
                return
            a, _, b = spec[6:].partition("-")
            if a == "":
                first = max(0, size - int(b))
            else:
                first = int(a)
                last = min(size - 1, int(b)) if b else size - 1
            if first >= size or first > last:
                self.simple(416, "range not satisfiable\n", extra=[("Content-Range", f"bytes */{size}")])
                return
            status = 206
        length = last - first + 1
        claimed = int(faults["total"]) if "total" in faults else size
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Accept-Ranges", "bytes")
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{claimed}")
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Content-Length", str(claimed if "total" in faults else length))
        self.end_headers()
        self.wfile.flush()
        self.status = status
        if self.head:
            return
        self.send_file(path, first, length, faults)

    def send_file(self, path, offset, length, faults):
        drop = int(faults["drop"]) if "drop" in faults else None
        stall = float(faults["stall"]) if "stall" in faults else None
        stall_at = int(faults.get("stall_at", "0"))
        drip = int(faults["drip"]) if "drip" in faults else None
        extra = int(faults.get("extra", "0"))
        limit = length if drop is None else min(length, drop)
        sock = self.connection
        plain = not isinstance(sock, ssl.SSLSocket)
        with open(path, "rb") as f:
            if plain and drop is None and stall is None and drip is None:
                self.sent = sock.sendfile(f, offset, length)
            else:
                buffer = bytearray(CHUNK)
                view = memoryview(buffer)
                position = 0
                stalled = False
                while position < limit:
                    if stall is not None and not stalled and position >= stall_at:
                        stalled = True
                        # A client sends nothing while it waits for the body: the socket
                        # becomes readable when it gives up and closes.
                        if select.select([sock], [], [], stall)[0]:
                            raise ConnectionError("the client left during the stall")
                    step = CHUNK
                    if drip is not None:
                        step = max(1, drip // 10)
                    if stall is not None and not stalled:
                        step = min(step, stall_at - position)
                    step = min(step, limit - position)
                    n = os.preadv(f.fileno(), [view[:step]], offset + position)
                    if n <= 0:
                        break
                    sock.sendall(view[:n])
                    position += n
                    self.sent = position
                    if drip is not None:
                        time.sleep(0.1)
        if drop is not None and drop < length:
            self.close_connection = True
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        if extra:
            sock.sendall(b"X" * extra)
            self.sent += extra
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--cert")
    parser.add_argument("--key")
    parser.add_argument("--root", required=True)
    parser.add_argument("--log")
    parser.add_argument("--generate", action="append", default=[], metavar="NAME=SIZE")
    parser.add_argument("--fault", action="append", default=[], metavar="PATH=QUERY")
    args = parser.parse_args()
    os.makedirs(args.root, exist_ok=True)
    for spec in args.generate:
        generate(args.root, spec)
    server = Server((args.host, args.port), Handler)
    path_faults = {}
    for spec in args.fault:
        path, _, query = spec.partition("=")
        path_faults[path] = dict(urllib.parse.parse_qsl(query, keep_blank_values=True))
    server.state = State(args.root, args.log, path_faults)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        # The handshake happens in the request's own thread, at its first read.
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=False)
    print(f"listening on {server.server_address[1]}", flush=True)
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
