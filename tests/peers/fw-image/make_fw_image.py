#!/usr/bin/env python3
"""Writes a firmware upgrade image: a 1024-byte header and a body.

The CRCs are computed here with Python's own CRC-16/XMODEM (binascii.crc_hqx
with 0), independent of the program under test. Options break the image in
the ways the checker must notice.
"""
import argparse
import binascii
import struct


def field(text: bytes, width: int) -> bytes:
    return text[:width].ljust(width, b"\0")


def main() -> None:
    p = argparse.ArgumentParser()
    p.add_argument("out")
    p.add_argument("--body-size", type=int, default=3000)
    p.add_argument("--devcore", default="GWX-CORE")
    p.add_argument("--version", default="V1.2.3")
    p.add_argument("--fill-texts", action="store_true",
                   help="texts fill their 224-byte fields without a NUL")
    p.add_argument("--hdrsize", type=int, default=1024)
    p.add_argument("--header-crc-xor", type=lambda v: int(v, 0), default=0,
                   help="flip these bits of the stored header CRC")
    p.add_argument("--body-crc-xor", type=lambda v: int(v, 0), default=0,
                   help="flip these bits of the stored body CRC")
    p.add_argument("--truncate", type=int, default=None,
                   help="cut the file to this many bytes")
    p.add_argument("--crc-of-present", action="store_true",
                   help="store the CRC of the body bytes that survive the cut")
    a = p.parse_args()

    body = bytes((i * 7 + (i >> 8)) & 0xFF for i in range(a.body_size))
    devcore = a.devcore.encode()
    version = a.version.encode()
    if a.fill_texts:
        devcore = (b"D" * 223) + b"Z" + b"overflow"
        version = (b"V" * 223) + b"Y" + b"overflow"
    h = bytearray(1024)
    h[0:4] = b"HDR0"
    h[8:16] = b"\x11" * 8
    h[16:240] = field(devcore, 224)
    struct.pack_into(">I", h, 240, len(body))
    present = body
    if a.crc_of_present and a.truncate is not None:
        present = body[: max(0, a.truncate - 1024)]
    body_crc = binascii.crc_hqx(present, 0) ^ a.body_crc_xor
    struct.pack_into(">I", h, 244, body_crc)
    h[252:476] = field(version, 224)
    struct.pack_into("<i", h, 476, a.hdrsize)
    h[480:1024] = bytes((i * 13) & 0xFF for i in range(544))
    hdr_crc = binascii.crc_hqx(bytes(h[8:]), 0) ^ a.header_crc_xor
    struct.pack_into(">I", h, 4, hdr_crc)
    data = bytes(h) + body
    if a.truncate is not None:
        data = data[: a.truncate]
    with open(a.out, "wb") as f:
        f.write(data)
    # The stored values and what the checker must compute, for its messages.
    print("%08x %08x %08x %08x" % (hdr_crc, hdr_crc ^ a.header_crc_xor,
                                   body_crc, body_crc ^ a.body_crc_xor))


if __name__ == "__main__":
    main()
