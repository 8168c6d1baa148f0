// The setup in a temporary home: install, tidy and uninstall; the launchers' contents and quoting; the
// consent record that decides the listening address; the elevated job through a fake elevator
// (declined, done, a bad path); the setup download's order and records against the test HTTPS server;
// the setup page's API (token, Host and Origin refusals) and a whole setup through it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "app/install.h"
#include "app/setup.h"
#include "os/folders.h"
#include "os/install.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

namespace fs = std::filesystem;

namespace {

using namespace update_test;

morvel_test::temp_dir& dir() {
    static morvel_test::temp_dir d{"setup"};
    return d;
}

// A home of the test's own for each test.
struct Home {
    std::string root;
    explicit Home(const std::string& name) : root(dir().path(name)) {
        fs::create_directories(root);
        setenv("HOME", root.c_str(), 1);
        setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
        setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", root.c_str(), 1);  // the one-setup lock is this test's own
        morvel_firewall_check() = [] { return false; };
    }
    std::string install() const { return root + "/data/morvel"; }
};

std::string record(const std::string& path) { return slurp(path); }

TEST(Setup, InstallTidyUninstall) {
    Home home("install");
    std::string why;
    ASSERT_TRUE(install_self(5000000000, why)) << why;
    const std::string exe = home.install() + "/morvel";
    EXPECT_EQ(file_sha(exe), file_sha("/proc/self/exe"));
    EXPECT_TRUE(morvel_setup_unfinished(home.install()));
    EXPECT_EQ(morvel_install_dir(), home.install());
    const std::string entry = record(os_uninstall_entry_path());
    EXPECT_NE(entry.find("UninstallString=" + exe + " --uninstall\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("QuietUninstallString=" + exe + " --uninstall --quiet\n"), std::string::npos);
    EXPECT_NE(entry.find("EstimatedSize=4882812\n"), std::string::npos);
    const std::string launcher = record(home.root + "/data/applications/morvel.desktop");
    EXPECT_EQ(launcher, "[Desktop Entry]\nType=Application\nName=Morvel\nComment=Morvel\nExec=" + exe + "\nPath=" +
                            home.install() + "\nIcon=" + exe + "\nTerminal=false\nCategories=AudioVideo;\n");
    EXPECT_EQ(record(home.root + "/Desktop/morvel.desktop"), launcher);
    // Again over it: the old program aside, the marker left as it is, no size no EstimatedSize.
    put(home.install() + "/install.txt", "whisper.bin abc\n");
    ASSERT_TRUE(install_self(0, why));
    EXPECT_TRUE(fs::exists(exe + ".old"));
    EXPECT_EQ(record(home.install() + "/install.txt"), "whisper.bin abc\n");
    EXPECT_EQ(record(os_uninstall_entry_path()).find("EstimatedSize"), std::string::npos);
    morvel_setup_tidy(home.install());
    EXPECT_FALSE(fs::exists(exe + ".old"));
    fs::remove(home.install() + "/install.txt");
    fs::create_directory(home.install() + "/install.txt");
    EXPECT_FALSE(morvel_setup_unfinished(home.install()));  // a folder is no marker
    fs::remove(home.install() + "/install.txt");

    // Uninstall: asked and refused; a linked folder refused; quiet: everything goes.
    setenv("MORVEL_ASK", "no", 1);
    EXPECT_EQ(uninstall(false), 1);
    EXPECT_TRUE(fs::exists(exe));
    fs::rename(home.install(), home.root + "/real");
    fs::create_directory_symlink(home.root + "/real", home.install());
    EXPECT_EQ(uninstall(true), 2);
    EXPECT_TRUE(fs::exists(home.root + "/real/morvel"));
    fs::remove(home.install());
    fs::rename(home.root + "/real", home.install());
    EXPECT_EQ(uninstall(true), 0);
    EXPECT_FALSE(fs::exists(home.install()));
    EXPECT_FALSE(fs::exists(os_uninstall_entry_path()));
    EXPECT_FALSE(fs::exists(home.root + "/data/applications/morvel.desktop"));
    EXPECT_FALSE(fs::exists(home.root + "/Desktop/morvel.desktop"));
    EXPECT_EQ(uninstall(true), 2);  // nothing left to remove
}

TEST(Setup, LauncherQuoting) {
    const std::pair<const char*, const char*> rows[] = {
        {"/home/u/.local/share/morvel/morvel", "/home/u/.local/share/morvel/morvel"},
        {"/home/a b/morvel", "\"/home/a b/morvel\""},
        {"/x$y/morvel", "\"/x\\\\$y/morvel\""},
        {"/q\"t/morvel", "\"/q\\\\\"t/morvel\""},
        {"/p%c/morvel", "/p%%c/morvel"},
        {"/back\\slash/morvel", "\"/back\\\\\\\\slash/morvel\""},
    };
    for (auto [path, want] : rows) EXPECT_EQ(os_launch_command(path), want) << path;
}

TEST(Setup, PhonesConsentAndTheElevatedJob) {
    Home home("phones");
    std::string why;
    ASSERT_TRUE(install_self(0, why));
    // Not the install folder: reachable; the install folder: only with consent.
    EXPECT_TRUE(morvel_phones_reach(home.root));
    EXPECT_FALSE(morvel_phones_reach(home.install()));
    // Without a firewall front end no one is asked.
    bool asked = false;
    morvel_elevator() = [&](const std::vector<std::string>&, int& code) {
        asked = true;
        code = 0;
        return true;
    };
    ASSERT_TRUE(morvel_allow_phones(why)) << why;
    EXPECT_FALSE(asked);
    EXPECT_TRUE(morvel_phones_reach(home.install()));
    fs::remove(morvel_phones_record());
    // With one: the job runs elevated (here: as it is, in this process).
    morvel_firewall_check() = [] { return true; };
    std::vector<std::string> seen;
    struct Case {
        const char* name;
        int forced;  // -1: run the job; else the elevator's exit code
        bool ok;
        std::string why;
    };
    const Case cases[] = {
        {"declined", 126, false, "declined"},
        {"could not ask", 127, false, "declined"},
        {"the job refuses", 1, false, "Windows Firewall did not take the rule (1)"},
        {"done", -1, true, ""},
    };
    for (const Case& c : cases) {
        morvel_elevator() = [&](const std::vector<std::string>& argv, int& code) {
            seen = argv;
            if (c.forced >= 0)
                code = c.forced;
            else
                EXPECT_TRUE(morvel_setup_job(argv, code));
            return true;
        };
        why.clear();
        EXPECT_EQ(morvel_allow_phones(why), c.ok) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
        EXPECT_EQ(morvel_phones_reach(home.install()), c.ok) << c.name;
    }
    EXPECT_EQ(seen,
              (std::vector<std::string>{home.install() + "/morvel", "--allow-phones", home.install() + "/morvel"}));
    // The job accepts only the install folder's own program.
    int code = 0;
    put(home.root + "/morvel", "x");
    for (const std::string& bad : {home.root + "/notmorvel", home.root + "/morvel", std::string("/usr/bin/env")}) {
        ASSERT_TRUE(morvel_setup_job({"morvel", "--allow-phones", bad}, code));
        EXPECT_EQ(code, 2) << bad;
    }
    fs::create_directories(home.root + "/other/morvel");
    fs::create_symlink(home.install() + "/morvel", home.root + "/other/morvel/morvel");
    ASSERT_TRUE(morvel_setup_job({"morvel", "--allow-phones", home.root + "/other/morvel/morvel"}, code));
    EXPECT_EQ(code, 2);  // a link
    morvel_firewall_check() = [] { return false; };
}

TEST(Setup, DownloadOrderAndRecords) {
    Home home("download");
    Server server(dir().path("ca.pem"));
    const std::string program = "#!/bin/sh\necho started >> \"$MORVEL_TEST_OPENED\"\n";
    const std::string license = bytes_of(100, 1), voice = bytes_of(4000, 2), vad = bytes_of(2000, 3),
                      whisper = bytes_of(15000, 4);
    auto line = [](const std::string& name, const std::string& body, const std::string& path) {
        return "file " + name + " " + sha_of(body) + " " + std::to_string(body.size()) + " /download/update/" + path +
               "\n";
    };
    server.route(
        "/pc/latest.txt",
        Route{signer().signed_list("morvel-update 1\nversion 3.0\n" + line("morvel", program, "m") +
                                   line("orsek.gguf", license, "o") + line("silero_vad.safetensors", vad, "v"))});
    server.route("/pc/latest2.txt",
                 Route{signer().signed_list("morvel-update 2\nversion 3.0\n" + line("whisper.bin", whisper, "w") +
                                            line("sirel/voices/orlend.safetensors", voice, "s") +
                                            line("licenses.txt", license, "l"))});
    for (auto [p, b] : std::initializer_list<std::pair<const char*, const std::string*>>{
             {"m", &program}, {"v", &vad}, {"w", &whisper}, {"s", &voice}, {"l", &license}})
        server.route(std::string("/download/update/") + p, Route{*b});
    list a, b;
    std::string error;
    morvel_install_trouble trouble = 0;
    ASSERT_TRUE(get_lists(a, b, error, trouble)) << error;
    std::vector<std::string> order;
    for (const entry& e : install_files(a, b)) order.push_back(e.name);
    // Parts from the smallest sum: program (the program and 100), voice (4000), ears (2000 + 15000); the
    // smaller file first within a part.
    EXPECT_EQ(order, (std::vector<std::string>{"morvel", "licenses.txt", "sirel/voices/orlend.safetensors",
                                               "silero_vad.safetensors", "whisper.bin"}));
    const std::string folder = home.install();
    fs::create_directories(folder);
    put(folder + "/install.txt", "");
    std::string version;
    int64_t total = 0, to_fetch = 0;
    ASSERT_TRUE(morvel_install_size(folder, version, total, to_fetch, error, trouble));
    EXPECT_EQ(version, "3.0");
    EXPECT_EQ(total, int64_t(program.size() + license.size() + voice.size() + vad.size() + whisper.size()));
    EXPECT_EQ(to_fetch, total);  // no Orsek
    std::atomic<bool> stop{false};
    std::vector<std::string> seen_parts;
    int64_t last_done = -1;
    ASSERT_TRUE(morvel_install_download(
        folder,
        [&](int64_t d, int64_t t, const std::vector<morvel_install_part>& parts) {
            EXPECT_EQ(t, total);
            EXPECT_GE(d, last_done);
            last_done = d;
            seen_parts.clear();
            for (const auto& p : parts) seen_parts.push_back(p.id);
        },
        stop, error, trouble))
        << error;
    EXPECT_EQ(last_done, total);
    EXPECT_EQ(seen_parts, (std::vector<std::string>{"program", "voice", "ears"}));
    EXPECT_FALSE(fs::exists(folder + "/install.txt"));
    EXPECT_EQ(slurp(folder + "/sirel/voices/orlend.safetensors"), voice);
    EXPECT_NE(slurp(folder + "/bundle.txt").find("version 3.0\nwithout orsek\nfile morvel "), std::string::npos);
    EXPECT_FALSE(fs::exists(folder + "/orsek.gguf"));
    // Again: nothing to fetch.
    const size_t asked = server.seen.size();
    ASSERT_TRUE(morvel_install_size(folder, version, total, to_fetch, error, trouble));
    EXPECT_EQ(to_fetch, 0);
    ASSERT_TRUE(morvel_install_download(folder, nullptr, stop, error, trouble));
    EXPECT_EQ(server.seen.size(), asked + 4);  // the lists, twice
    // A file of the right size that no record names is fetched again (sizes alone are not trusted).
    put(folder + "/bundle.txt", "version 3.0\n");
    put(folder + "/whisper.bin", bytes_of(whisper.size(), 77));
    ASSERT_TRUE(morvel_install_download(folder, nullptr, stop, error, trouble));
    EXPECT_EQ(slurp(folder + "/whisper.bin"), whisper);
    // Trouble kinds: a damaged file, and no server.
    server.route("/download/update/w", Route{bytes_of(whisper.size(), 5)});
    fs::remove(folder + "/whisper.bin");
    put(folder + "/bundle.txt", "version 2.0\n");
    EXPECT_FALSE(morvel_install_download(folder, nullptr, stop, error, trouble));
    EXPECT_EQ(error, "whisper.bin: SHA-256 does not match");
    EXPECT_EQ(trouble, 3);
    setenv("MORVEL_UPDATE_TEST_HOST", "127.0.0.1:1", 1);
    EXPECT_FALSE(morvel_install_download(folder, nullptr, stop, error, trouble));
    EXPECT_EQ(trouble, 1);
}

// ---- the setup page's API ----

struct Answer {
    int status = 0;
    std::string body;
};

Answer http(int port, const std::string& method, const std::string& target, const std::string& host,
            const std::string& origin = "") {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    Answer out;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return out;
    }
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: 0\r\n";
    if (!origin.empty()) req += "Origin: " + origin + "\r\n";
    req += "Connection: close\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    std::string resp;
    char buf[8192];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) resp.append(buf, size_t(n));
    close(fd);
    if (resp.size() > 12) out.status = std::atoi(resp.c_str() + 9);
    const size_t body = resp.find("\r\n\r\n");
    if (body != std::string::npos) out.body = resp.substr(body + 4);
    return out;
}

int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TEST(Setup, PageApiAndAWholeSetup) {
    Home home("page");
    Server server(dir().path("ca.pem"));
    const std::string program = "#!/bin/sh\necho started >> \"$MORVEL_TEST_OPENED\"\n";
    const std::string whisper = bytes_of(20000, 9);
    server.route("/pc/latest.txt",
                 Route{signer().signed_list("morvel-update 1\nversion 4.0\nfile morvel " + sha_of(program) + " " +
                                            std::to_string(program.size()) + " /download/update/m\n")});
    server.route("/pc/latest2.txt",
                 Route{signer().signed_list("morvel-update 2\nversion 4.0\nfile whisper.bin " + sha_of(whisper) + " " +
                                            std::to_string(whisper.size()) + " /download/update/w\n")});
    server.route("/download/update/m", Route{program});
    server.route("/download/update/w", Route{whisper});
    const std::string opened = dir().path("opened.txt");
    setenv("MORVEL_TEST_OPENED", opened.c_str(), 1);
    setenv("MORVEL_SETUP_CORES", "2", 1);
    setenv("MORVEL_SETUP_GB", "6.5", 1);
    const int port = free_port();
    std::thread setup([&] { morvel_setup_run(home.root + "/elsewhere", port, false); });
    const std::string host = "127.0.0.1:" + std::to_string(port), origin = "http://" + host;
    Answer state;
    for (int i = 0; i < 400 && state.status != 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        state = http(port, "GET", "/api/setup", host);
    }
    ASSERT_EQ(state.status, 200);
    EXPECT_EQ(state.body.rfind("{\"stage\":\"start\",\"asking\":false,\"phones_why\":\"\",", 0), 0u) << state.body;
    EXPECT_NE(state.body.find("\"cores\":2,\"memory_gb\":7,"), std::string::npos) << state.body;
    const Answer page = http(port, "GET", "/", host);
    const std::string mark = "name=\"morvel-token\" content=\"";
    const size_t at = page.body.find(mark);
    ASSERT_NE(at, std::string::npos);
    const std::string token = page.body.substr(at + mark.size(), 32);
    EXPECT_EQ(token.find('%'), std::string::npos);
    struct Case {
        const char* name;
        std::string method, target, host, origin;
        int status;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"another host name", "GET", "/api/setup", "evil.example:" + std::to_string(port), "", 403, "not this server"},
        {"no token", "POST", "/api/setup/install", host, origin, 403, "this page may not ask that"},
        {"a wrong token", "POST", "/api/setup/install?t=" + std::string(32, '0'), host, origin, 403,
         "this page may not ask that"},
        {"another page", "POST", "/api/setup/install?t=" + token, host, "http://evil.example", 403,
         "this page may not ask that"},
        {"GET on an action", "GET", "/api/setup/install?t=" + token, host, "", 404, "not here"},
        {"unknown", "GET", "/nothing", host, "", 404, "not here"},
        {"phones outside its stage", "POST", "/api/setup/phones?allow=1&t=" + token, host, origin, 200, "ok"},
        {"open before ready", "POST", "/api/setup/open?t=" + token, host, origin, 409, "not ready"},
        {"the icon", "GET", "/favicon.svg", "localhost:" + std::to_string(port), "", 200, ""},
    };
    for (const Case& c : cases) {
        const Answer a = http(port, c.method, c.target, c.host, c.origin);
        EXPECT_EQ(a.status, c.status) << c.name;
        if (!c.body.empty()) {
            EXPECT_EQ(a.body, c.body) << c.name;
        }
    }
    EXPECT_NE(http(port, "GET", "/api/setup", host).body.find("\"stage\":\"start\""), std::string::npos);
    // The whole setup: install, download, phones (not now), ready, open twice (started once).
    EXPECT_EQ(http(port, "POST", "/api/setup/install?t=" + token, host, origin).body, "ok");
    std::string s;
    for (int i = 0; i < 800 && s.find("\"stage\":\"phones\"") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
        s = http(port, "GET", "/api/setup", host).body;
    }
    ASSERT_NE(s.find("\"stage\":\"phones\""), std::string::npos) << s;
    EXPECT_NE(s.find("\"parts\":[{\"id\":\"program\""), std::string::npos) << s;
    EXPECT_EQ(slurp(home.install() + "/whisper.bin"), whisper);
    EXPECT_EQ(http(port, "POST", "/api/setup/phones?allow=0&t=" + token, host, origin).body, "ok");
    EXPECT_NE(http(port, "GET", "/api/setup", host).body.find("\"stage\":\"ready\""), std::string::npos);
    EXPECT_EQ(http(port, "POST", "/api/setup/open?t=" + token, host, origin).body, "ok");
    EXPECT_EQ(http(port, "POST", "/api/setup/open?t=" + token, host, origin).body, "ok");
    for (int i = 0; i < 200 && file_size(opened) <= 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(slurp(opened), "started\n");
    // The page says goodbye: the setup closes a little after.
    EXPECT_EQ(http(port, "POST", "/api/setup/bye?t=" + token, host, origin).body, "ok");
    setup.join();
    unsetenv("MORVEL_SETUP_CORES");
    unsetenv("MORVEL_SETUP_GB");
}

}  // namespace
