// The recording fakes of fake-command from C++: the calls one fake received
// (each call: the path it was run by, then its arguments), and its script
// for the next calls.
#pragma once

#include <string>
#include <vector>

namespace harness {

using FakeCall = std::vector<std::string>;

// Calls of the fake named name (its file name), oldest first.
std::vector<FakeCall> fakeCalls(const std::string &name);

struct FakeScript {
    std::string output;        // printed on stdout
    int status = 0;            // exit status
    bool waitForTerm = false;  // runs until SIGTERM
};
void scriptFake(const std::string &name, const FakeScript &script);

// Places the fake at an absolute path (inside the sandbox's overlays).
bool installFake(const std::string &path);

}  // namespace harness
