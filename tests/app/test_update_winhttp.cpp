// The update downloads on Windows over WinHTTP, under Wine, against the HTTPS test server that
// tests/scripts/wine_https_test.sh starts: its authority refused until the program is given it as the
// only root (certificate checks stay on), statuses, open-ended ranges, a cut resumed from the partial file, a
// stalled answer ended by the receive time-out, and both update lists signed by a key the test makes
// with CNG, fetched and checked.
#include <windows.h>
#include <bcrypt.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/update.h"
#include "support/cng_signer.h"

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

std::string root() { return env("MORVEL_TEST_SERVER_ROOT"); }

void put(const std::string& path, const std::string& text) {
    fs::create_directories(fs::u8path(path).parent_path());
    std::ofstream(fs::u8path(path), std::ios::binary) << text;
}

std::string slurp(const std::string& path) {
    std::ifstream f(fs::u8path(path), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// The server's rules for the next requests (see https_test_server.py).
void rules(const std::string& text) { put(root() + "/.rules", text); }

std::string last_seen() {
    std::istringstream lines(slurp(root() + "/.seen"));
    std::string line, last;
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    return last;
}

std::string bytes_of(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

std::string sha_of(const std::string& text) {
    sha256 h;
    h.reset();
    h.feed(text.data(), text.size());
    return h.hex();
}

// The run's authority as the only root the server may chain to, while the object lives.
struct trusted_authority {
    explicit trusted_authority(const char* which = "MORVEL_TEST_AUTHORITY") {
        setenv("MORVEL_UPDATE_TEST_CA", env(which).c_str(), 1);
    }
    ~trusted_authority() { unsetenv("MORVEL_UPDATE_TEST_CA"); }
};

bool plenty_of_space(const std::string&, int64_t& bytes) {
    bytes = int64_t(100) << 30;
    return true;
}

class WinHttp : public ::testing::Test {
protected:
    void SetUp() override {
        if (root().empty()) GTEST_SKIP() << "runs under tests/scripts/wine_https_test.sh";
        rules("");
    }
};

TEST_F(WinHttp, AnswersRangesAndTheAuthority) {
    put(root() + "/pc/hello.txt", "hello, phones");
    auto get = [](int64_t offset, std::string& body, std::string& error) {
        body.clear();
        error.clear();
        return http_get(
            "/pc/hello.txt", offset, [](unsigned s) { return s == 200 || s == 206; },
            [&](const char* p, size_t n) {
                body.append(p, n);
                return true;
            },
            error);
    };
    std::string body, error;
    // The system's roots, and another authority of the same name: the server is refused, nothing read.
    EXPECT_FALSE(get(0, body, error));
    EXPECT_EQ(error.rfind("no answer (", 0), 0u) << error;
    {
        trusted_authority other("MORVEL_TEST_OTHER_AUTHORITY");
        EXPECT_FALSE(get(0, body, error));
        EXPECT_EQ(error, "no answer (12045)");
    }
    EXPECT_EQ(body, "");

    trusted_authority ca;
    ASSERT_TRUE(get(0, body, error)) << error;
    EXPECT_EQ(body, "hello, phones");
    EXPECT_EQ(last_seen(), "/pc/hello.txt -");
    ASSERT_TRUE(get(7, body, error)) << error;
    EXPECT_EQ(body, "phones");
    EXPECT_EQ(last_seen(), "/pc/hello.txt 7-");

    struct Case {
        const char* name;
        std::string rule;
        std::string error;
    } cases[] = {
        {"missing", "", "HTTP 404"},
        {"refused status", "/pc/hello.txt status 503\n", "HTTP 503"},
    };
    for (const Case& c : cases) {
        rules(c.rule);
        std::string path = c.rule.empty() ? "/pc/none.txt" : "/pc/hello.txt";
        error.clear();
        EXPECT_FALSE(http_get(
            path, 0, [](unsigned s) { return s == 200; }, [](const char*, size_t) { return true; }, error))
            << c.name;
        EXPECT_EQ(error, c.error) << c.name;
    }
    // The receiver stops the transfer.
    rules("");
    error.clear();
    EXPECT_FALSE(http_get(
        "/pc/hello.txt", 0, [](unsigned s) { return s == 200; }, [](const char*, size_t) { return false; }, error));
    EXPECT_EQ(error, "stopped");
}

TEST_F(WinHttp, DownloadsResumeAndTimeOut) {
    trusted_authority ca;
    morvel_fetch_hooks& hooks = morvel_fetch_seams();
    const morvel_fetch_hooks saved = hooks;
    hooks.free_bytes = plenty_of_space;
    const std::string body = bytes_of(300000, 3);
    const entry whole{"orsek.gguf", sha_of(body), "/download/update/orsek-9.gguf", int64_t(body.size()), {}};
    put(root() + whole.path, body);
    // A folder with Korean letters: the program's paths are UTF-8 text, Windows' UTF-16.
    const fs::path folder = fs::temp_directory_path() / fs::u8path("모델 " + std::to_string(GetCurrentProcessId()));
    fs::create_directories(folder);
    const std::u8string t = (folder / "orsek.gguf").u8string();
    const std::string target(t.begin(), t.end()), part = target + ".part";
    std::atomic<bool> stop{false};
    auto never = [] { return false; };
    std::string error;

    // Cut after 100 KB: what came stays in the partial file; the next fetch asks for the rest only.
    rules(whole.path + " cut 100000\n");
    EXPECT_FALSE(fetch_to(whole, target, never, stop, error));
    const int64_t kept = file_size(part);
    EXPECT_GT(kept, 0) << error;
    EXPECT_LE(kept, 100000);
    rules("");
    error.clear();
    ASSERT_TRUE(fetch_to(whole, target, never, stop, error)) << error;
    EXPECT_EQ(slurp(target), body);
    EXPECT_EQ(last_seen(), whole.path + " " + std::to_string(kept) + "-");

    // Wrong bytes from the server: refused, the partial file deleted, the target untouched.
    fs::remove(fs::u8path(target));
    put(root() + whole.path, bytes_of(body.size(), 4));
    error.clear();
    EXPECT_FALSE(fetch_to(whole, target, never, stop, error));
    EXPECT_EQ(error, "SHA-256 does not match");
    EXPECT_FALSE(fs::exists(fs::u8path(target)));
    EXPECT_FALSE(fs::exists(fs::u8path(part)));

    // An answer that stalls ends with the receive time-out.
    put(root() + whole.path, body);
    rules(whole.path + " stall\n");
    hooks.receive_timeout_s = 2;
    error.clear();
    EXPECT_FALSE(fetch_to(whole, target, never, stop, error));
    EXPECT_EQ(error.rfind("download cut off (", 0), 0u) << error;
    hooks = saved;
    rules("");
    std::error_code ec;
    fs::remove_all(folder, ec);
}

TEST_F(WinHttp, BothListsFetchedAndChecked) {
    trusted_authority ca;
    cng_signer signer;
    const std::string kept = morvel_update_public_key();
    morvel_update_public_key() = signer.public_hex();
    const std::string A(64, 'a');
    const std::string first = "morvel-update 1\nversion 4.1\nfile morvel.exe " + A + " 10 /download/update/m-4.1\n";
    const std::string second = "morvel-update 2\nversion 4.1\nfile gemma.gguf " + A + " 10 /download/update/g-4.1\n";
    put(root() + "/pc/latest.txt", signer.signed_list(first));
    put(root() + "/pc/latest2.txt", signer.signed_list(second));
    list a, b;
    std::string error;
    morvel_install_trouble trouble = -1;
    ASSERT_TRUE(get_lists(a, b, error, trouble)) << error;
    EXPECT_EQ(trouble, 0);
    EXPECT_EQ(a.version, "4.1");
    ASSERT_EQ(a.files.size(), 1u);
    EXPECT_EQ(a.files[0].name, "morvel.exe");
    EXPECT_EQ(b.files[0].name, "gemma.gguf");

    // Signed by someone else: refused. Missing: trouble 3 (the server answered).
    put(root() + "/pc/latest2.txt", cng_signer().signed_list(second));
    EXPECT_FALSE(get_lists(a, b, error, trouble));
    EXPECT_EQ(error, "second update list refused: the signature does not match");
    EXPECT_EQ(trouble, 3);
    fs::remove(root() + "/pc/latest2.txt");
    EXPECT_FALSE(get_lists(a, b, error, trouble));
    EXPECT_EQ(error, "can't read the update lists: HTTP 404");
    EXPECT_EQ(trouble, 3);
    morvel_update_public_key() = kept;
}

}  // namespace
