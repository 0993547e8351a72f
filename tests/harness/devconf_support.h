// Test doubles of the configuration library's two seams: a recording
// agent_log, and a recording command runner that answers from a table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace harness::devconf {

struct LogLine {
  int priority;
  std::string text;
};
std::vector<LogLine> logLines();
void clearLog();

// Credential uploads asked for ("name path"), oldest first.
std::vector<std::string> uploads();
void clearUploads();

// Installs the recording runner until destroyed. Every argv is recorded
// (joined by blanks); a command whose joined argv starts with a key of the
// answers gets that status and output, others exit 0 with no output.
class FakeRunner {
 public:
  struct Answer {
    std::string prefix;
    int status = 0;
    std::string output;
  };
  explicit FakeRunner(std::vector<Answer> answers = {});
  ~FakeRunner();
  FakeRunner(const FakeRunner &) = delete;
  FakeRunner &operator=(const FakeRunner &) = delete;

  std::vector<std::string> calls() const;
  std::vector<std::string> inputs() const;  // stdin fed to each call ("" if none)
};

// Serves canned board records in place of /dev/quelm until destroyed (the
// library's record caches are emptied on both ends).
class FakeBoardDevice {
 public:
  enum class Fail { None, Open, Ioctl };
  FakeBoardDevice(std::vector<uint8_t> elabel, std::vector<uint8_t> features, Fail fail = Fail::None);
  ~FakeBoardDevice();
  FakeBoardDevice(const FakeBoardDevice &) = delete;
  FakeBoardDevice &operator=(const FakeBoardDevice &) = delete;

  void setFail(Fail fail);
  int opens() const;
  int stillOpen() const;  // descriptors opened and not closed
  std::vector<unsigned long> requests() const;
};

}  // namespace harness::devconf
