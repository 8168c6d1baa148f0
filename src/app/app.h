// The running program's state, owned by main for the whole run: the interpreter, the computer's
// microphone and why it last stopped, the direction asked for, the web server with its event senders, the
// transcript and the log. The web handlers (morvel_web_handlers::api) read and change it.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "live/live.h"
#include "sound/mic.h"
#include "web/events.h"
#include "web/server.h"
#include "web/transcript.h"

struct morvel_app {
    std::unique_ptr<morvel_live> live;  // loaded by start-up before the handlers use it

    morvel_mic mic;  // started and stopped only under mic_mutex; over the system's sound unless a test gives
                     // a backend of its own
    std::mutex mic_mutex;
    std::mutex mic_why_mutex;
    std::string mic_why;  // why the capture last stopped by itself (under mic_why_mutex)

    std::atomic<bool> run_stop{false};        // ends the current interpreter run
    std::atomic<bool> english_wanted{false};  // the direction asked for (English heard = true)

    morvel_server server;  // the loading page first, then the program's pages
    transcript_file transcript;
    morvel_event_senders senders{server, transcript};
    morvel_log_sink log_sink;

    // Settings the handlers need.
    std::string terms_path;  // the terms file in use, "" when none was found
    std::string settings_dir;
    bool updates_on = true;
    std::string wav;      // the replayed file, "" when none
    std::string version;  // the bundle's version, "" when none

    // What the handlers ask of the system. Empty means the real thing (the firewall job, the file manager,
    // the machine's network addresses, the server reopened for phones); tests put stand-ins here.
    std::function<bool(std::string& why)> allow_phones;
    std::function<void(const std::string& folder)> open_folder;
    std::function<std::vector<std::string>()> addresses;
    std::function<bool(std::string& why)> reopen_all;

    morvel_app() = default;
    explicit morvel_app(std::shared_ptr<morvel_capture_backend> capture) : mic(std::move(capture)) {}
    morvel_app(const morvel_app&) = delete;
    morvel_app& operator=(const morvel_app&) = delete;
};
