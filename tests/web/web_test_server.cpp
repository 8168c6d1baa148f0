// The real request handlers on a loopback port, over a stand-in interpreter and a scripted microphone,
// for the browser tests. It prints {"port":N} and then takes one JSON command per line on standard
// input, answering each with one JSON line: inject events, change what /api/state reports, stop and
// start the server, and read back what the pages did (requests, browser sound, settings).
//   web_test_server [--loading] [--dir FOLDER]
#include <nlohmann/json.hpp>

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

#include "web/events.h"
#include "fakes/capture_fake.h"
#include "web/transcript.h"
#include "web/web_api.h"

using json = nlohmann::json;

namespace {

struct test_live {
    std::atomic<bool> listening{false}, voice_on{true};
    std::atomic<float> level_db{-120.0f};
    std::atomic<int> heard_count{0}, said_count{0};
    std::mutex mutex;
    std::vector<float> pushed;
    std::string terms;

    void push(const float* s, uint64_t n) {
        std::lock_guard lk(mutex);
        pushed.insert(pushed.end(), s, s + n);
    }
    void set_terms(const std::string& t) {
        std::lock_guard lk(mutex);
        terms = t;
    }
    std::string terms_text() {
        std::lock_guard lk(mutex);
        return terms;
    }
};

struct seen_request {
    std::string method, target;
    size_t body = 0;
    std::string origin;
};

}  // namespace

int main(int argc, char** argv) {
    std::atomic<bool> loading{false};
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("morvel-web-test-" + std::to_string(::getpid()));
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--loading") loading = true;
        if (a == "--dir" && i + 1 < argc) dir = argv[++i];
    }
    std::filesystem::create_directories(dir / "settings");

    test_live live;
    auto backend = std::make_shared<morvel_capture_fake>();
    {
        morvel_fake_device m;
        m.id = "mic1";
        m.name = "Desk mic";
        m.format = {false, 1, 2, 48000.0};
        backend->add(m);
        morvel_fake_device bad;
        bad.id = "bad";
        bad.name = "Broken mic";
        bad.open_error = {morvel_capture_fault::in_use, "open", "held by another program"};
        backend->add(bad);
        morvel_fake_device spk;
        spk.id = "spk";
        spk.name = "Speakers";
        spk.output = true;
        backend->add(spk);
        backend->default_input = "mic1";
    }
    morvel_mic mic(backend);
    std::mutex mic_mutex, mic_why_mutex;
    std::string mic_why;
    double mic_rate = 0.0;
    std::atomic<bool> english_wanted{false}, run_stop{false};
    std::atomic<double> win_bye{0.0}, win_seen{0.0};
    std::atomic<bool> restart{false}, stop{false};
    std::mutex up_mutex;
    std::atomic<int> up_stage{0};
    std::string up_new, up_why;
    std::atomic<bool> up_check{false};
    morvel_log_sink log;
    log.out = nullptr;

    morvel_server server;
    transcript_file transcript;
    morvel_event_senders senders(server, transcript);

    std::mutex seen_mutex;
    std::vector<seen_request> seen;
    std::vector<int16_t> mic_bodies;
    std::vector<std::string> mic_rates;
    std::string allow_why;
    std::vector<std::string> addresses;

    morvel_web_context ctx;
    ctx.live = morvel_web_bind_live(live);
    ctx.mic = &mic;
    ctx.mic_mutex = &mic_mutex;
    ctx.mic_why_mutex = &mic_why_mutex;
    ctx.mic_why = &mic_why;
    ctx.mic_rate = &mic_rate;
    ctx.on_samples = [](const float*, int, double) {};
    ctx.on_mic_stopped = [&](const std::string& m) {
        morvel_mic_stopped(live.listening, mic_why_mutex, mic_why, m, stderr);
    };
    ctx.english_wanted = &english_wanted;
    ctx.run_stop = &run_stop;
    ctx.settings_dir = (dir / "settings").string();
    ctx.transcripts = (dir / "transcripts").string();
    ctx.open_folder = [](const std::string&) {};
    ctx.server = &server;
    ctx.allow_phones = [&](std::string& why) {
        std::lock_guard lk(seen_mutex);
        why = allow_why;
        return allow_why.empty();
    };
    ctx.reopen_all = [&](std::string&) {
        server.local_only = false;  // reported only: the tests stay on loopback
        return true;
    };
    ctx.addresses = [&] {
        std::lock_guard lk(seen_mutex);
        return addresses;
    };
    ctx.version = "2.1";
    ctx.update = {&up_mutex, &up_stage, &up_new, &up_why, &up_check};
    ctx.win_bye = &win_bye;
    ctx.win_seen = &win_seen;
    ctx.restart = &restart;
    ctx.stop = &stop;
    ctx.log = &log;
    ctx.out = stderr;

    morvel_web_loading_context lctx;
    lctx.win_bye = &win_bye;

    auto record = [&](const morvel_request& rq) {
        std::lock_guard lk(seen_mutex);
        seen.push_back({rq.method, rq.path + (rq.query.empty() ? "" : "?" + rq.query), rq.body.size(), rq.origin});
        if (rq.method == "POST" && rq.path == "/mic") {
            mic_rates.push_back(rq.q("rate"));
            for (size_t i = 0; i + 1 < rq.body.size(); i += 2)
                mic_bodies.push_back(int16_t(uint16_t(uint8_t(rq.body[i]) | uint8_t(rq.body[i + 1]) << 8)));
        }
    };
    auto api_handler = morvel_web_api_handler(ctx);
    auto loading_handler = morvel_web_loading_handler(lctx);
    server.log = [](const std::string& l) { std::fprintf(stderr, "server: %s\n", l.c_str()); };
    server.local_only = true;
    server.handler = [&](const morvel_request& rq) {
        record(rq);
        return loading ? loading_handler(rq) : api_handler(rq);
    };
    std::string why;
    if (!server.start(0, why)) {
        std::fprintf(stderr, "web_test_server: %s\n", why.c_str());
        return 1;
    }
    const int port = server.port;
    ctx.port = port;
    lctx.port = port;
    std::cout << json{{"port", port}}.dump() << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        json c, r = json::object();
        try {
            c = json::parse(line);
        } catch (const std::exception& e) {
            std::cout << json{{"error", e.what()}}.dump() << std::endl;
            continue;
        }
        const std::string cmd = c.value("cmd", "");
        if (cmd == "said") {
            senders.english_spoken = c.value("english", false);
            senders.said(c.value("id", 0), c.value("heard", ""), c.value("tr", ""));
        } else if (cmd == "writing") {
            senders.english_spoken = c.value("english", false);
            senders.writing(c.value("id", 0), c.value("text", ""));
        } else if (cmd == "sound") {
            const int n = c.value("count", 2400);
            const double f = c.value("freq", 440.0);
            std::vector<float> s(static_cast<size_t>(n));
            for (int i = 0; i < n; ++i) s[size_t(i)] = float(0.5 * std::sin(2 * M_PI * f * i / 24000.0));
            for (int k = 0; k < c.value("times", 1); ++k) senders.sound(c.value("id", 0), s.data(), s.size());
        } else if (cmd == "set") {
            if (c.contains("phones")) server.local_only = !c["phones"].get<bool>();
            if (c.contains("computer")) backend->server = c["computer"].get<bool>();
            if (c.contains("spoken")) english_wanted = c["spoken"] == "en";
            if (c.contains("voice")) live.voice_on = c["voice"].get<bool>();
            if (c.contains("level")) live.level_db = c["level"].get<float>();
            if (c.contains("transcripts")) ctx.transcripts = c["transcripts"].get<std::string>();
            std::lock_guard lk(seen_mutex);
            if (c.contains("addresses")) addresses = c["addresses"].get<std::vector<std::string>>();
            if (c.contains("allow")) allow_why = c["allow"].get<std::string>();
        } else if (cmd == "update") {
            std::lock_guard lk(up_mutex);
            up_new = c.value("new", "");
            up_why = c.value("why", "");
            up_stage = c.value("stage", 0);
        } else if (cmd == "lose") {
            backend->lose(c.value("id", "mic1"));
        } else if (cmd == "mic") {
            std::lock_guard lk(mic_mutex);
            if (c.value("on", false)) {
                if (!mic.start(c.value("dev", "mic1"), ctx.on_samples, ctx.on_mic_stopped)) r["error"] = mic.error;
            } else {
                mic.stop();
            }
        } else if (cmd == "down") {
            server.stop();
        } else if (cmd == "up" || cmd == "ready") {
            // "up" starts the server again as it was; "ready" swaps the loading page for the real handler.
            server.stop();
            if (cmd == "ready") loading = false;
            if (!server.start(port, why)) r["error"] = why;
        } else if (cmd == "state") {
            std::lock_guard lk(seen_mutex);
            r = {{"listening", live.listening.load()},
                 {"voice", live.voice_on.load()},
                 {"english_wanted", english_wanted.load()},
                 {"run_stop", run_stop.load()},
                 {"listeners", server.listeners()},
                 {"voice_listeners", server.voice_listeners()},
                 {"win_bye", win_bye.load()},
                 {"win_seen", win_seen.load()},
                 {"mic_running", mic.running.load()},
                 {"mic_error", mic.error},
                 {"phones", !server.local_only.load()},
                 {"terms", live.terms_text()},
                 {"up_stage", up_stage.load()},
                 {"up_check", up_check.load()},
                 {"restart", restart.load()}};
            std::lock_guard pk(live.mutex);
            r["pushed"] = live.pushed.size();
        } else if (cmd == "clear_run_stop") {
            run_stop = false;
        } else if (cmd == "requests") {
            std::lock_guard lk(seen_mutex);
            json list = json::array();
            for (const auto& s : seen)
                list.push_back({{"method", s.method}, {"target", s.target}, {"body", s.body}, {"origin", s.origin}});
            r["requests"] = list;
            if (c.value("clear", false)) seen.clear();
        } else if (cmd == "mic_sound") {
            std::lock_guard lk(seen_mutex);
            r["rates"] = mic_rates;
            r["samples"] = mic_bodies;
            std::lock_guard pk(live.mutex);
            r["pushed"] = live.pushed;
        } else if (cmd == "quit") {
            std::cout << "{}" << std::endl;
            break;
        } else {
            r["error"] = "unknown command " + cmd;
        }
        std::cout << r.dump() << std::endl;
    }
    server.stop();
    {
        std::lock_guard lk(mic_mutex);
        mic.stop();
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
