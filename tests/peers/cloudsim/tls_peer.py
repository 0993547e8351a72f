#!/usr/bin/python3
"""A TLS server for the cloud client's tests: requires a client certificate,
offers the cloud's ALPN entry and records, per handshake, the protocol
negotiated and the SNI host name as one JSON line.

Modes: "idle" (handshake, then read and discard until the client closes),
"silent" (accept TCP, never answer the handshake), "no-read" (handshake, then
never read again, so the client's sends back up), "mqtt" (a scripted MQTT
3.1.1 server for what a broker never does; see MqttSession).
"""
import argparse
import json
import socket
import ssl
import threading
import time


def encode_length(n):
    out = bytearray()
    while True:
        b = n % 128
        n //= 128
        out.append(b | (0x80 if n else 0))
        if not n:
            return bytes(out)


def publish_packet(topic, payload, qos=0, packet_id=1):
    topic = topic.encode()
    if isinstance(payload, str):
        payload = payload.encode()
    body = len(topic).to_bytes(2, "big") + topic
    if qos:
        body += packet_id.to_bytes(2, "big")
    body += payload
    return bytes([0x30 | (qos << 1)]) + encode_length(len(body)) + body


class MqttSession:
    """One client connection. The client steers the server by publishing
    JSON on the topic "ctl" (QoS 0):
      {"send": [{"topic", "payload", "qos"}]}   PUBLISH these now
      {"oversized": N, "then": {...}}          a PUBLISH with N payload bytes, then another
      {"split": {"topic", "payload", "cut", "pause_ms"}}  a PUBLISH in two writes
      {"before_suback": {"filter", "topic", "payload"}}   PUBLISH before that SUBACK
      {"suback_code": {"filter", "code"}}       granted code for that filter (also on later connections)
      {"pingresp": false}                       leave PINGREQs unanswered
      {"stale_puback": true}                    answer QoS 1 with a wrong packet id
      {"silent": true}                          answer nothing at all
      {"close": true}                           close the connection
    Every packet received is recorded as {"packet": NAME, ...}."""

    NAMES = {1: "CONNECT", 3: "PUBLISH", 8: "SUBSCRIBE", 10: "UNSUBSCRIBE", 12: "PINGREQ",
             14: "DISCONNECT", 4: "PUBACK"}

    def __init__(self, tls, record, args, settings):
        self.tls, self.record, self.args = tls, record, args
        settings["connections"] += 1
        self.first = settings["connections"] == 1
        self.before_suback = {}
        self.suback_code = settings.setdefault("suback_code", {})
        self.pingresp, self.stale_puback, self.silent = True, False, False
        self.buf = b""

    def read(self, n):
        while len(self.buf) < n:
            chunk = self.tls.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def packet(self):
        first = self.read(1)[0]
        n, mult = 0, 1
        while True:
            b = self.read(1)[0]
            n += (b & 0x7F) * mult
            mult *= 128
            if not b & 0x80:
                break
        return first, self.read(n)

    def send(self, data):
        if not self.silent:
            self.tls.sendall(data)

    def control(self, cmd):
        for p in cmd.get("send", []):
            self.send(publish_packet(p["topic"], p["payload"], p.get("qos", 0), p.get("id", 1)))
        if "oversized" in cmd:
            self.send(publish_packet("big", b"x" * cmd["oversized"]))
            t = cmd["then"]
            self.send(publish_packet(t["topic"], t["payload"]))
        if "split" in cmd:
            s = cmd["split"]
            data = publish_packet(s["topic"], s["payload"])
            self.send(data[:s["cut"]])
            time.sleep(s["pause_ms"] / 1000)
            self.send(data[s["cut"]:])
        if "before_suback" in cmd:
            self.before_suback[cmd["before_suback"]["filter"]] = cmd["before_suback"]
        if "suback_code" in cmd:
            self.suback_code[cmd["suback_code"]["filter"]] = cmd["suback_code"]["code"]
        self.pingresp = cmd.get("pingresp", self.pingresp)
        self.stale_puback = cmd.get("stale_puback", self.stale_puback)
        self.silent = cmd.get("silent", self.silent)
        return not cmd.get("close", False)

    def run(self):
        try:
            while True:
                first, body = self.packet()
                kind = first >> 4
                entry = {"packet": self.NAMES.get(kind, str(kind))}
                if kind == 1:
                    n = int.from_bytes(body[10:12], "big")
                    entry.update(keepalive=int.from_bytes(body[8:10], "big"), flags=body[7],
                                 client_id=body[12:12 + n].decode())
                    self.record(entry)
                    code = self.args.connack if self.first else 0
                    self.send(bytes([0x20, 2, 0, code]))
                elif kind == 3:
                    qos = (first >> 1) & 3
                    n = int.from_bytes(body[0:2], "big")
                    topic = body[2:2 + n].decode()
                    pos = 2 + n
                    pid = int.from_bytes(body[pos:pos + 2], "big") if qos else 0
                    payload = body[pos + (2 if qos else 0):]
                    entry.update(topic=topic, qos=qos, id=pid, payload=payload.decode("utf-8", "replace"))
                    self.record(entry)
                    if qos:
                        ack = pid ^ 0x5555 if self.stale_puback else pid
                        self.send(bytes([0x40, 2]) + ack.to_bytes(2, "big"))
                    if topic == "ctl" and not self.control(json.loads(payload)):
                        return
                elif kind == 8:
                    pid = int.from_bytes(body[0:2], "big")
                    pos, filters, granted = 2, [], bytearray()
                    while pos < len(body):
                        n = int.from_bytes(body[pos:pos + 2], "big")
                        f = body[pos + 2:pos + 2 + n].decode()
                        filters.append(f)
                        granted.append(self.suback_code.get(f, body[pos + 2 + n]))
                        pos += 3 + n
                    entry.update(id=pid, filters=filters)
                    self.record(entry)
                    for f in filters:
                        if f in self.before_suback:
                            p = self.before_suback.pop(f)
                            self.send(publish_packet(p["topic"], p["payload"]))
                    self.send(bytes([0x90, 2 + len(granted)]) + pid.to_bytes(2, "big") + bytes(granted))
                elif kind == 10:
                    pid = int.from_bytes(body[0:2], "big")
                    entry.update(id=pid)
                    self.record(entry)
                    self.send(bytes([0xB0, 2]) + pid.to_bytes(2, "big"))
                elif kind == 12:
                    self.record(entry)
                    if self.pingresp:
                        self.send(bytes([0xD0, 0]))
                else:
                    self.record(entry)
                    if kind == 14:
                        return
        except (EOFError, OSError):
            self.record({"packet": "closed"})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--mode", default="idle", choices=["idle", "silent", "no-read", "mqtt"])
    ap.add_argument("--connack", type=int, default=0,
                    help="CONNACK return code of the first connection (later ones: 0)")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    ctx.load_verify_locations(args.ca)
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.set_alpn_protocols(["x-amzn-mqtt-ca"])
    # The callback runs on the thread doing the handshake.
    sni = threading.local()

    def on_sni(_sock, name, _ctx):
        sni.name = name

    ctx.sni_callback = on_sni
    lock = threading.Lock()
    settings = {"connections": 0}

    def record(entry):
        with lock, open(args.record, "a") as f:
            f.write(json.dumps(entry) + "\n")

    def serve(conn):
        try:
            if args.mode == "silent":
                time.sleep(3600)
                return
            # Small receive buffer so that a peer that stops reading fills up quickly.
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sni.name = None
            tls = ctx.wrap_socket(conn, server_side=True)
            record({"alpn": tls.selected_alpn_protocol(), "sni": sni.name})
            if args.mode == "no-read":
                time.sleep(3600)
                return
            if args.mode == "mqtt":
                MqttSession(tls, record, args, settings).run()
                return
            while tls.recv(65536):
                pass
        except (OSError, ssl.SSLError) as e:
            record({"error": str(e)})
        finally:
            conn.close()

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(16)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


if __name__ == "__main__":
    main()
