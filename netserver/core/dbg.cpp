/*
 * Keeps one process-wide state: modules sit in 256 hash chains indexed by dbgNameHash and in a
 * creation-order list, next to the default level, output stream, prefix and syslog flag. Every
 * public entry calls ensureInit, so the first call of any kind runs dbgInit with implicit settings
 * unless dbgInit1 came first; whichever runs first wins and later calls return at once. Levels
 * come from an environment text parsed by dbgLevelsSet, which also creates the modules it names.
 * dbgLog filters a line by its module's level, then writes it to syslog or as a time-stamped line
 * to stderr or a file.
 */
#include "dbg.h"

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <ctime>
#include <string>
#include <sys/time.h>
#include <syslog.h>

namespace {

struct LevelName {
    const char *name;
    int level;
};
// Used both to print and to parse names; parsing ignores case, so "err" and "ERR" both give
// dbgLevelErr.
constexpr LevelName kLevelNames[] = {
    {"none", dbgLevelNone}, {"ERR", dbgLevelErr}, {"info", dbgLevelInfo},
    {"debug", dbgLevelDebug}, {"dump", dbgLevelDump},
};

// No prefix, no own environment variable (only DBG_LEVELS is read), stream output, info level.
constexpr dbgSettings kImplicitSettings = {"", nullptr, 0, dbgLevelInfo};

struct DbgState {
    bool initialised = false;
    int defaultLevel = dbgLevelInfo;
    // Indexed by the 8-bit name hash, so every hash value has a slot.
    dbgModule *chains[256] = {};
    dbgModule *first = nullptr;  // creation order
    dbgModule *last = nullptr;
    FILE *out = nullptr;         // NULL means stderr
    // Only an owned stream is closed when output is replaced.
    bool outOwned = false;
    std::string prefix;
    int syslogOn = 0;
    dbgModule *self = nullptr;   // "dbg"
};
DbgState S;

FILE *outStream() { return S.out ? S.out : stderr; }

const char *levelName(int level) {
    for (const auto &l : kLevelNames)
        if (l.level == level) return l.name;
    return nullptr;
}

bool isGraph(char c) { return c >= '!' && c <= '~'; }

// A level is a decimal number (optionally negative) or a level name in any case.
bool parseLevel(const std::string &text, int *level) {
    if (text.empty()) return false;
    // A lone "-" matches neither digits nor a name and fails; "-1" gives -1 (none), "Debug" gives
    // 2, "12x" fails.
    size_t i = text[0] == '-' ? 1 : 0;
    if (i < text.size() && std::all_of(text.begin() + i, text.end(),
                                       [](char c) { return c >= '0' && c <= '9'; })) {
        *level = std::atoi(text.c_str());
        return true;
    }
    for (const auto &l : kLevelNames)
        if (strcasecmp(l.name, text.c_str()) == 0) {
            *level = l.level;
            return true;
        }
    return false;
}

void ensureInit() {
    if (!S.initialised) dbgInit();
}

void timeStamp(char *buf, size_t len) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    time_t secs = tv.tv_sec;
    localtime_r(&secs, &tm);
    // Example: 9:05:03 and 123 µs gives "09.05.03.000123 ", well within the 32-byte buffer.
    snprintf(buf, len, "%02u.%02u.%02u.%06ld ", unsigned(tm.tm_hour), unsigned(tm.tm_min),
             unsigned(tm.tm_sec), long(tv.tv_usec));
}

void start(const dbgSettings *settings) {
    // Set before dbgLevelsSet runs, so its ensureInit call does not re-enter initialisation.
    S.initialised = true;
    S.prefix = settings->prefix ? settings->prefix : "";
    S.defaultLevel = settings->defaultLevel;
    const char *levels = settings->envVar ? getenv(settings->envVar) : nullptr;
    // DBG_LEVELS is read only when the first variable is unset; a set but empty one yields no
    // levels.
    if (!levels) levels = getenv("DBG_LEVELS");
    if (levels) dbgLevelsSet(levels);
}

}  // namespace

uint8_t dbgNameHash(const char *name) {
    uint8_t h = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(name); *p; ++p)
        h = uint8_t(*p ^ uint8_t((h << 1) | (h >> 7)));
    return h;
}

void dbgInit1(const dbgSettings *settings) {
    if (S.initialised) return;
    start(settings);
    S.out = nullptr;
    S.outOwned = false;
    // The append path wins when both variables are set and non-empty.
    const char *append = getenv("DBG_APPEND_FILE_PATH");
    const char *rewrite = getenv("DBG_OUT_FILE_PATH");
    if (append && *append)
        dbgRedirect(append, 1);
    else if (rewrite && *rewrite)
        dbgRedirect(rewrite, 0);
    S.self = dbgModuleGet("dbg");
    dbgModuleGet("unknown");
    // Set last, so messages from start-up go to the stream.
    S.syslogOn = settings->syslogOn;
    dbgLog(S.self, dbgLevelDebug, "dbgInit1 done OK");
}

void dbgInit(void) {
    if (S.initialised) return;
    start(&kImplicitSettings);
    S.self = dbgModuleGet("dbg");
    dbgModuleGet("unknown");
    S.syslogOn = 0;
    dbgLog(S.self, dbgLevelDebug, "dbgInit done OK");
}

dbgModule *dbgModuleGet(const char *name) {
    ensureInit();
    if (!name) name = "unknown";
    uint8_t h = dbgNameHash(name);
    dbgModule **link = &S.chains[h];
    // link ends on the empty slot at the chain's end, where a new module is hooked in.
    for (; *link; link = &(*link)->chainNext)
        if (strcmp((*link)->name, name) == 0) return *link;
    // Never freed: modules live as long as the process.
    auto *m = new dbgModule{strdup(name), h, S.defaultLevel, nullptr, nullptr};
    if (!m->name) abort();
    *link = m;
    if (S.last)
        S.last->listNext = m;
    else
        S.first = m;
    S.last = m;
    return m;
}

void dbgModuleLevelSet(dbgModule *module, int level) {
    if (module) module->level = level;
}

int dbgLevelsSet(const char *text) {
    ensureInit();
    if (!text) return 0;
    int bad = 0;
    const char *p = text;
    while (*p) {
        const char *end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        std::string item(p, end);
        // Example " lw = debug ,mac": item one gives name "lw" and level "debug"; item two only
        // creates module "mac".
        p = *end ? end + 1 : end;

        size_t i = 0;
        while (i < item.size() && !isGraph(item[i])) ++i;
        size_t nameStart = i;
        while (i < item.size() && item[i] != '=' && isGraph(item[i])) ++i;
        std::string name = item.substr(nameStart, i - nameStart);
        while (i < item.size() && (item[i] == '=' || item[i] == ' ' || item[i] == '\t')) ++i;
        size_t levelStart = i;
        while (i < item.size() && isGraph(item[i])) ++i;
        std::string levelText = item.substr(levelStart, i - levelStart);
        // An item without a name is skipped and not counted as bad.
        if (name.empty()) continue;

        int level = 0;
        bool valid = parseLevel(levelText, &level);
        // "all" sets every existing module and the default for modules made later.
        if (name == "all") {
            if (!valid) {
                ++bad;
                continue;
            }
            for (dbgModule *m = S.first; m; m = m->listNext) m->level = level;
            S.defaultLevel = level;
            continue;
        }
        // The module is created even when its level text is invalid.
        dbgModule *m = dbgModuleGet(name.c_str());
        if (levelText.empty()) continue;
        if (valid)
            m->level = level;
        else
            ++bad;
    }
    // Count of items whose level text could not be parsed.
    return bad;
}

int dbgRedirect(const char *path, int append) {
    ensureInit();
    dbgModule *self = dbgModuleGet("dbg");
    // A null path or failed open leaves the current output in place and returns 1.
    FILE *f = path ? fopen(path, append ? "a" : "w") : nullptr;
    if (!f) {
        dbgLog(self, dbgLevelErr, "Debug output redirection to %s FAILED", path ? path : "(null)");
        return 1;
    }
    // This line goes to the old output; the lines after it go to the new file.
    dbgLog(self, dbgLevelInfo, "Debug output redirecting...");
    if (S.out && S.outOwned) fclose(S.out);
    S.out = f;
    S.outOwned = true;
    dbgLog(self, dbgLevelInfo, "Debug output redirected");
    dbgLog(self, dbgLevelInfo, "Debug output redirected to %s (%s)", path,
           append ? "append" : "rewrite");
    return 0;
}

void dbgOutputSet(FILE *stream, int owned) {
    ensureInit();
    // Handing in the current stream again does not close it; a null stream means stderr and is
    // never owned.
    if (S.out && S.outOwned && S.out != stream) fclose(S.out);
    S.out = stream;
    S.outOwned = stream && owned;
    if (!stream) dbgLog(dbgModuleGet("dbg"), dbgLevelInfo, "Directed to stderr");
}

int dbgLog(dbgModule *module, int level, const char *fmt, ...) {
    ensureInit();
    if (!module) module = dbgModuleGet("unknown");
    // A line is written when the module level is at least the line level: a module at info writes
    // ERR and info, not debug; at none it writes no named level.
    if (!fmt || !*fmt || module->level < level) return 0;

    va_list ap;
    va_start(ap, fmt);
    if (S.syslogOn) {
        // Opened per line with the module name as ident; ERR maps to LOG_ERR, every other level to
        // LOG_INFO.
        openlog(module->name, LOG_PID, LOG_DAEMON);
        vsyslog(level == dbgLevelErr ? LOG_ERR : LOG_INFO, fmt, ap);
        closelog();
    } else {
        FILE *out = outStream();
        char stamp[32];
        timeStamp(stamp, sizeof stamp);
        const char *ln = levelName(level);
        if (ln)
            fprintf(out, "%s%s %-8s %-5s: ", stamp, S.prefix.c_str(), module->name, ln);
        else
            fprintf(out, "%s%s %-8s %-5d: ", stamp, S.prefix.c_str(), module->name, level);
        vfprintf(out, fmt, ap);
        // Safe to index: the check above ensured fmt is non-empty; each line is flushed at once.
        if (fmt[strlen(fmt) - 1] != '\n') fputc('\n', out);
        fflush(out);
    }
    va_end(ap);
    return 0;
}
