// The update watcher on Windows under Wine, against the HTTPS test server that
// tests/scripts/wine_https_test.sh starts, as a Korean user meets it: a newer version is staged in the
// computer's shared update folder; when its staged program is then replaced by another (another user of
// the computer, a damaged disk), the start says so and uses what came with the computer, the watcher
// says which file changed and fetches it again before it offers the restart once more, and the next
// start takes the version.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/install.h"
#include "app/update.h"
#include "app/update_stage.h"
#include "support/cng_signer.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "support/windows_child.h"

namespace fs = std::filesystem;
using win_test::set_env;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::u8path(path).parent_path());
    std::ofstream(fs::u8path(path), std::ios::binary) << text;
}

std::string slurp(const std::string& path) { return morvel_test::read_file(fs::u8path(path)); }

std::string sha_of(const std::string& bytes) {
    sha256 h;
    h.reset();
    h.feed(bytes.data(), bytes.size());
    return h.hex();
}

// The paths the server was asked for since it started, in order.
std::vector<std::string> asked() {
    std::istringstream lines(slurp(env("MORVEL_TEST_SERVER_ROOT") + "/.seen"));
    std::vector<std::string> out;
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) out.push_back(line.substr(0, line.find(' ')));
    return out;
}

// A user with Korean letters in their folders, the computer's update folder under its ProgramData, the
// bundle of version 1.0, and the server publishing version 2.0 (its program and a model file).
struct computer {
    morvel_test::temp_dir home{"winwatch \xec\x82\xac\xec\x9a\xa9\xec\x9e\x90"};  // 사용자
    std::string root = env("MORVEL_TEST_SERVER_ROOT"), data = home.path("ProgramData"),
                local = home.path("Local \xeb\x8d\xb0\xec\x9d\xb4\xed\x84\xb0"),  // 데이터
        bundle = local + "\\Programs\\Morvel", update = data + "\\Morvel\\update";
    cng_signer signer;
    std::string program = "MZ the program of 2.0", model = std::string(70000, 'm');
    morvel_fetch_hooks saved = morvel_fetch_seams();

    computer() {
        for (const std::string& d : {data, local, bundle}) fs::create_directories(fs::u8path(d));
        set_env("ProgramData", data);
        set_env("LOCALAPPDATA", local);
        set_env("MORVEL_UPDATE_TEST_CA", env("MORVEL_TEST_AUTHORITY"));
        morvel_update_public_key() = signer.public_hex();
        morvel_watch_seams().step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        morvel_fetch_seams().free_bytes = [](const std::string&, int64_t& bytes) {
            bytes = int64_t(100) << 30;
            return true;
        };
        put(bundle + "\\bundle.txt", "version 1.0\n");
        const std::string first = "morvel-update 1\nversion 2.0\nfile morvel.exe " + sha_of(program) + " " +
                                  std::to_string(program.size()) + " /download/update/morvel-2.0.exe\nfile orsek.gguf " +
                                  sha_of(model) + " " + std::to_string(model.size()) +
                                  " /download/update/orsek-2.0.gguf\n";
        put(root + "/pc/latest.txt", signer.signed_list(first));
        put(root + "/pc/latest2.txt", signer.signed_list("morvel-update 2\nversion 2.0\n"));
        put(root + "/download/update/morvel-2.0.exe", program);
        put(root + "/download/update/orsek-2.0.gguf", model);
    }
    ~computer() {
        morvel_watch_seams().step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
        morvel_fetch_seams() = saved;
    }
    // Runs one watcher until its state reaches a final stage of a cycle (3, 4 or 5); its log lines.
    int cycle(morvel_update_state& state, std::vector<std::string>& logs) const {
        std::atomic<bool> stop{false};
        std::mutex m;
        state.stage = 0;
        state.check_now = true;
        std::thread t([&] {
            morvel_update_watch(
                bundle, "1.0", [] { return false; },
                [&](const std::string& line) {
                    std::lock_guard lock(m);
                    logs.push_back(line);
                },
                stop, state);
        });
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
             state.stage.load() < 3 && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        t.join();
        return state.stage.load();
    }
};

TEST(WindowsUpdateWatch, AStagedProgramThatChangedIsFetchedAgainBeforeARestartIsOffered) {
    if (env("MORVEL_TEST_SERVER_ROOT").empty()) GTEST_SKIP() << "runs under tests/scripts/wine_https_test.sh";
    computer pc;
    morvel_update_state state;
    std::vector<std::string> logs;
    ASSERT_EQ(pc.cycle(state, logs), 3) << state.why;
    ASSERT_EQ(morvel_update_ready(pc.bundle).version, "2.0");

    // Another program at the staged program's place: the start says why it goes on without 2.0.
    const std::string staged = pc.update + "\\files\\morvel.exe";
    put(staged, "MZ another user's program");
    const morvel_update_files refused = morvel_update_ready(pc.bundle);
    EXPECT_EQ(refused.version, "");
    EXPECT_NE(refused.note.find("its staged morvel.exe is not the listed file"), std::string::npos) << refused.note;

    // The watcher fetches it again, saying why, before it offers the restart.
    const size_t before = asked().size();
    logs.clear();
    ASSERT_EQ(pc.cycle(state, logs), 3) << state.why;
    EXPECT_EQ(state.new_version, "2.0");
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        "update: Morvel 2.0's staged morvel.exe is not the listed file; it is fetched again"),
              logs.end())
        << testing::PrintToString(logs);
    const std::vector<std::string> all = asked();
    const std::vector<std::string> fetched(all.begin() + long(before), all.end());
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "/download/update/morvel-2.0.exe"), 1)
        << testing::PrintToString(fetched);
    EXPECT_EQ(std::count(fetched.begin(), fetched.end(), "/download/update/orsek-2.0.gguf"), 0)
        << "the staged model is still the listed one";
    EXPECT_EQ(slurp(staged), pc.program);
    const morvel_update_files ready = morvel_update_ready(pc.bundle);
    EXPECT_EQ(ready.version, "2.0");
    EXPECT_EQ(ready.note, "");
}

}  // namespace
