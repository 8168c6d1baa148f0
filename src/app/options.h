// The interpreter's command line: every option, its value and its default.
#pragma once
#include <string>
#include <vector>

struct morvel_options {
    // Paths (UTF-8); empty when not given.
    std::string model, mm, wav, terms, voice_dir, vad, bundle, whisper, gemma, transcripts;
    std::string voice = "orlend";
    int port = 8080;
    bool port_given = false;  // --port was on the command line
    int threads = 4;          // the processor count, less 1 when that is above 4
    double from = 0.0;        // seconds into the WAV file
    double ears_back = 12.0;  // seconds
    bool ears_back_given = false;
    int whisper_threads = 0, gemma_grows = 0, gemma_chunk = 0;
    bool voice_on = true, window = true, pairs = true, want_gemma = true, want_whisper = true, gemma_slides = true,
         gemma_ahead = true, gemma_ahead_heard = true, lend = true, updates = true, transcripts_on = true;
    bool forget_hear = false, forget_tr = false, old_voice = false, self_sizing = false, english_spoken = false,
         whisper_context = false, whisper_cpp = false, ears_gpu = false, gemma_ask_once = false, updated = false,
         setup = false;
    // --help (or -h) and --version: say so and end; the parse stops at either.
    bool help = false, version = false;
};

// The defaults, with the worker count worked out from the number of processors.
morvel_options morvel_default_options(int processors);

// Reads the words after the program's own (args[0] is the program). False on the first word that is no
// option, a number option whose value is no number, or an option that takes a value given as the last
// word, with what to say in why ("unknown option X (...)", "--port needs a whole number, not \"abc\"",
// "--voice needs a voice name after it"); o then holds what was read before it. A thread count of 0 or
// less becomes 4.
bool morvel_parse_options(const std::vector<std::string>& args, morvel_options& o, std::string& why);

// The usage: every option on one line, as docs/options.md gives them.
const char* morvel_usage();

// The port the setup page listens on when the setup runs because no model files are found: the one
// given with --port, else any free one (0).
int morvel_setup_port(const morvel_options& o);

// Numbers as atoi and atof read them: leading blanks, then as much of a number as there is; 0 when
// there is none. Integers beyond int are clamped to it.
int morvel_atoi(const std::string& s);
double morvel_atof(const std::string& s);
// Whether a number option's value is a number, whole: leading blanks, an optional sign, then digits only
// (a whole number), or all of the word a finite decimal (a number of seconds).
bool morvel_whole_number(const std::string& s);
bool morvel_decimal_number(const std::string& s);
