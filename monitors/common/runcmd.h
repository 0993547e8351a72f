// Runs a command by argv (fork, execvp, waitpid) with no shell between, and
// tells how it ended: outside text passed as an argument is never parsed.
#pragma once

#include <string>
#include <vector>

enum class monCmdEnd {
    NotRun,    // fork failed; code is errno
    Exited,    // code is the exit status (127: the program could not be run)
    Signaled,  // code is the signal number
    Other,     // code is the raw wait status
};

struct monCmdResult {
    monCmdEnd end = monCmdEnd::NotRun;
    int code = 0;
    bool ok() const { return end == monCmdEnd::Exited && code == 0; }
};

// argv[0] is searched in PATH; stdin, stdout and stderr are inherited; the
// command starts with no signal blocked and every signal at its default.
monCmdResult monitor_run(const std::vector<std::string> &argv);
