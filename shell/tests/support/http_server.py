#!/usr/bin/env python3
"""A loopback HTTP server for the tests: prints its port, serves a few fixed routes, and stops by itself
after a bounded time or when its standard input closes."""
import http.server
import json
import sys
import threading
import time
import urllib.parse


# Requests to /gate wait until /gate-state?open=1 opens it; /gate-state answers the keys that came.
GATE = threading.Event()
GATE_SEEN = []
GATE_LOCK = threading.Lock()
# Requests to /hold?key=K wait until /release?prefix=P lets go of the keys that start with P (those that come
# later too); /hold-state answers the keys that came, in order.
HELD_SEEN = []
RELEASED = []
HOLD = threading.Condition()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # The head and the body go out as separate writes; without this the body of a response on a reused
    # connection waits for the client's delayed acknowledgement.
    disable_nagle_algorithm = True

    def log_message(self, *args):
        pass

    def _send(self, status, body=b"", headers=()):
        self.send_response(status)
        for k, v in headers:
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _route(self):
        url = urllib.parse.urlsplit(self.path)
        q = dict(urllib.parse.parse_qsl(url.query))
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if url.path == "/echo":
            data = {"method": self.command, "path": self.path,
                    "headers": {k.lower(): v for k, v in self.headers.items()},
                    "body": body.decode("latin-1"), "port": self.server.server_address[1],
                    "connection": id(self.connection)}
            return self._send(200, json.dumps(data).encode(), [("Content-Type", "application/json"), ("X-Test", "yes")])
        if url.path == "/respond":
            # ?status=N&reason=TEXT&h=Name:Value (repeatable)&body=TEXT
            pairs = urllib.parse.parse_qsl(url.query)
            status = int(q.get("status", "200"))
            headers = [tuple(v.split(":", 1)) for k, v in pairs if k == "h"]
            self.send_response(status, q.get("reason"))
            for k, v in headers:
                self.send_header(k, v)
            payload = q.get("body", "").encode()
            if status not in (204, 304):
                self.send_header("Content-Length", str(len(payload)))
            self.end_headers()
            if self.command != "HEAD" and status not in (204, 304):
                self.wfile.write(payload)
            return
        if url.path == "/big":
            size = int(q.get("size", "0"))
            pattern = bytes(range(256))
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            sent = 0
            block = pattern * 4096
            while sent < size:
                n = min(len(block), size - sent)
                self.wfile.write(block[:n])
                sent += n
            return
        if url.path == "/redirect":
            return self._send(int(q.get("status", "302")), b"", [("Location", q.get("to", "/echo"))])
        if url.path == "/slow":
            time.sleep(int(q.get("ms", "2000")) / 1000)
            return self._send(200, b"late")
        if url.path == "/late-body":
            # The head at once (with an optional cookie), the body after ?ms= milliseconds.
            self.send_response(200)
            if "cookie" in q:
                self.send_header("Set-Cookie", q["cookie"] + "; Path=/")
            self.send_header("Content-Length", "4")
            self.end_headers()
            self.wfile.flush()
            time.sleep(int(q.get("ms", "1000")) / 1000)
            self.wfile.write(b"body")
            return
        if url.path == "/stream":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for _ in range(int(q.get("chunks", "50"))):
                piece = b"x" * 1024
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
                time.sleep(0.05)
            self.wfile.write(b"0\r\n\r\n")
            return
        if url.path == "/gate":
            with GATE_LOCK:
                GATE_SEEN.append(q.get("key", ""))
            GATE.wait(120)
            return self._send(200, q.get("key", "").encode())
        if url.path == "/gate-state":
            if q.get("open") == "1":
                GATE.set()
            with GATE_LOCK:
                seen = list(GATE_SEEN)
            return self._send(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])
        if url.path == "/hold":
            key = q.get("key", "")
            with HOLD:
                HELD_SEEN.append(key)
                HOLD.wait_for(lambda: any(key.startswith(p) for p in RELEASED), 300)
            return self._send(200, key.encode())
        if url.path == "/hold-state":
            with HOLD:
                seen = list(HELD_SEEN)
            return self._send(200, json.dumps(seen).encode(), [("Content-Type", "application/json")])
        if url.path == "/release":
            with HOLD:
                RELEASED.append(q.get("prefix", ""))
                HOLD.notify_all()
            return self._send(200, b"released")
        if url.path == "/set-cookie":
            cookies = [("Set-Cookie", f"{k}={v}; Path=/; Max-Age=3600") for k, v in q.items()]
            return self._send(200, b"ok", cookies)
        if url.path == "/cookies":
            return self._send(200, (self.headers.get("Cookie") or "").encode())
        return self._send(404, b"not found")

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = _route


class Server(http.server.ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        # A client that went away in the middle of a response (a cancelled body) is no fault of the server.
        if not isinstance(sys.exc_info()[1], ConnectionError):
            super().handle_error(request, client_address)


def main():
    server = Server(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    stop = threading.Event()

    def watch_stdin():
        sys.stdin.read()
        stop.set()

    threading.Thread(target=watch_stdin, daemon=True).start()
    stop.wait(float(sys.argv[1]) if len(sys.argv) > 1 else 300)
    server.shutdown()


if __name__ == "__main__":
    main()
