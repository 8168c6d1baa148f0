// The PC's network adapters with their IPv4 addresses, in the order the system lists them.
#pragma once
#include <string>
#include <vector>

struct os_adapter {
    std::string name;
    bool up = false;                // administratively up and operationally running
    bool loopback = false;          // the software loopback adapter
    std::vector<std::string> ipv4;  // dotted decimal, in the system's order
};

// Every adapter that has at least one IPv4 address; empty when the list can't be read.
std::vector<os_adapter> os_adapters();
