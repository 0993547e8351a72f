#include "metadata.h"

#include <json-c/json.h>

#include <new>

#include "dbg.h"

namespace {

json_object *member(json_object *obj, const char *key) {
    json_object *v = nullptr;
    if (!obj || !json_object_object_get_ex(obj, key, &v)) return nullptr;
    return v;
}

// UCI gives texts, a hand-written document numbers; both are taken.
int memberInt(json_object *obj, const char *key, int def) {
    json_object *v = member(obj, key);
    if (!v) return def;
    return json_object_get_int(v);
}

void pairsOf(json_object *obj, std::vector<std::string> &names, std::vector<std::string> &values) {
    if (!obj || !json_object_is_type(obj, json_type_object)) return;
    json_object_object_foreach(obj, key, val) {
        names.emplace_back(key);
        values.emplace_back(val ? json_object_get_string(val) : "");
    }
}

}  // namespace

metadataCommandSet *metadataConfigRead(json_object *obj, dbgModule *dbg) {
    if (!obj) return nullptr;
    auto *set = new (std::nothrow) metadataCommandSet{};
    if (!set) {
        dbgLog(dbg, dbgLevelErr, "Faile to malloc memory for metadata.");
        return nullptr;
    }
    std::vector<std::string> sNames, sValues, cNames, cLines;
    pairsOf(member(obj, "static"), sNames, sValues);
    json_object *dyn = member(obj, "dynamic");
    pairsOf(member(dyn, "commands"), cNames, cLines);
    set->staticCount = int(sNames.size());
    set->commandCount = int(cNames.size());
    set->duration = memberInt(dyn, "max_execution_duration", METADATA_DEFAULT_DURATION);
    set->interval = memberInt(dyn, "execution_interval", METADATA_DEFAULT_INTERVAL);
    for (auto *part : {&sNames, &sValues, &cNames, &cLines})
        set->texts.insert(set->texts.end(), part->begin(), part->end());
    set->results.resize(cNames.size());
    dbgLog(dbg, dbgLevelInfo, "static num: %d", set->staticCount);
    dbgLog(dbg, dbgLevelInfo, "command num: %d", set->commandCount);
    for (int i = 0; i < set->staticCount; i++)
        dbgLog(dbg, dbgLevelInfo, "%s: %s", set->staticName(i).c_str(), set->staticValue(i).c_str());
    for (int i = 0; i < set->commandCount; i++)
        dbgLog(dbg, dbgLevelInfo, "%s: %s", set->commandName(i).c_str(), set->commandLine(i).c_str());
    dbgLog(dbg, dbgLevelInfo, "duration: %d", set->duration);
    dbgLog(dbg, dbgLevelInfo, "interval: %d", set->interval);
    return set;
}

void metadataFree(metadataCommandSet *set) { delete set; }
