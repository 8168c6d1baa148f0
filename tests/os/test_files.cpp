// The file layer: reading at positions (short files, folders), truncating a file being written, what a path names with
// and without following links, private folders (made, mended, refused when a link), program marks and the lock file;
// processor cores counted from the system's description; a thread's processor time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "os/cpus.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/process.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

TEST(OsFiles, ReadsAtPositionsAndSaysWhenTheFileEndsFirst) {
    morvel_test::temp_dir t;
    const fs::path p = t.dir / "data.bin";
    write(p, "0123456789");
    os_read_file f;
    ASSERT_EQ(f.open(p.string()), 0);
    uint64_t size = 0;
    ASSERT_TRUE(f.regular_size(size));
    EXPECT_EQ(size, 10u);
    char buf[8] = {};
    EXPECT_EQ(f.read_at(3, buf, 4), 0);
    EXPECT_EQ(std::string(buf, 4), "3456");
    EXPECT_EQ(f.read_at(8, buf, 4), -1);  // two bytes left, four asked for
    EXPECT_EQ(f.read_at(10, buf, 0), 0);

    os_read_file missing;
    EXPECT_GT(missing.open((t.dir / "none").string()), 0);
    // Only a regular file opens: a folder, a named pipe or a device is refused at once.
    os_read_file folder;
    EXPECT_EQ(folder.open(t.dir.string()), EISDIR);
    EXPECT_FALSE(folder.regular_size(size));
    os_read_file device;
#ifdef _WIN32
    EXPECT_EQ(device.open("NUL"), os_not_a_file);
#else
    EXPECT_EQ(device.open("/dev/zero"), os_not_a_file);
#endif
}

TEST(OsFiles, TruncatingLeavesThePositionAtTheNewEnd) {
    morvel_test::temp_dir t;
    const fs::path p = t.dir / "part";
    std::FILE* f = std::fopen(p.string().c_str(), "w+b");
    ASSERT_NE(f, nullptr);
    std::fputs("0123456789", f);  // still in the stream's buffer: truncating writes it out first
    ASSERT_TRUE(os_truncate(f, 4));
    std::fputs("xy", f);
    ASSERT_TRUE(os_flush_to_disk(f));
    std::fclose(f);
    std::ifstream in(p, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0123xy");
}

// Links and permission bits: a user may make neither symbolic links nor POSIX modes on Windows.
#ifndef _WIN32
TEST(OsFiles, EntriesWithAndWithoutFollowingLinks) {
    morvel_test::temp_dir t;
    write(t.dir / "f", "x");
    fs::create_directory(t.dir / "d");
    fs::create_symlink(t.dir / "f", t.dir / "lf");
    fs::create_symlink(t.dir / "d", t.dir / "ld");
    struct row {
        const char* name;
        os_entry::kind_t own, followed;
    };
    for (const row& r : std::vector<row>{{"f", os_entry::file, os_entry::file},
                                         {"d", os_entry::folder, os_entry::folder},
                                         {"lf", os_entry::other, os_entry::file},
                                         {"ld", os_entry::other, os_entry::folder},
                                         {"none", os_entry::none, os_entry::none}}) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(os_entry_of((t.dir / r.name).string()).kind, r.own);
        EXPECT_EQ(os_entry_of((t.dir / r.name).string(), true).kind, r.followed);
    }
    EXPECT_EQ(os_entry_of((t.dir / "f").string()).owner, os_user_id());
    // Who besides the owner may change it.
    for (auto [perms, others] : {std::pair{fs::perms::owner_all, false}, std::pair{fs::perms::all, true},
                                 std::pair{fs::perms::owner_all | fs::perms::group_write, true},
                                 std::pair{fs::perms::owner_all | fs::perms::others_write, true},
                                 std::pair{fs::perms::owner_all | fs::perms::group_read, false}}) {
        fs::permissions(t.dir / "f", perms);
        EXPECT_EQ(os_entry_of((t.dir / "f").string()).others_write, others) << int(perms);
    }

    std::vector<std::string> names = os_folder_names(t.dir.string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"d", "f", "ld", "lf"}));
    EXPECT_TRUE(os_folder_names((t.dir / "none").string()).empty());
}

TEST(OsFiles, PrivateFoldersAreMadeMendedOrRefused) {
    morvel_test::temp_dir t;
    const fs::path fresh = t.dir / "fresh", open = t.dir / "open", link = t.dir / "link", file = t.dir / "file";
    ASSERT_TRUE(os_private_folder(fresh.string()));
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);

    fs::create_directory(open);
    fs::permissions(open, fs::perms::all);
    ASSERT_TRUE(os_private_folder(open.string()));
    EXPECT_EQ(fs::status(open).permissions() & (fs::perms::group_write | fs::perms::others_write), fs::perms::none);

    fs::create_directory_symlink(fresh, link);
    EXPECT_FALSE(os_private_folder(link.string()));
    write(file, "x");
    EXPECT_FALSE(os_private_folder(file.string()));
    EXPECT_FALSE(os_make_private_folder(file.string()));
    EXPECT_TRUE(os_make_private_folder(fresh.string()));  // already there
}

#endif

TEST(OsFiles, ProgramMarksAndTheLockFile) {
    morvel_test::temp_dir t;
    const fs::path prog = t.dir / "prog";
    write(prog, "#!/bin/sh\n");
    ASSERT_TRUE(os_make_runnable(prog.string(), false));
#ifndef _WIN32  // Windows runs a program by its name: there are no mode bits to set
    EXPECT_EQ(fs::status(prog).permissions() & fs::perms::all, fs::perms(0755));
#endif
    ASSERT_TRUE(os_make_runnable(prog.string(), true));
#ifndef _WIN32
    EXPECT_EQ(fs::status(prog).permissions() & fs::perms::all, fs::perms::owner_all);
#endif
    EXPECT_FALSE(os_make_runnable((t.dir / "none").string(), false));

    const std::string lock = (t.dir / ".lock").string();
    os_file_lock a, b;
    ASSERT_TRUE(a.take(lock));
    EXPECT_FALSE(b.take(lock));
    a.release();
    EXPECT_TRUE(b.take(lock));
    {
        os_file_lock c;
        EXPECT_FALSE(c.take(lock));
    }
    EXPECT_FALSE(a.take((t.dir / "none" / ".lock").string()));  // no such folder
}

#ifndef _WIN32
// A program written through os_fopen can be started once written, even when another program was started
// while it was being written and still runs.
TEST(OsFiles, AFileBeingWrittenStaysOutOfStartedPrograms) {
    morvel_test::temp_dir t;
    const std::string prog = (t.dir / "prog").string();
    std::FILE* f = os_fopen(prog, "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(os_start_program({"sleep", "5"}));
    std::fputs("#!/bin/sh\nexit 3\n", f);
    std::fclose(f);
    ASSERT_TRUE(os_make_runnable(prog, true));
    int code = -1;
    ASSERT_TRUE(os_run_program({prog}, code));
    EXPECT_EQ(code, 3);
}
#endif

// Paths are UTF-8 in the program and reach the system whole (UTF-16 on Windows): a Korean folder and
// file name are made, listed, looked at and read.
TEST(OsFiles, KoreanNamesReachTheSystem) {
    morvel_test::temp_dir t;
    const std::string folder =
        t.path("") + "/\xeb\xaa\xa8\xeb\xa5\xb4\xeb\xb2\xa8 \xed\x86\xb5\xec\x97\xad";  // 모르벨 통역
    const std::string name = "\xea\xb8\xb0\xeb\xa1\x9d.txt";                            // 기록.txt
    ASSERT_TRUE(os_make_private_folder(folder));
    EXPECT_EQ(os_entry_of(folder).kind, os_entry::folder);
    {
        os_file_lock made;  // makes the file
        ASSERT_TRUE(made.take(folder + "/" + name));
    }
    EXPECT_EQ(os_folder_names(folder), std::vector<std::string>{name});
    // The C and C++ libraries' own file calls take the same UTF-8 names (the program's manifest on Windows).
    const std::string other = "\xed\x9a\x8c\xec\x9d\x98.txt";  // 회의.txt
    std::FILE* made = std::fopen((folder + "/" + other).c_str(), "wb");
    ASSERT_NE(made, nullptr);
    std::fputs("ok", made);
    std::fclose(made);
    EXPECT_EQ(os_entry_of(folder + "/" + other).kind, os_entry::file);
    std::string read;
    std::ifstream(folder + "/" + other) >> read;
    EXPECT_EQ(read, "ok");
    EXPECT_EQ(os_entry_of(folder + "/" + name).kind, os_entry::file);
    os_read_file f;
    ASSERT_EQ(f.open(folder + "/" + name), 0);
    uint64_t size = 1;
    ASSERT_TRUE(f.regular_size(size));
    EXPECT_EQ(size, 0u);
    int64_t free_bytes = -1;
    EXPECT_TRUE(os_free_bytes(folder, free_bytes));
    EXPECT_GE(free_bytes, 0);
}

// Cores are counted once however many hardware threads they run: a machine of two packages, with two
// threads on each of the first package's cores; folders that name no processor are not counted.
TEST(OsCpus, CountsCoresNotHardwareThreads) {
    morvel_test::temp_dir t;
    struct cpu {
        const char *name, *package, *core;
    };
    const cpu cpus[] = {{"cpu0", "0", "0"}, {"cpu1", "0", "1"}, {"cpu2", "0", "0"},   {"cpu3", "0", "1"},
                        {"cpu4", "1", "0"}, {"cpu5", "1", "1"}, {"cpufreq", "9", "9"}};
    for (const cpu& c : cpus) {
        fs::create_directories(t.dir / c.name / "topology");
        write(t.dir / c.name / "topology" / "physical_package_id", std::string(c.package) + "\n");
        write(t.dir / c.name / "topology" / "core_id", std::string(c.core) + "\n");
    }
    fs::create_directories(t.dir / "cpu6");  // offline: no topology
    EXPECT_EQ(os_physical_cores_in(t.dir.string()), 4);
    EXPECT_EQ(os_physical_cores_in((t.dir / "none").string()), 0);
    // This machine: at least one core, and no more than its logical processors.
    const int cores = os_physical_cores();
    EXPECT_GE(cores, 1);
#ifndef _WIN32  // under Wine the logical processors are those of the affinity mask (taskset), the cores all
    EXPECT_LE(cores, int(std::thread::hardware_concurrency()));
#endif
}

// A thread's processor time, where the system tells it: it grows while the thread spins, never by more than the
// wall time the spin took, and hardly while the thread sleeps.
TEST(OsCpus, AThreadsProcessorTimeGrowsWhileItRunsAndNotWhileItSleeps) {
    if (os_thread_cpu_ns() < 0) GTEST_SKIP() << "this system does not tell a thread's processor time";
    using clock = std::chrono::steady_clock;
    const int64_t s0 = os_thread_cpu_ns();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int64_t slept = os_thread_cpu_ns() - s0;
    const clock::time_point w0 = clock::now(), give_up = w0 + std::chrono::seconds(20);
    const int64_t c0 = os_thread_cpu_ns();
    int64_t ran = 0;
    while ((ran = os_thread_cpu_ns() - c0) < 20'000'000 && clock::now() < give_up) {
    }
    const int64_t wall = std::chrono::duration_cast<std::chrono::nanoseconds>(clock::now() - w0).count();
    EXPECT_GE(slept, 0);
    EXPECT_LT(slept, 10'000'000);
    EXPECT_GE(ran, 20'000'000);
    EXPECT_LE(ran, wall + wall / 20);
}

// A stamp stays while the file is left alone, and changes when the file is written to, when another
// file is renamed over it (even one of the same size and times), and when its times are set back.
TEST(OsFiles, StampsTellAChangedFileApart) {
    morvel_test::temp_dir t;
    const std::string f = (t.dir / "f").string(), g = (t.dir / "g").string();
    write(f, "0123456789");
    os_file_stamp a, b;
    ASSERT_TRUE(os_stamp_of(f, a));
    EXPECT_EQ(a.size, 10);
    // Its times are the wall clock's, in nanoseconds since 1970, on both systems (a count that passes
    // what 64 bits hold would compare wrongly).
    const int64_t now_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (const int64_t t_ns : {a.modified_ns, a.changed_ns})
        EXPECT_LT(std::llabs(t_ns - now_ns), int64_t(3600) * 1'000'000'000) << t_ns << " against " << now_ns;
    ASSERT_TRUE(os_stamp_of(f, b));
    EXPECT_TRUE(a == b);
    EXPECT_FALSE(os_stamp_of((t.dir / "none").string(), b));
    fs::create_directory(t.dir / "d");
    EXPECT_FALSE(os_stamp_of((t.dir / "d").string(), b));

    write(g, "0123456789");
    fs::last_write_time(g, fs::last_write_time(f));
    fs::rename(g, f);
    ASSERT_TRUE(os_stamp_of(f, b));
    EXPECT_EQ(b.size, a.size);
    EXPECT_FALSE(a == b);  // another file

    ASSERT_TRUE(os_stamp_of(f, a));
    const auto when = fs::last_write_time(f);
    // File times move in the system's clock ticks: the write comes once the clock has passed the stamp.
    for (os_file_stamp probe; probe.modified_ns <= a.changed_ns;) {
        write(g, "probe");
        ASSERT_TRUE(os_stamp_of(g, probe));
    }
    {
        std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(3);
        io << 'x';
    }
    fs::last_write_time(f, when);
    ASSERT_TRUE(os_stamp_of(f, b));
    EXPECT_FALSE(a == b);  // written to, its time set back: the record's change time still moved
}

namespace {

const std::string korean = "\xeb\xaa\xa8\xeb\xa5\xb4\xeb\xb2\xa8 \xed\x86\xb5\xec\x97\xad";  // 모르벨 통역
const std::string korean_file = "\xea\xb8\xb0\xeb\xa1\x9d.txt";                         // 기록.txt

std::string contents(const std::string& path) {
    std::string bytes, why;
    return os_read_whole(path, 1 << 20, bytes, why) ? bytes : "(" + why + ")";
}

bool put(const std::string& path, const std::string& bytes) {
    std::FILE* f = os_fopen(path, "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

}  // namespace

// Folders are made whole under Korean names (the parents too), a file in the way is refused with the
// system's reason, and what was made is listed under the very names given.
TEST(OsFiles, MakesFoldersUnderKoreanNames) {
    morvel_test::temp_dir t;
    const std::string top = t.path(korean), deep = os_join(os_join(top, korean), "Morvel");
    std::string why;
    ASSERT_TRUE(os_make_dirs(deep, why)) << why;
    EXPECT_TRUE(os_make_dirs(deep, why)) << why;  // there already
    EXPECT_TRUE(os_make_dirs(deep + os_separator, why)) << why;
    EXPECT_EQ(os_entry_of(deep).kind, os_entry::folder);
    EXPECT_EQ(os_folder_names(t.path("")), std::vector<std::string>{korean});
    EXPECT_EQ(os_folder_names(top), std::vector<std::string>{korean});

    ASSERT_TRUE(put(os_join(deep, korean_file), "x"));
    why.clear();
    EXPECT_FALSE(os_make_dirs(os_join(os_join(deep, korean_file), "under"), why));
    EXPECT_FALSE(why.empty());
    EXPECT_FALSE(os_make_dirs(os_join(deep, korean_file), why));
}

// A new file is made only where no file is: the one there is neither opened nor emptied.
TEST(OsFiles, CreatesANewFileOnlyWhereThereIsNone) {
    morvel_test::temp_dir t;
    std::string why;
    ASSERT_TRUE(os_make_dirs(t.path(korean), why)) << why;
    const std::string path = os_join(t.path(korean), korean_file);
    int err = -1;
    std::FILE* f = os_create_new(path, err, why);
    ASSERT_NE(f, nullptr) << why;
    EXPECT_EQ(err, 0);
    std::fputs("first", f);
    std::fclose(f);

    EXPECT_EQ(os_create_new(path, err, why), nullptr);
    EXPECT_EQ(err, EEXIST) << why;
    EXPECT_EQ(contents(path), "first");
    uint64_t size = 0;
    ASSERT_TRUE(os_file_size(path, size));
    EXPECT_EQ(size, 5u);
    EXPECT_FALSE(os_file_size(t.path(korean), size));  // a folder has no file size
    EXPECT_FALSE(os_file_size(os_join(t.path(korean), "none"), size));

    EXPECT_EQ(os_create_new(os_join(os_join(t.path(korean), "none"), "x"), err, why), nullptr);
    EXPECT_EQ(err, ENOENT) << why;
}

// A replacement puts the new file in place whole; a missing source is refused at once, never waited on.
TEST(OsFiles, ReplacesAFileInOneStep) {
    morvel_test::temp_dir t;
    std::string why;
    ASSERT_TRUE(os_make_dirs(t.path(korean), why)) << why;
    const std::string to = os_join(t.path(korean), korean_file), from = to + ".saving";
    ASSERT_TRUE(put(to, "old"));
    ASSERT_TRUE(put(from, "new"));
    int pauses = 0;
    const os_patience counted{5, [&] { ++pauses; }};
    ASSERT_EQ(os_replace_file(from, to, why, counted), 0) << why;
    EXPECT_EQ(contents(to), "new");
    EXPECT_EQ(os_entry_of(from).kind, os_entry::none);

    EXPECT_EQ(os_replace_file(from, to, why, counted), ENOENT) << why;
    EXPECT_EQ(pauses, 0);
    EXPECT_FALSE(why.empty());
    EXPECT_EQ(contents(to), "new");

    EXPECT_TRUE(os_remove_file(to));
    EXPECT_TRUE(os_remove_file(to));  // gone already
    EXPECT_EQ(os_entry_of(to).kind, os_entry::none);
}

// The whole of a file, up to a cap: a larger file, a folder and a missing file are refused with their
// reasons.
TEST(OsFiles, ReadsAWholeFileUpToACap) {
    morvel_test::temp_dir t;
    const std::string path = t.path(korean_file);
    ASSERT_TRUE(put(path, std::string(70000, 'k')));
    std::string bytes, why;
    ASSERT_TRUE(os_read_whole(path, 70000, bytes, why)) << why;
    EXPECT_EQ(bytes, std::string(70000, 'k'));
    const struct {
        std::string path;
        uint64_t cap;
        std::string why;
    } refused[] = {
        {path, 69999, "it is larger than 69999 bytes"},
        {path, 0, "it is larger than 0 bytes"},
        {t.path(""), 1 << 20, std::strerror(EISDIR)},
        {t.path("none"), 1 << 20, std::strerror(ENOENT)},
    };
    for (const auto& r : refused) {
        bytes = "left";
        EXPECT_FALSE(os_read_whole(r.path, r.cap, bytes, why)) << r.path;
        EXPECT_EQ(why, r.why) << r.path;
        EXPECT_EQ(bytes, "");
    }
}

// Paths are joined and shown with the system's separator only.
TEST(OsFiles, JoinsAndShowsPathsWithTheSystemsSeparator) {
    const std::string s(1, os_separator);
#ifdef _WIN32
    EXPECT_EQ(os_separator, '\\');
    EXPECT_EQ(os_native_path("C:\\Users\\" + korean + "/Documents/Morvel"), "C:\\Users\\" + korean + "\\Documents\\Morvel");
#else
    EXPECT_EQ(os_separator, '/');
    EXPECT_EQ(os_native_path("/home/a\\b/Morvel"), "/home/a\\b/Morvel");  // a backslash is a letter here
#endif
    const struct {
        std::string folder, name, joined;
    } cases[] = {
        {"docs", "Morvel", "docs" + s + "Morvel"},
        {"docs" + s, "Morvel", "docs" + s + "Morvel"},
        {"docs/", "Morvel", "docs/Morvel"},
        {"", "terms.txt", "terms.txt"},
        {korean, korean_file, korean + s + korean_file},
    };
    for (const auto& c : cases) EXPECT_EQ(os_join(c.folder, c.name), c.joined) << c.folder;
}

#ifdef _WIN32
#include <windows.h>

#include "os/windows/text.h"

// A file another program holds open without sharing (a virus scanner, the shell reading a program's
// icon) is replaced once it lets go, whether it holds the new file or the old one; held throughout, the
// refusal says a program holds it (EBUSY, not a lack of rights) with Windows' own error number.
TEST(OsFiles, AReplacementWaitsForAHolderToLetGo) {
    morvel_test::temp_dir t;
    std::string why;
    ASSERT_TRUE(os_make_dirs(t.path(korean), why)) << why;
    const std::string to = os_join(t.path(korean), korean_file), from = to + ".new";
    auto hold = [](const std::string& path) {
        return CreateFileW(os_wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    };
    for (const bool hold_new : {true, false}) {
        SCOPED_TRACE(hold_new ? "the new file held" : "the old file held");
        ASSERT_TRUE(put(to, "old"));
        ASSERT_TRUE(put(from, "new"));
        HANDLE h = hold(hold_new ? from : to);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        int pauses = 0;
        EXPECT_EQ(os_replace_file(from, to, why, {50, [&] {
                                      if (++pauses == 3) CloseHandle(h);
                                  }}),
                  0)
            << why;
        EXPECT_EQ(pauses, 3);
        EXPECT_EQ(contents(to), "new");

        ASSERT_TRUE(put(from, "newer"));
        h = hold(hold_new ? from : to);
        pauses = 0;
        EXPECT_EQ(os_replace_file(from, to, why, {4, [&] { ++pauses; }}), EBUSY);
        CloseHandle(h);
        EXPECT_EQ(pauses, 3);
        EXPECT_EQ(why, "another program holds it open (Windows error 32)");
        EXPECT_EQ(contents(to), "new");
        EXPECT_EQ(contents(from), "newer");
        ASSERT_TRUE(os_remove_file(from));
    }
}

// Errors are named by what they are, with Windows' number: a path too long is not an input/output error.
TEST(OsFiles, WindowsErrorsKeepTheirNames) {
    const struct {
        unsigned long code;
        int err;
    } cases[] = {
        {ERROR_FILENAME_EXCED_RANGE, ENAMETOOLONG}, {ERROR_SHARING_VIOLATION, EACCES}, {ERROR_LOCK_VIOLATION, EACCES},
        {ERROR_FILE_EXISTS, EEXIST},                {ERROR_ALREADY_EXISTS, EEXIST},    {ERROR_DIRECTORY, ENOTDIR},
        {ERROR_PATH_NOT_FOUND, ENOENT},             {ERROR_HANDLE_DISK_FULL, ENOSPC},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(os_errno_of(c.code), c.err) << c.code;
        const std::string why = os_windows_reason(c.code);
        EXPECT_TRUE(why.ends_with("(Windows error " + std::to_string(c.code) + ")")) << why;
        EXPECT_GT(why.size(), std::string("(Windows error 206)").size()) << "the system's words are missing: " << why;
    }
}

// Every program carries the manifest that takes paths past 260 characters and UTF-8 names.
TEST(OsFiles, TheProgramDeclaresLongPaths) {
    const HRSRC r = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(r, nullptr);
    const HGLOBAL g = LoadResource(nullptr, r);
    ASSERT_NE(g, nullptr);
    const std::string manifest(static_cast<const char*>(LockResource(g)), SizeofResource(nullptr, r));
    EXPECT_NE(manifest.find(">true</longPathAware>"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(">UTF-8</activeCodePage>"), std::string::npos);
}
#endif
