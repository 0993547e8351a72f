/*
 * Fakes for the devconf library's outside dependencies: a command runner, a board device, and the
 * agent_log and station_cert_upload_start hooks it calls. All recorded state lives in file-level
 * globals behind the one g_mutex, so tests can read calls, ioctl requests, log lines and uploads
 * while the library runs. FakeBoardDevice and FakeRunner install their hooks on construction and
 * clear them on destruction. Constructing either resets its recorded state, so a second instance
 * replaces the first's.
 */
#include "harness/devconf_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "board_device.h"
#include "runner.h"

namespace harness::devconf {

namespace {

std::mutex g_mutex;
std::vector<LogLine> g_log;
std::vector<FakeRunner::Answer> g_answers;
std::vector<std::string> g_calls, g_inputs;

// Joins argv with single spaces and records it with the input ("" when none). The first Answer
// whose prefix starts the joined line sets output and status, so a prefix "ip link" also answers
// "ip link set up". Commands that match nothing return 0 and leave output untouched.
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

struct Board {
  std::vector<uint8_t> elabel, features;
  FakeBoardDevice::Fail fail = FakeBoardDevice::Fail::None;
  // opens counts every successful open. open is the number currently held, lowered by boardClose,
  // so a test can see descriptors left open.
  int opens = 0, open = 0;
  std::vector<unsigned long> requests;
} g_board;

int boardOpen() {
  std::lock_guard lock(g_mutex);
  if (g_board.fail == FakeBoardDevice::Fail::Open) {
    errno = ENOENT;
    return -1;
  }
  ++g_board.opens;
  ++g_board.open;
  // The descriptor is a fixed fake number, and boardIoctl and boardClose ignore it.
  return 1000;
}

int boardIoctl(int, unsigned long request, void *record) {
  std::lock_guard lock(g_mutex);
  g_board.requests.push_back(request);
  if (g_board.fail == FakeBoardDevice::Fail::Ioctl) {
    errno = EFAULT;
    return -1;
  }
  // Copies exactly the size the request number carries, as the module does.
  const auto &src = request == ::devconf::kQuelmGetElabel ? g_board.elabel : g_board.features;
  // The copy never exceeds the buffer, and the constructor pads both buffers to their record
  // sizes, so a short test input reads as trailing zeros.
  std::memcpy(record, src.data(), std::min(src.size(), static_cast<size_t>(_IOC_SIZE(request))));
  // Only the two known request numbers report success; any other returns -1.
  return request == ::devconf::kQuelmGetElabel || request == ::devconf::kQuelmGetFeatures ? 0 : -1;
}

void boardClose(int) {
  std::lock_guard lock(g_mutex);
  --g_board.open;
}

const ::devconf::BoardDevice kFakeBoard{boardOpen, boardIoctl, boardClose};

}  // namespace

FakeBoardDevice::FakeBoardDevice(std::vector<uint8_t> elabel, std::vector<uint8_t> features, Fail fail) {
  elabel.resize(sizeof(::devconf::QuelmElabelRecord));
  features.resize(sizeof(::devconf::QuelmFeatureRecord));
  {
    std::lock_guard lock(g_mutex);
    // Replaces all board state and zeroes both counters, so each fake starts fresh.
    g_board = Board{std::move(elabel), std::move(features), fail, 0, 0, {}};
  }
  ::devconf::resetBoardCaches();
  ::devconf::setBoardDevice(&kFakeBoard);
}

FakeBoardDevice::~FakeBoardDevice() {
  ::devconf::setBoardDevice(nullptr);
  ::devconf::resetBoardCaches();
}

void FakeBoardDevice::setFail(Fail fail) {
  std::lock_guard lock(g_mutex);
  g_board.fail = fail;
}

int FakeBoardDevice::opens() const {
  std::lock_guard lock(g_mutex);
  return g_board.opens;
}

int FakeBoardDevice::stillOpen() const {
  std::lock_guard lock(g_mutex);
  return g_board.open;
}

std::vector<unsigned long> FakeBoardDevice::requests() const {
  std::lock_guard lock(g_mutex);
  return g_board.requests;
}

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
    // Each runner starts with empty call and input lists.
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
  // Messages longer than 1023 bytes are cut off by vsnprintf before being stored.
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::lock_guard lock(harness::devconf::g_mutex);
  harness::devconf::g_log.push_back({priority, buf});
}

// Credential uploads the library asked the agent for, as "name path" lines.
namespace harness::devconf {
std::vector<std::string> g_uploads;
std::vector<std::string> uploads() {
  std::lock_guard lock(g_mutex);
  return g_uploads;
}
void clearUploads() {
  std::lock_guard lock(g_mutex);
  g_uploads.clear();
}
}  // namespace harness::devconf

extern "C" int station_cert_upload_start(const char *name, const char *path) {
  std::lock_guard lock(harness::devconf::g_mutex);
  // A null name or path is recorded as empty, and every upload reports success.
  harness::devconf::g_uploads.push_back(std::string(name ? name : "") + " " + (path ? path : ""));
  return 0;
}
