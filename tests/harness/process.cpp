/*
 * Runs, watches and stops processes for the harness and sets up sandbox files. run forks a child
 * with all three standard streams on pipes, writes the input, drains stdout and stderr under a
 * deadline and reaps the child. spawn forks a background child that stopProcess or waitExit reap
 * later. The mount helpers act only when SUITE_IN_SANDBOX is 1.
 */
#include "harness/process.h"

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace harness {

namespace {

using Clock = std::chrono::steady_clock;

void applyEnv(const std::vector<std::string> &env) {
    for (const std::string &e : env) {
        // An entry starting with '-' removes the named variable, and entries without '=' are
        // skipped; e.g. {"-A", "B=x=y"} unsets A and sets B to "x=y", since only the first '='
        // splits.
        if (!e.empty() && e[0] == '-') {
            unsetenv(e.c_str() + 1);
            continue;
        }
        size_t eq = e.find('=');
        if (eq == std::string::npos) continue;
        setenv(e.substr(0, eq).c_str(), e.c_str() + eq + 1, 1);
    }
}

[[noreturn]] void execArgv(const std::vector<std::string> &argv) {
    std::vector<char *> args;
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails; 127 is the shell's status for a command that can't be found.
    fprintf(stderr, "exec %s: %s\n", args[0], strerror(errno));
    _exit(127);
}

void redirect(const std::string &file, int fd) {
    if (file.empty()) return;
    int f = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (f < 0) _exit(126);
    dup2(f, fd);
    close(f);
}

}  // namespace

// status stays -1 when the pipes or the fork failed, so the accessors treat a negative status as
// neither exited nor signalled.
bool RunResult::exited() const { return status >= 0 && WIFEXITED(status); }
int RunResult::exitCode() const { return exited() ? WEXITSTATUS(status) : -1; }
int RunResult::signal() const { return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

RunResult run(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              std::chrono::milliseconds timeout, const std::string &input) {
    RunResult r;
    int in[2], out[2], err[2];
    // O_CLOEXEC keeps the pipe ends from leaking into the exec'd program; the dup2 copies on 0, 1
    // and 2 lack the flag and survive.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) return r;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        applyEnv(env);
        execArgv(argv);
    }
    // The parent closes the child's ends, so reading out and err sees end-of-file once the child
    // and its descendants close theirs.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (pid < 0) {
        close(in[1]);
        close(out[0]);
        close(err[0]);
        return r;
    }
    // Small inputs only: written before reading.
    if (!input.empty()) (void)!write(in[1], input.data(), input.size());
    // Closing the write end gives the child end-of-file on stdin.
    close(in[1]);

    auto deadline = Clock::now() + timeout;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // At the deadline the child gets SIGKILL and the loop ends; waitpid below then reaps it,
        // so status reports the signal.
        if (left.count() <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(fds, 2, int(left.count())) < 0 && errno != EINTR) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !fds[i].revents) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (auto &f : fds)
        if (f.fd >= 0) close(f.fd);
    while (waitpid(pid, &r.status, 0) < 0 && errno == EINTR) {
    }
    return r;
}

pid_t spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
            const std::string &outFile, const std::string &errFile) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        redirect(outFile, 1);
        redirect(errFile, 2);
        applyEnv(env);
        execArgv(argv);
    }
    return pid;
}

bool processAlive(pid_t pid) {
    if (pid <= 0 || kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    size_t paren = line.rfind(')');
    // The state letter follows the last ')' and a blank, because the command name in parentheses
    // may itself hold ')' or blanks; e.g. "123 (a) b) Z 1" reads Z. A line that can't be parsed
    // counts as alive.
    return paren == std::string::npos || paren + 2 >= line.size() || line[paren + 2] != 'Z';
}

int waitExit(pid_t pid, std::chrono::milliseconds timeout) {
    int status = -1;
    auto deadline = Clock::now() + timeout;
    while (Clock::now() < deadline) {
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        if (r < 0) return -1;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

int stopProcess(pid_t pid, int sig, std::chrono::milliseconds timeout) {
    if (pid <= 0) return -1;
    kill(pid, sig);
    auto deadline = Clock::now() + timeout;
    for (bool killed = false;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return status;
        // waitpid fails for a pid that isn't our child, so no status can be read; the process
        // counts as ended once it is gone or a zombie.
        if (r < 0 && !processAlive(pid)) return 0;  // not our child: gone
        // After the first deadline SIGKILL gets a further 5 seconds; if the process still lives
        // then, the result is -1.
        if (Clock::now() >= deadline) {
            if (killed) return -1;
            kill(pid, SIGKILL);
            killed = true;
            deadline = Clock::now() + 5s;
        }
        std::this_thread::sleep_for(10ms);
    }
}

bool waitUntil(const std::function<bool()> &cond, std::chrono::milliseconds timeout,
               std::chrono::milliseconds step) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        if (cond()) return true;
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(step);
    }
}

bool tcpAccepts(int port, const std::string &host) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(uint16_t(port));
    // host must be a dotted IPv4 address; names aren't resolved, and a failed parse leaves the
    // address all zero.
    inet_pton(AF_INET, host.c_str(), &sa.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) == 0;
    close(fd);
    return ok;
}

static bool inSandbox() {
    const char *in = std::getenv("SUITE_IN_SANDBOX");
    return in && std::string(in) == "1";
}

bool writableOverlay(const std::string &dir) {
    if (!inSandbox()) return false;
    char real[PATH_MAX];
    if (!::realpath(dir.c_str(), real)) return false;
    std::string layer = "/run/suite-overlay/test" + std::string(real);
    if (run({"mkdir", "-p", layer + "/upper", layer + "/work"}).exitCode() != 0) return false;
    std::string opts = "lowerdir=" + std::string(real) + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
    // The overlay is mounted over the resolved directory itself, so its files stay visible while
    // writes go to an upper directory kept below /run/suite-overlay/test.
    return ::mount("overlay", real, "overlay", 0, opts.c_str()) == 0;
}

bool bindFile(const std::string &source, const std::string &target) {
    if (!inSandbox()) return false;
    return ::mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool copyFixture(const std::string &dir) {
    return run({harnessPath("sandbox-inner"), "--copy-fixture", dir}).exitCode() == 0;
}

std::string readFile(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void writeFile(const std::string &path, const std::string &text, unsigned mode) {
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << text;
    }
    // The inner scope closes the stream before chmod, and the mode is applied whether or not the
    // file existed.
    chmod(path.c_str(), mode);
}

static std::string envPath(const char *var, const char *fallback, const std::string &relative) {
    const char *base = getenv(var);
    return std::string(base && *base ? base : fallback) + "/" + relative;
}

std::string binaryPath(const std::string &relative) {
    return envPath("SUITE_BINARY_DIR", ".", relative);
}

std::string sourcePath(const std::string &relative) {
    return envPath("SUITE_SOURCE_DIR", ".", relative);
}

std::string harnessPath(const std::string &name) {
    return std::string(SUITE_HARNESS_DIR) + "/" + name;
}

}  // namespace harness
