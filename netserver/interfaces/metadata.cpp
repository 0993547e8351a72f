/*
 * Runs each set's commands in order, one child process at a time, without blocking the event loop.
 * startCommand forks the child with its output on a non-blocking pipe, then arms a duration limit
 * and a reap poll. outputCB collects the output, reapCB and reap detect the end, and limitCB
 * escalates from SIGTERM to SIGKILL on the child's process group. finish records the result and
 * starts the next command. After the last command the period timer schedules the next pass. The
 * atomic owned slots are shared with a SIGCHLD reaper, so it leaves these children alone.
 */
#include "metadata.h"

#include <fcntl.h>
#include <json-c/json.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>

#include "dbg.h"

namespace {

// Returns NULL when obj is NULL or has no such key, so lookups can be chained.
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

// Leaves both vectors untouched when obj is not a JSON object. A NULL value becomes an empty text.
void pairsOf(json_object *obj, std::vector<std::string> &names, std::vector<std::string> &values) {
    if (!obj || !json_object_is_type(obj, json_type_object)) return;
    json_object_object_foreach(obj, key, val) {
        names.emplace_back(key);
        values.emplace_back(val ? json_object_get_string(val) : "");
    }
}

// Children started and not reaped yet, read by the SIGCHLD reaper.
constexpr int OWNED_MAX = 4;
std::atomic<pid_t> owned[OWNED_MAX];

// Claims the first empty slot with compare-and-swap. When all four slots hold a PID, this one is
// not recorded.
void own(pid_t pid) {
    for (auto &o : owned) {
        pid_t none = 0;
        if (o.compare_exchange_strong(none, pid)) return;
    }
}

// Clears every slot that holds pid.
void disown(pid_t pid) {
    for (auto &o : owned) {
        pid_t mine = pid;
        o.compare_exchange_strong(mine, 0);
    }
}

}  // namespace

// Only atomic loads. The pid > 0 test keeps an empty slot (0) from matching.
bool metadataChildOwned(pid_t pid) {
    for (auto &o : owned)
        if (pid > 0 && o.load() == pid) return true;
    return false;
}

namespace {

#define MDLOG(set, lvl, ...) dbgLog((set)->dbg, lvl, __VA_ARGS__)

constexpr unsigned REAP_POLL_US = 10000;

void startCommand(metadataCommandSet *set);
void periodCB(void *arg) { metadataRun(static_cast<metadataCommandSet *>(arg)); }

// Safe to call twice: the second call sees outFd -1 and returns.
void closeOutput(metadataRunner *r) {
    if (r->outFd < 0) return;
    evloopReadyUnregister(&r->outReady);
    close(r->outFd);
    r->outFd = -1;
}

// Reaps the child if it has ended; true when there is none left.
bool reap(metadataRunner *r) {
    if (r->pid <= 0) return true;
    int st;
    pid_t got = waitpid(r->pid, &st, WNOHANG);
    if (got == r->pid || (got < 0 && errno == ECHILD)) {
        disown(r->pid);
        r->status = got == r->pid ? st : -1;
        r->pid = 0;
        return true;
    }
    return false;
}

// Whatever the command started lives in its process group: a signal to
// the group reaches the processes the command left behind too.
void signalGroup(pid_t group, int sig) {
    if (group > 0) kill(-group, sig);
}

// Runs METADATA_KILL_GRACE_S after finish left a group that was sent SIGTERM.
void groupKillCB(void *arg) {
    metadataRunner *r = &static_cast<metadataCommandSet *>(arg)->run;
    signalGroup(r->termGroup, SIGKILL);
    r->termGroup = 0;
}

// The command's result; then the next command, or the end of the pass.
void finish(metadataCommandSet *set) {
    metadataRunner *r = &set->run;
    evloopTimeoutCancel(&r->limitTimer);
    evloopTimeoutCancel(&r->reapTimer);
    closeOutput(r);
    // Only one group can be waiting for its SIGKILL, so a group still pending from an earlier
    // command is killed now.
    if (r->signals == 1) {
        // Sent SIGTERM: the rest of the group gets SIGKILL after the grace.
        if (r->termGroup) signalGroup(r->termGroup, SIGKILL);
        r->termGroup = r->group;
        evloopTimeoutRegister(&r->groupKillTimer, METADATA_KILL_GRACE_S, 0);
    }
    // Exit status 127 is what child() uses when it cannot set up or exec, so that case counts as
    // failure too.
    bool failed = r->signals || !WIFEXITED(r->status) || WEXITSTATUS(r->status) == 127;
    std::string &out = r->out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    set->results[size_t(r->current)] = failed ? std::string("TIMEOUT") : metadataEscape(out);
    MDLOG(set, dbgLevelDebug, "%s: %s -> %s", __func__, set->commandName(r->current).c_str(),
          set->results[size_t(r->current)]->c_str());
    r->current++;
    startCommand(set);
}

// Polls for the child's end: it ends the command once the output is closed
// too, or at once after a signal (a grandchild may hold the output open).
void reapCB(void *arg) {
    auto *set = static_cast<metadataCommandSet *>(arg);
    metadataRunner *r = &set->run;
    if (reap(r) && (r->outFd < 0 || r->signals)) {
        finish(set);
        return;
    }
    evloopTimeoutRegister(&r->reapTimer, 0, REAP_POLL_US);
}

// First fired after duration seconds. It sends SIGTERM and re-arms for the grace period; when that
// fires too, it sends SIGKILL. The next reap then ends the command, because a signal was sent.
void limitCB(void *arg) {
    auto *set = static_cast<metadataCommandSet *>(arg);
    metadataRunner *r = &set->run;
    if (reap(r) && r->signals == 0 && r->outFd >= 0) {
        // The child is gone but something it started still holds its output.
        MDLOG(set, dbgLevelInfo, "  -- TIMEOUT.");
        signalGroup(r->group, SIGTERM);
        r->signals = 1;
        finish(set);
        return;
    }
    if (r->pid <= 0) {
        finish(set);
        return;
    }
    if (r->signals == 0) {
        MDLOG(set, dbgLevelInfo, "  -- TIMEOUT.");
        signalGroup(r->group, SIGTERM);
        r->signals = 1;
        evloopTimeoutRegister(&r->limitTimer, METADATA_KILL_GRACE_S, 0);
    } else if (r->signals == 1) {
        signalGroup(r->group, SIGKILL);
        r->signals = 2;
    }
}

// Drains the pipe until EAGAIN. Bytes past METADATA_OUTPUT_MAX are read but discarded. For
// example, with 4000 bytes kept, a 200-byte read keeps 96.
void outputCB(void *arg) {
    auto *set = static_cast<metadataCommandSet *>(arg);
    metadataRunner *r = &set->run;
    char buf[4096];
    for (;;) {
        ssize_t n = read(r->outFd, buf, sizeof buf);
        if (n > 0) {
            size_t keep = std::min(size_t(n), METADATA_OUTPUT_MAX - std::min(r->out.size(), METADATA_OUTPUT_MAX));
            r->out.append(buf, keep);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        break;  // end of output, or an error
    }
    // On end of output, the command finishes here if the child has already been reaped; otherwise
    // reapCB finishes it.
    closeOutput(r);
    if (reap(r)) finish(set);
}

// The child: a process group of its own, default signal handling, no
// descriptors but the three, stdin from /dev/null, stdout into the pipe.
[[noreturn]] void child(int outFd, const std::vector<std::string> &args) {
    // Set in both child and parent, so the group exists whichever process runs first.
    setpgid(0, 0);
    for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int in = open("/dev/null", O_RDONLY);
    // dup2 onto descriptor 1 gives a copy without the close-on-exec flag that pipe2 set, so the
    // write end survives exec only as standard output.
    if (in < 0 || dup2(in, 0) < 0 || dup2(outFd, 1) < 0) _exit(127);
    if (close_range(3, ~0U, 0) < 0)
        for (int fd = 3, max = int(sysconf(_SC_OPEN_MAX)); fd < max && fd < 65536; fd++) close(fd);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

// Starts the first command from current onward that can run. A command that cannot be split, or
// whose pipe or fork fails, gets "TIMEOUT" and is skipped.
void startCommand(metadataCommandSet *set) {
    metadataRunner *r = &set->run;
    for (; r->current < set->commandCount; r->current++) {
        const std::string &line = set->commandLine(r->current);
        std::vector<std::string> args;
        int argc = metadataSplitCommand(line.c_str(), args);
        MDLOG(set, dbgLevelDebug, "step 2: parsering command: %s", line.c_str());
        for (int i = 0; i < argc; i++) MDLOG(set, dbgLevelDebug, "  -- argc %d: %s", i, args[size_t(i)].c_str());
        if (argc <= 0) {
            MDLOG(set, dbgLevelErr, "%s: command %s cannot be split, not run", __func__,
                  set->commandName(r->current).c_str());
            set->results[size_t(r->current)] = "TIMEOUT";
            continue;
        }
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) < 0) {
            MDLOG(set, dbgLevelErr, "%s: pipe: %s", __func__, strerror(errno));
            set->results[size_t(r->current)] = "TIMEOUT";
            continue;
        }
        // The reaper must not take the child before it is known as ours.
        sigset_t chld, old;
        sigemptyset(&chld);
        sigaddset(&chld, SIGCHLD);
        // SIGCHLD stays blocked until own has stored the PID, so a reaper triggered by this child
        // finds it already marked as owned.
        sigprocmask(SIG_BLOCK, &chld, &old);
        MDLOG(set, dbgLevelDebug, "step 3: fork to execute");
        pid_t pid = fork();
        if (pid == 0) child(fds[1], args);
        if (pid > 0) {
            own(pid);
            setpgid(pid, pid);  // also here: no signal may miss the group
        }
        sigprocmask(SIG_SETMASK, &old, nullptr);
        // The parent closes the write end so that end of output comes only when the child and
        // everything it started have closed theirs.
        close(fds[1]);
        if (pid < 0) {
            MDLOG(set, dbgLevelErr, "%s: fork: %s", __func__, strerror(errno));
            close(fds[0]);
            set->results[size_t(r->current)] = "TIMEOUT";
            continue;
        }
        MDLOG(set, dbgLevelDebug, "  -- Child: %d running...", int(pid));
        fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
        r->pid = pid;
        r->group = pid;
        r->status = 0;
        r->signals = 0;
        r->out.clear();
        r->outFd = fds[0];
        evloopReadReadyCreate(&r->outReady, "Metadata: command output", r->outFd, outputCB, set);
        evloopReadyRegister(&r->outReady);
        // The duration limit and the 10 ms reap poll start together.
        evloopTimeoutRegister(&r->limitTimer, unsigned(set->duration), 0);
        evloopTimeoutRegister(&r->reapTimer, 0, REAP_POLL_US);
        return;
    }
    // current -1 marks the pass as finished, so periodCB's metadataRun will start the next one
    // after interval seconds.
    r->current = -1;
    MDLOG(set, dbgLevelDebug, "step 5: sleep for interval: %ds", set->interval);
    MDLOG(set, dbgLevelDebug, "----------DONE----------");
    evloopTimeoutRegister(&r->periodTimer, unsigned(set->interval), 1);
}

}  // namespace

// A closing quote pushes its argument at once. For example, echo 'a b' "" gives echo, a b and an
// empty argument, for a count of 3. A backslash at the end of the line adds nothing but still
// marks an argument pending.
int metadataSplitCommand(const char *line, std::vector<std::string> &argv) {
    argv.clear();
    std::string cur;
    bool pending = false;
    char quote = 0;
    for (const char *p = line; *p; p++) {
        char c = *p;
        if (quote) {
            if (c == quote) {
                quote = 0;
                argv.push_back(cur);
                cur.clear();
                pending = false;
            } else {
                cur += c;
            }
        } else if (c == ' ' || c == '\t') {
            if (pending) argv.push_back(cur);
            cur.clear();
            pending = false;
        } else if (c == '\\') {
            if (p[1]) cur += *++p;
            pending = true;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else {
            cur += c;
            pending = true;
        }
    }
    if (quote) return -1;
    if (pending) argv.push_back(cur);
    return int(argv.size());
}

// The timers are set up before metadataRun, which starts the first pass immediately. A second call
// is ignored while started is set.
void metadataInit(metadataCommandSet *set) {
    if (!set || set->run.started) return;
    metadataRunner *r = &set->run;
    r->started = true;
    r->outFd = -1;
    r->current = -1;
    evloopTimeoutInit(&r->periodTimer, "Metadata: command timer", periodCB, set);
    evloopTimeoutInit(&r->limitTimer, "Metadata: command limit", limitCB, set);
    evloopTimeoutInit(&r->reapTimer, "Metadata: command reap", reapCB, set);
    evloopTimeoutInit(&r->groupKillTimer, "Metadata: group kill", groupKillCB, set);
    metadataRun(set);
}

void metadataRun(metadataCommandSet *set) {
    metadataRunner *r = &set->run;
    // A period timer that fires while a pass is still running does not start a second pass.
    if (r->current >= 0) return;  // a pass is running
    MDLOG(set, dbgLevelDebug, "------MetaData Run------");
    r->current = 0;
    startCommand(set);
}

void metadataDeinit(metadataCommandSet *set) {
    if (!set || !set->run.started) return;
    metadataRunner *r = &set->run;
    evloopTimeoutCancel(&r->periodTimer);
    evloopTimeoutCancel(&r->limitTimer);
    evloopTimeoutCancel(&r->reapTimer);
    evloopTimeoutCancel(&r->groupKillTimer);
    closeOutput(r);
    // Kills a group still in its grace period, then the running child and its group, and waits
    // without WNOHANG for the child to end, retrying on EINTR.
    signalGroup(r->termGroup, SIGKILL);
    r->termGroup = 0;
    if (r->pid > 0) {
        signalGroup(r->group, SIGKILL);
        kill(r->pid, SIGKILL);
        while (waitpid(r->pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        disown(r->pid);
        r->pid = 0;
    }
    r->current = -1;
    r->started = false;
}

namespace {

metadataCommandSet *configRead(json_object *obj, dbgModule *dbg) {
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
    // Appends in the order the staticName, staticValue, commandName and commandLine accessors
    // index.
    for (auto *part : {&sNames, &sValues, &cNames, &cLines})
        set->texts.insert(set->texts.end(), part->begin(), part->end());
    // One empty optional per command, which prints as "NULL" until a run fills it.
    set->results.resize(cNames.size());
    set->dbg = dbgModuleGet("metadata");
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

}  // namespace

metadataCommandSet *metadataConfigRead(json_object *obj, dbgModule *dbg) { return configRead(obj, dbg); }

void metadataFree(metadataCommandSet *set) {
    metadataDeinit(set);
    delete set;
}

// For example, "a\nb" becomes the four characters a, \, n, b.
std::string metadataEscape(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}
