// The update watcher and the hand-over, against the test HTTPS server, with the update folder in a
// temporary cache folder and the watcher's 200 ms steps made short: a newer version is staged and
// reported; a damaged download and a staged program substituted by one of the same size are refused,
// and a staged file that changed is fetched again before the restart is offered;
// a staged test program (a shell script) is run with the arguments and its exit code passed on, and
// one that fails is marked bad and never taken again; two watchers at once leave a sound folder; the
// restart and the launcher swap.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "app/install.h"
#include "app/update.h"
#include "app/update_stage.h"
#include "os/files.h"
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

std::string file_line(const std::string& name, const std::string& body, const std::string& path) {
    return "file " + name + " " + sha_of(body) + " " + std::to_string(body.size()) + " /download/update/" + path + "\n";
}

// A newer version that fails half-way through its download never lends its files to the version
// staged before it: the staged list is withdrawn before a file it names is replaced, and a staged file
// whose bytes are not the listed ones (same size) is never used.
TEST(UpdateWatch, AStagedVersionsFilesNeverChangeUnderIt) {
    World w;
    morvel_update_state state;
    ASSERT_EQ(w.cycle(state), 3) << state.why;
    const std::string dir = update_dir(), ready = slurp(dir + "/ready.txt");
    ASSERT_EQ(morvel_update_ready(w.folder).version, "2.0");
    // 2.1: another orsek.gguf of the same size, listed before a program that cannot be had.
    const std::string orsek21 = bytes_of(orsek.size(), 21), program21 = program + "# 2.1\n";
    w.server.route("/pc/latest.txt", Route{signer().signed_list("morvel-update 1\nversion 2.1\n" +
                                                                file_line("orsek.gguf", orsek21, "o21") +
                                                                file_line("morvel", program21, "m21"))});
    w.server.route("/pc/latest2.txt", Route{signer().signed_list("morvel-update 2\nversion 2.1\n")});
    w.server.route("/download/update/o21", Route{orsek21});
    w.server.route("/download/update/m21", Route{program21, 404});
    ASSERT_EQ(w.cycle(state), 5);
    EXPECT_EQ(state.why, "update 2.1: morvel: HTTP 404");
    EXPECT_EQ(slurp(dir + "/files/orsek.gguf"), orsek21);
    // 2.0's list was withdrawn before its model was replaced: nothing is offered.
    EXPECT_FALSE(fs::exists(dir + "/ready.txt"));
    morvel_update_files now = morvel_update_ready(w.folder);
    EXPECT_EQ(now.version, "");
    EXPECT_TRUE(now.files.empty());
    // Even with its list put back, 2.0 is not taken with 2.1's model.
    put(dir + "/ready.txt", ready);
    now = morvel_update_ready(w.folder);
    EXPECT_EQ(now.version, "");
    EXPECT_EQ(now.files.count("orsek.gguf"), 0u);
    // Once 2.1 can be had whole, it is staged and offered.
    w.server.route("/download/update/m21", Route{program21});
    ASSERT_EQ(w.cycle(state), 3) << state.why;
    now = morvel_update_ready(w.folder);
    EXPECT_EQ(now.version, "2.1");
    EXPECT_EQ(slurp(now.files.at("orsek.gguf")), orsek21);
    EXPECT_EQ(slurp(now.files.at("morvel")), program21);
}

// A staged file that is no longer the listed one (another program put in its place, a damaged disk) is
// not offered for a restart that would bring nothing: the watcher checks what a start would take, says
// which file changed, and fetches it again; then the version is offered, and taken, once more.
TEST(UpdateWatch, AStagedFileThatChangedIsFetchedAgainBeforeARestartIsOffered) {
    World w;
    morvel_update_state state;
    ASSERT_EQ(w.cycle(state), 3) << state.why;
    const std::string dir = update_dir();
    struct row {
        std::string staged, name, path, bytes;
    } rows[] = {
        {dir + "/files/morvel", "morvel", "/download/update/morvel", program},
        {dir + "/extra/whisper.bin", "whisper.bin", "/download/update/whisper.bin", whisper},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        put(r.staged, "#!/bin/sh\necho another program\n");
        const morvel_update_files refused = morvel_update_ready(w.folder);
        EXPECT_EQ(refused.files.count(r.name), 0u);
        EXPECT_NE(refused.note.find("staged " + r.name + " is not the listed file"), std::string::npos)
            << refused.note;
        const size_t asked = w.server.seen.size();
        std::vector<std::string> logs;
        ASSERT_EQ(w.cycle(state, &logs), 3) << state.why;
        EXPECT_EQ(state.new_version, "2.0");
        EXPECT_NE(std::find(logs.begin(), logs.end(),
                            "update: Morvel 2.0's staged " + r.name + " is not the listed file; it is fetched again"),
                  logs.end())
            << testing::PrintToString(logs);
        std::vector<std::string> fetched(w.server.seen.begin() + long(asked), w.server.seen.end());
        EXPECT_NE(std::find(fetched.begin(), fetched.end(), r.path + " -1"), fetched.end())
            << testing::PrintToString(fetched);
        EXPECT_EQ(slurp(r.staged), r.bytes);
        const morvel_update_files ready = morvel_update_ready(w.folder);
        EXPECT_EQ(ready.version, "2.0");
        EXPECT_EQ(ready.files.count(r.name), 1u);
        EXPECT_EQ(ready.note, "");
    }
}

// The SHA-256 checks of staged files are remembered by the file's mark (here its stamp, whose change
// time only the system sets): a file left alone is not hashed again at the next start; one rewritten, or
// replaced by other bytes of the same size with its old time, is. A link in a staged file's place is not
// taken, whatever it leads to.
TEST(UpdateWatch, StagedChecksAreRememberedWhileTheFileIsUntouched) {
    World w;
    const std::string dir = update_dir(), path = dir + "/files/orsek.gguf";
    put(path, orsek);
    const entry e{"orsek.gguf", sha_of(orsek), "/download/update/orsek.gguf", int64_t(orsek.size()), {}};
    {
        morvel_staged_checks c(dir);
        EXPECT_TRUE(c.check(path, e));
        EXPECT_EQ(c.hashed, 1);
        EXPECT_TRUE(c.check(path, e));
        EXPECT_EQ(c.hashed, 1);
        c.save();
    }
    {
        morvel_staged_checks c(dir);  // the next start
        EXPECT_TRUE(c.check(path, e));
        EXPECT_EQ(c.hashed, 0);
        entry other = e;
        other.sha = sha_of("something else");
        EXPECT_FALSE(c.check(path, other));  // remembered for other bytes only
    }
    const auto when = fs::last_write_time(path);
    put(path + ".new", bytes_of(orsek.size(), 77));
    fs::last_write_time(path + ".new", when);
    fs::rename(path + ".new", path);
    {
        morvel_staged_checks c(dir);
        EXPECT_FALSE(c.check(path, e));
        EXPECT_EQ(c.hashed, 1);
    }
    put(path, orsek);
    morvel_staged_checks c(dir);
    EXPECT_TRUE(c.check(path, e));
    EXPECT_EQ(c.hashed, 1);
    EXPECT_FALSE(c.check(path + ".none", e));
    EXPECT_EQ(c.why, "is missing");
    fs::create_symlink(path, path + ".link");
    EXPECT_FALSE(c.check(path + ".link", e));
}

// The voice folder is staged whole when one of its files changes: the files the bundle already has
// (and are the listed ones) are taken from it, the rest downloaded; the hand-over then offers the
// staged folder. A voice the bundle has as listed needs nothing staged.
TEST(UpdateWatch, TheVoiceIsStagedWhole) {
    World w;
    const std::string config = "{\"voice\": 2}", tokens = bytes_of(3000, 31), model = bytes_of(6000, 32),
                      voice2 = bytes_of(5000, 33);
    const std::string second = "morvel-update 2\nversion 2.0\n" + file_line("sirel/config.json", config, "c") +
                               file_line("sirel/tokenizer.json", tokens, "t") +
                               file_line("sirel/model.q8.gguf", model, "q") +
                               file_line("sirel/voices/orlend.safetensors", voice2, "v");
    w.server.route("/pc/latest2.txt", Route{signer().signed_list(second)});
    for (auto [p, body] : {std::pair{"c", &config}, {"t", &tokens}, {"q", &model}, {"v", &voice2}})
        w.server.route(std::string("/download/update/") + p, Route{*body});
    // The bundle: config and tokenizer as listed, the model file listed but missing, an older voice.
    put(w.folder + "/bundle.txt",
        "version 1.0\n" + file_line("sirel/config.json", config, "c") + file_line("sirel/tokenizer.json", tokens, "t") +
            file_line("sirel/model.q8.gguf", model, "q") + file_line("sirel/voices/orlend.safetensors", voice, "v"));
    fs::create_directories(w.folder + "/sirel/voices");
    put(w.folder + "/sirel/config.json", config);
    put(w.folder + "/sirel/tokenizer.json", tokens);
    put(w.folder + "/sirel/voices/orlend.safetensors", voice);
    morvel_update_state state;
    ASSERT_EQ(w.cycle(state), 3) << state.why;
    const std::string dir = update_dir();
    EXPECT_EQ(slurp(dir + "/extra/sirel/config.json"), config);
    EXPECT_EQ(slurp(dir + "/extra/sirel/tokenizer.json"), tokens);
    EXPECT_EQ(slurp(dir + "/extra/sirel/model.q8.gguf"), model);
    EXPECT_EQ(slurp(dir + "/extra/sirel/voices/orlend.safetensors"), voice2);
    std::set<std::string> asked;
    for (const std::string& seen : w.server.seen) asked.insert(seen.substr(0, seen.find(' ')));
    EXPECT_FALSE(asked.count("/download/update/c"));  // taken from the bundle
    EXPECT_FALSE(asked.count("/download/update/t"));
    EXPECT_TRUE(asked.count("/download/update/q"));  // the bundle lacks it
    EXPECT_TRUE(asked.count("/download/update/v"));
    morvel_update_files ready = morvel_update_ready(w.folder);
    EXPECT_EQ(ready.version, "2.0");
    EXPECT_EQ(ready.voice_folder, dir + "/extra/sirel");
    EXPECT_EQ(ready.extra_version, "2.0");
    // A staged voice file that is not the listed one: no staged voice folder (the bundle's is used).
    put(dir + "/extra/sirel/config.json", "{\"voice\": 9}");
    EXPECT_EQ(morvel_update_ready(w.folder).voice_folder, "");
    put(dir + "/extra/sirel/config.json", config);
    // A bundle that has the listed voice needs no staged one.
    put(w.folder + "/bundle.txt",
        "version 1.0\n" + file_line("sirel/config.json", config, "c") + file_line("sirel/tokenizer.json", tokens, "t") +
            file_line("sirel/model.q8.gguf", model, "q") + file_line("sirel/voices/orlend.safetensors", voice2, "v"));
    EXPECT_EQ(morvel_update_ready(w.folder).voice_folder, "");
}

// Second-list files staged for the bundle's own version: no version to hand over, the files and the
// version they belong to offered; once that version is marked bad, nothing is.
TEST(UpdateWatch, SecondListFilesForTheBundlesOwnVersion) {
    World w;
    w.serve(program, orsek, "1.0");
    morvel_update_state state;
    ASSERT_EQ(w.cycle(state), 4) << state.why;
    const std::string dir = update_dir();
    morvel_update_files ready = morvel_update_ready(w.folder);
    EXPECT_EQ(ready.version, "");
    EXPECT_EQ(ready.extra_version, "1.0");
    EXPECT_EQ(ready.files.at("whisper.bin"), dir + "/extra/whisper.bin");
    morvel_update_mark_bad("1.0");
    ready = morvel_update_ready(w.folder);
    EXPECT_TRUE(ready.files.empty());
    EXPECT_EQ(ready.extra_version, "");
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
    // The staged program replaced after it was checked (another Morvel's watcher staging the next version)
    // is not run under the checked version's name.
    const std::string staged = ready.files.at(morvel_program_file);
    put(staged, "#!/bin/sh\necho not the listed one > \"$MORVEL_TEST_ARGS\"\n");
    std::filesystem::remove(args_file);
    EXPECT_FALSE(morvel_update_run_new_program(ready, w.folder, {"/somewhere/morvel"}, code));
    EXPECT_FALSE(std::filesystem::exists(args_file));
    EXPECT_EQ(code, 99);
    put(staged, program);
    EXPECT_TRUE(morvel_update_run_new_program(ready, w.folder, {"/somewhere/morvel", "--port", "9", "a b"}, code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(args_file), "--port 9 a b --bundle " + w.folder + " --updated\n");
    const std::string dir = update_dir();
    const std::string copy = dir + "/run/" + sha_of(program) + "/morvel";
    EXPECT_EQ(slurp(copy), program);
    // The private copy is put back when it was changed.
    put(copy, "#!/bin/sh\nexit 5\n");
    chmod(copy.c_str(), 0700);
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

// The watcher that finds the folder's lock taken says who has it: another Morvel here (its lock held),
// or nothing yet when the lock cannot even be made.
TEST(UpdateWatch, TheLockSaysWhoHasIt) {
    const std::string folder = dir().path("lock"), lock = folder + "/.lock";
    fs::create_directories(folder);
    EXPECT_EQ(morvel_update_lock_refused(folder + "/none/.lock"), "can't make the update folder's lock " + folder +
                                                                       "/none/.lock");
    os_file_lock held;
    ASSERT_TRUE(held.take(lock));
    os_file_lock second;
    EXPECT_FALSE(second.take(lock));
    EXPECT_EQ(morvel_update_lock_refused(lock), "another Morvel on this computer is downloading the update");
    // From what was found: a file this user may read but not write is another user's (on Windows the
    // update folder is shared by the computer's users); one that opens for no one is held.
    struct row {
        bool exists, writable, readable;
        std::string why;
    } rows[] = {
        {false, false, false, "can't make the update folder's lock L"},
        {true, true, true, "another Morvel on this computer is downloading the update"},
        {true, false, false, "another Morvel on this computer is downloading the update"},
        {true, false, true,
         "the update folder's lock L is another user's of this computer, whose Morvel fetches the updates"},
    };
    for (const row& r : rows)
        EXPECT_EQ(morvel_update_lock_reason("L", r.exists, r.writable, r.readable), r.why)
            << r.exists << r.writable << r.readable;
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
    EXPECT_EQ(slurp(folder + "/morvel.old"), program);
    EXPECT_FALSE(fs::exists(folder + "/morvel.new"));
    EXPECT_TRUE(morvel_update_swap_launcher(folder, why));  // the same program: nothing to do
    EXPECT_FALSE(fs::exists(folder + "/morvel.old"));
    EXPECT_FALSE(morvel_update_swap_launcher(dir().path("nowhere"), why));
    EXPECT_EQ(why, "no installed program to replace");
}

}  // namespace
