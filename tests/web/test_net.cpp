// LAN address ranking over adapter lists, and the live list's basic promises.
#include <gtest/gtest.h>

#include "web/net.h"

namespace {
os_adapter adapter(std::vector<std::string> ips, bool up = true, bool loopback = false) {
    os_adapter a;
    a.name = "eth";
    a.up = up;
    a.loopback = loopback;
    a.ipv4 = std::move(ips);
    return a;
}
}  // namespace

TEST(Net, RankClasses) {
    struct row {
        const char* address;
        int rank;
    };
    const row rows[] = {
        {"192.168.137.1", 0},
        {"192.168.137.10", 1},
        {"192.168.1.20", 1},
        {"10.0.0.5", 2},
        {"172.16.0.9", 2},
        {"172.31.255.1", 2},
        {"172.32.0.1", 5},
        {"172.15.0.1", 5},
        {"172.", 5},
        {"172.1600.0.1", 5},
        {"169.254.3.4", 9},
        {"8.8.8.8", 5},
        {"100.64.0.1", 5},
        {"", 5},
        {"10", 5},
        {"1.", 5},
    };
    for (const auto& r : rows) EXPECT_EQ(morvel_address_rank(r.address), r.rank) << r.address;
}

TEST(Net, OrderingOfAdapterLists) {
    struct row {
        const char* what;
        std::vector<os_adapter> adapters;
        std::vector<std::string> expected;
    };
    const row rows[] = {
        {"hotspot first", {adapter({"10.0.0.5"}), adapter({"192.168.137.1"})}, {"192.168.137.1", "10.0.0.5"}},
        {"private ranges, then public, link-local last",
         {adapter({"169.254.1.1", "172.32.0.1"}), adapter({"172.16.0.9", "8.8.8.8"}), adapter({"172.31.255.1"}),
          adapter({"172.15.0.1", "192.168.0.7"})},
         {"192.168.0.7", "172.16.0.9", "172.31.255.1", "172.32.0.1", "8.8.8.8", "172.15.0.1", "169.254.1.1"}},
        {"down and loopback adapters give nothing",
         {adapter({"192.168.1.2"}, false), adapter({"127.0.0.1"}, true, true), adapter({"10.1.1.1"})},
         {"10.1.1.1"}},
        {"repeats next to each other fold", {adapter({"10.0.0.5"}), adapter({"10.0.0.5"})}, {"10.0.0.5"}},
        {"repeats apart stay", {adapter({"10.0.0.5", "10.0.0.6", "10.0.0.5"})}, {"10.0.0.5", "10.0.0.6", "10.0.0.5"}},
        {"no network", {}, {}},
        {"adapter without addresses", {adapter({})}, {}},
    };
    for (const auto& r : rows) EXPECT_EQ(morvel_addresses_from(r.adapters), r.expected) << r.what;
}

TEST(Net, LiveListHasNoLoopbackAndIsRanked) {
    std::vector<std::string> got = morvel_addresses();
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_FALSE(got[i].starts_with("127.")) << got[i];
        if (i) {
            EXPECT_LE(morvel_address_rank(got[i - 1]), morvel_address_rank(got[i]));
        }
    }
}
