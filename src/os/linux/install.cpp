// A per-user install on a Linux desktop: the program under $XDG_DATA_HOME/morvel, .desktop launchers in
// the menu and on the desktop, an uninstall record beside them, pkexec for administrator jobs and ufw's
// port rule where ufw keeps inbound connections out.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "os/files.h"
#include "os/folders.h"
#include "os/install.h"
#include "os/process.h"

namespace fs = std::filesystem;

namespace {

bool write_text(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    return bool(out);
}

std::string menu_launcher() {
    const std::string d = os_data_dir();
    return d.empty() ? "" : d + "/applications/morvel.desktop";
}

std::string desktop_launcher() {
    const std::string desktop = os_desktop_dir();
    return desktop.empty() ? "" : desktop + "/morvel.desktop";
}

// One launcher file, written whole.
void write_launcher(const std::string& path, const std::string& exe, const std::string& dir) {
    if (path.empty()) return;
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    auto value = [](const std::string& s) {  // a string value: backslashes and line breaks escaped
        std::string v;
        for (char c : s) {
            if (c == '\\')
                v += "\\\\";
            else if (c == '\n')
                v += "\\n";
            else
                v += c;
        }
        return v;
    };
    const std::string text =
        "[Desktop Entry]\nType=Application\nName=Morvel\nComment=Morvel\nExec=" + os_launch_command(exe) +
        "\nPath=" + value(dir) + "\nIcon=" + value(exe) + "\nTerminal=false\nCategories=AudioVideo;\n";
    if (write_text(path, text)) os_make_runnable(path, false);
}

}  // namespace

std::string os_install_dir() {
    const std::string d = os_data_dir();
    return d.empty() ? "" : d + "/morvel";
}

std::string os_install_dir_missing() { return "the system gives no data folder (XDG_DATA_HOME or HOME)"; }

bool os_install_dir_ok(const std::string& dir) {
    return !dir.empty() && fs::path(dir).filename() == "morvel" && os_entry_of(dir).kind == os_entry::folder;
}

std::string os_install_program_unsafe(const std::string& path) {
    // A regular file named morvel in a folder named morvel (not a link), both owned by the user who
    // asked and writable by no one else: whatever runs there runs as root.
    const os_entry e = os_entry_of(path), folder = os_entry_of(fs::path(path).parent_path().string());
    if (e.kind != os_entry::file) return "no installed program at " + path;
    const fs::path p(path);
    if (p.filename() != os_program_file || p.parent_path().filename() != "morvel")
        return path + " is not an installed program";
    const char* asker = std::getenv("PKEXEC_UID");
    const uint32_t uid = asker ? uint32_t(std::atoi(asker)) : os_user_id();
    if (e.owner != uid || folder.kind != os_entry::folder || folder.owner != uid) return path + " is not this user's";
    if (e.others_write || folder.others_write) return path + " can be changed by other users";
    return "";
}

std::string os_launch_command(const std::string& program) {
    // An argument with a reserved character goes in double quotes, with '"', '`', '$' and '\' escaped by
    // a backslash inside them; the value as a whole then escapes each backslash once more, and '%' is
    // doubled (a field code otherwise).
    bool reserved = false;
    for (char c : program)
        if (std::string(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string::npos) reserved = true;
    std::string arg;
    if (reserved) {
        arg = "\"";
        for (char c : program) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
            arg += c;
        }
        arg += "\"";
    } else {
        arg = program;
    }
    std::string value;
    for (char c : arg) {
        if (c == '\\')
            value += "\\\\";
        else if (c == '%')
            value += "%%";
        else
            value += c;
    }
    return value;
}

void os_make_shortcuts(const std::string& exe, const std::string& folder) {
    write_launcher(menu_launcher(), exe, folder);
    write_launcher(desktop_launcher(), exe, folder);
}

void os_remove_shortcuts() {
    std::error_code ec;
    for (const std::string& p : os_shortcut_paths()) fs::remove(p, ec);
}

std::vector<std::string> os_shortcut_paths() {
    std::vector<std::string> out;
    for (const std::string& p : {menu_launcher(), desktop_launcher()})
        if (!p.empty()) out.push_back(p);
    return out;
}

std::string os_uninstall_entry_path() {
    const std::string d = os_data_dir();
    return d.empty() ? "" : d + "/morvel-uninstall.entry";
}

void os_write_uninstall_entry(const std::string& exe, const std::string& folder, int64_t size) {
    std::string record = "DisplayName=Morvel\nPublisher=Morvel\nDisplayIcon=" + exe + "\nInstallLocation=" + folder +
                         "\nUninstallString=" + os_launch_command(exe) +
                         " --uninstall\nQuietUninstallString=" + os_launch_command(exe) +
                         " --uninstall --quiet\nNoModify=1\nNoRepair=1\n";
    if (size > 0) record += "EstimatedSize=" + std::to_string(size >> 10) + "\n";
    if (!os_uninstall_entry_path().empty()) write_text(os_uninstall_entry_path(), record);
}

void os_remove_uninstall_entry() {
    std::error_code ec;
    fs::remove(os_uninstall_entry_path(), ec);
}

bool os_machine_wide_install() { return false; }

// The update folder is the user's own here: no other install uses it.
void os_mark_install(bool) {}

std::string os_install_marks_folder() { return ""; }

bool os_update_folder_in_use() { return false; }

void os_remove_install(const std::string& dir, const std::vector<std::string>& folders,
                       const std::vector<std::string>& if_empty) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!fs::exists(fs::symlink_status(dir, ec))) os_remove_uninstall_entry();
    for (const std::string& f : folders)
        if (!f.empty()) fs::remove_all(f, ec);
    for (const std::string& f : if_empty)
        if (!f.empty()) fs::remove(f, ec);  // refused while anything is left in it
}

std::string os_update_folder() {
    const std::string cache = os_cache_dir();
    return cache.empty() ? "" : cache + "/morvel/update";
}

bool os_update_folder_shared() { return false; }

bool os_share_update_folder(const std::string&) { return false; }  // the user's own: never shared

std::string os_update_program() { return ""; }  // ufw's rules name the page's port, not a program

bool os_run_elevated(const std::vector<std::string>& argv, int& exit_code, std::string& why) {
    // pkexec exits with 126 when the user dismissed its prompt and 127 when it could not ask.
    const std::string pkexec = os_find_program("pkexec");
    if (pkexec.empty()) {
        why = "no pkexec to ask for administrator rights";
        return false;
    }
    std::vector<std::string> full{pkexec};
    full.insert(full.end(), argv.begin(), argv.end());
    if (!os_run_program(full, exit_code)) {
        why = "pkexec did not start";
        return false;
    }
    if (exit_code == 127) exit_code = os_elevation_declined;
    return true;
}

bool os_firewall_active() {
    // ufw with ENABLED=yes in its settings (readable without root, where "ufw status" is not).
    if (os_find_program("ufw").empty()) return false;
    std::ifstream in("/etc/ufw/ufw.conf");
    std::stringstream text;
    text << in.rdbuf();
    return ("\n" + text.str()).find("\nENABLED=yes") != std::string::npos;
}

bool os_firewall_asks_itself() { return false; }  // ufw and firewalld drop what no rule lets in, silently

bool os_firewall_lets_in(const std::string&) { return true; }

int os_firewall_allow(const std::string&, int port) {
    const std::string ufw = os_find_program("ufw");
    if (ufw.empty()) return 0;
    int code = 0;
    if (!os_run_program({ufw, "allow", std::to_string(port) + "/tcp", "comment", "Morvel"}, code)) return 1;
    return code == 0 ? 0 : 1;
}

void os_firewall_forget(const std::string&, int port) {
    const std::string ufw = os_find_program("ufw");
    int code = 0;
    if (!ufw.empty()) os_run_program({ufw, "delete", "allow", std::to_string(port) + "/tcp"}, code);
}
