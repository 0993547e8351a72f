/*
 * Loads brennic's settings from UCI packages under a given directory. Each getter starts from the
 * struct's defaults and overwrites only the options that are present and parse. Numbers go through
 * readNumber and the topic through optionText directly. Each call opens a fresh context, so every
 * cycle rereads the configuration.
 */
#include "settings.h"

#include "uci.h"

#include <cstdlib>
#include <optional>

namespace {

constexpr const char *kPackage = "brennic";

// The option's text; a list reads as its items joined by blanks.
std::optional<std::string> optionText(uci::Context &ctx, const char *section, const char *option) {
    uci::Ptr ptr;
    const std::string path = std::string(kPackage) + "." + section + "." + option;
    // A failed lookup, or a path that names no option, reads as absent and keeps the default.
    if (ctx.lookup(ptr, path) != uci::OK || !ptr.complete || !ptr.o) return std::nullopt;
    if (!ptr.o->isList()) return ptr.o->value();
    std::string joined;
    for (const std::string &item : ptr.o->items()) {
        if (!joined.empty()) joined += ' ';
        joined += item;
    }
    return joined;
}

// A number in the given base; no digits at all or -1 keeps the default.
void readNumber(uci::Context &ctx, const char *section, const char *option, int base, int &value) {
    std::optional<std::string> text = optionText(ctx, section, option);
    if (!text) return;
    const char *s = text->c_str();
    char *end = nullptr;
    long n = strtol(s, &end, base);
    // "6010" in base 16 gives 0x6010; text after the digits is ignored, so "12s" in base 10 gives
    // 12.
    if (end == s || n == -1) return;
    value = static_cast<int>(n);
}

struct Reader {
    uci::Context ctx;
    explicit Reader(const std::string &confDir) { ctx.setConfDir(confDir); }
};

}  // namespace

bmsSettings brennic_bms_settings(const std::string &confDir) {
    Reader r(confDir);
    bmsSettings s;
    readNumber(r.ctx, "brennic", "deviceid", 10, s.deviceId);
    readNumber(r.ctx, "brennic", "deviceaddr", 16, s.deviceAddr);
    // Longer topics are cut to their first 127 characters.
    if (std::optional<std::string> topic = optionText(r.ctx, "brennic", "topic"); topic && *topic != "-1")
        s.topic = topic->substr(0, kBrennicTopicMax);
    return s;
}

wdtSettings brennic_wdt_settings(const std::string &confDir) {
    Reader r(confDir);
    wdtSettings s;
    readNumber(r.ctx, "wdtcfg", "timeout", 10, s.timeout);
    readNumber(r.ctx, "wdtcfg", "deviceid", 10, s.deviceId);
    readNumber(r.ctx, "wdtcfg", "deviceaddr", 16, s.deviceAddr);
    readNumber(r.ctx, "wdtcfg", "mosofftime", 10, s.mosOffTime);
    return s;
}
