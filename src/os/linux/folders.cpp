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

std::string os_data_dir() { return xdg("XDG_DATA_HOME", "/.local/share"); }

namespace {

// A folder of user-dirs.dirs (what xdg-user-dir reads): the last line for key in one of the file's two
// allowed forms, "$HOME/..." or an absolute path; "" when there is none.
std::string user_dir(const std::string& name) {
    const std::string home = env("HOME"), config = os_settings_base_dir();
    if (config.empty()) return "";
    std::ifstream in(config + "/user-dirs.dirs");
    std::string line, found;
    const std::string key = name + "=\"";
    while (std::getline(in, line)) {
        if (line.rfind(key, 0) != 0) continue;
        size_t end = line.find('"', key.size());
        if (end == std::string::npos) continue;
        std::string v = line.substr(key.size(), end - key.size());
        if (v.rfind("$HOME", 0) == 0 && !home.empty())
            found = home + v.substr(5);
        else if (!v.empty() && v[0] == '/')
            found = v;
    }
    return found;
}

}  // namespace

std::string os_documents_dir() {
    const std::string home = env("HOME"), found = user_dir("XDG_DOCUMENTS_DIR");
    // Documents set to the home folder itself means "no Documents folder" to xdg-user-dirs.
    if (!found.empty() && found != home && found != home + "/") return found;
    if (home.empty()) return "";
    return home + "/Documents";
}

std::string os_desktop_dir() {
    const std::string home = env("HOME"), found = user_dir("XDG_DESKTOP_DIR");
    if (!found.empty()) return found;
    return home.empty() ? "" : home + "/Desktop";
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
