// A stand-in interpreter for the start-up tests, linked into the program in place of the real one: it
// loads nothing, says on standard output what it was asked to do ("fake-live: ..."), fails where a
// file's content starts with "bad", and runs until it is stopped.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "live/live.h"

namespace {

std::atomic<uint64_t> pushed{0};

void say(const std::string& line) {
    std::printf("fake-live: %s\n", line.c_str());
    std::fflush(stdout);
}

bool readable(const std::string& path) {
    std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f) return false;
    std::fclose(f);
    return true;
}

bool bad(const std::string& path) {
    std::FILE* f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
    if (!f) return false;
    char head[3] = {};
    size_t n = std::fread(head, 1, 3, f);
    std::fclose(f);
    return n == 3 && std::string(head, 3) == "bad";
}

std::string one_line(std::string s) {
    for (char& c : s)
        if (c == '\n') c = '|';
    return s;
}

}  // namespace

morvel_live::morvel_live() : clock_source(nullptr) {}
morvel_live::~morvel_live() { say("destroyed"); }

morvel_voice_queue::~morvel_voice_queue() {}
void morvel_voice_free::operator()(vek_voice*) const {}
void morvel_codec_free::operator()(vek_codec*) const {}
void morvel_voice_pool_once() {}

int32_t morvel_processors() {
    const char* n = std::getenv("FAKE_LIVE_PROCESSORS");
    return n && *n ? std::atoi(n) : 6;
}

bool morvel_live::load(const std::string& orsek_path_in, const std::string& mm_path_in, int32_t threads_in,
                       const std::string& voice_folder, const std::string& voice_name, bool want_orsek) {
    say("load orsek=" + orsek_path_in + " mm=" + mm_path_in + " threads=" + std::to_string(threads_in) +
        " voice=" + voice_folder + " name=" + voice_name + " want_orsek=" + std::to_string(want_orsek) +
        " self_sizing=" + std::to_string(self_sizing) + " lend=" + std::to_string(lend));
    orsek_path = orsek_path_in;
    mm_path = mm_path_in;
    threads = threads_in;
    if (const char* ms = std::getenv("FAKE_LIVE_LOAD_MS")) {
        // A slow load; sleep_for resumes after a signal, so the whole time passes.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
        say("loaded slowly");
    }
    if ((want_orsek || voice_folder.empty()) && !load_orsek()) return false;
    if (!voice_folder.empty() && bad(voice_folder + "/config.json")) {
        error = "the voice could not load from " + voice_folder + ": a bad config.json";
        return false;
    }
    return true;
}

bool morvel_live::load_orsek() {
    say("load_orsek " + orsek_path + " " + mm_path);
    if (orsek_loaded) return true;
    if (!readable(orsek_path) || !readable(mm_path) || bad(orsek_path)) {
        error = "Orsek could not load";
        return false;
    }
    orsek_loaded = true;
    return true;
}

bool morvel_live::load_gemma(const std::string& path) {
    say("load_gemma " + path + " grows=" + std::to_string(gemma_grows) + " chunk=" + std::to_string(gemma_chunk) +
        " ask_once=" + std::to_string(gemma_ask_once) + " slides=" + std::to_string(gemma_slides) +
        " ahead=" + std::to_string(gemma_ahead) + " ahead_heard=" + std::to_string(gemma_ahead_heard));
    if (bad(path)) {
        error = "Gemma could not load from " + path;
        return false;
    }
    gemma_loaded = true;
    return true;
}

bool morvel_live::load_whisper(const std::string& path, const std::string& vad_path) {
    say("load_whisper " + path + " vad=" + vad_path + " threads=" + std::to_string(whisper_threads) +
        " cpp=" + std::to_string(whisper_cpp));
    if (bad(path)) {
        error = "Whisper could not load: a bad file";
        return false;
    }
    whisper_loaded = true;
    whisper_threads_used = whisper_threads > 0 ? whisper_threads : threads;
    return true;
}

void morvel_live::push(const float* data, uint64_t n) {
    (void)data;
    uint64_t total = pushed += n;
    if (std::getenv("FAKE_LIVE_PUSHES")) say(std::to_string(total) + " samples so far");
}

bool morvel_live::run(const morvel_events& events, const std::atomic<bool>& stop) {
    if (std::getenv("FAKE_LIVE_REFUSE")) {
        say("run refused");
        return false;
    }
    say("run english=" + std::to_string(english_heard.load()) + " voice_on=" + std::to_string(voice_on.load()) +
        " pairs=" + std::to_string(pairs) + " ears_back=" + std::to_string(ears_back) +
        " forget_hear=" + std::to_string(forget_hear) + " forget_tr=" + std::to_string(forget_tr) +
        " context=" + std::to_string(whisper_context));
    if (std::getenv("FAKE_LIVE_SAY")) {
        if (events.on_heard) events.on_heard("hello");
        if (events.on_said) events.on_said(0, "hello", "안녕하세요");
    }
    if (const char* u = std::getenv("FAKE_LIVE_UNKEPT")) {
        // "SENTENCES,MS": what a stop would not keep if the program ended now.
        unkept.sentences = std::atoi(u);
        const char* ms = std::strchr(u, ',');
        unkept.cut_samples = ms ? int64_t(std::atoi(ms + 1)) * 16 : 0;
    }
    if (const char* ms = std::getenv("FAKE_LIVE_STEP_MS")) {
        // One long step of model work (hearing on the full-size models): the stop is seen only after it;
        // sleep_for resumes after a signal, so the whole time passes.
        say("a long step under way");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    }
    while (!stop) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (const char* ms = std::getenv("FAKE_LIVE_STOP_MS")) {
        // A stop that takes its time (speech under way); sleep_for resumes after a signal.
        say("stopping slowly");
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(ms)));
    }
    say("run returned, " + std::to_string(pushed.load()) + " samples pushed");
    return true;
}

void morvel_live::set_terms(const std::string& text) {
    std::lock_guard<std::mutex> lock(audio_mutex);
    terms_source = text;
    say("terms " + one_line(text));
}

std::string morvel_live::terms_text() {
    std::lock_guard<std::mutex> lock(audio_mutex);
    return terms_source;
}
