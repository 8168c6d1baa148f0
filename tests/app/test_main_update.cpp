// Start-up with a staged update (the program linked with the stand-in interpreter, whose loads fail
// where a file starts with "bad"): the update's files are loaded, its voice folder too; when they fail
// (its models, its Gemma, its Whisper) its version is marked bad and every file is found again without
// it, in the same start; second-list files staged for the bundle's own version keep the version. A start
// that is the staged program runs the update itself; a staged file that is not the listed one is said.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/update_server.h"
#include "test_main_child.h"

using namespace main_test;

namespace {

const std::string program = MORVEL_FAKE_LIVE_BIN;

using files = std::map<std::string, std::string>;  // list name -> contents

std::string file_line(const std::string& name, const std::string& body) {
    return "file " + name + " " + update_test::sha_of(body) + " " + std::to_string(body.size()) +
           " /download/update/x\n";
}

// A sandbox whose bundle (version 1.0) holds `bundle` and whose update folder has `first` and `second`
// staged for `version` (second-list files only when first is empty and version is the bundle's).
struct staged_world {
    sandbox box;
    std::string dir = box.home + "/.cache/morvel/update";

    staged_world(const files& bundle, const std::string& version, const files& first, const files& second) {
        std::string record = "version 1.0\n";
        for (auto& [name, body] : bundle) {
            box.put("bundle/" + name, body);
            record += file_line(name, body);
        }
        box.put("bundle/bundle.txt", record);
        std::string one = "morvel-update 1\nversion " + version + "\n",
                    two = "morvel-update 2\nversion " + version + "\n";
        for (auto& [name, body] : first) {
            box.put(dir + "/files/" + name, body);
            one += file_line(name, body);
        }
        for (auto& [name, body] : second) {
            box.put(dir + "/extra/" + name, body);
            two += file_line(name, body);
        }
        if (!first.empty()) box.put(dir + "/ready.txt", update_test::signer().signed_list(one));
        box.put(dir + "/ready2.txt", update_test::signer().signed_list(two));
        std::filesystem::permissions(box.home + "/.cache", std::filesystem::perms::owner_all);
        std::filesystem::permissions(box.home + "/.cache/morvel", std::filesystem::perms::owner_all);
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
    }
    std::vector<std::string> env() const {
        return box.env({{"MORVEL_UPDATE_TEST_KEY", update_test::signer().public_hex()},
                        {"MORVEL_UPDATE_TEST_HOST", "127.0.0.1:1"}});
    }
    std::string bad() const { return box.read(dir.substr(box.root.size() + 1) + "/bad.txt"); }
    // Runs the program until it serves, then stops it; its output.
    std::string run(const std::vector<std::string>& more = {}) const {
        std::vector<std::string> args = {"--port", "0", "--bundle", box.bundle, "--no-browser"};
        args.insert(args.end(), more.begin(), more.end());
        child c(program, args, box.work, env());
        EXPECT_TRUE(c.wait_out("fake-live: run english=")) << c.out << c.err;
        c.signal(SIGTERM);
        EXPECT_EQ(c.finish(), 0) << c.out << c.err;
        return c.out;
    }
};

const files sirel_bundle = {{"sirel/config.json", "{}"}};

// The update's Gemma does not load: the version is marked bad and the start goes on with the bundle's
// Gemma (and the bundle's Orsek), not with Orsek alone.
TEST(MainUpdate, AStagedGemmaThatFailsMarksItsVersionBad) {
    staged_world w({{"gemma.gguf", "gemma 1.0"},
                    {"whisper.bin", "whisper 1.0"},
                    {"orsek.gguf", "orsek 1.0"},
                    {"orsek-mm.gguf", "mm 1.0"},
                    {"sirel/config.json", "{}"}},
                   "2.0", {{"orsek.gguf", "orsek 2.0"}}, {{"gemma.gguf", "bad gemma 2.0"}});
    const std::string out = w.run();
    EXPECT_TRUE(in_order(
        out,
        {"Morvel 2.0: live Korean to English\n", "Loading Gemma and Whisper",
         "fake-live: load orsek=" + w.dir + "/files/orsek.gguf", "fake-live: load_gemma " + w.dir + "/extra/gemma.gguf",
         "Morvel 2.0's files did not load (Gemma could not load from " + w.dir +
             "/extra/gemma.gguf). Loading the ones that came with this computer.\n",
         "Loading Gemma and Whisper", "fake-live: destroyed\n",
         "fake-live: load orsek=" + w.box.bundle + "/orsek.gguf mm=" + w.box.bundle + "/orsek-mm.gguf",
         "fake-live: load_gemma " + w.box.bundle + "/gemma.gguf",
         "Gemma translates (" + w.box.bundle + "/gemma.gguf).\n",
         "fake-live: load_whisper " + w.box.bundle + "/whisper.bin", "Morvel is running."}))
        << out;
    EXPECT_EQ(out.find("Orsek translates"), std::string::npos) << out;
    EXPECT_EQ(w.bad(), "2.0\n");
    // The next start takes nothing of 2.0.
    const std::string again = w.run();
    EXPECT_TRUE(in_order(again, {"Morvel 1.0: live", "fake-live: load_gemma " + w.box.bundle + "/gemma.gguf"}))
        << again;
    EXPECT_EQ(again.find(w.dir), std::string::npos) << again;
}

// The update's Orsek does not load: after the fallback every file is the bundle's, Gemma, Whisper and
// the voice folder included (the update had its own of each).
TEST(MainUpdate, AfterAFailedUpdateEveryFileIsFoundAgain) {
    staged_world w({{"gemma.gguf", "gemma 1.0"},
                    {"orsek.gguf", "orsek 1.0"},
                    {"orsek-mm.gguf", "mm 1.0"},
                    {"sirel/config.json", "{}"}},
                   "2.0", {{"orsek.gguf", "bad orsek 2.0"}},
                   {{"gemma.gguf", "gemma 2.0"}, {"sirel/config.json", "{\"v\": 2}"}});
    const std::string out = w.run();
    EXPECT_TRUE(
        in_order(out, {"Morvel 2.0: live",
                       "fake-live: load orsek=" + w.dir + "/files/orsek.gguf mm=" + w.box.bundle +
                           "/orsek-mm.gguf threads=5 voice=" + w.dir + "/extra/sirel ",
                       "Morvel 2.0's files did not load (Orsek could not load). Loading the ones that came with this "
                       "computer.\n",
                       "fake-live: load orsek=" + w.box.bundle + "/orsek.gguf mm=" + w.box.bundle +
                           "/orsek-mm.gguf threads=5 voice=" + w.box.bundle + "/sirel ",
                       "fake-live: load_gemma " + w.box.bundle + "/gemma.gguf", "Morvel is running."}))
        << out;
    EXPECT_EQ(w.bad(), "2.0\n");
}

// Only second-list files staged, for the bundle's own version: the version stays in the banner and the
// staged Whisper is used; when it fails, that version's staged files are marked bad and the bundle's
// Whisper is loaded instead.
TEST(MainUpdate, SecondListFilesForTheBundlesOwnVersion) {
    {
        staged_world w({{"orsek.gguf", "orsek 1.0"}, {"orsek-mm.gguf", "mm 1.0"}, {"whisper.bin", "whisper 1.0"}},
                       "1.0", {}, {{"whisper.bin", "whisper 1.0, mended"}});
        const std::string out = w.run({"--old-voice"});
        EXPECT_TRUE(in_order(out, {"Morvel 1.0: live Korean to English\n",
                                   "Whisper listens (" + w.dir + "/extra/whisper.bin, our own", "Morvel is running."}))
            << out;
        EXPECT_EQ(w.bad(), "");
    }
    staged_world w({{"orsek.gguf", "orsek 1.0"}, {"orsek-mm.gguf", "mm 1.0"}, {"whisper.bin", "whisper 1.0"}}, "1.0",
                   {}, {{"whisper.bin", "bad whisper"}});
    const std::string out = w.run({"--old-voice"});
    EXPECT_TRUE(in_order(out, {"Morvel 1.0: live", "fake-live: load_whisper " + w.dir + "/extra/whisper.bin",
                               "Morvel 1.0's files did not load (Whisper could not load: a bad file). Loading the "
                               "ones that came with this computer.\n",
                               "Whisper listens (" + w.box.bundle + "/whisper.bin, our own", "Morvel is running."}))
        << out;
    EXPECT_EQ(w.bad(), "1.0\n");
}

// After a hand-over the newer program serves the run while the program that started it keeps the
// one-copy lock and waits for it: the newer one leaves its port beside the lock, so a second start opens
// the page where the run is, not one at its own --port where nothing runs.
TEST(MainUpdate, AfterAHandOverASecondStartOpensTheRunningProgramsPage) {
    // Another program than the one started (the same one with a tail of its own), which it hands over to.
    const std::string bytes = update_test::slurp(program) + "\n2.0\n";
    ASSERT_GT(bytes.size(), 5u);
    staged_world w({{"orsek.gguf", "orsek 1.0"}, {"orsek-mm.gguf", "mm 1.0"}}, "2.0", {{"morvel", bytes}}, {});
    child launcher(program, {"--port", "0", "--bundle", w.box.bundle, "--no-browser", "--old-voice"}, w.box.work,
                   w.env());
    ASSERT_TRUE(launcher.wait_out("Press Ctrl-C to stop Morvel.\n")) << launcher.out << launcher.err;
    EXPECT_TRUE(in_order(launcher.out, {"Starting Morvel 2.0.\n", "Morvel 2.0: live", "Morvel is running."}));
    const int port = launcher.port();
    ASSERT_GT(port, 0);

    child second(program, {"--port", "8123", "--bundle", w.box.bundle, "--old-voice"}, w.box.work, w.env());
    EXPECT_EQ(second.finish(), 0) << second.out << second.err;
    EXPECT_EQ(second.out, "Morvel is already running: opening its screen (http://localhost:" + std::to_string(port) +
                              "/screen).\n");
    for (double end = now_s() + 10; w.box.opened().empty() && now_s() < end;) usleep(20000);
    EXPECT_EQ(w.box.opened(), "--app=http://localhost:" + std::to_string(port) + "/screen --window-size=1100,720\n");

    // Both stop together, as Ctrl-C stops a console's programs; the launcher passes the run's code on.
    kill(-launcher.pid, SIGTERM);
    EXPECT_EQ(launcher.finish(), 0) << launcher.out << launcher.err;
}

// Once the swap has made the installed program the staged one, a start runs the update itself, with
// its staged files, instead of handing over to another copy of the same program.
TEST(MainUpdate, AStartThatIsTheStagedProgramRunsItself) {
    const std::string bytes = update_test::slurp(program);
    ASSERT_FALSE(bytes.empty());
    staged_world w({{"orsek.gguf", "orsek 1.0"}, {"orsek-mm.gguf", "mm 1.0"}}, "2.0",
                   {{"morvel", bytes}, {"orsek.gguf", "orsek 2.0"}}, {});
    const std::string out = w.run({"--old-voice"});
    EXPECT_TRUE(in_order(out, {"Morvel 2.0: live", "fake-live: load orsek=" + w.dir + "/files/orsek.gguf mm=" +
                                                       w.box.bundle + "/orsek-mm.gguf",
                               "Morvel is running."}))
        << out;
    EXPECT_EQ(out.find("Starting Morvel"), std::string::npos) << out;
    EXPECT_EQ(w.bad(), "");
}

// A staged file that is no longer the listed one (another user's, a damaged disk) is not used, and the
// start says so rather than going back to the files that came with the computer without a word.
TEST(MainUpdate, AStagedFileThatIsNotTheListedOneIsSaid) {
    staged_world w({{"orsek.gguf", "orsek 1.0"}, {"orsek-mm.gguf", "mm 1.0"}}, "2.0", {{"orsek.gguf", "orsek 2.0"}},
                   {});
    w.box.put(w.dir + "/files/orsek.gguf", "orsek 2.1");  // the same size, other bytes
    const std::string out = w.run({"--old-voice"});
    EXPECT_TRUE(in_order(out, {"(Morvel 2.0 waits to be used, but its staged orsek.gguf is not the listed file; "
                               "starting with the files that came with this computer, and the update fetches it "
                               "again.)\n",
                               "Morvel 1.0: live", "fake-live: load orsek=" + w.box.bundle + "/orsek.gguf",
                               "Morvel is running."}))
        << out;
    EXPECT_EQ(w.bad(), "") << "no fault of the version";
}

}  // namespace
