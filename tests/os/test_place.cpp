// Placing files that must survive: two writers of one file at once, a writer killed between writing,
// syncing and renaming (the file is the old one or the new one, whole, and what the dead writer left is
// tidied by the next, or by a folder's tidy, which leaves a live writer's file in another process alone),
// a set-aside file kept while it is the only copy, a placing not confirmed on the disk said so, placing
// only where no file is, the SHA-256 check on the way, and replacements that others' open files refuse or
// allow, told apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/crypto.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/place.h"
#include "support/eventually.h"
#include "support/place_child.h"
#include "support/place_fault.h"
#include "support/read_file.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

// 회의 자료 (meeting papers) and 용어.txt (terms.txt).
const std::string korean = "\xed\x9a\x8c\xec\x9d\x98 \xec\x9e\x90\xeb\xa3\x8c";
const std::string korean_file = "\xec\x9a\xa9\xec\x96\xb4.txt";

std::string contents(const std::string& path) { return morvel_test::read_file(morvel_test::temp_dir::utf8_path(path)); }

// A folder with Korean letters and the target's path in it.
struct folder {
    morvel_test::temp_dir tmp{"place"};
    std::string dir, target;
    folder() {
        std::string why;
        dir = tmp.path(korean);
        EXPECT_TRUE(os_make_dirs(dir, why)) << why;
        target = os_join(dir, korean_file);
    }
    std::vector<std::string> names() const { return os_folder_names(dir); }
};

std::string sha_of(std::string_view bytes) {
    os_sha256 h;
    unsigned char d[32];
    if (!h.reset()) return "";
    h.feed(bytes.data(), bytes.size());
    if (!h.finish(d)) return "";
    std::string hex;
    for (unsigned char c : d) hex += "0123456789abcdef"[c >> 4], hex += "0123456789abcdef"[c & 15];
    return hex;
}

os_place_options wanting(const std::string& sha, bool replace = true, int runnable = 0) {
    os_place_options o;
    o.sha = sha;
    o.replace = replace;
    o.runnable = runnable;
    return o;
}

[[maybe_unused]] os_place_options patient(int tries, std::function<void()> pause) {
    os_place_options o;
    o.patience = {tries, std::move(pause)};
    return o;
}

bool there(const std::string& path) {
    uint64_t size = 0;
    return os_file_size(path, size);
}

}  // namespace

// Two threads save one file many times, each its own text: every save says it succeeded, the file is
// always one text or the other, whole, and nothing is left beside it.
TEST(OsPlace, TwoWritersAtOnceEachPlaceAWholeFile) {
    folder f;
    const std::string a(70000, 'a'), b = std::string(30000, 'b') + "\n";
    ASSERT_TRUE(os_place_bytes(f.target, a));
    std::atomic<int> failed{0}, mixed{0}, unreadable{0};
    auto writer = [&](const std::string& mine) {
        for (int i = 0; i < 300; ++i) {
            const os_placed p = os_place_bytes(f.target, mine);
            if (!p) {
                ++failed;
                ADD_FAILURE() << p.why;
            }
            std::string now, why;
            if (!os_read_whole(f.target, 1 << 20, now, why)) {
                ++unreadable;
                ADD_FAILURE() << why;
            } else if (now != a && now != b) {
                ++mixed;
            }
        }
    };
    std::thread one(writer, a), two(writer, b);
    one.join();
    two.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(unreadable.load(), 0);
    EXPECT_EQ(f.names(), std::vector<std::string>{korean_file});
}

// The child side of the crash test: places the job's text (or copies the job's file) and dies after the
// job's step.
TEST(OsPlaceChild, WritesAndDies) {
    const std::vector<std::string> job = place_child::job();
    if (job.size() < 4) GTEST_SKIP() << "run by OsPlace.AWriterKilledBetweenStepsLeavesTheOldOrTheNewFile";
    place_child::die_after(job[2], job[1]);
    if (job[0] == "copy")
        os_place_copy(job[3], job[2]);
    else
        os_place_bytes(job[2], job[3]);
}

// A writer killed after writing, after syncing, after renaming and after syncing the folder: the target
// is the old text before the rename and the new one after, whole; the dead writer's new file is removed
// by the next writer of the target, and by a tidy.
TEST(OsPlace, AWriterKilledBetweenStepsLeavesTheOldOrTheNewFile) {
    folder f;
    const std::string old_text = "the old terms\n", new_text = std::string(200000, 'n');
    const std::string source = os_join(f.dir, "source.bin");
    ASSERT_TRUE(os_place_bytes(source, new_text));
    const struct {
        const char* step;
        bool new_in_place;
    } steps[] = {{"written", false}, {"synced", false}, {"placed", true}, {"folder synced", true}};
    for (const char* how : {"bytes", "copy"}) {
        for (const auto& s : steps) {
            SCOPED_TRACE(std::string(how) + ", killed after " + s.step);
            ASSERT_TRUE(os_place_bytes(f.target, old_text));
            const int code = place_child::run("OsPlaceChild.WritesAndDies", f.tmp.path("job.txt"),
                                              {how, s.step, f.target, std::string(how) == "copy" ? source : new_text});
            ASSERT_EQ(code, place_child::killed) << "the writer never reached the step";
            EXPECT_EQ(contents(f.target), s.new_in_place ? new_text : old_text);
            std::vector<std::string> left = f.names();
            EXPECT_EQ(left.size(), s.new_in_place ? 2u : 3u);  // the target, the source, and the new file unplaced
            // The next writer tidies what the dead one left.
            ASSERT_TRUE(os_place_bytes(f.target, "next"));
            EXPECT_EQ(contents(f.target), "next");
            left = f.names();
            std::sort(left.begin(), left.end());
            EXPECT_EQ(left, (std::vector<std::string>{"source.bin", korean_file}));
        }
    }
    // A tidy alone takes a dead writer's file too.
    ASSERT_EQ(
        place_child::run("OsPlaceChild.WritesAndDies", f.tmp.path("job.txt"), {"bytes", "synced", f.target, new_text}),
        place_child::killed);
    EXPECT_EQ(f.names().size(), 3u);
    os_place_tidy(f.target);
    EXPECT_EQ(f.names().size(), 2u);
    EXPECT_EQ(contents(f.target), "next");
}

// The child side of the folder tidy's test: makes the new file of the job's target, writes to it, says so
// and holds it (as a writer at work in another process does) until told to go, then dies with it.
TEST(OsPlaceChild, HoldsItsNewFile) {
    const std::vector<std::string> job = place_child::job();
    if (job.size() < 4 || job[0] != "hold") GTEST_SKIP() << "run by OsPlace.AFolderTidyTakesOnlyWhatDeadWritersLeft";
    os_new_file mine;
    std::string why;
    ASSERT_EQ(mine.create(job[1], why), 0) << why;
    ASSERT_EQ(mine.write("half of it", 10, why), 0) << why;
    ASSERT_TRUE(os_place_bytes(job[2], "holding"));
    morvel_test::eventually([&] { return there(job[3]); }, std::chrono::minutes(2));
    place_child::die();
}

// A start's tidy of a folder and the folders below it takes the new files of writers killed before they
// placed them, whatever their targets, and puts back a target set aside (by a replacement killed between
// its renames) whose name is missing; the new file of a writer still at work in another process stays
// until that writer is gone, and so does a file that only looks like a leftover, or one below the depth.
TEST(OsPlace, AFolderTidyTakesOnlyWhatDeadWritersLeft) {
    folder f;
    std::string why;
    const std::string below = os_join(os_join(f.dir, "sirel"), "voices"), deeper = os_join(below, "more");
    ASSERT_TRUE(os_make_dirs(deeper, why)) << why;
    const std::string job = f.tmp.path("job.txt");
    const std::vector<std::string> dead = {f.target, os_join(f.dir, "ready.txt"), os_join(below, "voice.safetensors")};
    for (const std::string& target : dead)
        ASSERT_EQ(place_child::run("OsPlaceChild.WritesAndDies", job, {"bytes", "written", target, "never placed"}),
                  place_child::killed);
    const std::string too_deep = os_join(deeper, "x.bin");
    ASSERT_EQ(place_child::run("OsPlaceChild.WritesAndDies", job, {"bytes", "written", too_deep, "never placed"}),
              place_child::killed);
    const std::string lookalike = os_join(f.dir, "notes.txt.tmp-0123456789ABCDEF");  // not the program's digits
    ASSERT_TRUE(os_place_bytes(lookalike, "the user's"));
    const std::string aside = os_join(f.dir, "bad.txt.old-00112233aabbccdd");
    ASSERT_TRUE(os_place_bytes(aside, "1.2\n"));

    const std::string live = os_join(f.dir, "checked.txt"), ready = f.tmp.path("ready"), go = f.tmp.path("go");
    int live_code = -1;
    std::thread writer([&] {
        live_code = place_child::run("OsPlaceChild.HoldsItsNewFile", job, {"hold", live, ready, go});
    });
    const bool started = morvel_test::eventually([&] { return there(ready); }, std::chrono::minutes(1));
    const auto leftovers = place_fault::leftovers_in;
    if (started) {
        os_place_tidy_folder(f.dir, 2);
        EXPECT_EQ(leftovers(f.dir), std::vector<std::string>{"checked.txt"}) << "only the live writer's file stays";
        EXPECT_TRUE(leftovers(below).empty());
        EXPECT_EQ(leftovers(deeper), std::vector<std::string>{"x.bin"});
        EXPECT_EQ(contents(os_join(f.dir, "bad.txt")), "1.2\n");
        EXPECT_EQ(contents(lookalike), "the user's");
    }
    ASSERT_TRUE(os_place_bytes(go, "go"));
    writer.join();
    ASSERT_TRUE(started) << "the writer never said it was at work";
    EXPECT_EQ(live_code, place_child::killed);
    os_place_tidy_folder(f.dir, 2);
    EXPECT_TRUE(leftovers(f.dir).empty());
    std::vector<std::string> names = f.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"bad.txt", "notes.txt.tmp-0123456789ABCDEF", "sirel"}));
}

// A target set aside by a replacement that died before the new file took its name gets the name back at
// the next tidy. A put-back refused for a reason other than a file being there (a file system without
// renameat2 or links, as FAT and some shares are) keeps the set-aside copy, the only one there is, for a
// later tidy; one whose target is there goes.
TEST(OsPlace, ASetAsideCopyGoesOnlyWhenItsTargetIsThere) {
    const struct {
        const char* name;
        std::function<void(const folder&)> tidy;
    } tidies[] = {
        {"the target's tidy", [](const folder& f) { os_place_tidy(f.target); }},
        {"the folder's tidy", [](const folder& f) { os_place_tidy_folder(f.dir); }},
    };
    for (const auto& t : tidies) {
        SCOPED_TRACE(t.name);
        folder f;
        const std::string aside = f.target + ".old-0123456789abcdef";
        ASSERT_TRUE(os_place_bytes(aside, "the user's terms"));
        {
            place_fault::refusing put_back({"put back"}, place_fault::unsupported);
            t.tidy(f);
            EXPECT_EQ(put_back.count("put back"), 1);
        }
        EXPECT_EQ(contents(aside), "the user's terms") << "the only copy was removed";
        EXPECT_FALSE(there(f.target));
        os_place_tidy(f.target);
        EXPECT_EQ(contents(f.target), "the user's terms");
        EXPECT_FALSE(there(aside));

        ASSERT_TRUE(os_place_bytes(aside, "older terms"));
        {
            place_fault::refusing put_back({"put back"}, place_fault::unsupported);
            os_place_tidy(f.target);
        }
        EXPECT_FALSE(there(aside)) << "an older copy beside the target stays";
        EXPECT_EQ(contents(f.target), "the user's terms");
        EXPECT_EQ(f.names(), std::vector<std::string>{korean_file});
    }
}

// A placing whose new name the system did not confirm on the disk (the folder's sync refused on Linux,
// the flush after the rename on Windows) is in place, and says it is not on the disk yet, with the
// system's reason; one that is says nothing.
TEST(OsPlace, APlacingNotConfirmedOnTheDiskSaysSo) {
    folder f;
    const std::string source = os_join(f.dir, "source.bin");
    ASSERT_TRUE(os_place_bytes(source, "copied"));
    for (const char* how : {"bytes", "copy"}) {
        SCOPED_TRACE(how);
        const bool bytes = std::string(how) == "bytes";
        auto place = [&] { return bytes ? os_place_bytes(f.target, "written") : os_place_copy(source, f.target); };
        os_placed p;
        {
            place_fault::refusing sync({"folder sync"}, place_fault::io_error);
            p = place();
            EXPECT_EQ(sync.count("folder sync"), 1);
        }
        ASSERT_TRUE(p) << p.why;
        EXPECT_FALSE(p.on_disk);
        EXPECT_NE(p.why.find("not written to the disk"), std::string::npos) << p.why;
        EXPECT_EQ(contents(f.target), bytes ? "written" : "copied");
        p = place();
        ASSERT_TRUE(p) << p.why;
        EXPECT_TRUE(p.on_disk);
        EXPECT_EQ(p.why, "");
    }
}

// A new file being written is never tidied away by another writer of the same target.
TEST(OsPlace, AWriterAtWorkKeepsItsNewFile) {
    folder f;
    os_new_file mine;
    std::string why;
    ASSERT_EQ(mine.create(f.target, why), 0) << why;
    ASSERT_EQ(mine.write("mine", 4, why), 0) << why;
    ASSERT_TRUE(os_place_bytes(f.target, "another's"));  // tidies the target's leftovers first
    os_place_tidy(f.target);
    ASSERT_EQ(mine.sync(why), 0) << why;
    ASSERT_EQ(mine.place(true, why), 0) << why;
    EXPECT_EQ(contents(f.target), "mine");
    EXPECT_EQ(f.names(), std::vector<std::string>{korean_file});
}

// Placed only where no file is: a file there stays as it is; the SHA-256 wanted is met or nothing is
// placed.
TEST(OsPlace, PlacesOnlyWhereNoneIsAndOnlyTheBytesWanted) {
    folder f;
    const std::string text = "the program";
    const std::string sha = sha_of(text);
    ASSERT_EQ(sha.size(), 64u);
    os_placed p = os_place_bytes(f.target, text, wanting(sha, false));
    ASSERT_TRUE(p) << p.why;
    EXPECT_EQ(p.sha, sha);
    p = os_place_bytes(f.target, "another program", wanting("", false));
    EXPECT_EQ(p.err, EEXIST) << p.why;
    EXPECT_EQ(p.stage, os_place_stage::place);
    EXPECT_EQ(contents(f.target), text);

    const std::string other = os_join(f.dir, "other");
    p = os_place_bytes(other, "not the program", wanting(sha));
    EXPECT_EQ(p.stage, os_place_stage::check);
    EXPECT_FALSE(p);
    p = os_place_copy(f.target, other, wanting(sha, true, 2));
    ASSERT_TRUE(p) << p.why;
    EXPECT_EQ(contents(other), text);
    p = os_place_copy(os_join(f.dir, "none"), other);
    EXPECT_EQ(p.stage, os_place_stage::read);
    EXPECT_EQ(p.err, ENOENT);
    std::vector<std::string> names = f.names();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"other", korean_file}));

    // A folder in the way is refused and says so.
    std::string why;
    ASSERT_TRUE(os_make_dirs(os_join(os_join(f.dir, "d"), "x"), why));
    p = os_place_bytes(os_join(f.dir, "d"), "x");
    EXPECT_FALSE(p);
    EXPECT_EQ(p.stage, os_place_stage::place);
    EXPECT_FALSE(p.why.empty());
}

#ifdef _WIN32
#include <windows.h>

#include "os/windows/text.h"

namespace {

HANDLE hold(const std::string& path, DWORD share) {
    return CreateFileW(os_wide(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

std::string read_handle(HANDLE h) {
    char buf[64];
    DWORD n = 0;
    SetFilePointer(h, 0, nullptr, FILE_BEGIN);
    ReadFile(h, buf, sizeof buf, &n, nullptr);
    return std::string(buf, n);
}

}  // namespace

// A file the running program keeps open (shared for reading, writing and deleting, as the models are
// read) is replaced: the holder goes on reading the old file and every later open gets the new one.
// Windows 10 does it in one step (a POSIX-semantics rename); where the system cannot (Wine), the old file
// is set aside once waiting has not helped, and nothing is left behind once the holder lets go.
TEST(OsPlace, AFileHeldOpenWithDeleteSharingIsReplaced) {
    folder f;
    ASSERT_TRUE(os_place_bytes(f.target, "old model"));
    const HANDLE h = hold(f.target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int pauses = 0;
    const os_placed p = os_place_bytes(f.target, "new model", patient(3, [&] { ++pauses; }));
    ASSERT_TRUE(p) << p.why;
    EXPECT_EQ(contents(f.target), "new model");
    EXPECT_EQ(read_handle(h), "old model");
    EXPECT_LE(pauses, 2);
    // A partial download renamed over it the same way.
    const std::string part = f.target + ".part";
    ASSERT_TRUE(os_place_bytes(part, "newer model"));
    std::string why;
    EXPECT_EQ(os_replace_file(part, f.target, why, {3, [] {}}), 0) << why;
    EXPECT_EQ(contents(f.target), "newer model");
    EXPECT_EQ(read_handle(h), "old model");
    CloseHandle(h);
    os_place_tidy(f.target);
    EXPECT_EQ(f.names(), std::vector<std::string>{korean_file});
}

// A target whose name is short enough for the system as it is (245 characters) while its set-aside name
// is not (266): the set-aside name takes the long form, so the replacement goes through rather than being
// refused and reported as held. (Wine takes paths of any length, so the path the placing builds is what
// shows it here.)
TEST(OsPlace, ASetAsideNameTakesTheLongFormPast260Characters) {
    folder f;
    const size_t folder_chars = os_wide(os_join(f.dir, "x")).size() - 1;
    ASSERT_LT(folder_chars + 8, 245u);
    const std::string name = std::string(245 - folder_chars - 4, 'm') + ".bin", target = os_join(f.dir, name);
    ASSERT_EQ(os_wide(target).size(), 245u);
    ASSERT_FALSE(os_wide(target).starts_with(L"\\\\?\\"));
    ASSERT_TRUE(os_place_bytes(target, "old model"));
    const HANDLE h = hold(target, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    std::vector<std::string> asides;
    os_place_fault() = [&](const char* step, const std::string& path) {
        if (std::string(step) == "set aside") asides.push_back(path);
        return 0;
    };
    const os_placed p = os_place_bytes(target, "new model", patient(2, [] {}));
    os_place_fault() = nullptr;
    ASSERT_TRUE(p) << p.why;
    EXPECT_EQ(contents(target), "new model");
    ASSERT_EQ(asides.size(), 1u) << "the target was never set aside";
    EXPECT_TRUE(asides[0].starts_with("\\\\?\\")) << asides[0];
    EXPECT_EQ(os_wide(asides[0]).size(), 4 + 245 + 21u);
    CloseHandle(h);
    os_place_tidy(target);
    EXPECT_EQ(f.names(), std::vector<std::string>{name});
}

// A placing only where no file is never sets the file there aside, however its rename is refused: here
// the system refuses it as if the file were held by holders sharing delete, which for a replacement ends
// in setting it aside.
TEST(OsPlace, APlacingOnlyWhereNoneIsNeverSetsTheFileThereAside) {
    folder f;
    ASSERT_TRUE(os_place_bytes(f.target, "the one there"));
    os_place_fault() = [](const char* step, const std::string& path) {
        return std::string(step) == "rename" && there(path) ? int(ERROR_ACCESS_DENIED) : 0;
    };
    os_place_options o = patient(3, [] {});
    o.replace = false;
    const os_placed p = os_place_bytes(f.target, "another", o);
    os_place_fault() = nullptr;
    EXPECT_FALSE(p);
    EXPECT_EQ(p.stage, os_place_stage::place);
    EXPECT_EQ(contents(f.target), "the one there");
    EXPECT_EQ(f.names(), std::vector<std::string>{korean_file});
}

// Refusals told apart: a holder that does not share delete is waited for and named; a read-only file is
// refused at once and named so; a missing file to rename is refused at once.
TEST(OsPlace, HeldAndPermanentRefusalsAreToldApart) {
    folder f;
    ASSERT_TRUE(os_place_bytes(f.target, "old"));
    const HANDLE h = hold(f.target, FILE_SHARE_READ);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    int pauses = 0;
    os_placed p = os_place_bytes(f.target, "new", patient(4, [&] { ++pauses; }));
    CloseHandle(h);
    EXPECT_EQ(p.err, EBUSY) << p.why;
    EXPECT_EQ(pauses, 3);
    EXPECT_EQ(p.why, "another program holds it open (Windows error 32)");
    EXPECT_EQ(contents(f.target), "old");

    ASSERT_TRUE(SetFileAttributesW(os_wide(f.target).c_str(), FILE_ATTRIBUTE_READONLY));
    pauses = 0;
    p = os_place_bytes(f.target, "new", patient(4, [&] { ++pauses; }));
    EXPECT_EQ(p.err, EACCES) << p.why;
    EXPECT_EQ(pauses, 0);
    EXPECT_EQ(p.why, "it is read-only (Windows error 5)");
    EXPECT_EQ(contents(f.target), "old");
    SetFileAttributesW(os_wide(f.target).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(f.names(), std::vector<std::string>{korean_file});
}
#endif
