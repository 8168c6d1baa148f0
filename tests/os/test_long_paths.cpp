// Paths past Windows' old limit of 260 characters, which Windows refuses unless its long-path setting is
// on (it is off by default): a user's transcripts or model folder that deep works through every file call
// of the platform layer, with Korean letters in every folder name. Wine takes long paths either way, so on
// Windows the conversion itself is checked too: a long absolute path reaches the system in the long form
// (\\?\), made whole first, and every other text stays as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "os/files.h"
#include "os/paths.h"
#include "support/temp_dir.h"
#ifdef _WIN32
#include "os/windows/text.h"
#endif

namespace {

const std::string folder_name = "\xeb\xaa\xa8\xeb\xa5\xb4\xeb\xb2\xa8 \xed\x86\xb5\xec\x97\xad \xea\xb8\xb0\xeb\xa1\x9d "
                                "\xed\x8f\xb4\xeb\x8d\x94";  // 모르벨 통역 기록 폴더
const std::string file_name = "\xea\xb8\xb0\xeb\xa1\x9d.txt";          // 기록.txt
const std::string new_name = "\xec\x83\x88 \xec\x9d\xb4\xeb\xa6\x84.txt";  // 새 이름.txt

// Characters as Windows counts them (UTF-16 units; every letter here is one).
size_t units(const std::string& s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// A folder under t, deep enough that its files' paths are well past 260 characters.
std::string deep_folder(const morvel_test::temp_dir& t) {
    std::string p = t.text();
    while (units(p) < 300) p = os_join(p, folder_name);
    return p;
}

TEST(LongPaths, EveryFileCallWorksInADeepKoreanFolder) {
    const morvel_test::temp_dir t("morvel-long");
    const std::string deep = deep_folder(t), file = os_join(deep, file_name), moved = os_join(deep, new_name);
    ASSERT_GT(units(file), 300u);
    std::string why;
    ASSERT_TRUE(os_make_dirs(deep, why)) << why;
    EXPECT_EQ(os_entry_of(deep).kind, os_entry::folder);

    // Write, read, size.
    int err = 0;
    const std::string text = "\xed\x95\x9c\xea\xb5\xad\xec\x96\xb4 \xec\xa4\x84\n";  // 한국어 줄
    std::FILE* f = os_create_new(file, err, why);
    ASSERT_NE(f, nullptr) << why;
    EXPECT_EQ(std::fwrite(text.data(), 1, text.size(), f), text.size());
    EXPECT_EQ(std::fclose(f), 0);
    std::string read;
    ASSERT_TRUE(os_read_whole(file, 1000, read, why)) << why;
    EXPECT_EQ(read, text);
    uint64_t size = 0;
    EXPECT_TRUE(os_file_size(file, size));
    EXPECT_EQ(size, text.size());
    os_file_stamp stamp;
    EXPECT_TRUE(os_stamp_of(file, stamp));
    EXPECT_EQ(stamp.size, int64_t(text.size()));

    // Appended to through the C library, read at a position.
    f = os_fopen(file, "ab");
    ASSERT_NE(f, nullptr);
    EXPECT_GE(std::fputs("more", f), 0);
    std::fclose(f);
    {
        os_read_file r;  // closed before the file goes: Windows removes a file only once nothing holds it
        ASSERT_EQ(r.open(file), 0);
        char tail[4];
        ASSERT_EQ(r.read_at(text.size(), tail, 4), 0);
        EXPECT_EQ(std::string(tail, 4), "more");
    }

    // The same file named with / separators and . and .. parts.
    ASSERT_TRUE(os_make_dirs(os_join(deep, "x"), why)) << why;
    EXPECT_TRUE(os_file_size(deep + "/./x/../" + file_name, size));
    EXPECT_EQ(size, text.size() + 4);

    // Renamed, listed, seen by the standard library's own calls, removed.
    ASSERT_EQ(os_replace_file(file, moved, why), 0) << why;
    EXPECT_EQ(os_entry_of(file).kind, os_entry::none);
    std::vector<std::string> names = os_folder_names(deep);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"x", new_name}));
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(os_path(moved), ec), text.size() + 4) << ec.message();
    EXPECT_TRUE(os_remove_file(moved));
    EXPECT_EQ(os_entry_of(moved).kind, os_entry::none);
    EXPECT_TRUE(os_folder_names(deep) == std::vector<std::string>{"x"});
}

#ifdef _WIN32
// The conversion on its own: the long form for a long absolute path, every other text as it was.
TEST(LongPaths, LongAbsolutePathsReachWindowsInTheLongForm) {
    // The deep path as UTF-8 and as UTF-16, built side by side from short parts (which convert plainly).
    std::string deep = "C:\\Users";
    std::wstring wide = L"C:\\Users";
    while (units(deep) < 300) {
        deep += "\\" + folder_name;
        wide += L"\\" + os_wide(folder_name);
    }
    const std::wstring long_form = L"\\\\?\\" + wide;
    std::string slashes = deep;
    for (char& c : slashes)
        if (c == '\\') c = '/';
    const std::string share = "\\\\server\\share" + deep.substr(2);
    const std::string message = deep + "\ncould not be written";
    struct row {
        const char* what;
        std::string text;
        std::wstring want;
    } rows[] = {
        {"long, as it is", deep, long_form},
        {"long, with / separators", slashes, long_form},
        {"long, with . and .. parts", deep + "\\.\\x\\..\\" + file_name, long_form + L"\\" + os_wide(file_name)},
        {"long, with doubled and trailing separators", "C:\\Users\\\\" + deep.substr(9) + "\\", long_form},
        {"a share's", share, L"\\\\?\\UNC\\server\\share" + long_form.substr(6)},
        {"in the long form already", "\\\\?\\" + deep, long_form},
        {"short", "C:\\Users\\" + folder_name + "/" + file_name,
         L"C:\\Users\\" + os_wide(folder_name) + L"/" + os_wide(file_name)},
        {"relative", deep.substr(3), wide.substr(3)},
        {"a message that starts with a path", message, wide + L"\ncould not be written"},
        {"a name", "Local\\MorvelRunning", L"Local\\MorvelRunning"},
    };
    for (const row& r : rows) EXPECT_TRUE(os_wide(r.text) == r.want) << r.what;
}

// A relative path given by the user (--transcripts, --model) is long once the current folder is put before
// it: a file call gets the long form of the whole path then, and the path as it was while it is short.
TEST(LongPaths, LongRelativePathsReachWindowsInTheLongForm) {
    const morvel_test::temp_dir t("morvel-long");
    std::error_code ec;
    // The current folder goes back before the temporary one is removed (Windows keeps a current folder).
    struct back_again {
        std::filesystem::path to = std::filesystem::current_path();
        ~back_again() {
            std::error_code ec;
            std::filesystem::current_path(to, ec);
        }
    } back;
    std::filesystem::current_path(os_path(t.text()), ec);
    ASSERT_FALSE(ec) << ec.message();
    const std::wstring here = std::filesystem::current_path().wstring();
    std::string rel = folder_name;
    std::wstring wide = os_wide(folder_name);
    while (here.size() + 1 + wide.size() < 300) {
        rel += "\\" + folder_name;
        wide += L"\\" + os_wide(folder_name);
    }
    const std::wstring long_form = L"\\\\?\\" + here + L"\\" + wide;
    std::string slashes = rel;
    for (char& c : slashes)
        if (c == '\\') c = '/';
    const std::string drive = std::string(1, char(here[0])) + ":" + rel;
    struct row {
        const char* what;
        std::string text;
        std::wstring want;
    } rows[] = {
        {"long, as it is", rel, long_form},
        {"long, from .\\", ".\\" + rel, long_form},
        {"long, with / separators", slashes, long_form},
        {"long, with a .. part", "x\\..\\" + rel, long_form},
        {"long, from the drive's current folder", drive, long_form},
        {"short", folder_name + "\\" + file_name, os_wide(folder_name) + L"\\" + os_wide(file_name)},
        {"absolute and short", "C:\\" + folder_name, L"C:\\" + os_wide(folder_name)},
    };
    for (const row& r : rows) EXPECT_TRUE(os_wide_path(r.text) == r.want) << r.what;

    // And the calls take it: a folder made, a file written and read back through the relative path.
    std::string why;
    EXPECT_TRUE(os_make_dirs(rel, why)) << why;
    int err = 0;
    std::FILE* f = os_create_new(rel + "\\" + file_name, err, why);
    EXPECT_NE(f, nullptr) << why;
    if (f) {
        EXPECT_GE(std::fputs("kept", f), 0);
        std::fclose(f);
    }
    std::string read;
    EXPECT_TRUE(os_read_whole(os_join(t.text(), rel) + "\\" + file_name, 100, read, why)) << why;
    EXPECT_EQ(read, "kept");
}
#endif

}  // namespace
