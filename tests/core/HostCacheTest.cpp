/*
 * Drives the shared host cache with a fake resolver and a hand-moved clock. SetUp zeroes the
 * counters and installs the resolver, and each lookup then shows which address comes first, when a
 * name is resolved again and how long a failed address is kept.
 */
#include "TestClock.h"
#include "core/cpCHostCache.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr uint32_t kA = 0x0100007F; // 127.0.0.1 in network order
constexpr uint32_t kB = 0x0200007F; // 127.0.0.2

int g_resolutions = 0;
bool g_resolverFails = false;

std::vector<uint32_t> TwoAddresses(const char*)
{
    ++g_resolutions;
    if (g_resolverFails)
        return {};
    return {kA, kB};
}

class HostCacheTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_resolutions = 0;
        g_resolverFails = false;
        cpCHostCache::Instance().SetResolverForTesting(&TwoAddresses);
    }
    void TearDown() override { cpCHostCache::Instance().SetResolverForTesting(nullptr); }

    // Zero stands for a failed lookup, so one comparison checks both the outcome and the address.
    uint32_t LookupOrZero()
    {
        uint32_t address = 0;
        return cpCHostCache::Instance().Lookup("dl.example", 80, address) ? address : 0;
    }

    qm::test::TestClock m_clock{1000000};
};

TEST_F(HostCacheTest, FailedAddressGoesLastAndIsKeptThirtySeconds)
{
    EXPECT_EQ(LookupOrZero(), kA);
    // The failure moves kA behind kB, so the next lookup yields kB without a new resolution.
    cpCHostCache::Instance().MarkFailed("dl.example", 80, kA);
    EXPECT_EQ(LookupOrZero(), kB);
    EXPECT_EQ(g_resolutions, 1) << "resolved at most once per 5 s";

    qm::test::TestClock::Advance(5000); // rebuilt as A, B, A(failed)
    EXPECT_EQ(LookupOrZero(), kA);
    EXPECT_EQ(g_resolutions, 2);

    g_resolverFails = true;
    qm::test::TestClock::Advance(5000);
    EXPECT_EQ(LookupOrZero(), kA) << "a failed resolution keeps the recent failure";
    // The clock is now at 1041000 and the failure dates from 1000000, so it is 41 s old.
    qm::test::TestClock::Advance(31000);
    EXPECT_EQ(LookupOrZero(), 0u) << "after 30 s the failure is dropped too";
}

TEST_F(HostCacheTest, EntriesAreKeyedByHostAndPortAndNamesAreBounded)
{
    EXPECT_EQ(LookupOrZero(), kA);
    uint32_t address = 0;
    EXPECT_TRUE(cpCHostCache::Instance().Lookup("dl.example", 443, address));
    // The port is part of the key, so the same host resolves a second time for 443.
    EXPECT_EQ(g_resolutions, 2);
    cpCHostCache::Instance().MarkFailed("dl.example", 443, kA);
    EXPECT_EQ(LookupOrZero(), kA) << "a failure on another port does not move this entry";
    cpCHostCache::Instance().MarkFailed("unknown.example", 80, kA); // no entry: nothing happens

    // 255 characters is the longest name accepted; 256 is refused.
    std::string longName(256, 'a');
    EXPECT_FALSE(cpCHostCache::Instance().Lookup(longName.c_str(), 80, address));
    EXPECT_TRUE(cpCHostCache::Instance().Lookup(std::string(255, 'a').c_str(), 80, address));
}

} // namespace
