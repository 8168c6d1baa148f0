// For the Windows tests that run a built program under Wine: its standard output and error on one pipe,
// read only while the pipe holds something (never waited on: a window the program opens, such as a
// message box that starts Wine's desktop program, can inherit the pipe's write end and keep it open after
// the program ends), and the environment its children inherit set with UTF-8 text.
#pragma once
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace win_test {

inline std::wstring wide(const std::string& s) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), nullptr, 0);
    std::wstring w(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, s.c_str(), int(s.size()), w.data(), n);
    return w;
}

// Both the C library's copy (for getenv) and the system's (for the programs this one starts).
inline void set_env(const char* name, const std::string& value) {
    _putenv_s(name, value.c_str());
    SetEnvironmentVariableW(wide(name).c_str(), wide(value).c_str());
}

// A path of the build as Wine names it (the Unix root is drive Z:).
inline std::string wine_path(const std::string& p) { return p.rfind("/", 0) == 0 ? "Z:" + p : p; }

// One word as the Windows command-line parser reads it back.
inline std::wstring quoted(const std::wstring& a) {
    if (!a.empty() && a.find_first_of(L" \t\"") == std::wstring::npos) return a;
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t c : a) {
        if (c == L'\\') {
            ++slashes;
            continue;
        }
        q.append(c == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        q += c;
    }
    q.append(2 * slashes, L'\\');
    return q + L"\"";
}

// Starts the command line with standard input from NUL and standard output and error on `out` (an
// inheritable handle): true with pi filled in; false with the reason as the thread's last error.
inline bool start_with_output(std::wstring& line, HANDLE out, DWORD flags, PROCESS_INFORMATION& pi) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    const HANDLE nothing =
        CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nothing;
    si.hStdOutput = out;
    si.hStdError = out;
    const bool started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr, &si, &pi);
    const DWORD error = GetLastError();
    CloseHandle(nothing);
    SetLastError(error);
    return started;
}

// The program running with standard input from NUL; what it wrote (output and error together, line ends
// as '\n') is collected while waiting on it. Ended, if still running, when the object goes.
class windows_child {
public:
    std::string out;
    DWORD code = STILL_ACTIVE;

    windows_child(const std::string& program, const std::vector<std::string>& args) {
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE write_end = nullptr;
        EXPECT_TRUE(CreatePipe(&read_end_, &write_end, &inherit, 0));
        SetHandleInformation(read_end_, HANDLE_FLAG_INHERIT, 0);
        std::wstring line = quoted(wide(program));
        for (const std::string& a : args) line += L" " + quoted(wide(a));
        PROCESS_INFORMATION pi{};
        const bool started = start_with_output(line, write_end, CREATE_UNICODE_ENVIRONMENT, pi);
        const DWORD error = GetLastError();
        CloseHandle(write_end);
        EXPECT_TRUE(started) << error;
        if (!started) {
            code = DWORD(-1);
            return;
        }
        CloseHandle(pi.hThread);
        process_ = pi.hProcess;
        pid = pi.dwProcessId;
    }
    ~windows_child() {
        end();
        if (process_) CloseHandle(process_);
        if (read_end_) CloseHandle(read_end_);
    }
    windows_child(const windows_child&) = delete;
    windows_child& operator=(const windows_child&) = delete;

    DWORD pid = 0;

    // Collects its output until that holds `what` (true), or it ends or `seconds` pass (false).
    bool wait_out(const std::string& what, int seconds) {
        return wait(seconds, [&] { return out.find(what) != std::string::npos; });
    }
    // Waits up to `seconds` for it to end; its exit code, STILL_ACTIVE when it is still running.
    DWORD finish(int seconds) {
        wait(seconds, [] { return false; });
        return code;
    }
    // Ends it now (code 77) if it still runs; what it wrote is collected.
    void end() {
        if (!process_ || code != STILL_ACTIVE) return;
        TerminateProcess(process_, 77);
        WaitForSingleObject(process_, INFINITE);
        drain();
        GetExitCodeProcess(process_, &code);
    }

private:
    HANDLE process_ = nullptr, read_end_ = nullptr;

    template <class F>
    bool wait(int seconds, F done) {
        if (!process_) return false;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (;;) {
            const bool ended = code != STILL_ACTIVE || WaitForSingleObject(process_, 50) == WAIT_OBJECT_0;
            drain();
            if (done()) return true;
            if (ended) {
                GetExitCodeProcess(process_, &code);
                return false;
            }
            if (std::chrono::steady_clock::now() > until) return false;
        }
    }
    void drain() {
        char buf[4096];
        DWORD ready = 0, n = 0;
        while (read_end_ && PeekNamedPipe(read_end_, nullptr, 0, nullptr, &ready, nullptr) && ready > 0 &&
               ReadFile(read_end_, buf, std::min<DWORD>(ready, sizeof buf), &n, nullptr) && n > 0)
            out.append(buf, n);
        std::erase(out, '\r');  // the C run-time writes text-mode line ends
    }
};

}  // namespace win_test
