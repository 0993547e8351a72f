// The "rxpk" elements of a PUSH_DATA's JSON text as nsRxPacket records.
//
// Forwarders write plain JSON: a small scanner reads that without building
// a document. Whatever it does not take whole (escapes, text outside
// printable ASCII, duplicate or null members, values of another type,
// numbers beyond 18 digits or not finite, deep nesting, a "stat" member,
// anything not strict JSON) it leaves to the full JSON parser, which decides
// as it always did; both read an element by the same rules.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "gwbridge.h"
#include "nsrecords.h"

struct json_object;

// Plausible radio values of an uplink, in any format; anything else is a
// broken gateway (and would overflow the integer conversions downstream).
constexpr double GW_RSSI_MIN = -300, GW_RSSI_MAX = 100;
constexpr double GW_SNR_MIN = -100, GW_SNR_MAX = 100;

// Elements of one datagram the scanner keeps; more go to the full parser.
constexpr unsigned GW_RXPK_SCAN_MAX = 8;

// The scanner's result and workspace: the text of every member it reads is
// copied out, NUL-terminated, into text.
struct gwRxpkScan {
    unsigned n;                          // usable elements in pkt, in order
    nsRxPacket pkt[GW_RXPK_SCAN_MAX];    // gateway EUI left zero
    char text[2 * GW_FRAME_MAX];
};

// true: the text is one JSON object that the full parser takes too, without
// "stat", and s holds its usable rxpk elements (skipped ones logged as the
// full parser's reader logs them). false: nothing was read or logged; the
// full parser is to decide.
bool gwRxpkScanText(const char *text, size_t len, gwRxpkScan *s);
// One rxpk element of a document that the full parser built; false when the
// element is to be skipped (logged).
bool gwRxpkFromJson(json_object *e, nsRxPacket *p);
