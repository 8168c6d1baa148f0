// The file layer: reading at positions (short files, folders), truncating a file being written, what a path names with
// and without following links, private folders (made, mended, refused when a link), program marks and the lock file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "os/files.h"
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
    EXPECT_EQ(device.open("/dev/zero"), os_not_a_file);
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

TEST(OsFiles, ProgramMarksAndTheLockFile) {
    morvel_test::temp_dir t;
    const fs::path prog = t.dir / "prog";
    write(prog, "#!/bin/sh\n");
    ASSERT_TRUE(os_make_runnable(prog.string(), false));
    EXPECT_EQ(fs::status(prog).permissions() & fs::perms::all, fs::perms(0755));
    ASSERT_TRUE(os_make_runnable(prog.string(), true));
    EXPECT_EQ(fs::status(prog).permissions() & fs::perms::all, fs::perms::owner_all);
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
