/*
 * Runs netstat for a cloud action and writes its output to API_CMD_OUTPUT_FILE. The options are
 * split on spaces, and each token must be a dash option of letters and digits. An optional grep
 * expression is compiled as a POSIX regex and applied line by line in this process. The child runs
 * in its own process group with one pipe for stdout and stderr; the parent keeps up to 4 MiB and
 * kills the group at the deadline. api_cmd_action_handle turns a JSON action into such a run and,
 * on success, calls the upload function with the cid.
 */
#include "api_cmd.h"

#include "agent_log.h"
#include "runner.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <regex.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kOutputMax = 4 * 1024 * 1024;

// Accepts "-a", "--tcp" and "-tulpn". Refuses "-", "--", "-a=1", and any token not starting with
// '-'.
bool option_valid(const std::string &tok) {
    size_t i = 0;
    if (tok.size() < 2 || tok[0] != '-') return false;
    i = tok[1] == '-' ? 2 : 1;
    if (i >= tok.size()) return false;
    for (; i < tok.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(tok[i]))) return false;
    return true;
}

// Tokens go after "netstat" already in out. Runs of spaces are skipped, and empty options add
// nothing. One invalid token fails the whole split.
bool split_options(const std::string &options, std::vector<std::string> &out) {
    size_t pos = 0;
    while (pos < options.size()) {
        size_t start = options.find_first_not_of(' ', pos);
        if (start == std::string::npos) break;
        size_t end = options.find(' ', start);
        if (end == std::string::npos) end = options.size();
        std::string tok = options.substr(start, end - start);
        if (!option_valid(tok)) return false;
        out.push_back(tok);
        pos = end;
    }
    return true;
}

// Runs argv with stdout and stderr into *output; the exit status, or -1.
int run_captured(std::vector<std::string> args, int timeout_s, std::string *output) {
    std::vector<char *> argv;
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int fds[2];
    // O_CLOEXEC keeps the pipe ends out of the executed program; only the dup2 copies on stdout
    // and stderr stay open.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t pid = ::fork();
    if (pid < 0) {
        agent_log(3, "Fork failed");
        ::close(fds[0]);
        ::close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // Its own process group, so a timeout ends whatever it started.
        ::setpgid(0, 0);
        devconf::resetChildSignals();
        int null_in = ::open("/dev/null", O_RDONLY);
        if (null_in >= 0) ::dup2(null_in, STDIN_FILENO);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ::setpgid(pid, pid);
    ::close(fds[1]);
    // One deadline covers both reading the output and waiting for the child.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
    bool timed_out = false;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        int n = ::poll(&p, 1, int(left.count()));
        if (n < 0 && errno == EINTR) continue;
        // n == 0 means poll ran out of time; the deadline check at the top of the loop then ends
        // it.
        if (n <= 0) continue;
        ssize_t got = ::read(fds[0], buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // got == 0 means every writer has closed the pipe.
        if (got <= 0) break;
        // Past 4 MiB the pipe is still drained but the bytes are discarded, so the child never
        // blocks on a full pipe.
        if (output->size() < kOutputMax)
            output->append(buf, std::min(size_t(got), kOutputMax - output->size()));
    }
    ::close(fds[0]);
    int status = 0;
    if (timed_out) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        agent_log(3, "Command terminated by signal %d", SIGKILL);
        return -1;
    }
    // Output closed: the child is ending, but a grandchild may hold it open
    // no longer than the deadline; wait for the child itself within it too.
    pid_t rc;
    // Checks every 5 ms, against the same deadline.
    while ((rc = ::waitpid(pid, &status, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            agent_log(3, "Command terminated by signal %d", SIGKILL);
            return -1;
        }
        ::usleep(5000);
    }
    if (rc < 0) {
        agent_log(3, "waitpid failed");
        return -1;
    }
    if (WIFSIGNALED(status)) {
        agent_log(3, "Command terminated by signal %d", WTERMSIG(status));
        return -1;
    }
    // 127 here means execvp failed in the child.
    return WEXITSTATUS(status);
}

bool write_output(const std::string &text) {
    FILE *f = std::fopen(API_CMD_OUTPUT_FILE, "we");
    if (!f) return false;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    // Succeeds only when both the write and the close do; "e" opens the file close-on-exec.
    return std::fclose(f) == 0 && ok;
}

// A netstat run checked before anything runs: the options each one
// argument of the allowed form, the filter a valid expression. A refusal
// is logged here.
struct Request {
    std::vector<std::string> argv = {"netstat"};
    regex_t re{};
    // Marks re as compiled, so the destructor frees only a compiled regex; a failed regcomp leaves
    // it false.
    bool filter = false;

    Request() = default;
    Request(const Request &) = delete;
    Request &operator=(const Request &) = delete;
    ~Request() {
        if (filter) ::regfree(&re);
    }

    bool prepare(const char *options, const char *grep) {
        if (!split_options(options ? options : "", argv)) {
            agent_log(3, "api_cmd: refused netstat options");
            return false;
        }
        if (grep && ::regcomp(&re, grep, REG_NOSUB) != 0) {
            agent_log(3, "api_cmd: invalid grep expression");
            return false;
        }
        filter = grep != nullptr;
        return true;
    }

    // The exit status (grep's when filtered), or -1.
    int run(int timeout_s) {
        std::string out;
        int status = run_captured(argv, timeout_s, &out);
        // netstat's status is replaced by the match result, as grep in a pipeline would: no
        // matching line gives 1. A negative status skips filtering.
        if (status >= 0 && filter) {
            std::string kept;
            size_t pos = 0;
            while (pos < out.size()) {
                size_t nl = out.find('\n', pos);
                size_t end = nl == std::string::npos ? out.size() : nl;
                std::string line = out.substr(pos, end - pos);
                if (::regexec(&re, line.c_str(), 0, nullptr, 0) == 0) kept += line + "\n";
                // A trailing newline adds no empty line, because pos then equals out.size(). Each
                // kept line ends with '\n', even one that lacked it.
                pos = end + 1;
            }
            // Like a pipeline into grep: its status counts.
            status = kept.empty() ? 1 : 0;
            out.swap(kept);
        }
        // The file is written even when the status is nonzero; a failed write turns the status
        // into -1.
        if (status >= 0 && !write_output(out)) status = -1;
        return status;
    }
};

}  // namespace

extern "C" {

// -1 when the request is refused, otherwise the status from run.
int api_cmd_run(const char *options, const char *grep, int timeout_s) {
    Request r;
    return r.prepare(options, grep) ? r.run(timeout_s) : -1;
}

// Returns 1 when the data is not a netstat action with a parameters object, or when the upload is
// missing or fails. Returns 0 otherwise, including refusals and failed runs, which also remove the
// output file.
int api_cmd_action_handle(const cJSON *data, const char *cid, api_cmd_upload_fn upload) {
    const cJSON *command = cJSON_GetObjectItemCaseSensitive(data, "command");
    const cJSON *params = cJSON_GetObjectItemCaseSensitive(data, "parameters");
    if (!cJSON_IsString(command) || std::strcmp(command->valuestring, "netstat") != 0 || !cJSON_IsObject(params))
        return 1;
    const cJSON *opt = cJSON_GetObjectItemCaseSensitive(params, "options");
    const cJSON *grep = cJSON_GetObjectItemCaseSensitive(params, "grep");
    const cJSON *timeout = cJSON_GetObjectItemCaseSensitive(params, "timeout");

    // The same limits as the command line once built from these parts.
    std::string options = cJSON_IsString(opt) ? opt->valuestring : "";
    // Options are cut to API_CMD_TEXT_MAX minus the 8 characters of "netstat ". The pattern's room
    // also subtracts the 8 of " | grep ". Cuts happen before validation, so a cut token is checked
    // as cut.
    size_t room = API_CMD_TEXT_MAX - std::strlen("netstat ");
    if (options.size() > room) options.resize(room);
    std::string shown = "netstat " + options;
    std::string pattern;
    if (cJSON_IsString(grep)) {
        pattern = grep->valuestring;
        size_t left = API_CMD_TEXT_MAX > shown.size() + 8 ? API_CMD_TEXT_MAX - shown.size() - 8 : 0;
        if (pattern.size() > left) pattern.resize(left);
        shown += " | grep " + pattern;
    }
    int seconds = API_CMD_TIMEOUT_DEFAULT_S;
    // Clamping the double first keeps large values in range for the int conversion; the result is
    // then held between the minimum and maximum timeouts.
    if (cJSON_IsNumber(timeout)) seconds = int(std::clamp(timeout->valuedouble, -1.0, 1e6));
    seconds = std::clamp(seconds, int(API_CMD_TIMEOUT_MIN_S), int(API_CMD_TIMEOUT_MAX_S));

    Request request;
    if (!request.prepare(options.c_str(), cJSON_IsString(grep) ? pattern.c_str() : nullptr)) {
        ::unlink(API_CMD_OUTPUT_FILE);
        return 0;  // refused, and logged so: the echo still goes out
    }
    agent_log(6, "Executing command with timeout %d seconds: %s", seconds, shown.c_str());
    int status = request.run(seconds);
    if (status != 0) {
        agent_log(3, "Command execution failed or timed out. Status: %d", status);
        ::unlink(API_CMD_OUTPUT_FILE);
        return 0;
    }
    if (!upload || upload(cid) != 0) {
        ::unlink(API_CMD_OUTPUT_FILE);
        return 1;
    }
    return 0;
}

}  // extern "C"
