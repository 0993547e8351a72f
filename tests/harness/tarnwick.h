// Starting the real tarnwick binary in a test: the minimal database it needs,
// an environment free of the caller's debug settings, its log in a file.
#pragma once

#include "harness/process.h"

#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

// /etc/dbm/dbm.db with the version table that the worker checks first.
bool makeDbmVersionTable(int version = 1000);

// Environment additions for tarnwick: no inherited debug variables, and a
// crash signal sent from outside ends it as that signal (no sanitizer report).
std::vector<std::string> tarnwickEnv();

class Tarnwick {
public:
    explicit Tarnwick(std::string logFile = "");  // default $SUITE_SCRATCH/tarnwick.log
    ~Tarnwick() { stop(); }
    Tarnwick(const Tarnwick &) = delete;
    Tarnwick &operator=(const Tarnwick &) = delete;

    // Runs tarnwick with args (e.g. {"-f", "-V"}); stderr goes to the log
    // file, which is emptied first.
    pid_t start(const std::vector<std::string> &args, const std::vector<std::string> &env = {});
    // Waits until the log holds the text (e.g. "ENTER evloopRun").
    bool waitLog(const std::string &text, std::chrono::milliseconds timeout = 10s) const;
    std::string log() const { return readFile(logFile_); }
    const std::string &logFile() const { return logFile_; }
    // Signals and waits; the wait status, or -1.
    int stop(int sig = 15);
    pid_t pid() const { return pid_; }

private:
    std::string logFile_;
    pid_t pid_ = -1;
};

}  // namespace harness
