// The command line: defaults, every option's effect, value words, number options that take numbers only,
// and the words that end the parse as unknown options.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/options.h"

namespace {

// Builds the argument list as main would receive it, with the program's name in front. The parser
// expects that first word: "morvel" passes without complaint here, while a stray word such as
// "hello" after it is refused as an unknown option. An empty list gives just the name.
std::vector<std::string> words(std::initializer_list<const char*> w) {
    std::vector<std::string> v{"morvel"};
    for (const char* s : w) v.push_back(s);
    return v;
}

// Defaults are checked after parsing an empty command line, not straight from
// morvel_default_options, so a parse that changed a value without being asked would fail here too.
TEST(Options, DefaultsFollowTheProcessorCount) {
    // Counts of 1 and 4 are used whole, and the larger ones leave one processor free: 5 gives 4, 8
    // gives 7, 16 gives 15. A count of zero or less, which says nothing about the machine, falls
    // back to 4.
    struct row {
        int processors, threads;
    } rows[] = {{1, 1}, {4, 4}, {5, 4}, {8, 7}, {16, 15}, {0, 4}, {-3, 4}};
    for (const row& r : rows) {
        morvel_options o = morvel_default_options(r.processors);
        std::string bad;
        // ASSERT leaves the whole test at the first failure, so the remaining processor counts are
        // not tried; the EXPECT below lets the loop go on.
        ASSERT_TRUE(morvel_parse_options(words({}), o, bad));
        EXPECT_EQ(o.threads, r.threads) << r.processors << " processors";
    }
    morvel_options o = morvel_default_options(8);
    std::string bad;
    ASSERT_TRUE(morvel_parse_options(words({}), o, bad));
    // The port is 8080 although the setup port below is 0: the two differ until --port is given,
    // so a caller must not take o.port as the setup page's port.
    EXPECT_EQ(o.port, 8080);
    EXPECT_EQ(morvel_setup_port(o), 0);  // no --port: the setup page takes any free port
    EXPECT_EQ(o.voice, "orlend");
    EXPECT_FALSE(o.english_spoken);
    EXPECT_TRUE(o.window);
    EXPECT_TRUE(o.updates);
    EXPECT_TRUE(o.transcripts_on);
    EXPECT_TRUE(o.voice_on && o.pairs && o.want_gemma && o.want_whisper && o.gemma_slides && o.gemma_ahead &&
                o.gemma_ahead_heard && o.lend);
    // These switches start off and the group above starts on. Each group is one expression, so a
    // failure says that some member is wrong but not which.
    EXPECT_FALSE(o.forget_hear || o.forget_tr || o.old_voice || o.self_sizing || o.whisper_context || o.whisper_cpp ||
                 o.ears_gpu || o.gemma_ask_once || o.updated || o.setup);
    EXPECT_DOUBLE_EQ(o.ears_back, 12.0);
    EXPECT_DOUBLE_EQ(o.from, 0.0);
    EXPECT_EQ(o.whisper_threads, 0);
    EXPECT_EQ(o.gemma_grows, 0);
    EXPECT_EQ(o.gemma_chunk, 0);
    // Empty means not given, for files and folders alike.
    EXPECT_TRUE(o.model.empty() && o.mm.empty() && o.wav.empty() && o.terms.empty() && o.voice_dir.empty() &&
                o.vad.empty() && o.bundle.empty() && o.whisper.empty() && o.gemma.empty() && o.transcripts.empty());
}

// Each row parses its words into fresh defaults and then looks at the result through its own
// check. Many checks ask for the opposite of the default, so an option that was accepted but had
// no effect would fail.
TEST(Options, EachOptionSetsItsValue) {
    using check = std::function<bool(const morvel_options&)>;
    struct row {
        std::vector<std::string> args;
        // The options are passed as const, so the auto& parameters of the lambdas below bind to a
        // const object and a check cannot alter what it inspects.
        check ok;
    };
    // Some rows need reading together. --port 8080 repeats the default number, yet the setup port
    // becomes 8080 instead of 0, because port_given counts and not the value. "EN" leaves English
    // off, so language words are case-sensitive, and "en" followed by "ko" shows that ko really
    // switches it back. --no-gemma-ahead-heard must leave gemma_ahead on.
    std::vector<row> rows = {
        {{"--model", "m.gguf"}, [](auto& o) { return o.model == "m.gguf"; }},
        {{"--mm", "e.gguf"}, [](auto& o) { return o.mm == "e.gguf"; }},
        {{"--port", "9000"}, [](auto& o) { return o.port == 9000 && o.port_given && morvel_setup_port(o) == 9000; }},
        {{"--port", "8080"}, [](auto& o) { return o.port_given && morvel_setup_port(o) == 8080; }},
        {{"--threads", "3"}, [](auto& o) { return o.threads == 3; }},
        {{"--wav", "a.wav"}, [](auto& o) { return o.wav == "a.wav"; }},
        {{"--from", "2.5"}, [](auto& o) { return o.from == 2.5; }},
        {{"--terms", "t.txt"}, [](auto& o) { return o.terms == "t.txt"; }},
        {{"--no-voice"}, [](auto& o) { return !o.voice_on; }},
        {{"--no-browser"}, [](auto& o) { return !o.window; }},
        {{"--no-pairs"}, [](auto& o) { return !o.pairs; }},
        {{"--forget-hear"}, [](auto& o) { return o.forget_hear; }},
        {{"--forget-tr"}, [](auto& o) { return o.forget_tr; }},
        {{"--voice-dir", "v"}, [](auto& o) { return o.voice_dir == "v"; }},
        {{"--voice", "anna"}, [](auto& o) { return o.voice == "anna"; }},
        {{"--old-voice"}, [](auto& o) { return o.old_voice; }},
        {{"--self-sizing"}, [](auto& o) { return o.self_sizing; }},
        {{"--no-lend"}, [](auto& o) { return !o.lend; }},
        {{"--spoken", "en"}, [](auto& o) { return o.english_spoken; }},
        {{"--spoken", "EN"}, [](auto& o) { return !o.english_spoken; }},
        {{"--spoken", "ko"}, [](auto& o) { return !o.english_spoken; }},
        {{"--spoken", "en", "--spoken", "ko"}, [](auto& o) { return !o.english_spoken; }},
        {{"--vad", "s.safetensors"}, [](auto& o) { return o.vad == "s.safetensors"; }},
        {{"--bundle", "b"}, [](auto& o) { return o.bundle == "b"; }},
        {{"--whisper", "w.bin"}, [](auto& o) { return o.whisper == "w.bin"; }},
        {{"--no-whisper"}, [](auto& o) { return !o.want_whisper; }},
        {{"--whisper-context"}, [](auto& o) { return o.whisper_context; }},
        {{"--whisper-threads", "2"}, [](auto& o) { return o.whisper_threads == 2; }},
        {{"--ears-back", "8"}, [](auto& o) { return o.ears_back == 8.0; }},
        {{"--whisper-cpp"}, [](auto& o) { return o.whisper_cpp; }},
        {{"--ears-gpu"}, [](auto& o) { return o.ears_gpu; }},
        {{"--gemma", "g.gguf"}, [](auto& o) { return o.gemma == "g.gguf"; }},
        {{"--no-gemma"}, [](auto& o) { return !o.want_gemma; }},
        {{"--gemma-grows", "30"}, [](auto& o) { return o.gemma_grows == 30; }},
        {{"--gemma-chunk", "100"}, [](auto& o) { return o.gemma_chunk == 100; }},  // start-up caps it at 64
        {{"--gemma-ask-once"}, [](auto& o) { return o.gemma_ask_once; }},
        {{"--no-gemma-ahead"}, [](auto& o) { return !o.gemma_ahead; }},
        {{"--no-gemma-ahead-heard"}, [](auto& o) { return !o.gemma_ahead_heard && o.gemma_ahead; }},
        {{"--no-gemma-slides"}, [](auto& o) { return !o.gemma_slides; }},
        {{"--updated"}, [](auto& o) { return o.updated; }},
        {{"--no-update"}, [](auto& o) { return !o.updates; }},
        {{"--setup"}, [](auto& o) { return o.setup; }},
        {{"--no-transcript"}, [](auto& o) { return !o.transcripts_on; }},
        {{"--transcripts", "T"}, [](auto& o) { return o.transcripts == "T"; }},
        // A value option takes the next word whatever it looks like.
        {{"--model", "--mm"}, [](auto& o) { return o.model == "--mm" && o.mm.empty(); }},
        // Later occurrences win.
        {{"--port", "1", "--port", "2"}, [](auto& o) { return o.port == 2; }},
        // An empty word is a value given: the search, as without the option.
        {{"--wav", ""}, [](auto& o) { return o.wav.empty(); }},
    };
    for (const row& r : rows) {
        // Fresh options for every row: values carried over from an earlier row could make a later
        // check pass without its option doing anything.
        morvel_options o = morvel_default_options(8);
        std::vector<std::string> args{"morvel"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::string bad;
        // The check below means something only for a parse that reached the end, so a refusal
        // stops the test here and prints the parser's message. Reading args[0] is fine because no
        // row is empty.
        ASSERT_TRUE(morvel_parse_options(args, o, bad)) << r.args[0] << " stopped at " << bad;
        EXPECT_TRUE(r.ok(o)) << "after " << r.args[0] << (r.args.size() > 1 ? " " + r.args[1] : "");
    }
}

// A number option takes a number and nothing else: a word that is no number, or none at all, is refused
// with what the option needs (a port read as 0 would be a random one).
TEST(Options, NumberOptionsTakeNumbersOnly) {
    struct row {
        std::vector<std::string> args;
        const char* why;  // "" when the words are taken
        // Rows that expect a refusal leave this out. It is then an empty std::function, and
        // calling it would throw, so the loop calls it only for rows whose words are taken.
        std::function<bool(const morvel_options&)> ok = nullptr;
    };
    // Leading spaces and a plus sign are accepted, but the whole word must be used up: "80x" and
    // "1.5" are no whole numbers. Too large a value is clamped, so 99999999999 becomes 2147483647,
    // and a thread count of 0 or -2 becomes 4, not the 7 that eight processors give by default.
    // "--port --no-browser" takes the second word as the value and names it in the message, while
    // an empty word reads the same as a missing one.
    const std::vector<row> rows = {
        {{"--threads", "6"}, "", [](auto& o) { return o.threads == 6; }},
        {{"--threads", "  7"}, "", [](auto& o) { return o.threads == 7; }},
        {{"--threads", "+3"}, "", [](auto& o) { return o.threads == 3; }},
        {{"--threads", "0"}, "", [](auto& o) { return o.threads == 4; }},
        {{"--threads", "-2"}, "", [](auto& o) { return o.threads == 4; }},
        {{"--port", "0"}, "", [](auto& o) { return o.port == 0 && o.port_given; }},
        {{"--port", "70000"}, "", [](auto& o) { return o.port == 70000; }},  // the page's start names the range
        {{"--threads", "99999999999"}, "", [](auto& o) { return o.threads == 2147483647; }},
        {{"--from", "2.5"}, "", [](auto& o) { return o.from == 2.5; }},
        {{"--from", ".25"}, "", [](auto& o) { return o.from == 0.25; }},
        {{"--ears-back", "1.5e1"}, "", [](auto& o) { return o.ears_back == 15.0; }},
        {{"--port", "abc"}, "--port needs a whole number, not \"abc\""},
        {{"--port", "80x"}, "--port needs a whole number, not \"80x\""},
        {{"--port", ""}, "--port needs a whole number after it"},
        {{"--port"}, "--port needs a whole number after it"},
        {{"--no-browser", "--port"}, "--port needs a whole number after it"},
        {{"--port", "--no-browser"}, "--port needs a whole number, not \"--no-browser\""},
        {{"--threads", "12abc"}, "--threads needs a whole number, not \"12abc\""},
        {{"--threads", "-"}, "--threads needs a whole number, not \"-\""},
        {{"--whisper-threads", "two"}, "--whisper-threads needs a whole number, not \"two\""},
        {{"--gemma-grows", "1.5"}, "--gemma-grows needs a whole number, not \"1.5\""},
        {{"--gemma-chunk"}, "--gemma-chunk needs a whole number after it"},
        {{"--from", "1.5s"}, "--from needs a number of seconds, not \"1.5s\""},
        {{"--from", "inf"}, "--from needs a number of seconds, not \"inf\""},
        {{"--from"}, "--from needs a number of seconds after it"},
        {{"--ears-back", "x1"}, "--ears-back needs a number of seconds, not \"x1\""},
    };
    for (const row& r : rows) {
        morvel_options o = morvel_default_options(8);
        std::vector<std::string> args{"morvel"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::string why;
        const bool taken = morvel_parse_options(args, o, why);
        // A label for failure messages, with the value in quotes so that an empty or space-led
        // word can be seen. Inside the loop it hides the function of the same name.
        const std::string words = r.args[0] + (r.args.size() > 1 ? " '" + r.args[1] + "'" : "");
        // Looks at the first character: an empty text marks a row whose words are to be taken.
        if (*r.why) {
            EXPECT_FALSE(taken) << words;
            // One side is a std::string, so the texts are compared and not the pointers. The full
            // message is pinned, including the word it quotes.
            EXPECT_EQ(why, r.why) << words;
        } else {
            ASSERT_TRUE(taken) << words << ": " << why;
            EXPECT_TRUE(r.ok(o)) << words;
        }
    }
    // The lower end clamps as well. The smallest int is written as a subtraction because
    // 2147483648 does not fit in an int, so negating it would give a wider type.
    EXPECT_EQ(morvel_atoi("-99999999999"), -2147483647 - 1);
    EXPECT_EQ(morvel_atoi("-12"), -12);
}

// An option that takes a value, as the last word, is refused with what it needs: an empty voice name or
// path would run as if one had been given ("the voice ()", or the setup for want of models).
TEST(Options, AValueOptionAsTheLastWordIsRefused) {
    // Each option is paired with the noun its message uses: --voice-dir must give "--voice-dir
    // needs a folder after it".
    struct row {
        const char* option;
        const char* needs;
    } rows[] = {
        {"--model", "a path"},         {"--mm", "a path"},          {"--wav", "a path"},
        {"--terms", "a path"},         {"--vad", "a path"},         {"--whisper", "a path"},
        {"--gemma", "a path"},         {"--voice-dir", "a folder"}, {"--bundle", "a folder"},
        {"--transcripts", "a folder"}, {"--voice", "a voice name"}, {"--spoken", "a language"},
    };
    for (const row& r : rows) {
        // Tried both as the only word and behind a switch, so the refusal has to come from the
        // option being last and not from the number of words.
        for (const std::vector<std::string>& args : {std::vector<std::string>{"morvel", r.option},
                                                     std::vector<std::string>{"morvel", "--no-browser", r.option}}) {
            morvel_options o = morvel_default_options(8);
            std::string why;
            EXPECT_FALSE(morvel_parse_options(args, o, why)) << r.option;
            EXPECT_EQ(why, std::string(r.option) + " needs " + r.needs + " after it");
        }
    }
}

// Option names must match exactly: another case ("--Port"), a value joined with "=" and a short
// form such as "-p" are all unknown.
TEST(Options, UnknownWordsEndTheParseWithAHintToHelp) {
    struct row {
        std::vector<std::string> args;
        // The word the message must name, which is not always the first one: in "--whisper-context
        // 5" the switch is accepted and the parse stops at 5.
        const char* bad;
    } rows[] = {
        {{"--bogus"}, "--bogus"},
        {{"hello"}, "hello"},
        {{"--Port", "1"}, "--Port"},
        {{"--port=1"}, "--port=1"},
        {{"-p"}, "-p"},
        {{"--ears-back"}, "--ears-back"},                // needs a following word
        {{"--whisper-context", "5"}, "5"},               // a switch: 5 is a word of its own
        {{"--no-voice", "--uninstall"}, "--uninstall"},  // setup jobs count only as the first word
        {{"--quiet"}, "--quiet"},
    };
    for (const row& r : rows) {
        morvel_options o = morvel_default_options(8);
        std::vector<std::string> args{"morvel"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::string why;
        EXPECT_FALSE(morvel_parse_options(args, o, why)) << r.bad;
        // Only the offending word goes into the message, so "--Port 1" is reported as "--Port"
        // without its value.
        EXPECT_EQ(why, std::string("unknown option ") + r.bad + " (morvel --help lists every option)");
    }
}

// Asking for help or the version is a successful parse, so a true result alone does not mean there
// is a run to start: the caller has to look at both flags as well.
TEST(Options, HelpAndVersionEndTheParse) {
    struct row {
        std::vector<std::string> args;
        bool help, version;
        // Shows where reading stopped. "--port 9 --help" keeps 9, while "--version --port 9"
        // leaves 8080 because the port comes too late.
        int port;  // what was read before them
    } rows[] = {
        {{"--help"}, true, false, 8080},
        {{"-h"}, true, false, 8080},
        {{"--version"}, false, true, 8080},
        {{"--port", "9", "--help", "--bogus"}, true, false, 9},  // nothing after it is read
        {{"--version", "--port", "9"}, false, true, 8080},
        {{"--voice", "--help"}, false, false, 8080},  // a value word, whatever it looks like
    };
    for (const row& r : rows) {
        morvel_options o = morvel_default_options(8);
        std::vector<std::string> args{"morvel"};
        args.insert(args.end(), r.args.begin(), r.args.end());
        std::string bad;
        // True is expected even for the row with --bogus: it stands after --help, so it is never
        // reached and cannot be refused.
        EXPECT_TRUE(morvel_parse_options(args, o, bad)) << bad;
        // Both flags are compared in every row, so one set in place of the other is caught, and
        // "--voice --help" must leave both off.
        EXPECT_EQ(o.help, r.help) << r.args[0];
        EXPECT_EQ(o.version, r.version) << r.args[0];
        EXPECT_EQ(o.port, r.port) << r.args[0];
    }
}

}  // namespace
