/*
 * Tests the debug log: level settings read from environment variables, the stream line format and
 * level filter, file redirection chosen by environment variables, syslog delivery and the
 * module-name hash. Each case that starts the log runs in inChild, which forks so that every child
 * starts the log afresh. Inside the child, captureStderr points stderr at a temporary file, slurp
 * reads that file back and matches checks it against an extended regular expression. A child
 * reports failure only through its exit status, which the parent checks after waitpid.
 */
#include "dbg.h"

#include "harness/syslog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex.h>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

namespace {

// The log starts once per process, so every case runs in a child of its own.
void inChild(const std::function<void()> &body) {
    // Every stdio stream is flushed before fork so that buffered output is not written twice, once
    // by each process.
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        body();
        fflush(nullptr);
        // _exit skips atexit handlers and static destructors in the child. The parent cannot see
        // the child's assertions, so the child's gtest failure state becomes its exit status.
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    // The parent fails the case on a signal or on exit status 1.
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// Returns the whole content of the file, or an empty string when it cannot be opened.
std::string slurp(const std::string &path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Sends fd 2 to a file for the rest of the child's life.
std::string captureStderr() {
    // mkstemp replaces the six X characters in place, so path holds the real name that is returned
    // below.
    char path[] = "/tmp/dbg-stderr-XXXXXX";
    int fd = mkstemp(path);
    EXPECT_GE(fd, 0);
    // After dup2, fd 2 refers to the temporary file. The descriptor from mkstemp is closed because
    // fd 2 keeps the file open.
    dup2(fd, 2);
    close(fd);
    return path;
}

// POSIX extended regular expression search.
bool matches(const std::string &text, const std::string &pattern) {
    regex_t re;
    // REG_NOSUB asks only whether there is a match. A pattern that fails to compile counts as no
    // match.
    if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
    bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return found;
}

// Settings that name the process TARND and give it its own level variable. Each case picks whether
// syslog is on and the default level.
dbgSettings tarndSettings(int syslogOn = 0, int level = 1) {
    return dbgSettings{"TARND", "TARND_DBG_LEVELS", syslogOn, level};
}

// Each case sets the two level variables and checks module levels after dbgInit1. The expected
// values show several rules. ERR, info, debug and dump give 0 to 3, in any case and with spaces
// trimmed. none gives -1, and numbers, negative ones included, are taken as written. all sets the
// level for every module not named, including modules created later. TARND_DBG_LEVELS wins over
// DBG_LEVELS, and an unreadable item leaves the default.
TEST(DbgLevels, FromEnvironment) {
    struct Case {
        const char *tarnd;   // TARND_DBG_LEVELS (NULL: unset)
        const char *plain;   // DBG_LEVELS (NULL: unset)
        int defaultLevel;
        std::vector<std::pair<const char *, int>> expect;
    };
    const Case cases[] = {
        {"all=debug,md=ERR", nullptr, 1, {{"md", 0}, {"lorawan", 2}, {"dbg", 2}}},
        {"gwBridge=3", nullptr, 1, {{"gwBridge", 3}, {"md", 1}}},
        {"a=Dump, b = DUMP ,c=none,d=-4,e=info", nullptr, 0,
         {{"a", 3}, {"b", 3}, {"c", -1}, {"d", -4}, {"e", 1}, {"f", 0}}},
        {nullptr, "md=dump", 1, {{"md", 3}}},
        {"md=info", "md=dump", 1, {{"md", 1}}},
        {"md=bogus,all=whatever,x", nullptr, 2, {{"md", 2}, {"x", 2}, {"y", 2}}},
        {"all=ERR,late=dump", nullptr, 2, {{"late", 3}, {"new", 0}}},
    };
    for (const Case &c : cases) {
        // Failures are labelled with whichever variable the case sets.
        SCOPED_TRACE(c.tarnd ? c.tarnd : c.plain);
        inChild([&] {
            // Both variables are cleared first so that the parent's environment cannot leak into
            // the case.
            unsetenv("TARND_DBG_LEVELS");
            unsetenv("DBG_LEVELS");
            if (c.tarnd) setenv("TARND_DBG_LEVELS", c.tarnd, 1);
            if (c.plain) setenv("DBG_LEVELS", c.plain, 1);
            // Anything the log writes goes to a throwaway file instead of the test's own stderr.
            captureStderr();
            dbgSettings s = tarndSettings(0, c.defaultLevel);
            dbgInit1(&s);
            for (const auto &[name, level] : c.expect)
                EXPECT_EQ(dbgModuleGet(name)->level, level) << name;
        });
    }
}

// The return value counts the items that could not be used, and an empty list counts none. b has
// an unreadable value, so it keeps level 1.
TEST(DbgLevels, BadItemsAreCounted) {
    inChild([] {
        captureStderr();
        EXPECT_EQ(dbgLevelsSet("a=1,b=nope,all=,c"), 2);
        EXPECT_EQ(dbgLevelsSet(""), 0);
        EXPECT_EQ(dbgModuleGet("a")->level, 1);
        EXPECT_EQ(dbgModuleGet("b")->level, 1);  // left at the default
    });
}

// The hash rotates an 8-bit value left by one and XORs in each character, taken as an unsigned
// byte.
TEST(DbgLevels, NameHashRotatesAndXors) {
    EXPECT_EQ(dbgNameHash(""), 0);
    EXPECT_EQ(dbgNameHash("a"), 0x61);
    // 'a' rotated left = 0xc2, XOR 'b' (0x62) = 0xa0; rotated = 0x41, XOR 0x80 wraps bit 7.
    EXPECT_EQ(dbgNameHash("ab"), 0xa0);
    EXPECT_EQ(dbgNameHash("ab\x80"), 0x41 ^ 0x80);
}

// Stream lines: "HH.MM.SS.uuuuuu TARND module   level: text".
TEST(DbgStream, LineFormatAndLevelFilter) {
    inChild([] {
        // All four variables are cleared, so output goes to stderr at the settings' default level
        // of 1.
        unsetenv("TARND_DBG_LEVELS");
        unsetenv("DBG_LEVELS");
        unsetenv("DBG_APPEND_FILE_PATH");
        unsetenv("DBG_OUT_FILE_PATH");
        std::string err = captureStderr();
        dbgSettings s = tarndSettings();
        dbgInit1(&s);
        dbgModule *m = dbgModuleGet("tarnd");
        dbgLog(m, 1, "%s: hello %d", "fn", 7);
        // Level 3 is above the module level of 1, so this line is not written.
        dbgLog(m, 3, "dropped at the default level");
        // A trailing newline in the text is not doubled: the expected output has one newline per
        // line.
        dbgLog(m, 0, "ends with newline\n");
        dbgLog(m, 0, "%s", "");  // an empty text is written as is
        const char *empty = "";
        dbgLog(m, 0, empty, 0);  // an empty format is dropped
        // A null module is written under the name unknown.
        dbgLog(nullptr, 1, "no module");
        // Raising the module to 9 lets level 7 through, and a level with no name is printed as its
        // number.
        dbgModuleLevelSet(m, 9);
        dbgLog(m, 7, "numbered");
        std::string out = slurp(err);
        // Two-digit hours, minutes and seconds and six-digit microseconds, then a space.
        const char *stamp = "[0-9]{2}\\.[0-9]{2}\\.[0-9]{2}\\.[0-9]{6} ";
        // The module name is padded to eight columns plus a space, and the level name to five
        // columns before the colon. The anchors ^ and $ require exactly these five lines and
        // nothing else.
        std::string expect = std::string("^") + stamp + "TARND tarnd    info : fn: hello 7\n" +
                             stamp + "TARND tarnd    ERR  : ends with newline\n" + stamp +
                             "TARND tarnd    ERR  : \n" + stamp +
                             "TARND unknown  info : no module\n" + stamp +
                             "TARND tarnd    7    : numbered\n$";
        EXPECT_TRUE(matches(out, expect)) << out;
    });
}

TEST(DbgStream, FileVariablesAppendOrRewrite) {
    struct Case {
        const char *appendVar;  // value for DBG_APPEND_FILE_PATH (may be "")
        const char *outVar;     // value for DBG_OUT_FILE_PATH
        bool keepsOld;          // the file's old content stays
        const char *mode;
    };
    // FILE and OTHER are markers that pick maps to real paths. Every case expects
    // /tmp/dbg-file.log to receive the line and OTHER never to be created.
    const Case cases[] = {
        {"FILE", nullptr, true, "append"},
        {nullptr, "FILE", false, "rewrite"},
        {"FILE", "OTHER", true, "append"},  // append wins
        {"", "FILE", false, "rewrite"},     // empty counts as unset
    };
    for (const Case &c : cases) {
        inChild([&] {
            const std::string file = "/tmp/dbg-file.log", other = "/tmp/dbg-other.log";
            auto pick = [&](const char *v) {
                // The two markers become paths, and any other value passes through unchanged.
                return std::string(v) == "FILE" ? file : std::string(v) == "OTHER" ? other : v;
            };
            { std::ofstream(file) << "old line\n"; }
            // OTHER is removed first so that the final access check shows the log never created
            // it.
            unlink(other.c_str());
            unsetenv("DBG_APPEND_FILE_PATH");
            unsetenv("DBG_OUT_FILE_PATH");
            if (c.appendVar) setenv("DBG_APPEND_FILE_PATH", pick(c.appendVar).c_str(), 1);
            if (c.outVar) setenv("DBG_OUT_FILE_PATH", pick(c.outVar).c_str(), 1);
            std::string err = captureStderr();
            dbgSettings s = tarndSettings();
            dbgInit1(&s);
            dbgLog(dbgModuleGet("tarnd"), 1, "into the file");
            std::string out = slurp(file);
            // rfind at position 0 tests whether the file still begins with the old line.
            EXPECT_EQ(out.rfind("old line\n", 0) == 0, c.keepsOld) << out;
            EXPECT_NE(out.find("TARND tarnd    info : into the file\n"), std::string::npos) << out;
            // The log notes the redirection inside the file itself, with the mode in parentheses.
            EXPECT_NE(out.find("Debug output redirected to " + file + " (" + c.mode + ")"),
                      std::string::npos)
                << out;
            EXPECT_EQ(access(other.c_str(), F_OK), -1);
            // Once output is redirected, the message does not reach stderr.
            EXPECT_EQ(slurp(err).find("into the file"), std::string::npos);
        });
    }
}

// A redirection whose file cannot be opened reports FAILED, and output stays on stderr.
TEST(DbgStream, FailedRedirectionKeepsStderr) {
    inChild([] {
        unsetenv("DBG_APPEND_FILE_PATH");
        setenv("DBG_OUT_FILE_PATH", "/nonexistent-dir/x.log", 1);
        std::string err = captureStderr();
        dbgSettings s = tarndSettings();
        dbgInit1(&s);
        dbgLog(dbgModuleGet("tarnd"), 1, "still here");
        std::string out = slurp(err);
        EXPECT_NE(out.find("Debug output redirection to /nonexistent-dir/x.log FAILED"),
                  std::string::npos);
        EXPECT_NE(out.find("still here"), std::string::npos) << out;
        // Back to stderr from a file of our own.
        ASSERT_EQ(dbgRedirect("/tmp/dbg-back.log", 0), 0);
        dbgOutputSet(nullptr, 0);
        dbgLog(dbgModuleGet("tarnd"), 1, "after return");
        out = slurp(err);
        EXPECT_NE(out.find("Directed to stderr"), std::string::npos);
        EXPECT_NE(out.find("after return"), std::string::npos);
    });
}

// Syslog lines: the module's name as identity, LOG_DAEMON, LOG_ERR for level
// 0 and LOG_INFO otherwise, the bare text.
TEST(DbgSyslog, IdentityPriorityAndBareText) {
    inChild([] {
        harness::SyslogReceiver rx;
        ASSERT_TRUE(rx.ok());
        std::string err = captureStderr();
        // Syslog is on and the default level is 3, so md's level-3 line passes and its level-4
        // line does not.
        dbgSettings s = tarndSettings(1, 3);
        dbgInit1(&s);
        dbgLog(dbgModuleGet("gwBridge"), 0, "%s: failed", "fn");
        dbgLog(dbgModuleGet("md"), 3, "dump line\n");
        dbgLog(dbgModuleGet("md"), 4, "above the module level");
        // The test waits for the last line that should arrive, then reads everything collected up
        // to that point.
        ASSERT_TRUE(rx.waitFor("dump line"));
        auto msgs = rx.messages();
        std::vector<std::tuple<std::string, int, std::string>> got;
        for (const auto &m : msgs) {
            if (m.ident == "dbg") continue;  // the log's own start line
            // The facility field holds the facility number, so LOG_DAEMON is shifted right by 3 to
            // match it.
            EXPECT_EQ(m.facility, LOG_DAEMON >> 3);
            EXPECT_EQ(m.pid, getpid());
            got.emplace_back(m.ident, m.severity, m.text);
        }
        // The trailing newline is stripped, and the level-4 line is absent.
        EXPECT_EQ(got, (std::vector<std::tuple<std::string, int, std::string>>{
                           {"gwBridge", LOG_ERR, "fn: failed"}, {"md", LOG_INFO, "dump line"}}));
        // With syslog on, nothing is written to stderr.
        EXPECT_EQ(slurp(err), "");
    });
}

// A module lookup before dbgInit1 starts the log with defaults and reads only DBG_LEVELS. The
// later dbgInit1 changes nothing, so TARND_DBG_LEVELS never applies.
TEST(DbgStream, ImplicitStartUsesDbgLevelsOnly) {
    inChild([] {
        setenv("TARND_DBG_LEVELS", "x=3", 1);
        setenv("DBG_LEVELS", "x=2", 1);
        std::string err = captureStderr();
        dbgModule *x = dbgModuleGet("x");  // starts the log implicitly
        EXPECT_EQ(x->level, 2);
        dbgSettings s = tarndSettings();
        dbgInit1(&s);  // already started: no effect
        EXPECT_EQ(x->level, 2);
        dbgLog(x, 1, "plain");
        // Two spaces follow the stamp where TARND stood, because the implicit start takes no
        // process name from settings.
        EXPECT_TRUE(matches(slurp(err), "[0-9]{6}  x        info : plain"));
    });
}

}  // namespace
