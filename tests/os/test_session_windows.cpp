// The user's log-off and the computer's shut-down, as Windows tells a program that loads user32: by
// messages to its top-level windows. The hidden session window answers the question with yes and runs
// the same stop as Ctrl-C once the session really ends; a cancelled end stops nothing.
#include <windows.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>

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

}  // namespace
