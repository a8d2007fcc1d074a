/*
 * Checks IPv4 lookup without leaving the machine: a literal address, localhost, and null or empty
 * names. Addresses are compared as 32-bit values in network byte order.
 */
#include "platform/Resolver.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace qm::platform {
namespace {

uint32_t Ipv4(const char* text)
{
    // Starts zeroed, so text that does not parse gives 0.
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

TEST(ResolverTest, LiteralAddressResolvesToItselfOnceInNetworkOrder)
{
    EXPECT_EQ(ResolveIPv4("127.0.0.5"), std::vector<uint32_t>{Ipv4("127.0.0.5")});
}

TEST(ResolverTest, LocalhostResolvesToTheLoopback)
{
    std::vector<uint32_t> addresses = ResolveIPv4("localhost");
    ASSERT_FALSE(addresses.empty());
    EXPECT_NE(std::find(addresses.begin(), addresses.end(), Ipv4("127.0.0.1")), addresses.end());
    // Asked for one socket type, the resolver does not repeat an address per type.
    std::vector<uint32_t> unique = addresses;
    // std::unique only finds neighbouring duplicates, so the copy is sorted first; the end coming
    // back unchanged means there were none.
    std::sort(unique.begin(), unique.end());
    EXPECT_EQ(std::unique(unique.begin(), unique.end()), unique.end());
}

TEST(ResolverTest, NothingResolvesToNothing)
{
    EXPECT_TRUE(ResolveIPv4(nullptr).empty());
    EXPECT_TRUE(ResolveIPv4("").empty());
}

} // namespace
} // namespace qm::platform
