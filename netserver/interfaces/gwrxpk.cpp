#include "gwrxpk.h"

#include <json-c/json.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "base64.h"
#include "dbg.h"
#include "internal.h"
#include "gwudp.h"

#define GWLOG(lvl, ...) dbgLog(gwBridgeStateGet()->dbg, lvl, __VA_ARGS__)

namespace {

constexpr size_t MAX_PAYLOAD = sizeof(nsRxPacket::payload);

// The members an element is read for.
enum Key : int {
    K_SIZE, K_DATA, K_FREQ, K_CHAN, K_STAT, K_TMST, K_TMMS, K_TIME,
    K_FTIME, K_RFCH, K_CODR, K_RSSI, K_LSNR, K_MODU, K_DATR, K_COUNT,
};
constexpr const char *kKeyName[K_COUNT] = {
    "size", "data", "freq", "chan", "stat", "tmst", "tmms", "time",
    "ftime", "rfch", "codr", "rssi", "lsnr", "modu", "datr",
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool utf8Valid(const char *s) { return tarndUtf8Valid(s, strlen(s)); }

// A number member within [lo, hi]; an absent one leaves *out alone. NaN,
// infinities and values out of range are refused (false): they would reach
// documents as "nan" and float or int conversions as undefined values.
template <class E>
bool numberIn(const E &e, Key k, double lo, double hi, double *out) {
    if (!e.has(k)) return true;
    double d = e.number(k);
    if (!std::isfinite(d) || d < lo || d > hi) {
        GWLOG(dbgLevelErr, "%s: \"%s\" %s out of range, refused", __func__, kKeyName[k], e.text(k));
        return false;
    }
    *out = d;
    return true;
}

// sscanf(text, "SF%2hdBW%3hd") == 2, without the scanf machinery for the
// usual form: "SF", one or two digits, "BW", then up to three digits taken.
bool loraDatr(const char *text, short *sf, short *bw) {
    const char *p = text;
    if (p[0] == 'S' && p[1] == 'F' && isDigit(p[2])) {
        p += 2;
        int s = 0, b = 0, digits = 0;
        for (; digits < 2 && isDigit(*p); digits++) s = s * 10 + (*p++ - '0');
        if (p[0] == 'B' && p[1] == 'W' && isDigit(p[2])) {
            p += 2;
            for (digits = 0; digits < 3 && isDigit(*p); digits++) b = b * 10 + (*p++ - '0');
            *sf = short(s);
            *bw = short(b);
            return true;
        }
    }
    return sscanf(text, "SF%2hdBW%3hd", sf, bw) == 2;
}

// Reads one element through its accessor E: has(k); text(k), the member as
// text (NULL when absent); integer(k) and number(k), the member as a 64-bit
// integer and as a double. false when the element is to be skipped.
template <class E>
bool readRxpk(const E &e, nsRxPacket *p) {
    if (!e.has(K_SIZE)) {
        GWLOG(dbgLevelInfo, "%s Get rxpkt->size error", __func__);
        return false;
    }
    // The payload length is what "data" decodes to; "size" is not trusted.
    const char *text = e.text(K_DATA);
    int n = text ? b64Decode(text, strlen(text), p->payload, sizeof p->payload) : -1;
    if (n < 0) {
        GWLOG(dbgLevelErr, "%s: rxpk data missing, not base64 or over %zu bytes", __func__, MAX_PAYLOAD);
        return false;
    }
    p->size = uint16_t(n);
    if (e.has(K_FREQ)) p->freq = uint32_t(llround(e.number(K_FREQ) * 1000000.0));
    if (e.has(K_CHAN)) p->ifChain = uint8_t(e.integer(K_CHAN));
    if (e.has(K_STAT)) {
        int64_t s = e.integer(K_STAT);
        p->crcStatus = s == 0 ? 0x01 : s == 1 ? 0x10 : s == -1 ? 0x11 : 0;
    }
    if (e.has(K_TMST)) p->tmst = uint32_t(e.integer(K_TMST));
    if (e.has(K_TMMS)) p->gpsTimeMs = uint64_t(e.integer(K_TMMS));
    if (e.has(K_TIME)) {
        const char *time = e.text(K_TIME);
        if (!utf8Valid(time)) {
            GWLOG(dbgLevelErr, "%s: rxpk \"time\" is not UTF-8, packet skipped", __func__);
            return false;
        }
        snprintf(p->time, sizeof p->time, "%s", time);
        // A cut copy must not end inside a character.
        for (size_t n = strlen(p->time); n && !utf8Valid(p->time);) p->time[--n] = '\0';
    }
    if (e.has(K_FTIME)) p->ftime = uint32_t(e.integer(K_FTIME));
    if (e.has(K_RFCH)) p->rfChain = uint8_t(e.integer(K_RFCH));
    if (e.has(K_CODR)) p->coderate = gwBridgeGetCodr(e.text(K_CODR));
    double rssi = 0, lsnr = 0;
    if (!numberIn(e, K_RSSI, GW_RSSI_MIN, GW_RSSI_MAX, &rssi) || !numberIn(e, K_LSNR, GW_SNR_MIN, GW_SNR_MAX, &lsnr)) {
        GWLOG(dbgLevelErr, "%s: rxpk skipped", __func__);
        return false;
    }
    if (e.has(K_RSSI)) p->rssi = float(rssi);
    p->modulation = e.has(K_MODU) ? gwBridgeGetModu(e.text(K_MODU)) : 0;
    if (p->modulation == 0x10) {
        if (e.has(K_LSNR)) p->snr = float(lsnr);
        short sf, bw;
        if (e.has(K_DATR) && loraDatr(e.text(K_DATR), &sf, &bw)) {
            p->datarate = gwBridgeGetDr(unsigned(sf));
            p->bandwidth = gwBridgeGetBw(unsigned(bw));
        }
    } else if (e.has(K_DATR)) {
        p->datarate = uint32_t(e.integer(K_DATR));
    }
    return true;
}

// An element of a json-c document. A JSON null member is a NULL object
// there, so it counts as absent; json-c's integer getter saturates at 2^31,
// so integers are read at 64 bits.
struct JsonElem {
    json_object *o;
    json_object *get(Key k) const {
        json_object *v = nullptr;
        return o && json_object_object_get_ex(o, kKeyName[k], &v) ? v : nullptr;
    }
    bool has(Key k) const { return get(k); }
    const char *text(Key k) const {
        json_object *v = get(k);
        return v ? json_object_get_string(v) : nullptr;
    }
    int64_t integer(Key k) const { return json_object_get_int64(get(k)); }
    double number(Key k) const { return json_object_get_double(get(k)); }
};

// ---------------------------------------------------------------------------
// Scanner
// ---------------------------------------------------------------------------
enum ValType : uint8_t { V_OTHER, V_STR, V_INT, V_DBL };

struct Val {
    ValType type;
    const char *s;  // text: a string's content, a number's token
    int64_t i;
    double d;
};

struct Elem {
    uint32_t seen;  // bit per Key
    Val v[K_COUNT];
};

// An element the scanner read; it only holds the types readRxpk reads
// alike from json-c (checked by plainTypes), so the answers agree.
struct ScanElem {
    const Elem *e;
    bool has(Key k) const { return e->seen >> k & 1; }
    const char *text(Key k) const { return has(k) ? e->v[k].s : nullptr; }
    int64_t integer(Key k) const { return e->v[k].i; }
    double number(Key k) const { return e->v[k].type == V_INT ? double(e->v[k].i) : e->v[k].d; }
};

// Nesting the scanner follows (json-c's own limit is deeper).
constexpr int kMaxDepth = 8;
// Integers json-c holds as int64 whatever their digits.
constexpr size_t kMaxIntDigits = 18;
constexpr size_t kMaxNumberText = 40;

// The Key a member name stands for; K_COUNT for others.
int keyOf(const char *name, size_t n) {
    if (n < 4 || n > 5) return K_COUNT;
    for (int k = 0; k < K_COUNT; k++)
        if (kKeyName[k][0] == name[0] && !memcmp(kKeyName[k], name, n) && !kKeyName[k][n]) return k;
    return K_COUNT;
}

// Every method answers false for input the scanner leaves to the full parser.
class Scanner {
public:
    Scanner(const char *text, size_t len, gwRxpkScan *s) : p_(text), end_(text + len), s_(s) {}

    bool document(Elem *elems, unsigned *count) {
        bool rxpk = false;
        ws();
        return members([&](const char *key, size_t n) {
                   if (n == 4 && !memcmp(key, "rxpk", 4)) {
                       if (rxpk || !elements(elems, count)) return false;
                       rxpk = true;
                       return true;
                   }
                   return !(n == 4 && !memcmp(key, "stat", 4)) && skip(1);
               }) &&
               trailer();
    }

private:
    const char *p_, *end_;
    gwRxpkScan *s_;
    size_t used_ = 0;

    bool at(char c) const { return p_ < end_ && *p_ == c; }
    void ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) p_++;
    }
    bool colon() {
        ws();
        if (!at(':')) return false;
        p_++;
        ws();
        return true;
    }
    // After the object only blanks and NULs, as the full parser's caller wants.
    bool trailer() {
        for (; p_ < end_; p_++)
            if (*p_ && *p_ != ' ' && *p_ != '\t' && *p_ != '\n' && *p_ != '\r') return false;
        return true;
    }

    // Printable ASCII without escapes.
    bool string(const char **b, size_t *n) {
        if (!at('"')) return false;
        const char *start = ++p_;
        for (; p_ < end_; p_++) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                *b = start;
                *n = size_t(p_ - start);
                p_++;
                return true;
            }
            if (c < 0x20 || c > 0x7e || c == '\\') return false;
        }
        return false;
    }

    const char *keep(const char *b, size_t n) {
        if (used_ + n + 1 > sizeof s_->text) return nullptr;
        char *d = s_->text + used_;
        memcpy(d, b, n);
        d[n] = '\0';
        used_ += n + 1;
        return d;
    }

    // Strict JSON number, converted as json-c converts it: an integer token
    // as int64, one with a fraction or exponent by strtod.
    bool number(Val *v) {
        const char *b = p_;
        bool dbl = false;
        if (at('-')) p_++;
        if (at('0')) {
            p_++;
        } else {
            if (p_ >= end_ || *p_ < '1' || *p_ > '9') return false;
            while (p_ < end_ && isDigit(*p_)) p_++;
        }
        size_t intDigits = size_t(p_ - b) - (*b == '-');
        if (at('.')) {
            dbl = true;
            p_++;
            if (p_ >= end_ || !isDigit(*p_)) return false;
            while (p_ < end_ && isDigit(*p_)) p_++;
        }
        if (at('e') || at('E')) {
            dbl = true;
            p_++;
            if (at('+') || at('-')) p_++;
            if (p_ >= end_ || !isDigit(*p_)) return false;
            while (p_ < end_ && isDigit(*p_)) p_++;
        }
        size_t n = size_t(p_ - b);
        if (n > kMaxNumberText || (!dbl && intDigits > kMaxIntDigits)) return false;
        char tok[kMaxNumberText + 1];
        memcpy(tok, b, n);
        tok[n] = '\0';
        *v = {};
        if (dbl) {
            char *stop;
            errno = 0;
            double d = strtod(tok, &stop);
            if (stop != tok + n || errno == ERANGE || !std::isfinite(d)) return false;
            v->type = V_DBL;
            v->d = d;
        } else {
            int64_t i = 0;
            for (const char *c = tok + (*tok == '-'); *c; c++) i = i * 10 + (*c - '0');
            v->type = V_INT;
            v->i = *tok == '-' ? -i : i;
        }
        return true;
    }

    bool literal(const char *word) {
        size_t n = strlen(word);
        if (size_t(end_ - p_) < n || memcmp(p_, word, n)) return false;
        p_ += n;
        return true;
    }

    // Any value, read for its syntax only.
    bool skip(int depth) {
        if (p_ >= end_) return false;
        const char *b;
        size_t n;
        Val v;
        switch (*p_) {
        case '"':
            return string(&b, &n);
        case 't':
            return literal("true");
        case 'f':
            return literal("false");
        case 'n':
            return literal("null");
        case '{':
            return depth < kMaxDepth && members([&](const char *, size_t) { return skip(depth + 1); });
        case '[':
            return depth < kMaxDepth && items([&] { return skip(depth + 1); });
        default:
            return number(&v);
        }
    }

    // An object at p_, each member handed to member(name, length) once the
    // colon is read.
    template <class F>
    bool members(F member) {
        if (!at('{')) return false;
        p_++;
        ws();
        if (at('}')) {
            p_++;
            return true;
        }
        for (;;) {
            const char *key;
            size_t n;
            if (!string(&key, &n) || !colon() || !member(key, n)) return false;
            ws();
            if (at('}')) {
                p_++;
                return true;
            }
            if (!at(',')) return false;
            p_++;
            ws();
        }
    }

    // An array at p_, item() reading each value.
    template <class F>
    bool items(F item) {
        if (!at('[')) return false;
        p_++;
        ws();
        if (at(']')) {
            p_++;
            return true;
        }
        for (;;) {
            if (!item()) return false;
            ws();
            if (at(']')) {
                p_++;
                return true;
            }
            if (!at(',')) return false;
            p_++;
            ws();
        }
    }

    bool elements(Elem *elems, unsigned *count) {
        return items([&] { return *count < GW_RXPK_SCAN_MAX && element(&elems[(*count)++]); });
    }

    bool element(Elem *e) {
        e->seen = 0;
        return members([&](const char *key, size_t n) {
            int k = keyOf(key, n);
            if (k == K_COUNT) return skip(2);
            if (e->seen >> k & 1) return false;
            e->seen |= 1u << k;
            return value(&e->v[k]);
        });
    }

    // A member's string or number, kept; any other value (not null) only
    // counts as present.
    bool value(Val *v) {
        const char *b = p_;
        size_t n;
        if (at('"')) {
            if (!string(&b, &n)) return false;
            *v = {};
            v->type = V_STR;
        } else if (at('-') || (p_ < end_ && isDigit(*p_))) {
            if (!number(v)) return false;
            n = size_t(p_ - b);
        } else {
            if (at('n') || !skip(2)) return false;
            *v = {};
            return true;
        }
        return (v->s = keep(b, n)) != nullptr;
    }
};

// The member types readRxpk reads alike from both parsers.
bool plainTypes(const Elem &e) {
    auto typeOf = [&](Key k) { return e.seen >> k & 1 ? e.v[k].type : V_OTHER; };
    auto present = [&](Key k) { return bool(e.seen >> k & 1); };
    for (Key k : {K_DATA, K_TIME, K_CODR, K_MODU})
        if (present(k) && typeOf(k) != V_STR) return false;
    for (Key k : {K_FREQ, K_RSSI, K_LSNR})
        if (present(k) && typeOf(k) != V_INT && typeOf(k) != V_DBL) return false;
    for (Key k : {K_CHAN, K_STAT, K_TMST, K_TMMS, K_FTIME, K_RFCH})
        if (present(k) && typeOf(k) != V_INT) return false;
    // LoRa reads "datr" as text, other modulations as an integer.
    bool lora = present(K_MODU) && !strcmp(e.v[K_MODU].s, "LORA");
    return !present(K_DATR) || typeOf(K_DATR) == (lora ? V_STR : V_INT);
}

}  // namespace

bool gwRxpkScanText(const char *text, size_t len, gwRxpkScan *s) {
    Elem elems[GW_RXPK_SCAN_MAX];
    unsigned count = 0;
    Scanner sc(text, len, s);
    if (!sc.document(elems, &count)) return false;
    for (unsigned i = 0; i < count; i++)
        if (!plainTypes(elems[i])) return false;
    s->n = 0;
    for (unsigned i = 0; i < count; i++) {
        nsRxPacket *p = &s->pkt[s->n];
        *p = nsRxPacket{};
        if (readRxpk(ScanElem{&elems[i]}, p)) s->n++;
    }
    return true;
}

bool gwRxpkFromJson(json_object *e, nsRxPacket *p) { return readRxpk(JsonElem{e}, p); }
