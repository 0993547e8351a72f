// Gateway metadata: static name/value pairs and periodic commands whose
// latest results join every gateway statistics message of the bridge and
// the multiplexer.
//
// Contents: the command set read from a "metadata" object; its pairs in
// print order (static pairs, then each command with its last result).
#pragma once

#include <optional>
#include <string>
#include <vector>

struct json_object;
struct dbgModule;

constexpr int METADATA_DEFAULT_DURATION = 5;   // s
constexpr int METADATA_DEFAULT_INTERVAL = 60;  // s

struct metadataCommandSet {
    int staticCount;
    int interval;        // s between runs
    int duration;        // s a command may run
    int commandCount;
    // Static names, static values, command names, command lines, in that order.
    std::vector<std::string> texts;
    // One per command; none until a run produced it.
    std::vector<std::optional<std::string>> results;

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
void metadataFree(metadataCommandSet *set);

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
