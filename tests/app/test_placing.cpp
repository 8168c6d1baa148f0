// The program's writers of files that must survive, each through the one placing of the file layer: the
// update records (write_all; checked.txt and bad.txt are saved by every start and by the update watcher
// at once), the terms save, and the program swap. Two writers at once; a writer killed between writing,
// syncing and renaming, and what it left tidied at the next start; a record or a swap not confirmed on
// the disk. A download whose checked file cannot take its name is not hashed again at every try, and a
// staged model that the running program holds open is replaced. The terms save says who refuses it; a
// swap of a running program cut short between its renames is repaired at the next logon (Windows).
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
#include "app/program_swap.h"
#include "app/setup.h"
#include "app/start.h"
#include "app/update.h"
#include "app/update_stage.h"
#include "os/files.h"
#include "os/folders.h"
#include "os/paths.h"
#include "os/place.h"
#include "support/place_child.h"
#include "support/place_fault.h"
#include "support/read_file.h"
#include "support/temp_dir.h"
#include "web/web_api.h"

#ifdef _WIN32
#include <windows.h>

#include "os/windows/text.h"
#endif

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
#ifdef _WIN32
    else if (job[0] == "swap running") {
        // The installed program runs: its file is held open sharing delete, as a running program's is.
        const HANDLE running =
            CreateFileW(os_wide(job[2]).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
        morvel_swap_program(job[3], job[2]);
        CloseHandle(running);
    }
#endif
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

// A record whose new name the system did not confirm on the disk is reported as not written (its
// callers write it again), and a swap in that state as done but not on the disk; with the disk's word
// both say nothing.
TEST(Placing, ARecordOrASwapNotConfirmedOnTheDiskSaysSo) {
    place p;
    const std::string record = p.at("bad.txt"), installed = p.at(morvel_program_file), source = p.at("new");
    ASSERT_TRUE(write_all(installed, "the old program"));
    ASSERT_TRUE(write_all(source, "the new program"));
    {
        place_fault::refusing sync({"folder sync"}, place_fault::io_error);
        EXPECT_FALSE(write_all(record, "1.0\n"));
        const morvel_swap_result swapped = morvel_swap_program(source, installed);
        ASSERT_TRUE(swapped) << swapped.why;
        EXPECT_FALSE(swapped.on_disk);
        EXPECT_TRUE(swapped.why.starts_with("the new program is in place, but ")) << swapped.why;
    }
    EXPECT_EQ(contents(record), "1.0\n");
    EXPECT_EQ(contents(installed), "the new program");
    EXPECT_TRUE(write_all(record, "1.1\n"));
    ASSERT_TRUE(write_all(source, "a newer program"));
    const morvel_swap_result swapped = morvel_swap_program(source, installed);
    ASSERT_TRUE(swapped) << swapped.why;
    EXPECT_TRUE(swapped.on_disk);
    EXPECT_EQ(swapped.why, "");

    // The handed-over program's swap of the installed one (this program) says it too: its log line
    // carries the reason.
    for (const bool synced : {false, true}) {
        SCOPED_TRACE(synced ? "the folder synced" : "the folder not synced");
        ASSERT_TRUE(write_all(installed, "the old program"));
        std::string why = "unset";
        {
            place_fault::refusing sync({synced ? "" : "folder sync"}, place_fault::io_error);
            ASSERT_TRUE(morvel_update_swap_launcher(p.dir, why)) << why;
        }
        if (synced)
            EXPECT_EQ(why, "");
        else
            EXPECT_TRUE(why.starts_with("the new program is in place, but ")) << why;
    }
}

namespace {

void set_env(const char* name, const std::string& value) {
    setenv(name, value.c_str(), 1);
#ifdef _WIN32
    SetEnvironmentVariableW(os_wide(name).c_str(), os_wide(value).c_str());
#endif
}

// What a writer killed before it placed target leaves: a new file no one holds.
std::string left_by_dead_writer(const std::string& target) {
    const std::string path = target + ".tmp-" + os_place_unique();
    EXPECT_TRUE(os_place_bytes(path, "never placed"));
    return path;
}

}  // namespace

using place_fault::leftovers_in;

// A start tidies what writers killed before they placed their files left: beside the terms (where a
// save puts them, and where --terms names them), beside the program folder's records and the phones
// record, and anywhere in the update folders (a staged voice two folders down too). A writer still at
// work keeps its file, and a file in the program folder that only looks like a leftover of a file the
// program does not write there stays.
TEST(Placing, AStartTidiesWhatKilledWritersLeft) {
    morvel_test::temp_dir tmp{"starttidy"};
    const std::string home = tmp.path("프로그램"), terms_folder = tmp.path("용어 목록");
#ifdef _WIN32
    set_env("APPDATA", tmp.path("Roaming 설정"));
    set_env("LOCALAPPDATA", tmp.path("Local 데이터"));
    set_env("ProgramData", tmp.path("ProgramData"));
    // This user's update records are kept only in a folder already made private.
    const std::string own = os_join(tmp.path("Local 데이터"), "Morvel");
    ASSERT_TRUE(os_make_private_folder(tmp.path("Local 데이터")) && os_make_private_folder(own) &&
                os_make_private_folder(os_join(own, "update")));
#else
    set_env("XDG_CONFIG_HOME", tmp.path("설정"));
    set_env("XDG_CACHE_HOME", tmp.path("캐시"));
#endif
    const std::string settings = os_join(os_settings_base_dir(), "Morvel"), dir = update_dir(),
                      records = update_records_dir();
    ASSERT_FALSE(dir.empty());
    ASSERT_FALSE(records.empty());
    const std::string voices = os_join(os_join(os_join(dir, "extra"), "sirel"), "voices");
    const std::string phones = morvel_phones_record(), phones_folder = phones.substr(0, phones.size() - 15);
    ASSERT_TRUE(phones.ends_with("phones-allowed"));
    std::string why;
    for (const std::string& d : {home, terms_folder, settings, voices, phones_folder})
        ASSERT_TRUE(os_make_dirs(d, why)) << why;
    const std::string terms = os_join(terms_folder, "my terms.txt");
    os_new_file at_work;  // made first: a new file's making tidies its target's leftovers
    ASSERT_EQ(at_work.create(os_join(settings, "terms.txt"), why), 0) << why;
    for (const std::string& target :
         {os_join(home, "terms.txt"), os_join(home, "bundle.txt"), os_join(home, "install.txt"),
          os_join(settings, "terms.txt"), terms, phones, os_join(dir, "ready.txt"), os_join(dir, "bad.txt"),
          os_join(voices, "orlend.safetensors"), os_join(records, "checked.txt")})
        left_by_dead_writer(target);
    const std::string lookalike = left_by_dead_writer(os_join(home, "photo.jpg"));
    const std::vector<std::string> in_settings = leftovers_in(settings);  // on Windows the phones record's too
    ASSERT_EQ(std::count(in_settings.begin(), in_settings.end(), "terms.txt"), 2);

    morvel_tidy_own_files(home, settings, terms, true);
    EXPECT_EQ(leftovers_in(home), std::vector<std::string>{"photo.jpg"});
    EXPECT_EQ(leftovers_in(settings), std::vector<std::string>{"terms.txt"}) << "a writer at work lost its file";
    for (const std::string& d : {terms_folder, dir, voices, records})
        EXPECT_EQ(leftovers_in(d), std::vector<std::string>{}) << d;
    const std::vector<std::string> by_phones = leftovers_in(phones_folder);
    EXPECT_EQ(std::count(by_phones.begin(), by_phones.end(), "phones-allowed"), 0);
    EXPECT_EQ(contents(lookalike), "never placed");
    at_work.discard();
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
namespace {

const wchar_t* const run_once = L"Software\\Microsoft\\Windows\\CurrentVersion\\RunOnce";

struct repair {
    std::wstring name, command;
};

// This user's RunOnce entries that put a program back in a folder whose path holds `mark`.
std::vector<repair> repairs_naming(const std::string& mark) {
    std::vector<repair> found;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, run_once, 0, KEY_READ, &key) != ERROR_SUCCESS) return found;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD name_size = 256, type = 0;
        std::vector<wchar_t> data(4096, L'\0');
        DWORD data_size = DWORD((data.size() - 1) * sizeof(wchar_t));
        if (RegEnumValueW(key, i, name, &name_size, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &data_size) !=
            ERROR_SUCCESS)
            break;
        repair r{std::wstring(name, name_size), std::wstring(data.data())};
        if (type == REG_SZ && r.name.starts_with(L"Morvel put back ") &&
            r.command.find(os_wide(mark)) != std::wstring::npos)
            found.push_back(r);
    }
    RegCloseKey(key);
    return found;
}

// Runs the entry's command as the logon does, the entry taken away first; its exit code, or -1.
int run_at_logon(const repair& r) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, run_once, 0, KEY_SET_VALUE, &key) == ERROR_SUCCESS) {
        RegDeleteValueW(key, r.name.c_str());
        RegCloseKey(key);
    }
    std::wstring line = r.command;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi))
        return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    return int(code);
}

}  // namespace

// A swap of the running program (its file held sharing delete, so that it is moved aside before the new
// one takes its name) killed between the two renames leaves no program to start, and so none to repair
// anything: a RunOnce entry made before the renames puts the old one back at the next logon, by cmd.exe
// alone. A swap that goes through has the entry between its renames only.
TEST(Placing, ASwapOfTheRunningProgramCutShortIsRepairedAtTheNextLogon) {
    place p;
    const std::string installed = p.at(morvel_program_file), source = p.at("새 프로그램.exe");
    const std::string mark = morvel_test::temp_dir::text(p.tmp.dir.filename());  // this test's own folder
    ASSERT_TRUE(write_all(installed, "the old program"));
    ASSERT_TRUE(write_all(source, "the new program"));
    ASSERT_EQ(place_child::run("PlacingChild.SavesAndDies", p.tmp.path("job.txt"),
                               {"swap running", "set aside", installed, source}),
              place_child::killed)
        << "the swap never set the running program aside";
    uint64_t size = 0;
    EXPECT_FALSE(os_file_size(installed, size)) << "the program is still there";
    const std::vector<repair> repairs = repairs_naming(mark);
    ASSERT_EQ(repairs.size(), 1u);
    EXPECT_EQ(run_at_logon(repairs[0]), 0);
    EXPECT_EQ(contents(installed), "the old program");
    EXPECT_TRUE(repairs_naming(mark).empty());

    const HANDLE running =
        CreateFileW(os_wide(installed).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    size_t between = 0;
    os_place_watch() = [&](const std::string& target, const char* step) {
        if (target == installed && std::string(step) == "set aside") between = repairs_naming(mark).size();
    };
    const morvel_swap_result swapped = morvel_swap_program(source, installed);
    os_place_watch() = nullptr;
    CloseHandle(running);
    ASSERT_TRUE(swapped) << swapped.why;
    EXPECT_EQ(between, 1u);
    EXPECT_TRUE(repairs_naming(mark).empty());
    EXPECT_EQ(contents(installed), "the new program");
}
#endif
