// The PC's IPv4 addresses that phones on the same network can reach, best first.
#pragma once
#include <string>
#include <vector>

#include "os/adapters.h"

// Addresses of the working adapters, ranked (see morvel_address_rank), without adjacent repeats.
std::vector<std::string> morvel_addresses();

// The same over a given adapter list: adapters that are down and the loopback adapter are skipped.
std::vector<std::string> morvel_addresses_from(const std::vector<os_adapter>& adapters);

// Display class of an address text, lower is better: 0 the hotspot address Windows gives a PC that
// shares its connection, 1 other 192.168.x, 2 10.x and 172.16-31.x, 5 anything else, 9 link-local.
int morvel_address_rank(const std::string& address);
