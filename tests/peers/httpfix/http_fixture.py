#!/usr/bin/env python3
"""HTTP fixture on loopback: the gateway API, upload URLs and downloads.

  POST <anything but /put/ and /files/>  gateway API: answers the configured
                                         reply, by default
                                         {"status":0,"url":"http://HOST/put/N"}
  PUT /put/...                           upload URL: stores the body
  GET /files/NAME                        serves DIR/files/NAME

Every request is recorded, once its body is read, as one JSON line in
DIR/requests.jsonl: {"n", "method", "path", "headers" (lower-case names),
"body"} where "body" names the file DIR/body.N holding the raw body.
DIR/config.json, read at every request, steers the answers:
  {"api": {"http": 200, "reply": <JSON value or text>},
   "put": {"http": 200, "hang": seconds}}
"""
import argparse
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

lock = threading.Lock()
counter = [0]


def config(d):
    try:
        with open(os.path.join(d, "config.json")) as f:
            return json.load(f)
    except (OSError, ValueError):
        return {}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def record(self, body):
        d = self.server.dir
        with lock:
            counter[0] += 1
            n = counter[0]
            name = "body.%d" % n
            with open(os.path.join(d, name), "wb") as f:
                f.write(body)
            entry = {"n": n, "method": self.command, "path": self.path,
                     "headers": {k.lower(): v for k, v in self.headers.items()},
                     "body": name}
            with open(os.path.join(d, "requests.jsonl"), "a") as f:
                f.write(json.dumps(entry) + "\n")
        return n

    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            data = b""
            while True:
                size = int(self.rfile.readline().strip().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    return data
                data += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        return self.rfile.read(length) if length else b""

    def answer(self, code, payload, ctype="application/json"):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(payload)))
        self.end_headers()
        self.wfile.write(payload)

    def do_POST(self):
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        n = self.record(self.body())
        api = config(self.server.dir).get("api", {})
        reply = api.get("reply", {"status": 0,
                                  "url": "http://%s:%d/put/%d" % (self.server.server_address[0],
                                                                  self.server.server_address[1], n)})
        text = reply if isinstance(reply, str) else json.dumps(reply)
        self.answer(api.get("http", 200), text.encode())

    def do_PUT(self):
        if self.headers.get("Expect", "").lower() == "100-continue":
            self.send_response_only(100)
            self.end_headers()
        self.record(self.body())
        put = config(self.server.dir).get("put", {})
        hang = float(put.get("hang", 0))
        if hang:
            time.sleep(min(hang, 60))
        self.answer(put.get("http", 200), b"")

    def do_GET(self):
        self.record(b"")
        if self.path.startswith("/files/"):
            name = os.path.basename(self.path[len("/files/"):])
            try:
                with open(os.path.join(self.server.dir, "files", name), "rb") as f:
                    data = f.read()
                return self.answer(200, data, "application/octet-stream")
            except OSError:
                pass
        self.answer(404, b"")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dir", required=True)
    a = ap.parse_args()
    os.makedirs(os.path.join(a.dir, "files"), exist_ok=True)
    server = ThreadingHTTPServer(("127.0.0.1", a.port), Handler)
    server.daemon_threads = True
    server.dir = a.dir
    server.serve_forever()


if __name__ == "__main__":
    main()
