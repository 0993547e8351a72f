// Helpers of the shared libraries' tests: hex text, openssl as the reference
// peer, and running a piece of a test in a fresh child process (for the
// library's once-per-process state).
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "devconf_platform.h"
#include "harness/process.h"

inline std::string hex(const uint8_t *p, size_t n) {
  std::string out;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    out += b;
  }
  return out;
}

inline std::string bytesText(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

// Runs `openssl enc -<cipher> -nopad` with the library's key and the IV given
// (hex) over data.
inline std::vector<uint8_t> opensslEnc(const std::string &cipher, const std::vector<uint8_t> &data,
                                       const std::string &ivHex, bool decrypt = false) {
  std::vector<std::string> argv = {"openssl", "enc", "-" + cipher, "-nopad", "-K", hex(key, 16), "-iv", ivHex};
  if (decrypt) argv.push_back("-d");
  auto r = harness::run(argv, {}, std::chrono::seconds(30), bytesText(data));
  EXPECT_EQ(r.exitCode(), 0) << r.err;
  return {r.out.begin(), r.out.end()};
}

// Runs fn in a forked child: what it printed on stdout, then what it
// returned.
inline std::string inChild(const std::function<std::string()> &fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  std::fflush(stdout);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    std::string out = fn();
    std::fflush(stdout);
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}
