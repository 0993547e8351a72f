// The real command runner, inside the sandbox.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "harness/process.h"
#include "runner.h"

namespace {

using devconf::CommandIo;
using devconf::runCommand;

TEST(Runner, ExitStatusAndCapturedOutput) {
  std::string out;
  EXPECT_EQ(runCommand({"printf", "%s|", "a b", "c"}, {.output = &out}), 0);
  EXPECT_EQ(out, "a b|c|");
  EXPECT_EQ(runCommand({"sh", "-c", "echo to-stderr >&2; exit 7"}, {.output = &out}), 7);
  EXPECT_EQ(out, "");  // stderr is not captured
  EXPECT_EQ(runCommand({"sh", "-c", "kill -9 $$"}), 128 + 9);
}

TEST(Runner, NotStarted) {
  std::string out = "stale";
  EXPECT_EQ(runCommand({"no-such-command-here"}, {.output = &out}), devconf::kCommandNotStarted);
  EXPECT_EQ(out, "");
  EXPECT_EQ(runCommand({}), devconf::kCommandNotStarted);
  EXPECT_EQ(runCommand({"/etc/config"}), devconf::kCommandNotStarted);  // a directory
}

TEST(Runner, OutsideTextIsOneArgumentAndNoShellRuns) {
  std::string out;
  const std::string hostile = "x; touch /run/suite/pwned; $(id) `id`";
  EXPECT_EQ(runCommand({"printf", "%s", hostile}, {.output = &out}), 0);
  EXPECT_EQ(out, hostile);
  EXPECT_EQ(harness::readFile("/run/suite/pwned"), "");
  EXPECT_EQ(access("/run/suite/pwned", F_OK), -1);
}

TEST(Runner, InputIsFedAndOutputBounded) {
  std::string in(200 * 1024, 'x'), out;
  in += "END";
  // cat writes as much as it reads: both directions must flow at once.
  EXPECT_EQ(runCommand({"cat"}, {.input = &in, .output = &out}), 0);
  EXPECT_EQ(out.size(), devconf::kCommandOutputMax);
  EXPECT_EQ(out, in.substr(0, devconf::kCommandOutputMax));

  std::string small = "pw\npw\n";
  EXPECT_EQ(runCommand({"wc", "-l"}, {.input = &small, .output = &out}), 0);
  EXPECT_EQ(out, "2\n");
  // A child that never reads its input must not take the caller down.
  std::string big(1024 * 1024, 'y');
  EXPECT_EQ(runCommand({"true"}, {.input = &big}), 0);
  // Without input, stdin is empty.
  EXPECT_EQ(runCommand({"cat"}, {.output = &out}), 0);
  EXPECT_EQ(out, "");
}

TEST(Runner, CallersDescriptorsStayWithTheCaller) {
  int fd = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  ASSERT_GE(fd, 3);
  std::string out;
  EXPECT_EQ(runCommand({"ls", "/proc/self/fd"}, {.output = &out}), 0);
  EXPECT_EQ(out, "0\n1\n2\n3\n") << "ls itself holds one for the directory";
  ::close(fd);
}

// A caller that blocks the quit signals and ignores others (like the
// agent's worker thread) still starts programs that they stop.
TEST(Runner, ChildStartsWithAnEmptyMaskAndDefaultDispositions) {
  std::string out;
  std::thread([&] {
    sigset_t quit;
    sigemptyset(&quit);
    for (int sig : {SIGTERM, SIGINT, SIGQUIT}) sigaddset(&quit, sig);
    pthread_sigmask(SIG_BLOCK, &quit, nullptr);
    struct sigaction ign {}, oldPipe {}, oldHup {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &oldPipe);
    sigaction(SIGHUP, &ign, &oldHup);
    runCommand({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, {.output = &out});
    sigaction(SIGPIPE, &oldPipe, nullptr);
    sigaction(SIGHUP, &oldHup, nullptr);
  }).join();
  EXPECT_EQ(out, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
}

TEST(Runner, AFakeReplacesTheRunner) {
  static std::vector<std::string> seen;
  auto fake = [](const std::vector<std::string> &argv, const CommandIo &io) {
    seen = argv;
    if (io.output) *io.output = "canned";
    return 3;
  };
  auto previous = devconf::setCommandRunner(fake);
  std::string out;
  EXPECT_EQ(runCommand({"reboot", "now"}, {.output = &out}), 3);
  EXPECT_EQ(out, "canned");
  EXPECT_EQ(seen, (std::vector<std::string>{"reboot", "now"}));
  EXPECT_EQ(devconf::setCommandRunner(previous), +fake);
  EXPECT_EQ(runCommand({"true"}), 0);
}

}  // namespace
