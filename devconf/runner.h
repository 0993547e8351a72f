// Command runner: the one way the library and the agent run a program. The
// program is found in PATH and started with its argv, never through a shell,
// so outside text stays one argument. stderr goes to /dev/null; stdout is
// captured on request (at most kCommandOutputMax bytes, the rest drained) or
// goes to /dev/null; stdin is fed on request or is /dev/null.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace devconf {

inline constexpr int kCommandNotStarted = -1;
inline constexpr size_t kCommandOutputMax = 64 * 1024;

struct CommandIo {
  const std::string *input = nullptr;  // written to stdin, which is then closed
  std::string *output = nullptr;       // receives stdout
};

// Exit status 0..255, 128 + signal number when killed, or kCommandNotStarted.
using CommandRunner = int (*)(const std::vector<std::string> &argv, const CommandIo &io);

int runCommand(const std::vector<std::string> &argv, const CommandIo &io = {});

// The runner that forks and executes.
int execCommand(const std::vector<std::string> &argv, const CommandIo &io);

// Swaps the runner behind runCommand (tests); returns the previous one.
CommandRunner setCommandRunner(CommandRunner runner);

// For a child between fork and exec (async-signal-safe): an empty signal
// mask and every disposition at its default. A blocked mask and ignored
// signals survive exec; a program started from a thread that blocks the
// quit signals could otherwise never be stopped by them.
void resetChildSignals();

}  // namespace devconf
