// Update lists, checked downloads and program folder records. Lists are signed with a key pair made by
// the test; downloads run against an HTTPS server on 127.0.0.1 that the test starts, with a certificate
// authority it makes (the program finds both through its test settings): resume after a cut, damaged
// pieces and files refused, a missing file, a server that stalls, the free-space rule and the speed
// cap through their seams.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/update.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace {

using namespace update_test;

morvel_test::temp_dir& dir() {
    static morvel_test::temp_dir d{"update"};
    return d;
}

const std::string A = std::string(64, 'a'), B = std::string(64, 'b');

// The free-space seam of a disk with 100 GiB free.
bool plenty_of_space(const std::string&, int64_t& bytes) {
    bytes = int64_t(100) << 30;
    return true;
}

TEST(UpdateLists, Table) {
    Signer& s = signer();
    const std::string first = "morvel-update 1\nversion 1.2.3\nfile morvel " + A +
                              " 100 /download/update/morvel-1.2.3\n" + "file orsek.gguf " + B + " 67108865 - " + A +
                              " " + B + "\n";
    struct Case {
        const char* name;
        std::string text;
        int kind;
        std::string error;  // empty: accepted
    };
    Signer other;
    std::string crlf = "morvel-update 1\r\nversion 7\r\n\r\nfile morvel " + A + " 5 /download/update/\r\n";
    std::string twice = "morvel-update 2\nversion 3\nsig " + A + A + "\n";
    const std::vector<Case> cases = {
        {"good", s.signed_list(first), 1, ""},
        {"CRLF signed as it stands", s.signed_list(crlf), 1, ""},
        {"another key", other.signed_list(first), 1, "the signature does not match"},
        {"a changed byte",
         [&] {
             std::string t = s.signed_list(first);
             t[20] = '4';
             return t;
         }(),
         1, "the signature does not match"},
        {"a line after the signature", s.signed_list(first) + "x\n", 1, "the signature does not match"},
        {"capitals in the signature",
         [&] {
             std::string t = s.signed_list(first);
             for (size_t i = t.find("sig ") + 4; i < t.size(); ++i) t[i] = char(std::toupper(t[i]));
             return t;
         }(),
         1, "the signature does not match"},
        {"no signature", first, 1, "no signature"},
        {"short", "sig", 1, "no signature"},
        {"the other header", s.signed_list(first), 2, "not an update list"},
        {"no version", s.signed_list("morvel-update 1\n\n\n"), 1, "no version"},
        {"a 41-character version", s.signed_list("morvel-update 1\nversion " + std::string(41, 'v') + "\n"), 1,
         "unknown line: version " + std::string(41, 'v').substr(0, 52)},
        {"a second-list file in the first",
         s.signed_list("morvel-update 1\nversion 1\nfile gemma.gguf " + A + " 5 /download/update/g\n"), 1,
         "unknown line: file gemma.gguf " + A.substr(0, 44)},
        {"the same in the second",
         s.signed_list("morvel-update 2\nversion 1\nfile gemma.gguf " + A + " 5 /download/update/g\n"), 2, ""},
        {"unknown words skipped in the second",
         s.signed_list("morvel-update 2\nversion 1\nmirror somewhere\nfile new.bin x\n"), 2, ""},
        {"a malformed line about a known file",
         s.signed_list("morvel-update 2\nversion 1\nfile whisper.bin " + B + "\n"), 2,
         "unknown line: file whisper.bin " + B.substr(0, 43)},
        {"capitals in a file's SHA-256",
         s.signed_list("morvel-update 1\nversion 1\nfile morvel " + std::string(64, 'A') + " 5 /download/update/m\n"),
         1, "unknown line: file morvel " + std::string(64, 'A').substr(0, 48)},
        {"two dots in a path",
         s.signed_list("morvel-update 1\nversion 1\nfile morvel " + A + " 5 /download/update/a..b\n"), 1,
         "unknown line: file morvel " + A.substr(0, 48)},
        {"a path of 201",
         s.signed_list("morvel-update 1\nversion 1\nfile morvel " + A + " 5 /download/update/" + std::string(184, 'x') +
                       "\n"),
         1, "unknown line: file morvel " + A.substr(0, 48)},
        {"size 0", s.signed_list("morvel-update 1\nversion 1\nfile morvel " + A + " 0 /download/update/m\n"), 1,
         "bad size"},
        // Sizes past 2^50 would overflow the free-space sum (and atoll) and are no real file.
        {"a size of 2^50",
         s.signed_list("morvel-update 1\nversion 1\nfile morvel " + A + " 1125899906842624 /download/update/m\n"), 1,
         ""},
        {"a size of 2^50 + 1",
         s.signed_list("morvel-update 1\nversion 1\nfile morvel " + A + " 1125899906842625 /download/update/m\n"), 1,
         "bad size"},
        {"a size past what 64 bits hold",
         s.signed_list("morvel-update 1\nversion 1\nfile morvel " + A +
                       " 99999999999999999999999 /download/update/m\n"),
         1, "bad size"},
        {"a size of 2^63 - 1",
         s.signed_list("morvel-update 1\nversion 1\nfile morvel " + A + " 9223372036854775807 /download/update/m\n"), 1,
         "bad size"},
        {"a bad piece",
         s.signed_list("morvel-update 1\nversion 1\nfile morvel " + A + " 5 - " + std::string(64, 'B') + "\n"), 1,
         "bad piece"},
        {"one piece too many",
         s.signed_list("morvel-update 1\nversion 1\nfile morvel " + A + " 67108864 - " + A + " " + B + "\n"), 1,
         "wrong number of pieces"},
        {"the last sig line is the signature", s.signed_list(twice.substr(0, twice.size())), 2, ""},
    };
    for (const Case& c : cases) {
        list l;
        std::string error;
        const bool ok = parse_list(c.text, l, error, c.kind);
        EXPECT_EQ(ok, c.error.empty()) << c.name << ": " << error;
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << c.name;
        }
    }
    list l;
    std::string error;
    ASSERT_TRUE(parse_list(s.signed_list(first), l, error, 1));
    EXPECT_EQ(l.version, "1.2.3");
    ASSERT_EQ(l.files.size(), 2u);
    EXPECT_EQ(l.files[0].path, "/download/update/morvel-1.2.3");
    EXPECT_EQ(l.files[1].path, "-");
    EXPECT_EQ(l.files[1].pieces, (std::vector<std::string>{A, B}));  // 2^26 + 1 bytes: two pieces
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(unhex("", bytes));
    EXPECT_FALSE(unhex("abc", bytes));
    EXPECT_FALSE(unhex("AB", bytes));
    EXPECT_EQ(sha_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(UpdateFetch, Downloads) {
    Server server(dir().path("ca.pem"));
    morvel_fetch_hooks& hooks = morvel_fetch_seams();
    const morvel_fetch_hooks saved = hooks;
    hooks.free_bytes = plenty_of_space;
    const std::string body = bytes_of(300000, 1);
    const entry whole{"orsek.gguf", sha_of(body), "/download/update/orsek-1.gguf", int64_t(body.size()), {}};
    const std::string target = dir().path("orsek.gguf"), part = target + ".part";
    std::atomic<bool> stop{false};
    auto never = [] { return false; };
    std::string error;

    // Cut off after 100 KB: the partial file keeps what came; the next fetch asks for the rest.
    Route cut{body};
    cut.cut_after = 100000;
    server.route(whole.path, cut);
    EXPECT_FALSE(fetch_to(whole, target, never, stop, error));
    EXPECT_NE(error.find("download cut off ("), std::string::npos) << error;
    const int64_t kept = file_size(part);
    EXPECT_GT(kept, 0);
    EXPECT_LE(kept, 100000);
    EXPECT_EQ(slurp(partial_tag(target)), whole.sha);  // the partial file is this file's
    server.route(whole.path, Route{body});
    std::vector<int64_t> reports;
    error.clear();
    ASSERT_TRUE(fetch_to(whole, target, never, stop, error, [&](int64_t n) { reports.push_back(n); })) << error;
    EXPECT_EQ(slurp(target), body);
    EXPECT_EQ(file_size(part), -1);
    EXPECT_EQ(server.seen.back(), whole.path + " " + std::to_string(kept));
    EXPECT_EQ(reports.front(), kept);
    EXPECT_EQ(reports.back(), int64_t(body.size()));

    // In place and right: no request. In place at the size but wrong: fetched again.
    const size_t asked = server.seen.size();
    EXPECT_TRUE(fetch_to(whole, target, never, stop, error));
    EXPECT_EQ(server.seen.size(), asked);
    put(target, bytes_of(body.size(), 9));
    EXPECT_TRUE(fetch_to(whole, target, never, stop, error));
    EXPECT_EQ(slurp(target), body);

    // A partial file holding every byte: renamed without a request; holding wrong bytes: fetched anew.
    const std::string tag = partial_tag(target);
    std::filesystem::remove(target);
    put(part, body);
    put(tag, whole.sha);
    const size_t before = server.seen.size();
    EXPECT_TRUE(fetch_to(whole, target, never, stop, error));
    EXPECT_EQ(server.seen.size(), before);
    EXPECT_FALSE(std::filesystem::exists(tag));
    std::filesystem::remove(target);
    put(part, bytes_of(body.size(), 5));
    put(tag, whole.sha);
    EXPECT_TRUE(fetch_to(whole, target, never, stop, error)) << error;
    EXPECT_EQ(slurp(target), body);

    // A server that sends the whole file to a range: the partial file starts again, and it works.
    std::filesystem::remove(target);
    put(part, body.substr(0, 5000));
    put(tag, whole.sha);
    Route whole_only{body};
    whole_only.ignore_range = true;
    server.route(whole.path, whole_only);
    EXPECT_TRUE(fetch_to(whole, target, never, stop, error)) << error;
    EXPECT_EQ(slurp(target), body);
    EXPECT_EQ(server.seen.back(), whole.path + " 5000");

    // A partial file left by another version of the file (its tag names another SHA-256), or with no
    // tag at all, is not resumed: the file is asked for from its start.
    server.route(whole.path, Route{body});
    for (const std::string& other : {A, std::string()}) {
        std::filesystem::remove(target);
        put(part, bytes_of(5000, 6));
        std::filesystem::remove(tag);
        if (!other.empty()) put(tag, other);
        error.clear();
        EXPECT_TRUE(fetch_to(whole, target, never, stop, error)) << error;
        EXPECT_EQ(server.seen.back(), whole.path + " -1");
        EXPECT_EQ(slurp(target), body);
    }

    struct Bad {
        const char* name;
        Route route;
        entry file;
        std::string error;
        bool part_left;
    };
    entry wrong_sha = whole;
    wrong_sha.sha = A;
    entry shorter = whole;
    shorter.size = 1000;
    entry piece{"orsek.gguf", sha_of(body), "-", int64_t(body.size()), {sha_of(body)}};
    entry bad_piece = piece;
    bad_piece.pieces = {B};
    Route stall{body};
    stall.stall = true;
    const std::vector<Bad> bad = {
        {"missing", Route{body, 404}, whole, "HTTP 404", false},
        {"wrong total hash", Route{body}, wrong_sha, "SHA-256 does not match", false},
        {"longer than listed", Route{body}, shorter, "longer than the list says", true},
        {"a damaged piece", Route{body}, bad_piece, "a piece's SHA-256 does not match", true},
        {"a server that stalls", stall, whole, "download cut off (28)", true},
    };
    hooks.receive_timeout_s = 2;
    for (const Bad& b : bad) {
        std::filesystem::remove(target);
        std::filesystem::remove(part);
        server.route(b.file.pieces.empty() ? b.file.path : "/p/" + b.file.pieces[0], b.route);
        error.clear();
        EXPECT_FALSE(fetch_to(b.file, target, never, stop, error)) << b.name;
        EXPECT_EQ(error, b.error) << b.name;
        EXPECT_EQ(file_size(target), -1) << b.name;
        if (b.name == std::string("a damaged piece")) {
            EXPECT_EQ(file_size(part), 0) << b.name;  // cut back to the piece
        }
    }
    hooks.receive_timeout_s = 60;
    // A file in one piece, fetched at "/p/" + its hash.
    std::filesystem::remove(part);
    server.route("/p/" + piece.pieces[0], Route{body});
    error.clear();
    EXPECT_TRUE(fetch_to(piece, target, never, stop, error)) << error;
    EXPECT_EQ(slurp(target), body);

    // Free space: with 1.5 GiB free and 600 MiB to fetch, refused; with 2 GiB, it goes on.
    entry big = whole;
    big.size = int64_t(600) << 20;
    std::filesystem::remove(target);
    hooks.free_bytes = [](const std::string&, int64_t& b) {
        b = int64_t(3) << 29;
        return true;
    };
    EXPECT_FALSE(fetch_to(big, target, never, stop, error));
    EXPECT_EQ(error, "not enough free disk space");
    hooks.free_bytes = [](const std::string&, int64_t& b) {
        b = int64_t(2) << 30;
        return true;
    };
    server.route(whole.path, Route{body, 404});
    error.clear();
    EXPECT_FALSE(fetch_to(big, target, never, stop, error));
    EXPECT_EQ(error, "HTTP 404");  // past the free-space rule

    // The speed cap, on a clock that stands still: the sleeps add up to the bytes at 1 MB/s.
    server.route(whole.path, Route{body});
    std::filesystem::remove(part);
    std::vector<int> sleeps;
    hooks.now_s = [] { return 100.0; };
    hooks.sleep_ms = [&](int ms) { sleeps.push_back(ms); };
    error.clear();
    EXPECT_TRUE(fetch_to(
        whole, target, [] { return true; }, stop, error))
        << error;
    ASSERT_FALSE(sleeps.empty());
    EXPECT_GT(sleeps.back(), 250);  // 300 KB at 1 MB/s is 300 ms since the start
    EXPECT_LE(sleeps.back(), 300);
    sleeps.clear();
    std::filesystem::remove(target);
    EXPECT_TRUE(fetch_to(whole, target, never, stop, error));
    EXPECT_TRUE(sleeps.empty());  // not busy: not slowed
    // Stopped: the partial file stays.
    std::filesystem::remove(target);
    stop = true;
    error.clear();
    EXPECT_FALSE(fetch_to(whole, target, never, stop, error));
    EXPECT_EQ(error, "stopped");
    stop = false;
    hooks = saved;
}

// A piece resumed in its middle and answered with the whole piece (status 200): the partial file goes
// back to the piece's start and the piece is taken whole, in the first piece and in a later one (whose
// earlier bytes are hashed again from the disk).
TEST(UpdateFetch, AResumedPieceAnsweredWhole) {
    Server server(dir().path("ca.pem"));
    morvel_fetch_hooks& hooks = morvel_fetch_seams();
    const morvel_fetch_hooks saved = hooks;
    hooks.free_bytes = plenty_of_space;
    const std::string target = dir().path("pieces.bin"), part = target + ".part";
    std::atomic<bool> stop{false};
    auto never = [] { return false; };
    struct Case {
        const char* name;
        size_t size, kept;
    };
    const size_t piece = size_t(update_piece_bytes);
    for (const Case& c :
         {Case{"inside the first piece", 9000, 5000}, Case{"inside the second piece", piece + 3000, piece + 1000}}) {
        SCOPED_TRACE(c.name);
        const std::string body = bytes_of(c.size, 8);
        entry e{"whisper.bin", sha_of(body), "-", int64_t(body.size()), {}};
        for (size_t at = 0; at < body.size(); at += piece) e.pieces.push_back(sha_of(body.substr(at, piece)));
        const size_t last = (c.size - 1) / piece * piece;
        Route whole_piece{body.substr(last)};
        whole_piece.ignore_range = true;
        server.route("/p/" + e.pieces.back(), whole_piece);
        std::filesystem::remove(target);
        put(part, body.substr(0, c.kept));
        put(partial_tag(target), e.sha);
        std::vector<int64_t> reports;
        std::string error;
        ASSERT_TRUE(fetch_to(e, target, never, stop, error, [&](int64_t n) { reports.push_back(n); })) << error;
        EXPECT_EQ(server.seen.back(), "/p/" + e.pieces.back() + " " + std::to_string(c.kept - last));
        EXPECT_EQ(file_size(target), int64_t(c.size));
        EXPECT_TRUE(slurp(target) == body);
        // Reported: what was kept, back to the piece's start, then up to the whole file.
        ASSERT_GE(reports.size(), 3u);
        EXPECT_EQ(reports[0], int64_t(c.kept));
        EXPECT_EQ(reports[1], int64_t(last));
        EXPECT_EQ(reports.back(), int64_t(c.size));
    }
    hooks = saved;
}

TEST(UpdateFetch, Lists) {
    Server server(dir().path("ca.pem"));
    Signer& s = signer();
    std::string error;
    morvel_install_trouble trouble = 0;
    list a, b;
    // Nothing served yet: an HTTP status is not a connection trouble.
    EXPECT_FALSE(get_lists(a, b, error, trouble));
    EXPECT_EQ(error, "can't read the update lists: HTTP 404");
    EXPECT_EQ(trouble, 3);
    server.route("/pc/latest.txt", Route{s.signed_list("morvel-update 1\nversion 4\n")});
    server.route("/pc/latest2.txt", Route{s.signed_list("morvel-update 2\nversion 5\n")});
    EXPECT_FALSE(get_lists(a, b, error, trouble));
    EXPECT_EQ(error, "the two update lists are for 4 and 5");
    server.route("/pc/latest2.txt", Route{s.signed_list("morvel-update 1\nversion 4\n")});
    EXPECT_FALSE(get_lists(a, b, error, trouble));
    EXPECT_EQ(error, "second update list refused: not an update list");
    server.route("/pc/latest2.txt", Route{s.signed_list("morvel-update 2\nversion 4\n")});
    EXPECT_TRUE(get_lists(a, b, error, trouble)) << error;
    EXPECT_EQ(trouble, 0);
    // A list of 65,536 bytes is too long.
    server.route("/pc/latest.txt", Route{std::string(65536, 'x')});
    EXPECT_FALSE(get_lists(a, b, error, trouble));
    EXPECT_EQ(error, "can't read the update lists: stopped");
    // No server at all: a connection trouble.
    setenv("MORVEL_UPDATE_TEST_HOST", "127.0.0.1:1", 1);
    EXPECT_FALSE(get_lists(a, b, error, trouble));
    EXPECT_EQ(trouble, 1);
    EXPECT_EQ(error.rfind("can't read the update lists: no answer (", 0), 0u) << error;
    // A server whose certificate no authority we trust signed: refused, whatever it serves.
    setenv("MORVEL_UPDATE_TEST_HOST", ("127.0.0.1:" + std::to_string(server.port)).c_str(), 1);
    unsetenv("MORVEL_UPDATE_TEST_CA");
    EXPECT_FALSE(get_lists(a, b, error, trouble));
    EXPECT_EQ(error.rfind("can't read the update lists: no answer (", 0), 0u) << error;
}

TEST(UpdateRecords, BundleAndInstall) {
    const std::string folder = dir().path("program");
    std::filesystem::create_directories(folder);
    put(folder + "/bundle.txt", "version 1.0\r\nversion " + std::string(45, 'v') + "\nwithout orsek\nfile morvel " + A +
                                    " 10\nfile orsek.gguf " + B + " 20\nfile gemma.gguf\nfile orsek.gguf " + A +
                                    " 20\nnonsense\n");
    const bundle_info b = read_bundle(folder);
    EXPECT_EQ(b.version, std::string(40, 'v'));
    EXPECT_TRUE(b.without_orsek);
    EXPECT_EQ(b.files.size(), 2u);  // the name alone matches nothing
    EXPECT_EQ(b.files.at("orsek.gguf"), A);
    EXPECT_EQ(morvel_update_bundle_version(folder), std::string(40, 'v'));
    put(folder + "/install.txt", "whisper.bin " + B + "\r\n\n");
    EXPECT_EQ(install_done(folder), (std::set<std::string>{"orsek.gguf " + A, "whisper.bin " + B}));
    EXPECT_EQ(install_path("/f", "sirel/voices/orlend.safetensors"), "/f/sirel/voices/orlend.safetensors");
    EXPECT_EQ(read_bundle(dir().path("none")).version, "");
    // Files are replaced whole.
    EXPECT_TRUE(write_all(folder + "/x.txt", "one"));
    EXPECT_TRUE(write_all(folder + "/x.txt", "two"));
    std::string text;
    EXPECT_TRUE(read_all(folder + "/x.txt", text));
    EXPECT_EQ(text, "two");
    EXPECT_EQ(file_size(folder + "/x.txt.tmp"), -1);
    // A record larger than any record is refused whole, never read as its first part.
    put(folder + "/big", std::string(3 << 20, 'z'));
    std::string why;
    EXPECT_FALSE(read_all(folder + "/big", text, &why));
    EXPECT_EQ(text, "");
    EXPECT_NE(why.find("larger than 1 MB"), std::string::npos) << why;
    EXPECT_EQ(file_size(folder), -1);
    EXPECT_EQ(file_sha(folder + "/x.txt"), sha_of("two"));
}

}  // namespace
