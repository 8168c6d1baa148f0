// The command-line parser: whole words, case-sensitive, left to right, later options win.
#include "app/options.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

int morvel_atoi(const std::string& s) {
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

double morvel_atof(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

morvel_options morvel_default_options(int processors) {
    morvel_options o;
    o.threads = processors > 4 ? processors - 1 : processors;
    return o;
}

int morvel_setup_port(const morvel_options& o) { return o.port_given ? o.port : 0; }

bool morvel_parse_options(const std::vector<std::string>& args, morvel_options& o, std::string& bad) {
    const size_t n = args.size();
    for (size_t i = 1; i < n; ++i) {
        const std::string& a = args[i];
        bool has_next = i + 1 < n;
        // A value option as the last word gets an empty value, and the parse ends with it.
        auto value = [&]() -> std::string { return has_next ? args[++i] : std::string(); };

        if (a == "--model")
            o.model = value();
        else if (a == "--mm")
            o.mm = value();
        else if (a == "--port") {
            o.port = morvel_atoi(value());
            o.port_given = true;
        }
        else if (a == "--threads")
            o.threads = morvel_atoi(value());
        else if (a == "--wav")
            o.wav = value();
        else if (a == "--from")
            o.from = morvel_atof(value());
        else if (a == "--terms")
            o.terms = value();
        else if (a == "--no-voice")
            o.voice_on = false;
        else if (a == "--no-browser")
            o.window = false;
        else if (a == "--no-pairs")
            o.pairs = false;
        else if (a == "--forget-hear")
            o.forget_hear = true;
        else if (a == "--forget-tr")
            o.forget_tr = true;
        else if (a == "--voice-dir")
            o.voice_dir = value();
        else if (a == "--voice")
            o.voice = value();
        else if (a == "--old-voice")
            o.old_voice = true;
        else if (a == "--self-sizing")
            o.self_sizing = true;
        else if (a == "--no-lend")
            o.lend = false;
        else if (a == "--spoken")
            o.english_spoken = value() == "en";
        else if (a == "--vad")
            o.vad = value();
        else if (a == "--bundle")
            o.bundle = value();
        else if (a == "--whisper")
            o.whisper = value();
        else if (a == "--no-whisper")
            o.want_whisper = false;
        else if (a == "--whisper-context")
            o.whisper_context = true;
        else if (a == "--whisper-threads")
            o.whisper_threads = morvel_atoi(value());
        else if (a == "--ears-back" && has_next) {
            o.ears_back = morvel_atof(args[++i]);
            o.ears_back_given = true;
        } else if (a == "--whisper-cpp")
            o.whisper_cpp = true;
        else if (a == "--ears-gpu")
            o.ears_gpu = true;
        else if (a == "--gemma")
            o.gemma = value();
        else if (a == "--no-gemma")
            o.want_gemma = false;
        else if (a == "--gemma-grows")
            o.gemma_grows = morvel_atoi(value());
        else if (a == "--gemma-chunk")
            o.gemma_chunk = morvel_atoi(value());
        else if (a == "--gemma-ask-once")
            o.gemma_ask_once = true;
        else if (a == "--no-gemma-ahead")
            o.gemma_ahead = false;
        else if (a == "--no-gemma-ahead-heard")
            o.gemma_ahead_heard = false;
        else if (a == "--no-gemma-slides")
            o.gemma_slides = false;
        else if (a == "--updated")
            o.updated = true;
        else if (a == "--no-update")
            o.updates = false;
        else if (a == "--setup")
            o.setup = true;
        else if (a == "--no-transcript")
            o.transcripts_on = false;
        else if (a == "--transcripts")
            o.transcripts = value();
        else {
            bad = a;
            return false;
        }
    }
    if (o.threads <= 0) o.threads = 4;
    return true;
}
