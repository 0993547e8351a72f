/*
 * Checks that the safe_ wrappers behave like malloc, strdup and free on good input, and that each
 * one ends the process with status 1 and a message when it gets bad input.
 */
#include "safe.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>

// Let a huge request fail as it would without the sanitizer.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

TEST(Safe, AllocatesAndCopies)
{
    char *p = (char *)safe_malloc(32);
    memset(p, 1, 32);
    safe_free(p);
    char *s = safe_strdup("gateway");
    EXPECT_STREQ(s, "gateway");
    safe_free(s);
}

TEST(SafeDeathTest, FailuresEndTheProcessWithStatusOne)
{
    EXPECT_EXIT(safe_malloc(SIZE_MAX / 2), testing::ExitedWithCode(1),
                "Failed to safe_malloc .* bytes of memory: .*\\.  Bailing out");
    EXPECT_EXIT(safe_strdup(nullptr), testing::ExitedWithCode(1),
                "safe_strdup called with NULL which would have crashed strdup\\. Bailing out");
    // The empty pattern accepts any stderr, so for a null free only the exit status of 1 is
    // checked.
    EXPECT_EXIT(safe_free(nullptr), testing::ExitedWithCode(1), "");
}

} // namespace
