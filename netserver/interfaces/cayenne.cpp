/*
 * Decodes a Cayenne LPP byte payload into the text of one JSON object. appCayenneLppDecode walks
 * entries made of two header bytes plus data. lppDataSize gives the number of data bytes for each
 * type byte, and lppMember formats those bytes as one "name":value member. Members are copied into
 * the caller's buffer until one would not fit, and the trailing comma then becomes the closing
 * brace.
 */
#include "cayenne.h"

#include <cstdio>
#include <cstring>

namespace {

enum : uint8_t {
    LPP_ANALOG_IN = 2,
    LPP_ANALOG_OUT = 3,
    LPP_ILLUMINANCE = 101,
    LPP_PRESENCE = 102,
    LPP_TEMPERATURE = 103,
    LPP_HUMIDITY = 104,
    LPP_ACCELEROMETER = 113,
    LPP_BAROMETER = 115,
    LPP_GYROMETER = 134,
    LPP_GPS = 136,
};

// Data bytes of a known type, 0 for an unknown one.
size_t lppDataSize(uint8_t type)
{
    switch (type) {
    case LPP_PRESENCE:
    case LPP_HUMIDITY:
        return 1;
    case LPP_ANALOG_IN:
    case LPP_ANALOG_OUT:
    case LPP_ILLUMINANCE:
    case LPP_TEMPERATURE:
    case LPP_BAROMETER:
        return 2;
    case LPP_ACCELEROMETER:
    case LPP_GYROMETER:
        // Three big-endian 16-bit axes, x then y then z.
        return 6;
    case LPP_GPS:
        // Three 24-bit values: latitude, longitude and altitude.
        return 9;
    default:
        return 0;
    }
}

// Big-endian: the bytes 0x01 0x10 give 272, which prints as temperature 27.2; the bytes 0xFF 0x38
// give -200, which prints as analog -2.00.
int16_t s16(const uint8_t *p) { return static_cast<int16_t>((p[0] << 8) | p[1]); }
uint16_t u16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Sign-extends a big-endian 24-bit value: 0xFFFFFF gives 16777215 - 16777216 = -1, while 0x7FFFFF
// stays 8388607.
int32_t s24(const uint8_t *p)
{
    int32_t v = (p[0] << 16) | (p[1] << 8) | p[2];
    return (v & 0x800000) ? v - 0x1000000 : v;
}

// Formats one member followed by a comma; returns its length.
int lppMember(char *m, size_t size, uint8_t type, const uint8_t *d)
{
    switch (type) {
    case LPP_ANALOG_IN:
        return snprintf(m, size, "\"analogInput\":%.2f,", s16(d) / 100.0);
    case LPP_ANALOG_OUT:
        return snprintf(m, size, "\"analogOutput\":%.2f,", s16(d) / 100.0);
    case LPP_ILLUMINANCE:
        return snprintf(m, size, "\"illuminance\":%d,", u16(d));
    case LPP_PRESENCE:
        return snprintf(m, size, "\"presence\":%d,", static_cast<int8_t>(d[0]));
    case LPP_TEMPERATURE:
        return snprintf(m, size, "\"temperature\":%.1f,", s16(d) / 10.0);
    case LPP_HUMIDITY:
        return snprintf(m, size, "\"humidity\":%.1f,", d[0] * 0.5);
    case LPP_ACCELEROMETER:
        return snprintf(m, size, "\"accelerometer\":{\"x\":%.3f,\"y\":%.3f,\"z\":%.3f},",
                        s16(d) / 1000.0, s16(d + 2) / 1000.0, s16(d + 4) / 1000.0);
    case LPP_BAROMETER:
        return snprintf(m, size, "\"barometer\":%.1f,", s16(d) / 10.0);
    case LPP_GYROMETER:
        return snprintf(m, size, "\"gyrometer\":{\"x\":%.2f,\"y\":%.2f,\"z\":%.2f},",
                        s16(d) / 100.0, s16(d + 2) / 100.0, s16(d + 4) / 100.0);
    case LPP_GPS:
        return snprintf(m, size,
                        "\"location\":{\"latitude\":%.4f,\"longitude\":%.4f,\"altitude\":%.2f},",
                        s24(d) / 10000.0, s24(d + 3) / 10000.0, s24(d + 6) / 100.0);
    default:
        return 0;
    }
}

} // namespace

int appCayenneLppDecode(char *out, const uint8_t *payload, size_t length)
{
    size_t n = 0;
    out[n++] = '{';
    size_t off = 0;
    // Of the two header bytes, only the second (the type) is read. A null payload, or one shorter
    // than two bytes, yields "{}".
    while (payload && off + 2 <= length) {
        uint8_t type = payload[off + 1];
        size_t need = lppDataSize(type);
        // An unknown type, or data that runs past the end, advances by the header alone, so the
        // next entry is looked for in bytes that followed the header.
        if (need == 0 || off + 2 + need > length) {
            off += 2;
            continue;
        }
        char member[160];
        int m = lppMember(member, sizeof member, type, payload + off + 2);
        // A member that does not fit whole (with the closing brace) ends the
        // object, so the output always stays valid JSON.
        if (m <= 0 || n + static_cast<size_t>(m) + 1 >= APP_CAYENNE_OBJ_SIZE)
            break;
        memcpy(out + n, member, static_cast<size_t>(m));
        n += static_cast<size_t>(m);
        off += 2 + need;
    }
    // With at least one member, the last comma becomes the brace; with none, the output is "{}"
    // and the length is 2.
    if (out[n - 1] == ',')
        out[n - 1] = '}';
    else
        out[n++] = '}';
    out[n] = '\0';
    return static_cast<int>(n);
}
