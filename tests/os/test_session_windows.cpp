// The user's log-off and the computer's shut-down, as Windows tells a program that loads user32: by
// messages to its top-level windows. The hidden session window answers the question with yes and runs
// the same stop as Ctrl-C once the session really ends; a cancelled end stops nothing. It needs Wine's
// null display driver (this test's own Wine prefix).
#include <winsock2.h>
#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <string>
#include <thread>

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
