// Transcript writer in a scratch folder, with a clock the test moves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

#include <cerrno>
#include <cstring>

#include "support/read_file.h"
#include "support/temp_dir.h"
#include "web/transcript.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using morvel_test::read_file;

// A steady clock and a local time that move together.
struct fake_clock {
    std::chrono::steady_clock::time_point steady{std::chrono::hours(1000)};
    std::tm local{};
    fake_clock() {
        local.tm_year = 2025 - 1900;
        local.tm_mon = 2;
        local.tm_mday = 1;
        local.tm_hour = 14;
        local.tm_min = 5;
        local.tm_sec = 7;
        local.tm_isdst = -1;
    }
    void advance(std::chrono::seconds s) {
        steady += s;
        local.tm_sec += int(s.count());
        std::tm copy = local;
        copy.tm_isdst = 0;
        // Normalise through UTC arithmetic, so the machine's time zone plays no part.
#ifdef _WIN32
        std::time_t t = _mkgmtime(&copy);
        gmtime_s(&local, &t);
#else
        std::time_t t = timegm(&copy);
        gmtime_r(&t, &local);
#endif
    }
    void attach(transcript_file& w) {
        w.steady_now = [this] { return steady; };
        w.local_now = [this] { return local; };
    }
};

#ifndef _WIN32
// While it lives, files may not grow past `bytes` (ulimit -f), and a write that would fails with EFBIG
// as on a full disk (SIGXFSZ ignored, as the program ignores it).
struct file_size_limit {
    struct sigaction before {};
    rlimit old{};
    bool on = false;
    explicit file_size_limit(size_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        rlimit tight{};
        on = sigaction(SIGXFSZ, &ignore, &before) == 0 && getrlimit(RLIMIT_FSIZE, &old) == 0;
        tight = old;
        tight.rlim_cur = rlim_t(bytes);
        on = on && setrlimit(RLIMIT_FSIZE, &tight) == 0;
        EXPECT_TRUE(on);
    }
    void lift() {
        if (!on) return;
        on = false;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &old), 0);
        sigaction(SIGXFSZ, &before, nullptr);
    }
    ~file_size_limit() { lift(); }
};
#endif

// The folder's name holds Korean letters, as a Korean user's Documents folder does.
struct TranscriptTest : ::testing::Test {
    morvel_test::temp_dir tmp{"morvel-tr \xeb\xac\xb8\xec\x84\x9c"};  // 문서
    const fs::path& dir = tmp.dir;
    fake_clock clock;
    std::string folder() const { return tmp.text(); }
    std::string path(const std::string& name) const { return tmp.path(name); }
    static std::string text(const fs::path& p) { return morvel_test::temp_dir::text(p); }
};

const std::string bom = "\xEF\xBB\xBF";
const std::string hello_ko = "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94";

}  // namespace

TEST_F(TranscriptTest, FirstEntryMakesDatedFile) {
    transcript_file w;
    w.folder = folder();
    clock.attach(w);
    EXPECT_EQ(w.add("Hello", hello_ko), "transcript: " + path("2025-03-01 14.05.txt"));
    EXPECT_EQ(w.file_path, path("2025-03-01 14.05.txt"));
    clock.advance(3s);
    EXPECT_EQ(w.add("Two\nlines", "x"), "");
    EXPECT_EQ(read_file(dir / "2025-03-01 14.05.txt"),
              bom + "14:05:07\r\nHello\r\n" + hello_ko + "\r\n\r\n14:05:10\r\nTwo\nlines\r\nx\r\n\r\n");
}

TEST_F(TranscriptTest, EmptyFolderWritesNothing) {
    transcript_file w;
    clock.attach(w);
    EXPECT_EQ(w.add("a", "b"), "");
    EXPECT_TRUE(w.file_path.empty());
}

// Later program starts in the same minute number their files; existing files are never touched,
// also past " 99".
TEST_F(TranscriptTest, SameMinuteNeverOverwrites) {
    for (const std::string expected : {"2025-03-01 14.05.txt", "2025-03-01 14.05 2.txt", "2025-03-01 14.05 3.txt"}) {
        transcript_file w;
        w.folder = folder();
        clock.attach(w);
        EXPECT_EQ(w.add("a", "b"), "transcript: " + path(expected));
    }
    for (int i = 4; i <= 99; ++i) std::ofstream(dir / ("2025-03-01 14.05 " + std::to_string(i) + ".txt")) << "keep";
    for (const std::string expected : {"2025-03-01 14.05 100.txt", "2025-03-01 14.05 101.txt"}) {
        transcript_file w;
        w.folder = folder();
        clock.attach(w);
        EXPECT_EQ(w.add("a", "b"), "transcript: " + path(expected));
    }
    EXPECT_EQ(read_file(dir / "2025-03-01 14.05 99.txt"), "keep");
    EXPECT_EQ(read_file(dir / "2025-03-01 14.05.txt"), bom + "14:05:07\r\na\r\nb\r\n\r\n");
}

TEST_F(TranscriptTest, NinetyMinutePauseStartsNewFile) {
    transcript_file w;
    w.folder = folder();
    clock.attach(w);
    EXPECT_NE(w.add("one", "1"), "");
    clock.advance(89min);
    EXPECT_EQ(w.add("two", "2"), "");
    clock.advance(91min);
    EXPECT_EQ(w.add("three", "3"), "transcript: " + path("2025-03-01 17.05.txt"));
    EXPECT_EQ(read_file(dir / "2025-03-01 14.05.txt"),
              bom + "14:05:07\r\none\r\n1\r\n\r\n15:34:07\r\ntwo\r\n2\r\n\r\n");
    EXPECT_EQ(read_file(dir / "2025-03-01 17.05.txt"), bom + "17:05:07\r\nthree\r\n3\r\n\r\n");
}

TEST_F(TranscriptTest, UnwritableFolderReportedOnce) {
    // A plain file where the folder should be: no file can be made in it, whoever runs the test.
    const fs::path not_dir = dir / "not-a-folder";
    std::ofstream(not_dir) << "x";
    transcript_file w;
    w.folder = text(not_dir);
    clock.attach(w);
    const std::string failure = "can't write a transcript in " + text(not_dir) + ": ";
    const std::string first = w.add("a", "b");
    EXPECT_EQ(first, failure + w.error());
#ifdef _WIN32
    EXPECT_NE(w.error().find("(Windows error 267)"), std::string::npos) << w.error();
#else
    EXPECT_EQ(w.error(), std::strerror(ENOTDIR));
#endif
    EXPECT_EQ(w.add("c", "d"), "");
    // Once it works again it says so, the entries of the failed tries are written first, and a later
    // failure is reported anew.
    fs::remove(not_dir);
    fs::create_directories(not_dir);
    EXPECT_EQ(w.add("e", "f"), "transcript: " + text(not_dir / "2025-03-01 14.05.txt"));
    EXPECT_EQ(w.error(), "");
    EXPECT_EQ(read_file(not_dir / "2025-03-01 14.05.txt"),
              bom + "14:05:07\r\na\r\nb\r\n\r\n14:05:07\r\nc\r\nd\r\n\r\n14:05:07\r\ne\r\nf\r\n\r\n");
    // (Windows keeps a folder with an open file in it: the next failure comes from another such file.)
    const fs::path other = dir / "not-a-folder either";
    std::ofstream(other) << "x";
    w.folder = text(other);
    clock.advance(91min);
    const std::string again = w.add("a", "b");
    EXPECT_EQ(again, "can't write a transcript in " + text(other) + ": " + w.error());
    EXPECT_EQ(w.add("a", "b"), "");
}

// Missing folders are made, Korean names and all; the path reported is shown with the system's
// separator throughout, however the folder was given.
TEST_F(TranscriptTest, AMissingFolderIsMade) {
    const std::string meeting = "\xed\x9a\x8c\xec\x9d\x98";  // 회의
    const fs::path made = dir / "new" / morvel_test::temp_dir::utf8_path(meeting);
    transcript_file w;
    w.folder = folder() + "/new/" + meeting;
    clock.attach(w);
    EXPECT_EQ(w.add("a", hello_ko), "transcript: " + text(made / "2025-03-01 14.05.txt"));
    EXPECT_EQ(read_file(made / "2025-03-01 14.05.txt"), bom + "14:05:07\r\na\r\n" + hello_ko + "\r\n\r\n");
}

#ifndef _WIN32  // a full disk is played with a file-size limit (POSIX)
// A disk that fills up: the failure is reported once with the system's reason, nothing is lost, and
// writing goes on by itself once there is room again.
TEST_F(TranscriptTest, AFullDiskLosesNothing) {
    transcript_file w;
    w.folder = folder();
    clock.attach(w);
    ASSERT_EQ(w.add("one", "1"), "transcript: " + path("2025-03-01 14.05.txt"));
    const size_t first = fs::file_size(path("2025-03-01 14.05.txt"));

    // The file may not grow: writes fail as on a full disk.
    file_size_limit limit(first);
    const std::string why = std::strerror(EFBIG);
    const std::string first_failure = w.add("two", "2");
    const std::string second_failure = w.add("three", "3");
    const std::string reason = w.error();
    limit.lift();

    EXPECT_EQ(first_failure, "can't write a transcript in " + folder() + ": " + why);
    EXPECT_EQ(second_failure, "");
    EXPECT_EQ(reason, why);
    EXPECT_EQ(w.add("four", "4"), "");
    EXPECT_EQ(w.error(), "");
    EXPECT_EQ(read_file(path("2025-03-01 14.05.txt")),
              bom +
                  "14:05:07\r\none\r\n1\r\n\r\n14:05:07\r\ntwo\r\n2\r\n\r\n14:05:07\r\nthree\r\n3\r\n\r\n"
                  "14:05:07\r\nfour\r\n4\r\n\r\n");
}

// A file-size limit that cuts a write in the middle of an entry: what got in is cut off again, so the
// file always ends with a whole entry; the entry comes whole once writing works again. Entries waiting
// past the cap are let go whole, the oldest first.
TEST_F(TranscriptTest, AnEntryIsWrittenWholeOrNotAtAll) {
    transcript_file w;
    w.folder = folder();
    clock.attach(w);
    ASSERT_EQ(w.add("one", "1"), "transcript: " + path("2025-03-01 14.05.txt"));
    const std::string file = path("2025-03-01 14.05.txt");
    const std::string one = bom + "14:05:07\r\none\r\n1\r\n\r\n";
    ASSERT_EQ(read_file(file), one);

    file_size_limit limit(one.size() + 12);  // room for half of the next entry
    const std::string failure = w.add("two words", "2");
    const std::string after_failure = read_file(file);
    // Three entries of 400 KB wait: more than the 1 MiB kept, so the oldest of them goes, whole.
    const std::string big_a(400000, 'a'), big_b(400000, 'b'), big_c(400000, 'c');
    w.add(big_a, "A");
    w.add(big_b, "B");
    w.add(big_c, "C");
    const std::string after_more = read_file(file);
    limit.lift();

    EXPECT_EQ(failure, "can't write a transcript in " + folder() + ": " + std::strerror(EFBIG));
    EXPECT_EQ(after_failure, one);
    EXPECT_EQ(after_more, one);
    EXPECT_EQ(w.add("three", "3"), "");
    auto entry = [](const std::string& heard, const std::string& said) {
        return "14:05:07\r\n" + heard + "\r\n" + said + "\r\n\r\n";
    };
    EXPECT_EQ(read_file(file), one + entry(big_b, "B") + entry(big_c, "C") + entry("three", "3"));
}

// A new file that cannot take a byte yet: its byte-order mark is never among the entries let go past the
// cap, so the file starts with it once writing works.
TEST_F(TranscriptTest, ANewFileKeepsItsMarkWhileEntriesWait) {
    transcript_file w;
    w.folder = folder();
    clock.attach(w);
    file_size_limit limit(0);
    const std::string opened = w.add("x", "1");
    const std::string big(700000, 'b');
    w.add(big, "B");
    w.add(big, "C");
    limit.lift();
    EXPECT_EQ(opened, "transcript: " + path("2025-03-01 14.05.txt") + "\ncan't write a transcript in " + folder() +
                          ": " + std::strerror(EFBIG));
    EXPECT_EQ(w.add("y", "2"), "");
    EXPECT_EQ(read_file(path("2025-03-01 14.05.txt")),
              bom + "14:05:07\r\n" + big + "\r\nC\r\n\r\n14:05:07\r\ny\r\n2\r\n\r\n");
}
#endif
