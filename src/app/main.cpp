// The program's entry: output, command line, setup hand-over, single instance, the loading page, the
// web service, the worker threads, supervision of the room screen's window, and shut-down; the model
// loading between them is load_models.cpp. main runs these stages in order; each hands the next what it
// needs, and a stage that ends the process says so with the exit code.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "web/events.h"
#include "app/install.h"
#include "live/live.h"
#include "os/files.h"
#include "sound/mic.h"
#include "sound/sound.h"
#include "web/net.h"
#include "app/options.h"
#include "os/ask.h"
#include "os/awake.h"
#include "os/console.h"
#include "os/cpus.h"
#include "os/folders.h"
#include "os/instance.h"
#include "os/paths.h"
#include "os/process.h"
#include "os/signals.h"
#include "os/window.h"
#include "web/server.h"
#include "app/shell.h"
#include "app/stages.h"
#include "app/start.h"
#include "web/transcript.h"

namespace {

// The interpreter once it runs, and whether its thread has ended: what its stop has not kept yet is read
// by the stop signals' handlers.
std::atomic<const morvel_live*> g_interpreting{nullptr};
std::atomic<bool> g_interpreter_ended{false};

// A line said from a stop signal's handler, on a line of its own when a question's prompt is open.
void say_from_signal(const char* text) {
    char line[600];
    size_t n = 0;
    if (morvel_question_line_taken()) line[n++] = '\n';
    while (*text && n + 1 < sizeof line) line[n++] = *text++;
    line[n] = 0;
    os_signal_say(line);
}

// The first stop: said at once, from here, while the interpreter may still be in a step of seconds
// before it sees the stop. (During start-up the stop watch says it, and the start ends at once.)
void on_signal(int signal) {
    g_stop.exchange(true);
    if (g_interpreting.load()) say_from_signal(morvel_stopping_line(signal == SIGINT));
}

// A second Ctrl-C ends the process at once: what the stop had not kept yet is said in one line.
void on_last_words(int) {
    const morvel_live* lv = g_interpreting.load();
    if (!lv) return;
    const bool ended = g_interpreter_ended.load();
    char line[300];
    morvel_unkept_line(line, sizeof line, ended ? 0 : lv->unkept.sentences.load(), ended ? 0.0 : lv->unheard_s());
    say_from_signal(line);
}

void open_screen(int port) {
    morvel_open_window(morvel_screen_address(port), morvel_window_width, morvel_window_height);
}

// Held from the first stage until the process ends (released at shut-down).
os_keep_awake& keep_awake() {
    static os_keep_awake awake;
    return awake;
}

// Held until the process ends, never released by hand.
os_instance_lock& instance_lock() {
    static os_instance_lock instance;
    return instance;
}

// The lock of the page's port ("MorvelPage" + the port), held by every Morvel of this user while it
// serves its pages there (a replay and a handed-over program too, which take no one-copy lock): a start
// that finds the port taken tells this user's Morvel from another user's by it.
std::string page_lock_name(int port) { return "MorvelPage" + std::to_string(port); }
void hold_page_lock(int port) {
    static os_instance_lock page;
    if (port > 0 && page.open(page_lock_name(port))) page.wait(0);
}
bool page_lock_held(int port) {
    os_instance_lock probe;
    return port > 0 && probe.open(page_lock_name(port)) && probe.held_elsewhere();
}

// ---- output ----

// What the process's set-up found wrong, said in the log once the interpreter runs (a job, the setup,
// --help or a start that hands over never interprets, and has nothing to say about them).
struct process_trouble {
    std::string awake;             // why nothing keeps the computer awake ("" when it holds)
    unsigned long full_speed = 0;  // Windows' error for the refused full-speed setting, 0 when taken
};

// Output (the given standard output, else the terminal, else the log file), the stop signals and the
// real-time settings. The computer is kept awake from here on, so that a long setup download and the
// model loading are covered too.
process_trouble set_up_process() {
    process_trouble t;
    const std::string local_data = os_local_data_dir();
    g_no_console = !os_console_setup(local_data.empty() ? "" : os_join(local_data, "Morvel"));
    if (!g_no_console) morvel_output_unbuffered();
    os_ignore_broken_pipes();
    os_ignore_file_size_limit();
    // Ctrl-C and SIGTERM stop the program from here on: a stop during start-up ends it at once with code
    // 0 (start-up's stop watch), not by the signal.
    os_on_stop_signals(on_signal, on_last_words);
    morvel_start_stop_watch().on(g_stop);
    // Console in UTF-8, 1 ms timer, no power throttling (Windows only), and the keep-awake.
    t.full_speed = os_realtime_setup();
    std::string why_not;
    // With no power service at all (no system bus: a server, a container) nothing here puts the computer
    // to sleep either, so there is nothing to say.
    if (!keep_awake().hold("Interpreting live", why_not) && !keep_awake().nothing_to_ask)
        t.awake = "nothing keeps this computer awake (" + why_not + "); it may sleep while Morvel runs";
    return t;
}

// ---- command line ----

// Arguments, a setup job, the options (with the usage and the version), the WAV file to replay, the
// home folder, and the setup when it runs instead of the interpreter.
morvel_command_line read_command_line(int argc, char** argv) {
    morvel_command_line c;
    c.args = os_arguments(argc, argv);
    if (c.args.empty()) c.args.push_back("morvel");

    // A setup job named on the command line runs and ends the process. It is not cut short by a stop:
    // an uninstall half done would leave an install that neither runs nor uninstalls.
    morvel_start_stop_watch().off();
    int job_code = 0;
    if (morvel_setup_job(c.args, job_code)) {
        c.end = job_code;
        return c;
    }
    morvel_start_stop_watch().on(g_stop);

    c.program_dir = morvel_program_dir(os_program_path(), c.args[0]);
    c.o = morvel_default_options(morvel_processors());
    std::string refused;
    if (!morvel_parse_options(c.args, c.o, refused)) {
        std::fprintf(stderr, "morvel: %s\n", refused.c_str());
        c.end = 1;
        return c;
    }
    const morvel_options& o = c.o;
    c.home_dir = o.bundle.empty() ? c.program_dir : o.bundle;
    if (o.help || o.version) {
        const std::string version = morvel_update_bundle_version(c.home_dir);
        if (o.help)
            std::printf("Morvel%s%s: live interpreting between English and Korean.\n%s", version.empty() ? "" : " ",
                        version.c_str(), morvel_usage());
        else
            std::printf("Morvel %s\n", version.empty() ? "(no version recorded beside the program)" : version.c_str());
        std::fflush(stdout);
        c.end = 0;
        return c;
    }
    c.replay = !o.wav.empty();

    // Every file named on the command line is there, and the transcripts folder is one, or start-up ends
    // now naming what is not.
    for (const std::string& problem : {morvel_named_files_problem(o), morvel_transcripts_problem(o)}) {
        if (problem.empty()) continue;
        morvel_wait_close(problem);
        c.end = 1;
        return c;
    }

    // A WAV to replay is read now: one that cannot be read ends start-up with its reason.
    if (c.replay) {
        std::string why;
        if (!morvel_wav_load(o.wav, c.wav, why)) {
            morvel_wait_close(morvel_wav_cant_read(o.wav, why));
            c.end = 1;
            return c;
        }
    }

    morvel_setup_tidy(c.home_dir);

    // The setup instead of the interpreter (it stops in its own order): asked for, or no model found, or
    // an install not finished.
    const bool for_want_of_models = o.model.empty() && o.gemma.empty() && !c.replay && !o.updated &&
                                    (!morvel_model_found(c.home_dir) || morvel_setup_unfinished(c.home_dir));
    if (o.setup || for_want_of_models) {
        morvel_start_stop_watch().off();
        c.end = morvel_setup_run(c.program_dir, o.setup ? o.port : morvel_setup_port(o), o.window);
    }
    return c;
}

// ---- instance ----

// The page port the running copy noted beside the lock; 0 when none.
int running_port() {
    const std::string n = instance_lock().noted();
    int p = 0;
    for (char ch : n) {
        if (ch < '0' || ch > '9' || p > 65535) return 0;
        p = p * 10 + (ch - '0');
    }
    return p <= 65535 ? p : 0;
}

struct instance_state {
    std::optional<int> end;
    bool other_running = false;  // another Morvel holds the lock: a page port it noted is its own
    bool held = false;           // this process holds it
    // This process leaves its page's port beside the lock, where a second start looks for the running
    // Morvel: it holds the lock, or it is the newer program that the lock's holder handed the run over
    // to and waits for (the lock stays with that one).
    bool notes = false;
};

// Told to a newer program that a hand-over starts: the program that starts it holds the one-copy lock
// for it ("1"), so the port it serves is the running Morvel's.
constexpr const char* lock_held_for_it_env = "MORVEL_LOCK_HELD_FOR_IT";

// One Morvel at a time (not with --wav or --updated): a second start with its window wanted opens the
// first one's screen and ends; with --no-browser it waits up to 30 s for the first to end.
instance_state take_instance(const morvel_command_line& c) {
    instance_state s;
    os_instance_lock& instance = instance_lock();
    if (!c.replay && !c.o.updated && instance.open("MorvelRunning")) {
        os_instance_lock::result got = instance.wait(0);
        if (c.o.window) {
            if (got == os_instance_lock::busy) {
                const int there = running_port();
                const int at = there > 0 ? there : c.o.port;
                std::printf("Morvel is already running: opening its screen (http://localhost:%d/screen).\n", at);
                std::fflush(stdout);
                open_screen(at);
                s.end = 0;
                return s;
            }
        } else if (got == os_instance_lock::busy) {
            // Said before the wait and when it ends: the start goes on either way, and a start that waited
            // its 30 s runs beside the first one. (A stop during the wait ends this start at once: the
            // start-up stop watch is on.)
            const int there = running_port();
            std::printf("Morvel is already running%s; waiting up to 30 s for it to end. If it is still running "
                        "then, this one starts beside it.\n",
                        there > 0 ? (" (http://localhost:" + std::to_string(there) + "/screen)").c_str() : "");
            std::fflush(stdout);
            got = instance.wait(30000);
            s.other_running = got == os_instance_lock::busy;
            if (s.other_running)
                std::printf("Morvel is still running after 30 s: this one starts beside it.\n");
            else
                std::printf("The running Morvel ended: this one starts now.\n");
            std::fflush(stdout);
        }
        s.held = s.notes = got == os_instance_lock::taken;
    } else if (instance.open("MorvelRunning")) {
        s.other_running = instance.held_elsewhere();
        const char* held_for_it = std::getenv(lock_held_for_it_env);
        s.notes = c.o.updated && s.other_running && held_for_it && std::string(held_for_it) == "1";
    }
    return s;
}

// The port this Morvel serves its pages on, noted beside the lock when it is the running one.
void note_port(const instance_state& s, int port) {
    if (s.notes && port > 0) instance_lock().note(std::to_string(port));
}

// A page that cannot start says so; on the port one of this user's Morvels holds, it says that Morvel
// runs there.
std::string page_failure(const instance_state& s, const std::string& why, int at) {
    return morvel_page_failure(why, at, (s.other_running && at != 0 && running_port() == at) || page_lock_held(at));
}

// ---- update ----

// A staged update (not with --no-update, --model or --mm): a newer program takes over the run (unless
// this program is that one); its other files serve as the models' newer copies, held while they are in
// use. A handed-over program (--updated) uses only an update that brings a program.
morvel_update_use take_update(const morvel_command_line& c, const instance_state& inst) {
    morvel_update_use u;
    const morvel_options& o = c.o;
    if (!o.updates || !o.model.empty() || !o.mm.empty()) return u;
    u.files = morvel_update_ready(c.home_dir);
    if (!u.files.note.empty()) {
        std::printf("(%s.)\n", u.files.note.c_str());
        std::fflush(stdout);
    }
    const bool has_program = u.files.files.count(morvel_program_file) != 0;
    if (!o.updated) {
        // The installed program that a swap has made the staged one runs the update itself.
        if (has_program && !morvel_update_is_this_program(u.files)) {
            // The newer program sees the user's stop itself and ends in its own order; this one waits for
            // it and passes its code on.
            morvel_start_stop_watch().off();
            os_env_set(lock_held_for_it_env, inst.held ? "1" : "0");
            int code = 0;
            if (morvel_update_run_new_program(u.files, c.home_dir, c.args, code)) {
                u.end = code;
                return u;
            }
            morvel_start_stop_watch().on(g_stop);
            u.files = {};
        }
    } else if (!has_program) {
        u.files = {};
    }
    return u;
}

// ---- the loading page ----

struct page_state {
    std::optional<int> end;
    int port = 0;             // the page's port (the one the system chose for --port 0 once it is known)
    bool loading_up = false;  // the loading page is served and its window open
};

// The loading page, in the window at once (not with --wav or --no-browser); the server then keeps its
// listening socket for the program's pages. Without it, the port is checked before anything slow loads:
// a port that cannot be used ends start-up now.
page_state open_loading_page(const morvel_command_line& c, const instance_state& inst, morvel_web_handlers& web,
                             morvel_server& server) {
    page_state p;
    p.port = c.o.port;
    web.set_port(p.port);
    server.local_only = true;
    server.handler = web.loading();
    server.gate = web.loading_gate();
    if (c.o.window && !c.replay) {
        std::string why;
        if (server.start(p.port, why)) {
            p.loading_up = true;
            if (p.port == 0) p.port = server.port;  // the window and the program's pages keep this port
            web.set_port(p.port);
            note_port(inst, p.port);
            hold_page_lock(p.port);
            open_screen(p.port);
        }
    }
    if (!p.loading_up && p.port != 0) {
        std::string why;
        if (!morvel_server::port_free(p.port, !morvel_phones_reach(c.home_dir), why)) {
            morvel_wait_close(page_failure(inst, why, p.port));
            p.end = 1;
        }
    }
    return p;
}

// ---- files ----

// The model files (load_models.cpp loads them), the settings folder, the terms and the transcripts folder.
morvel_start_files find_files(const morvel_command_line& c, const morvel_update_use& u) {
    morvel_start_files f;
    f.m = morvel_find_models(c.o, u.files.files, u.files.voice_folder, c.home_dir);
    f.settings_dir = morvel_settings_dir(os_settings_base_dir(), c.home_dir);
    f.terms_path = morvel_terms_path(c.o.terms, c.home_dir, f.settings_dir);
    f.transcripts_dir = morvel_transcripts_dir(c.o, os_documents_dir());
    return f;
}

// ---- server ----

// The running state the handlers share, and the program's pages: on the loading page's socket when it
// is up, else on a server started now. Gives the page's port, or ends start-up when it cannot start.
std::optional<int> start_server(const morvel_command_line& c, morvel_start_files& f, const std::string& version,
                                const instance_state& inst, page_state& page, morvel_web_handlers& web,
                                morvel_sound_roads& sound, morvel_app& app) {
    morvel_server& server = app.server;
    // The transcripts folder is made now that nothing but the page can fail (and taken back when that
    // does). Documents' Morvel folder that cannot be made means no transcripts; one given with
    // --transcripts is kept, and the transcript writer says why with the first sentence.
    std::string made;
    if (!f.transcripts_dir.empty() && !morvel_make_dir_noting(f.transcripts_dir, made) && c.o.transcripts.empty())
        f.transcripts_dir.clear();
    app.english_wanted = c.o.english_spoken;
    app.transcript.folder = f.transcripts_dir;
    app.senders.english_spoken = false;
    app.senders.id_base = 0;
    app.senders.next_id_base = 0;
    app.terms_path = f.terms_path;
    app.settings_dir = f.settings_dir;
    app.updates_on = c.o.updates;
    app.wav = c.o.wav;
    app.version = version;

    const bool local_only = !morvel_phones_reach(c.home_dir);
    std::string why;
    web.set_port(page.port);
    if (page.loading_up) {
        server.set_handler(web.api(app, sound), web.api_gate());
        if (server.local_only != local_only && !server.reopen(local_only, why))
            std::printf("Phones can't reach Morvel: %s.\n", why.c_str());
    } else {
        server.handler = web.api(app, sound);
        server.gate = web.api_gate();
        server.local_only = local_only;
        if (!server.start(page.port, why)) {
            morvel_remove_made_dirs(f.transcripts_dir, made);
            morvel_wait_close(page_failure(inst, why, page.port));
            return 1;
        }
    }
    page.port = server.port;
    web.set_port(page.port);
    note_port(inst, page.port);
    hold_page_lock(page.port);
    return std::nullopt;
}

// The interpreter's report channel: the event senders, the log sink, and the voice asked for only
// while a phone listens.
morvel_events wire_events(morvel_app& app) {
    app.log_sink.start = std::chrono::steady_clock::now();
    morvel_event_senders& senders = app.senders;
    morvel_log_sink& log_sink = app.log_sink;
    morvel_events events;
    events.on_heard = [&senders](const std::string& text) { senders.heard(text); };
    events.on_writing = [&senders](int32_t id, const std::string& text) { senders.writing(id, text); };
    events.on_said = [&senders](int32_t id, const std::string& heard, const std::string& translation) {
        senders.said(id, heard, translation);
    };
    events.on_sound = [&senders](int32_t id, const float* samples, uint64_t count) {
        senders.sound(id, samples, size_t(count));
    };
    events.on_log = [&log_sink](const std::string& line) { log_sink(line); };
    senders.log = events.on_log;
    morvel_server& server = app.server;
    app.live->voice_wanted = [&server] { return server.voice_listeners() > 0; };
    return events;
}

// ---- threads ----

struct program_threads {
    std::thread interpreter, watcher, swapper;
};

// The interpreter thread: runs the interpreter again and again, in the direction asked for, until the
// program stops.
void run_interpreter(morvel_app& app, const morvel_events& events) {
    morvel_live& lv = *app.live;
    morvel_event_senders& senders = app.senders;
    morvel_restart_backoff backoff;
    for (;;) {
        if (g_stop) return;
        app.run_stop = false;
        if (g_stop) return;
        bool english = app.english_wanted.load();
        senders.english_spoken = english;
        lv.english_heard = english;
        senders.id_base = senders.next_id_base.load();
        if (!lv.run(events, app.run_stop)) {
            // A run that refuses to start is tried again after a pause, never in a tight loop.
            bool say = false;
            const double pause = backoff.refused(say);
            if (say) events.on_log("the interpreter could not start; trying again every few seconds");
            for (double waited = 0; waited < pause && !g_stop && !app.run_stop; waited += 0.05)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        backoff.started();
        if (g_stop) return;
        if (senders.english_spoken == app.english_wanted.load())
            events.on_log("the interpreter stopped by itself; starting it again");
        else if (app.english_wanted)
            events.on_log("now hearing English, into Korean");
        else
            events.on_log("now hearing Korean, into English");
    }
}

// The interpreter thread; the update watcher when updates are allowed and there is no WAV to replay; the
// launcher swap in a handed-over program; the WAV replay.
program_threads start_threads(morvel_command_line& c, const std::string& version, morvel_app& app,
                              const morvel_events& events, morvel_sound_roads& sound) {
    program_threads t;
    t.interpreter = std::thread([&app, &events] {
        run_interpreter(app, events);
        g_interpreter_ended = true;
    });
    g_interpreting = app.live.get();
    const std::string& home_dir = c.home_dir;
    if (c.o.updates && !c.replay) {
        t.watcher = std::thread([&app, &events, &home_dir, &version] {
            auto log = events.on_log;
            morvel_live& lv = *app.live;
            morvel_server& server = app.server;
            auto busy = [&lv, &server] { return lv.listening.load() && server.listeners() > 1; };
            morvel_update_watch(home_dir, version, busy, log, g_stop, g_update);
        });
    }
    if (c.o.updated && c.o.updates && !c.replay) {
        t.swapper = std::thread([&events, &home_dir] {
            for (int i = 0; i < 900 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (g_stop) return;
            std::string why;
            if (morvel_update_swap_launcher(home_dir, why))
                events.on_log("the installed program is this version now" + (why.empty() ? "" : " (" + why + ")"));
            else
                events.on_log("the installed program was left as it is: " + why);
        });
    }
    if (c.replay) sound.play_wav(c.o.wav, std::move(c.wav), c.o.from, g_stop);
    return t;
}

// The banner, written in one piece: the interpreter's thread may already be logging.
void print_banner(const morvel_command_line& c, const morvel_start_files& f, const morvel_server& server, int port) {
    std::vector<std::string> addresses = morvel_addresses();
    std::string banner =
        "\nMorvel is running.\n  This computer: http://localhost:" + std::to_string(port) + "/screen\n";
    if (server.local_only)
        banner +=
            "  Phones: this computer keeps them out until you allow them: on the room screen, Setup, then "
            "Allow phones.\n";
    else
        for (const std::string& a : addresses)
            banner += "  Phones on the same Wi-Fi: http://" + a + ":" + std::to_string(port) + "\n";
    if (c.o.voice_on)
        banner +=
            "  Spoken translation: on the phones (open the phone page, tap \"Listen and read\"); "
            "nothing plays on this computer.\n";
    if (!f.transcripts_dir.empty()) banner += "  Transcripts: " + os_native_path(f.transcripts_dir) + "\n";
    banner += c.o.window && !c.replay ? "Close Morvel's window to stop.\n\n" : "Press Ctrl-C to stop Morvel.\n\n";
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);
}

// ---- supervision and shut-down ----

// The room screen's window, every 200 ms, until the program is told to stop. The window is opened again
// on a "no" only where the program opens windows at all (not with --no-browser, nor for a replay).
void supervise(morvel_app& app, const morvel_events& events, int port, bool window) {
    morvel_window_watch watch;
    morvel_mic& mic = app.mic;
    morvel_server& server = app.server;
    watch.mic_running = [&mic] { return mic.running.load(); };
    watch.phone_listeners = [&server] { return server.phone_listeners(); };
    watch.ask_stop = [] { return morvel_asker().ask("Morvel", morvel_stop_question, false, &g_stop); };
    if (window) watch.reopen = [port] { open_screen(port); };
    watch.log = events.on_log;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (g_stop) break;
        watch.pass(g_win_bye, g_win_seen, g_stop);
    }
}

// Every thread joined before the server stops; the program started again when the restart asked for it;
// the process ended without destructors.
[[noreturn]] void shut_down(const morvel_command_line& c, morvel_app& app, morvel_sound_roads& sound,
                            program_threads& t) {
    app.run_stop = true;
    sound.join_wav();
    {
        std::lock_guard<std::mutex> lock(app.mic_mutex);
        app.mic.stop();
    }
    t.interpreter.join();
    if (t.watcher.joinable()) t.watcher.join();
    if (t.swapper.joinable()) t.swapper.join();
    app.server.stop();
    keep_awake().release();
    if (g_restart && !morvel_update_restart(c.home_dir, c.args))
        std::printf("Morvel could not open again by itself. Open it again.\n");
    os_end_process(0);
}

}  // namespace

int main(int argc, char** argv) {
    os_keep_freed_memory();
    // The voice engine sizes its worker pool from the environment when it opens; the loading page's
    // server starts threads before that, so the size is set first.
    morvel_voice_pool_once();

    // Until the interpreter runs, a stop ends the start at once (start-up's stop watch), except while a
    // setup job, the setup or a newer program runs in this one's place.
    const process_trouble trouble = set_up_process();
    morvel_start_stop& stop_watch = morvel_start_stop_watch();
    auto ending = [&stop_watch](int code) {
        stop_watch.off();
        return code;
    };
    morvel_command_line c = read_command_line(argc, argv);
    if (c.end) return ending(*c.end);
    stop_watch.on(g_stop);
    const instance_state inst = take_instance(c);
    if (inst.end) return ending(*inst.end);
    morvel_update_use update = take_update(c, inst);
    if (update.end) return ending(*update.end);
    morvel_start_files files = find_files(c, update);
    morvel_tidy_own_files(c.home_dir, files.settings_dir, files.terms_path, c.o.updates);

    // The running program's state (it lives until the process ends: shut-down ends the process without
    // destroying it). Its server serves the loading page now and the program's pages once the models are
    // in, on one listening socket: the port is never let go in between.
    static morvel_app app;
    morvel_web_handlers web;
    page_state page = open_loading_page(c, inst, web, app.server);
    if (page.end) return ending(*page.end);
    const morvel_loaded_models models = morvel_load_models(c, update, files, app.live);
    if (models.end) return ending(*models.end);
    morvel_update_loaded(update.files);

    morvel_live& lv = *app.live;
    morvel_sound_roads sound([&lv](const float* samples, int count) { lv.push(samples, uint64_t(count)); });
    if (auto end = start_server(c, files, models.version, inst, page, web, sound, app)) return ending(*end);
    const morvel_events events = wire_events(app);
    // The interpreter's own stop takes over from the watch.
    stop_watch.off();
    if (g_stop) morvel_start_stop::stop_now();
    program_threads threads = start_threads(c, models.version, app, events, sound);
    print_banner(c, files, app.server, page.port);
    if (!trouble.awake.empty()) events.on_log(trouble.awake);
    if (trouble.full_speed)
        events.on_log("(Windows did not take the full-speed setting, error " + std::to_string(trouble.full_speed) +
                      "; Morvel still runs)");
    // The window, when the loading page could not open it.
    if (c.o.window && !c.replay && !page.loading_up) open_screen(page.port);

    supervise(app, events, page.port, c.o.window && !c.replay);
    shut_down(c, app, sound, threads);
}
