// The process frame through the real binary, inside the sandbox.
#include "harness/process.h"
#include "harness/syslog.h"
#include "harness/tarnwick.h"

#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

namespace {

using namespace harness;

// This is the exact stderr expected from -h and from every rejected command line below.
const std::string kUsage =
    "Usage: tarnwick [-dhv] [-C conf-file]\n"
    "       -d: Do NOT fork into the background: run in debug mode.\n"
    "       -C: Specify configuration file.\n"
    "       -h: Show usage.\n"
    "       -v: Show version information.\n";

std::string tarnwick() {
    return binaryPath("netserver/tarnwick");
}

std::vector<std::string> baseEnv() {
    return tarnwickEnv();
}

void makeConfigDatabase() {
    ASSERT_TRUE(makeDbmVersionTable());
}

// The command name in /proc/<pid>/stat is in parentheses and may itself hold spaces or ')', so the
// last ')' is used. For "123 (tarn wick) S 45 ...", skipping ") " reads state 'S' and ppid 45. A
// zombie gives -1, so an exited but unreaped worker does not count as a child.
pid_t parentOf(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) return -1;
    size_t paren = line.rfind(')');
    if (paren == std::string::npos) return -1;
    int ppid = -1;
    char state;
    sscanf(line.c_str() + paren + 2, "%c %d", &state, &ppid);
    return state == 'Z' ? -1 : ppid;
}

// Scans every entry in /proc. Names such as "self" parse to 0 through atoi and are skipped. Each
// candidate costs one read of its stat file.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> kids;
    DIR *d = opendir("/proc");
    if (!d) return kids;
    while (dirent *e = readdir(d)) {
        pid_t pid = atoi(e->d_name);
        if (pid > 0 && parentOf(pid) == parent) kids.push_back(pid);
    }
    closedir(d);
    return kids;
}

// A missing or empty file gives -1. Text that does not start with digits gives 0, which callers
// treat as no pid.
pid_t pidFromFile(const std::string &path) {
    std::string text = readFile(path);
    return text.empty() ? -1 : pid_t(atoi(text.c_str()));
}

// The search restarts one past each match, so overlapping hits are counted: "aa" occurs twice in
// "aaa".
size_t countOf(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

// Both -v and every usage case must exit with status 1 and write only to stderr.
TEST(TarndOptions, VersionAndUsageExitOne) {
    RunResult v = run({tarnwick(), "-v"}, baseEnv());
    EXPECT_EQ(v.exitCode(), 1);
    EXPECT_EQ(v.err, "tarnwick v1.0\n\n");
    EXPECT_EQ(v.out, "");

    // Each entry is a flag missing its argument, an unknown or combined flag, or a stray word. The
    // trace names the last word.
    const std::vector<std::vector<std::string>> usageCases = {
        {"-h"}, {"-x"}, {"-fS"}, {"-f", "extra"}, {"-d"}, {"-C"}, {"-D"}, {"-P"}, {"-f", "-P"},
    };
    for (const auto &args : usageCases) {
        std::vector<std::string> argv = {tarnwick()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = run(argv, baseEnv());
        EXPECT_EQ(r.exitCode(), 1) << args.back();
        EXPECT_EQ(r.err, kUsage) << args.back();
    }
}

// Every spawned pid is recorded, so TearDown sends SIGKILL to any survivor even when an ASSERT
// ended the test early. Each child's stderr goes to errFile.
class TarndProcess : public ::testing::Test {
protected:
    std::string errFile = "/var/etc/tarnwick.err";
    std::vector<pid_t> started;

    void TearDown() override {
        for (pid_t p : started) stopProcess(p, SIGKILL, 2s);
    }
    // Extra variables are appended after the base environment.
    pid_t start(const std::vector<std::string> &args, std::vector<std::string> env = {}) {
        std::vector<std::string> argv = {tarnwick()};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> allEnv = baseEnv();
        allEnv.insert(allEnv.end(), env.begin(), env.end());
        pid_t pid = spawn(argv, allEnv, "", errFile);
        started.push_back(pid);
        return pid;
    }
    std::string log() { return readFile(errFile); }
    // The whole file is read again on each poll until the text appears or the timeout passes.
    bool logHas(const std::string &needle, std::chrono::milliseconds t = 10s) {
        return waitUntil([&] { return log().find(needle) != std::string::npos; }, t);
    }
};

TEST_F(TarndProcess, ForegroundPidFileSecondStartAndStop) {
    makeConfigDatabase();
    const std::string pidFile = "/var/etc/fg.pid";
    pid_t pid = start({"-f", "-V", "-P", pidFile});
    // The PID file is written before the event loop starts, so the pid is polled for before the
    // log is checked.
    ASSERT_TRUE(waitUntil([&] { return pidFromFile(pidFile) == pid; }));
    ASSERT_TRUE(logHas("ENTER evloopRun"));
    EXPECT_EQ(readFile(pidFile), std::to_string(pid));  // decimal, no newline

    // In the foreground and in the background alike.
    for (bool foreground : {true, false}) {
        std::vector<std::string> argv = {tarnwick(), "-V", "-P", pidFile};
        if (foreground) argv.push_back("-f");
        // A second start against the same PID file must be refused in both modes, leaving the
        // first process and its file untouched.
        RunResult second = run(argv, baseEnv());
        EXPECT_EQ(second.exitCode(), 1) << foreground;
        EXPECT_NE(second.err.find("PID file " + pidFile + " exist"), std::string::npos)
            << second.err;
    }
    EXPECT_TRUE(processAlive(pid));
    EXPECT_EQ(pidFromFile(pidFile), pid);

    // After SIGTERM the process must exit 0, remove its PID file, and leave the loop before the
    // handler line is logged.
    kill(pidFromFile(pidFile), SIGTERM);
    int status = waitExit(pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(access(pidFile.c_str(), F_OK), -1);
    std::string out = log();
    EXPECT_NE(out.find("Handler for termination caught signal 15"), std::string::npos) << out;
    EXPECT_NE(out.find("Exiting..."), std::string::npos);
    // A missing LEAVE line gives npos, the largest size_t, so the ordering check fails.
    EXPECT_LT(out.find("LEAVE evloopRun"), out.find("Handler for termination")) << out;
}

TEST_F(TarndProcess, SyslogIdentityAndPriority) {
    // The receiver is created before the run so that it captures every line the process sends.
    SyslogReceiver rx;
    ASSERT_TRUE(rx.ok());
    makeConfigDatabase();
    const std::string pidFile = "/var/etc/sl.pid";
    // A PID file that already exists makes the start fail and log its refusal only to syslog,
    // because -V is absent.
    writeFile(pidFile, "1");
    RunResult r = run({tarnwick(), "-f", "-P", pidFile}, baseEnv());
    EXPECT_EQ(r.exitCode(), 1);
    EXPECT_EQ(r.err, "");  // nothing on the stream without -V
    ASSERT_TRUE(rx.waitFor("PID file " + pidFile + " exist"));
    bool seen = false;
    for (const SyslogMessage &m : rx.messages()) {
        if (m.text != "PID file " + pidFile + " exist") continue;
        seen = true;
        EXPECT_EQ(m.ident, "tarnd");
        // The syslog facility macros hold the facility code shifted left by three, while the
        // receiver reports the bare code.
        EXPECT_EQ(m.facility, LOG_DAEMON >> 3);
        EXPECT_EQ(m.severity, LOG_INFO);
        EXPECT_GT(m.pid, 0);
    }
    EXPECT_TRUE(seen);

    // Level 0 lines go out as LOG_ERR, under the identity of their module.
    unlink(pidFile.c_str());
    // Removing the database makes the sqlite setup fail, which produces a level 0 line.
    unlink("/etc/dbm/dbm.db");
    rx.clear();
    r = run({tarnwick(), "-f"}, baseEnv());
    EXPECT_EQ(r.exitCode(), 1);
    ASSERT_TRUE(rx.waitFor("sqlite init failed"));
    for (const SyslogMessage &m : rx.messages())
        if (m.text.find("sqlite init failed") != std::string::npos) {
            EXPECT_EQ(m.ident, "dbc");
            EXPECT_EQ(m.severity, LOG_ERR);
        }
}

// toFile means output goes to the file named by the environment instead of errFile. keepsOld means
// that file's earlier content survives. showsDebug means the debug-level entry line appears. The
// fifth case shows TARND_DBG_LEVELS overriding -d.
TEST_F(TarndProcess, DebugLevelsAndOutputFiles) {
    makeConfigDatabase();
    const std::string file = "/var/etc/dbg.log";
    const std::string entering = "tarnd    debug: Entering main of tarnwick executive program";
    struct Case {
        std::vector<std::string> args, env;
        bool toFile, keepsOld, showsDebug;
    };
    const Case cases[] = {
        {{"-V"}, {}, false, false, false},
        {{"-V", "-d", "2"}, {}, false, false, true},
        {{"-V"}, {"TARND_DBG_LEVELS=tarnd=debug"}, false, false, true},
        {{"-V"}, {"DBG_LEVELS=tarnd=2"}, false, false, true},
        {{"-V", "-d", "2"}, {"TARND_DBG_LEVELS=tarnd=info"}, false, false, false},
        {{"-V"}, {"DBG_APPEND_FILE_PATH=" + file}, true, true, false},
        {{"-V"}, {"DBG_OUT_FILE_PATH=" + file}, true, false, false},
    };
    for (const Case &c : cases) {
        // Cases with three arguments are labelled by the level "2". The others are labelled by
        // their first variable, or by "-V" when they have none.
        SCOPED_TRACE(c.args.size() > 1 ? c.args[2] : c.env.empty() ? "-V" : c.env[0]);
        // Each round reseeds the file with "old line" so that appending can be told apart from
        // truncating. It also deletes errFile so only this run's output is checked.
        writeFile(file, "old line\n");
        unlink(errFile.c_str());
        std::vector<std::string> args = {"-f"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        pid_t pid = start(args, c.env);
        const std::string &where = c.toFile ? file : errFile;
        ASSERT_TRUE(waitUntil([&] { return readFile(where).find("ENTER evloopRun") != std::string::npos; }));
        stopProcess(pid, SIGTERM);
        std::string out = readFile(where);
        EXPECT_NE(out.find(" TARND tarnd    info : Initializing signal handlers\n"), std::string::npos) << out;
        EXPECT_EQ(out.find(entering) != std::string::npos, c.showsDebug) << out;
        // rfind at position 0 is a prefix test: the old line must still lead the file unless
        // output was written to it by truncation.
        EXPECT_EQ(readFile(file).rfind("old line\n", 0) == 0, !c.toFile || c.keepsOld);
    }
}

TEST_F(TarndProcess, ConfigFileChoiceAndDashArguments) {
    makeConfigDatabase();
    writeFile("/var/etc/good.json", "{\"gwbridge\": {}}");
    writeFile("/var/etc/bad.json", "{ not json");
    struct Case {
        std::string configArg;
        const char *logged;  // "Cannot load config file ..." line, or NULL
    };
    // An unreadable file is replaced by "tarnwick.json" (relative, absent here).
    const Case cases[] = {
        {"/var/etc/good.json", nullptr},
        {"/var/etc/bad.json", "Cannot load config file /var/etc/bad.json - load config from UCI"},
        {"/var/etc/missing.json", "Cannot load config file tarnwick.json - load config from UCI"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.configArg);
        unlink(errFile.c_str());
        pid_t pid = start({"-f", "-V", "-C", c.configArg});
        ASSERT_TRUE(logHas("ENTER evloopRun"));
        stopProcess(pid, SIGTERM);
        EXPECT_EQ(log().find("Cannot load config file") != std::string::npos, c.logged != nullptr);
        if (c.logged) {
            EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        }
    }

    // An option's argument is the next word even when it starts with a dash.
    mkdir("/var/etc/cwd", 0755);
    unlink(errFile.c_str());
    // The shell changes directory so that the relative PID file "-S" lands in /var/etc/cwd. exec
    // keeps the spawned pid, so it must match the one written.
    pid_t pid = spawn({"sh", "-c", "cd /var/etc/cwd && exec " + tarnwick() + " -f -V -P -S"},
                      baseEnv(), "", errFile);
    started.push_back(pid);
    ASSERT_TRUE(waitUntil([&] { return pidFromFile("/var/etc/cwd/-S") == pid; })) << log();
    stopProcess(pid, SIGTERM);
    EXPECT_EQ(access("/var/etc/cwd/-S", F_OK), -1);
}

// The supervisor in the background: PID file, restart rules and stop.
class TarndSupervisor : public TarndProcess {
protected:
    const std::string pidFile = "/var/etc/sup.pid";
    pid_t supervisor = -1;

    // Without -f the started process exits 0 after handing off. The supervisor's pid is taken from
    // the PID file and recorded for TearDown.
    void startSupervisor() {
        pid_t parent = start({"-V", "-P", pidFile});
        int status = waitExit(parent);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        ASSERT_TRUE(waitUntil([&] { return pidFromFile(pidFile) > 0; }));
        supervisor = pidFromFile(pidFile);
        started.push_back(supervisor);
    }
    // The single worker of the supervisor, once it is up.
    pid_t worker(pid_t notThis = -1) {
        pid_t found = -1;
        waitUntil([&] {
            auto kids = childrenOf(supervisor);
            if (kids.size() != 1 || kids[0] == notThis) return false;
            found = kids[0];
            return true;
        });
        return found;
    }
    void expectSupervisorGone() {
        // The supervisor must end and also remove its PID file.
        EXPECT_TRUE(waitUntil([&] { return !processAlive(supervisor); }));
        EXPECT_TRUE(waitUntil([&] { return access(pidFile.c_str(), F_OK) != 0; }));
    }
};

TEST_F(TarndSupervisor, RestartMatrix) {
    makeConfigDatabase();
    struct Case {
        int signal;
        bool restarted;
        const char *line;  // the supervisor's line for the worker's end
    };
    // SIGQUIT and SIGTERM reach the worker's handler: it stops in order (0).
    const Case cases[] = {
        {SIGSEGV, true, "exited  due to signal 11"},
        {SIGABRT, true, "exited  due to signal 6"},
        {SIGKILL, false, "exited  due to signal 9"},
        {SIGQUIT, false, "exited with status 0"},
        {SIGTERM, false, "exited with status 0"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.signal);
        unlink(errFile.c_str());
        startSupervisor();
        pid_t w = worker();
        ASSERT_GT(w, 0);
        ASSERT_TRUE(logHas("ENTER evloopRun"));
        kill(w, c.signal);
        std::string line = "child process " + std::to_string(w) + " " + c.line;
        EXPECT_TRUE(logHas(line)) << log();
        if (c.restarted) {
            pid_t next = worker(w);
            EXPECT_GT(next, 0);
            EXPECT_NE(next, w);
            EXPECT_TRUE(processAlive(supervisor));
            kill(supervisor, SIGTERM);
        }
        expectSupervisorGone();
    }
}

TEST_F(TarndSupervisor, WorkerFailingStartIsRestartedUntilItRuns) {
    // Without the configuration database every worker ends with status 1.
    startSupervisor();
    // Three failed exits show that the supervisor keeps replacing a worker that fails to start.
    ASSERT_TRUE(waitUntil([&] { return countOf(log(), "exited with status 1") >= 3; })) << log();
    EXPECT_TRUE(processAlive(supervisor));
    // Once the database exists, the next worker reaches its event loop.
    makeConfigDatabase();
    ASSERT_TRUE(logHas("ENTER evloopRun"));
    pid_t w = worker();
    ASSERT_GT(w, 0);
    // SIGTERM to the pid in the PID file ends supervisor and worker.
    kill(pidFromFile(pidFile), SIGTERM);
    expectSupervisorGone();
    EXPECT_TRUE(waitUntil([&] { return !processAlive(w); }));
    std::string out = log();
    EXPECT_NE(out.find("child process " + std::to_string(w) + " exited with status 0"),
              std::string::npos)
        << out;
    // Both supervisor and worker catch the SIGTERM, giving exactly two handler lines.
    EXPECT_EQ(countOf(out, "Handler for termination caught signal 15"), 2u) << out;
}

TEST_F(TarndSupervisor, SignalDuringWorkerStartStillStops) {
    makeConfigDatabase();
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) {
        SCOPED_TRACE(sig);
        unlink(errFile.c_str());
        startSupervisor();
        // As soon as the worker exists, before its loop runs.
        pid_t w = worker();
        ASSERT_GT(w, 0);
        // The signal reaches the supervisor as soon as the worker exists. Both processes must
        // still end, and the PID file must be removed.
        kill(supervisor, sig);
        expectSupervisorGone();
        EXPECT_TRUE(waitUntil([&] { return !processAlive(w); }));
    }
}

}  // namespace
