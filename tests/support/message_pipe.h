// For the Windows tests that count a program's writes: its standard output and error on a named pipe in
// message mode, where every write of the program arrives as one message of its own, however fast the
// writes follow each other (a byte-stream pipe would run them together).
#pragma once
#include <windows.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/windows_child.h"

namespace win_test {

// Runs the command line (standard input from NUL) until it ends or `seconds` pass (then it is ended);
// every write it made to its standard output or error, in order. `code` is its exit code.
inline std::vector<std::string> writes_of(std::wstring command_line, DWORD& code, int seconds = 120) {
    static int serial = 0;
    const std::wstring name =
        L"\\\\.\\pipe\\morvel-writes-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(serial++);
    std::vector<std::string> writes;
    code = DWORD(-1);
    const HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_INBOUND,
                                           PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0, 1 << 20, 0,
                                           nullptr);
    if (server == INVALID_HANDLE_VALUE) return writes;
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE client = CreateFileW(name.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, 0, nullptr);
    PROCESS_INFORMATION pi{};
    const bool started = client != INVALID_HANDLE_VALUE && start_with_output(command_line, client, 0, pi);
    if (client != INVALID_HANDLE_VALUE) CloseHandle(client);
    if (!started) {
        CloseHandle(server);
        return writes;
    }
    CloseHandle(pi.hThread);
    // Read while it runs, so that a full pipe never holds it up.
    auto drain = [&] {
        DWORD ready = 0;
        std::string message;
        while (PeekNamedPipe(server, nullptr, 0, nullptr, &ready, nullptr) && ready > 0) {
            char buf[65536];
            DWORD n = 0;
            const bool whole = ReadFile(server, buf, sizeof buf, &n, nullptr);
            if (!whole && GetLastError() != ERROR_MORE_DATA) break;
            message.append(buf, n);
            if (whole) writes.push_back(std::exchange(message, {}));  // else the message goes on
        }
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (WaitForSingleObject(pi.hProcess, 20) != WAIT_OBJECT_0) {
        drain();
        if (std::chrono::steady_clock::now() > until) {
            TerminateProcess(pi.hProcess, 77);
            WaitForSingleObject(pi.hProcess, INFINITE);
        }
    }
    drain();
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(server);
    return writes;
}

}  // namespace win_test
