#!/usr/bin/python3
"""The gateway-backend end of the protobuf payloads, for tests.

    gwbackend-peer decode MESSAGE   binary on stdin  -> JSON on stdout
    gwbackend-peer encode MESSAGE   JSON on stdin    -> binary on stdout

MESSAGE: UplinkFrame, GatewayStats, DownlinkTxAck or DownlinkFrame. JSON
uses the field names of the wire description; bytes are base64, 64-bit
integers are texts. Exit status 1 when the input does not parse.
"""
import sys

from google.protobuf import json_format

import backend_msgs_pb2 as msgs


def main(argv):
    if len(argv) != 3 or argv[1] not in ("decode", "encode") or not hasattr(msgs, argv[2]):
        sys.stderr.write(__doc__)
        return 2
    cls = getattr(msgs, argv[2])
    data = sys.stdin.buffer.read()
    try:
        if argv[1] == "decode":
            msg = cls()
            msg.ParseFromString(data)
            sys.stdout.write(json_format.MessageToJson(msg, preserving_proto_field_name=True, indent=None))
        else:
            msg = json_format.Parse(data.decode(), cls())
            sys.stdout.buffer.write(msg.SerializeToString())
    except Exception as e:  # noqa: BLE001 - any parse failure is the answer
        sys.stderr.write("%s\n" % e)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
