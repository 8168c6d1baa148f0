// The setup in a temporary home: install, tidy and uninstall; the launchers' contents and quoting; the
// consent record that decides the listening address; the elevated job through a fake elevator
// (declined, done, a bad path); the setup download's order and records against the test HTTPS server;
// the setup page's API (token, Host and Origin refusals) and a whole setup through it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <functional>
#include <thread>

#include "app/install.h"
#include "app/setup.h"
#include "app/shell.h"
#include "os/cpus.h"
#include "os/folders.h"
#include "os/install.h"
#include "support/eventually.h"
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
    // Again over it: the old program aside, the marker left as it is; with the download's size not known
    // yet, EstimatedSize counts what is installed (the program and the marker, not the old program).
    put(home.install() + "/install.txt", "whisper.bin abc\n");
    ASSERT_TRUE(install_self(0, why));
    EXPECT_TRUE(fs::exists(exe + ".old"));
    EXPECT_EQ(record(home.install() + "/install.txt"), "whisper.bin abc\n");
    EXPECT_NE(record(os_uninstall_entry_path())
                  .find("EstimatedSize=" + std::to_string((fs::file_size(exe) + 16) >> 10) + "\n"),
              std::string::npos)
        << record(os_uninstall_entry_path());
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

    // While a program of the install folder runs, nothing is removed (exit code 3).
    const std::string sleeper = home.install() + "/sleeper";
    fs::copy_file("/bin/sleep", sleeper);
    pid_t running = -1;
    const char* sleep_args[] = {sleeper.c_str(), "60", nullptr};
    ASSERT_EQ(posix_spawn(&running, sleeper.c_str(), nullptr, nullptr, const_cast<char**>(sleep_args), environ), 0);
    const int refused = uninstall(true);
    kill(running, SIGKILL);
    waitpid(running, nullptr, 0);
    EXPECT_EQ(refused, 3);
    EXPECT_TRUE(fs::exists(exe));
    EXPECT_TRUE(fs::exists(os_uninstall_entry_path()));

    // The update folder with the folder above it, and the program's folder of the user's local data
    // (its logs), go with the install; none of them is made again by a later uninstall.
    fs::create_directories(home.root + "/cache/morvel/update/files");
    setenv("XDG_STATE_HOME", (home.root + "/.local/state").c_str(), 1);
    fs::create_directories(home.root + "/.local/state/Morvel");
    EXPECT_EQ(uninstall(true), 0);
    EXPECT_FALSE(fs::exists(home.install()));
    EXPECT_FALSE(fs::exists(os_uninstall_entry_path()));
    EXPECT_FALSE(fs::exists(home.root + "/data/applications/morvel.desktop"));
    EXPECT_FALSE(fs::exists(home.root + "/Desktop/morvel.desktop"));
    EXPECT_FALSE(fs::exists(home.root + "/cache/morvel"));
    EXPECT_FALSE(fs::exists(home.root + "/.local/state/Morvel"));
    EXPECT_EQ(uninstall(true), 2);  // nothing left to remove
    EXPECT_FALSE(fs::exists(home.root + "/cache/morvel"));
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
    // Without the user's consent no copy listens on the network: not the installed one, nor a copy
    // anywhere else.
    EXPECT_FALSE(morvel_phones_reach(home.root));
    EXPECT_FALSE(morvel_phones_reach(home.install()));
    // Without a firewall front end no one is asked.
    bool asked = false;
    morvel_elevator() = [&](const std::vector<std::string>&, int& code, std::string&) {
        asked = true;
        code = 0;
        return true;
    };
    ASSERT_TRUE(morvel_allow_phones(8080, why)) << why;
    EXPECT_FALSE(asked);
    EXPECT_TRUE(morvel_phones_reach(home.install()));
    EXPECT_TRUE(morvel_phones_reach(home.root));
    fs::remove(morvel_phones_record());
    // With one: the job runs elevated (here: as it is, in this process), with a fake ufw that notes
    // what it was asked.
    morvel_firewall_check() = [] { return true; };
    const std::string bin = home.root + "/bin", ufw_said = home.root + "/ufw.txt";
    fs::create_directories(bin);
    put(bin + "/ufw", "#!/bin/sh\necho \"$@\" >> \"" + ufw_said + "\"\n");
    fs::permissions(bin + "/ufw", fs::perms::owner_all);
    const std::string path_before = std::getenv("PATH");
    setenv("PATH", (bin + ":" + path_before).c_str(), 1);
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
        {"the job refuses", 1, false, "the firewall did not take the rule (1)"},
        {"done", -1, true, ""},
    };
    for (const Case& c : cases) {
        morvel_elevator() = [&](const std::vector<std::string>& argv, int& code, std::string&) {
            seen = argv;
            if (c.forced >= 0)
                code = c.forced;
            else
                EXPECT_TRUE(morvel_setup_job(argv, code));
            return true;
        };
        why.clear();
        EXPECT_EQ(morvel_allow_phones(9123, why), c.ok) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
        EXPECT_EQ(morvel_phones_reach(home.install()), c.ok) << c.name;
    }
    // The port the program uses is the one opened.
    const std::string exe = home.install() + "/morvel";
    EXPECT_EQ(seen, (std::vector<std::string>{exe, "--allow-phones", exe, "--port", "9123"}));
    EXPECT_EQ(slurp(ufw_said), "allow 9123/tcp comment Morvel\n");
    EXPECT_NE(slurp(morvel_phones_record()).find("port 9123\n"), std::string::npos);

    // Only the installed program, owned by this user and changeable by no one else, is ever run with
    // administrator rights: a program others may change, or a missing one, is not run at all.
    seen.clear();
    struct Unsafe {
        const char* name;
        std::function<void()> make, undo;
        std::string why;
    };
    const std::vector<Unsafe> unsafe = {
        {"a program others may change", [&] { fs::permissions(exe, fs::perms::others_write, fs::perm_options::add); },
         [&] { fs::permissions(exe, fs::perms::others_write, fs::perm_options::remove); },
         exe + " can be changed by other users"},
        {"a folder others may change",
         [&] { fs::permissions(home.install(), fs::perms::group_write, fs::perm_options::add); },
         [&] { fs::permissions(home.install(), fs::perms::group_write, fs::perm_options::remove); },
         exe + " can be changed by other users"},
        {"no installed program", [&] { fs::rename(exe, exe + ".aside"); }, [&] { fs::rename(exe + ".aside", exe); },
         "no installed program at " + exe},
        {"a link in its place",
         [&] {
             fs::rename(exe, exe + ".aside");
             fs::create_symlink(exe + ".aside", exe);
         },
         [&] {
             fs::remove(exe);
             fs::rename(exe + ".aside", exe);
         },
         "no installed program at " + exe},
    };
    for (const Unsafe& u : unsafe) {
        u.make();
        why.clear();
        EXPECT_FALSE(morvel_allow_phones(8080, why)) << u.name;
        EXPECT_EQ(why, u.why) << u.name;
        EXPECT_TRUE(seen.empty()) << u.name << ": run as administrator";
        u.undo();
    }
    // Taking the consent back (as the uninstall does) closes every port that was opened, through the
    // installed program.
    ASSERT_TRUE(morvel_allow_phones(8080, why)) << why;
    fs::remove(ufw_said);
    morvel_forget_phones();
    EXPECT_EQ(seen, (std::vector<std::string>{exe, "--forget-phones", exe, "--port", "9123", "--port", "8080"}));
    EXPECT_EQ(slurp(ufw_said), "delete allow 9123/tcp\ndelete allow 8080/tcp\n");
    EXPECT_FALSE(fs::exists(morvel_phones_record()));

    // The job accepts only the install folder's own program, and ports as numbers.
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
    fs::permissions(exe, fs::perms::group_write, fs::perm_options::add);
    ASSERT_TRUE(morvel_setup_job({"morvel", "--allow-phones", exe}, code));
    EXPECT_EQ(code, 2);  // others may change it
    fs::permissions(exe, fs::perms::group_write, fs::perm_options::remove);
    for (const std::vector<std::string>& ports :
         {std::vector<std::string>{"--port"}, {"--port", "0"}, {"--port", "70000"}, {"--port", "80x"}, {"9"}}) {
        std::vector<std::string> args{"morvel", "--allow-phones", exe};
        args.insert(args.end(), ports.begin(), ports.end());
        ASSERT_TRUE(morvel_setup_job(args, code));
        EXPECT_EQ(code, 2) << ports.back();
    }
    fs::remove(ufw_said);
    ASSERT_TRUE(morvel_setup_job({"morvel", "--allow-phones", exe}, code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(slurp(ufw_said), "allow 8080/tcp comment Morvel\n");  // the default page port
    setenv("PATH", path_before.c_str(), 1);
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
    // An install cut off between the program's rename and its mode: the next try, whether the record
    // names the program or only finds its listed bytes, leaves it runnable.
    for (const std::string& recorded : {std::string(), "morvel " + sha_of(program) + "\n"}) {
        ASSERT_EQ(::chmod((folder + "/morvel").c_str(), 0644), 0);
        put(folder + "/install.txt", recorded);
        fs::remove(folder + "/bundle.txt");
        ASSERT_TRUE(morvel_install_download(folder, nullptr, stop, error, trouble)) << error;
        struct stat st {};
        ASSERT_EQ(::stat((folder + "/morvel").c_str(), &st), 0);
        EXPECT_NE(st.st_mode & 0100, 0u) << "recorded: " << recorded;
    }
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

// When the page's server closes (times in seconds; start 0). A question that was on its way when the
// page left and arrived just after the goodbye does not keep the server waiting for 150 s; a page that
// is still there asks again and keeps it.
TEST(SetupPage, ClosesWhenTheWindowLeaves) {
    const std::string closed = "the window closed or went to Morvel";
    struct Case {
        double now, asked, bye;
        std::string reason;
    } cases[] = {
        {100, 0, 0, ""},
        {181, 0, 0, "no window asked in 3 minutes"},
        {13.5, 0, 10, closed},
        {62, 50, 60, ""},
        {63.5, 50, 60, closed},
        {63.5, 60.3, 60, closed},  // the last question, sent before the goodbye
        {63.5, 61.5, 60, ""},      // the page asked again: it is still there (reloaded)
        {150, 10, 0, ""},
        {160.5, 10, 0, "the window has not asked in 150 s"},
        {300, 100, 60, "the window has not asked in 150 s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(morvel_setup_close_reason(c.now, 0, c.asked, c.bye), c.reason)
            << "now " << c.now << " asked " << c.asked << " bye " << c.bye;
}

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

// A newer version's files over an installed one: a file that cannot be had (missing, cut off) leaves
// the installed file in place, whole, and the progress goes back to what is really there.
TEST(Setup, AFailedDownloadKeepsTheInstalledFile) {
    Home home("keep");
    Server server(dir().path("ca.pem"));
    const std::string old_program = "#!/bin/sh\necho old\n", new_program = "#!/bin/sh\necho new, longer\n";
    const std::string whisper = bytes_of(300000, 4);
    auto line = [](const std::string& name, const std::string& body, const std::string& path) {
        return "file " + name + " " + sha_of(body) + " " + std::to_string(body.size()) + " /download/update/" + path +
               "\n";
    };
    server.route("/pc/latest.txt",
                 Route{signer().signed_list("morvel-update 1\nversion 5.0\n" + line("morvel", new_program, "m"))});
    server.route("/pc/latest2.txt",
                 Route{signer().signed_list("morvel-update 2\nversion 5.0\n" + line("whisper.bin", whisper, "w"))});
    const std::string folder = home.install();
    fs::create_directories(folder);
    put(folder + "/morvel", old_program);
    put(folder + "/whisper.bin", "the whisper of version 4.0");
    put(folder + "/bundle.txt", "version 4.0\nwithout orsek\n" + line("morvel", old_program, "m") +
                                    line("whisper.bin", "the whisper of version 4.0", "w"));
    Route cut{whisper};
    cut.cut_after = 100000;
    struct Case {
        const char* name;
        Route program, model;
        std::string error;
    };
    const Case cases[] = {
        {"the program is missing", Route{new_program, 404}, Route{whisper}, "morvel: HTTP 404"},
        {"the model is cut off", Route{new_program}, cut, "whisper.bin: download cut off ("},
    };
    std::atomic<bool> stop{false};
    for (const Case& c : cases) {
        server.route("/download/update/m", c.program);
        server.route("/download/update/w", c.model);
        std::string error;
        morvel_install_trouble trouble = 0;
        int64_t last_done = -1, total = 0;
        EXPECT_FALSE(morvel_install_download(
            folder,
            [&](int64_t d, int64_t t, const std::vector<morvel_install_part>&) {
                last_done = d;
                total = t;
            },
            stop, error, trouble))
            << c.name;
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.name << ": " << error;
        // The program (and the launchers pointing at it) and the model of the installed version stay.
        EXPECT_EQ(slurp(folder + "/whisper.bin"), "the whisper of version 4.0") << c.name;
        EXPECT_EQ(slurp(folder + "/morvel"), c.program.status == 404 ? old_program : new_program) << c.name;
        EXPECT_FALSE(fs::exists(folder + "/morvel.old")) << c.name;
        EXPECT_FALSE(fs::exists(folder + "/whisper.bin.old")) << c.name;
        // Done counts what is in place and what the next try goes on from, never the failed bytes.
        const int64_t kept = std::max<int64_t>(0, file_size(folder + "/whisper.bin.part"));
        EXPECT_EQ(last_done, (c.program.status == 404 ? 0 : int64_t(new_program.size())) + kept) << c.name;
        EXPECT_LT(last_done, total) << c.name;
    }
    // A file that arrives whole but cannot take its place says why, with the system's number.
    server.route("/download/update/w", Route{whisper});
    std::string error;
    morvel_install_trouble trouble = 0;
    fs::rename(folder + "/whisper.bin", folder + "/whisper.aside");
    fs::create_directories(folder + "/whisper.bin/in the way");
    EXPECT_FALSE(morvel_install_download(folder, nullptr, stop, error, trouble));
    EXPECT_EQ(error.rfind("whisper.bin: rename failed (error " + std::to_string(EISDIR) + "): ", 0), 0u) << error;
    EXPECT_EQ(trouble, 3);
    fs::remove_all(folder + "/whisper.bin");
    fs::rename(folder + "/whisper.aside", folder + "/whisper.bin");
    // Once the files can be had, they replace the installed ones.
    ASSERT_TRUE(morvel_install_download(folder, nullptr, stop, error, trouble)) << error;
    EXPECT_EQ(slurp(folder + "/whisper.bin"), whisper);
    EXPECT_EQ(slurp(folder + "/morvel"), new_program);
}

// A file that arrives whole but is not the listed one is not fetched again every 10 s: the setup waits
// as the update watcher does, and the page shows the trouble with what is really in place.
TEST(Setup, AFileThatIsNotTheListedOneIsNotFetchedAgainAndAgain) {
    Home home("backoff");
    Server server(dir().path("ca.pem"));
    const std::string program = "#!/bin/sh\n", whisper = bytes_of(20000, 9);
    server.route("/pc/latest.txt",
                 Route{signer().signed_list("morvel-update 1\nversion 6.0\nfile morvel " + sha_of(program) + " " +
                                            std::to_string(program.size()) + " /download/update/m\n")});
    server.route("/pc/latest2.txt",
                 Route{signer().signed_list("morvel-update 2\nversion 6.0\nfile whisper.bin " + sha_of(whisper) + " " +
                                            std::to_string(whisper.size()) + " /download/update/w\n")});
    server.route("/download/update/m", Route{program});
    server.route("/download/update/w", Route{bytes_of(whisper.size(), 10)});  // not the listed bytes
    fs::create_directories(home.install());
    put(home.install() + "/install.txt", "");
    // The waits: a short one passes at once; a long one lasts until the setup closes.
    std::mutex m;
    std::vector<double> waits;
    morvel_setup_hooks& hooks = morvel_setup_seams();
    const morvel_setup_hooks saved = hooks;
    hooks.wait = [&](const std::atomic<bool>& stop, double seconds) {
        {
            std::lock_guard lock(m);
            waits.push_back(seconds);
        }
        while (seconds > 60 && !stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return !stop;
    };
    const int port = free_port();
    std::thread setup([&] { morvel_setup_run(home.install(), port, false); });  // from the install folder
    const std::string host = "127.0.0.1:" + std::to_string(port);
    std::string s;
    for (int i = 0; i < 800 && s.find("\"trouble\":3") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s = http(port, "GET", "/api/setup", host).body;
    }
    ASSERT_NE(s.find("\"trouble\":3,\"why\":\"whisper.bin: SHA-256 does not match\""), std::string::npos) << s;
    // The page shows the program in place, not the whole download.
    const int64_t total = int64_t(program.size() + whisper.size());
    EXPECT_NE(s.find("\"stage\":\"download\",\"asking\":false,\"phones_why\":\"\",\"sized\":true,\"done\":" +
                     std::to_string(program.size()) + ",\"total\":" + std::to_string(total)),
              std::string::npos)
        << s;
    // Processor cores, not hardware threads.
    EXPECT_NE(s.find("\"cores\":" + std::to_string(os_physical_cores()) + ","), std::string::npos) << s;
    // Once the download thread is in its long wait (which lasts until the setup closes), the file was
    // asked for once: no short wait came first.
    ASSERT_TRUE(morvel_test::eventually([&] {
        std::lock_guard lock(m);
        return !waits.empty() && waits.back() == morvel_setup_not_listed_wait_s;
    }));
    size_t asked = 0;
    {
        std::lock_guard lock(server.m);
        for (const std::string& seen : server.seen) asked += seen.rfind("/download/update/w ", 0) == 0;
    }
    EXPECT_EQ(asked, 1u);
    {
        std::lock_guard lock(m);
        EXPECT_EQ(waits, (std::vector<double>{morvel_setup_not_listed_wait_s}));
    }
    g_stop = true;
    setup.join();
    g_stop = false;
    hooks = saved;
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
    // A start that fails answers with the system's own number; the next one starts the program, and one
    // after that starts nothing (every start passes the seam, which counts them).
    morvel_setup_hooks& hooks = morvel_setup_seams();
    const morvel_setup_hooks saved = hooks;
    std::atomic<int> starts{0};
    hooks.start = [&](const std::vector<std::string>& argv, const std::string& folder, unsigned long& error) {
        if (++starts == 1) {
            error = 193;  // not a program this system runs
            errno = 0;
            return false;
        }
        return saved.start(argv, folder, error);
    };
    const Answer refused = http(port, "POST", "/api/setup/open?t=" + token, host, origin);
    EXPECT_EQ(refused.status, 500);
    EXPECT_EQ(refused.body, "Morvel did not start (193)");
    EXPECT_EQ(http(port, "POST", "/api/setup/open?t=" + token, host, origin).body, "ok");
    EXPECT_EQ(http(port, "POST", "/api/setup/open?t=" + token, host, origin).body, "ok");
    EXPECT_EQ(starts.load(), 2);
    EXPECT_TRUE(morvel_test::eventually([&] { return slurp(opened) == "started\n"; })) << slurp(opened);
    hooks = saved;
    // The system's start reports why it failed: a missing program is ENOENT.
    unsigned long error = 0;
    EXPECT_FALSE(saved.start({home.root + "/no such program"}, home.root, error));
    EXPECT_EQ(error, (unsigned long)ENOENT);
    // The page says goodbye: the setup closes a little after.
    EXPECT_EQ(http(port, "POST", "/api/setup/bye?t=" + token, host, origin).body, "ok");
    setup.join();
    unsetenv("MORVEL_SETUP_CORES");
    unsetenv("MORVEL_SETUP_GB");
}

// ---- the setup's exit code ----

// A setup whose page cannot start (its port held by another program, or out of range) says so and ends
// with code 1, as a start of the interpreter whose page cannot start does; nothing is left running.
TEST(SetupExit, APageThatCannotStartEndsWithCodeOne) {
    Home home("no page");
    setenv("MORVEL_UPDATE_TEST_HOST", "127.0.0.1:1", 1);  // the size is not found: nothing to fetch
    const int held = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(held, 1), 0);
    ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
    const int taken = ntohs(a.sin_port);
    struct row {
        int port;
        std::string says;
    } rows[] = {
        {taken, "Morvel's setup could not start its page: port " + std::to_string(taken) + " is in use"},
        {70000, "Morvel's setup could not start its page: port 70000 is out of range"},
    };
    for (const row& r : rows) {
        testing::internal::CaptureStdout();
        const int code = morvel_setup_run(home.root + "/elsewhere", r.port, false);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(code, 1) << said;
        EXPECT_NE(said.find(r.says), std::string::npos) << said;
        EXPECT_EQ(said.find("Morvel setup: http"), std::string::npos) << said;
    }
    close(held);
}

}  // namespace
