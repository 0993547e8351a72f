// The rxpk scanner against the full JSON parser it stands in for: whatever
// the scanner takes, the full parser takes too and reads to the same packets;
// whatever the scanner leaves, the full parser decides. Plain forwarder
// output must be taken by the scanner.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "dbg.h"
#include "gwrxpk.h"
#include "nsrecords.h"

namespace {

using Packets = std::vector<nsRxPacket>;

// How the bridge read a PUSH_DATA text before the scanner: one json-c
// object followed by nothing but blanks and NULs, then every element of its
// "rxpk" array. nullopt: the text is refused (no acknowledgement).
std::optional<Packets> fullParser(const std::string &text) {
    // The tokener parses one value and reports where it stopped, so the text after it can be
    // checked.
    json_tokener *tok = json_tokener_new();
    json_object *doc = json_tokener_parse_ex(tok, text.data(), int(text.size()));
    // The text must parse completely to an object, so an array or a cut-off text is refused.
    bool ok = json_tokener_get_error(tok) == json_tokener_success && json_object_is_type(doc, json_type_object);
    // Everything after the object must be a space, tab, CR, LF or NUL; a vertical tab or a second
    // object refuses the text.
    for (size_t i = json_tokener_get_parse_end(tok); ok && i < text.size(); i++)
        if (text[i] && !strchr(" \t\r\n", text[i])) ok = false;
    json_tokener_free(tok);
    std::optional<Packets> out;
    if (ok) {
        out.emplace();
        json_object *rxpk = nullptr;
        // A missing rxpk, or one that is null or an object, still accepts the text, with no
        // packets.
        if (json_object_object_get_ex(doc, "rxpk", &rxpk) && json_object_is_type(rxpk, json_type_array))
            for (size_t i = 0; i < json_object_array_length(rxpk); i++) {
                nsRxPacket p{};
                // Elements that gwRxpkFromJson rejects are skipped one by one, and the text as a
                // whole stays accepted.
                if (gwRxpkFromJson(json_object_array_get_idx(rxpk, i), &p)) out->push_back(p);
            }
    }
    // The packets were copied by value, so the document can be released here.
    json_object_put(doc);
    return out;
}

struct Scanned {
    bool taken;
    Packets pkts;
};

Scanned scanner(const std::string &text) {
    auto s = std::make_unique<gwRxpkScan>();
    // The packets are copied out only when the scanner takes the text; n counts the ones it read
    // into pkt.
    Scanned r{gwRxpkScanText(text.data(), text.size(), s.get()), {}};
    if (r.taken) r.pkts.assign(s->pkt, s->pkt + s->n);
    return r;
}

// Every member of a packet; floats by their bits (-0 is not 0 in a document).
std::string show(const nsRxPacket &p) {
    char buf[512];
    uint32_t rssi, snr;
    // Copying the float bits into integers makes -0 and 0, or NaNs with different bits, print
    // differently, so the string comparison catches them.
    memcpy(&rssi, &p.rssi, 4);
    memcpy(&snr, &p.snr, 4);
    snprintf(buf, sizeof buf,
             "freq %u if %u crc %u tmst %u gps %llu time '%s' ftime %u rf %u modu %u bw %u dr %u cr %u "
             "rssi %08x snr %08x size %u fcnt %u eui %02x data ",
             p.freq, p.ifChain, p.crcStatus, p.tmst, (unsigned long long)p.gpsTimeMs, p.time, p.ftime, p.rfChain,
             p.modulation, p.bandwidth, p.datarate, p.coderate, rssi, snr, p.size, p.fcnt, p.gwEui[0]);
    std::string s = buf;
    // Bounded by both size and the payload array, so a size larger than the array prints only what
    // the array holds.
    for (unsigned i = 0; i < p.size && i < sizeof p.payload; i++) {
        snprintf(buf, sizeof buf, "%02x", p.payload[i]);
        s += buf;
    }
    return s;
}

// Turning packets into strings lets EXPECT_EQ print every differing member when a comparison
// fails.
std::vector<std::string> shown(const Packets &pkts) {
    std::vector<std::string> v;
    for (const nsRxPacket &p : pkts) v.push_back(show(p));
    return v;
}

// A forwarder's element, members as it writes them.
const std::string kElem =
    R"({"time":"2026-12-12T13:40:00.123456Z","tmst":3000000001,"chan":2,"rfch":1,"freq":868.100000,)"
    R"("stat":1,"modu":"LORA","datr":"SF7BW125","codr":"4/5","rssi":-57,"lsnr":9.5,"size":5,"data":"QAECAwQ="})";

// kElem with one member's "key":value text replaced (or, when absent, added).
std::string elem(const std::string &from, const std::string &to) {
    std::string e = kElem;
    // Example: elem("\"size\":5,", "") removes the size member, while elem("", "\"tmms\":1") has
    // nothing to replace and gives {"tmms":1,"time":...}.
    size_t at = from.empty() ? std::string::npos : e.find(from);
    if (at == std::string::npos)
        e.insert(1, to + ",");
    else
        e.replace(at, from.size(), to);
    return e;
}
std::string doc(const std::string &elems) { return R"({"rxpk":[)" + elems + "]}"; }

// A JSON string of n copies of c and then tail (built by appending: GCC 12
// takes a prepended quote for an overlapping copy).
std::string quoted(size_t n, char c, const char *tail = "") {
    // Example: quoted(2, 'A', "==") gives "AA==" with its quotes.
    std::string q(1, '"');
    q.append(n, c).append(tail).push_back('"');
    return q;
}

TEST(GwRxpk, ScannerAgreesWithTheFullParser) {
    // Forty brackets inside the outer object go past the full parser's depth limit, so that case
    // expects -1; the nine-bracket case stays within it.
    const std::string nested = std::string(40, '[') + std::string(40, ']');
    // Each case states what the scanner does with the text and how many packets the full parser
    // gets, so the table pins down both readers.
    struct Case {
        const char *name;
        std::string text;
        bool taken;       // by the scanner
        int usable;       // -1: the text is refused
    } cases[] = {
        // Plain forwarder output.
        {"one element", doc(kElem), true, 1},
        {"two elements", doc(kElem + "," + elem("\"tmst\":3000000001", "\"tmst\":7")), true, 2},
        {"no members", "{}", true, 0},
        {"empty rxpk", doc(""), true, 0},
        {"blanks around, NULs after", " \r\n\t" + doc(kElem) + std::string("\n\0\0 ", 4), true, 1},
        {"unknown members of every type",
         R"({"x":{"a":[1,-2.5e3,true,false,null,"s",{}],"b":[]},"rxpk":[)" +
             elem("", R"("brd":0,"aesk":null,"rsig":[{"ant":0,"chan":1}],"tms":1,"tmstx":"x","":1)") + R"(],"y":"z"})",
         true, 1},
        {"FSK with a numeric datr",
         doc(elem(R"("modu":"LORA","datr":"SF7BW125")", R"("modu":"FSK","datr":50000)")), true, 1},
        {"unknown modulation, numeric datr", doc(elem(R"("modu":"LORA","datr":"SF7BW125")", R"("modu":"GFSK","datr":9)")),
         true, 1},
        {"SF12BW500", doc(elem(R"("SF7BW125")", R"("SF12BW500")")), true, 1},
        {"SF123BW125", doc(elem(R"("SF7BW125")", R"("SF123BW125")")), true, 1},
        {"SF7BW1250", doc(elem(R"("SF7BW125")", R"("SF7BW1250")")), true, 1},
        {"datr SF 7", doc(elem(R"("SF7BW125")", R"("SF 7BW125")")), true, 1},
        {"unknown codr", doc(elem(R"("4/5")", R"("4/9")")), true, 1},
        {"time longer than its field", doc(elem(R"("2026-12-12T13:40:00.123456Z")", quoted(40, 't'))),
         true, 1},
        {"size null", doc(elem(R"("size":5)", R"("size":null)")), false, 0},
        {"size of another type", doc(elem(R"("size":5)", R"("size":[1])")), true, 1},
        // Skipped elements.
        {"size missing", doc(elem(R"("size":5,)", "")), true, 0},
        {"data missing", doc(elem(R"(,"data":"QAECAwQ=")", "")), true, 0},
        {"data not base64", doc(elem(R"("QAECAwQ=")", R"("QA!=")")), true, 0},
        {"data 4k+1 long", doc(elem(R"("QAECAwQ=")", R"("QAECA")")), true, 0},
        {"data over 256 bytes", doc(elem(R"("QAECAwQ=")", quoted(344, 'A'))), true, 0},
        {"data of 256 bytes", doc(elem(R"("QAECAwQ=")", quoted(340, 'A', "AA=="))), true, 1},
        {"data a number", doc(elem(R"("QAECAwQ=")", "1234")), false, 1},
        {"element not an object", doc("1," + kElem), false, 1},
        {"element empty", doc("{}," + kElem), true, 1},
        // Numbers at their edges.
        {"rssi -300", doc(elem("\"rssi\":-57", "\"rssi\":-300")), true, 1},
        {"rssi 100.0", doc(elem("\"rssi\":-57", "\"rssi\":100.0")), true, 1},
        {"rssi -300.5", doc(elem("\"rssi\":-57", "\"rssi\":-300.5")), true, 0},
        {"rssi 1e39", doc(elem("\"rssi\":-57", "\"rssi\":1e39")), true, 0},
        {"rssi 1E2", doc(elem("\"rssi\":-57", "\"rssi\":1E2")), true, 1},
        {"rssi -0", doc(elem("\"rssi\":-57", "\"rssi\":-0")), true, 1},
        {"rssi -0.0", doc(elem("\"rssi\":-57", "\"rssi\":-0.0")), true, 1},
        {"rssi 1e999", doc(elem("\"rssi\":-57", "\"rssi\":1e999")), false, 0},
        {"rssi 1e-400", doc(elem("\"rssi\":-57", "\"rssi\":1e-400")), false, 1},
        {"rssi NaN", doc(elem("\"rssi\":-57", "\"rssi\":NaN")), false, 0},
        {"rssi -Infinity", doc(elem("\"rssi\":-57", "\"rssi\":-Infinity")), false, 0},
        {"rssi a string", doc(elem("\"rssi\":-57", "\"rssi\":\"-57\"")), false, 1},
        {"lsnr 100", doc(elem("\"lsnr\":9.5", "\"lsnr\":100")), true, 1},
        {"lsnr -100.5", doc(elem("\"lsnr\":9.5", "\"lsnr\":-100.5")), true, 0},
        {"lsnr Infinity", doc(elem("\"lsnr\":9.5", "\"lsnr\":Infinity")), false, 0},
        {"tmst 2^32-1", doc(elem("3000000001", "4294967295")), true, 1},
        {"tmst 2^32", doc(elem("3000000001", "4294967296")), true, 1},
        {"tmst negative", doc(elem("3000000001", "-1")), true, 1},
        {"tmst 18 digits", doc(elem("3000000001", "999999999999999999")), true, 1},
        {"tmst 19 digits", doc(elem("3000000001", "9999999999999999999")), false, 1},
        {"tmst 22 digits", doc(elem("3000000001", "-9999999999999999999999")), false, 1},
        {"tmst a double", doc(elem("3000000001", "1.5")), false, 1},
        {"tmst an exponent", doc(elem("3000000001", "3e9")), false, 1},
        {"tmst a string", doc(elem("3000000001", "\"7\"")), false, 1},
        {"tmst true", doc(elem("3000000001", "true")), false, 1},
        {"tmms 2^53+1", doc(elem("", "\"tmms\":9007199254740993")), true, 1},
        {"freq an integer", doc(elem("868.100000", "868")), true, 1},
        {"freq a string", doc(elem("868.100000", "\"868.1\"")), false, 1},
        {"stat -1", doc(elem("\"stat\":1", "\"stat\":-1")), true, 1},
        {"stat 2", doc(elem("\"stat\":1", "\"stat\":2")), true, 1},
        {"chan 300", doc(elem("\"chan\":2", "\"chan\":300")), true, 1},
        {"leading zero", doc(elem("\"chan\":2", "\"chan\":02")), false, 1},
        {"fraction without digits", doc(elem("868.100000", "868.")), false, 1},
        {"plus sign", doc(elem("\"chan\":2", "\"chan\":+2")), false, -1},
        {"bare minus", doc(elem("\"chan\":2", "\"chan\":-")), false, -1},
        // Types that depend on the modulation.
        {"LoRa with a numeric datr", doc(elem(R"("SF7BW125")", "7")), false, 1},
        {"FSK with a text datr", doc(elem(R"("modu":"LORA")", R"("modu":"FSK")")), false, 1},
        {"modu a number", doc(elem(R"("modu":"LORA")", R"("modu":16)")), false, 1},
        // Duplicates and escapes.
        {"member twice", doc(elem("\"tmst\":3000000001", "\"tmst\":1,\"tmst\":2")), false, 1},
        {"rxpk twice", R"({"rxpk":[],"rxpk":[)" + kElem + "]}", false, 1},
        {"stat beside rxpk", R"({"stat":{"rxnb":1},"rxpk":[)" + kElem + "]}", false, 1},
        {"escaped slash in data", doc(elem(R"("QAECAwQ=")", R"("QAEC\/wQ=")")), false, 1},
        {"escaped quote in time", doc(elem(R"("2026-12-12T13:40:00.123456Z")", R"("a\"b")")), false, 1},
        {"unicode escape in modu", doc(elem(R"("LORA")", R"("LOR\u0041")")), false, 1},
        {"escaped NUL in time", doc(elem(R"("2026-12-12T13:40:00.123456Z")", R"("ab\u0000cd")")), false, 1},
        {"lone surrogate escape", doc(elem(R"("2026-12-12T13:40:00.123456Z")", R"("\ud800")")), false, 1},
        {"UTF-8 time", doc(elem("13:40:00.123456Z", "13:40:00 \xC3\xA9")), false, 1},
        {"time not UTF-8", doc(elem("13:40:00.123456Z", "\x80\xF2\x01")), false, 0},
        {"control character in time", doc(elem("13:40:00.123456Z", "\x01")), false, 1},
        {"escape in an unknown member", R"({"x":"a\nb","rxpk":[)" + kElem + "]}", false, 1},
        // Structure.
        {"not JSON", doc(kElem).substr(0, 30), false, -1},
        {"an array", "[" + kElem + "]", false, -1},
        {"garbage after", doc(kElem) + "}", false, -1},
        {"second object after", doc(kElem) + "{}", false, -1},
        {"vertical tab after", doc(kElem) + "\v", false, -1},
        {"NUL inside", doc(kElem).insert(5, 1, '\0'), false, -1},
        {"trailing comma in rxpk", doc(kElem + ","), false, 1},
        {"trailing comma in an element", doc(elem(R"("QAECAwQ=")", R"("QAECAwQ=",)")), false, 1},
        {"literal in capitals", R"({"x":TRUE,"rxpk":[)" + kElem + "]}", false, 1},
        {"rxpk an object", R"({"rxpk":)" + kElem + "}", false, 0},
        {"rxpk null", R"({"rxpk":null})", false, 0},
        {"nine elements", doc(kElem + "," + kElem + "," + kElem + "," + kElem + "," + kElem + "," + kElem + "," +
                              kElem + "," + kElem + "," + kElem),
         false, 9},
        {"nested deeper than the scanner follows", R"({"x":)" + std::string(9, '[') + std::string(9, ']') + "}",
         false, 0},
        {"nested deeper than the full parser allows", R"({"x":)" + nested + "}", false, -1},
    };
    // Example: "data of 256 bytes" uses 340 A's plus "AA==", which decode to 85 × 3 + 1 = 256
    // bytes and are kept, while 344 A's give 258 bytes and the element is skipped.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Packets> ref = fullParser(c.text);
        Scanned got = scanner(c.text);
        // The scanner may leave a text it could have read, such as a 19-digit tmst or an escape
        // like \/, since the full parser then decides; the table records where the scanner stops.
        EXPECT_EQ(got.taken, c.taken);
        // usable is checked for every case, taken or not, so a change in what the full parser
        // reads shows up too.
        ASSERT_EQ(ref ? int(ref->size()) : -1, c.usable);
        if (got.taken) {
            // A text the scanner takes must be one the full parser accepts; otherwise the bridge
            // would acknowledge a text the full parser refuses.
            ASSERT_TRUE(ref) << "the scanner took a text the full parser refuses";
            // Taken texts must give the same packets bit for bit, with the same elements skipped.
            EXPECT_EQ(shown(got.pkts), shown(*ref));
        }
    }
}

// The plain element's members arrive as the network server reads them.
TEST(GwRxpk, PlainElementIsReadWhole) {
    // The forwarder's own element must go through the scanner rather than fall back to the full
    // parser.
    Scanned got = scanner(doc(kElem));
    ASSERT_TRUE(got.taken);
    ASSERT_EQ(got.pkts.size(), 1u);
    const nsRxPacket &p = got.pkts[0];
    EXPECT_STREQ(p.time, "2026-12-12T13:40:00.123456Z");
    // 3000000001 is above 2^31 but below 2^32, so tmst must be read as an unsigned 32-bit value.
    EXPECT_EQ(p.tmst, 3000000001u);
    EXPECT_EQ(p.ifChain, 2);
    EXPECT_EQ(p.rfChain, 1);
    // freq in MHz becomes Hz: 868.100000 × 10^6 = 868100000.
    EXPECT_EQ(p.freq, 868100000u);
    // stat 1 reads as 0x10 and modu "LORA" as 0x10; "SF7BW125" gives datarate 0x02 and bandwidth
    // 3, and "4/5" gives coderate 1.
    EXPECT_EQ(p.crcStatus, 0x10);
    EXPECT_EQ(p.modulation, 0x10);
    EXPECT_EQ(p.datarate, 0x02u);
    EXPECT_EQ(p.bandwidth, 3);
    EXPECT_EQ(p.coderate, 1);
    EXPECT_EQ(p.rssi, -57.0f);
    EXPECT_EQ(p.snr, 9.5f);
    ASSERT_EQ(p.size, 5);
    // "QAECAwQ=" is base64 for the five bytes 0x40, 1, 2, 3, 4, which matches size 5.
    EXPECT_EQ(std::vector<uint8_t>(p.payload, p.payload + 5), (std::vector<uint8_t>{0x40, 1, 2, 3, 4}));
}

// Random damage to forwarder output (characters dropped, doubled, replaced
// by JSON's own): the scanner never takes a text the full parser refuses or
// reads differently.
TEST(GwRxpk, DamagedTextsAreReadAsTheFullParserReadsThem) {
    // The level is saved here and restored once the loop is done.
    dbgModule *unknown = dbgModuleGet("unknown");
    int level = unknown->level;
    dbgModuleLevelSet(unknown, dbgLevelNone);  // skipped elements log an error each
    // One LoRa and one FSK element, so the damage hits both the text and the numeric forms of
    // datr.
    const std::string base = doc(kElem + "," + elem(R"("modu":"LORA","datr":"SF7BW125")", R"("modu":"FSK","datr":50000)"));
    // Replacements are JSON punctuation, digits and the letters of true, false and null, so
    // damaged texts often stay close to valid JSON.
    const char alphabet[] = "{}[]:,\"\\ -+.0123456789eEtrufalsn";
    // A fixed seed makes the 20000 damaged texts the same on every run.
    std::mt19937 rng(33);
    int taken = 0, refused = 0;
    for (int i = 0; i < 20000; i++) {
        std::string t = base;
        // Each text gets one to three edits; each edit erases a character, doubles it, or
        // overwrites it from the alphabet.
        for (int edits = 1 + int(rng() % 3); edits; edits--) {
            size_t at = rng() % t.size();
            switch (rng() % 3) {
            case 0: t.erase(at, 1); break;
            case 1: t.insert(at, 1, t[at]); break;
            // sizeof alphabet - 1 leaves out the terminating NUL.
            default: t[at] = alphabet[rng() % (sizeof alphabet - 1)];
            }
        }
        std::optional<Packets> ref = fullParser(t);
        Scanned got = scanner(t);
        // Refusals are counted for every text, whether or not the scanner took it.
        refused += !ref;
        // A text the scanner leaves is decided by the full parser alone, so there is nothing to
        // compare.
        if (!got.taken) continue;
        taken++;
        ASSERT_TRUE(ref) << t;
        ASSERT_EQ(shown(got.pkts), shown(*ref)) << t;
    }
    dbgModuleLevelSet(unknown, level);
    // Both kinds occur, so the comparison is not empty.
    EXPECT_GT(taken, 1000);
    EXPECT_GT(refused, 1000);
}

}  // namespace
