// The user's log-off and the computer's shut-down, as Windows tells a program that loads user32: by
// messages to its top-level windows. The hidden session window answers the question with yes and runs
// the same stop as Ctrl-C once the session really ends; a cancelled end stops nothing. And the console
// window: hidden when it is this process's alone, kept when another program shares it. Both need Wine's
// null display driver (this test's own Wine prefix).
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "os/console.h"
#include "os/process.h"
#include "os/signals.h"
#include "support/eventually.h"

namespace {

std::atomic<int> g_seen{0};

void on_stop(int sig) { g_seen = sig; }

// The process's own session window, once its thread has made it.
HWND session_window() {
    HWND found = nullptr;
    morvel_test::eventually([&] {
        for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, os_session_window_class, nullptr));) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (pid == GetCurrentProcessId()) found = w;
        }
        return found != nullptr;
    });
    return found;
}

TEST(SessionEnd, LogoffAndShutdownRunTheStop) {
    os_on_stop_signals(on_stop);
    const HWND w = session_window();
    ASSERT_NE(w, nullptr) << "no session window";
    EXPECT_FALSE(IsWindowVisible(w));

    // Asked: yes, and nothing stops yet; an end that another program cancelled stops nothing either.
    EXPECT_EQ(SendMessageW(w, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
    SendMessageW(w, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);
    EXPECT_EQ(g_seen.load(), 0);

    // Told: the stop runs (the message returns after the program's few seconds to end in order).
    for (LPARAM why : {LPARAM(ENDSESSION_LOGOFF), LPARAM(0) /* shut-down */}) {
        g_seen = 0;
        std::thread tell([&] { SendMessageW(w, WM_ENDSESSION, TRUE, why); });
        EXPECT_TRUE(morvel_test::eventually([] { return g_seen.load() == SIGTERM; })) << why;
        tell.join();
    }
}

// The test's own program again, in a role: "own" (a console of its own), "share" (a console it shares
// with a child of its own) or "wait" (that child).
std::wstring self_path() {
    wchar_t p[MAX_PATH];
    return std::wstring(p, GetModuleFileNameW(nullptr, p, MAX_PATH));
}

HANDLE start_role(const char* role, DWORD flags) {
    SetEnvironmentVariableA("MORVEL_CONSOLE_ROLE", role);
    std::wstring line = L"\"" + self_path() + L"\" --gtest_filter=ConsoleWindow.*";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA("MORVEL_CONSOLE_ROLE", nullptr);
    if (!ok) return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// The role's part: what the hiding did and whether the window shows afterwards, into the record file.
void play_role(const std::string& role) {
    if (role == "wait") {
        Sleep(60000);  // ended by its parent
        return;
    }
    HANDLE child = nullptr;
    if (role == "share") {
        child = start_role("wait", 0);
        DWORD ids[4];
        for (int i = 0; i < 1000 && GetConsoleProcessList(ids, 4) < 2; ++i) Sleep(10);
    }
    const bool hidden = os_console_hide_if_own();
    const HWND w = GetConsoleWindow();
    if (std::FILE* f = std::fopen(std::getenv("MORVEL_CONSOLE_RECORD"), "w")) {
        std::fprintf(f, "%s %s %s", role.c_str(), hidden ? "hidden" : "kept",
                     w && IsWindowVisible(w) ? "shows" : "does-not-show");
        std::fclose(f);
    }
    if (child) {
        TerminateProcess(child, 0);
        CloseHandle(child);
    }
}

TEST(ConsoleWindow, HiddenOnlyWhenItIsThisProgramsAlone) {
    if (const char* role = std::getenv("MORVEL_CONSOLE_ROLE")) {
        play_role(role);
        return;
    }
    char temp[MAX_PATH];
    GetTempPathA(MAX_PATH, temp);
    const std::string record = std::string(temp) + "morvel-console-" + std::to_string(GetCurrentProcessId()) + ".txt";
    SetEnvironmentVariableA("MORVEL_CONSOLE_RECORD", record.c_str());
    for (auto [role, want] : {std::pair<const char*, std::string>{"own", "own hidden does-not-show"},
                              {"share", "share kept shows"}}) {
        DeleteFileA(record.c_str());
        const HANDLE p = start_role(role, CREATE_NEW_CONSOLE);
        ASSERT_NE(p, nullptr) << role;
        WaitForSingleObject(p, 60000);
        CloseHandle(p);
        char text[64] = {};
        if (std::FILE* f = std::fopen(record.c_str(), "r")) {
            std::fgets(text, sizeof text, f);
            std::fclose(f);
        }
        EXPECT_EQ(std::string(text), want) << role;
    }
    DeleteFileA(record.c_str());
}

// A page port that is taken names who took it: the listener's program and whether it runs in another
// user's session (a second Windows user starting Morvel meets the first user's). Wine keeps a listener's
// process to itself (its owner id is 0) and runs every program in one session, so the words are shown
// here from their own table; a port no one listens on has no holder.
TEST(PortHolder, TheTakenPortsWordsNameWhoTookIt) {
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    int n = sizeof a;
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &n), 0);
    closesocket(s);
    os_port_holder h;
    EXPECT_FALSE(os_find_port_holder(ntohs(a.sin_port), h));
    WSACleanup();

    struct row {
        const char* program;
        bool other;
        const char* words;
    } rows[] = {
        {"MORVEL.EXE", true, "is in use by another user's Morvel on this computer"},
        {"morvel.exe", false, "is in use by another Morvel"},
        {"nginx.exe", true, "is in use by another program"},
    };
    for (const row& r : rows) {
        const os_port_holder holder{r.program, r.other};
        EXPECT_EQ(os_port_taken_words(&holder), r.words) << r.program;
    }
    EXPECT_EQ(os_port_taken_words(nullptr), "is in use by another program");
}

}  // namespace
