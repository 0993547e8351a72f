// Per-module debug log: each module takes a named dbgModule once and passes it
// to every log call; a line is written when the module's level is at least the
// line's level. Output goes to syslog, or to stderr / a file with a time stamp.
#pragma once

#include <cstdint>
#include <cstdio>

// Levels; any integer is a valid level, these have names.
enum {
    dbgLevelNone = -1,
    dbgLevelErr = 0,
    dbgLevelInfo = 1,
    dbgLevelDebug = 2,
    dbgLevelDump = 3,
};

struct dbgModule {
    char *name;              // own copy
    uint8_t hash;            // selects the hash chain
    int level;
    dbgModule *chainNext;    // link in its hash chain
    dbgModule *listNext;     // link in the creation-order list
};

// Start-up settings, handed once to dbgInit1.
struct dbgSettings {
    const char *prefix;      // written after the time stamp in stream output
    const char *envVar;      // first source of per-module levels (else DBG_LEVELS)
    int syslogOn;            // 1: syslog, 0: stream
    int defaultLevel;        // level of modules not named in a levels text
};

void dbgInit1(const dbgSettings *settings);
void dbgInit(void);
dbgModule *dbgModuleGet(const char *name);
int dbgLog(dbgModule *module, int level, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void dbgModuleLevelSet(dbgModule *module, int level);
int dbgLevelsSet(const char *text);
int dbgRedirect(const char *path, int append);
void dbgOutputSet(FILE *stream, int owned);

// Name hash: each byte XORed into the hash rotated left by one bit.
uint8_t dbgNameHash(const char *name);
