// Cayenne LPP decoder: turns an uplink payload into the "object" member of
// the uplink document.
#pragma once

#include <cstddef>
#include <cstdint>

// Size of the output buffer the decoder writes into (terminator included).
constexpr size_t APP_CAYENNE_OBJ_SIZE = 4096;

// Writes the JSON object text for `payload` into `out` (APP_CAYENNE_OBJ_SIZE
// bytes) and returns its length. Unknown types and entries cut short skip
// their two header bytes; repeated types repeat their member.
extern "C" int appCayenneLppDecode(char *out, const uint8_t *payload, size_t length);
