/*
 * Implements the helpers declared in internal.h. The time functions work on normalised timespec
 * values and check their arguments with an assertion that stays on in every build. All hex parsing
 * goes through hexPairs: the EUI and DevAddr readers call it with backwards set, so the first pair
 * lands in the most significant stored byte, and the byte readers call it in text order. The
 * remaining functions build bounded text, draw from a random range and validate UTF-8.
 */
#include "internal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Always on, also in release builds: these are programming errors.
[[noreturn]] static void assertFail(const char *cond, const char *file, int line, const char *func)
{
    fprintf(stderr, "%s:%d: %s: Assertion `%s' failed.\n", file, line, func, cond);
    // Flushing every stream before abort keeps buffered log output from being lost.
    fflush(nullptr);
    abort();
}
#define TARND_ASSERT(cond) ((cond) ? (void)0 : assertFail(#cond, __FILE__, __LINE__, __func__))

static constexpr long kNsPerSec = 1000000000L;

extern "C" void tarndMonotonicNow(struct timespec *now)
{
    TARND_ASSERT(now);
    clock_gettime(CLOCK_MONOTONIC, now);
}

extern "C" int tarndIsTimeBefore(const struct timespec *t1, const struct timespec *t2)
{
    TARND_ASSERT(t1 && t2);
    // Seconds decide first; nanoseconds are compared only for equal seconds, which assumes
    // normalised values.
    if (t1->tv_sec != t2->tv_sec)
        return t1->tv_sec < t2->tv_sec;
    return t1->tv_nsec < t2->tv_nsec;
}

static int tarndIsTimeAfter(const struct timespec *t1, const struct timespec *t2)
{
    return tarndIsTimeBefore(t2, t1);
}

extern "C" void tarndTimeDiff(const struct timespec *time1, const struct timespec *time2,
                              struct timespec *diff)
{
    TARND_ASSERT(time1 && time2 && diff);
    // time1 must not be earlier than time2.
    TARND_ASSERT(!tarndIsTimeAfter(time2, time1));
    diff->tv_sec = time1->tv_sec - time2->tv_sec;
    diff->tv_nsec = time1->tv_nsec - time2->tv_nsec;
    // Borrow: 5.2 s minus 3.7 s gives 2 s and -500000000 ns, which becomes 1 s and 500000000 ns.
    if (diff->tv_nsec < 0) {
        diff->tv_nsec += kNsPerSec;
        diff->tv_sec--;
    }
}

extern "C" void tarndTimeAdd(const struct timespec *add, struct timespec *sum)
{
    TARND_ASSERT(add && sum);
    sum->tv_sec += add->tv_sec;
    sum->tv_nsec += add->tv_nsec;
    // With both inputs normalised the nanosecond sum stays below two seconds, so one carry is
    // enough.
    if (sum->tv_nsec >= kNsPerSec) {
        sum->tv_nsec -= kNsPerSec;
        sum->tv_sec++;
    }
}

static int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads up to max pairs from at most len characters. With skipSeparators,
// runs of non-hex characters between pairs are passed over. With backwards,
// the first pair lands in out[max - 1].
static int hexPairs(const char *text, size_t len, uint8_t *out, int max,
                    bool skipSeparators, bool backwards)
{
    if (!text || !out || max <= 0)
        return 0;
    size_t i = 0;
    int n = 0;
    while (n < max) {
        if (skipSeparators)
            while (i < len && text[i] && hexValue(text[i]) < 0)
                i++;
        // Both digits must lie within len and before a NUL; a pair cut short by either ends the
        // read.
        if (i + 1 >= len || !text[i] || !text[i + 1])
            break;
        int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
        // A non-hex second digit also ends the read: "a:b" yields no byte.
        if (hi < 0 || lo < 0)
            break;
        // Reading "00:11:22:33:44:55:66:77" into an EUI backwards stores 0x77 in out[0] and 0x00
        // in out[7], so the first pair printed is the most significant byte.
        out[backwards ? max - 1 - n : n] = (uint8_t)(hi << 4 | lo);
        n++;
        i += 2;
    }
    return n;
}

extern "C" int tarndStrToEui(const char *text, uint8_t eui[8])
{
    if (!eui)
        return 0;
    memset(eui, 0, 8);
    // SIZE_MAX leaves the NUL as the only bound on the text.
    return hexPairs(text, SIZE_MAX, eui, 8, true, true);
}

// As snprintf with "%02x" per byte would write it (cut to size, 16
// returned), without printf's cost: it runs for every uplink.
extern "C" int tarndEuiToStr(const uint8_t eui[8], char *buf, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    char text[16];
    for (int i = 0; i < 8; i++) {
        // eui[7] goes first, mirroring the backwards parse.
        text[2 * i] = digits[eui[7 - i] >> 4];
        text[2 * i + 1] = digits[eui[7 - i] & 0xf];
    }
    if (size) {
        // The digits are cut to fit: size 10 stores 9 digits and the NUL, and size 0 writes
        // nothing.
        size_t n = size - 1 < sizeof text ? size - 1 : sizeof text;
        memcpy(buf, text, n);
        buf[n] = '\0';
    }
    return int(sizeof text);
}

extern "C" int tarndStrToDevAddr(uint8_t addr[4], const char *text)
{
    if (!addr)
        return 0;
    memset(addr, 0, 4);
    return hexPairs(text, SIZE_MAX, addr, 4, true, true);
}

extern "C" int tarndHexToBytes(uint8_t *out, const char *text, int max)
{
    return hexPairs(text, SIZE_MAX, out, max, true, false);
}

extern "C" int tarndHexNToBytes(const char *text, int textLen, uint8_t *out, int outLen)
{
    // textLen bounds the read, so text need not be NUL-terminated.
    if (textLen <= 0)
        return 0;
    return hexPairs(text, (size_t)textLen, out, outLen, true, false);
}

extern "C" int tarndBytesToHex(const uint8_t *bytes, int count, char *out, int size)
{
    static const char digits[] = "0123456789ABCDEF";
    if (!out || size <= 0)
        return 0;
    out[0] = '\0';
    if (!bytes)
        return 0;
    int n = 0;
    // Two digits per byte, always room for the terminator.
    for (int i = 0; i < count && n + 2 < size; i++) {
        out[n++] = digits[bytes[i] >> 4];
        out[n++] = digits[bytes[i] & 0xf];
    }
    out[n] = '\0';
    return n;
}

extern "C" int tarndSnprintf(char *buf, size_t size, const char *fmt, ...)
{
    if (!buf || size == 0)
        return 0;
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, size, fmt, ap);
    va_end(ap);
    if (n < 0)
        return n;
    // vsnprintf returns the length it would have written; for "hello world" with size 5 it returns
    // 11, and the 4 characters actually stored are reported.
    return (size_t)n >= size ? (int)(size - 1) : n;
}

extern "C" int tarndStrReplace(const char *tmpl, const char *token, const char *value,
                               char *out, size_t size)
{
    if (!out || size == 0)
        return -1;
    out[0] = '\0';
    if (!tmpl || !token || !value)
        return -1;
    size_t tokenLen = strlen(token), valueLen = strlen(value), n = 0;
    const char *p = tmpl;
    while (*p) {
        // An empty token never matches, so the template is copied unchanged.
        const char *hit = tokenLen ? strstr(p, token) : nullptr;
        size_t keep = hit ? (size_t)(hit - p) : strlen(p);
        size_t add = keep + (hit ? valueLen : 0);
        // Keeps one byte for the terminator: the copy fails once the text plus any value would
        // fill the rest of out.
        if (add >= size - n) {
            out[0] = '\0';
            return -1;
        }
        memcpy(out + n, p, keep);
        n += keep;
        if (!hit)
            break;
        memcpy(out + n, value, valueLen);
        n += valueLen;
        p = hit + tokenLen;
    }
    out[n] = '\0';
    return (int)n;
}

extern "C" int tarndRandRange(int a, int b)
{
    // The span wraps like 32-bit arithmetic; unsigned sums keep that defined.
    int span = (int)((unsigned)b - (unsigned)a + 1u);
    long r = random();
    // span 0 means b - a + 1 wrapped to 2^32 (a INT_MIN, b INT_MAX), where every value is in
    // range, so r is added without a modulus that would divide by zero.
    if (span == 0)
        return (int)((unsigned)a + (unsigned long)r);
    if (span == -1)
        return a;
    return (int)((unsigned)a + (unsigned)(r % span));
}

extern "C" int tarndUtf8Valid(const char *s, size_t len)
{
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s), *end = p + len;
    while (p < end) {
        unsigned c = *p++;
        int more;
        unsigned min;
        if (c == 0) return 0;
        if (c < 0x80) continue;
        // The lead byte fixes the number of continuation bytes and the smallest code point that
        // length may encode.
        if ((c & 0xE0) == 0xC0) more = 1, min = 0x80, c &= 0x1F;
        else if ((c & 0xF0) == 0xE0) more = 2, min = 0x800, c &= 0x0F;
        else if ((c & 0xF8) == 0xF0) more = 3, min = 0x10000, c &= 0x07;
        else return 0;
        for (; more; more--, p++) {
            if (p == end || (*p & 0xC0) != 0x80) return 0;
            c = c << 6 | (*p & 0x3F);
        }
        // Rejects overlong forms, e.g. C0 80 decodes to 0, below min 0x80.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
    }
    return 1;
}
