// Small shared helpers of the network server: time-value arithmetic, EUI,
// DevAddr and hex conversions, bounded text building and a random range.
//
// EUIs are held as 8 bytes, least significant byte first, and printed most
// significant byte first; DevAddrs likewise as 4 bytes. Other byte strings
// (keys) are held in text order.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Time values ({seconds, nanoseconds}, nanoseconds in 0..999999999).
void tarndMonotonicNow(struct timespec *now);
int tarndIsTimeBefore(const struct timespec *t1, const struct timespec *t2);
void tarndTimeDiff(const struct timespec *t1, const struct timespec *t2, struct timespec *diff);
void tarndTimeAdd(const struct timespec *add, struct timespec *sum);

// EUI and DevAddr text. Pairs of hex digits; any run of other characters
// between pairs (":" or "-") is skipped. Unread bytes are left zero.
// Return the number of bytes read.
int tarndStrToEui(const char *text, uint8_t eui[8]);
int tarndEuiToStr(const uint8_t eui[8], char *buf, size_t size);
int tarndStrToDevAddr(uint8_t addr[4], const char *text);

// Hex text to bytes in text order; stop at the end of the text, at a pair
// that does not parse, or at the maximum. Return the number of bytes.
int tarndHexToBytes(uint8_t *out, const char *text, int max);
int tarndHexNToBytes(const char *text, int textLen, uint8_t *out, int outLen);
// Uppercase hex of the bytes, as many as fit into size with the terminator;
// returns the number of digits written.
int tarndBytesToHex(const uint8_t *bytes, int count, char *out, int size);

// Bounded text building. tarndSnprintf returns the number of characters
// actually stored. tarndStrReplace replaces every occurrence of the token;
// it returns the result's length, or -1 (and an empty result) when an
// argument is NULL or the result does not fit.
int tarndSnprintf(char *buf, size_t size, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
int tarndStrReplace(const char *tmpl, const char *token, const char *value,
                    char *out, size_t size);

// a + random() % (b - a + 1).
int tarndRandRange(int a, int b);

// Whole UTF-8 sequences only, len bytes (no overlong forms, surrogates,
// values past U+10FFFF or NUL): outside text that lands in JSON documents.
int tarndUtf8Valid(const char *s, size_t len);

// The one-shot UCI read (tarndUciGet) lives with the UCI layer.

#ifdef __cplusplus
}
#endif
