// Text handling of AT replies; see at_reply.h.
#include "at_reply.h"

#include "../common/hex_digit.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view kCmeError = "+CME ERROR";
constexpr size_t kCmeNumberAt = 12;  // after "+CME ERROR: "

// The text is copied only when it fits with its NUL; a longer text leaves out empty and returns
// false, so a body is never handed back cut short. With outSize 0 nothing is written.
bool copyBounded(std::string_view text, char *out, size_t outSize)
{
    if (outSize == 0)
        return false;
    if (text.size() >= outSize) {
        out[0] = '\0';
        return false;
    }
    if (!text.empty())
        memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    return true;
}

}  // namespace

extern "C" int at_reply_result(const char *reply, char *out, size_t outSize)
{
    std::string_view r(reply);
    if (outSize > 0)
        out[0] = '\0';
    // The error text is cut to fit, unlike an OK body. Up to two digits at position 12 form the
    // number: "+CME ERROR: 10" gives 10, "+CME ERROR: 3" gives 3, and "+CME ERROR: x" gives 0 and
    // so returns 1.
    if (size_t cme = r.find(kCmeError); cme != std::string_view::npos) {
        std::string_view tail = r.substr(cme);
        if (outSize > 0) {
            size_t n = std::min(tail.size(), outSize - 1);
            memcpy(out, tail.data(), n);
            out[n] = '\0';
        }
        int number = 0;
        for (size_t i = kCmeNumberAt; i < kCmeNumberAt + 2 && i < tail.size(); i++) {
            if (tail[i] < '0' || tail[i] > '9')
                break;
            number = number * 10 + (tail[i] - '0');
        }
        // An error must never read as success.
        return number > 0 ? number : 1;
    }
    if (r.find("ERROR:") != std::string_view::npos)
        return 1;
    // The body starts after the first doubled LF, or failing that the first CRLF. For "\r\n+CPIN:
    // READY\r\n\r\nOK\r\n", start is 2 and end is 16, so the body is "+CPIN: READY\r\n".
    size_t start = r.find("\n\n");
    if (start == std::string_view::npos)
        start = r.find("\r\n");
    if (start == std::string_view::npos)
        return 1;
    start += 2;
    size_t end = r.find("\n\nOK\n\n");
    if (end == std::string_view::npos)
        end = r.find("\r\nOK\r\n");
    if (end == std::string_view::npos)
        return 1;
    // A reply that is only its final OK has an empty body.
    std::string_view body = end > start ? r.substr(start, end - start) : std::string_view();
    return copyBounded(body, out, outSize) ? 0 : 1;
}

extern "C" int at_split_fields(char *text, char *fields[kAtMaxFields])
{
    auto isSep = [](char c) { return c == ' ' || c == ',' || c == ':'; };
    // Separators are counted first so nothing is modified when more than 32 fields would result.
    // Each separator becomes a NUL, so ": " yields an empty field: "+QSPN: a,b" splits into
    // "+QSPN", "", "a", "b".
    int count = 1;
    for (const char *p = text; *p; p++)
        count += isSep(*p);
    if (count > kAtMaxFields)
        return 0;
    int n = 0;
    fields[n++] = text;
    for (char *p = text; *p; p++) {
        if (isSep(*p)) {
            *p = '\0';
            fields[n++] = p + 1;
        }
    }
    return n;
}

extern "C" int hex_value(char c) { return hexDigit(c); }

extern "C" int ucs2_hex_to_str(const char *hex, char *out, size_t outSize)
{
    size_t len = strlen(hex);
    size_t tail = len % 4;
    // All characters are checked as hex digits before any output is written.
    if (tail == 2 || tail == 3)
        return -1;
    for (size_t i = 0; i < len; i++)
        if (hex_value(hex[i]) < 0)
            return -1;
    size_t w = 0;
    auto put = [&](unsigned char b) {
        // One byte is always kept free for the NUL; a character that does not fit fails the whole
        // conversion with -1.
        if (w + 1 >= outSize)
            return false;
        out[w++] = static_cast<char>(b);
        return true;
    };
    // Each four-digit group is one UCS-2 unit, encoded as one to three UTF-8 bytes; FEFF
    // (byte-order mark) is dropped. Example: "00E9" gives u = 0xE9, written as 0xC3 0xA9.
    for (size_t i = 0; i + 4 <= len; i += 4) {
        unsigned u = 0;
        for (size_t k = 0; k < 4; k++)
            u = (u << 4) | unsigned(hex_value(hex[i + k]));
        bool ok = true;
        if (u == 0xFEFF)
            continue;
        if (u <= 0x7F)
            ok = put(static_cast<unsigned char>(u));
        else if (u <= 0x7FF)
            ok = put(0xC0 | (u >> 6)) && put(0x80 | (u & 0x3F));
        else
            ok = put(0xE0 | (u >> 12)) && put(0x80 | ((u >> 6) & 0x3F)) && put(0x80 | (u & 0x3F));
        if (!ok)
            return -1;
    }
    // Reached with outSize 0 only when nothing was written; no NUL fits, so this is a failure.
    if (outSize == 0)
        return -1;
    out[w] = '\0';
    return static_cast<int>(w);
}
