// A monotonic clock the test moves by hand; sleeping moves it too.
#pragma once

#include <atomic>
#include <cstdint>

#include "agent_time.h"

namespace agenttest {

inline std::atomic<int64_t> g_fakeNowUs{1000000};

class FakeClock {
public:
    FakeClock() {
        g_fakeNowUs = 1000000;
        previous_ = agent_clock_set(&clock_);
        agent_time_scale_set(1);
    }
    ~FakeClock() { agent_clock_set(previous_); }
    void advanceMs(int64_t ms) { g_fakeNowUs += ms * 1000; }
    int64_t nowUs() const { return g_fakeNowUs; }

private:
    static int64_t now() { return g_fakeNowUs; }
    static void sleep(int64_t us) { g_fakeNowUs += us; }
    agent_clock clock_{now, sleep};
    const agent_clock *previous_;
};

}  // namespace agenttest
