// Start-up's model loading: the files that must be there, the interpreter with its voice, Gemma, Whisper,
// Orsek when he is wanted after all, the staged update's files first and the ones that came with this
// computer when those fail; then the speech detector, the settings after loading and the terms.
#include <cstdio>
#include <memory>
#include <string>

#include "app/install.h"
#include "app/shell.h"
#include "app/stages.h"
#include "app/start.h"
#include "live/live.h"
#include "live/terms.h"
#include "os/files.h"
#include "os/paths.h"

namespace {

// How one pass over the model files ended. A failure that the staged files may have caused (the first
// load with an update in use, a staged Gemma, Whisper or Orsek that does not load) is staged_failed,
// with the reason; any other failure has shown its message and ends start-up.
enum class load_end { loaded, failed, staged_failed };

class model_loader {
public:
    model_loader(const morvel_command_line& c, const morvel_update_use& u, const morvel_start_files& f,
                 std::string version, std::unique_ptr<morvel_live>& live)
        : c(c), o(c.o), u(u), m(f.m), version(std::move(version)), live(live) {}

    std::string error;               // why the last pass failed
    morvel_detector_check detector;  // the speech detector's file, checked with the others

    // The files that must be there, the interpreter with its voice, Gemma, Whisper, and Orsek when it
    // is wanted after all; into an interpreter of its own (a second pass starts from nothing).
    load_end load() {
        if (!files_there()) return load_end::failed;
        detector = morvel_check_detector(m.vad, !o.vad.empty());
        if (detector.fatal) {
            morvel_wait_close(detector.message);
            return load_end::failed;
        }
        if (!detector.message.empty()) std::printf("%s\n", detector.message.c_str());
        // Orsek's files given while Gemma and Whisper do his work are kept for a failure only, and can be
        // only when both are there.
        if (!m.orsek_wanted && (!o.model.empty() || !o.mm.empty())) {
            if (orsek_files())
                std::printf("Orsek (--model, --mm) stands by: Gemma translates and Whisper listens, and he loads "
                            "only if one of those does not.\n");
            else
                std::printf("Orsek cannot stand by for Gemma and Whisper: %s is not there.\n",
                            os_native_path(morvel_exists(m.model) ? m.mm : m.model).c_str());
        }

        std::fputs(morvel_loading_line(o, m.orsek_wanted).c_str(), stdout);
        std::fflush(stdout);
        live = std::make_unique<morvel_live>();
        live->self_sizing = o.self_sizing;
        live->lend = o.lend;
        if (!live->load(m.model, m.mm, o.threads, m.voice_dir, o.voice, m.orsek_wanted)) {
            error = live->error;
            if (u.in_use() && !o.updated) return load_end::staged_failed;
            return fatal(live->error);
        }
        if (const load_end e = load_gemma(); e != load_end::loaded) return e;
        if (const load_end e = load_whisper(); e != load_end::loaded) return e;
        return load_orsek_after_all();
    }

private:
    const morvel_command_line& c;
    const morvel_options& o;
    const morvel_update_use& u;
    const morvel_model_files& m;
    const std::string version;
    std::unique_ptr<morvel_live>& live;

    load_end fatal(const std::string& why) {
        if (o.updated) {
            std::printf("Morvel %s could not start: %s.\n", version.c_str(), why.c_str());
            std::fflush(stdout);
            morvel_update_mark_bad(version);
        } else {
            morvel_wait_close("Morvel could not start: " + why + ".");
        }
        return load_end::failed;
    }

    bool orsek_files() const { return morvel_exists(m.model) && morvel_exists(m.mm); }

    // Orsek can take over a failed Gemma's or Whisper's work: he is loaded, or his files are there.
    // Without him a failure of either ends start-up here, before anything says that he took over.
    bool orsek_stands_in() const { return live->orsek_loaded || orsek_files(); }
    std::string orsek_missing(const char* work) const {
        return std::string(", and Orsek's files, which would ") + work + " in its place, are missing (" +
               os_native_path(m.model) + ", " + os_native_path(m.mm) + ")";
    }

    // The files named on the command line were checked at start (morvel_named_files_problem); the ones
    // found by the search are checked here.
    bool files_there() {
        if (m.orsek_wanted && !orsek_files()) {
            morvel_wait_close("The model files are missing. Put orsek.gguf and orsek-mm.gguf next to this program.\n"
                              "  looked for " +
                              os_native_path(m.model) + "\n  and " + os_native_path(m.mm) + "\n");
            return false;
        }
        if (!o.old_voice) {
            if (const std::string why = morvel_voice_folder_problem(m.voice_dir, o.voice_dir, c.program_dir);
                !why.empty()) {
                morvel_wait_close(why);
                return false;
            }
        }
        return true;
    }

    load_end load_gemma() {
        if (!o.want_gemma || !m.gemma_file) return load_end::loaded;
        if (o.gemma_grows > 0) live->gemma_grows = o.gemma_grows;
        if (o.gemma_chunk > 0) live->gemma_chunk = o.gemma_chunk < 64 ? o.gemma_chunk : 64;
        live->gemma_ask_once = o.gemma_ask_once;
        live->gemma_slides = o.gemma_slides;
        live->gemma_ahead = o.gemma_ahead;
        live->gemma_ahead_heard = o.gemma_ahead_heard;
        if (!live->load_gemma(m.gemma)) return not_loaded("gemma.gguf", m.gemma, "translate", "Orsek translates");
        std::printf("Gemma translates (%s).\n", os_native_path(m.gemma).c_str());
        return load_end::loaded;
    }

    load_end load_whisper() {
        if (!o.want_whisper || !m.whisper_file) return load_end::loaded;
        live->whisper_threads = o.whisper_threads;
        live->ears_gpu = false;
        live->whisper_cpp = o.whisper_cpp;
        if (o.ears_gpu) std::printf("No Vulkan here, so the ears stay on the processor.\n");
        if (!live->load_whisper(m.whisper, detector.use ? m.vad : ""))
            return not_loaded("whisper.bin", m.whisper, "hear", "Orsek's ears listen");
        std::printf("Whisper listens (%s, %s, %d threads).\n", os_native_path(m.whisper).c_str(),
                    live->whisper_cpp || live->ears_gpu ? "whisper.cpp" : "our own", int(live->whisper_threads_used));
        return load_end::loaded;
    }

    // Gemma or Whisper did not load (the interpreter's error says why). The update's file: its version is
    // bad. Otherwise Orsek does that work, and says so, when he can; without his files the start ends here.
    load_end not_loaded(const char* name, const std::string& path, const char* work, const char* orsek_does) {
        if (u.staged(name, path)) {
            error = live->error;
            return o.updated ? fatal(error) : load_end::staged_failed;
        }
        if (!orsek_stands_in()) return fatal(live->error + orsek_missing(work));
        std::printf("%s. %s.\n", live->error.c_str(), orsek_does);
        return load_end::loaded;
    }

    // Orsek after all, unless it is loaded or Gemma and Whisper both are.
    load_end load_orsek_after_all() {
        if (live->orsek_loaded || (live->gemma_loaded && live->whisper_loaded)) return load_end::loaded;
        std::printf("Loading Orsek...\n");
        std::fflush(stdout);
        const bool files = orsek_files();
        if (files && live->load_orsek()) return load_end::loaded;
        error = files ? live->error
                      : "Orsek's files are missing (" + os_native_path(m.model) + ", " + os_native_path(m.mm) + ")";
        if (!o.updated && (u.staged("orsek.gguf", m.model) || u.staged("orsek-mm.gguf", m.mm)))
            return load_end::staged_failed;
        return fatal(error);
    }
};

}  // namespace

morvel_loaded_models morvel_load_models(const morvel_command_line& c, morvel_update_use& u, morvel_start_files& f,
                                        std::unique_ptr<morvel_live>& live) {
    const morvel_options& o = c.o;
    morvel_loaded_models r;
    // The update's version when it brings a program, else the bundle's (also when only second-list files
    // are staged for it).
    r.version = !u.files.version.empty() ? u.files.version : morvel_update_bundle_version(c.home_dir);
    std::printf("Morvel%s%s: live %s\n", r.version.empty() ? "" : " ", r.version.c_str(),
                o.english_spoken ? "English to Korean" : "Korean to English");

    const double load_start = morvel_now();
    std::string error;
    morvel_detector_check detector;
    load_end end;
    {
        model_loader first(c, u, f, r.version, live);
        end = first.load();
        error = first.error;
        detector = first.detector;
    }
    if (end == load_end::staged_failed) {
        // The update's files did not load: its version is never taken again, and this start goes on
        // with the files that came with this computer, every one of them found again without the update.
        std::printf("Morvel %s's files did not load (%s). Loading the ones that came with this computer.\n",
                    u.version().c_str(), error.c_str());
        std::fflush(stdout);
        morvel_update_mark_bad(u.version());
        u.files = {};
        r.version = morvel_update_bundle_version(c.home_dir);
        f.m = morvel_find_models(o, u.files.files, u.files.voice_folder, c.home_dir);
        model_loader again(c, u, f, r.version, live);
        end = again.load();
        detector = again.detector;
        if (end == load_end::staged_failed) {  // not the update's now: nothing else to try
            morvel_wait_close("Morvel could not start: " + again.error + ".");
            end = load_end::failed;
        }
    }
    if (end == load_end::failed) {
        r.end = 1;
        return r;
    }

    // The voice, named as Gemma and Whisper are.
    if (o.old_voice)
        std::printf("Orsek's own voice speaks.\n");
    else
        std::printf("Sirel speaks (%s, voice %s).\n", os_native_path(f.m.voice_dir).c_str(), o.voice.c_str());

    // The speech detector.
    std::printf("Loaded in %.1f s.\n", morvel_now() - load_start);
    if (!live->vad.load(f.m.vad)) {
        // A detector the user named is one they want: running without it would hear noise as speech.
        if (!o.vad.empty()) {
            morvel_wait_close("Morvel could not start: the speech detector " + os_native_path(f.m.vad) +
                              " did not load (" + live->vad.error + ").");
            r.end = 1;
            return r;
        }
        if (detector.message.empty())  // a damaged file was named before the models loaded
            std::printf("No speech detector (%s): every piece is heard, noise too.\n", live->vad.error.c_str());
    }
    std::fflush(stdout);

    // Settings after loading, and the terms.
    live->voice_on = o.voice_on;
    live->whisper_context = o.whisper_context;
    live->forget_tr = o.forget_tr;
    live->pairs = o.pairs;
    live->ears_back = o.ears_back;
    live->forget_hear = o.forget_hear;
    if (!f.terms_path.empty()) {
        std::string text, why;
        if (os_read_whole(f.terms_path, morvel_terms_max_bytes, text, why)) {
            live->set_terms(text);
            int skipped = 0;
            const size_t pairs = morvel_parse_terms(text, &skipped).size();
            if (const std::string note = morvel_terms_note(text, pairs, skipped); !note.empty())
                std::printf("The terms file %s: %s.\n", os_native_path(f.terms_path).c_str(), note.c_str());
        } else {
            std::printf("The terms file %s was not read: %s. No terms apply.\n", os_native_path(f.terms_path).c_str(),
                        why.c_str());
        }
    }
    return r;
}
