// The command-line parser: whole words, case-sensitive, left to right, later options win.
#include "app/options.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>

// Safe to give a number of unlimited length: strtoll itself stops at the ends of long long instead
// of wrapping, and the two tests then bring that down to int, so "99999999999" gives 2147483647.
// Text after the digits is dropped without a sign ("12ab" gives 12), which is why the parser asks
// morvel_whole_number first.
int morvel_atoi(const std::string& s) {
    errno = 0;
    long long v = std::strtoll(s.c_str(), nullptr, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return int(v);
}

// Gives no hint of text it could not read. The parser calls it only after morvel_decimal_number
// has run the same strtod over the same word, so the value stored is the one that was checked.
double morvel_atof(const std::string& s) { return std::strtod(s.c_str(), nullptr); }

// Judges the form, not the size: "99999999999" passes here and is clamped later by morvel_atoi.
// Trailing blanks count as stray characters, so "80 " is refused.
bool morvel_whole_number(const std::string& s) {
    size_t at = s.find_first_not_of(" \t");
    // Empty or all-blank text ends here; the next line would otherwise index the string with npos.
    if (at == std::string::npos) return false;
    if (s[at] == '+' || s[at] == '-') ++at;
    // A sign alone ("-") stops here: the loop below would have nothing to look at and would call
    // it a number.
    if (at == s.size()) return false;
    // Only one sign has been stepped over, so a second one, as in "+-5", fails here as a
    // non-digit.
    for (; at < s.size(); ++at)
        if (s[at] < '0' || s[at] > '9') return false;
    return true;
}

// Takes whatever strtod takes to the end of the word, so "1.5", "-3" and "1e3" all pass; a caller
// that needs a range has to check it itself.
bool morvel_decimal_number(const std::string& s) {
    // Needed for the empty word: strtod converts nothing and leaves end at the terminating zero,
    // which the last test would read as a complete number, 0.
    if (s.find_first_not_of(" \t") == std::string::npos) return false;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // "5s" fails because end stops at the "s". "inf" and "nan" are read to their end, and "1e999"
    // overflows to infinity, so isfinite is what refuses those.
    return end && *end == '\0' && std::isfinite(v);
}

morvel_options morvel_default_options(int processors) {
    morvel_options o;
    // One processor is left free only above 4: 8 gives 7, 5 gives 4, and 4 stays 4. A count of 0
    // passes through as 0 and is raised to 4 at the end of morvel_parse_options.
    o.threads = processors > 4 ? processors - 1 : processors;
    return o;
}

// The flag is needed because port alone can't tell "--port 8080" from the default 8080: the first
// gives 8080 here, the second 0.
int morvel_setup_port(const morvel_options& o) { return o.port_given ? o.port : 0; }

// Writes only the fields whose options appear and never resets o, so the caller fills it with
// defaults first. The helpers below move i past a value they take, and the loop's own step then
// lands on the next option. On success why is left untouched.
bool morvel_parse_options(const std::vector<std::string>& args, morvel_options& o, std::string& why) {
    const size_t n = args.size();
    for (size_t i = 1; i < n; ++i) {
        // A reference to the option's own word, not to position i, so messages still name the
        // option after a helper has moved i on to the value.
        const std::string& a = args[i];
        bool has_next = i + 1 < n;
        // With no word left this gives an empty string, which both number checks refuse; the
        // messages then use v.empty() to say that a value is needed.
        auto value = [&]() -> std::string { return has_next ? args[++i] : std::string(); };
        // A return inside a helper leaves only the helper, so a refusal is noted here and acted on
        // after the option chain.
        bool refused = false;
        // A value option as the last word is refused: an empty voice or path would run as if one were named.
        auto text = [&](std::string& into, const char* what) {
            if (!has_next) {
                why = a + " needs " + what + " after it";
                refused = true;
                return;
            }
            // The next word is taken as it stands, even one that looks like an option: "--wav
            // --help" sets wav to "--help" and shows no help.
            into = args[++i];
        };
        // A number option's value must be a number: a word read as 0 would choose a random port, or 4
        // workers, without a word said.
        auto whole = [&](int& into) {
            // Read into a copy and checked before into is written, so a refused value leaves the
            // field as it was.
            const std::string v = value();
            if (!morvel_whole_number(v)) {
                why = a + (v.empty() ? " needs a whole number after it" : " needs a whole number, not \"" + v + "\"");
                refused = true;
                return;
            }
            into = morvel_atoi(v);
        };
        // The value comes in as an argument, unlike in whole, so the caller has already moved i by
        // the time the check runs.
        auto decimal = [&](double& into, const std::string& v) {
            if (!morvel_decimal_number(v)) {
                why = a + (v.empty() ? " needs a number of seconds after it"
                                     : " needs a number of seconds, not \"" + v + "\"");
                refused = true;
                return;
            }
            into = morvel_atof(v);
        };

        if (a == "--model")
            text(o.model, "a path");
        else if (a == "--mm")
            text(o.mm, "a path");
        else if (a == "--port") {
            whole(o.port);
            o.port_given = true;
        } else if (a == "--threads")
            whole(o.threads);
        else if (a == "--wav")
            text(o.wav, "a path");
        else if (a == "--from")
            decimal(o.from, value());
        else if (a == "--terms")
            text(o.terms, "a path");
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
            text(o.voice_dir, "a folder");
        else if (a == "--voice")
            text(o.voice, "a voice name");
        else if (a == "--old-voice")
            o.old_voice = true;
        else if (a == "--self-sizing")
            o.self_sizing = true;
        else if (a == "--no-lend")
            o.lend = false;
        else if (a == "--spoken") {
            std::string spoken;
            text(spoken, "a language");
            // Only the exact word "en" turns this on; "EN" or "ko" turns it off, also after an
            // earlier "--spoken en".
            o.english_spoken = spoken == "en";
        } else if (a == "--vad")
            text(o.vad, "a path");
        else if (a == "--bundle")
            text(o.bundle, "a folder");
        else if (a == "--whisper")
            text(o.whisper, "a path");
        else if (a == "--no-whisper")
            o.want_whisper = false;
        else if (a == "--whisper-context")
            o.whisper_context = true;
        else if (a == "--whisper-threads")
            whole(o.whisper_threads);
        else if (a == "--ears-back" && has_next) {
            decimal(o.ears_back, args[++i]);
            o.ears_back_given = true;
        } else if (a == "--whisper-cpp")
            o.whisper_cpp = true;
        else if (a == "--ears-gpu")
            o.ears_gpu = true;
        else if (a == "--gemma")
            text(o.gemma, "a path");
        else if (a == "--no-gemma")
            o.want_gemma = false;
        else if (a == "--gemma-grows")
            whole(o.gemma_grows);
        else if (a == "--gemma-chunk")
            whole(o.gemma_chunk);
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
            text(o.transcripts, "a folder");
        else if (a == "--help" || a == "-h") {
            o.help = true;
            // Leaves the loop, not the function: words after it are never checked, so "--help
            // --bogus" succeeds while "--bogus --help" fails. With both --help and --version, only
            // the first is set.
            break;
        } else if (a == "--version") {
            o.version = true;
            break;
        } else {
            // Words are compared whole, so "--port=80" and a bare file name end up here too.
            why = "unknown option " + a + " (morvel --help lists every option)";
            return false;
        }
        if (refused) return false;
    }
    // Done after the loop so that it covers both "--threads 0" or a negative count and a default
    // worked out from 0 processors.
    if (o.threads <= 0) o.threads = 4;
    return true;
}

// Returns a string literal, which lives as long as the program and must not be freed. The text is
// kept by hand: a new option or changed default needs its line here as well. The setup jobs it
// lists are handled by morvel_setup_job; morvel_parse_options would call them unknown.
const char* morvel_usage() {
    return "Usage: morvel [options]\n"
           "Model files and voice:\n"
           "  --model PATH            Orsek's language model, in place of the search for orsek.gguf\n"
           "  --mm PATH               Orsek's ears (and own voice), in place of the search for orsek-mm.gguf\n"
           "  --vad PATH              the speech detector, in place of the search for silero_vad.safetensors\n"
           "  --gemma PATH            the Gemma translator, in place of the search for gemma.gguf\n"
           "  --whisper PATH          the Whisper hearer, in place of the search for whisper.bin\n"
           "  --bundle FOLDER         the folder searched first for every file (default: the program's)\n"
           "  --voice-dir FOLDER      the Sirel voice folder, in place of the search for the sirel folder\n"
           "  --voice NAME            the Sirel voice to speak with (default: orlend)\n"
           "  --old-voice             speak with Orsek's own voice; Orsek is always loaded\n"
           "  --no-gemma              do not load Gemma, even when gemma.gguf is there\n"
           "  --no-whisper            do not load Whisper, even when whisper.bin is there\n"
           "Workers and loading:\n"
           "  --threads N             the number of workers (default: processors, less 1 above 4)\n"
           "  --self-sizing           let the workers grow toward --threads when processors are free\n"
           "  --no-lend               lend no worker to the Sirel voice while it speaks\n"
           "  --whisper-threads N     Whisper's threads (0: the interpreter's workers)\n"
           "  --whisper-cpp           ask for the whisper.cpp hearer in place of our own\n"
           "  --ears-gpu              ask for the ears on the GPU (this build keeps them on the processor)\n"
           "  --gemma-grows N         the history length at which Gemma's memory is cut back (default 24)\n"
           "  --gemma-chunk N         Gemma's chunk setting (default 32, at most 64)\n"
           "  --gemma-ask-once        Gemma's ask-once setting on\n"
           "  --no-gemma-ahead        no read-ahead of the sentence being heard\n"
           "  --no-gemma-ahead-heard  the read-ahead does not follow the heard text as it grows\n"
           "  --no-gemma-slides       Gemma's slides setting off\n"
           "Interpreting:\n"
           "  --spoken LANGUAGE       en: English is spoken, into Korean; anything else: Korean into English\n"
           "  --no-voice              start with the spoken translation off\n"
           "  --no-pairs              no paired hearing and translating passes\n"
           "  --forget-hear           the interpreter's forget_hear setting on\n"
           "  --forget-tr             the interpreter's forget_tr setting on\n"
           "  --whisper-context       Whisper's whisper_context option on\n"
           "  --ears-back SECONDS     the interpreter's ears_back time (default 12)\n"
           "  --terms PATH            the terms list (default: terms.txt of the home or settings folder)\n"
           "Sound input:\n"
           "  --wav PATH              replay a WAV file as if it were live; no transcript unless --transcripts\n"
           "  --from SECONDS          where the WAV replay starts\n"
           "Web page, window, instance:\n"
           "  --port N                the port of the web page and the phones (default 8080; 0: any free one)\n"
           "  --no-browser            open no window; a second start waits up to 30 s for the first\n"
           "Transcripts, updates, setup:\n"
           "  --transcripts FOLDER    the transcripts folder (made when missing)\n"
           "  --no-transcript         write no transcripts\n"
           "  --no-update             use no staged update and run no update watcher\n"
           "  --updated               this process is a newer program started by an installed one\n"
           "  --setup                 run the setup, on the --port value, in place of the interpreter\n"
           "Setup jobs (only as the first word):\n"
           "  --allow-phones PATH [--port N]   let phones reach the installed program's page (as administrator)\n"
           "  --forget-phones PATH [--port N]  close those ports again\n"
           "  --uninstall [--quiet]            remove the install, after asking unless --quiet\n"
           "Help:\n"
           "  --help                  this list (-h too)\n"
           "  --version               the version\n";
}
