// The program's own state and request handlers (a morvel_app with an unloaded interpreter, wired by
// start-up's handlers) on a loopback port, over a scripted microphone and stand-ins for the system's
// firewall, file manager and addresses, for the browser tests. It prints {"port":N} and then takes one
// JSON command per line on standard input, answering each with one JSON line: inject events, change what
// /api/state reports, stop and start the server, and read back what the pages did (requests, browser
// sound, settings), and whether the supervision loop's window check would stop the program. What the
// program prints for people goes to standard error.
//   web_test_server [--loading] [--replay] [--dir FOLDER]   (--replay: as when a WAV file is replayed)
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/install.h"
#include "app/shell.h"
#include "app/start.h"
#include "fakes/capture_fake.h"

using json = nlohmann::json;

namespace {

// One request as the tests read it back. The target is the path, with "?" and the query added only
// when there is a query. Of the body only the size is kept here; the sound posted to /mic goes to
// a list of its own.
struct seen_request {
    std::string method, target;
    size_t body = 0;
    std::string origin;
};

// The answers' channel: the first standard output, kept while the program's own printing goes to
// standard error.
std::FILE* answers = nullptr;
// The flush matters because a stream to a pipe is normally held back in a buffer, and the tests
// wait for each line before going on. dump() without an indent puts everything on one line, with
// line breaks inside strings escaped.
void answer(const json& j) {
    std::fprintf(answers, "%s\n", j.dump().c_str());
    std::fflush(answers);
}

}  // namespace

int main(int argc, char** argv) {
    // The order counts: the first standard output is duplicated before descriptor 1 is pointed at
    // standard error. The other way round, the answers would go to standard error too.
    answers = fdopen(dup(1), "w");
    if (!answers || dup2(2, 1) < 0) return 1;
    std::atomic<bool> loading{false};
    bool replay = false;
    // The process id in the name keeps runs at the same time apart.
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("morvel-web-test-" + std::to_string(::getpid()));
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--loading") loading = true;
        if (a == "--replay") replay = true;
        // A --dir that comes last, with no folder after it, is ignored and the default folder
        // stays.
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    }
    std::filesystem::create_directories(dir / "settings");

    auto backend = std::make_shared<morvel_capture_fake>();
    backend->add_room();

    morvel_app app(backend);
    app.live = std::make_unique<morvel_live>();
    app.live->listening = false;
    app.settings_dir = (dir / "settings").string();
    app.transcript.folder = (dir / "transcripts").string();
    app.version = "2.1";
    if (replay) app.wav = (dir / "talk.wav").string();
    app.log_sink.out = nullptr;

    // Guards the lists below, allow_why and addresses, which the server's callbacks and the
    // command loop share.
    std::mutex seen_mutex;
    std::vector<seen_request> seen;
    std::vector<int16_t> mic_bodies;
    std::vector<std::string> mic_rates;
    std::string allow_why;
    std::vector<std::string> addresses;
    app.open_folder = [](const std::string&) {};
    // An empty allow_why means the firewall agrees. Any other text, put there by the "set"
    // command's "allow", is handed out as the reason for a refusal.
    app.allow_phones = [&](std::string& why) {
        std::lock_guard lk(seen_mutex);
        why = allow_why;
        return allow_why.empty();
    };
    app.reopen_all = [&](std::string&) {
        app.server.local_only = false;  // reported only: the tests stay on loopback
        return true;
    };
    app.addresses = [&] {
        std::lock_guard lk(seen_mutex);
        return addresses;
    };

    // The sound callback keeps this reference, so app.live must not be replaced from here on.
    morvel_live& live = *app.live;
    morvel_sound_roads sound([&live](const float* s, int n) { live.push(s, uint64_t(n)); });
    morvel_web_handlers handlers;
    morvel_server& server = app.server;

    auto record = [&](const morvel_request& rq) {
        std::lock_guard lk(seen_mutex);
        seen.push_back({rq.method, rq.path + (rq.query.empty() ? "" : "?" + rq.query), rq.body.size(), rq.origin});
        if (rq.method == "POST" && rq.path == "/mic") {
            mic_rates.push_back(rq.q("rate"));
            // Samples are 16 bits, low byte first: bytes 34 12 (hex) give 0x1234, or 4660, and FF
            // FF gives -1. The cast to uint8_t stops a negative char from spreading its sign into
            // the high byte. An odd last byte is dropped.
            for (size_t i = 0; i + 1 < rq.body.size(); i += 2)
                mic_bodies.push_back(int16_t(uint16_t(uint8_t(rq.body[i]) | uint8_t(rq.body[i + 1]) << 8)));
        }
    };
    auto api_handler = handlers.api(app, sound);
    auto loading_handler = handlers.loading();
    auto api_gate = handlers.api_gate();
    auto loading_gate = handlers.loading_gate();
    server.log = [](const std::string& l) { std::fprintf(stderr, "server: %s\n", l.c_str()); };
    server.local_only = true;
    // loading is read anew for each request, so "ready" changes the answers without wiring the
    // server again. Requests are recorded whichever handler answers.
    server.handler = [&](const morvel_request& rq) {
        record(rq);
        return loading ? loading_handler(rq) : api_handler(rq);
    };
    server.gate = [&](const morvel_request& rq, unsigned long long length) {
        return loading ? loading_gate(rq, length) : api_gate(rq, length);
    };
    std::string why;
    // Port 0 lets the system choose a free port, so the real number is known only after the start.
    if (!server.start(0, why)) {
        std::fprintf(stderr, "web_test_server: %s\n", why.c_str());
        return 1;
    }
    // Kept so that "up" and "ready" come back on the same port and pages already open can reach
    // the server again.
    const int port = server.port;
    handlers.set_port(port);
    answer(json{{"port", port}});

    // The supervision loop's window check, every 100 ms as the program's is every 200 ms: whether the
    // program would stop because its window closed. Asked to stop it answers No (and the window would
    // be opened again).
    std::atomic<bool> window_closed{false}, watching{true};
    std::atomic<double> watched_at{0.0};
    std::atomic<int> window_asked{0};
    morvel_window_watch watch;
    watch.mic_running = [&app] { return app.mic.running.load(); };
    watch.phone_listeners = [&server] { return server.phone_listeners(); };
    watch.ask_stop = [&window_asked] {
        ++window_asked;
        return false;
    };
    watch.log = [](const std::string& l) { std::fprintf(stderr, "window: %s\n", l.c_str()); };
    std::thread watcher([&] {
        while (watching) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            // The time is taken before the pass but published after it. A test that sees
            // watched_at later than its own change therefore knows that a whole pass has begun and
            // ended since.
            const double now = watch.now();
            watch.pass(g_win_bye, g_win_seen, window_closed);
            watched_at = now;
        }
    });

    // Returns a copy made under the lock. "state" and "mic_sound" call this while holding
    // seen_mutex, so code that holds audio_mutex must not wait for seen_mutex.
    auto pushed = [&live] {
        std::lock_guard lk(live.audio_mutex);
        return live.samples;
    };
    std::string line;
    // The end of standard input leaves the loop as "quit" does, so the clean-up below also runs
    // when the tests close the pipe.
    while (std::getline(std::cin, line)) {
        json c, r = json::object();
        try {
            c = json::parse(line);
        } catch (const std::exception& e) {
            // A line that isn't JSON still gets its one answer, which keeps commands and answers
            // in step.
            answer(json{{"error", e.what()}});
            continue;
        }
        const std::string cmd = c.value("cmd", "");
        if (cmd == "said") {
            app.senders.english_spoken = c.value("english", false);
            app.senders.said(c.value("id", 0), c.value("heard", ""), c.value("tr", ""));
        } else if (cmd == "writing") {
            app.senders.english_spoken = c.value("english", false);
            app.senders.writing(c.value("id", 0), c.value("text", ""));
        } else if (cmd == "sound") {
            const int n = c.value("count", 2400);
            const double f = c.value("freq", 440.0);
            std::vector<float> s(static_cast<size_t>(n));
            // A sine at half of full scale, 24000 samples a second. The defaults give 0.1 s
            // holding 44 whole cycles of 440 Hz, so blocks repeated by "times" join without a
            // jump.
            for (int i = 0; i < n; ++i) s[size_t(i)] = float(0.5 * std::sin(2 * M_PI * f * i / 24000.0));
            for (int k = 0; k < c.value("times", 1); ++k) app.senders.sound(c.value("id", 0), s.data(), s.size());
        } else if (cmd == "set") {
            // Only the fields present in the command change; the others keep their values.
            if (c.contains("phones")) server.local_only = !c["phones"].get<bool>();
            if (c.contains("computer")) backend->server = c["computer"].get<bool>();
            if (c.contains("spoken")) app.english_wanted = c["spoken"] == "en";
            if (c.contains("voice")) live.voice_on = c["voice"].get<bool>();
            if (c.contains("level")) live.level_db = c["level"].get<float>();
            std::lock_guard lk(seen_mutex);
            if (c.contains("addresses")) addresses = c["addresses"].get<std::vector<std::string>>();
            if (c.contains("allow")) allow_why = c["allow"].get<std::string>();
        } else if (cmd == "update") {
            // new_version and why change together under the mutex. stage comes last, and "state"
            // reads it without this lock.
            std::lock_guard lk(g_update.mutex);
            g_update.new_version = c.value("new", "");
            g_update.why = c.value("why", "");
            g_update.stage = c.value("stage", 0);
        } else if (cmd == "lose") {
            backend->lose(c.value("id", "mic1"));
        } else if (cmd == "mic") {
            std::lock_guard lk(app.mic_mutex);
            if (c.value("on", false)) {
                // Cleared before the start so that no rate from an earlier capture remains.
                sound.capture_rate() = 0.0;
                if (!app.mic.start(c.value("dev", "mic1"), sound.on_samples(),
                                   sound.on_mic_stopped(live.listening, app.mic_why_mutex, app.mic_why)))
                    r["error"] = app.mic.error;
            } else {
                app.mic.stop();
            }
        } else if (cmd == "down") {
            server.stop();
        } else if (cmd == "up" || cmd == "ready") {
            // "up" starts the server again as it was; "ready" swaps the loading page for the real handler.
            server.stop();
            // Changed between the stop and the start, so the restarted server begins with the real
            // gate and handler.
            if (cmd == "ready") loading = false;
            if (!server.start(port, why)) r["error"] = why;
        } else if (cmd == "state") {
            std::lock_guard lk(seen_mutex);
            r = {{"listening", live.listening.load()},
                 {"voice", live.voice_on.load()},
                 {"english_wanted", app.english_wanted.load()},
                 {"run_stop", app.run_stop.load()},
                 {"listeners", server.listeners()},
                 {"voice_listeners", server.voice_listeners()},
                 {"win_bye", g_win_bye.load()},
                 {"win_seen", g_win_seen.load()},
                 {"window_closed", window_closed.load()},
                 {"window_asked", window_asked.load()},
                 {"watched_at", watched_at.load()},
                 {"mic_running", app.mic.running.load()},
                 {"mic_error", app.mic.error},
                 {"phones", !server.local_only.load()},
                 {"terms", live.terms_text()},
                 {"up_stage", g_update.stage.load()},
                 {"up_check", g_update.check_now.load()},
                 {"restart", g_restart.load()},
                 {"pushed", pushed().size()}};
        } else if (cmd == "window_reset") {
            window_closed = false;
            window_asked = 0;
            g_win_bye = 0.0;
        } else if (cmd == "clear_run_stop") {
            app.run_stop = false;
        } else if (cmd == "requests") {
            std::lock_guard lk(seen_mutex);
            json list = json::array();
            for (const auto& s : seen)
                list.push_back({{"method", s.method}, {"target", s.target}, {"body", s.body}, {"origin", s.origin}});
            r["requests"] = list;
            // Cleared under the same lock as the copy, so a request arriving meanwhile is kept for
            // the next answer. The /mic lists are not cleared.
            if (c.value("clear", false)) seen.clear();
        } else if (cmd == "mic_sound") {
            std::lock_guard lk(seen_mutex);
            r["rates"] = mic_rates;
            r["samples"] = mic_bodies;
            // What reached the live sound buffer, beside the samples as the pages posted them.
            r["pushed"] = pushed();
        } else if (cmd == "quit") {
            // Answered here because the break skips the common answer below.
            answer(json::object());
            break;
        } else {
            r["error"] = "unknown command " + cmd;
        }
        answer(r);
    }
    // The watcher uses the server, the microphone and locals of main, so it is joined before they
    // are stopped or destroyed. Destroying a thread still joinable would end the program. The join
    // can wait out a sleep of 100 ms.
    watching = false;
    watcher.join();
    server.stop();
    {
        std::lock_guard lk(app.mic_mutex);
        app.mic.stop();
    }
    std::error_code ec;
    // Deletes the whole folder, also one given by --dir, so it must hold nothing worth keeping.
    // With ec a failed removal doesn't throw, and the exit code stays 0.
    std::filesystem::remove_all(dir, ec);
    return 0;
}
