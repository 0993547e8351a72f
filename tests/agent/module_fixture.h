// Shared pieces of the agent's module tests: a worker double (timers driven
// by the test on its own thread, recorded events and report marks), the
// field cipher on OpenSSL, the korvo UCI package and the HTTP fixture.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "devconf.h"
#include "gwapi.h"
#include "harness/process.h"
#include "harness/syslog.h"
#include "peers/httpfix/httpfix.h"
#include "worker_seams.h"

namespace agenttest {

using Clock = std::chrono::steady_clock;

inline constexpr unsigned kTimeDivisor = 100;
// Thirty-two bytes, the AES-256 key length, since aesCfb8 reads exactly that many from it. SetUp
// sends it, followed by kFieldIv, as the gateway token.
inline const std::string kFieldKey = "0123456789abcdefghijklmnopqrstuv";  // 32
// Sixteen bytes, one AES block, used as the CFB8 initialisation vector.
inline const std::string kFieldIv = "ABCDEFGHIJKLMNOP";                   // 16

// The worker's timers, fired by WorkerDouble::runTimers on the test thread.
struct FakeTimer {
  // Called by runTimers with argument once the timer is armed and due.
  void (*callback)(void *);
  void *argument;
  std::string name;
  bool armed = false;
  // Set to the creation time by timer_create, then to now plus the requested milliseconds by each
  // timer_start.
  Clock::time_point due;
};

struct Event {
  int type, category, retries;
  std::string data;
};

// One process-wide record of what the seams saw, reached through state(). The mutex guards the
// lists and counters that the worker's hooks touch from its own thread.
struct WorkerState {
  std::mutex mutex;
  // A std::list, so the FakeTimer pointers handed out as timer handles stay valid while other
  // timers are created or destroyed.
  std::list<FakeTimer> timers;
  std::vector<Event> events;
  int otaMarks = 0, networkMarks = 0, multiwanMarks = 0;
  std::string logread;
  std::vector<std::string> logreads;  // served one by one, then logread
  std::string deviceFrames;
};

inline WorkerState &state() {
  static WorkerState s;
  return s;
}

// CFB8 is a stream mode, so the output is as long as the input. The extra 16 bytes are only
// headroom for EVP_CipherFinal_ex, which adds nothing here. The same call decrypts when encrypt is
// false.
inline std::string aesCfb8(const std::string &in, bool encrypt) {
  EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
  std::string out(in.size() + 16, '\0');
  int n = 0, m = 0;
  EVP_CipherInit_ex(ctx, EVP_aes_256_cfb8(), nullptr, reinterpret_cast<const unsigned char *>(kFieldKey.data()),
                    reinterpret_cast<const unsigned char *>(kFieldIv.data()), encrypt ? 1 : 0);
  EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()), &n,
                   reinterpret_cast<const unsigned char *>(in.data()), int(in.size()));
  EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + n, &m);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(size_t(n + m));
  return out;
}

inline std::string b64(const std::string &in) {
  // EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL. For 5 bytes that is
  // 4*((5+2)/3)=8 characters, so 9 are reserved.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(in.data()), int(in.size()));
  out.resize(size_t(n));
  return out;
}

inline std::string unb64(const std::string &in) {
  // EVP_DecodeBlock yields 3 bytes per 4 characters, so 3*size/4 is enough; the +3 is headroom.
  std::string out(3 * in.size() / 4 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(in.data()), int(in.size()));
  // A negative count means the text is not base64, and an empty string is returned.
  if (n < 0) return {};
  size_t pad = 0;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so one or two trailing '=' are taken off
  // again. For example, "QQ==" gives n=3 and pad=2, leaving 1 byte.
  if (!in.empty() && in.back() == '=') pad = (in.size() > 1 && in[in.size() - 2] == '=') ? 2 : 1;
  out.resize(size_t(n) - pad);
  return out;
}

// Inverse of field_encrypt_b64: base64-decode, then CFB8-decrypt with the same key and IV.
inline std::string decryptField(const std::string &text) { return aesCfb8(unb64(text), false); }

inline worker_seams makeSeams() {
  worker_seams w;
  w.time_divisor = kTimeDivisor;
  // A null data pointer is recorded as an empty string.
  w.event_raise = [](int type, int category, const char *data, int retries) {
    std::lock_guard lock(state().mutex);
    state().events.push_back({type, category, retries, data ? data : ""});
  };
  w.mark_ota_state_report = [] {
    std::lock_guard lock(state().mutex);
    ++state().otaMarks;
  };
  w.mark_network_config_report = [] {
    std::lock_guard lock(state().mutex);
    ++state().networkMarks;
  };
  w.mark_multiwan_config_report = [] {
    std::lock_guard lock(state().mutex);
    ++state().multiwanMarks;
  };
  // The timer starts unarmed. The returned handle is the list element's address, which
  // timer_start, timer_stop and timer_destroy cast back.
  w.timer_create = [](void (*cb)(void *), void *arg, const char *name) -> void * {
    std::lock_guard lock(state().mutex);
    state().timers.push_back({cb, arg, name, false, Clock::now()});
    return &state().timers.back();
  };
  w.timer_start = [](void *t, long ms) {
    auto *timer = static_cast<FakeTimer *>(t);
    timer->armed = true;
    timer->due = Clock::now() + std::chrono::milliseconds(ms);
  };
  w.timer_stop = [](void *t) { static_cast<FakeTimer *>(t)->armed = false; };
  // Removes the element whose address is the handle, so the pointer must not be used afterwards.
  w.timer_destroy = [](void *t) {
    std::lock_guard lock(state().mutex);
    state().timers.remove_if([t](const FakeTimer &f) { return &f == t; });
  };
  // Queued answers in logreads are served front first. Once it is empty, every call returns
  // logread.
  w.pkt_fwd_logread = []() -> std::string {
    std::lock_guard lock(state().mutex);
    if (state().logreads.empty()) return state().logread;
    std::string r = state().logreads.front();
    state().logreads.erase(state().logreads.begin());
    return r;
  };
  w.device_live_frame = [](const char *) -> std::string {
    std::lock_guard lock(state().mutex);
    return state().deviceFrames;
  };
  // Encrypts with aesCfb8 and then base64-encodes, so decryptField recovers the plain text. It
  // always reports success.
  w.field_encrypt_b64 = [](const char *data, size_t len, std::string *out) {
    *out = b64(aesCfb8(std::string(data, len), true));
    return true;
  };
  return w;
}

// Fires due timers until none is armed (false when that takes too long).
inline bool runTimers(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  // The limit is measured on the real steady clock, not on any fake clock.
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    FakeTimer *next = nullptr;
    for (auto &t : state().timers)
      if (t.armed && (!next || t.due < next->due)) next = &t;
    if (!next) return true;
    if (next->due <= Clock::now()) {
      // Disarmed before the callback runs, so the callback can re-arm its own timer. A timer that
      // keeps re-arming makes the loop run until the limit and return false.
      next->armed = false;
      next->callback(next->argument);
    } else {
      // Nothing is due yet: poll again after 2 ms of real time.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  return false;
}

inline std::vector<Event> events() {
  std::lock_guard lock(state().mutex);
  return state().events;
}

inline std::string uciOption(const std::string &path) {
  char buf[1024];
  // Any non-zero return from uci_get_config_option yields the text "(missing)" instead of a value.
  return uci_get_config_option(path.c_str(), buf, sizeof buf) == 0 ? buf : "(missing)";
}

inline std::string calls() { return harness::readFile("/run/suite/calls.log"); }

class AgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(syslog_.ok());
    // The UCI package marks the gateway as registered before gwapi_init runs.
    harness::writeFile("/etc/config/korvo", "config korvo 'korvo'\n\toption registered '1'\n");
    harness::writeFile("/etc/openwrt_release", "DISTRIB_ID='OpenWrt'\nDISTRIB_RELEASE='2.4.1_77'\n");
    {
      std::lock_guard lock(state().mutex);
      state().events.clear();
      // Only events and report marks are reset. Timers, logread, logreads and deviceFrames keep
      // what earlier tests left.
      state().otaMarks = state().networkMarks = state().multiwanMarks = 0;
    }
    worker_seams_set(makeSeams());
    gwapi_settings s;
    s.api_url = http_.url("/upload-api");
    s.serial = "GW-0001";
    // The token is the 48-character key-then-IV pair that aesCfb8 uses.
    s.token = kFieldKey + kFieldIv;
    s.connect_timeout_ms = 2000;
    s.worker_total_ms = 3000;
    s.upload_total_ms = 3000;
    gwapi_init(s);
    ASSERT_TRUE(http_.up());
  }
  void TearDown() override { gwapi_deinit(); }

  // Both fixtures are built before SetUp, so http_.url can be called there.
  harness::SyslogReceiver syslog_;
  httpfix::Fixture http_;
};

}  // namespace agenttest
