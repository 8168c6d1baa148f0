// The records of a program folder: bundle.txt (the version, the files with their SHA-256, whether it
// was installed without Orsek) read tolerantly line by line, and install.txt, the setup's list of
// files already in place.
#include <sstream>

#include "app/update.h"
#include "os/install.h"
#include "os/paths.h"

bundle_info read_bundle(const std::string& folder) {
    bundle_info b;
    std::string text;
    if (!read_all(os_join(folder, "bundle.txt"), text)) return b;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // As the scan patterns "version %40s" and "file %100s %70s" read a line: the keyword, blanks,
        // then words cut to their widths (a cut word's rest is not read).
        std::istringstream w(line);
        std::string key, a, c;
        w >> key;
        if (line.rfind("version", 0) == 0) {
            std::istringstream v(line.substr(7));
            if (v >> a) {
                b.version = a.substr(0, 40);
                continue;
            }
        }
        if (line.rfind("file", 0) == 0) {
            std::istringstream v(line.substr(4));
            if (v >> a) {
                const std::string name = a.substr(0, 100);
                std::string rest;
                if (a.size() > 100)
                    rest = a.substr(100);
                else
                    v >> rest;
                if (!rest.empty()) {
                    b.files[name] = rest.substr(0, 70);
                    continue;
                }
            }
        }
        if (line == "without orsek") b.without_orsek = true;
    }
    return b;
}

std::string morvel_update_bundle_version(const std::string& folder) { return read_bundle(folder).version; }

std::set<std::string> install_done(const std::string& folder) {
    std::set<std::string> done;
    for (const auto& [name, sha] : read_bundle(folder).files)
        if (name != os_program_file) done.insert(name + " " + sha);
    std::string text;
    if (read_all(os_join(folder, "install.txt"), text)) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) done.insert(line);
        }
    }
    return done;
}

std::string install_path(const std::string& folder, const std::string& name) {
    return os_native_path(os_join(folder, name));
}
