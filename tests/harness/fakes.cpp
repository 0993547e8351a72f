/*
 * Reads and writes the files through which fake-command reports and is steered, all under
 * $SUITE_SCRATCH (else /run/suite). fakeCalls parses one fake's fake-argv record, and scriptFake
 * writes the output, status and wait marker that its next calls follow.
 */
#include "harness/fakes.h"

#include "harness/process.h"

#include <cstdlib>
#include <unistd.h>

namespace harness {

namespace {

std::string scratch() {
    const char *s = getenv("SUITE_SCRATCH");
    return s && *s ? s : "/run/suite";
}

}  // namespace

std::vector<FakeCall> fakeCalls(const std::string &name) {
    std::vector<FakeCall> calls;
    std::string all = readFile(scratch() + "/fake-argv/" + name);
    size_t pos = 0;
    while (pos < all.size()) {
        size_t end = all.find('\n', pos);
        if (end == std::string::npos) break;  // a call still being written
        FakeCall call;
        size_t field = pos;
        for (;;) {
            // Fields are split on \037 bytes; a separator past this call's newline belongs to a
            // later call, so the rest up to the newline is the last field, e.g. "a\037b\n" gives
            // {"a", "b"}.
            size_t sep = all.find('\037', field);
            if (sep == std::string::npos || sep > end) {
                call.push_back(all.substr(field, end - field));
                break;
            }
            call.push_back(all.substr(field, sep - field));
            field = sep + 1;
        }
        calls.push_back(call);
        pos = end + 1;
    }
    return calls;
}

void scriptFake(const std::string &name, const FakeScript &script) {
    std::string base = scratch() + "/fake-script/" + name;
    run({"mkdir", "-p", scratch() + "/fake-script"});
    writeFile(base + ".out", script.output);
    writeFile(base + ".status", std::to_string(script.status));
    if (script.waitForTerm) writeFile(base + ".wait", "");
    else unlink((base + ".wait").c_str());
}

bool installFake(const std::string &path) { return run({harnessPath("install-fake"), path}).exitCode() == 0; }

}  // namespace harness
