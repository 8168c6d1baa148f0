// The console and the log on Windows, with copies of this test program in roles. A console that is the
// program's alone is left: it closes (its host ends), the program goes on and its lines reach the log;
// one shared with another program stays. A copy started with no console by a program that has none (the
// setup starting the installed program, an update's restart) writes its whole output into the log, UTF-8
// with its Korean letters. The log folder has Korean letters too. Consoles of their own need Wine's null
// display driver (this test's own Wine prefix).
#include <windows.h>
#include <tlhelp32.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os/console.h"
#include "os/signals.h"
#include "os/windows/text.h"
#include "support/eventually.h"
#include "support/message_pipe.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

namespace {

const std::string korean_line = "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xec\xa4\x84";  // 한국어 줄
constexpr const char* messages_begin = "--- the messages ---";

std::string env(const wchar_t* name) {
    wchar_t value[4096];
    const DWORD n = GetEnvironmentVariableW(name, value, 4096);
    return n && n < 4096 ? os_utf8(std::wstring(value, n)) : "";
}

std::wstring self_path() {
    wchar_t p[MAX_PATH];
    return std::wstring(p, GetModuleFileNameW(nullptr, p, MAX_PATH));
}

// Starts this program in a role (its tests filtered to `tests`); the process handle, or null.
HANDLE start_role(const char* role, const char* tests, DWORD flags) {
    SetEnvironmentVariableA("MORVEL_CONSOLE_ROLE", role);
    std::wstring line = L"\"" + self_path() + L"\" --gtest_filter=" + os_wide(tests);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA("MORVEL_CONSOLE_ROLE", nullptr);
    if (!ok) return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

int wait_exit(HANDLE p) {
    DWORD code = DWORD(-1);
    if (WaitForSingleObject(p, 120000) == WAIT_OBJECT_0) GetExitCodeProcess(p, &code);
    CloseHandle(p);
    return int(code);
}

// The console hosts (conhost.exe) this process started: Windows and Wine start one per new console.
int console_hosts() {
    int n = 0;
    const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e{};
    e.dwSize = sizeof e;
    for (BOOL ok = Process32FirstW(snap, &e); ok; ok = Process32NextW(snap, &e))
        n += e.th32ParentProcessID == GetCurrentProcessId() && _wcsicmp(e.szExeFile, L"conhost.exe") == 0;
    CloseHandle(snap);
    return n;
}

void record(const std::string& text) {
    if (std::FILE* f = _wfopen(os_wide(env(L"MORVEL_CONSOLE_RECORD")).c_str(), L"w")) {
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
}

// A role's output, by every road a program's lines take: the C streams, and the system's handle.
void write_lines(const std::string& who) {
    std::printf("%s: %s\n", who.c_str(), korean_line.c_str());
    std::fprintf(stderr, "%s: to standard error\n", who.c_str());
    const std::string raw = who + ": through the handle\n";
    DWORD put = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), raw.data(), DWORD(raw.size()), &put, nullptr);
    std::fflush(stdout);
}

// Each role's part; the test's own checks run in the process that started it.
void play_role(const std::string& role) {
    const std::string logs = env(L"MORVEL_CONSOLE_LOG_DIR");
    if (role == "wait") {
        Sleep(60000);  // ended by its parent
    } else if (role == "own" || role == "share") {
        // Started in a console of its own, which a child of its own shares in the "share" role.
        HANDLE child = role == "share" ? start_role("wait", "ConsoleWindow.*", 0) : nullptr;
        DWORD ids[4];
        if (child)
            for (int i = 0; i < 1000 && GetConsoleProcessList(ids, 4) < 2; ++i) Sleep(10);
        const bool console = os_console_setup(logs);
        std::printf("on the console\n");
        const int hosts = console_hosts();
        const bool left = os_console_leave_if_own();
        // The console closes with its last program: its host ends, while this program goes on.
        const bool closed = left ? morvel_test::eventually([] { return console_hosts() == 0; }) : console_hosts() == 0;
        const HWND w = GetConsoleWindow();
        write_lines(role);
        record(role + (console ? " console" : " no-console") + " hosts=" + std::to_string(hosts) +
               (left ? " left" : " kept") + (closed ? " closed" : " open") +
               (w && IsWindowVisible(w) ? " shows" : " does-not-show"));
        if (child) {
            TerminateProcess(child, 0);
            CloseHandle(child);
        }
        std::_Exit(0);  // the test framework's own lines stay out of the log
    } else if (role == "starter") {
        // No console of its own: the program it starts finds none to attach to.
        std::_Exit(wait_exit(start_role("program", "DetachedStart.*", DETACHED_PROCESS)));
    } else if (role == "program") {
        const bool console = os_console_setup(logs);
        write_lines("program");
        record(console ? "console" : "log");
        std::_Exit(0);
    } else if (role == "messages") {
        // Standard output as the program keeps it: unbuffered. Each message by each road the program's
        // lines take, Korean letters in every one.
        os_console_setup(logs);
        std::setvbuf(stdout, nullptr, _IONBF, 0);
        os_signal_say(messages_begin);  // one write in any case: what came before it is the framework's
        std::printf("%s: %s\n", role.c_str(), korean_line.c_str());
        std::fprintf(stderr, "%s %d\n", korean_line.c_str(), 42);
        std::printf("%s\n", korean_line.c_str());
        std::string long_line;
        while (long_line.size() < 900) long_line += korean_line + " ";
        std::printf("%s|\n", long_line.c_str());
        const std::string whole = korean_line + "\n";
        os_write_whole(stdout, whole.data(), whole.size());
        os_signal_say(korean_line.c_str());
        std::_Exit(0);
    }
}

// The starting test's folder (the log folder has Korean letters), handed to its roles by the environment.
struct folders {
    morvel_test::temp_dir tmp{"morvel-console"};
    std::string logs = tmp.path("\xeb\xa1\x9c\xea\xb7\xb8 \xea\xb8\xb0\xeb\xa1\x9d");  // 로그 기록
    std::string record_path = tmp.path("record.txt");

    folders() {
        SetEnvironmentVariableW(L"MORVEL_CONSOLE_LOG_DIR", os_wide(logs).c_str());
        SetEnvironmentVariableW(L"MORVEL_CONSOLE_RECORD", os_wide(record_path).c_str());
    }
    ~folders() {
        SetEnvironmentVariableW(L"MORVEL_CONSOLE_LOG_DIR", nullptr);
        SetEnvironmentVariableW(L"MORVEL_CONSOLE_RECORD", nullptr);
    }
    static std::string read(const std::string& path) {
        return morvel_test::read_file(morvel_test::temp_dir::utf8_path(path));
    }
    std::string record() const { return read(record_path); }
    std::string log(const char* name = "log.txt") const { return read(logs + "\\" + name); }
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(ConsoleWindow, LeftOnlyWhenItIsThisProgramsAlone) {
    if (const char* role = std::getenv("MORVEL_CONSOLE_ROLE")) return play_role(role);
    const folders f;
    for (auto [role, want] : {std::pair<const char*, std::string>{"own", "own console hosts=1 left closed does-not-show"},
                              {"share", "share console hosts=1 kept open shows"}}) {
        SCOPED_TRACE(role);
        DeleteFileW(os_wide(f.logs + "\\log.txt").c_str());
        const HANDLE p = start_role(role, "ConsoleWindow.*", CREATE_NEW_CONSOLE);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(wait_exit(p), 0);
        EXPECT_EQ(f.record(), want);
        const std::string log = f.log();
        if (std::string(role) == "own") {
            // What was written after leaving is in the log, whole; what the console showed is not.
            EXPECT_TRUE(has(log, "own: " + korean_line + "\r\n")) << log;
            EXPECT_TRUE(has(log, "own: to standard error\r\n")) << log;
            EXPECT_TRUE(has(log, "own: through the handle\n")) << log;
            EXPECT_FALSE(has(log, "on the console")) << log;
        } else {
            EXPECT_EQ(log, "");  // a shared console is kept, and so is the output on it
        }
    }
}

TEST(DetachedStart, WritesItsWholeOutputIntoTheLog) {
    if (const char* role = std::getenv("MORVEL_CONSOLE_ROLE")) return play_role(role);
    const folders f;
    // An earlier run's log is kept aside.
    ASSERT_TRUE(CreateDirectoryW(os_wide(f.logs).c_str(), nullptr));
    if (std::FILE* last = _wfopen(os_wide(f.logs + "\\log.txt").c_str(), L"wb")) {
        std::fputs("the last run\n", last);
        std::fclose(last);
    }
    const HANDLE p = start_role("starter", "DetachedStart.*", DETACHED_PROCESS);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(wait_exit(p), 0);
    EXPECT_EQ(f.record(), "log");
    EXPECT_EQ(f.log("log-before.txt"), "the last run\n");
    EXPECT_EQ(f.log(), "program: " + korean_line + "\r\nprogram: to standard error\r\nprogram: through the handle\n");
}

}  // namespace

namespace {

// Each message of the program leaves in one write: a console given a part of a UTF-8 character shows a
// replacement sign, and every write is a system call (and a seek in the log).
TEST(ConsoleMessages, EachLeavesInOneWrite) {
    const folders f;
    SetEnvironmentVariableA("MORVEL_CONSOLE_ROLE", "messages");
    DWORD code = 0;
    std::vector<std::string> writes =
        win_test::writes_of(L"\"" + self_path() + L"\" --gtest_filter=ConsoleWindow.*", code);
    SetEnvironmentVariableA("MORVEL_CONSOLE_ROLE", nullptr);
    EXPECT_EQ(code, 0u);
    // The test framework's own lines come first.
    const auto begin = std::find(writes.begin(), writes.end(), std::string(messages_begin) + "\r\n");
    ASSERT_NE(begin, writes.end());
    writes.erase(writes.begin(), begin + 1);
    std::string long_line;
    while (long_line.size() < 900) long_line += korean_line + " ";
    const std::vector<std::string> want = {
        "messages: " + korean_line + "\r\n", korean_line + " 42\r\n", korean_line + "\r\n", long_line + "|\r\n",
        korean_line + "\r\n", korean_line + "\r\n",
    };
    EXPECT_EQ(writes, want) << writes.size() << " writes";
}

}  // namespace
