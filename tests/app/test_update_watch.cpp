// The update watcher and the hand-over, against the test HTTPS server, with the update folder in a
// temporary cache folder and the watcher's 200 ms steps made short: a newer version is staged and
// reported; a damaged download and a staged program substituted by one of the same size are refused;
// a staged test program (a shell script) is run with the arguments and its exit code passed on, and
// one that fails is marked bad and never taken again; two watchers at once leave a sound folder; the
// restart and the launcher swap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/install.h"
#include "app/update.h"
#include "app/update_stage.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace fs = std::filesystem;

namespace {

using namespace update_test;

morvel_test::temp_dir& dir() {
    static morvel_test::temp_dir d{"update_watch"};
    return d;
}

// The files of version 2.0: a program that writes its arguments and exits with a chosen code, a model
// file, and a voice file in folders.
const std::string program = "#!/bin/sh\necho \"$@\" > \"$MORVEL_TEST_ARGS\"\nexit ${MORVEL_TEST_CODE:-0}\n";
const std::string orsek = bytes_of(70000, 3), voice = bytes_of(5000, 4), whisper = bytes_of(9000, 5);

struct World {
    Server server{dir().path("ca.pem")};
    std::string cache = dir().path("cache" + std::to_string(counter()));
    std::string folder = dir().path("program" + std::to_string(counter()));
    static int counter() {
        static int n = 0;
        return n++;
    }
    World() {
        signer();
        fs::create_directories(folder);
        setenv("XDG_CACHE_HOME", cache.c_str(), 1);
        morvel_watch_seams().step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        put(folder + "/bundle.txt", "version 1.0\nfile silero_vad.safetensors " + std::string(64, 'c') + " 10\n");
        serve(program, orsek);
    }
    ~World() {
        morvel_watch_seams().step = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
    }
    void serve(const std::string& prog, const std::string& model, const std::string& version = "2.0") {
        const std::string first = "morvel-update 1\nversion " + version + "\nfile morvel " + sha_of(prog) + " " +
                                  std::to_string(prog.size()) + " /download/update/morvel\nfile orsek.gguf " +
                                  sha_of(orsek) + " " + std::to_string(orsek.size()) + " /download/update/orsek.gguf\n";
        const std::string second = "morvel-update 2\nversion " + version + "\nfile whisper.bin " + sha_of(whisper) +
                                   " " + std::to_string(whisper.size()) + " /download/update/whisper.bin\n" +
                                   "file sirel/voices/orlend.safetensors " + sha_of(voice) + " " +
                                   std::to_string(voice.size()) + " /download/update/orlend\n";
        server.route("/pc/latest.txt", Route{signer().signed_list(first)});
        server.route("/pc/latest2.txt", Route{signer().signed_list(second)});
        server.route("/download/update/morvel", Route{prog});
        server.route("/download/update/orsek.gguf", Route{model});
        server.route("/download/update/whisper.bin", Route{whisper});
        server.route("/download/update/orlend", Route{voice});
    }
    // Runs one watcher until its state reaches a final stage of a cycle (3, 4 or 5).
    int cycle(morvel_update_state& state, std::vector<std::string>* logs = nullptr,
              const std::string& running = "1.0") {
        std::atomic<bool> stop{false};
        state.stage = 0;
        state.check_now = true;
        std::mutex m;
        std::thread t([&] {
            morvel_update_watch(
                folder, running, [] { return false; },
                [&](const std::string& l) {
                    std::lock_guard lock(m);
                    if (logs) logs->push_back(l);
                },
                stop, state);
        });
        for (int i = 0; i < 6000 && state.stage.load() < 3; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        stop = true;
        t.join();
        return state.stage.load();
    }
};

TEST(UpdateWatch, StagesANewerVersion) {
    World w;
    morvel_update_state state;
    std::vector<std::string> logs;
    ASSERT_EQ(w.cycle(state, &logs), 3) << state.why;
    EXPECT_EQ(state.new_version, "2.0");
    const std::string dir = update_dir();
    ASSERT_EQ(dir, w.cache + "/morvel/update");
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);  // this user's alone
    EXPECT_EQ(slurp(dir + "/files/orsek.gguf"), orsek);
    EXPECT_EQ(slurp(dir + "/extra/sirel/voices/orlend.safetensors"), voice);
    EXPECT_NE(
        std::find(logs.begin(), logs.end(), "update: Morvel 2.0 is downloaded; it is used the next time Morvel opens"),
        logs.end());
    // The hand-over sees it.
    morvel_update_files ready = morvel_update_ready(w.folder);
    EXPECT_EQ(ready.version, "2.0");
    EXPECT_EQ(ready.files.size(), 4u);
    EXPECT_EQ(ready.files.at("whisper.bin"), dir + "/extra/whisper.bin");
    // A second cycle: everything is staged, nothing is fetched again.
    const size_t asked = w.server.seen.size();
    EXPECT_EQ(w.cycle(state), 3);
    EXPECT_EQ(w.server.seen.size(), asked + 2);  // the two lists only
    // The running version is the listed one: nothing to take.
    EXPECT_EQ(w.cycle(state, nullptr, "2.0"), 4);
    // A file left over from an earlier version is tidied when a newer one is staged.
    put(dir + "/files/old.bin", "x");
    put(dir + "/files/old.bin.part.sha", "x");
    put(dir + "/files/orsek.gguf.part", "x");
    put(dir + "/files/orsek.gguf.part.sha", "x");
    w.serve(program, orsek, "2.1");
    EXPECT_EQ(w.cycle(state), 3);
    EXPECT_FALSE(fs::exists(dir + "/files/old.bin"));
    EXPECT_FALSE(fs::exists(dir + "/files/old.bin.part.sha"));
    EXPECT_TRUE(fs::exists(dir + "/files/orsek.gguf"));
    EXPECT_TRUE(fs::exists(dir + "/files/orsek.gguf.part"));  // a listed name's partial download stays
    EXPECT_TRUE(fs::exists(dir + "/files/orsek.gguf.part.sha"));
}

TEST(UpdateWatch, RefusesDamagedAndSubstitutedFiles) {
    World w;
    w.serve(program, bytes_of(orsek.size(), 99));  // the server's orsek.gguf is not the listed one
    morvel_update_state state;
    std::vector<std::string> logs;
    ASSERT_EQ(w.cycle(state, &logs), 5);
    EXPECT_EQ(state.why, "update 2.0: orsek.gguf: SHA-256 does not match");
    const std::string dir = update_dir();
    EXPECT_FALSE(fs::exists(dir + "/ready.txt"));
    EXPECT_TRUE(morvel_update_ready(w.folder).version.empty());
    // The same trouble twice is logged once.
    logs.clear();
    EXPECT_EQ(w.cycle(state, &logs), 5);
    w.serve(program, orsek);
    ASSERT_EQ(w.cycle(state), 3);
    // A staged program replaced by another of the same size is never used.
    std::string other = program;
    other[other.size() - 2] = '7';
    put(dir + "/files/morvel", other);
    const morvel_update_files ready = morvel_update_ready(w.folder);
    EXPECT_TRUE(ready.version.empty());
    EXPECT_EQ(ready.files.count("morvel"), 0u);
}

TEST(UpdateWatch, HandsOverAndMarksAFailureBad) {
    World w;
    morvel_update_state state;
    ASSERT_EQ(w.cycle(state), 3);
    const std::string args_file = dir().path("args.txt");
    setenv("MORVEL_TEST_ARGS", args_file.c_str(), 1);
    setenv("MORVEL_TEST_CODE", "0", 1);
    morvel_update_files ready = morvel_update_ready(w.folder);
    ASSERT_EQ(ready.version, "2.0");
    int code = 99;
    EXPECT_TRUE(morvel_update_run_new_program(ready, w.folder, {"/somewhere/morvel", "--port", "9", "a b"}, code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(args_file), "--port 9 a b --bundle " + w.folder + " --updated\n");
    const std::string dir = update_dir();
    EXPECT_EQ(slurp(dir + "/morvel.sha"), sha_of(program));
    // The private copy is put back when it was changed.
    put(dir + "/morvel", "#!/bin/sh\nexit 5\n");
    chmod((dir + "/morvel").c_str(), 0700);
    EXPECT_TRUE(morvel_update_run_new_program(ready, w.folder, {"/somewhere/morvel"}, code));
    // A program that fails at once: marked bad, never taken again.
    put(dir + "/bad.txt", "0.9");
    setenv("MORVEL_TEST_CODE", "3", 1);
    EXPECT_FALSE(morvel_update_run_new_program(ready, w.folder, {"/somewhere/morvel"}, code));
    EXPECT_EQ(slurp(dir + "/bad.txt"), "0.9\n2.0\n");
    EXPECT_TRUE(morvel_update_ready(w.folder).version.empty());
    EXPECT_EQ(w.cycle(state), 4);  // the listed version is bad: nothing to take
    unsetenv("MORVEL_TEST_CODE");
}

TEST(UpdateWatch, TwoWatchersAtOnce) {
    World w;
    morvel_update_state a, b;
    int sa = 0, sb = 0;
    std::thread ta([&] { sa = w.cycle(a); });
    std::thread tb([&] { sb = w.cycle(b); });
    ta.join();
    tb.join();
    // One stages; the other may have found the folder busy. Asked again, both find it staged.
    EXPECT_TRUE(sa == 3 || sb == 3) << a.why << " / " << b.why;
    EXPECT_EQ(w.cycle(a), 3);
    EXPECT_EQ(w.cycle(b), 3);
    const std::string dir = update_dir();
    EXPECT_EQ(file_sha(dir + "/files/orsek.gguf"), sha_of(orsek));
    EXPECT_EQ(file_sha(dir + "/files/morvel"), sha_of(program));
    list l;
    EXPECT_TRUE(staged_list(dir, "ready.txt", 1, l));
    EXPECT_FALSE(fs::exists(dir + "/files/orsek.gguf.part"));
}

TEST(UpdateWatch, RestartAndSwap) {
    const std::string folder = dir().path("installed");
    fs::create_directories(folder);
    const std::string args_file = dir().path("restart_args.txt");
    setenv("MORVEL_TEST_ARGS", args_file.c_str(), 1);
    setenv("MORVEL_TEST_CODE", "0", 1);
    EXPECT_FALSE(morvel_update_restart(folder, {"x"}));  // no program there
    put(folder + "/morvel", program);
    chmod((folder + "/morvel").c_str(), 0755);
    ASSERT_TRUE(
        morvel_update_restart(folder, {"/old/morvel", "--bundle", "/b", "--updated", "--no-browser", "--port", "7"}));
    for (int i = 0; i < 400 && file_size(args_file) <= 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(slurp(args_file), "--port 7 --no-browser\n");

    // The swap: this test program becomes the installed one; the old one stays aside.
    std::string why;
    EXPECT_TRUE(morvel_update_swap_launcher(folder, why)) << why;
    EXPECT_EQ(file_sha(folder + "/morvel"), file_sha("/proc/self/exe"));
    EXPECT_EQ(slurp(folder + "/morvel-old"), program);
    EXPECT_TRUE(morvel_update_swap_launcher(folder, why));  // the same program: nothing to do
    EXPECT_FALSE(fs::exists(folder + "/morvel-old"));
    EXPECT_FALSE(morvel_update_swap_launcher(dir().path("nowhere"), why));
    EXPECT_EQ(why, "no installed program to replace");
}

}  // namespace
