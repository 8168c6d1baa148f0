// The stop signals: the first Ctrl-C reaches the program's handler and the program goes on to stop in
// its own order; a second one ends the process at once, after the program's last words. Each case runs
// in a child: this test program started again for one test, told so by the environment, with its
// standard output in a file.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <string>

#include "os/folders.h"
#include "os/process.h"
#include "os/signals.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>

#include "os/windows/text.h"
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

std::atomic<int> asked{0};
void on_stop(int) {
    asked.fetch_add(1);
    os_signal_say("stopping in order");
}
void last_words(int signal) { os_signal_say(signal == SIGINT ? "ended at once by SIGINT" : "ended at once"); }

#ifdef _WIN32
void set_env(const char* name, const char* value) { _putenv_s(name, value); }
constexpr unsigned ended_at_once = 0xC000013Au;  // STATUS_CONTROL_C_EXIT, as Ctrl-C ends a program
constexpr const char* line_end = "\r\n";
// Standard output into the file, for the system's calls (the handlers write through the handle).
bool output_to(const std::string& path) {
    const HANDLE f = CreateFileW(os_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr);
    return f != INVALID_HANDLE_VALUE && SetStdHandle(STD_OUTPUT_HANDLE, f);
}
#else
void set_env(const char* name, const char* value) { setenv(name, value, 1); }
constexpr unsigned ended_at_once = 128 + SIGINT;
constexpr const char* line_end = "\n";
bool output_to(const std::string& path) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    return fd >= 0 && dup2(fd, 1) == 1;
}
#endif

}  // namespace

// The child: the first stop signal only asks, the second never returns.
TEST(OsStopSignals, Child) {
    const char* signal_name = std::getenv("MORVEL_STOP_CHILD");
    if (!signal_name || !*signal_name) GTEST_SKIP() << "run by SecondStopEndsAtOnce";
    if (!output_to(std::getenv("MORVEL_STOP_OUT"))) std::_Exit(5);
    const int first = std::string(signal_name) == "TERM" ? SIGTERM : SIGINT;
    os_on_stop_signals(on_stop, last_words);
    std::raise(first);
    if (asked.load() != 1) std::_Exit(3);
    std::raise(SIGINT);
    std::_Exit(4);  // the second stop came back: it must end the process
}

TEST(OsStopSignals, SecondStopEndsAtOnce) {
    const morvel_test::temp_dir tmp("morvel-stop \xec\xa4\x91\xec\xa7\x80");  // 중지
    const std::string out = tmp.path("out.txt");
    set_env("MORVEL_STOP_OUT", out.c_str());
    for (const char* first : {"INT", "TERM"}) {
        SCOPED_TRACE(first);
        set_env("MORVEL_STOP_CHILD", first);
        int code = 0;
        ASSERT_TRUE(os_run_program({os_program_path(), "--gtest_filter=OsStopSignals.Child"}, code));
        EXPECT_EQ(unsigned(code), ended_at_once) << "3: the first stop did not reach the handler once; 4: the second "
                                                    "stop came back; 5: no output file";
        // Each says its line, whole: the first stop's handler, then the last words before the end.
        EXPECT_EQ(morvel_test::read_file(morvel_test::temp_dir::utf8_path(out)),
                  std::string("stopping in order") + line_end + "ended at once by SIGINT" + line_end);
    }
    set_env("MORVEL_STOP_CHILD", "");
#ifndef _WIN32
    unsetenv("MORVEL_STOP_CHILD");
#endif
}
