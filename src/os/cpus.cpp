// What both systems share of the processor calls: the core count read from a folder laid out as Linux
// describes its processors (Linux reads its own; tests give one of their own on both systems).
#include <filesystem>
#include <fstream>
#include <set>
#include <utility>

#include "os/cpus.h"

int os_physical_cores_in(const std::string& folder) {
    // Every logical processor cpuN names its core by a package and a core number; threads of one core
    // share the pair.
    std::set<std::pair<std::string, std::string>> cores;
    std::error_code ec;
    for (const auto& item : std::filesystem::directory_iterator(folder, ec)) {
        const std::string name = item.path().filename().string();
        if (name.size() < 4 || name.compare(0, 3, "cpu") != 0 ||
            name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        std::string package, core;
        std::ifstream(item.path() / "topology" / "physical_package_id") >> package;
        std::ifstream(item.path() / "topology" / "core_id") >> core;
        if (!core.empty()) cores.emplace(package, core);
    }
    return int(cores.size());
}
