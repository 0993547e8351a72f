#include "harness/tarnwick.h"

#include <cstdlib>
#include <unistd.h>

namespace harness {

bool makeDbmVersionTable(int version) {
    // A supervisor may be restarting workers that read this file meanwhile:
    // wait out their locks instead of failing with "database is locked", and
    // write it in one transaction so that no worker sees the table half made.
    RunResult r = run({"sqlite3", "-cmd", ".timeout 10000", "/etc/dbm/dbm.db",
                       "BEGIN IMMEDIATE;"
                       "CREATE TABLE IF NOT EXISTS dbm_info(version integer);"
                       "DELETE FROM dbm_info; INSERT INTO dbm_info VALUES (" +
                           std::to_string(version) + ");"
                       "COMMIT;"});
    return r.exitCode() == 0;
}

std::vector<std::string> tarnwickEnv() {
    const char *asan = getenv("ASAN_OPTIONS");
    return {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":handle_segv=0:handle_abort=0",
            "-TARND_DBG_LEVELS", "-DBG_LEVELS", "-DBG_APPEND_FILE_PATH", "-DBG_OUT_FILE_PATH"};
}

Tarnwick::Tarnwick(std::string logFile) : logFile_(std::move(logFile)) {
    if (logFile_.empty()) {
        const char *scratch = getenv("SUITE_SCRATCH");
        logFile_ = std::string(scratch && *scratch ? scratch : "/tmp") + "/tarnwick.log";
    }
}

pid_t Tarnwick::start(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    stop();
    writeFile(logFile_, "");
    std::vector<std::string> argv = {binaryPath("netserver/tarnwick")};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> allEnv = tarnwickEnv();
    allEnv.insert(allEnv.end(), env.begin(), env.end());
    pid_ = spawn(argv, allEnv, "", logFile_);
    return pid_;
}

bool Tarnwick::waitLog(const std::string &text, std::chrono::milliseconds timeout) const {
    return waitUntil([&] { return log().find(text) != std::string::npos; }, timeout);
}

int Tarnwick::stop(int sig) {
    if (pid_ <= 0) return -1;
    int status = stopProcess(pid_, sig);
    pid_ = -1;
    return status;
}

}  // namespace harness
