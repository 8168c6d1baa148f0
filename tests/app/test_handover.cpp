// The hand-over's private copy, with the update folder in a temporary cache folder and shell scripts as
// the staged programs: the copy lives in a folder named by its SHA-256, is made once and kept while
// it holds those bytes (the staged file is not needed again), is made anew when damaged, and is never
// written over, so two starts handing over to two versions at once each run their own; other programs'
// copies an hour old and the shared copy earlier versions kept are tidied. The tidy-up of the program
// set aside by an install or a swap, under its name and the name earlier versions gave it. A held program
// starts as it was held, whatever its name leads to by then.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/install.h"
#include "app/update.h"
#include "app/update_stage.h"
#include "os/place.h"
#include "os/process.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace fs = std::filesystem;
using update_test::put;
using update_test::sha_of;
using update_test::slurp;

namespace {

// A staged program of a version: it appends its version to the file named by its first argument.
std::string program_of(const std::string& version) { return "#!/bin/sh\necho " + version + " >> \"$1\"\n"; }

struct world {
    morvel_test::temp_dir tmp{"handover"};
    std::string folder = tmp.path("program"), record = tmp.path("record.txt");
    world() {
        fs::create_directories(folder);
        setenv("XDG_CACHE_HOME", tmp.path("cache").c_str(), 1);
    }
    // Stages a version's program at its own path, as morvel_update_ready gives it.
    morvel_update_files stage(const std::string& version, const std::string& bytes) const {
        const std::string path = tmp.path("staged-" + version);
        put(path, bytes);
        morvel_update_files u;
        u.version = version;
        u.files[morvel_program_file] = path;
        u.program_sha = sha_of(bytes);
        return u;
    }
    bool run(const morvel_update_files& u, const std::string& rec) const {
        int code = -1;
        return morvel_update_run_new_program(u, folder, {"/installed/morvel", rec}, code) && code == 0;
    }
    std::string copy_of(const std::string& bytes) const {
        return update_dir() + "/run/" + sha_of(bytes) + "/" + morvel_program_file;
    }
};

ino_t inode(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(Handover, TheCopyIsNamedByItsContentMadeOnceAndNeverWrittenOver) {
    world w;
    const std::string dir = update_dir();
    ASSERT_FALSE(dir.empty());
    put(dir + "/morvel", "old shared copy");
    put(dir + "/morvel.sha", "x");
    // What earlier versions left: the shared copy, its marker, and the copies of other programs: one made
    // long ago, one just now (another start may be about to run it).
    const std::string earlier = dir + "/run/" + std::string(64, 'a'), recent = dir + "/run/" + std::string(64, 'b');
    for (const std::string& d : {earlier, recent}) {
        fs::create_directories(d);
        put(d + "/morvel", "another program");
    }
    fs::last_write_time(earlier, fs::file_time_type::clock::now() - std::chrono::hours(2));

    const std::string two = program_of("2.0");
    const morvel_update_files v2 = w.stage("2.0", two);
    ASSERT_TRUE(w.run(v2, w.record));
    EXPECT_EQ(slurp(w.record), "2.0\n");
    const std::string copy = w.copy_of(two);
    EXPECT_EQ(slurp(copy), two);
    EXPECT_FALSE(fs::exists(dir + "/morvel"));
    EXPECT_FALSE(fs::exists(dir + "/morvel.sha"));
    EXPECT_FALSE(fs::exists(earlier));
    EXPECT_TRUE(fs::exists(recent + "/morvel"));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(fs::path(copy).parent_path()), {}).size(), 1u)
        << "nothing but the copy in its folder";

    // The next version staged over the file: the checked version still runs its own bytes, from the
    // same copy, which is not made again.
    const ino_t made = inode(copy);
    put(v2.files.at(morvel_program_file), program_of("3.0"));
    ASSERT_TRUE(w.run(v2, w.record));
    EXPECT_EQ(slurp(w.record), "2.0\n2.0\n");
    EXPECT_EQ(inode(copy), made);
    fs::remove(v2.files.at(morvel_program_file));
    ASSERT_TRUE(w.run(v2, w.record)) << "the staged file is not read again";
    EXPECT_EQ(slurp(w.record), "2.0\n2.0\n2.0\n");

    // A copy changed in place is not what its name says: it is made again from the staged file, and
    // with the staged file no longer the listed one, nothing runs and the version is not blamed.
    put(copy, "#!/bin/sh\necho changed >> \"$1\"\n");
    put(v2.files.at(morvel_program_file), program_of("3.0"));
    EXPECT_FALSE(w.run(v2, w.record));
    EXPECT_EQ(slurp(w.record), "2.0\n2.0\n2.0\n");
    EXPECT_FALSE(fs::exists(dir + "/bad.txt"));
    put(v2.files.at(morvel_program_file), two);
    ASSERT_TRUE(w.run(v2, w.record));
    EXPECT_EQ(slurp(w.record), "2.0\n2.0\n2.0\n2.0\n");
    EXPECT_EQ(slurp(copy), two);
}

// Two starts hand over at once, each to the version it checked: neither runs the other's program, and
// neither's version is marked bad because the other replaced its copy.
TEST(Handover, TwoStartsHandingOverToTwoVersionsEachRunTheirOwn) {
    world w;
    const morvel_update_files v2 = w.stage("2.0", program_of("2.0")), v3 = w.stage("3.0", program_of("3.0"));
    const std::string rec2 = w.tmp.path("record2.txt"), rec3 = w.tmp.path("record3.txt");
    constexpr int runs = 40;
    std::atomic<int> ok2{0}, ok3{0};
    std::thread a([&] {
        for (int i = 0; i < runs; ++i) ok2 += w.run(v2, rec2);
    });
    std::thread b([&] {
        for (int i = 0; i < runs; ++i) ok3 += w.run(v3, rec3);
    });
    a.join();
    b.join();
    EXPECT_EQ(ok2, runs);
    EXPECT_EQ(ok3, runs);
    std::string want2, want3;
    for (int i = 0; i < runs; ++i) want2 += "2.0\n", want3 += "3.0\n";
    EXPECT_EQ(slurp(rec2), want2);
    EXPECT_EQ(slurp(rec3), want3);
    EXPECT_FALSE(fs::exists(update_dir() + "/bad.txt")) << slurp(update_dir() + "/bad.txt");
}

// The system refuses to start a program file that is open for writing anywhere (ETXTBSY), and a copy this
// process has just written is, for a moment, while another thread's child still holds a copy of the
// descriptor it was written through (two starts handing over at once, above, met it): the start is tried
// again once it is let go, and gives up with the system's error when it stays held.
TEST(Handover, AProgramOpenForWritingForAMomentIsStartedOnceLetGo) {
    world w;
    const std::string program = w.tmp.path("program-4.0");
    put(program, program_of("4.0"));
    ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
    for (const bool let_go : {true, false}) {
        SCOPED_TRACE(let_go ? "let go at the first pause" : "held throughout");
        const int writer = ::open(program.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        os_held_program held;
        std::string why;
        ASSERT_EQ(held.hold(program, why), 0) << why;
        int pauses = 0;
        held.busy = {3, [&] {
                         if (++pauses == 1 && let_go) ::close(writer);
                     }};
        int code = -1;
        unsigned long error = 0;
        EXPECT_EQ(held.run({program, w.record}, code, error), let_go) << error;
        EXPECT_EQ(error, let_go ? 0ul : static_cast<unsigned long>(ETXTBSY));
        EXPECT_EQ(pauses, let_go ? 1 : 2);
        if (!let_go) ::close(writer);
    }
    EXPECT_EQ(slurp(w.record), "4.0\n");
}

// What runs is what was held and read: another program renamed over the name between the hold and the
// start does not run in its place, whether the held one is a script (its interpreter reads it through
// the held file) or a program.
TEST(Handover, TheHeldProgramRunsThoughAnotherIsRenamedOverItsName) {
    world w;
    const std::string path = w.tmp.path("프로그램"), other = w.tmp.path("another");
    const struct {
        const char* kind;
        std::string bytes;
        std::vector<std::string> args;
    } cases[] = {
        {"a script", program_of("held"), {path, w.record}},
        {"a program", slurp("/bin/sh"), {path, "-c", "echo held >> \"$0\"", w.record}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        ASSERT_FALSE(c.bytes.empty());
        put(path, c.bytes);
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
        os_held_program held;
        std::string why;
        ASSERT_EQ(held.hold(path, why), 0) << why;
        put(other, "#!/bin/sh\necho another >> \"" + w.record + "\"\n");
        ASSERT_EQ(::chmod(other.c_str(), 0755), 0);
        ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
        int code = -1;
        unsigned long error = 0;
        ASSERT_TRUE(held.run(c.args, code, error)) << error;
        EXPECT_EQ(code, 0);
        EXPECT_EQ(slurp(w.record), "held\n");
        fs::remove(w.record);
    }
}

// The tidy-up gives a copy its hour after its last use, not after its making: a copy made long ago that
// a start has just used (and may be about to run) stays when another start takes a new program. A copy
// a start cut short left beside its place goes at the next start, also while that version stays; one
// being written right now stays, and so does what an older version's start left, for its hour.
TEST(Handover, TheTidyUpCountsFromTheLastUseAndTakesWhatACrashLeft) {
    world w;
    const std::string two = program_of("2.0"), three = program_of("3.0");
    const morvel_update_files v2 = w.stage("2.0", two), v3 = w.stage("3.0", three);
    ASSERT_TRUE(w.run(v2, w.record));
    const std::string folder = fs::path(w.copy_of(two)).parent_path().string();
    const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(2);
    fs::last_write_time(folder, long_ago);  // made long ago...
    ASSERT_TRUE(w.run(v2, w.record));       // ...and used just now
    ASSERT_TRUE(w.run(v3, w.record));       // another start takes a newer program
    EXPECT_TRUE(fs::exists(w.copy_of(two))) << "a copy used a moment ago was tidied away";
    EXPECT_EQ(slurp(w.record), "2.0\n2.0\n3.0\n");

    os_new_file making;
    std::string why;
    ASSERT_EQ(making.create(w.copy_of(two), why), 0) << why;
    ASSERT_EQ(making.write("half a copy being made", 22, why), 0) << why;
    const std::string crashed = w.copy_of(two) + ".tmp-0123456789abcdef", older = w.copy_of(two) + ".part-1",
                      older_recent = w.copy_of(two) + ".part-2";
    put(crashed, "half a cop");
    put(older, "half a cop");
    put(older_recent, "half a copy being made");
    fs::last_write_time(older, long_ago);
    ASSERT_TRUE(w.run(v2, w.record));
    EXPECT_FALSE(fs::exists(crashed));
    EXPECT_TRUE(fs::exists(making.path()));
    EXPECT_FALSE(fs::exists(older));
    EXPECT_TRUE(fs::exists(older_recent));
    making.discard();

    fs::last_write_time(folder, long_ago);
    ASSERT_TRUE(w.run(v3, w.record));
    EXPECT_FALSE(fs::exists(folder)) << "an hour after its last use it goes";
}

TEST(Handover, TheTidyUpRemovesTheProgramSetAsideUnderEitherName) {
    morvel_test::temp_dir tmp{"tidy"};
    const std::string folder = tmp.path("프로그램");
    fs::create_directories(folder);
    for (const char* name : {"morvel", "morvel.old", "morvel-old"}) put(folder + "/" + name, name);
    morvel_setup_tidy(folder);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, (std::vector<std::string>{"morvel"}));
}

}  // namespace
