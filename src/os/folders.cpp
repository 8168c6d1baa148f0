// XDG folders from the environment and user-dirs.dirs; the program path from /proc/self/exe.
#include "os/folders.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// $XDG_... when set and absolute (relative values are invalid by the XDG rules), else $HOME + rest.
std::string xdg(const char* var, const char* below_home) {
    std::string v = env(var);
    if (!v.empty() && v[0] == '/') return v;
    std::string home = env("HOME");
    if (home.empty()) return "";
    return home + below_home;
}

}  // namespace

std::string os_local_data_dir() { return xdg("XDG_STATE_HOME", "/.local/state"); }

std::string os_settings_base_dir() { return xdg("XDG_CONFIG_HOME", "/.config"); }

std::string os_cache_dir() { return xdg("XDG_CACHE_HOME", "/.cache"); }

std::string os_documents_dir() {
    std::string home = env("HOME");
    std::string config = os_settings_base_dir();
    if (!config.empty()) {
        std::ifstream in(config + "/user-dirs.dirs");
        std::string line, found;
        while (std::getline(in, line)) {
            const std::string key = "XDG_DOCUMENTS_DIR=\"";
            if (line.rfind(key, 0) != 0) continue;
            size_t end = line.find('"', key.size());
            if (end == std::string::npos) continue;
            std::string v = line.substr(key.size(), end - key.size());
            // The file's two allowed forms: "$HOME/..." and an absolute path.
            if (v.rfind("$HOME", 0) == 0 && !home.empty())
                found = home + v.substr(5);
            else if (!v.empty() && v[0] == '/')
                found = v;
        }
        // Documents set to the home folder itself means "no Documents folder" to xdg-user-dirs.
        if (!found.empty() && found != home && found != home + "/") return found;
    }
    if (home.empty()) return "";
    return home + "/Documents";
}

std::string os_program_path() {
    std::vector<char> buf(4096);
    for (;;) {
        ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return "";
        if (size_t(n) < buf.size()) return std::string(buf.data(), size_t(n));
        if (buf.size() >= 65536) return "";
        buf.resize(buf.size() * 2);
    }
}
