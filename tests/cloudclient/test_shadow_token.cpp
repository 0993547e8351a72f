// Client tokens are taken by action threads (their echoes) while the worker
// takes its own for reports: no two callers get the same token.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "shadow.h"

namespace {

TEST(ShadowClientToken, ConcurrentCallersGetDistinctTokens) {
    constexpr int kThreads = 4, kEach = 20000;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&got, t] {
            char buf[128];
            for (int i = 0; i < kEach; ++i) {
                ASSERT_EQ(shadow_fill_client_token(buf, sizeof buf), 0);
                got[t].push_back(buf);
            }
        });
    for (auto &th : threads) th.join();
    std::set<std::string> all;
    for (const auto &list : got) all.insert(list.begin(), list.end());
    EXPECT_EQ(all.size(), size_t(kThreads * kEach));
}

}  // namespace
