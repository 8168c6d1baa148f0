// The program's writers of files that must survive, each through the one placing of the file layer: the
// update records (write_all; checked.txt and bad.txt are saved by every start and by the update watcher
// at once), the terms save, and the program swap. Two writers at once; a writer killed between writing,
// syncing and renaming. A download whose checked file cannot take its name is not hashed again at every
// try, and a staged model that the running program holds open is replaced. The terms save says who
// refuses it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "app/install.h"
#include "app/update.h"
#include "os/files.h"
#include "os/folders.h"
#include "os/paths.h"
#include "os/place.h"
#include "support/place_child.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "web/web_api.h"

namespace {

const std::string korean = "\xec\x84\xa4\xec\xa0\x95 \xed\x8f\xb4\xeb\x8d\x94";  // 설정 폴더

std::string contents(const std::string& path) { return morvel_test::read_file(morvel_test::temp_dir::utf8_path(path)); }

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names = os_folder_names(folder);
    std::sort(names.begin(), names.end());
    return names;
}

struct place {
    morvel_test::temp_dir tmp{"placing"};
    std::string dir;
    place() {
        std::string why;
        dir = tmp.path(korean);
        EXPECT_TRUE(os_make_dirs(dir, why)) << why;
    }
    std::string at(const std::string& name) const { return os_join(dir, name); }
};

// The writers of whole small files, as the program calls them.
struct writer {
    const char* name;
    const char* file;
    std::function<bool(const std::string& path, const std::string& text)> save;
};
const writer writers[] = {
    {"write_all", "bad.txt", [](const std::string& p, const std::string& t) { return write_all(p, t); }},
    {"terms save", "terms.txt",
     [](const std::string& p, const std::string& t) {
         std::string why;
         const bool ok = morvel_web_save(p, t, why);
         if (!ok) ADD_FAILURE() << why;
         return ok;
     }},
};

const writer* writer_named(const std::string& name) {
    for (const writer& w : writers)
        if (name == w.name) return &w;
    return nullptr;
}

}  // namespace

// Two threads save one record 300 times each, each its own text: every save says it succeeded, every
// read finds one text or the other whole, and nothing is left beside the record.
TEST(Placing, TwoWritersOfOneRecordAtOnce) {
    for (const writer& w : writers) {
        SCOPED_TRACE(w.name);
        place p;
        const std::string path = p.at(w.file);
        std::string a, b;
        for (int i = 0; i < 400; ++i) a += "1.0." + std::to_string(i) + "\n";
        for (int i = 0; i < 150; ++i) b += "2.0." + std::to_string(i) + "\n";
        ASSERT_TRUE(w.save(path, a));
        std::atomic<int> failed{0}, mixed{0};
        auto run = [&](const std::string& mine) {
            for (int i = 0; i < 300; ++i) {
                if (!w.save(path, mine)) ++failed;
                std::string now;
                if (!read_all(path, now) || (now != a && now != b)) ++mixed;
            }
        };
        std::thread one(run, a), two(run, b);
        one.join();
        two.join();
        EXPECT_EQ(failed.load(), 0);
        EXPECT_EQ(mixed.load(), 0);
        EXPECT_EQ(names_in(p.dir), std::vector<std::string>{w.file});
    }
}

// The child side of the crash test: runs one writer (or the launcher swap) and dies after the job's step.
TEST(PlacingChild, SavesAndDies) {
    const std::vector<std::string> job = place_child::job();
    if (job.size() < 4) GTEST_SKIP() << "run by Placing.AWriterKilledBetweenStepsLeavesTheOldOrTheNewFile";
    place_child::die_after(job[2], job[1]);
    if (job[0] == "swap") {
        std::string why;
        morvel_update_swap_launcher(job[3], why);
    } else if (const writer* w = writer_named(job[0])) {
        w->save(job[2], job[3]);
    }
}

// A writer killed after writing, after syncing, after renaming and after syncing the folder: the record,
// the terms or the installed program is the old one before the rename and the new one after, whole, and
// the next writer leaves nothing of the dead one's behind.
TEST(Placing, AWriterKilledBetweenStepsLeavesTheOldOrTheNewFile) {
    const struct {
        const char* step;
        bool new_in_place;
    } steps[] = {{"written", false}, {"synced", false}, {"placed", true}, {"folder synced", true}};
    for (const writer& w : writers) {
        for (const auto& s : steps) {
            SCOPED_TRACE(std::string(w.name) + ", killed after " + s.step);
            place p;
            const std::string path = p.at(w.file), old_text = "1.0\n", new_text = std::string(100000, 'n');
            ASSERT_TRUE(w.save(path, old_text));
            ASSERT_EQ(
                place_child::run("PlacingChild.SavesAndDies", p.tmp.path("job.txt"), {w.name, s.step, path, new_text}),
                place_child::killed)
                << "the writer never reached the step";
            EXPECT_EQ(contents(path), s.new_in_place ? new_text : old_text);
            ASSERT_TRUE(w.save(path, "next\n"));
            EXPECT_EQ(names_in(p.dir), std::vector<std::string>{w.file});
        }
    }
    // The launcher swap: the installed program is the old one or this program, whole.
    const std::string self = os_program_path(), self_sha = file_sha(self);
    ASSERT_FALSE(self_sha.empty());
    for (const auto& s : steps) {
        SCOPED_TRACE(std::string("swap, killed after ") + s.step);
        place p;
        const std::string installed = p.at(morvel_program_file), old_program = "the old program";
        ASSERT_TRUE(write_all(installed, old_program));
        ASSERT_EQ(
            place_child::run("PlacingChild.SavesAndDies", p.tmp.path("job.txt"), {"swap", s.step, installed, p.dir}),
            place_child::killed)
            << "the swap never reached the step";
        if (s.new_in_place)
            EXPECT_EQ(file_sha(installed), self_sha);
        else
            EXPECT_EQ(contents(installed), old_program);
        EXPECT_EQ(contents(installed + ".old"), old_program);
        // The next swap finishes the job and leaves the program and the one it replaced.
        std::string why;
        ASSERT_TRUE(morvel_update_swap_launcher(p.dir, why)) << why;
        EXPECT_EQ(file_sha(installed), self_sha);
        std::vector<std::string> want{morvel_program_file};
        if (!s.new_in_place) want.push_back(std::string(morvel_program_file) + ".old");
        EXPECT_EQ(names_in(p.dir), want);
    }
}

namespace {

// A listed file whose whole partial download lies beside the target, tagged as that file's.
struct finished_download {
    place p;
    std::string target = p.at("gemma.gguf");
    std::string bytes;
    entry e;
    morvel_fetch_hooks saved = morvel_fetch_seams();

    finished_download() {
        for (int i = 0; i < (3 << 20); ++i) bytes += char('a' + i % 23);
        e.name = "gemma.gguf";
        e.path = "/download/update/gemma";
        e.size = int64_t(bytes.size());
        EXPECT_TRUE(write_all(target + ".part", bytes));
        e.sha = file_sha(target + ".part");
        EXPECT_TRUE(write_all(partial_tag(target), e.sha));
        morvel_fetch_seams().free_bytes = [](const std::string&, int64_t&) { return false; };  // not known
    }
    ~finished_download() { morvel_fetch_seams() = saved; }

    bool fetch(std::string& error) {
        std::atomic<bool> stop{false};
        error.clear();
        return fetch_to(e, target, {}, stop, error);
    }
};

}  // namespace

// A download that is whole and right but cannot take its name (here a folder stands in the way) is
// hashed once: later tries only rename it, until the rename goes through.
TEST(Placing, AFinishedDownloadThatCannotTakeItsNameIsNotHashedAgain) {
    finished_download d;
    std::string why;
    ASSERT_TRUE(os_make_dirs(os_join(d.target, "in the way"), why)) << why;
    const int64_t before = morvel_fetch_reread_bytes();
    std::string error;
    EXPECT_FALSE(d.fetch(error));
    EXPECT_TRUE(error.starts_with("rename failed")) << error;
    EXPECT_EQ(morvel_fetch_reread_bytes() - before, d.e.size);
    std::string again;
    EXPECT_FALSE(d.fetch(again));
    EXPECT_EQ(again, error);
    EXPECT_EQ(morvel_fetch_reread_bytes() - before, d.e.size);

    std::filesystem::remove_all(os_path(d.target));
    ASSERT_TRUE(d.fetch(error)) << error;
    EXPECT_EQ(morvel_fetch_reread_bytes() - before, d.e.size);
    EXPECT_EQ(contents(d.target), d.bytes);
    EXPECT_EQ(names_in(d.p.dir), std::vector<std::string>{"gemma.gguf"});
}

// A staged model that the running program reads (held open as the models are, shared for deleting) is
// replaced by the next version's download: the program reads on in the old file, the next start gets
// the new one.
TEST(Placing, AStagedModelTheProgramHoldsOpenIsReplaced) {
    finished_download d;
    ASSERT_TRUE(write_all(d.target, "the old model"));
    os_read_file held;
    ASSERT_EQ(held.open(d.target), 0);
    std::string error;
    ASSERT_TRUE(d.fetch(error)) << error;
    EXPECT_EQ(contents(d.target), d.bytes);
    char old_bytes[13] = {};
    ASSERT_EQ(held.read_at(0, old_bytes, sizeof old_bytes), 0);
    EXPECT_EQ(std::string(old_bytes, sizeof old_bytes), "the old model");
}

#ifdef _WIN32
#include <windows.h>

#include "os/windows/text.h"

// A terms save that another program refuses says so and asks to save again once it lets go; a read-only
// terms file says that instead, at once.
TEST(Placing, ATermsSaveSaysWhoRefusesIt) {
    place p;
    const std::string path = p.at("terms.txt");
    std::string why;
    ASSERT_TRUE(morvel_web_save(path, "old = words\n", why)) << why;
    const HANDLE editor =
        CreateFileW(os_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(editor, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(morvel_web_save(path, "new = words\n", why));
    CloseHandle(editor);
    EXPECT_EQ(why, "can't replace " + path +
                       ": another program holds it open (Windows error 32); close it in that program and save again");
    ASSERT_TRUE(SetFileAttributesW(os_wide(path).c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_FALSE(morvel_web_save(path, "new = words\n", why));
    EXPECT_EQ(why, "can't replace " + path + ": it is read-only (Windows error 5)");
    SetFileAttributesW(os_wide(path).c_str(), FILE_ATTRIBUTE_NORMAL);
    EXPECT_EQ(contents(path), "old = words\n");
    EXPECT_EQ(names_in(p.dir), std::vector<std::string>{"terms.txt"});
}
#endif
