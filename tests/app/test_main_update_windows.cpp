// Start-up with a staged newer program under Wine, as a Korean user meets it: the program linked with the
// stand-in interpreter is staged, signed, as the newer version's morvel.exe, and the run is handed over
// to it, or, when the started program is the staged one, run by it. Where Edge installs itself for this
// user stands a program that notes the arguments it was started with: what a start asks Edge to open.
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "os/process.h"
#include "support/cng_signer.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/windows_child.h"

namespace fs = std::filesystem;
using namespace win_test;

namespace {

std::string slurp(const std::string& path) { return morvel_test::read_file(fs::u8path(path)); }

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::u8path(path).parent_path());
    std::ofstream(fs::u8path(path), std::ios::binary) << text;
}

std::string sha_of(const std::string& bytes) {
    sha256 h;
    h.reset();
    h.feed(bytes.data(), bytes.size());
    return h.hex();
}

std::string file_line(const std::string& name, const std::string& body) {
    return "file " + name + " " + sha_of(body) + " " + std::to_string(body.size()) + " /download/update/x\n";
}

// Whether `text` holds each of `parts`, one after the other.
bool in_order(const std::string& text, const std::vector<std::string>& parts) {
    size_t at = 0;
    for (const std::string& p : parts) {
        at = text.find(p, at);
        if (at == std::string::npos) return false;
        at += p.size();
    }
    return true;
}

// The port a banner names ("This computer: http://localhost:PORT/screen"); 0 when none.
int banner_port(const std::string& out) {
    const std::string key = "This computer: http://localhost:";
    const size_t at = out.find(key);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + key.size());
}

// A user with Korean letters in their folders: the bundle (version 1.0, Orsek's files), the update folder
// in ProgramData where a newer version's program is staged, and Edge's place in the user's local data
// holding the recording stand-in. The environment the programs inherit is given back as it was when the
// object goes.
struct korean_pc {
    morvel_test::temp_dir tmp{"winupdate \xec\x82\xac\xec\x9a\xa9\xec\x9e\x90"};  // 사용자
    std::string root = tmp.text(), local = root + "\\Local \xeb\x8d\xb0\xec\x9d\xb4\xed\x84\xb0",  // 데이터
        bundle = root + "\\\xeb\xaa\xa8\xeb\xa5\xb4\xeb\xb2\xa8",                                 // 모르벨
        update = root + "\\ProgramData\\Morvel\\update", opened = root + "\\\xec\x97\xb4\xeb\xa6\xb0.txt";  // 열린
    cng_signer signer;
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;

    korean_pc() {
        const std::vector<std::pair<const char*, std::string>> env = {
            {"LOCALAPPDATA", local},
            {"APPDATA", root + "\\Roaming"},
            {"ProgramData", root + "\\ProgramData"},
            // Edge is looked for under these first: none there.
            {"ProgramFiles", root + "\\Program Files"},
            {"ProgramFiles(x86)", root + "\\Program Files (x86)"},
            {"MORVEL_ASK", "no"},
            {"MORVEL_UPDATE_TEST_KEY", signer.public_hex()},
            {"MORVEL_UPDATE_TEST_HOST", "127.0.0.1:1"},  // nothing to download
            {"MORVEL_STAND_IN_RECORD", opened},
            {"MORVEL_STAND_IN_EXIT", "0"},
        };
        for (const auto& [name, value] : env) {
            const char* was = std::getenv(name);
            saved.emplace_back(name, was ? std::optional<std::string>(was) : std::nullopt);
            set_env(name, value);
        }
        std::string record = "version 1.0\n";
        for (const auto& [name, body] :
             std::vector<std::pair<std::string, std::string>>{{"orsek.gguf", "orsek 1.0"}, {"orsek-mm.gguf", "mm 1.0"}}) {
            put(bundle + "\\" + name, body);
            record += file_line(name, body);
        }
        put(bundle + "\\bundle.txt", record);
        put(local + "\\Microsoft\\Edge\\Application\\msedge.exe", slurp(wine_path(MORVEL_STAND_IN_BIN)));
    }
    ~korean_pc() {
        // Whatever still runs from the update folder (the handed-over program of a test that failed
        // half-way) would keep the one-copy lock from the next start.
        for (int pid : os_programs_running_in({update}))
            if (const HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, DWORD(pid))) {
                TerminateProcess(p, 77);
                WaitForSingleObject(p, INFINITE);
                CloseHandle(p);
            }
        for (const auto& [name, was] : saved) {
            if (was) {
                set_env(name.c_str(), *was);
            } else {
                _putenv_s(name.c_str(), "");
                SetEnvironmentVariableW(wide(name).c_str(), nullptr);
            }
        }
    }
    // Stages a newer version: its program and other first-list files.
    void stage(const std::string& version, const std::string& program,
               const std::vector<std::pair<std::string, std::string>>& more = {}) {
        std::string list = "morvel-update 1\nversion " + version + "\n" + file_line("morvel.exe", program);
        put(update + "\\files\\morvel.exe", program);
        for (const auto& [name, body] : more) {
            put(update + "\\files\\" + name, body);
            list += file_line(name, body);
        }
        put(update + "\\ready.txt", signer.signed_list(list));
    }
};

// After a hand-over the newer program serves the run while the program that started it keeps the
// one-copy lock and waits for it: a second start opens the page where the run is, not one at its own
// --port where nothing runs.
TEST(WindowsMainUpdate, AfterAHandOverASecondStartOpensTheRunningProgramsPage) {
    korean_pc pc;
    const std::string program = wine_path(MORVEL_FAKE_LIVE_BIN);
    // Another program than the one started (the same one with a tail of its own), which it hands over to.
    pc.stage("2.0", slurp(program) + "\n2.0\n");
    windows_child launcher(program, {"--port", "0", "--bundle", pc.bundle, "--no-browser", "--old-voice",
                                     "--transcripts", pc.root + "\\\xec\xa0\x84\xec\x82\xac"});  // 전사
    ASSERT_TRUE(launcher.wait_out("Press Ctrl-C to stop Morvel.\n", 120)) << launcher.out;
    EXPECT_TRUE(in_order(launcher.out, {"Starting Morvel 2.0.\n", "Morvel 2.0: live", "Morvel is running."}))
        << launcher.out;
    const std::vector<int> handed_over = os_programs_running_in({pc.update});
    EXPECT_EQ(handed_over.size(), 1u) << "the newer program runs from the update folder";
    const int port = banner_port(launcher.out);
    ASSERT_GT(port, 0) << launcher.out;

    windows_child second(program, {"--port", "8123", "--bundle", pc.bundle, "--old-voice"});
    EXPECT_EQ(second.finish(120), 0u) << second.out;
    const std::string screen = "http://localhost:" + std::to_string(port) + "/screen";
    EXPECT_EQ(second.out, "Morvel is already running: opening its screen (" + screen + ").\n");
    // The stand-in Edge writes its arguments once it runs.
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         slurp(pc.opened).find("--no-default-browser-check") == std::string::npos &&
         std::chrono::steady_clock::now() < end;)
        Sleep(20);
    EXPECT_TRUE(in_order(slurp(pc.opened), {"msedge.exe\n", "--app=" + screen + "\n", "--window-size=1100,720\n"}))
        << slurp(pc.opened);
    EXPECT_EQ(launcher.finish(0), STILL_ACTIVE) << "the run goes on:\n" << launcher.out;
}

// Whether the process has a console (any: this test has none of its own, and one the process shares with
// its starter would be found the same way). The test is left without one again.
bool has_console(DWORD pid) {
    const bool attached = AttachConsole(pid);
    if (attached) FreeConsole();
    return attached;
}

// A program started with no console, as the restart button and the setup's Open start Morvel, hands the
// run over to a newer program that gets no console either (no window of its own, which would stop Morvel
// when closed): it writes the log as a start without a console does, its whole output in log.txt, and
// what the program that started it said is kept in log-before.txt.
TEST(WindowsMainUpdate, AHandOverWithoutAConsoleGivesTheNewProgramNoneAndTheLog) {
    korean_pc pc;
    const std::string program = wine_path(MORVEL_FAKE_LIVE_BIN);
    pc.stage("2.0", slurp(program) + "\n2.0\n");  // another program than the one started
    // Nothing this test has is passed on, and no console: what a program started detached meets.
    FreeConsole();
    std::wstring line = quoted(wide(program));
    for (const std::string& a : std::vector<std::string>{"--port", "0", "--bundle", pc.bundle, "--no-browser",
                                                         "--old-voice", "--no-transcript"})
        line += L" " + quoted(wide(a));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                               DETACHED_PROCESS | CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT, nullptr,
                               nullptr, &si, &pi))
        << GetLastError();
    CloseHandle(pi.hThread);
    const std::string logs = pc.local + "\\Morvel";
    auto running = [&] { return slurp(logs + "\\log.txt").find("Morvel is running.") != std::string::npos; };
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
         !running() && std::chrono::steady_clock::now() < end;)
        Sleep(50);
    const std::string log = slurp(logs + "\\log.txt"), before = slurp(logs + "\\log-before.txt");
    const std::vector<int> handed_over = os_programs_running_in({pc.update});
    const bool launcher_console = has_console(pi.dwProcessId),
               handed_over_console = handed_over.size() == 1 && has_console(DWORD(handed_over[0]));
    TerminateProcess(pi.hProcess, 77);  // the program that handed over first: it would start its own run
    WaitForSingleObject(pi.hProcess, INFINITE);
    CloseHandle(pi.hProcess);

    EXPECT_TRUE(in_order(log, {"Morvel 2.0: live", "Morvel is running."})) << "log.txt:\n"
                                                                           << log << "\nlog-before.txt:\n"
                                                                           << before;
    EXPECT_NE(before.find("Starting Morvel 2.0."), std::string::npos) << before;
    ASSERT_EQ(handed_over.size(), 1u) << "the newer program runs from the update folder";
    EXPECT_FALSE(launcher_console);
    EXPECT_FALSE(handed_over_console) << "the newer program got a console of its own";
}

// Once the swap has made the installed program the staged one, a start runs the update itself, with
// its staged files, instead of handing over to the update folder's copy of the same program.
TEST(WindowsMainUpdate, AStartThatIsTheStagedProgramRunsItself) {
    korean_pc pc;
    const std::string program = wine_path(MORVEL_FAKE_LIVE_BIN);
    pc.stage("2.0", slurp(program), {{"orsek.gguf", "orsek 2.0"}});
    windows_child run(program, {"--port", "0", "--bundle", pc.bundle, "--no-browser", "--old-voice", "--transcripts",
                                pc.root + "\\\xec\xa0\x84\xec\x82\xac"});  // 전사
    ASSERT_TRUE(run.wait_out("Press Ctrl-C to stop Morvel.\n", 120)) << run.out;
    EXPECT_TRUE(in_order(run.out, {"Morvel 2.0: live", "fake-live: load orsek=" + pc.update + "\\files\\orsek.gguf",
                                   "Morvel is running."}))
        << run.out;
    EXPECT_EQ(run.out.find("Starting Morvel"), std::string::npos) << run.out;
    EXPECT_TRUE(os_programs_running_in({pc.update}).empty()) << "nothing runs from the update folder";
}

}  // namespace
