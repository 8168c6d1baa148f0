// The program's entry: output, command line, setup hand-over, single instance, model loading behind a
// loading page, the web service, the worker threads, supervision of the room screen's window, and
// shut-down.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "web/events.h"
#include "app/install.h"
#include "live/live.h"
#include "live/terms.h"
#include "os/files.h"
#include "sound/mic.h"
#include "sound/sound.h"
#include "web/net.h"
#include "app/options.h"
#include "os/ask.h"
#include "os/awake.h"
#include "os/console.h"
#include "os/folders.h"
#include "os/instance.h"
#include "os/process.h"
#include "os/signals.h"
#include "os/window.h"
#include "web/server.h"
#include "app/shell.h"
#include "app/start.h"
#include "web/transcript.h"

namespace {

void on_signal(int) { g_stop.exchange(true); }

void open_screen(int port) {
    morvel_open_window(morvel_screen_address(port), morvel_window_width, morvel_window_height);
}

}  // namespace

int main(int argc, char** argv) {
    os_keep_freed_memory();
    // The voice engine sizes its worker pool from the environment when it opens; the loading page's
    // server starts threads before that, so the size is set first.
    morvel_voice_pool_once();

    // 1. Output: the given standard output, else the terminal, else the log file.
    std::string local_data = os_local_data_dir();
    g_no_console = !os_console_setup(local_data.empty() ? "" : local_data + "/Morvel");
    if (!g_no_console) std::setvbuf(stdout, nullptr, _IOLBF, 0);
    os_ignore_broken_pipes();
    os_ignore_file_size_limit();
    // Ctrl-C and SIGTERM stop the program from here on: a stop during start-up ends it with code 0 at the
    // next step instead of by the signal.
    os_on_stop_signals(on_signal);
    // 2. Real-time settings (console in UTF-8, 1 ms timer, no power throttling: Windows only); the
    // keep-awake comes once the interpreter runs.
    if (const unsigned long refused = os_realtime_setup())
        std::printf("(Windows did not take the full-speed setting, error %lu; Morvel still runs)\n", refused);

    // 3. Arguments as UTF-8.
    std::vector<std::string> args = os_arguments(argc, argv);
    if (args.empty()) args.push_back("morvel");

    // 4. A setup job named on the command line runs and ends the process.
    int job_code = 0;
    if (morvel_setup_job(args, job_code)) return job_code;

    // 5. Program folder and options.
    const std::string program_dir = morvel_program_dir(os_program_path(), args[0]);
    morvel_options o = morvel_default_options(morvel_processors());
    std::string bad;
    if (!morvel_parse_options(args, o, bad)) {
        std::fprintf(stderr, "morvel: unknown option %s\n", bad.c_str());
        return 1;
    }
    const bool replay = !o.wav.empty();

    // A WAV to replay is read now: one that cannot be read ends start-up with its reason.
    morvel_wav wav;
    if (replay) {
        std::string why;
        if (!morvel_wav_load(o.wav, wav, why)) {
            morvel_wait_close(morvel_wav_cant_read(o.wav, why));
            return 1;
        }
    }

    // 6. Home folder.
    const std::string home_dir = o.bundle.empty() ? program_dir : o.bundle;
    morvel_setup_tidy(home_dir);

    // 7-8. Setup instead of the interpreter.
    if (o.setup) return morvel_setup_run(program_dir, o.port, o.window);
    if (o.model.empty() && o.gemma.empty() && !replay && !o.updated &&
        (!morvel_model_found(home_dir) || morvel_setup_unfinished(home_dir)))
        return morvel_setup_run(program_dir, 0, o.window);

    // 9. Single instance (held until the process ends).
    static os_instance_lock instance;
    // The running copy notes its page's port in the lock file.
    auto running_port = [] {
        const std::string n = instance.noted();
        int p = 0;
        for (char ch : n) {
            if (ch < '0' || ch > '9' || p > 65535) return 0;
            p = p * 10 + (ch - '0');
        }
        return p <= 65535 ? p : 0;
    };
    bool other_running = false;  // another Morvel holds the lock: a page port it noted is its own
    bool instance_held = false;  // this process holds it (and notes its page's port in it)
    if (!replay && !o.updated && instance.open("MorvelRunning")) {
        os_instance_lock::result got = instance.wait(0);
        if (o.window) {
            if (got == os_instance_lock::busy) {
                const int there = running_port();
                const int at = there > 0 ? there : o.port;
                std::printf("Morvel is already running: opening its screen (http://localhost:%d/screen).\n", at);
                std::fflush(stdout);
                open_screen(at);
                return 0;
            }
        } else if (got == os_instance_lock::busy) {
            const int there = running_port();
            std::printf("Morvel is already running%s; waiting up to 30 s for it to end before starting.\n",
                        there > 0 ? (" (http://localhost:" + std::to_string(there) + "/screen)").c_str() : "");
            std::fflush(stdout);
            got = instance.wait(30000);
            other_running = got == os_instance_lock::busy;
        }
        instance_held = got == os_instance_lock::taken;
    } else if (instance.open("MorvelRunning")) {
        other_running = instance.held_elsewhere();
    }
    // A page that cannot start says so; on the port a running Morvel holds, it says that Morvel runs there.
    auto page_failure = [&](const std::string& why, int at) {
        if (other_running && at != 0 && running_port() == at)
            return "Morvel could not start its page: Morvel is already running on port " + std::to_string(at) +
                   " (http://localhost:" + std::to_string(at) + "/screen).";
        return "Morvel could not start its page: " + why + ".";
    };

    // 10. The given paths, for the messages.
    const std::string given_model = o.model, given_mm = o.mm;

    // 11. A staged update.
    morvel_update_files update;
    if (o.updates && o.model.empty() && o.mm.empty()) {
        update = morvel_update_ready(home_dir);
        bool has_program = update.files.count(morvel_program_file) != 0;
        if (!o.updated) {
            if (has_program) {
                int code = 0;
                if (morvel_update_run_new_program(update, home_dir, args, code)) return code;
                update = {};
            }
        } else if (!has_program) {
            update = {};
        }
    }
    auto update_in_use = [&] {
        return !update.version.empty() || !update.files.empty() || !update.voice_folder.empty();
    };
    // The version a failure of the staged files marks bad: the staged one, or the bundle's own when only
    // its second-list files are staged.
    auto update_version = [&] { return update.version.empty() ? update.extra_version : update.version; };
    // Whether a file start-up loads is the update's.
    auto staged = [&](const char* name, const std::string& path) {
        const auto it = update.files.find(name);
        return it != update.files.end() && it->second == path;
    };

    // 12-14. Model files, the voice folder (each from the update when it brings one), and whether Orsek
    // is wanted; worked out again from scratch when the update is dropped.
    morvel_model_files m = morvel_find_models(o, update.files, update.voice_folder, home_dir);
    const std::string settings_dir = morvel_settings_dir(os_settings_base_dir(), home_dir);
    std::string terms_path = morvel_terms_path(o.terms, home_dir, settings_dir);
    const std::string transcripts_dir = morvel_transcripts_dir(o, os_documents_dir());

    // 15. The loading page, in the window at once.
    int port = o.port;
    morvel_web_handlers web;
    web.set_port(port);
    // The running program's state (it lives until the process ends: shut-down ends the process without
    // destroying it). Its server serves the loading page now and the program's pages once the models are
    // in, on one listening socket: the port is never let go in between.
    static morvel_app app;
    morvel_server& server = app.server;
    server.local_only = true;
    server.handler = web.loading();
    server.gate = web.loading_gate();
    bool loading_up = false;
    if (o.window && !replay) {
        std::string why;
        if (server.start(port, why)) {
            loading_up = true;
            if (port == 0) port = server.port;  // the window and the program's pages keep this port
            web.set_port(port);
            open_screen(port);
        }
    }

    // The page's port is checked before anything slow loads: a port that cannot be used ends start-up now.
    if (!loading_up && port != 0) {
        std::string why;
        if (!morvel_server::port_free(port, !morvel_phones_reach(home_dir), why)) {
            morvel_wait_close(page_failure(why, port));
            return 1;
        }
    }

    // 16. Version: the update's when it brings a program, else the bundle's (also when only second-list
    // files are staged for it).
    std::string version = !update.version.empty() ? update.version : morvel_update_bundle_version(home_dir);
    std::printf("Morvel%s%s: live %s\n", version.empty() ? "" : " ", version.c_str(),
                o.english_spoken ? "English to Korean" : "Korean to English");

    auto fail_updated = [&](const std::string& error) {
        std::printf("Morvel %s could not start: %s.\n", version.c_str(), error.c_str());
        std::fflush(stdout);
        morvel_update_mark_bad(version);
        return 1;
    };
    // Steps 17 to 23 over the files in m. A failure that the staged files may have caused (the first
    // load with an update in use, a staged Gemma, Whisper or Orsek that does not load) ends in
    // staged_failed with the reason; any other ends start-up (its message shown) in failed.
    enum class load_end { loaded, failed, staged_failed };
    std::string load_error;
    std::unique_ptr<morvel_live>& live = app.live;
    const double load_start = morvel_now();
    auto load_models = [&]() -> load_end {
        auto fatal = [&](const std::string& error) {
            if (o.updated) {
                fail_updated(error);
            } else {
                morvel_wait_close("Morvel could not start: " + error + ".");
            }
            return load_end::failed;
        };
        // 17-18. Files that must be there.
        if (m.orsek_wanted && (!morvel_exists(m.model) || !morvel_exists(m.mm))) {
            // A path the user gave is named as such; otherwise say where the files belong.
            const bool given_missing =
                (!given_model.empty() && !morvel_exists(m.model)) || (!given_mm.empty() && !morvel_exists(m.mm));
            if (given_missing) {
                std::string which;
                if (!given_model.empty() && !morvel_exists(m.model)) which += "  --model " + m.model + "\n";
                if (!given_mm.empty() && !morvel_exists(m.mm)) which += "  --mm " + m.mm + "\n";
                morvel_wait_close("The model file given on the command line is not there:\n" + which);
            } else {
                morvel_wait_close(
                    "The model files are missing. Put orsek.gguf and orsek-mm.gguf next to this program.\n"
                    "  looked for " +
                    m.model + "\n  and " + m.mm + "\n");
            }
            return load_end::failed;
        }
        if (!o.old_voice && (m.voice_dir.empty() || !morvel_exists(m.voice_dir + "/config.json"))) {
            // A folder that is there (given with --voice-dir, say) is named with the file it lacks.
            if (!m.voice_dir.empty() && morvel_exists(m.voice_dir))
                morvel_wait_close("The voice folder's config.json is missing.\n  looked for " + m.voice_dir +
                                  "/config.json\n");
            else
                morvel_wait_close("The voice folder is missing. Put the sirel folder next to this program.\n  looked in " +
                                  (m.voice_dir.empty() ? program_dir + "/sirel" : m.voice_dir) + "\n");
            return load_end::failed;
        }

        // Orsek's files given while Gemma and Whisper do his work are kept for a failure only.
        if (!m.orsek_wanted && (!given_model.empty() || !given_mm.empty()))
            std::printf("--model and --mm are not used while Gemma translates and Whisper listens; Orsek loads "
                        "from them only if one of those fails.\n");

        // 19-20. Loading, into an interpreter of its own (a second try starts from nothing).
        std::fputs(morvel_loading_line(o, m.orsek_wanted).c_str(), stdout);
        std::fflush(stdout);
        live = std::make_unique<morvel_live>();
        live->self_sizing = o.self_sizing;
        live->lend = o.lend;
        if (!live->load(m.model, m.mm, o.threads, m.voice_dir, o.voice, m.orsek_wanted)) {
            load_error = live->error;
            if (update_in_use() && !o.updated) return load_end::staged_failed;
            return fatal(live->error);
        }

        // 21. Gemma.
        if (o.want_gemma) {
            if (m.gemma_file) {
                if (o.gemma_grows > 0) live->gemma_grows = o.gemma_grows;
                if (o.gemma_chunk > 0) live->gemma_chunk = o.gemma_chunk < 64 ? o.gemma_chunk : 64;
                live->gemma_ask_once = o.gemma_ask_once;
                live->gemma_slides = o.gemma_slides;
                live->gemma_ahead = o.gemma_ahead;
                live->gemma_ahead_heard = o.gemma_ahead_heard;
                if (live->load_gemma(m.gemma)) {
                    std::printf("Gemma translates (%s).\n", m.gemma.c_str());
                } else if (staged("gemma.gguf", m.gemma)) {
                    load_error = live->error;  // the update's Gemma: its version is bad
                    return o.updated ? fatal(load_error) : load_end::staged_failed;
                } else {
                    std::printf("%s. Orsek translates.\n", live->error.c_str());
                }
            } else if (!o.gemma.empty()) {
                std::printf("No Gemma at %s. Orsek translates.\n", m.gemma.c_str());
            }
        }

        // 22. Whisper.
        if (o.want_whisper) {
            if (m.whisper_file) {
                live->whisper_threads = o.whisper_threads;
                live->ears_gpu = false;
                live->whisper_cpp = o.whisper_cpp;
                if (o.ears_gpu) std::printf("No Vulkan here, so the ears stay on the processor.\n");
                if (live->load_whisper(m.whisper, morvel_exists(m.vad) ? m.vad : "")) {
                    std::printf("Whisper listens (%s, %s, %d threads).\n", m.whisper.c_str(),
                                live->whisper_cpp || live->ears_gpu ? "whisper.cpp" : "our own",
                                int(live->whisper_threads_used));
                } else if (staged("whisper.bin", m.whisper)) {
                    load_error = live->error;  // the update's Whisper: its version is bad
                    return o.updated ? fatal(load_error) : load_end::staged_failed;
                } else {
                    std::printf("%s. Orsek's ears listen.\n", live->error.c_str());
                }
            } else if (!o.whisper.empty()) {
                std::printf("No Whisper at %s. Orsek's ears listen.\n", m.whisper.c_str());
            }
        }

        // 23. Orsek after all, unless it is loaded or Gemma and Whisper both are.
        if (!live->orsek_loaded && !(live->gemma_loaded && live->whisper_loaded)) {
            std::printf("Loading Orsek...\n");
            std::fflush(stdout);
            bool files = morvel_exists(m.model) && morvel_exists(m.mm);
            if (!files || !live->load_orsek()) {
                load_error = files ? live->error : "Orsek's files are missing (" + m.model + ", " + m.mm + ")";
                if (!o.updated && (staged("orsek.gguf", m.model) || staged("orsek-mm.gguf", m.mm)))
                    return load_end::staged_failed;
                return fatal(load_error);
            }
        }
        return load_end::loaded;
    };
    load_end end = load_models();
    if (end == load_end::staged_failed) {
        // The update's files did not load: its version is never taken again, and this start goes on
        // with the files that came with this computer, every one of them found again without the update.
        std::printf("Morvel %s's files did not load (%s). Loading the ones that came with this computer.\n",
                    update_version().c_str(), load_error.c_str());
        std::fflush(stdout);
        morvel_update_mark_bad(update_version());
        update = {};
        version = morvel_update_bundle_version(home_dir);
        m = morvel_find_models(o, update.files, update.voice_folder, home_dir);
        end = load_models();
        if (end == load_end::staged_failed) {  // not the update's now: nothing else to try
            morvel_wait_close("Morvel could not start: " + load_error + ".");
            end = load_end::failed;
        }
    }
    if (end == load_end::failed) return 1;

    // The voice, named as Gemma and Whisper are.
    if (o.old_voice)
        std::printf("Orsek's own voice speaks.\n");
    else
        std::printf("Sirel speaks (%s, voice %s).\n", m.voice_dir.c_str(), o.voice.c_str());

    // A stop asked for while the models loaded ends the program now.
    if (g_stop) {
        std::printf("Stopped while the models loaded.\n");
        std::fflush(stdout);
        os_end_process(0);
    }

    // 24. The speech detector.
    std::printf("Loaded in %.1f s.\n", morvel_now() - load_start);
    if (!live->vad.load(m.vad)) {
        // A detector the user named is one they want: running without it would hear noise as speech.
        if (!o.vad.empty()) {
            morvel_wait_close("Morvel could not start: the speech detector " + m.vad + " did not load (" +
                              live->vad.error + ").");
            return 1;
        }
        std::printf("No speech detector (%s): every piece is heard, noise too.\n", live->vad.error.c_str());
    }
    std::fflush(stdout);

    // 25. Settings after loading, and the terms.
    live->voice_on = o.voice_on;
    live->whisper_context = o.whisper_context;
    live->forget_tr = o.forget_tr;
    live->pairs = o.pairs;
    live->ears_back = o.ears_back;
    live->forget_hear = o.forget_hear;
    if (!terms_path.empty()) {
        std::string text, why;
        if (os_read_whole(terms_path, morvel_terms_max_bytes, text, why)) {
            live->set_terms(text);
            int skipped = 0;
            const size_t pairs = morvel_parse_terms(text, &skipped).size();
            if (const std::string note = morvel_terms_note(text, pairs, skipped); !note.empty())
                std::printf("The terms file %s: %s.\n", terms_path.c_str(), note.c_str());
        } else {
            std::printf("The terms file %s was not read: %s. No terms apply.\n", terms_path.c_str(), why.c_str());
        }
    }

    // 26. Running state and the real web service.
    morvel_mic& mic = app.mic;
    std::mutex& mic_mutex = app.mic_mutex;
    morvel_live& lv = *live;
    morvel_sound_roads sound([&lv](const float* samples, int count) { lv.push(samples, uint64_t(count)); });
    std::atomic<bool>& run_stop = app.run_stop;
    std::atomic<bool>& english_wanted = app.english_wanted;
    english_wanted = o.english_spoken;
    app.transcript.folder = transcripts_dir;
    morvel_log_sink& log_sink = app.log_sink;
    morvel_event_senders& senders = app.senders;
    senders.english_spoken = false;
    senders.id_base = 0;
    senders.next_id_base = 0;
    app.terms_path = terms_path;
    app.settings_dir = settings_dir;
    app.updates_on = o.updates;
    app.wav = o.wav;
    app.version = version;
    {
        const bool local_only = !morvel_phones_reach(home_dir);
        std::string why;
        web.set_port(port);
        if (loading_up) {
            server.set_handler(web.api(app, sound), web.api_gate());
            if (server.local_only != local_only && !server.reopen(local_only, why))
                std::printf("Phones can't reach Morvel: %s.\n", why.c_str());
        } else {
            server.handler = web.api(app, sound);
            server.gate = web.api_gate();
            server.local_only = local_only;
            if (!server.start(port, why)) {
                morvel_wait_close(page_failure(why, port));
                return 1;
            }
        }
        port = server.port;
        web.set_port(port);
        if (instance_held) instance.note(std::to_string(port));
    }

    // 27. The interpreter's report channel.
    log_sink.start = std::chrono::steady_clock::now();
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
    live->voice_wanted = [&server] { return server.voice_listeners() > 0; };

    // 28. Threads.
    std::thread interpreter([&] {
        morvel_restart_backoff backoff;
        for (;;) {
            if (g_stop) return;
            run_stop = false;
            if (g_stop) return;
            bool english = english_wanted.load();
            senders.english_spoken = english;
            lv.english_heard = english;
            senders.id_base = senders.next_id_base.load();
            if (!lv.run(events, run_stop)) {
                // A run that refuses to start is tried again after a pause, never in a tight loop.
                bool say = false;
                const double pause = backoff.refused(say);
                if (say) events.on_log("the interpreter could not start; trying again every few seconds");
                for (double waited = 0; waited < pause && !g_stop && !run_stop; waited += 0.05)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            backoff.started();
            if (g_stop) return;
            if (senders.english_spoken == english_wanted.load())
                events.on_log("the interpreter stopped by itself; starting it again");
            else if (english_wanted)
                events.on_log("now hearing English, into Korean");
            else
                events.on_log("now hearing Korean, into English");
        }
    });
    std::thread watcher, swapper;
    if (o.updates && !replay) {
        watcher = std::thread([&] {
            auto log = events.on_log;
            auto busy = [&lv, &server] { return lv.listening.load() && server.listeners() > 1; };
            morvel_update_watch(home_dir, version, busy, log, g_stop, g_update);
        });
    }
    if (o.updated && o.updates && !replay) {
        swapper = std::thread([&] {
            for (int i = 0; i < 900 && !g_stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (g_stop) return;
            std::string why;
            if (morvel_update_swap_launcher(home_dir, why))
                events.on_log("the installed program is this version now");
            else
                events.on_log("the installed program was left as it is: " + why);
        });
    }
    if (replay) sound.play_wav(o.wav, std::move(wav), o.from, g_stop);

    // 30. Banner, written in one piece: the interpreter's thread may already be logging.
    std::vector<std::string> addresses = morvel_addresses();
    std::string banner = "\nMorvel is running.\n  This computer: http://localhost:" + std::to_string(port) + "/screen\n";
    if (server.local_only)
        banner +=
            "  Phones: this computer keeps them out until an administrator allows Morvel (Setup on the screen "
            "page).\n";
    else
        for (const std::string& a : addresses)
            banner += "  Phones on the same Wi-Fi: http://" + a + ":" + std::to_string(port) + "\n";
    if (o.voice_on)
        banner +=
            "  Spoken translation: on the phones (open the phone page, tap \"Listen and read\"); "
            "nothing plays on this computer.\n";
    if (!transcripts_dir.empty()) banner += "  Transcripts: " + transcripts_dir + "\n";
    banner += o.window && !replay ? "Close Morvel's window to stop.\n\n" : "Press Ctrl-C to stop Morvel.\n\n";
    std::fwrite(banner.data(), 1, banner.size(), stdout);
    std::fflush(stdout);

    // The PC stays awake and its screen on while the program runs (released when the process ends).
    static os_keep_awake awake;
    {
        std::string why_not;
        if (!awake.hold("Interpreting live", why_not)) {
            if (awake.nothing_to_ask)
                events.on_log("note: no power service to ask here (" + why_not + "), so Morvel holds no sleep setting");
            else
                events.on_log("nothing keeps this computer awake (" + why_not + "); it may sleep while Morvel runs");
        }
    }

    // 31. The window, when the loading page could not open it.
    if (o.window && !replay && !loading_up) open_screen(port);

    // Supervision: the room screen's window, every 200 ms.
    morvel_window_watch watch;
    watch.mic_running = [&mic] { return mic.running.load(); };
    watch.phone_listeners = [&server] { return server.phone_listeners(); };
    watch.ask_stop = [] { return morvel_asker().yes_no("Morvel", morvel_stop_question, false, &g_stop); };
    watch.reopen = [&port] { open_screen(port); };
    watch.log = events.on_log;
    while (!g_stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (g_stop) break;
        watch.pass(g_win_bye, g_win_seen, g_stop);
    }

    // Shut-down.
    run_stop = true;
    sound.join_wav();
    {
        std::lock_guard<std::mutex> lock(mic_mutex);
        mic.stop();
    }
    interpreter.join();
    if (watcher.joinable()) watcher.join();
    if (swapper.joinable()) swapper.join();
    server.stop();
    awake.release();
    if (g_restart && !morvel_update_restart(home_dir, args))
        std::printf("Morvel could not open again by itself. Open it again.\n");
    os_end_process(0);
}
