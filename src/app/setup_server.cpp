// The setup: a page on 127.0.0.1 (the program's own web server with a handler of its own) from which
// the user installs the program, watches the download, lets phones in and opens the installed program.
// Three threads besides the watch loop: the size, the download and the phones. Every route that acts
// needs the run's random token and a Host and Origin of this server, so no other page in the browser
// can install, raise the administrator prompt or start the program.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/install.h"
#include "app/options.h"
#include "app/setup.h"
#include "app/shell.h"
#include "os/console.h"
#include "os/cpus.h"
#include "os/crypto.h"
#include "os/instance.h"
#include "os/process.h"
#include "os/window.h"
#include "web/server.h"
#include "web/web_api.h"

// Returns why the setup should close, or an empty text to keep it open. All times are morvel_now()
// seconds, and 0 for asked or bye means it has not happened yet. The watch loop calls this about
// four times a second.
std::string morvel_setup_close_reason(double now, double start, double asked, double bye) {
    const std::string closed = "the window closed or went to Morvel";
    if (asked == 0) {
        if (now - start > 180) return "no window asked in 3 minutes";
        if (bye > 0 && now - bye > 3) return closed;
        return "";
    }
    // A status request at bye + grace or later proves that a page is still there, for example
    // after a reload, and cancels the goodbye. With bye = 100 and no such request, the setup
    // closes once now is past 103.
    if (bye > 0 && asked < bye + morvel_setup_bye_grace_s && now - bye > 3) return closed;
    if (now - asked > 150) return "the window has not asked in 150 s";
    return "";
}

namespace fs = std::filesystem;

namespace {

// 16 random bytes become 32 hex digits. When the system gives no random bytes the token is empty,
// and refused() then turns down every acting request.
std::string random_token() {
    unsigned char b[16];
    return os_random_bytes(b, sizeof b) ? to_hex(b, sizeof b) : "";
}

// What the page is shown, shared by the request handler and the worker threads under the state
// mutex. The stage moves forward from "start" to "download", then to "phones" or straight to
// "ready".
struct setup_state {
    std::string stage = "start";
    // True from the moment phones_thread is about to be made until it has its answer. It blocks a
    // second request and keeps the watch loop from closing the setup.
    bool asking = false;
    std::string phones_why;
    bool sized = false;
    int64_t done = 0, total = 0, left = 0;
    std::vector<morvel_install_part> parts;
    // Time and bytes done of the last 8 s or so of the download, oldest first; the speed is taken
    // from its two ends.
    std::deque<std::pair<double, int64_t>> samples;
    double speed = 0;
    int cores = 0;
    double memory_gb = 0;
    int trouble = 0;
    std::string why;
    // Set after a start that worked, so a repeated open request answers "ok" without starting the
    // program twice.
    bool opened = false;
};

}  // namespace

// Sleeps in naps of 100 ms; false as soon as stop is set.
bool sleep_or_stop(const std::atomic<bool>& stop, double seconds) {
    for (double t = 0; t < seconds; t += 0.1) {
        if (stop.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !stop.load();
}

// The wait and the start go through this one shared object, and the caller can replace either.
// Nothing locks it, so change it before morvel_setup_run starts its threads.
morvel_setup_hooks& morvel_setup_seams() {
    static morvel_setup_hooks h{sleep_or_stop,
                                [](const std::vector<std::string>& argv, const std::string& folder,
                                   unsigned long& error) { return os_start_detached(argv, folder, error); }};
    return h;
}

// Blocks until the setup closes. Returns 0 after a served page or when another setup holds the
// lock, and 1 when the page could not be served. The threads and the handler use its local
// variables by reference, so the threads must be joined before it returns.
int morvel_setup_run(const std::string& program_folder, int port, bool show_window) {
    static os_instance_lock one_setup;
    // Being static, the lock is held until the process ends. If it cannot be opened at all, the
    // setup goes on without it.
    if (one_setup.open("MorvelSetup") && one_setup.wait(0) != os_instance_lock::taken) return 0;

    const std::string dir = morvel_install_dir();
    std::mutex m;  // the state mutex
    setup_state st;
    // Run from the install folder, the program is already in place: the install step is skipped
    // and the download starts without a click.
    if (!dir.empty() && same_path(program_folder, dir)) st.stage = "download";
    // The page's window is the setup's face; once its console is gone, messages go to the log and boxes.
    if (show_window && os_console_leave_if_own()) g_no_console = true;
    st.cores = os_physical_cores();  // cores, not hardware threads: two threads of one core are no second core
    st.memory_gb = os_memory_bytes() / 1073741824.0;
    // These two variables override what was measured; text that is not a number gives 0.
    if (const char* c = std::getenv("MORVEL_SETUP_CORES")) st.cores = std::atoi(c);
    if (const char* g = std::getenv("MORVEL_SETUP_GB")) st.memory_gb = std::atof(g);

    std::atomic<bool> stop{false};
    std::atomic<int> ask_count{0};
    // Atomics, so the watch loop reads them without the state mutex; 0 means not yet.
    std::atomic<double> last_ask{0.0}, bye_at{0.0};
    // Guards download_started and the making of download_thread and phones_thread. The phones
    // route takes it while holding the state mutex, so do not lock the state mutex in the opposite
    // order.
    std::mutex threads_mutex;
    bool download_started = false;
    std::thread size_thread, download_thread, phones_thread;
    std::mutex install_mutex;  // one install_self at a time
    const std::string token = random_token();

    auto progress = [&](int64_t done, int64_t total, const std::vector<morvel_install_part>& parts) {
        std::lock_guard lock(m);
        const double now = morvel_now();
        // A jump faster than 500 MB/s is not counted as speed: the samples start afresh. A gap of
        // 0.2 s allows 100 MB, so a step of 300 MB clears them. Gaps up to 0.05 s get a flat 25
        // MB, since a tiny divisor would make any step look too fast.
        if (!st.samples.empty()) {
            const auto [t, b] = st.samples.back();
            const double allowed = now - t > 0.05 ? (now - t) * 5e8 : 2.5e7;
            if (double(done - b) > allowed) st.samples.clear();
        }
        // The count can fall back, and samples across that would give a negative speed.
        if (done < st.done) st.samples.clear();
        // Samples older than 8 s are dropped, but two stay so that there is a span to measure.
        st.samples.emplace_back(now, done);
        while (st.samples.size() > 2 && st.samples.front().first < now - 8) st.samples.pop_front();
        // Under 1 s of span the last speed stays, which also rules out a division by zero. From 40
        // MB at 100 s to 200 MB at 108 s gives 20 MB/s.
        if (st.samples.back().first - st.samples.front().first >= 1)
            st.speed = double(st.samples.back().second - st.samples.front().second) /
                       (st.samples.back().first - st.samples.front().first);
        st.sized = true;
        st.done = done;
        st.total = total;
        st.left = total - done;
        st.parts = parts;
        // Bytes are moving again, so the trouble of an earlier try is taken off the page.
        st.trouble = 0;
        st.why.clear();
    };
    // Starts the download thread at most once, however often it is called. Looking at stop under
    // the lock pairs with the shutdown, which takes the same lock before joining: either the
    // thread is already there to be joined, or it is not made.
    auto start_download = [&] {
        std::lock_guard lock(threads_mutex);
        if (download_started || stop.load()) return;
        download_started = true;
        download_thread = std::thread([&] {
            while (!stop.load()) {
                std::string error;
                morvel_install_trouble trouble = 0;
                if (morvel_install_download(dir, progress, stop, error, trouble)) {
                    // Asked before the state mutex is taken, so the page's status requests need
                    // not wait for the answer.
                    const bool reach = morvel_phones_reach(dir);
                    std::lock_guard lock2(m);
                    st.stage = reach ? "ready" : "phones";
                    return;
                }
                // An end caused by stop is no trouble to show; it is logged and the state stays as
                // it is.
                if (stop.load()) {
                    std::printf("setup: the download stopped with the setup (%s)\n", error.c_str());
                    std::fflush(stdout);
                    return;
                }
                {
                    std::lock_guard lock2(m);
                    st.trouble = trouble;
                    st.why = error;
                }
                std::printf("setup: the download stopped: %s\n", error.c_str());
                // A file that arrived whole but is not the listed one would only come the same way
                // again: the next try waits, as the update watcher does.
                const bool not_listed = error.ends_with(": SHA-256 does not match");
                if (not_listed)
                    std::printf("setup: the server's file is not the listed one; the next try is in %.0f minutes\n",
                                morvel_setup_not_listed_wait_s / 60);
                std::fflush(stdout);
                if (!morvel_setup_seams().wait(stop, not_listed ? morvel_setup_not_listed_wait_s : 10)) return;
            }
        });
    };

    morvel_server server;
    server.local_only = true;
    // The port the server really got, filled in after start() returns. Until then no Host matches
    // and requests get 403.
    std::atomic<int> bound{0};
    // The request handler.
    server.handler = [&](const morvel_request& rq) -> morvel_reply {
        morvel_reply r;
        const std::string here1 = "127.0.0.1:" + std::to_string(bound.load()),
                          here2 = "localhost:" + std::to_string(bound.load());
        if (rq.host != here1 && rq.host != here2) {
            r.status = 403;
            r.type = "text/plain";
            r.body = "not this server";
            return r;
        }
        // True when an acting request must be turned down. A missing Origin is accepted, as not
        // every client sends one, but the token is still needed. The test for an empty token
        // matters: without it, a request with no t would match.
        auto refused = [&]() -> bool {
            const bool origin_ok =
                rq.origin.empty() || rq.origin == "http://" + here1 || rq.origin == "http://" + here2;
            return !origin_ok || token.empty() || rq.q("t") != token;
        };
        if (rq.path == "/" || rq.path == "/setup") {
            std::string page(morvel_web_file("setup.html"));
            const std::string mark = "%%MORVEL_TOKEN%%";
            // The page gets the token here, and sends it back as t. A page from another origin
            // cannot read this reply, so it does not learn the token.
            const size_t at = page.find(mark);
            if (at != std::string::npos) page.replace(at, mark.size(), token);
            r.body = page;
            return r;
        }
        if (rq.path == "/favicon.svg") {
            r.type = "image/svg+xml";
            r.body = std::string(morvel_web_file("favicon.svg"));
            return r;
        }
        if (rq.path == "/api/setup") {
            // Each status request is also the page's sign of life, which morvel_setup_close_reason
            // weighs against the goodbye.
            last_ask = morvel_now();
            ++ask_count;
            std::lock_guard lock(m);
            std::string parts;
            for (const morvel_install_part& p : st.parts)
                parts += std::string(parts.empty() ? "" : ",") + "{\"id\":\"" + p.id +
                         "\",\"done\":" + std::to_string(p.done) + ",\"total\":" + std::to_string(p.total) + "}";
            r.type = "application/json";
            // The JSON is put together by hand. Stage and part ids go in unescaped and must hold
            // no quotes or backslashes; the free texts go through morvel_json. Speed is shown as 0
            // during trouble, and memory is rounded, so 15.7 becomes 16.
            r.body = "{\"stage\":\"" + st.stage + "\",\"asking\":" + (st.asking ? "true" : "false") +
                     ",\"phones_why\":" + morvel_json(st.phones_why) + ",\"sized\":" + (st.sized ? "true" : "false") +
                     ",\"done\":" + std::to_string(st.done) + ",\"total\":" + std::to_string(st.total) +
                     ",\"left\":" + std::to_string(st.left) + ",\"trouble\":" + std::to_string(st.trouble) +
                     ",\"why\":" + morvel_json(st.why) +
                     ",\"speed\":" + std::to_string(st.trouble == 0 ? int64_t(st.speed) : 0) +
                     ",\"cores\":" + std::to_string(st.cores) +
                     ",\"memory_gb\":" + std::to_string(int(st.memory_gb + 0.5)) + ",\"parts\":[" + parts + "]}";
            return r;
        }
        // A new acting route must be named here as well, or it gets 404 before its branch is
        // reached. So does any method but POST.
        const bool api = rq.path == "/api/setup/bye" || rq.path == "/api/setup/install" ||
                         rq.path == "/api/setup/phones" || rq.path == "/api/setup/open";
        if (!api || rq.method != "POST") {
            r.status = 404;
            r.body = "not here";
            return r;
        }
        if (refused()) {
            r.status = 403;
            r.type = "text/plain";
            r.body = "this page may not ask that";
            return r;
        }
        r.type = "text/plain";
        r.body = "ok";
        if (rq.path == "/api/setup/bye") {
            // Just the time is noted; the watch loop decides, as a page may come back.
            bye_at = morvel_now();
            std::printf("setup: the window said goodbye\n");
            std::fflush(stdout);
        } else if (rq.path == "/api/setup/install") {
            // A second click waits here, then finds the stage at "download" and does not install
            // again. The reply is "ok" even when the install fails: the page learns of it from
            // trouble and why in its next status request.
            std::lock_guard one(install_mutex);
            std::string stage;
            int64_t total = 0;
            {
                // Copied out so that install_self runs without the state mutex and status requests
                // are answered meanwhile. The total is still 0 if the size is not known yet.
                std::lock_guard lock(m);
                stage = st.stage;
                total = st.total;
            }
            if (stage == "start") {
                std::string why;
                const bool ok = install_self(total, why);
                std::lock_guard lock(m);
                if (ok)
                    st.stage = "download";
                else
                    st.trouble = 3, st.why = why;
            }
            bool go;
            {
                // Read again, since the install may have just moved the stage on. A click during
                // the download also gets here, and start_download ignores it.
                std::lock_guard lock(m);
                go = st.stage == "download";
            }
            if (go) start_download();
        } else if (rq.path == "/api/setup/phones") {
            std::lock_guard lock(m);
            if (st.stage == "phones" && !st.asking) {
                if (rq.q("allow") == "1") {
                    st.asking = true;
                    st.phones_why.clear();
                    std::lock_guard lock2(threads_mutex);
                    // A finished thread must be joined before its variable is assigned again, or
                    // std::terminate is called. Joining under the state mutex cannot hang: asking
                    // was false, so the earlier thread is done with that mutex.
                    if (phones_thread.joinable()) phones_thread.join();
                    if (!stop.load())
                        phones_thread = std::thread([&] {
                            // Runs without the state mutex while the permission is asked. On
                            // failure the stage stays "phones", so the user can try again or go on
                            // without phones.
                            std::string why;
                            // The installed program is opened on its default port.
                            const bool ok = morvel_allow_phones(morvel_default_options(1).port, why);
                            std::lock_guard lock3(m);
                            st.asking = false;
                            if (ok)
                                st.stage = "ready";
                            else
                                st.phones_why = why.empty() ? "failed" : why;
                        });
                    else
                        st.asking = false;
                } else {
                    // Any answer other than allow=1 goes on without letting phones in.
                    st.stage = "ready";
                }
            }
        } else if (rq.path == "/api/setup/open") {
            // Held across the start, so two requests at once cannot both find opened false.
            std::lock_guard lock(m);
            if (st.stage != "ready") {
                r.status = 409;
                r.body = "not ready";
                return r;
            }
            if (!st.opened) {
                const std::string exe = dir + "/" + morvel_program_file;
                unsigned long error = 0;
                if (!morvel_setup_seams().start({exe, "--no-browser"}, dir, error)) {
                    r.status = 500;
                    r.body = "Morvel did not start (" + std::to_string(error) + ")";
                    return r;
                }
                st.opened = true;
            }
        }
        return r;
    };

    if (st.stage == "start") {
        size_thread = std::thread([&] {
            while (!stop.load()) {
                std::string version, error;
                int64_t total = 0, to_fetch = 0;
                morvel_install_trouble trouble = 0;
                if (morvel_install_size(dir, version, total, to_fetch, error, trouble)) {
                    std::lock_guard lock(m);
                    st.sized = true;
                    st.trouble = 0;
                    st.total = total;
                    st.left = to_fetch;
                    // What is already on disk counts as done: 6 GB in total with 1.5 GB to fetch
                    // shows 4.5 GB.
                    st.done = total - to_fetch;
                    st.why.clear();
                    return;
                }
                {
                    std::lock_guard lock(m);
                    st.trouble = trouble;
                    st.why = error;
                }
                if (!morvel_setup_seams().wait(stop, 10)) return;
            }
        });
    } else {
        start_download();
    }

    std::string why;
    const bool serving = server.start(port, why);
    if (!serving) {
        std::printf("Morvel's setup could not start its page: %s\n", why.c_str());
    } else {
        bound = server.port;
        const std::string url = "http://127.0.0.1:" + std::to_string(bound.load()) + "/";
        std::printf("Morvel setup: %s\n", url.c_str());
        std::fflush(stdout);
        if (show_window) morvel_open_window(url, 760, 580);
        const double start = morvel_now();
        double line_at = start;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
            const double asked = last_ask.load(), bye = bye_at.load(), now = morvel_now();
            std::string stage;
            bool asking;
            int64_t done, total;
            {
                std::lock_guard lock(m);
                stage = st.stage;
                asking = st.asking;
                done = st.done;
                total = st.total;
            }
            // One log line every 10 s; exchange(0) makes the count the requests since the last
            // line.
            if (now - line_at >= 10) {
                std::printf("setup: %.0f s, %s, %.2f of %.2f GB, the page asked %d times\n", now - start, stage.c_str(),
                            double(done) / 1e9, double(total) / 1e9, ask_count.exchange(0));
                std::fflush(stdout);
                line_at = now;
            }
            std::string reason;
            // The order matters. A stop request ends the setup even while the phones permission is
            // pending; otherwise that permission keeps it open whatever the page does. Once it is
            // answered, a goodbye from 20 s ago closes the setup on the next pass.
            if (g_stop.load()) reason = "stopped";  // the program was asked to end
            if (asking && reason.empty()) continue;
            if (reason.empty()) reason = morvel_setup_close_reason(now, start, asked, bye);
            if (!reason.empty()) {
                std::printf("setup: closing (%s)\n", reason.c_str());
                std::fflush(stdout);
                break;
            }
        }
    }
    // Must come before the joins, as the size and download loops run until they see it or succeed.
    stop = true;
    if (size_thread.joinable()) size_thread.join();
    { std::lock_guard lock(threads_mutex); }
    // The lock taken just before lets a start_download already under way finish assigning the
    // thread; a later one sees stop and makes none.
    if (download_thread.joinable()) download_thread.join();
    {
        // The server still answers here, so the lock keeps the phones route from replacing the
        // thread during the join. This waits until morvel_allow_phones returns, since that thread
        // does not look at stop.
        std::lock_guard lock(threads_mutex);
        if (phones_thread.joinable()) phones_thread.join();
    }
    server.stop();
    std::printf("setup: closed\n");
    std::fflush(stdout);
    return serving ? 0 : 1;  // a page that never served is a failed start, as the interpreter's is
}
