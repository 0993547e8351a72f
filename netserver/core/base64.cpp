/*
 * Encodes and decodes standard Base64 using the 64-character alphabet and a 256-entry reverse
 * table built at compile time, with -1 marking bytes outside the alphabet. Encoding emits whole
 * groups of four characters and pads the last group with '='. Decoding drops up to two trailing
 * '=' from padded text, then gathers 6 bits per character, emitting three bytes per group and one
 * or two bytes for a final partial group.
 */
#include "base64.h"

#include <array>

static constexpr char kAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

static constexpr std::array<int8_t, 256> kDecode = [] {
    std::array<int8_t, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; i++)
        t[(unsigned char)kAlphabet[i]] = (int8_t)i;
    return t;
}();

extern "C" int b64Encode(const uint8_t *data, size_t len, char *out, size_t outSize)
{
    if (!out || (!data && len))
        return -1;
    // Four characters per started group of three bytes: 4 input bytes give 8 characters.
    size_t textLen = (len + 2) / 3 * 4;
    // Using <= leaves room for the NUL, so 4 input bytes need an outSize of at least 9.
    if (outSize <= textLen)
        return -1;
    char *o = out;
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8 | data[i + 2];
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = kAlphabet[v & 63];
    }
    if (len - i == 1) {
        uint32_t v = (uint32_t)data[i] << 16;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = '=';
        *o++ = '=';
    } else if (len - i == 2) {
        uint32_t v = (uint32_t)data[i] << 16 | (uint32_t)data[i + 1] << 8;
        *o++ = kAlphabet[v >> 18];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = kAlphabet[(v >> 6) & 63];
        *o++ = '=';
    }
    *o = '\0';
    return (int)(o - out);
}

extern "C" int b64Decode(const char *text, size_t len, uint8_t *out, size_t outSize)
{
    if (!text || !out)
        return -1;
    // Padding is stripped only when the length is a multiple of 4; an '=' anywhere else fails the
    // alphabet lookup below.
    if (len >= 4 && len % 4 == 0) {
        if (text[len - 1] == '=')
            len--;
        if (text[len - 1] == '=')
            len--;
    }
    // A single leftover character holds only 6 bits, too few for a byte.
    if (len % 4 == 1)
        return -1;
    // For example, an 8-character text ending in "==" strips to length 6, giving 1 * 3 + (2 - 1) =
    // 4 bytes.
    size_t bytes = len / 4 * 3 + (len % 4 ? len % 4 - 1 : 0);
    if (bytes > outSize)
        return -1;
    uint32_t acc = 0;
    size_t n = 0;
    for (size_t i = 0; i < len; i++) {
        int v = kDecode[(unsigned char)text[i]];
        if (v < 0)
            return -1;
        acc = acc << 6 | (uint32_t)v;
        if (i % 4 == 3) {
            out[n++] = (uint8_t)(acc >> 16);
            out[n++] = (uint8_t)(acc >> 8);
            out[n++] = (uint8_t)acc;
            acc = 0;
        }
    }
    // Two leftover characters carry 12 bits: the top 8 form one byte and the low 4 are dropped.
    // Three characters carry 18 bits, giving two bytes with 2 bits dropped.
    if (len % 4 == 2) {
        out[n++] = (uint8_t)(acc >> 4);
    } else if (len % 4 == 3) {
        out[n++] = (uint8_t)(acc >> 10);
        out[n++] = (uint8_t)(acc >> 2);
    }
    return (int)n;
}
