"""A stand-in for the dashboard service on 127.0.0.1, for the tests and the demo.

It records every request (path and JSON body, keys in the order sent) and answers each path
with a configurable status and body; it can also be told to stall past a client's time-out, to
trickle its reply a byte at a time, to close the connection without answering, to redirect
elsewhere or to send bytes that are no proper HTTP reply.

    python tools/dashboard_standin.py [--port N]   # serves until interrupted, logs each request
"""
from __future__ import annotations

import argparse
import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

DEFAULT_ANSWERS = {
    "/api/test-token": (200, {"uuid": "standin-dashboard"}),
    "/api/submit": (200, {}),
    "/api/sync/project": (200, {"projects": []}),
    "/api/sync/snapshot": (200, {"snapshots": []}),
    "/api/telemetry": (200, {}),
}


class Standin:
    def __init__(self, port: int = 0, verbose: bool = False):
        self.requests: list[tuple[str, object]] = []
        self.answers = dict(DEFAULT_ANSWERS)
        self.stalls: dict[str, float] = {}
        self.drops: set[str] = set()
        self.redirects: dict[str, tuple[int, str]] = {}
        self.raw_replies: dict[str, bytes] = {}
        self.trickles: dict[str, float] = {}
        self.verbose = verbose
        self._lock = threading.Lock()
        self._arrived = threading.Condition(self._lock)
        self.server = ThreadingHTTPServer(("127.0.0.1", port), self._handler())
        self.server.daemon_threads = True
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    @property
    def url(self) -> str:
        host, port = self.server.server_address[:2]
        return f"http://{host}:{port}"

    def start(self) -> "Standin":
        self._thread.start()
        return self

    def stop(self) -> None:
        self.server.shutdown()
        self.server.server_close()

    def answer(self, path: str, status: int = 200, body: object = None, raw: bytes | None = None) -> None:
        """Answer `path` with `status` and `body` as JSON (or the bytes `raw` as they are)."""
        self.answers[path] = (status, raw if raw is not None else body)

    def stall(self, path: str, seconds: float) -> None:
        self.stalls[path] = seconds

    def drop(self, path: str) -> None:
        """Close the connection of requests to `path` without answering."""
        self.drops.add(path)

    def redirect(self, path: str, location: str, status: int = 307) -> None:
        """Answer `path` with a redirect of `status` to `location`."""
        self.redirects[path] = (status, location)

    def send_raw(self, path: str, data: bytes) -> None:
        """Write `data` as the whole reply to `path` (status line included), then close."""
        self.raw_replies[path] = data

    def trickle(self, path: str, interval: float, at_once: int = 0) -> None:
        """Send the reply to `path` one byte every `interval` seconds, each within any read time-out,
        after its first `at_once` bytes (counted from the end when negative, as a slice) sent at once."""
        self.trickles[path] = (interval, at_once)

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
        self.answers = dict(DEFAULT_ANSWERS)
        self.stalls.clear()
        self.drops.clear()
        self.redirects.clear()
        self.raw_replies.clear()
        self.trickles.clear()

    def paths(self) -> list[str]:
        with self._lock:
            return [path for path, _ in self.requests]

    def bodies(self, path: str) -> list:
        with self._lock:
            return [body for p, body in self.requests if p == path]

    def wait_for(self, path: str, count: int = 1, timeout: float = 10.0) -> list:
        """The bodies sent to `path` once `count` have arrived (fewer when `timeout` passes)."""
        deadline = time.monotonic() + timeout
        with self._arrived:
            while sum(p == path for p, _ in self.requests) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._arrived.wait(left)
            return [body for p, body in self.requests if p == path]

    def _handler(self):
        standin = self

        class Handler(BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                data = self.rfile.read(length)
                try:
                    body = json.loads(data) if data else None
                except ValueError:
                    body = data
                path = self.path.split("?", 1)[0]
                with standin._arrived:
                    standin.requests.append((path, body))
                    standin._arrived.notify_all()
                if standin.verbose:
                    print(f"standin: POST {path} {json.dumps(body)[:200]}", flush=True)
                if path in standin.stalls:
                    time.sleep(standin.stalls[path])
                if path in standin.drops:
                    self.close_connection = True
                    self.connection.shutdown(2)
                    return
                if path in standin.raw_replies:
                    self.close_connection = True
                    self.wfile.write(standin.raw_replies[path])
                    return
                status, answer = standin.answers.get(path, (404, {"error": "unknown path"}))
                location = None
                if path in standin.redirects:
                    status, location = standin.redirects[path]
                    answer = {}
                payload = answer if isinstance(answer, bytes) else json.dumps(answer).encode()
                if path in standin.trickles:
                    interval, at_once = standin.trickles[path]
                    self.close_connection = True
                    reply = (f"HTTP/1.1 {status} OK\r\nContent-Type: application/json\r\n"
                             f"Content-Length: {len(payload)}\r\n\r\n").encode() + payload
                    start = len(reply[:at_once])
                    try:
                        self.wfile.write(reply[:start])
                        for i in range(start, len(reply)):
                            self.wfile.write(reply[i:i + 1])
                            self.wfile.flush()
                            time.sleep(interval)
                    except OSError:
                        pass  # the client gave up
                    return
                try:
                    self.send_response(status)
                    if location is not None:
                        self.send_header("Location", location)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(payload)))
                    self.end_headers()
                    self.wfile.write(payload)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up waiting (a stalled answer)

            def log_message(self, *args):
                pass

        return Handler


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--port", type=int, default=0)
    port = parser.parse_args().port
    standin = Standin(port, verbose=True).start()
    print(f"dashboard stand-in at {standin.url}", flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        standin.stop()


if __name__ == "__main__":
    main()
