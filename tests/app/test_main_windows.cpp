// The Windows program's start-up under Wine, as a Korean user meets it: the program linked with the
// stand-in interpreter, started in folders with Korean names given with '/' as users also type them.
// Every path it shows uses the system's separator; the full-speed note (which Wine always refuses) is
// said once, in the running program's log, and not by jobs that do not interpret.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/message_pipe.h"
#include "support/temp_dir.h"
#include "support/windows_child.h"

namespace fs = std::filesystem;
using namespace win_test;

namespace {

const std::string full_speed = "Windows did not take the full-speed setting";

// The stand-in's program as Wine names it.
std::string program() { return wine_path(MORVEL_FAKE_LIVE_BIN); }

void put(const std::string& path, const std::string& text = "x") {
    fs::create_directories(fs::u8path(path).parent_path());
    std::ofstream(fs::u8path(path), std::ios::binary) << text;
}

struct ran {
    std::string out;  // standard output and error together
    DWORD code = STILL_ACTIVE;
};

// Runs the program with the arguments until it ends or its output holds `until`; it is then ended.
ran run(const std::vector<std::string>& args, const std::string& until = "", int seconds = 120) {
    windows_child c(program(), args);
    if (until.empty())
        c.finish(seconds);
    else
        c.wait_out(until, seconds);
    c.end();
    return {c.out, c.code};
}

// The lines that show a path with '/' (addresses and the stand-in's own reports aside).
std::vector<std::string> mixed_paths(const std::string& out) {
    std::vector<std::string> bad;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("fake-live: ", 0) == 0) continue;
        for (size_t at; (at = line.find("http://")) != std::string::npos;) {
            const size_t stop = line.find_first_of(" )", at);
            line.erase(at, stop == std::string::npos ? std::string::npos : stop - at);
        }
        if (line.find('/') != std::string::npos) bad.push_back(line);
    }
    return bad;
}

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
}

// A user's folders with Korean names: local and roaming application data (the log, the settings) and
// the program's bundle; written with '/' where a user types them so.
struct korean_user {
    morvel_test::temp_dir tmp{"winmain \xec\x82\xac\xec\x9a\xa9\xec\x9e\x90"};  // 사용자
    std::string root = tmp.text(), bundle = root + "\\\xeb\xaa\xa8\xeb\xa5\xb4\xeb\xb2\xa8";  // 모르벨
    korean_user() {
        set_env("LOCALAPPDATA", root + "\\Local");
        set_env("APPDATA", root + "\\Roaming");
        set_env("ProgramData", root + "\\ProgramData");
        set_env("MORVEL_ASK", "no");
    }
    static std::string slashed(std::string p) {
        for (char& c : p)
            if (c == '\\') c = '/';
        return p;
    }
};

// Start-ups that end early: each shown path uses '\', and only an interpreting run would say anything
// about the full-speed setting.
TEST(WindowsStartup, FailedStartsShowNativePathsAndNoFullSpeedNote) {
    korean_user u;
    put(u.bundle + "\\models\\orsek.gguf");
    put(u.bundle + "\\orsek-mm.gguf");
    put(u.bundle + "\\silero_vad.safetensors", "bad");
    const std::string b = korean_user::slashed(u.bundle);
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::string says;
    } rows[] = {
        {"--help", {"--help"}, "Usage: morvel"},
        {"--version", {"--version"}, "Morvel "},
        {"an unknown option", {"--prot"}, "unknown option --prot"},
        {"--uninstall, not confirmed", {"--uninstall"}, ""},
        {"a named file that is not there",
         {"--bundle", b, "--no-browser", "--model", b + "/\xec\x97\x86\xec\x9d\x8c.gguf"},  // 없음.gguf
         "  --model " + u.bundle + "\\\xec\x97\x86\xec\x9d\x8c.gguf\n"},
        {"no voice folder", {"--bundle", b, "--no-browser", "--port", "0", "--no-update"}, "  looked in "},
        {"--transcripts naming a file",
         {"--bundle", b, "--no-browser", "--transcripts", b + "/orsek-mm.gguf"},
         "  " + u.bundle + "\\orsek-mm.gguf\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const ran got = run(r.args);
        EXPECT_NE(got.code, STILL_ACTIVE);
        EXPECT_NE(got.out.find(r.says), std::string::npos) << got.out;
        EXPECT_EQ(mixed_paths(got.out), std::vector<std::string>{}) << got.out;
        EXPECT_EQ(got.out.find(full_speed), std::string::npos) << got.out;
    }
}

// A start that runs: the files it found, the voice folder, the damaged detector beside the program and
// the transcripts folder are shown with '\'; the full-speed note comes once, after the banner.
TEST(WindowsStartup, ARunningStartShowsNativePathsAndTheFullSpeedNoteOnce) {
    korean_user u;
    put(u.bundle + "\\models\\orsek.gguf");
    put(u.bundle + "\\orsek-mm.gguf");
    put(u.bundle + "\\sirel\\config.json", "{}");
    put(u.bundle + "\\silero_vad.safetensors", "bad");
    const std::string b = korean_user::slashed(u.bundle), transcripts = u.root + "\\\xec\xa0\x84\xec\x82\xac";  // 전사
    const ran got = run({"--bundle", b, "--no-browser", "--port", "0", "--no-update", "--transcripts",
                         korean_user::slashed(transcripts)},
                        full_speed, 60);  // the note comes after the banner; Wine always refuses the setting
    EXPECT_NE(got.out.find("Morvel is running."), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("The speech detector " + u.bundle + "\\silero_vad.safetensors did not load"),
              std::string::npos)
        << got.out;
    EXPECT_NE(got.out.find("Sirel speaks (" + u.bundle + "\\sirel, voice orlend).\n"), std::string::npos) << got.out;
    EXPECT_NE(got.out.find("  Transcripts: " + transcripts + "\n"), std::string::npos) << got.out;
    EXPECT_TRUE(fs::is_directory(fs::u8path(transcripts)));
    EXPECT_EQ(mixed_paths(got.out), std::vector<std::string>{}) << got.out;
    // Wine refuses the setting: said once, in the running program's log.
    const size_t banner = got.out.find("Morvel is running.");
    EXPECT_EQ(count(got.out, full_speed), 1u) << got.out;
    EXPECT_GT(got.out.find(full_speed), banner) << got.out;
}

// Each message of the program leaves in one write, Korean letters and all, whichever road it takes (a
// start-up line, a fatal message of several lines, the usage, standard error): a console never gets half
// a UTF-8 character, and the log is not written a byte at a time.
TEST(WindowsStartup, EachMessageLeavesInOneWrite) {
    korean_user u;
    fs::create_directories(fs::u8path(u.bundle));
    const std::string missing = u.bundle + "\\\xec\x97\x86\xec\x9d\x8c.gguf";  // 없음.gguf
    struct row {
        const char* name;
        std::vector<std::string> args;
        std::string message;  // one of the writes begins with it
    } rows[] = {
        {"--version", {"--version"}, "Morvel (no version recorded beside the program)\r\n"},
        {"an unknown option", {"--prot"}, "morvel: unknown option --prot (morvel --help lists every option)\r\n"},
        {"a named file that is not there",
         {"--bundle", u.bundle, "--no-browser", "--model", missing},
         "This path given on the command line is not there:\r\n  --model " + missing + "\r\n"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::wstring line = quoted(wide(program()));
        for (const std::string& a : r.args) line += L" " + quoted(wide(a));
        DWORD code = 0;
        const std::vector<std::string> writes = writes_of(line, code);
        EXPECT_TRUE(std::any_of(writes.begin(), writes.end(), [&r](const std::string& w) { return w.starts_with(r.message); }))
            << ::testing::PrintToString(writes);
        for (const std::string& w : writes) EXPECT_TRUE(w.ends_with("\n")) << "a message cut: \"" << w << "\"";
    }
}

}  // namespace
