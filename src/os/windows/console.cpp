// The console: a valid standard output is kept; else the parent's console is attached; else output goes
// to a log file. Real-time settings for the process.
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <timeapi.h>

#include <cstdio>
#include <filesystem>

#include "os/console.h"
#include "text.h"

namespace {

bool valid_stdout() {
    const HANDLE h = GetStdHandle(STD_OUTPUT_HANDLE);
    return h && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN;
}

}  // namespace

bool os_console_setup(const std::string& log_dir) {
    if (valid_stdout()) return true;
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
        (void)std::freopen("CONOUT$", "w", stdout);
        (void)std::freopen("CONOUT$", "w", stderr);
        (void)std::freopen("CONIN$", "r", stdin);
        return true;
    }
    if (log_dir.empty() || log_dir.size() > 4000) return false;
    const std::wstring dir = os_wide(log_dir);
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(dir), ec);
    const std::wstring log = dir + L"\\log.txt", before = dir + L"\\log-before.txt";
    MoveFileExW(log.c_str(), before.c_str(), MOVEFILE_REPLACE_EXISTING);
    if (!_wfreopen(log.c_str(), L"a", stdout)) return false;
    _wfreopen(log.c_str(), L"a", stderr);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdout))));
    SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stderr))));
    return false;
}

bool os_console_hide_if_own() {
    DWORD ids[2];
    if (GetConsoleProcessList(ids, 2) != 1) return false;
    const HWND w = GetConsoleWindow();
    if (!w) return false;
    ShowWindow(w, SW_HIDE);
    return true;
}

bool os_stdin_is_terminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

unsigned long os_realtime_setup() {
    SetConsoleOutputCP(CP_UTF8);
    timeBeginPeriod(1);
    // Power throttling off: execution speed and timer resolution (control mask 5), else speed alone.
    PROCESS_POWER_THROTTLING_STATE state{};
    state.Version = PROCESS_POWER_THROTTLING_CURRENT_VERSION;
    state.ControlMask = 5;
    state.StateMask = 0;
    if (SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state)) return 0;
    state.ControlMask = 1;
    if (SetProcessInformation(GetCurrentProcess(), ProcessPowerThrottling, &state, sizeof state)) return 0;
    return GetLastError();
}
