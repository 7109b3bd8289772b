"""Reference for the backend benchmark: Python's ThreadingHTTPServer answering the identity JSON."""
import json
import socket
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BODY = json.dumps(json.loads(sys.argv[1]), ensure_ascii=False).encode("utf-8")


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive, like the service under test

    def setup(self):
        super().setup()
        # Headers and body go out in two writes; without this, delayed ACKs would stall each
        # reply by ~40 ms and make the reference look far slower than it is.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def do_GET(self):
        if self.path != "/api/desktop-info":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(BODY)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(BODY)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64


server = Server(("127.0.0.1", 0), Handler)
print(f"羽澄 http://127.0.0.1:{server.server_address[1]}/", flush=True)
server.serve_forever()
