/*
 * Runs an external command by argv and reports how it ended. The parent forks, the child resets
 * its signal state and execs, and the parent waits and decodes the status into monCmdResult.
 */
#include "runcmd.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

monCmdResult monitor_run(const std::vector<std::string> &argv) {
    monCmdResult r;
    if (argv.empty()) {
        r.code = EINVAL;
        return r;
    }
    std::vector<char *> args;
    args.reserve(argv.size() + 1);
    // The pointers borrow argv's strings, which outlive execvp; execvp's signature needs them
    // non-const.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = fork();
    if (pid < 0) {
        r.code = errno;
        return r;
    }
    if (pid == 0) {
        // The command starts as from a clean shell: no signal blocked and
        // none ignored, whatever we inherited or set for ourselves.
        struct sigaction dfl{};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp failed; _exit skips the atexit handlers and the stdio buffers
        // copied by fork.
        _exit(127);
    }
    int status = 0;
    // Retries when a signal interrupts the wait; any other error leaves end as NotRun with errno
    // in code.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            r.code = errno;
            return r;
        }
    }
    if (WIFEXITED(status)) {
        r.end = monCmdEnd::Exited;
        r.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.end = monCmdEnd::Signaled;
        r.code = WTERMSIG(status);
    } else {
        r.end = monCmdEnd::Other;
        r.code = status;
    }
    return r;
}
