// LAN address list and its ranking.
#include "web/net.h"

#include <algorithm>

// Collects the IPv4 texts of adapters that are up and not loopback, then orders them by a rank
// read from the leading digits of the text alone, lower first.
int morvel_address_rank(const std::string& a) {
    if (a == "192.168.137.1") return 0;
    if (a.starts_with("192.168.")) return 1;
    if (a.starts_with("10.")) return 2;
    if (a.starts_with("172.")) {
        int second = 0;
        for (size_t i = 4; i < a.size() && a[i] >= '0' && a[i] <= '9' && second < 1000; ++i)
            second = second * 10 + (a[i] - '0');
        if (second >= 16 && second <= 31) return 2;
    }
    if (a.starts_with("169.254.")) return 9;
    return 5;
}

std::vector<std::string> morvel_addresses_from(const std::vector<os_adapter>& adapters) {
    std::vector<std::string> out;
    for (const auto& ad : adapters) {
        if (!ad.up || ad.loopback) continue;
        for (const auto& a : ad.ipv4) out.push_back(a);
    }
    // Stable, so addresses of equal rank keep their adapter order.
    std::stable_sort(out.begin(), out.end(), [](const std::string& x, const std::string& y) {
        return morvel_address_rank(x) < morvel_address_rank(y);
    });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::vector<std::string> morvel_addresses() { return morvel_addresses_from(os_adapters()); }
