// The room screen's app window in Microsoft Edge (--app), else the default browser; folders and URLs
// through the shell.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <filesystem>

#include "os/process.h"
#include "os/window.h"
#include "text.h"

namespace {

// msedge.exe where Edge installs itself, else on PATH.
std::string edge() {
    for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LOCALAPPDATA"}) {
        wchar_t buf[MAX_PATH];
        const DWORD n = GetEnvironmentVariableW(var, buf, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) continue;
        const std::wstring p = std::wstring(buf, n) + L"\\Microsoft\\Edge\\Application\\msedge.exe";
        const DWORD a = GetFileAttributesW(p.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) return os_utf8(p);
    }
    return os_find_program("msedge.exe");
}

void shell_open(const std::string& target) {
    ShellExecuteW(nullptr, L"open", os_wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace

void morvel_open_window(const std::string& address, int width, int height) {
    const std::string e = edge();
    // Without the last two, a first start of Edge shows its welcome pages and default-browser question
    // over the app window.
    if (!e.empty() &&
        os_start_program({e, "--app=" + address, "--window-size=" + std::to_string(width) + "," + std::to_string(height),
                          "--no-first-run", "--no-default-browser-check"}))
        return;
    std::printf("No Microsoft Edge here: opening %s in the default browser.\n", address.c_str());
    std::fflush(stdout);
    shell_open(address);
}

void morvel_open_folder(const std::string& folder) {
    std::error_code ec;
    const std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(os_wide(folder)), ec);
    if (ec || p.empty()) return;
    ShellExecuteW(nullptr, L"open", p.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}
