// Process-wide flags, file helpers, file discovery and the window-goodbye check of the program shell.
#include "app/shell.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "os/ask.h"
#include "os/console.h"
#include "os/files.h"
#include "os/paths.h"
#include "os/signals.h"

std::atomic<bool> g_stop{false};
std::atomic<bool> g_restart{false};
std::atomic<double> g_win_bye{0.0};
std::atomic<double> g_win_seen{0.0};
bool g_no_console = false;

const char* const morvel_stop_question = "Morvel is interpreting. Stop it?\n\n모르벨이 통역 중입니다. 종료할까요?";

double morvel_now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool morvel_exists(const std::string& path) {
    // Never opened here: opening a named pipe would wait for a writer.
    return !path.empty() && os_entry_of(path, true).kind != os_entry::none;
}

bool morvel_write_file(const std::string& path, const std::string& bytes) {
    std::FILE* f = path.empty() ? nullptr : os_fopen(path, "wb");
    if (!f) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    if (std::fclose(f) != 0) ok = false;
    return ok;
}

bool morvel_make_dir(const std::string& path) {
    std::string why;
    return !path.empty() && os_make_dirs(path, why);
}

struct morvel_start_stop::state {
    std::mutex mutex;  // held while the watch looks at the flag and ends the process
    bool on = false;
    std::thread watcher;
};

void morvel_start_stop::on(const std::atomic<bool>& stop) {
    if (!s) s = new state;
    std::lock_guard<std::mutex> lock(s->mutex);
    if (s->on) return;
    s->on = true;
    state* st = s;
    st->watcher = std::thread([st, &stop] {
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(st->mutex);
                if (!st->on) return;
                if (stop.load()) stop_now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
}

void morvel_start_stop::off() {
    if (!s) return;
    std::thread watcher;
    {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->on = false;
        watcher = std::move(s->watcher);
    }
    if (watcher.joinable()) watcher.join();
}

void morvel_start_stop::stop_now() {
    // Start-up goes on in other threads until the end: nothing they print may follow these words.
    os_end_process_saying("Stopping: asked to stop while starting.\n", 0);
}

morvel_start_stop& morvel_start_stop_watch() {
    static morvel_start_stop* watch = new morvel_start_stop;  // never destroyed: its thread may outlive main
    return *watch;
}

bool morvel_output_unbuffered() {
    // Unbuffered is the one form every C run-time takes with no buffer: line buffering needs a buffer
    // of 2 bytes or more in Microsoft's (the newer one ends the process for less), and Microsoft's
    // buffer whole blocks under the name. A message still leaves in one write: glibc's printf gathers
    // each call, and on Windows the os layer formats each call whole before it writes (os/console.h).
    return std::setvbuf(stdout, nullptr, _IONBF, 0) == 0;
}

void morvel_wait_close(const std::string& message) {
    morvel_start_stop_watch().off();
    if (!g_no_console) {
        // Only someone at a terminal can press Enter: with a pipe, a file or nothing the program ends at once.
        if (!os_stdin_is_terminal()) {
            std::printf("%s\n", message.c_str());
            std::fflush(stdout);
            return;
        }
        std::printf("%s Press Enter to close.\n", message.c_str());
        std::fflush(stdout);
        std::getchar();
        return;
    }
    std::printf("%s\n", message.c_str());
    std::fflush(stdout);
    morvel_asker().tell("Morvel", message);
}

std::string morvel_program_dir(const std::string& exe_path, const std::string& argv0) {
    std::string p = exe_path.empty() ? argv0 : exe_path;
    size_t cut = p.find_last_of("\\/");
    if (p.empty() || cut == std::string::npos) return ".";
    if (cut == 0) return p.substr(0, 1);  // a program at the root: the root itself
    return p.substr(0, cut);
}

std::string morvel_screen_address(int port) { return "http://localhost:" + std::to_string(port) + "/screen"; }

namespace {

const char* const search_names[] = {"gemma.gguf", "orsek.gguf"};

// The folders searched for model files, in order.
std::vector<std::string> search_folders(const std::string& home_dir) {
    return {home_dir, os_join(home_dir, "models"), ".", "models"};
}

}  // namespace

bool morvel_model_found(const std::string& home_dir) {
    for (const std::string& dir : search_folders(home_dir))
        for (const char* name : search_names)
            if (morvel_exists(os_join(dir, name))) return true;
    return false;
}

std::string morvel_model_path(const std::string& name, const std::string& given,
                              const std::map<std::string, std::string>& staged, const std::string& home_dir) {
    if (!given.empty()) return given;
    auto it = staged.find(name);
    if (it != staged.end()) return it->second;
    for (const std::string& dir : search_folders(home_dir)) {
        std::string p = os_join(dir, name);
        if (morvel_exists(p)) return p;
    }
    return name;
}

namespace {
std::string folder_of(const std::string& path);
}

std::string morvel_settings_dir(const std::string& app_data_base, const std::string& home_dir) {
    if (app_data_base.empty()) return home_dir;
    // Nothing is made here, only when something is saved there: a start that fails and a replay leave no
    // empty folder behind. It can be had when it is a folder, or when the nearest folder above it that is
    // there is one (not a file in the way).
    const std::string dir = os_native_path(os_join(app_data_base, "Morvel"));
    os_entry::kind_t kind = os_entry::none;
    for (std::string at = dir; (kind = os_entry_of(at, true).kind) == os_entry::none;) {
        at = folder_of(at);
        if (at.empty()) return dir;  // the top of a relative path, or the root
    }
    return kind == os_entry::folder ? dir : home_dir;
}

std::string morvel_terms_path(const std::string& given, const std::string& home_dir, const std::string& settings_dir) {
    if (!given.empty()) return given;
    for (const std::string& dir : {home_dir, settings_dir}) {
        const std::string path = os_join(dir, "terms.txt");
        if (morvel_exists(path)) return path;
    }
    return "";
}

std::string morvel_transcripts_dir(const morvel_options& o, const std::string& documents) {
    if (!o.transcripts_on) return "";
    if (!o.transcripts.empty()) return o.transcripts;
    if (o.wav.empty() && !documents.empty()) return os_native_path(os_join(documents, "Morvel"));
    return "";
}

namespace {

// The folder a path names, "" at the top.
std::string folder_of(const std::string& path) {
    const size_t cut = path.find_last_of(os_separator == '\\' ? "\\/" : "/");
    if (cut == std::string::npos || cut == 0) return "";
    return path.substr(0, cut);
}

}  // namespace

bool morvel_make_dir_noting(const std::string& path, std::string& first_made) {
    first_made.clear();
    if (path.empty()) return false;
    // The topmost folder that is missing now is the first the making makes.
    std::string top;
    for (std::string at = path; !at.empty() && os_entry_of(at, true).kind == os_entry::none; at = folder_of(at))
        top = at;
    if (!morvel_make_dir(path)) return false;
    first_made = top;
    return true;
}

void morvel_remove_made_dirs(const std::string& path, const std::string& first_made) {
    if (first_made.empty()) return;
    for (std::string at = path; !at.empty(); at = folder_of(at)) {
        std::error_code ec;
        // Only an empty folder goes; anything put in it since keeps it and those above it.
        if (!std::filesystem::remove(os_path(at), ec)) return;
        if (at == first_made) return;
    }
}

std::string morvel_voice_folder(const morvel_options& o, const std::string& home_dir, const std::string& staged_voice) {
    if (o.old_voice) return "";
    if (!o.voice_dir.empty()) return o.voice_dir;
    if (!staged_voice.empty()) return staged_voice;
    for (const std::string& dir : {home_dir, std::string(".")}) {
        const std::string sirel = os_join(dir, "sirel");
        if (morvel_exists(os_join(sirel, "config.json"))) return sirel;
    }
    return "";
}

bool morvel_orsek_wanted(const morvel_options& o, bool whisper_file, bool gemma_file) {
    return !(o.want_whisper && o.want_gemma && !o.old_voice && whisper_file && gemma_file);
}

morvel_model_files morvel_find_models(const morvel_options& o, const std::map<std::string, std::string>& staged,
                                      const std::string& staged_voice, const std::string& home_dir) {
    morvel_model_files m;
    m.model = morvel_model_path("orsek.gguf", o.model, staged, home_dir);
    m.mm = morvel_model_path("orsek-mm.gguf", o.mm, staged, home_dir);
    m.vad = morvel_model_path("silero_vad.safetensors", o.vad, staged, home_dir);
    m.gemma = morvel_model_path("gemma.gguf", o.gemma, staged, home_dir);
    m.whisper = morvel_model_path("whisper.bin", o.whisper, staged, home_dir);
    m.voice_dir = morvel_voice_folder(o, home_dir, staged_voice);
    m.gemma_file = morvel_exists(m.gemma);
    m.whisper_file = morvel_exists(m.whisper);
    m.orsek_wanted = morvel_orsek_wanted(o, m.whisper_file, m.gemma_file);
    return m;
}

std::string morvel_loading_line(const morvel_options& o, bool orsek_wanted) {
    std::string what = orsek_wanted ? "Orsek" : "Gemma and Whisper";
    std::string voice = o.old_voice ? "Orsek's own" : o.voice;
    int first = o.threads < 4 ? o.threads : 4;
    char buf[512];
    if (o.self_sizing)
        std::snprintf(
            buf, sizeof buf,
            "Loading %s (%d workers to start, up to %d when the computer has them free) and the voice (%s)...\n",
            what.c_str(), first, o.threads, voice.c_str());
    else
        std::snprintf(buf, sizeof buf, "Loading %s (%d workers) and the voice (%s)...\n", what.c_str(), first,
                      voice.c_str());
    return buf;
}

morvel_bye_step morvel_bye_check(double bye, double seen, double now, bool mic_running, int phone_listeners) {
    if (bye == 0.0 || seen >= bye || now - bye < 3.0) return morvel_bye_step::none;
    if (!mic_running && phone_listeners <= 0) return morvel_bye_step::stop;
    return morvel_bye_step::ask;
}

bool morvel_window_watch::pass(std::atomic<double>& bye, std::atomic<double>& seen, std::atomic<bool>& stop) {
    double b = bye.load(), s = seen.load(), t = now();
    if (morvel_bye_check(b, s, t, false, 0) == morvel_bye_step::none) return false;
    morvel_bye_step step =
        morvel_bye_check(b, s, t, mic_running && mic_running(), phone_listeners ? phone_listeners() : 0);
    // A goodbye that arrived since it was read stays pending for the next pass.
    bye.compare_exchange_strong(b, 0.0);
    if (step == morvel_bye_step::ask) {
        const std::optional<bool> answer = ask_stop ? ask_stop() : std::nullopt;
        // A stop that came while the question waited (Ctrl-C cuts it short) is under way already.
        if (stop.load()) return false;
        if (!answer) {
            if (log) log("Morvel's window closed while it is in use, and nobody answered whether to stop: it goes on");
            return false;
        }
        if (!*answer) {
            if (reopen) reopen();
            return false;
        }
    }
    if (log) log("Morvel's window closed: stopping");
    stop.store(true);
    return true;
}

const char* morvel_stopping_line(bool ctrl_c) {
    return ctrl_c ? "Stopping: what was heard is finished first (a few seconds). Press Ctrl-C again to end at once, "
                    "without it."
                  : "Stopping: what was heard is finished first (a few seconds).";
}

namespace {

// Text into a fixed buffer, always 0-ended, cut where it is full.
struct fixed_line {
    char* out;
    size_t cap, n = 0;
    fixed_line(char* o, size_t c) : out(o), cap(c) {
        if (cap) out[0] = 0;
    }
    fixed_line& operator<<(const char* text) {
        while (*text && n + 1 < cap) out[n++] = *text++;
        if (cap) out[n] = 0;
        return *this;
    }
    fixed_line& operator<<(int64_t v) {
        char digits[24];
        int k = 0;
        const bool negative = v < 0;
        uint64_t u = negative ? uint64_t(0) - uint64_t(v) : uint64_t(v);
        do {
            digits[k++] = char('0' + u % 10);
            u /= 10;
        } while (u);
        if (negative) *this << "-";
        char text[24];
        for (int i = 0; i < k; ++i) text[i] = digits[k - 1 - i];
        text[k] = 0;
        return *this << static_cast<const char*>(text);
    }
};

}  // namespace

void morvel_unkept_line(char* out, size_t cap, int32_t sentences, double unheard_s) {
    fixed_line line(out, cap);
    const int64_t tenths = unheard_s > 0 ? int64_t(unheard_s * 10 + 0.5) : 0;
    if (sentences <= 0 && tenths == 0) {
        line << "Ended at once; everything heard was kept.";
        return;
    }
    line << "Ended at once. Not kept: ";
    if (sentences > 0) {
        line << int64_t(sentences) << (sentences == 1 ? " sentence" : " sentences") << " heard but not yet written";
        if (tenths > 0) line << ", and ";
    }
    if (tenths > 0) line << tenths / 10 << "." << tenths % 10 << " s of sound not yet heard";
    line << ".";
}
