// Ctrl-C, Ctrl-Break and the console window's closing reach the same stop handler as SIGINT and
// SIGTERM. Log-off and shut-down reach it through a hidden window: Windows tells a console program that
// loads user32 of them only by window messages. TerminateProcess for the end of the process.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include "os/console.h"
#include "os/signals.h"

namespace {

void (*stop_handler)(int) = nullptr;
void (*stop_last_words)(int) = nullptr;
std::atomic<int> stops{0};

// The first stop asks the program to stop in its own order; a second Ctrl-C (or Ctrl-Break, or SIGINT or
// SIGTERM) ends it at once, after its last words, with the code Windows gives a program that Ctrl-C ends.
void on_stop(int signal) {
    if (stops.fetch_add(1) > 0) {
        if (stop_last_words) stop_last_words(signal);
        TerminateProcess(GetCurrentProcess(), STATUS_CONTROL_C_EXIT);
    }
    std::signal(signal, on_stop);  // the C library sets the default back before it calls a handler
    stop_handler(signal);
}

BOOL WINAPI on_console_event(DWORD event) {
    if (!stop_handler) return FALSE;
    if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
        on_stop(SIGINT);
        return TRUE;
    }
    stop_handler(SIGTERM);
    // A closing console ends the process once this returns: the program gets the few seconds Windows
    // allows to shut down in its own order, and ends itself before then. (Log-off and shut-down come
    // here only while user32 is not loaded; otherwise through the session window.)
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) Sleep(4500);
    return TRUE;
}

// The session's end: asked first (the answer is yes: the program ends in its own order), then told.
// Windows ends the process once the told message returns, so the stop runs and gets the same few
// seconds as a closing console.
LRESULT CALLBACK on_session_message(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_QUERYENDSESSION) return TRUE;
    if (msg == WM_ENDSESSION) {
        if (wp && stop_handler) {
            stop_handler(SIGTERM);
            Sleep(4500);
        }
        return 0;
    }
    return DefWindowProcW(w, msg, wp, lp);
}

// A top-level window that is never shown (a message-only window gets no session messages), with its
// message loop on a thread of its own for the life of the process.
void start_session_window() {
    static bool started = false;
    if (started) return;
    started = true;
    std::thread([] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = on_session_message;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = os_session_window_class;
        RegisterClassW(&wc);
        if (!CreateWindowExW(0, os_session_window_class, L"Morvel", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                             wc.hInstance, nullptr))
            return;
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    }).detach();
}

}  // namespace

void os_signal_say(const char* text) {
    char line[1002];
    size_t n = std::min<size_t>(std::strlen(text), sizeof line - 2);
    std::memcpy(line, text, n);
    line[n++] = '\r';  // as the C library's text mode ends a line
    line[n++] = '\n';
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), line, DWORD(n), &put, nullptr);
}

void os_on_stop_signals(void (*handler)(int), void (*last_words)(int)) {
    stop_handler = handler;
    stop_last_words = last_words;
    start_session_window();
    SetConsoleCtrlHandler(on_console_event, TRUE);
    std::signal(SIGINT, on_stop);
    std::signal(SIGTERM, on_stop);
}

void os_ignore_broken_pipes() {}  // Windows raises no signal for a closed pipe or socket

void os_ignore_file_size_limit() {}  // nor for a file that may not grow: the write fails

void os_end_process(int code) {
    // The streams' locks are kept: a thread that prints now waits until the process is gone (every
    // printf of the program's own code takes them, see console.cpp).
    _lock_file(stdout);
    _lock_file(stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), UINT(code));
    ExitProcess(UINT(code));
}

void os_end_process_saying(const char* line, int code) {
    _lock_file(stdout);
    os_write_whole(stdout, line, std::strlen(line));
    os_end_process(code);
}
