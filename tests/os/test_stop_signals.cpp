// The stop signals: the first Ctrl-C reaches the program's handler and the program goes on to stop in
// its own order; a second one ends the process at once. Each case runs in a child: this test program
// started again for one test, told so by the environment.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include "os/folders.h"
#include "os/process.h"
#include "os/signals.h"

namespace {

std::atomic<int> asked{0};
void on_stop(int) { asked.fetch_add(1); }

#ifdef _WIN32
void set_env(const char* name, const char* value) { _putenv_s(name, value); }
constexpr unsigned ended_at_once = 0xC000013Au;  // STATUS_CONTROL_C_EXIT, as Ctrl-C ends a program
#else
void set_env(const char* name, const char* value) { setenv(name, value, 1); }
constexpr unsigned ended_at_once = 128 + SIGINT;
#endif

}  // namespace

// The child: the first stop signal only asks, the second never returns.
TEST(OsStopSignals, Child) {
    const char* signal_name = std::getenv("MORVEL_STOP_CHILD");
    if (!signal_name) GTEST_SKIP() << "run by SecondStopEndsAtOnce";
    const int first = std::string(signal_name) == "TERM" ? SIGTERM : SIGINT;
    os_on_stop_signals(on_stop);
    std::raise(first);
    if (asked.load() != 1) std::_Exit(3);
    std::raise(SIGINT);
    std::_Exit(4);  // the second stop came back: it must end the process
}

TEST(OsStopSignals, SecondStopEndsAtOnce) {
    for (const char* first : {"INT", "TERM"}) {
        SCOPED_TRACE(first);
        set_env("MORVEL_STOP_CHILD", first);
        int code = 0;
        ASSERT_TRUE(os_run_program({os_program_path(), "--gtest_filter=OsStopSignals.Child"}, code));
        EXPECT_EQ(unsigned(code), ended_at_once) << "3: the first stop did not reach the handler once; 4: the second "
                                                    "stop came back";
    }
    set_env("MORVEL_STOP_CHILD", "");
#ifndef _WIN32
    unsetenv("MORVEL_STOP_CHILD");
#endif
}
