#include "harness/devconf_support.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "runner.h"

namespace harness::devconf {

namespace {

std::mutex g_mutex;
std::vector<LogLine> g_log;
std::vector<FakeRunner::Answer> g_answers;
std::vector<std::string> g_calls, g_inputs;

int fakeRun(const std::vector<std::string> &argv, const ::devconf::CommandIo &io) {
  std::string joined;
  for (const auto &a : argv) joined += (joined.empty() ? "" : " ") + a;
  std::lock_guard lock(g_mutex);
  g_calls.push_back(joined);
  g_inputs.push_back(io.input ? *io.input : "");
  for (const auto &a : g_answers) {
    if (joined.rfind(a.prefix, 0) != 0) continue;
    if (io.output) *io.output = a.output;
    return a.status;
  }
  return 0;
}

}  // namespace

std::vector<LogLine> logLines() {
  std::lock_guard lock(g_mutex);
  return g_log;
}

void clearLog() {
  std::lock_guard lock(g_mutex);
  g_log.clear();
}

FakeRunner::FakeRunner(std::vector<Answer> answers) {
  {
    std::lock_guard lock(g_mutex);
    g_answers = std::move(answers);
    g_calls.clear();
    g_inputs.clear();
  }
  ::devconf::setCommandRunner(fakeRun);
}

FakeRunner::~FakeRunner() { ::devconf::setCommandRunner(nullptr); }

std::vector<std::string> FakeRunner::calls() const {
  std::lock_guard lock(g_mutex);
  return g_calls;
}

std::vector<std::string> FakeRunner::inputs() const {
  std::lock_guard lock(g_mutex);
  return g_inputs;
}

}  // namespace harness::devconf

extern "C" void agent_log(int priority, const char *fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard lock(harness::devconf::g_mutex);
  harness::devconf::g_log.push_back({priority, buf});
}
