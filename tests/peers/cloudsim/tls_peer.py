#!/usr/bin/python3
"""A TLS server for the cloud client's tests: requires a client certificate,
offers the cloud's ALPN entry and records, per handshake, the protocol
negotiated and the SNI host name as one JSON line.

Modes: "idle" (handshake, then read and discard until the client closes),
"silent" (accept TCP, never answer the handshake), "no-read" (handshake, then
never read again, so the client's sends back up).
"""
import argparse
import json
import socket
import ssl
import threading
import time


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--record", required=True)
    ap.add_argument("--mode", default="idle", choices=["idle", "silent", "no-read"])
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
