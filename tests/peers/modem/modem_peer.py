#!/usr/bin/env python3
"""A cellular modem's AT port for tests: a pty whose slave the test puts in
place of /dev/ttyUSBn (bind mount).

The peer keeps the master (and the slave open, so the line's settings last
between the tool's runs), answers commands from a reply table as a modem
does (CR LF around the information text, final OK), echoes commands until
ATE0 and records every command, one per line, in the log.

Reply table (JSON object, command -> reply):
  "text"              information text, then OK ("" gives just OK)
  {"error": "text"}   the text as final result (e.g. "+CME ERROR: 10")
  {"raw": "bytes"}    exactly these bytes (no final result unless given)
  {"chatter": "bytes", "every": s}
                      from then on these bytes every s seconds, for ever
                      (unsolicited result codes that never end)
Commands missing from the table get ERROR.

--raw puts the line in raw mode (the tool then sees CR LF); by default the
pty keeps its defaults (canonical, CR to LF), so the tool sees LF LF. The
line's own echo is off: it would send the peer's answers back to the peer
at a moment of the kernel's choosing, interleaved with the tool's next
command.
"""
import argparse
import json
import os
import select
import signal
import sys
import termios
import tty


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("--table", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--ready", required=True, help="file that receives the slave's path")
    p.add_argument("--raw", action="store_true")
    a = p.parse_args()

    with open(a.table) as f:
        table = json.load(f)
    master, slave = os.openpty()
    if a.raw:
        tty.setraw(slave)
    else:
        attrs = termios.tcgetattr(slave)
        attrs[3] &= ~(termios.ECHO | termios.ECHOE | termios.ECHOK | termios.ECHONL | termios.ECHOCTL)
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
    log = open(a.log, "ab", buffering=0)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    state = {"echo": True, "chatter": None, "every": None}

    def send(data: bytes) -> None:
        os.write(master, data)

    def answer(cmd: bytes) -> None:
        log.write(cmd + b"\n")
        if state["echo"]:
            send(cmd + b"\r")
        text = cmd.decode("latin-1")
        upper = text.upper()
        if upper in ("ATE0", "ATE1"):
            state["echo"] = upper == "ATE1"
            send(b"\r\nOK\r\n")
            return
        if text not in table:
            send(b"\r\nERROR\r\n")
            return
        r = table[text]
        if isinstance(r, str):
            send((b"\r\n" + r.encode("latin-1") + b"\r\n" if r else b"") + b"\r\nOK\r\n")
        elif "chatter" in r:
            state["chatter"] = r["chatter"].encode("latin-1")
            state["every"] = float(r["every"])
        elif "error" in r:
            send(b"\r\n" + r["error"].encode("latin-1") + b"\r\n")
        else:
            send(r["raw"].encode("latin-1"))

    with open(a.ready + ".tmp", "w") as f:
        f.write(os.ttyname(slave))
    os.rename(a.ready + ".tmp", a.ready)

    line = b""
    while True:
        ready, _, _ = select.select([master], [], [], state["every"])
        if not ready:
            send(state["chatter"])
            continue
        try:
            data = os.read(master, 4096)
        except OSError:
            continue
        for b in data:
            c = bytes([b])
            if c in (b"\r", b"\n"):
                if line:
                    answer(line)
                line = b""
            else:
                line += c


if __name__ == "__main__":
    main()
