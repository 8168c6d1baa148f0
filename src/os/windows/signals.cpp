// Ctrl-C, Ctrl-Break and the console window's closing (and log-off, shut-down) reach the same stop
// handler as SIGINT and SIGTERM; TerminateProcess for the end of the process.
#include <windows.h>

#include <csignal>
#include <cstdio>

#include "os/signals.h"

namespace {

void (*stop_handler)(int) = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    if (!stop_handler) return FALSE;
    stop_handler(event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT ? SIGINT : SIGTERM);
    // A closing console ends the process once this returns: the program gets the few seconds Windows
    // allows to shut down in its own order, and ends itself before then.
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(4500);
    return TRUE;
}

}  // namespace

void os_on_stop_signals(void (*handler)(int)) {
    stop_handler = handler;
    SetConsoleCtrlHandler(on_console_event, TRUE);
    std::signal(SIGINT, handler);
    std::signal(SIGTERM, handler);
}

void os_ignore_broken_pipes() {}  // Windows raises no signal for a closed pipe or socket

void os_ignore_file_size_limit() {}  // nor for a file that may not grow: the write fails

void os_end_process(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), UINT(code));
    ExitProcess(UINT(code));
}
