#!/usr/bin/env python3
"""The radio module's MCU for tests, on standard input and output (run it
behind `socat pty,raw,echo=0,link=DIR/tty EXEC:"python3 mcu_peer.py ..."`).

It parses command frames (0x52, command, u16 LE length, data, CRC-16/XMODEM
LE), records every request in the log ("frame 52 01 06 00 .." or
"text at+version"), and answers:
  0x01 version text, 0x06 u32 timer, 0x07 state byte, 0x08 one byte;
  0x02 (boot: switches to the bootloader) and 0x05 silently;
  "at+version\\r\\n" only in bootloader mode (banner "Zuv Bootloader ...");
  "at+update\\r\\n" runs the real YMODEM receiver `rb --ymodem -U` in the
  receive directory, its data passed through; when rb succeeds the MCU runs
  its application again and reports the new version.
--broken makes every frame reply wrong in one way (crc, long: length field
above any reply, short: length field 4, beyond: bytes missing, silent).
--cancel-after N cancels the transfer like a receiver after N bytes.
"""
import argparse
import binascii
import os
import select
import signal
import struct
import subprocess
import sys

CAN = b"\x18"


def frame(cmd: int, data: bytes) -> bytes:
    head = bytes([0x52, cmd]) + struct.pack("<H", len(data) + 6) + data
    return head + struct.pack("<H", binascii.crc_hqx(head, 0))


class Mcu:
    def __init__(self, a):
        self.a = a
        self.boot = a.mode == "boot"
        self.version = a.version
        self.log = open(a.log, "a", buffering=1)

    def out(self, data: bytes) -> None:
        os.write(1, data)

    def reply(self, cmd: int, data: bytes) -> None:
        f = bytearray(frame(cmd, data))
        b = self.a.broken
        if b == "silent":
            return
        if b == "crc":
            f[-1] ^= 0xFF
        elif b == "long":
            f[2:4] = struct.pack("<H", 0x50)
        elif b == "short":
            f[2:4] = struct.pack("<H", 4)
        elif b == "beyond":
            f = f[:-2]
        self.out(bytes(f))

    def on_frame(self, f: bytes) -> None:
        ok = binascii.crc_hqx(f[:-2], 0) == struct.unpack("<H", f[-2:])[0]
        self.log.write(("frame " if ok else "badframe ") + f.hex(" ") + "\n")
        if not ok:
            return
        cmd = f[1]
        if cmd == 0x01:
            self.reply(cmd, self.version.encode())
        elif cmd == 0x02:
            self.boot = True
        elif cmd == 0x06:
            self.reply(cmd, struct.pack("<I", self.a.timer))
        elif cmd == 0x07:
            self.reply(cmd, bytes([self.a.state]))
        elif cmd == 0x08:
            self.reply(cmd, bytes([f[4] if len(f) > 6 else 0]))

    def on_text(self, line: bytes) -> None:
        self.log.write("text " + line.decode("latin-1").rstrip("\r\n") + "\n")
        if line == b"at+version\r\n" and self.boot:
            self.out(b"Zuv Bootloader V2.0\r\n")
        elif line == b"at+update\r\n" and self.boot:
            self.receive()

    def receive(self) -> None:
        """Runs rb with the line's data passed through (so it can be cut).

        rb starts 2 s late: the tool waits 1 s after at+update and discards
        what arrived, so a 'C' sent at once would be lost (rb repeats it only
        after several seconds)."""
        errlog = open(os.path.join(self.a.recv_dir, "rb.log"), "ab")
        rb = subprocess.Popen(["rb", "--ymodem", "-U", "--delay-startup", "2"], cwd=self.a.recv_dir,
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errlog)
        passed = 0
        cancelled = False
        while True:
            r, _, _ = select.select([0, rb.stdout], [], [])
            if rb.stdout in r:
                data = os.read(rb.stdout.fileno(), 4096)
                if not data:
                    break
                self.out(data)
            if 0 in r:
                data = os.read(0, 4096)
                if not data:
                    rb.kill()
                    break
                if self.a.cancel_after is not None and passed + len(data) >= self.a.cancel_after:
                    rb.kill()
                    self.out(CAN * 5)
                    cancelled = True
                    break
                passed += len(data)
                try:
                    rb.stdin.write(data)
                    rb.stdin.flush()
                except BrokenPipeError:
                    pass
        code = rb.wait()
        self.log.write("rb %s\n" % ("cancelled" if cancelled else "exit %d" % code))
        if code == 0 and not cancelled:
            self.boot = False
            self.version = self.a.new_version

    def run(self) -> None:
        buf = b""
        while True:
            data = os.read(0, 4096)
            if not data:
                return
            buf += data
            while buf:
                if buf[0] == 0x52:
                    if len(buf) < 4:
                        break
                    n = buf[2] | (buf[3] << 8)
                    if n < 6 or n > 64:
                        self.log.write("junk %02x\n" % buf[0])
                        buf = buf[1:]
                        continue
                    if len(buf) < n:
                        break
                    f, buf = buf[:n], buf[n:]
                    self.on_frame(f)
                elif buf.startswith(b"at+") or b"at+".startswith(buf[:3]):
                    if b"\n" not in buf:
                        break
                    line, buf = buf[: buf.index(b"\n") + 1], buf[buf.index(b"\n") + 1:]
                    self.on_text(line)
                else:
                    self.log.write("junk %02x\n" % buf[0])
                    buf = buf[1:]


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--log", required=True)
    p.add_argument("--mode", choices=["app", "boot"], default="app")
    p.add_argument("--version", default="2.1.0007")
    p.add_argument("--new-version", default="2.2.0001")
    p.add_argument("--timer", type=int, default=305419896)
    p.add_argument("--state", type=int, default=3)
    p.add_argument("--broken", choices=["crc", "long", "short", "beyond", "silent"])
    p.add_argument("--recv-dir", default=".")
    p.add_argument("--cancel-after", type=int)
    a = p.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    Mcu(a).run()


if __name__ == "__main__":
    main()
