// Process frame of tarnwick: options, debug log start, signal handlers, PID
// file, the supervisor that restarts its worker, and the worker that brings
// the modules up, runs the event loop and tears them down again.
#pragma once

#include <csignal>

struct json_object;

// Process-wide settings, filled by tarndParseOptions.
struct tarndSettings {
    int defaultDebugLevel;       // -d
    const char *configPath;      // -C; NULL: build the document from UCI
    char *moteDbBackupPath;      // -D (heap)
    char *pidFilePath;           // -P (heap); NULL: no PID file
    int foreground;              // -f
    int nsMode;                  // -S
    int mxMode;                  // -M
    int logToStream;             // -V
};

// Entry of the program; returns its exit status.
int tarndMain(int argc, char **argv);

void tarndParseOptions(int argc, char **argv);
[[noreturn]] void tarndUsage(void);
void tarndSignalsInit(void);
void tarndPidFileCreate(void);
int tarndSupervisorRun(void);
int tarndWorkerMain(void);
void tarndEventInit(void);

const tarndSettings *tarndSettingsGet(void);
// The configuration document while the worker starts up; NULL afterwards.
json_object *tarndConfigGet(void);
// Hands a document to the modules' init functions in place of the loaded
// one (tests); the caller keeps ownership.
void tarndConfigSet(json_object *doc);
// -D, or "/etc/tarnd/mote_db".
const char *tarndMoteDbBackupPath(void);
