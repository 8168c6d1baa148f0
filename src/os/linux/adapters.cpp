// Adapter list over getifaddrs: one entry per interface name, addresses in the order listed.
#include "os/adapters.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

// Folds the system's list of interface addresses into one entry per interface name, keeping IPv4
// only, so an interface without an IPv4 address does not appear at all. When the list can't be
// read, the result is empty.
std::vector<os_adapter> os_adapters() {
    std::vector<os_adapter> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (ifaddrs* i = list; i; i = i->ifa_next) {
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_name) continue;
        char text[64];
        const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
        if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
        os_adapter* a = nullptr;
        for (auto& e : out)
            if (e.name == i->ifa_name) a = &e;
        // The pointer into out is used within this pass only, since a later push_back may move the
        // entries.
        if (!a) {
            out.push_back({});
            a = &out.back();
            a->name = i->ifa_name;
            a->up = (i->ifa_flags & IFF_UP) && (i->ifa_flags & IFF_RUNNING);
            a->loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
        }
        a->ipv4.push_back(text);
    }
    ::freeifaddrs(list);
    return out;
}
