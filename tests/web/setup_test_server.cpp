// The setup for the browser tests: a temporary home, the test HTTPS update server with lists signed by
// a key made here (a small program, a model, a voice), a firewall front end that is "active" with an
// elevator that runs the phones job here (or, with MORVEL_SETUP_DECLINE set, is declined), then the
// real setup on a free port. It prints "Morvel setup: URL" as the program does and ends when the page
// says goodbye.
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <thread>

#include "app/install.h"
#include "app/setup.h"
#include "support/temp_dir.h"
#include "support/update_server.h"

using namespace update_test;

int main(int argc, char** argv) {
    const bool serve_only = argc > 1 && std::string(argv[1]) == "--serve-only";
    morvel_test::temp_dir home{"setup_page"};
    for (const char* d : {"data", "config", "cache"}) std::filesystem::create_directories(home.path(d));
    setenv("HOME", home.path("").c_str(), 1);
    setenv("XDG_DATA_HOME", home.path("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.path("config").c_str(), 1);
    setenv("XDG_CACHE_HOME", home.path("cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", home.path("").c_str(), 1);  // the one-setup lock is this run's own
    Server server(home.path("ca.pem"));
    const std::string program = "#!/bin/sh\nexit 0\n", model = bytes_of(3000000, 1), voice = bytes_of(400000, 2);
    auto line = [](const std::string& name, const std::string& body, const std::string& path) {
        return "file " + name + " " + sha_of(body) + " " + std::to_string(body.size()) + " /download/update/" + path +
               "\n";
    };
    server.route("/pc/latest.txt",
                 Route{signer().signed_list("morvel-update 1\nversion 5.0\n" + line("morvel", program, "m"))});
    server.route("/pc/latest2.txt",
                 Route{signer().signed_list("morvel-update 2\nversion 5.0\n" + line("whisper.bin", model, "w") +
                                            line("sirel/voices/orlend.safetensors", voice, "s"))});
    server.route("/download/update/m", Route{program});
    Route slow{model};
    slow.pace_ms = 15;  // about 3 s: long enough to see the download
    server.route("/download/update/w", slow);
    server.route("/download/update/s", Route{voice});
    if (serve_only) {
        // For a run of the real program: the settings that point it here, then serve until stdin ends.
        std::printf("MORVEL_UPDATE_TEST_HOST=127.0.0.1:%d MORVEL_UPDATE_TEST_CA=%s MORVEL_UPDATE_TEST_KEY=%s\n",
                    server.port, server.tls.ca_file.c_str(), signer().public_hex().c_str());
        std::fflush(stdout);
        char c;
        while (std::fread(&c, 1, 1, stdin) == 1) {
        }
        return 0;
    }
    morvel_firewall_check() = [] { return true; };
    morvel_elevator() = [](const std::vector<std::string>& argv, int& code, std::string&) {
        if (std::getenv("MORVEL_SETUP_DECLINE")) {
            code = 126;
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return morvel_setup_job(argv, code);
    };
    setenv("MORVEL_SETUP_CORES", "2", 1);
    setenv("MORVEL_SETUP_GB", "16", 1);
    return morvel_setup_run(home.path("elsewhere"), 0, false);
}
