// The program shell's process-wide flags and the small pieces of start-up that can be tested alone:
// file helpers, where the program and its files are, what gets loaded, the loading line, and the
// supervision loop's window-goodbye check.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "app/options.h"

// Set by the stop signals, the window-goodbye stop, an unreadable --wav file and the web API.
extern std::atomic<bool> g_stop;
// After shut-down, start the program again (set by the web API).
extern std::atomic<bool> g_restart;
// Steady-clock seconds at which the room screen said goodbye (0: none pending) and was last seen.
extern std::atomic<double> g_win_bye;
extern std::atomic<double> g_win_seen;
// No console: output goes to the log file and fatal messages to a dialog.
extern bool g_no_console;

// Seconds on the steady clock.
double morvel_now();

// Something is there: a file, or what a loader will refuse with its reason (a folder, a pipe, ...).
bool morvel_exists(const std::string& path);
// The largest terms file read: the most the room screen can send in one save.
inline constexpr uint64_t morvel_terms_max_bytes = uint64_t(16) << 20;
bool morvel_write_file(const std::string& path, const std::string& bytes);
bool morvel_make_dir(const std::string& path);  // exists as a folder now

// Standard output written as it is printed (a console's, a pipe's, a log file's); false when the C
// run-time refuses.
bool morvel_output_unbuffered();

// Shows a fatal start-up message: "%s Press Enter to close.\n" and a wait for one character with a
// console; without one, "%s\n" and a dialog titled "Morvel". The start-up stop watch is off from here on:
// a stop while the message waits closes it, and the start ends with its code 1.
void morvel_wait_close(const std::string& message);

// Start-up's stop watch. The stages before the interpreter runs wait for other processes or load for
// a long time in calls that do not look at the stop flag (the one-copy wait, the model loading). While
// the watch is on, a thread of its own sees a stop within a twentieth of a second, says so
// ("Stopping: asked to stop while starting.") and ends the process with code 0: nothing those stages do
// needs finishing. It is off while a newer program runs in this one's place (that one stops itself, and
// this one passes its code on), while a fatal message waits, and once the interpreter runs.
class morvel_start_stop {
public:
    morvel_start_stop() = default;
    morvel_start_stop(const morvel_start_stop&) = delete;
    morvel_start_stop& operator=(const morvel_start_stop&) = delete;
    // Starts watching (again); nothing when on already.
    void on(const std::atomic<bool>& stop);
    // Stops watching; once this returns the watch ends nothing any more. Nothing when off already.
    void off();
    // Says that start-up stops and ends the process with code 0.
    [[noreturn]] static void stop_now();

private:
    struct state;
    state* s = nullptr;  // lives until the process ends: the watch may end it at any moment
};
morvel_start_stop& morvel_start_stop_watch();

// The folder of the program file (exe_path, else argv0), "." when there is no separator.
std::string morvel_program_dir(const std::string& exe_path, const std::string& argv0);

// "http://localhost:" + port + "/screen", opened at 1100 x 720.
std::string morvel_screen_address(int port);
constexpr int morvel_window_width = 1100, morvel_window_height = 720;

// Model files: the folders searched, in order, for every file.
bool morvel_model_found(const std::string& home_dir);
// The path of a model file: the option value; else the staged copy; else the first of home_dir,
// home_dir/models, ".", "models" that holds it; else the bare name.
std::string morvel_model_path(const std::string& name, const std::string& given,
                              const std::map<std::string, std::string>& staged, const std::string& home_dir);

// app_data_base + "/Morvel" when app_data_base is not empty and that folder exists or could be made
// (nothing in the way is a file); else home_dir. The folder is not made here: whoever saves in it makes it.
std::string morvel_settings_dir(const std::string& app_data_base, const std::string& home_dir);
// --terms; else home_dir/terms.txt, else settings_dir/terms.txt when it exists; else "".
std::string morvel_terms_path(const std::string& given, const std::string& home_dir, const std::string& settings_dir);
// "" with --no-transcript; --transcripts; else without --wav documents + "/Morvel"; else "". Nothing is
// made here: the folder is made once the program runs (a start that fails leaves none behind).
std::string morvel_transcripts_dir(const morvel_options& o, const std::string& documents);
// Makes the folder and the missing ones above it; true when it is a folder now, with the topmost folder
// this made in first_made ("" when none was missing), for morvel_remove_made_dirs.
bool morvel_make_dir_noting(const std::string& path, std::string& first_made);
// Takes back what morvel_make_dir_noting made: the folder and those above it up to first_made, each only
// while it is empty.
void morvel_remove_made_dirs(const std::string& path, const std::string& first_made);
// "" with --old-voice; --voice-dir; else a staged update's voice folder when it brings one; else
// home_dir/sirel or ./sirel, whichever holds config.json first.
std::string morvel_voice_folder(const morvel_options& o, const std::string& home_dir,
                                const std::string& staged_voice = "");
// Orsek is wanted unless Whisper and Gemma are both wanted, both files are there, and no --old-voice.
bool morvel_orsek_wanted(const morvel_options& o, bool whisper_file, bool gemma_file);

// Every file start-up loads, worked out together from the options, a staged update (its files and
// voice folder; none after it was dropped) and the folders, and what follows from them.
struct morvel_model_files {
    std::string model, mm, vad, gemma, whisper, voice_dir;
    bool gemma_file = false, whisper_file = false, orsek_wanted = true;
};
morvel_model_files morvel_find_models(const morvel_options& o, const std::map<std::string, std::string>& staged,
                                      const std::string& staged_voice, const std::string& home_dir);

// "Loading ... and the voice (...)...\n"
std::string morvel_loading_line(const morvel_options& o, bool orsek_wanted);

// The question asked when the window closes while Morvel is still in use.
extern const char* const morvel_stop_question;

// What the supervision loop does about the room screen's window on one pass.
enum class morvel_bye_step { none, stop, ask };
// none: no goodbye pending, the window was seen again at or after it, or 3 s have not passed yet;
// stop: nothing is in use (microphone off, no phone listening); ask: something is.
morvel_bye_step morvel_bye_check(double bye, double seen, double now, bool mic_running, int phone_listeners);

// One pass of the window check, with everything it looks at and does passed in.
struct morvel_window_watch {
    std::function<double()> now = morvel_now;
    std::function<bool()> mic_running;
    std::function<int()> phone_listeners;
    // The answer to the stop question: true stops; false, a "no", keeps Morvel running and reopens the
    // room screen; none (nobody answered: nobody to ask, or the question cut short) keeps it running.
    std::function<std::optional<bool>()> ask_stop;
    std::function<void()> reopen;  // opens the room screen again; empty when no window is wanted
    std::function<void(const std::string&)> log;

    // Acts on a due goodbye: clears it, then stops (log line and stop set) or asks; true when it stopped.
    // Nothing is reopened once the process is stopping, whatever the answer.
    bool pass(std::atomic<double>& bye, std::atomic<double>& seen, std::atomic<bool>& stop);
};

// Said at once when a stop signal comes while Morvel interprets: its stop finishes what was heard first,
// and after Ctrl-C, that Ctrl-C again ends it at once.
const char* morvel_stopping_line(bool ctrl_c);
// The one line said when a second Ctrl-C ends Morvel before its stop has finished: what is not kept
// (sentences heard and not yet said, seconds of sound not yet heard), or that all of it was. Written
// into `out` (cap bytes, 0-ended) without allocating or locking, so a signal handler may call it.
void morvel_unkept_line(char* out, size_t cap, int32_t sentences, double unheard_s);
