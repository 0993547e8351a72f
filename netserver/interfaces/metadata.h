// Gateway metadata: static name/value pairs and periodic commands whose
// latest results join every gateway statistics message of the bridge and
// the multiplexer.
//
// Contents: the command set read from a "metadata" object; its pairs in
// print order (static pairs, then each command with its last result); the
// runner, which runs the commands in order, one pass every interval, each
// in a child process watched by the event loop (it never blocks the loop).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "evloop.h"

struct json_object;
struct dbgModule;

constexpr int METADATA_DEFAULT_DURATION = 5;   // s
constexpr int METADATA_DEFAULT_INTERVAL = 60;  // s
constexpr size_t METADATA_OUTPUT_MAX = 4096;   // output kept per command
constexpr int METADATA_KILL_GRACE_S = 1;       // SIGTERM to SIGKILL

// The command being run and its child.
struct metadataRunner {
    evloopTimeout periodTimer;   // "Metadata: command timer"
    evloopTimeout limitTimer;    // the duration, then the SIGKILL grace
    evloopTimeout reapTimer;     // polls for the child's end
    evloopTimeout groupKillTimer; // SIGKILL to what is left of a group sent SIGTERM
    pid_t termGroup;             // that group, 0 when none
    evloopReady outReady;        // the child's standard output
    int outFd;                   // -1 when closed
    pid_t pid;                   // 0 when none, or reaped
    pid_t group;                 // the command's process group (its first PID)
    int status;                  // wait status once reaped
    int current;                 // command index; -1 between passes
    int signals;                 // 0 none sent, 1 SIGTERM, 2 SIGKILL
    bool started;
    std::string out;
};

struct metadataCommandSet {
    int staticCount;
    int interval;        // s between runs
    int duration;        // s a command may run
    int commandCount;
    // Static names, static values, command names, command lines, in that order.
    std::vector<std::string> texts;
    // One per command; none until a run produced it.
    std::vector<std::optional<std::string>> results;
    metadataRunner run;
    dbgModule *dbg;

    const std::string &staticName(int i) const { return texts[size_t(i)]; }
    const std::string &staticValue(int i) const { return texts[size_t(staticCount + i)]; }
    const std::string &commandName(int i) const { return texts[size_t(2 * staticCount + i)]; }
    const std::string &commandLine(int i) const { return texts[size_t(2 * staticCount + commandCount + i)]; }
    // Commands are run (and printed) only when all three are non-zero.
    bool commandsActive() const { return interval && duration && commandCount; }
};

// The set described by a "metadata" object ({"static":{...}, "dynamic":
// {"commands":{...}, "max_execution_duration", "execution_interval"}}), or
// none when obj is NULL. Logs what it read to dbg.
metadataCommandSet *metadataConfigRead(json_object *obj, dbgModule *dbg);
// Stops the runner (a running child is killed and reaped) and frees.
void metadataFree(metadataCommandSet *set);

// Runner: the first pass starts at once, the next interval seconds after a
// pass ended. Results: the output without trailing line ends (at most
// METADATA_OUTPUT_MAX bytes); "TIMEOUT" for a command that ran too long,
// could not start or cannot be split.
void metadataInit(metadataCommandSet *set);
void metadataRun(metadataCommandSet *set);
void metadataDeinit(metadataCommandSet *set);
// Splits a command line: blanks separate outside quotes, a backslash takes
// the next character literally, '...' and "..." quote (an empty pair is an
// empty argument). The argument count, or -1 for an unterminated quote.
int metadataSplitCommand(const char *line, std::vector<std::string> &argv);
// A copy in which each line feed is the two characters \n and each
// carriage return \r: results are one line in every format.
std::string metadataEscape(const std::string &text);

// True for a child the runner has started and not reaped yet (the worker's
// SIGCHLD reaper leaves those to it). Async-signal-safe.
bool metadataChildOwned(pid_t pid);

// Calls fn with every pair to print: the static pairs, then, when commands
// are active, each command's name with its last result ("NULL" while none).
template <class Fn>
void metadataForEachPair(const metadataCommandSet *set, Fn &&fn) {
    if (!set) return;
    for (int i = 0; i < set->staticCount; i++) fn(set->staticName(i), set->staticValue(i));
    if (!set->commandsActive()) return;
    static const std::string none = "NULL";
    for (int i = 0; i < set->commandCount; i++) {
        const auto &r = set->results[size_t(i)];
        fn(set->commandName(i), r ? *r : none);
    }
}
