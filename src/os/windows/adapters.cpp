// Adapter list from IP Helper's GetAdaptersAddresses: one entry per adapter, its unicast IPv4
// addresses in the order listed.
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include <vector>

#include "os/adapters.h"
#include "text.h"

// Fetches the system's adapter records into one buffer and walks them in place, so the buffer must
// stay untouched until the walk ends; a failed fetch gives an empty list.
std::vector<os_adapter> os_adapters() {
    std::vector<os_adapter> out;
    ULONG size = 16384;
    std::vector<unsigned char> buf;
    ULONG r = ERROR_BUFFER_OVERFLOW;
    // A buffer too small makes the call store the needed size in size; the list can grow between
    // calls, hence up to four tries.
    for (int tries = 0; tries < 4 && r == ERROR_BUFFER_OVERFLOW; ++tries) {
        buf.resize(size);
        r = GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                 nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    }
    if (r != NO_ERROR) return out;
    for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
        os_adapter e;
        e.name = os_utf8(a->FriendlyName);
        if (e.name.empty()) e.name = a->AdapterName ? a->AdapterName : "";
        e.up = a->OperStatus == IfOperStatusUp;
        e.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
            if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
            const auto* in = reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr);
            const uint32_t h = ntohl(in->sin_addr.s_addr);
            e.ipv4.push_back(std::to_string(h >> 24) + "." + std::to_string((h >> 16) & 255) + "." +
                             std::to_string((h >> 8) & 255) + "." + std::to_string(h & 255));
        }
        // An adapter that is down still counts if it has an IPv4 address; one without is dropped.
        if (!e.ipv4.empty()) out.push_back(std::move(e));
    }
    return out;
}
