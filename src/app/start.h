// What start-up wires around the interpreter: the sound roads (the computer's capture resampled to
// 16 kHz, the WAV replay) and the web service's two request handlers. Their state lives behind this
// small face in plain types, so that start-up's own source file needs none of the sound code's or the
// web API's types.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/app.h"
#include "app/options.h"
#include "sound/mic.h"
#include "sound/sound.h"
#include "web/server.h"

struct morvel_log_sink;

class morvel_sound_roads {
public:
    // push: where 16 kHz mono samples go (the interpreter's push).
    explicit morvel_sound_roads(std::function<void(const float* samples, int count)> push);
    ~morvel_sound_roads();
    morvel_sound_roads(const morvel_sound_roads&) = delete;
    morvel_sound_roads& operator=(const morvel_sound_roads&) = delete;

    // The capture thread's callbacks for morvel_mic::start.
    morvel_samples_fn on_samples();
    morvel_stopped_fn on_mic_stopped(std::atomic<bool>& listening, std::mutex& why_mutex, std::string& why);
    // The input rate the capture road's resampler is set for; set to 0 before each new capture (while
    // none runs) so that its first packet sets the resampler up afresh.
    double& capture_rate();

    // Reads the WAV file and starts replaying it from `from` seconds; false (with the message printed
    // and stop set) when the file can't be read.
    bool play_wav(const std::string& path, double from, std::atomic<bool>& stop);
    // The same with a file already read.
    void play_wav(const std::string& path, morvel_wav wav, double from, std::atomic<bool>& stop);
    // Waits for the replay to end (it watches stop); nothing when none runs.
    void join_wav();

private:
    struct impl;
    std::unique_ptr<impl> p;
};

// The web service's handlers over start-up's state, the process-wide flags and the update status.
class morvel_web_handlers {
public:
    morvel_web_handlers();
    ~morvel_web_handlers();
    morvel_web_handlers(const morvel_web_handlers&) = delete;
    morvel_web_handlers& operator=(const morvel_web_handlers&) = delete;

    // The loading-time handler (the loading page and the window's goodbye), and its gate.
    morvel_handler loading();
    morvel_gate loading_gate();
    // The API handler over the running program (which must outlive the server), and its gate (valid once
    // api has wired the handler).
    morvel_handler api(morvel_app& app, morvel_sound_roads& sound);
    morvel_gate api_gate();
    // The port the servers listen on (the handlers check Host and Origin against it).
    void set_port(int port);

private:
    struct impl;
    std::unique_ptr<impl> p;
};

// ---- start-up's tidy (start_tidy.cpp) ----

// Removes what writers killed before they placed their files left (new files that no writer, in this
// process or another, holds any more; targets set aside, put back where the name is missing): beside
// the terms (where they are and where a save puts them), the program folder's records, the phones record
// and, with updates on, anywhere in the update folder (staged files and run copies too) and in this
// user's update records.
void morvel_tidy_own_files(const std::string& home_dir, const std::string& settings_dir, const std::string& terms_path,
                           bool updates);

// ---- start-up's checks and messages (start_checks.cpp) ----

// The files and folders named on the command line that are not there, one line each with its option
// ("  --gemma PATH"), under a line that says so; "" when every one is there. Files that will not be used
// (--gemma with --no-gemma, --voice-dir with --old-voice) are not asked for.
std::string morvel_named_files_problem(const morvel_options& o);

// What is wrong with the transcripts folder given with --transcripts, "" when nothing is: it is a file, a
// device or a pipe, or it is missing below something that is not a folder.
std::string morvel_transcripts_problem(const morvel_options& o);

// The speech detector's file, checked with the other model files before anything slow loads, so that a
// damaged one is named at once and not first met by a hearer. use: the file loads, so the hearers may be
// given it; message: what to say when it does not (empty when it loads or is simply not there and was
// not named); fatal: the user named it with --vad, and running without it would hear noise as speech.
struct morvel_detector_check {
    bool use = false, fatal = false;
    std::string message;
};
morvel_detector_check morvel_check_detector(const std::string& path, bool given);

// The voice folder start-up found (empty: none): empty when it holds the voice engine's config.json,
// else the message. A folder named with --voice-dir is named back as given, not as a place to put one.
std::string morvel_voice_folder_problem(const std::string& voice_dir, const std::string& given,
                                        const std::string& program_dir);

// Whether a Morvel answers on the loopback port: its state (or, while it loads, its loading-time
// answer) comes back from "/api/state" within a couple of seconds.
bool morvel_answers_on(int port);

// What start-up says when the page's port cannot be used. this_users: one of this user's Morvels serves
// that port (its page lock is held, or the running copy noted it); start-up then says that Morvel already
// runs there, with its address. Another Morvel that answers there is another user's (on Linux every user
// has a runtime folder of their own, on Windows every session its own names): start-up says so and how to
// choose another port, and gives no address of theirs. Otherwise the reason.
std::string morvel_page_failure(const std::string& why, int port, bool this_users);
