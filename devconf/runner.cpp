#include "runner.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

namespace devconf {

namespace {

std::atomic<CommandRunner> g_runner{execCommand};

void closeFd(int &fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Feeds the input and collects the output at the same time, so that a child
// writing much before it reads cannot stall either side.
void pump(int inFd, const std::string *input, int outFd, std::string *output) {
  size_t fed = 0;
  char buf[4096];
  while (inFd >= 0 || outFd >= 0) {
    pollfd fds[2];
    int n = 0;
    if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
    if (outFd >= 0) fds[n++] = {outFd, POLLIN, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == inFd) {
        if (fed == input->size()) {
          closeFd(inFd);
          continue;
        }
        // MSG_NOSIGNAL: a child that ends without reading must not kill us.
        ssize_t w = ::send(inFd, input->data() + fed, input->size() - fed, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) fed += static_cast<size_t>(w);
        else if (w < 0 && errno != EINTR && errno != EAGAIN) closeFd(inFd);
        if (fed == input->size()) closeFd(inFd);
      } else {
        ssize_t r = ::read(outFd, buf, sizeof buf);
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (r <= 0) {
          closeFd(outFd);
          continue;
        }
        size_t room = kCommandOutputMax - std::min(output->size(), kCommandOutputMax);
        output->append(buf, std::min(static_cast<size_t>(r), room));
      }
    }
  }
  closeFd(inFd);
  closeFd(outFd);
}

}  // namespace

int execCommand(const std::vector<std::string> &argv, const CommandIo &io) {
  if (argv.empty()) return kCommandNotStarted;
  std::vector<char *> args;
  for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);

  // The child reports a failed exec through this pipe; it closes on exec.
  int status[2];
  if (::pipe2(status, O_CLOEXEC) != 0) return kCommandNotStarted;
  int in[2] = {-1, -1}, out[2] = {-1, -1};
  bool ok = true;
  if (io.input) ok = ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) == 0;
  if (ok && io.output) ok = ::pipe2(out, O_CLOEXEC) == 0;
  int devnull = ok ? ::open("/dev/null", O_RDWR | O_CLOEXEC) : -1;
  pid_t pid = devnull >= 0 ? ::fork() : -1;
  if (pid == 0) {
    int inFd = io.input ? in[1] : devnull;
    int outFd = io.output ? out[1] : devnull;
    resetChildSignals();
    if (::dup2(inFd, 0) < 0 || ::dup2(outFd, 1) < 0 || ::dup2(devnull, 2) < 0) _exit(127);
    // The caller's other descriptors (cloud sockets, locks) stay with the
    // caller; the status pipe still closes only at exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execvp(args[0], args.data());
    int err = errno;
    ssize_t ignored = ::write(status[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  closeFd(status[1]);
  closeFd(in[1]);
  closeFd(out[1]);
  closeFd(devnull);
  if (pid < 0) {
    closeFd(status[0]);
    closeFd(in[0]);
    closeFd(out[0]);
    return kCommandNotStarted;
  }

  int err = 0;
  ssize_t r;
  do r = ::read(status[0], &err, sizeof err);
  while (r < 0 && errno == EINTR);
  closeFd(status[0]);
  if (r > 0) {
    closeFd(in[0]);
    closeFd(out[0]);
  } else {
    pump(in[0], io.input, out[0], io.output);
  }

  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0) {
    if (errno != EINTR) return kCommandNotStarted;
  }
  if (r > 0) return kCommandNotStarted;
  if (WIFEXITED(ws)) return WEXITSTATUS(ws);
  if (WIFSIGNALED(ws)) return 128 + WTERMSIG(ws);
  return kCommandNotStarted;
}

void resetChildSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  // Numbers the C library keeps for itself refuse the change; nothing to do.
  for (int sig = 1; sig < NSIG; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int runCommand(const std::vector<std::string> &argv, const CommandIo &io) {
  if (io.output) io.output->clear();
  return g_runner.load()(argv, io);
}

CommandRunner setCommandRunner(CommandRunner runner) {
  return g_runner.exchange(runner ? runner : execCommand);
}

}  // namespace devconf
