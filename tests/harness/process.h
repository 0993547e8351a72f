// Running programs from tests: run to completion with captured output, spawn
// in the background, stop by pid, and wait for a condition with a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace harness {

using namespace std::chrono_literals;

struct RunResult {
    int status = -1;         // raw wait status
    bool timedOut = false;   // killed after the time limit
    std::string out, err;
    bool exited() const;
    int exitCode() const;    // -1 unless exited
    int signal() const;      // 0 unless killed by a signal
};

// Runs argv[0] (searched in PATH) with "KEY=VALUE" entries added to the
// environment ("-KEY" removes KEY). Output is captured; the input is fed on stdin.
RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
              std::chrono::milliseconds timeout = 30s, const std::string &input = "");

// Starts argv in the background; stdout/stderr go to the files named (empty:
// inherited). Returns the pid.
pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
            const std::string &outFile = "", const std::string &errFile = "");

// Sends sig and waits for the end; SIGKILL after the time limit. Returns the
// wait status for our own children, 0 for others, -1 if it would not die.
int stopProcess(pid_t pid, int sig = 15, std::chrono::milliseconds timeout = 10s);
// Waits for one of our children to end by itself; -1 after the time limit.
int waitExit(pid_t pid, std::chrono::milliseconds timeout = 10s);

// A process that exists and is not a zombie.
bool processAlive(pid_t pid);

// Polls cond every step until it holds (true) or the time is up (false).
bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout = 10s,
               std::chrono::milliseconds step = 20ms);

// Accepts a TCP connection on host:port right now.
bool tcpAccepts(int port, const std::string &host = "127.0.0.1");

// Inside the sandbox only: a writable overlay (tmpfs upper layer) over a
// host directory such as /usr/lib (/lib), so a test can place files there;
// and a file bound over another (/proc/meminfo, ...). False on failure.
bool writableOverlay(const std::string &dir);
bool bindFile(const std::string &source, const std::string &target);

// Copies a fixture tree into / (only below the sandbox's private paths).
bool copyFixture(const std::string &dir);

std::string readFile(const std::string &path);  // empty when missing
void writeFile(const std::string &path, const std::string &text, unsigned mode = 0644);

// Paths of the build and source trees (SUITE_BINARY_DIR / SUITE_SOURCE_DIR).
std::string binaryPath(const std::string &relative);
std::string sourcePath(const std::string &relative);
// The harness's own scripts (make-tls, ...).
std::string harnessPath(const std::string &name);

}  // namespace harness
