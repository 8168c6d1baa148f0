// Start-up as a whole: the program (linked with a stand-in interpreter that says what it was asked to
// load) started in a sandbox of folders, for a table of (files present, options) -> (printed lines in
// order, exit code, what was loaded); and the words the command line refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "maker/vad_maker.h"
#include "test_main_child.h"

using namespace main_test;

namespace {

// The build hands in the path of the program under test as a macro. Its folder is kept beside it
// because the missing-voice message names the place it looked in, which the tables write as
// {prog}/sirel.
const std::string program = MORVEL_FAKE_LIVE_BIN;
const std::string program_dir = std::filesystem::path(MORVEL_FAKE_LIVE_BIN).parent_path().string();

// Turns the placeholders of a table text into this sandbox's real paths; text without any comes
// back unchanged. With a root of /tmp/a, "{root}/g.gguf" becomes "/tmp/a/g.gguf". Arguments and
// expected output both go through here, so the two sides name the same files although each sandbox
// has its own folders.
std::string fill(std::string s, const sandbox& box) {
    // Gone through in this order, so a path put in for one key is searched again for the keys
    // after it. Each search also starts over from the front of the text, so a path must not
    // contain its own key, or the loop would not end.
    const std::pair<std::string, std::string> keys[] = {
        {"{root}", box.root}, {"{bundle}", box.bundle}, {"{home}", box.home}, {"{prog}", program_dir}};
    for (auto& [k, v] : keys)
        for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
    return s;
}

// One start of the program and what must come of it. The table fills rows by position, so the
// order of the members is part of the table: a row that sets a late member has to spell out the
// ones before it, and a new member belongs at the end, with a default, to leave the existing rows
// valid.
struct row {
    // Shown with every failure inside the row, which is what tells apart the failures of rows that
    // run side by side.
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // below the sandbox; "@vad" makes a detector,
                                                             // "@cut" one cut short
    std::vector<std::string> args;                           // after --port 0 --bundle B [--no-browser]
    // Pieces of text rather than whole lines: "No speech detector (" and "): every piece is heard"
    // leave out the part between them, and "Loaded in " leaves out the time. Placeholders are
    // filled in before the comparison.
    std::vector<std::string> expect;                         // on standard output, in this order
    // Looked for in the whole output, so a text here must not also be part of an expected line.
    // "Loading Orsek..." with its dots is the later load after another model fails, and differs
    // from "Loading Orsek (4 workers)" at the start.
    std::vector<std::string> absent;
    int code = 0;
    bool runs = false;    // reaches the banner and keeps running: the test then sends SIGTERM
    bool window = false;  // without --no-browser
    std::map<std::string, std::string> env = {};
    // Awaited before the stop signal in rows that run, since these lines may come after the
    // banner, and looked for once more in the finished output.
    std::vector<std::string> anywhere = {};  // on standard output, in any order (other threads print them)
    bool setup_page = false;                 // the setup serves its page: the test then sends SIGTERM
};

const std::pair<std::string, std::string> orsek{"work/orsek.gguf", "x"}, mm{"work/orsek-mm.gguf", "x"},
    sirel{"work/sirel/config.json", "{}"}, phones_allowed{"config/morvel/phones-allowed", "phones may reach Morvel\n"};

const std::vector<row> rows = {
    {"no model anywhere: the setup runs",
     {},
     {},
     {"Morvel setup: http://127.0.0.1:", "setup: closing (stopped)\n", "setup: closed\n"},
     {"fake-live", "Loading", "Morvel:"},
     0,
     false,
     false,
     {},
     {},
     true},
    {"an unfinished install runs the setup",
     {{"bundle/orsek.gguf", "x"}, {"bundle/orsek-mm.gguf", "x"}, {"bundle/install.txt", ""}},
     {"--old-voice"},
     {"Morvel setup: http://127.0.0.1:"},
     {"fake-live"},
     0,
     false,
     false,
     {},
     {},
     true},
    {"--setup runs the setup whatever is there",
     {orsek, mm},
     {"--setup", "--old-voice"},
     {"Morvel setup: http://127.0.0.1:"},
     {"fake-live", "Loading"},
     0,
     false,
     false,
     {},
     {},
     true},
    {"--updated skips the setup decision",
     {},
     {"--updated", "--old-voice"},
     {"Morvel: live Korean to English\n",
      "The model files are missing. Put orsek.gguf and orsek-mm.gguf next to this program.\n"
      "  looked for orsek.gguf\n  and orsek-mm.gguf\n\n"},
     {"fake-live", "Morvel has no model files"},
     1},
    {"--model given but missing",
     {mm, sirel},
     {"--model", "{root}/nowhere.gguf"},
     {"This path given on the command line is not there:\n  --model {root}/nowhere.gguf\n"},
     {"fake-live", "Loading", "Morvel: live"},
     1},
    {"no voice folder",
     {orsek, mm},
     {},
     {"The voice folder is missing. Put the sirel folder next to this program.\n  looked in {prog}/sirel\n"
      "\n"},
     {"fake-live", "Loading"},
     1},
    {"--voice-dir names a folder without config.json",
     {orsek, mm, {"work/\xeb\xaa\xa9\xec\x86\x8c\xeb\xa6\xac/tokenizer.json", "{}"}},
     {"--voice-dir", "{root}/work/\xeb\xaa\xa9\xec\x86\x8c\xeb\xa6\xac"},
     {"The voice folder given with --voice-dir has no config.json (it is not a Sirel voice folder):\n"
      "  {root}/work/\xeb\xaa\xa9\xec\x86\x8c\xeb\xa6\xac\n\n"},
     {"fake-live", "Loading", "The voice folder is missing"},
     1},
    {"--voice-dir names no folder",
     {orsek, mm},
     {"--voice-dir", "{root}/work/nowhere"},
     {"This path given on the command line is not there:\n  --voice-dir {root}/work/nowhere\n\n"},
     {"fake-live", "Loading"},
     1},
    {"Orsek and the Sirel voice from the home folder",
     {orsek, mm, {"bundle/sirel/config.json", "{}"}, phones_allowed},
     {},
     {"Morvel: live Korean to English\n", "Loading Orsek (4 workers) and the voice (orlend)...\n",
      "fake-live: load orsek=./orsek.gguf mm=./orsek-mm.gguf threads=5 voice={bundle}/sirel name=orlend "
      "want_orsek=1 self_sizing=0 lend=1\n",
      "fake-live: load_orsek ./orsek.gguf ./orsek-mm.gguf\n", "Sirel speaks ({bundle}/sirel, voice orlend).\n",
      "Loaded in ", "No speech detector (", "): every piece is heard, noise too.\n",
      "\nMorvel is running.\n  This computer: http://localhost:", "/screen\n",
      "  Spoken translation: on the phones (open the phone page, tap \"Listen and read\"); nothing "
      "plays on this computer.\n",
      "  Transcripts: {home}/Documents/Morvel\n", "Press Ctrl-C to stop Morvel.\n\n"},
     // No note about a power service: the sandbox has no system bus, and nothing needs doing about it.
     {"Loading Orsek...", "load_gemma", "load_whisper", "Windows", "no power service"},
     0,
     true,
     false,
     {},
     {"fake-live: run english=0 voice_on=1 pairs=1 ears_back=12.000000 forget_hear=0 forget_tr=0 context=0\n"}},
    {"a copy that phones were never allowed to reach listens on this computer only",
     {orsek, mm},
     {"--old-voice"},
     {"\nMorvel is running.\n  This computer: http://localhost:", "/screen\n  Phones: ",
      "Press Ctrl-C to stop Morvel.\n\n"},
     {"Phones on the same Wi-Fi"},
     0,
     true},
    {"the home folder and its models folder come first; Orsek's own voice",
     {{"bundle/models/orsek.gguf", "x"}, {"bundle/orsek-mm.gguf", "x"}, orsek, mm, sirel},
     {"--old-voice", "--voice", "anna"},
     {"Loading Orsek (4 workers) and the voice (Orsek's own)...\n",
      "fake-live: load orsek={bundle}/models/orsek.gguf mm={bundle}/orsek-mm.gguf threads=5 voice= name=anna "
      "want_orsek=1"},
     {},
     0,
     true},
    {"Gemma and Whisper do Orsek's work",
     {{"work/gemma.gguf", "x"}, {"work/whisper.bin", "x"}, sirel},
     {"--whisper-threads", "2", "--gemma-chunk", "100", "--gemma-grows", "30", "--no-gemma-slides", "--gemma-ask-once"},
     {"Loading Gemma and Whisper (4 workers) and the voice (orlend)...\n", "voice=./sirel name=orlend want_orsek=0",
      "fake-live: load_gemma ./gemma.gguf grows=30 chunk=64 ask_once=1 slides=0 ahead=1 ahead_heard=1\n",
      "Gemma translates (./gemma.gguf).\n", "fake-live: load_whisper ./whisper.bin vad= threads=2 cpp=0\n",
      "Whisper listens (./whisper.bin, our own, 2 threads).\n", "Loaded in "},
     {"Loading Orsek...", "load_orsek"},
     0,
     true},
    {"--model given while Gemma and Whisper do Orsek's work is said to be kept for a failure",
     {{"work/gemma.gguf", "x"}, {"work/whisper.bin", "x"}, {"o.gguf", "x"}, mm, sirel},
     {"--model", "{root}/o.gguf"},
     {"Orsek (--model, --mm) stands by: Gemma translates and Whisper listens, and he loads only if one of those "
      "does not.\n",
      "Loading Gemma and Whisper", "want_orsek=0", "Morvel is running."},
     {"load_orsek", "not used"},
     0,
     true},
    {"--model given while Gemma and Whisper work, but without the ears: Orsek cannot stand by and says so",
     {{"work/gemma.gguf", "x"}, {"work/whisper.bin", "x"}, {"o.gguf", "x"}, sirel},
     {"--model", "{root}/o.gguf"},
     {"Orsek cannot stand by for Gemma and Whisper: orsek-mm.gguf is not there.\n", "Loading Gemma and Whisper",
      "want_orsek=0", "Morvel is running."},
     {"load_orsek", "stands by"},
     0,
     true},
    {"Gemma fails: Orsek is loaded after all",
     {{"work/gemma.gguf", "bad"}, {"work/whisper.bin", "x"}, orsek, mm, sirel},
     {"--no-gemma-ahead", "--no-gemma-ahead-heard"},
     {"want_orsek=0", "fake-live: load_gemma ./gemma.gguf grows=24 chunk=32 ask_once=0 slides=1 ahead=0 ahead_heard=0",
      "Gemma could not load from ./gemma.gguf. Orsek translates.\n",
      "Whisper listens (./whisper.bin, our own, 5 threads).\n", "Loading Orsek...\n",
      "fake-live: load_orsek ./orsek.gguf ./orsek-mm.gguf\n", "Loaded in ", "Morvel is running."},
     {},
     0,
     true},
    {"Whisper fails and Orsek's files are missing: one line says both, nothing says Orsek took over",
     {{"work/gemma.gguf", "x"}, {"work/whisper.bin", "bad"}, sirel},
     {},
     {"Gemma translates (./gemma.gguf).\n",
      "Morvel could not start: Whisper could not load: a bad file, and Orsek's files, which would hear in its "
      "place, are missing (orsek.gguf, orsek-mm.gguf).\n",
      "fake-live: destroyed\n"},
     {"Morvel is running", "Loaded in", "Orsek's ears listen", "Loading Orsek"},
     1},
    {"Gemma fails and Orsek's files are missing: one line says both, nothing says Orsek translates",
     {{"work/gemma.gguf", "bad"}, {"work/whisper.bin", "x"}, sirel},
     {},
     {"Morvel could not start: Gemma could not load from ./gemma.gguf, and Orsek's files, which would translate in "
      "its place, are missing (orsek.gguf, orsek-mm.gguf).\n",
      "fake-live: destroyed\n"},
     {"Morvel is running", "Orsek translates", "Loading Orsek", "load_whisper"},
     1},
    {"--no-gemma keeps Orsek wanted",
     {{"work/gemma.gguf", "x"}, {"work/whisper.bin", "x"}, orsek, mm, sirel},
     {"--no-gemma"},
     {"Loading Orsek (4 workers)", "want_orsek=1", "Whisper listens (./whisper.bin, our own, 5 threads).\n"},
     {"load_gemma", "Loading Orsek..."},
     0,
     true},
    {"named Gemma and Whisper files that are not there end start-up, each named",
     {orsek, mm},
     {"--old-voice", "--gemma", "{root}/g.gguf", "--whisper", "{root}/w.bin"},
     {"These paths given on the command line are not there:\n  --gemma {root}/g.gguf\n  --whisper {root}/w.bin\n"},
     {"fake-live", "Loading", "Orsek translates"},
     1},
    {"named files that will not be used are not asked for",
     {orsek, mm},
     {"--old-voice", "--no-gemma", "--gemma", "{root}/g.gguf", "--no-whisper", "--whisper", "{root}/w.bin",
      "--voice-dir", "{root}/v"},
     {"Loading Orsek", "Morvel is running."},
     {"not there", "load_gemma", "load_whisper"},
     0,
     true},
    {"--ears-gpu and --whisper-cpp",
     {{"work/whisper.bin", "x"}, orsek, mm},
     {"--old-voice", "--ears-gpu", "--whisper-cpp"},
     {"No Vulkan here, so the ears stay on the processor.\n",
      "fake-live: load_whisper ./whisper.bin vad= threads=0 cpp=1",
      "Whisper listens (./whisper.bin, whisper.cpp, 5 threads).\n"},
     {},
     0,
     true},
    {"the speech detector loads and goes to Whisper too",
     {{"work/whisper.bin", "x"}, {"work/silero_vad.safetensors", "@vad"}, orsek, mm},
     {"--old-voice"},
     {"fake-live: load_whisper ./whisper.bin vad=./silero_vad.safetensors", "Loaded in ", "Morvel is running."},
     {"No speech detector"},
     0,
     true},
    {"Orsek's file does not load",
     {{"work/orsek.gguf", "bad"}, mm},
     {"--old-voice"},
     {"fake-live: load_orsek", "Morvel could not start: Orsek could not load.\n", "fake-live: destroyed\n"},
     {"Loaded in", "Morvel is running"},
     1},
    {"the voice does not load",
     {orsek, mm, {"work/sirel/config.json", "bad"}},
     {},
     {"Morvel could not start: the voice could not load from ./sirel: a bad config.json.\n"},
     {"Morvel is running"},
     1},
    {"a newer program that fails says so and does not wait",
     {{"bundle/bundle.txt", "version 9.9\n"}, {"work/orsek.gguf", "bad"}, mm},
     {"--old-voice", "--updated"},
     {"Morvel 9.9: live Korean to English\n", "Morvel 9.9 could not start: Orsek could not load.\n"},
     {"Press Enter", "Morvel is running"},
     1},
    {"the settings reach the interpreter",
     {orsek, mm},
     {"--old-voice", "--spoken", "en", "--no-voice", "--no-pairs", "--forget-hear", "--forget-tr", "--ears-back", "8",
      "--whisper-context", "--no-lend", "--self-sizing", "--threads", "3"},
     {"Morvel: live English to Korean\n",
      "Loading Orsek (3 workers to start, up to 3 when the computer has them free) and the voice (Orsek's own)...\n",
      "threads=3 voice= name=orlend want_orsek=1 self_sizing=1 lend=0\n"},
     {},
     0,
     true,
     false,
     {},
     {"fake-live: run english=1 voice_on=0 pairs=0 ears_back=8.000000 forget_hear=1 forget_tr=1 context=1\n"}},
    {"--threads 0 gives 4 workers; few processors give fewer",
     {orsek, mm},
     {"--old-voice", "--threads", "0"},
     {"Loading Orsek (4 workers)", "threads=4 "},
     {},
     0,
     true},
    {"three processors: three workers",
     {orsek, mm},
     {"--old-voice"},
     {"Loading Orsek (3 workers)", "threads=3 "},
     {},
     0,
     true,
     false,
     {{"FAKE_LIVE_PROCESSORS", "3"}}},
    {"terms beside the program win over the settings folder's",
     {orsek, mm, {"bundle/terms.txt", "home = one\n"}, {"config/Morvel/terms.txt", "settings = two\n"}},
     {"--old-voice"},
     {"fake-live: terms home = one|\n", "Morvel is running."},
     {"settings = two"},
     0,
     true},
    {"terms from the settings folder",
     {orsek, mm, {"config/Morvel/terms.txt", "settings = two\n"}},
     {"--old-voice"},
     {"fake-live: terms settings = two|\n"},
     {},
     0,
     true},
    {"--terms and a transcripts folder that the first sentence opens",
     {orsek, mm, {"t.txt", "a = b\nc = d"}},
     {"--old-voice", "--terms", "{root}/t.txt", "--transcripts", "{root}/tr/new"},
     {"fake-live: terms a = b|c = d\n", "  Transcripts: {root}/tr/new\n"},
     {},
     0,
     true,
     false,
     {{"FAKE_LIVE_SAY", "1"}},
     {"  transcript: {root}/tr/new/"}},
    {"a detector named with --vad that does not load ends start-up before anything loads",
     {orsek, mm, {"det.safetensors", "bad"}},
     {"--old-voice", "--vad", "{root}/det.safetensors"},
     {"Morvel could not start: the speech detector {root}/det.safetensors did not load (not a safetensors file).\n"},
     {"Morvel is running", "Loading", "fake-live"},
     1},
    {"a detector found beside the program that does not load is named before the models load",
     {orsek, mm, {"work/silero_vad.safetensors", "bad"}},
     {"--old-voice"},
     {"The speech detector ./silero_vad.safetensors did not load (not a safetensors file): every piece is heard, "
      "noise too. Replace that file to use it.\n",
      "Loading Orsek", "Loaded in ", "Morvel is running."},
     {"No speech detector"},
     0,
     true},
    {"a cut-short detector is named before Whisper loads, and Whisper is not given it",
     {{"work/gemma.gguf", "x"}, {"work/whisper.bin", "x"}, sirel, {"work/silero_vad.safetensors", "@cut"}},
     {},
     {"The speech detector ./silero_vad.safetensors did not load (", "the file is cut short)",
      "Loading Gemma and Whisper", "fake-live: load_whisper ./whisper.bin vad= threads=", "Morvel is running."},
     {"No speech detector", "whisper:"},
     0,
     true},
    {"--voice-dir naming a folder that is not there names that folder",
     {orsek, mm, sirel},
     {"--voice-dir", "{root}/나의 목소리"},
     {"This path given on the command line is not there:\n  --voice-dir {root}/나의 목소리\n"},
     {"Put the sirel folder", "Loading", "fake-live"},
     1},
    {"--voice-dir naming a folder without the voice's files says so",
     {orsek, mm, {"voice/readme.txt", "x"}},
     {"--voice-dir", "{root}/voice"},
     {"The voice folder given with --voice-dir has no config.json (it is not a Sirel voice folder):\n  {root}/voice\n"},
     {"Put the sirel folder", "Loading"},
     1},
    {"a terms file named but missing is said, and the program runs without terms",
     {orsek, mm},
     {"--old-voice", "--terms", "{root}/none.txt"},
     {"The terms file {root}/none.txt was not read: No such file or directory. No terms apply.\n",
      "Morvel is running."},
     {"fake-live: terms"},
     0,
     true},
    {"a terms file whose lines give nothing says which were skipped",
     {orsek, mm, {"t.txt", "a = b\nno pair here\n\xFF = \xFE\n"}},
     {"--old-voice", "--terms", "{root}/t.txt"},
     {"The terms file {root}/t.txt: 1 term; 2 lines were skipped (line 2 \"no pair here\": no '='; line 3: not "
      "UTF-8 text): each line is a Korean term, '=' and its "
      "English, in UTF-8 text.\n",
      "Morvel is running."},
     {},
     0,
     true},
    {"--no-transcript",
     {orsek, mm},
     {"--old-voice", "--no-transcript"},
     {"Morvel is running.", "Press Ctrl-C to stop Morvel."},
     {"Transcripts:"},
     0,
     true},
    {"the bundle's version",
     {orsek, mm, {"bundle/bundle.txt", "version 1.2.3\nwithout orsek\n"}},
     {"--old-voice"},
     {"Morvel 1.2.3: live Korean to English\n"},
     {},
     0,
     true},
    {"an unreadable WAV file ends start-up with its reason, before anything loads",
     {orsek, mm, {"bad.wav", "RIFF0000WAVEnothing"}},
     {"--old-voice", "--wav", "{root}/bad.wav"},
     {"Can't read {root}/bad.wav (16-bit, 24-bit or float WAV).\n  no sound data\n"},
     {"Loaded in ", "Morvel is running", "fake-live"},
     1},
    {"a missing WAV file ends start-up",
     {orsek, mm},
     {"--old-voice", "--wav", "{root}/none.wav"},
     {"Can't read {root}/none.wav (16-bit, 24-bit or float WAV).\n  no such file\n"},
     {"Morvel is running", "fake-live"},
     1},
    {"the window opens on the loading page", {orsek, mm}, {"--old-voice"}, {"Morvel is running."}, {}, 0, true, true},
};

// Runs one row from building its sandbox to judging its output. It returns nothing because the
// ASSERT macros leave the function with a plain return: a failed one gives up this row only, and
// the worker that called it goes on to the next. The EXPECT checks carry on, so one run of a row
// can report several differences.
void check(const row& r) {
    {
        // GoogleTest keeps these notes per thread, so the names of rows running at the same moment
        // do not mix.
        SCOPED_TRACE(r.name);
        // Declared before the child, and therefore destroyed after it.
        sandbox box;
        for (auto& [path, text] : r.files) {
            // The two marks stand for a detector file made on the spot; other text is written to
            // the file as it is. The cut copy loses its last 1000 bytes, so the made file has to
            // be longer than that.
            if (text == "@vad" || text == "@cut") {
                std::string err;
                const std::string at = box.root + "/" + path;
                ASSERT_TRUE(vad_maker_write(at, vad_maker_loudness(), err)) << err;
                // A copy that stopped early: the header whole, the tables' data cut off.
                if (text == "@cut") std::filesystem::resize_file(at, std::filesystem::file_size(at) - 1000);
            } else {
                box.put(path, text);
            }
        }
        // Port 0 lets the system pick a free port, without which rows running at the same time
        // would fight over one. The row's own words come last.
        std::vector<std::string> args = {"--port", "0", "--bundle", box.bundle};
        // Left out in window rows only, where opening the window is the thing being tested.
        if (!r.window) args.push_back("--no-browser");
        for (const std::string& a : r.args) args.push_back(fill(a, box));

        child c(program, args, box.work, box.env(r.env));
        // The order of the waits matters. The banner comes first, then the lines of other threads,
        // then the interpreter's run, and only then the signal. A stop sent any earlier would land
        // in start-up, which ends with a different message and without the "run returned" line
        // checked further down.
        if (r.runs) {
            // The last line of the banner, which depends on whether a window was opened. Waiting
            // for the last line means the rest of the banner has been printed too.
            ASSERT_TRUE(
                c.wait_out(r.window ? "Close Morvel's window to stop.\n\n" : "Press Ctrl-C to stop Morvel.\n\n"))
                << c.out << c.err;
            for (const std::string& a : r.anywhere) ASSERT_TRUE(c.wait_out(fill(a, box))) << c.out;
            ASSERT_TRUE(c.wait_out("fake-live: run english=")) << c.out;
            c.signal(SIGTERM);
        }
        // A start that ends up in the setup has no banner or interpreter run to wait for, so its
        // address line is the sign that it is up and can be stopped.
        if (r.setup_page) {
            ASSERT_TRUE(c.wait_out("Morvel setup: http://127.0.0.1:")) << c.out << c.err;
            c.signal(SIGTERM);
        }
        // The program has to be over before the output is judged: a text that must be absent could
        // still be printed while it runs. For the rows stopped by a signal the expected code is 0,
        // so dying from SIGTERM would fail here.
        EXPECT_EQ(c.finish(), r.code) << c.out << c.err;
        std::vector<std::string> expect;
        for (const std::string& e : r.expect) expect.push_back(fill(e, box));
        EXPECT_TRUE(in_order(c.out, expect));
        for (const std::string& a : r.anywhere)
            EXPECT_NE(c.out.find(fill(a, box)), std::string::npos) << a << "\n" << c.out;
        for (const std::string& a : r.absent)
            EXPECT_EQ(c.out.find(fill(a, box)), std::string::npos) << a << "\n" << c.out;
        if (r.runs) {
            // Shut down in order: the interpreter's run ended, and nothing was destroyed on the way out.
            EXPECT_NE(c.out.find("fake-live: run returned"), std::string::npos) << c.out;
            EXPECT_EQ(c.out.find("fake-live: destroyed"), std::string::npos) << c.out;
        }
        // The sandbox notes what was opened. Comparing that note as a whole, rather than searching
        // in it, is what catches a second window or a wrong address.
        if (r.window) {
            // The note may be written a little later than the program's own output, so it is
            // looked for every 20 ms, for 10 s at most, instead of once.
            double end = now_s() + 10;
            while (box.opened().empty() && now_s() < end) usleep(20000);
            // Opened once, by the loading page, on the port the banner names.
            EXPECT_EQ(box.opened(),
                      "--app=http://localhost:" + std::to_string(c.port()) + "/screen --window-size=1100,720\n");
        } else {
            // A row with --no-browser must have opened nothing at all.
            EXPECT_EQ(box.opened(), "");
        }
        // Guards the table itself. A misspelt option ends the program with code 1, which is also
        // what many rows expect, so the slip could otherwise pass for the failure the row is
        // about.
        EXPECT_EQ(c.err.find("morvel: unknown option"), std::string::npos) << c.err;
    }
}

// Every row is a process of its own in a sandbox of its own, so four run at a time.
TEST(MainStartup, FilesAndOptionsToOutputAndLoads) {
    // The next row nobody has taken yet. Taking the number and raising it is one step, so two
    // workers cannot get the same row, and a worker with a slow row does not hold up the others.
    // Each worker stops at its first number past the end: with 10 rows the counter would finish at
    // 14.
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w)
        workers.emplace_back([&] {
            // The row is claimed in the loop's condition, before the bounds check, so i has a
            // value by the time it is used.
            for (size_t i; (i = next++) < rows.size();) check(rows[i]);
        });
    // The workers use the counter on this function's stack, so they must be finished before it
    // returns. Destroying a thread that was not joined would also end the whole test program.
    for (std::thread& t : workers) t.join();
}

// A socket bound to a free loopback port (-1 when none could be had), and that port.
int bound_loopback(int& port) {
    // SOCK_CLOEXEC keeps the socket out of the programs the tests start. A child that inherited it
    // would go on holding the port after the test had closed its own copy.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed, so the port asked for is 0 and bind picks a free one. The loopback address keeps the
    // socket off the network.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    // Tried from left to right, stopping at the first failure, so bind never sees a bad
    // descriptor. The last step writes the address back into the same struct, which is how the
    // chosen port becomes known.
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
        // The socket may have been opened before a later step failed, and the caller gets only -1,
        // so it has to be closed here.
        if (s >= 0) close(s);
        return -1;
    }
    // The struct holds the port in network byte order, while the command line needs the plain
    // number. On failure the caller's variable is left as it was.
    port = ntohs(a.sin_port);
    // Still open and not listening. The caller owns it and must close it.
    return s;
}

// Holds a port for the length of the test and starts the program against it in several ways:
// plainly, with a transcripts folder to make, with one that is there already, and as the setup.
// The final start asks for a number that is no port. Each must end with code 1.
TEST(MainStartup, APortThatCannotBeUsedIsFatalBeforeTheModelsLoad) {
    int taken = 0;
    const int s = bound_loopback(taken);
    ASSERT_GE(s, 0);
    // Makes the port look the way another running server would hold it.
    ASSERT_EQ(listen(s, 4), 0);

    sandbox box;
    box.put("work/orsek.gguf");
    box.put("work/orsek-mm.gguf");
    // Gives the kept folder something to lose: the second transcripts run is pointed at it, and
    // this file must still be there afterwards.
    box.put("kept/old.txt");
    child c(program, {"--bundle", box.bundle, "--old-voice", "--no-browser", "--port", std::to_string(taken)}, box.work,
            box.env());
    EXPECT_EQ(c.finish(), 1) << c.out << c.err;
    // The transcripts folder made for the run is taken back; one that was there before stays.
    for (const std::string& folder : {box.root + "/t/new", box.root + "/kept"}) {
        // Run once with a folder two levels deep that does not exist and once with the folder
        // holding old.txt.
        child t(program,
                {"--bundle", box.bundle, "--old-voice", "--no-browser", "--port", std::to_string(taken),
                 "--transcripts", folder},
                box.work, box.env());
        EXPECT_EQ(t.finish(), 1) << t.out << t.err;
    }
    // The first start names no transcripts folder, so its own would lie below Documents in the
    // home folder.
    EXPECT_FALSE(std::filesystem::exists(box.home + "/Documents"));
    // Looks for the upper folder, not just t/new: a folder made on the way to the named one has to
    // be taken back as well.
    EXPECT_FALSE(std::filesystem::exists(box.root + "/t"));
    EXPECT_TRUE(std::filesystem::exists(box.root + "/kept/old.txt"));
    EXPECT_FALSE(std::filesystem::exists(box.config + "/Morvel")) << "a failed start made the settings folder";
    // The setup's page on a port that is taken ends the same way.
    child setup(program, {"--setup", "--no-browser", "--port", std::to_string(taken)}, box.work, box.env());
    EXPECT_EQ(setup.finish(), 1) << setup.out << setup.err;
    EXPECT_NE(setup.out.find("Morvel's setup could not start its page: port " + std::to_string(taken)),
              std::string::npos)
        << setup.out;
    // Only now, after the last start that needs the port to be taken.
    close(s);
    EXPECT_TRUE(in_order(
        c.out, {"Morvel could not start its page: port " + std::to_string(taken) + " is in use by another program.\n"}))
        << c.out;
    // Checked before the models load.
    EXPECT_EQ(c.out.find("Loaded in "), std::string::npos);
    EXPECT_EQ(c.out.find("fake-live"), std::string::npos);
    EXPECT_EQ(c.out.find("Morvel is running"), std::string::npos);

    // One past the range would do, but 70000 also shows that the number is not cut to 16 bits,
    // which would quietly turn it into port 4464.
    child d(program, {"--bundle", box.bundle, "--old-voice", "--no-browser", "--port", "70000"}, box.work, box.env());
    EXPECT_EQ(d.finish(), 1) << d.out << d.err;
    EXPECT_TRUE(in_order(d.out, {"Morvel could not start its page: port 70000 is out of range (0 to 65535).\n"}))
        << d.out;
    EXPECT_EQ(d.out.find("fake-live"), std::string::npos);
}

// Start-ups that cannot go on, each said in full (standard output and error exactly), ended with code 1
// before anything loads or any window opens, and leaving no folder behind (the transcripts folder is made
// only once the program runs). A damaged model file: MainReal in test_main_run.cpp.
TEST(MainStartup, AStartThatCannotGoOnSaysWhyOnceAndLeavesNoFolder) {
    // Simpler than the table's row: these starts all end by themselves with code 1, so there is
    // nothing to wait for and no signal to send.
    struct bad_start {
        const char* name;
        std::vector<std::string> args;  // after --bundle B --no-browser --port 0
        // Both are compared in full, so an extra line on either stream fails the row. Complaints
        // about the words of the command line are expected on standard error with nothing on
        // standard output; the other failures are the reverse.
        std::string out, err = "";
    };
    // The beginning shared by the rows in which the named transcripts folder cannot be used; each
    // adds its reason and the path.
    const std::string transcripts = "The transcripts folder given with --transcripts ";
    // Hides the larger table of the same name inside this test. The rows for missing paths and
    // unusable folders expect no "Morvel: live" title, so those checks come before it, while the
    // missing voice folder is reported after it. When several paths are missing, the list has an
    // order of its own: --bundle is given last and named first.
    const std::vector<bad_start> rows = {
        {"a named model file that is not there",
         {"--model", "{root}/나의 모델.gguf"},
         "This path given on the command line is not there:\n  --model {root}/나의 모델.gguf\n\n"},
        {"several named files that are not there, each with its option",
         {"--gemma", "{root}/g.gguf", "--whisper", "{root}/w.bin", "--vad", "{root}/v.safetensors", "--bundle",
          "{root}/none"},
         "These paths given on the command line are not there:\n  --bundle {root}/none\n  --gemma {root}/g.gguf\n"
         "  --whisper {root}/w.bin\n  --vad {root}/v.safetensors\n\n"},
        {"a port that is no number", {"--port", "abc"}, "", "morvel: --port needs a whole number, not \"abc\"\n"},
        {"--port as the last word", {"--old-voice", "--port"}, "", "morvel: --port needs a whole number after it\n"},
        {"--voice as the last word", {"--voice"}, "", "morvel: --voice needs a voice name after it\n"},
        {"--model as the last word", {"--model"}, "", "morvel: --model needs a path after it\n"},
        {"--wav as the last word", {"--old-voice", "--wav"}, "", "morvel: --wav needs a path after it\n"},
        {"a worker count that is no number",
         {"--threads", "4x"},
         "",
         "morvel: --threads needs a whole number, not \"4x\"\n"},
        {"an unknown option",
         {"--prot", "8080"},
         "",
         "morvel: unknown option --prot (morvel --help lists every option)\n"},
        {"--transcripts naming a file",
         {"--transcripts", "{root}/work/orsek.gguf"},
         transcripts + "is a file, not a folder:\n  {root}/work/orsek.gguf\n\n"},
        {"--transcripts naming a pipe",
         {"--transcripts", "{root}/pipe"},
         transcripts + "is not a folder (a device, a pipe or a socket):\n  {root}/pipe\n\n"},
        {"--transcripts naming an endless device",
         {"--transcripts", "/dev/zero"},
         transcripts + "is not a folder (a device, a pipe or a socket):\n  /dev/zero\n\n"},
        {"--transcripts below a file",
         {"--transcripts", "{root}/work/orsek.gguf/t"},
         transcripts + "cannot be made: {root}/work/orsek.gguf is not a folder:\n  {root}/work/orsek.gguf/t\n\n"},
        {"no voice folder, with a new transcripts folder named",
         {"--transcripts", "{root}/new/transcripts"},
         "Morvel: live Korean to English\nThe voice folder is missing. Put the sirel folder next to this program.\n"
         "  looked in {prog}/sirel\n\n"},
        {"no voice folder, with the Documents folder's",
         {},
         "Morvel: live Korean to English\nThe voice folder is missing. Put the sirel folder next to this program.\n"
         "  looked in {prog}/sirel\n\n"},
    };
    for (const bad_start& r : rows) {
        SCOPED_TRACE(r.name);
        // A new sandbox for each row, so a folder left by one start cannot be blamed on the next.
        sandbox box;
        box.put("work/orsek.gguf");
        box.put("work/orsek-mm.gguf");
        // Made for every row although one uses it. Opening a pipe for reading waits until
        // something opens it for writing, so a program that tried the path instead of looking at
        // its type could hang here.
        ASSERT_EQ(mkfifo((box.root + "/pipe").c_str(), 0600), 0);
        // The row's words follow these, and rows count on a later value winning: "--port abc" is
        // refused although "--port 0" came before it, and the second --bundle is the one reported
        // missing.
        std::vector<std::string> args = {"--bundle", box.bundle, "--no-browser", "--port", "0"};
        for (const std::string& a : r.args) args.push_back(fill(a, box));
        child c(program, args, box.work, box.env());
        EXPECT_EQ(c.finish(), 1) << c.out << c.err;
        EXPECT_EQ(c.out, fill(r.out, box));
        EXPECT_EQ(c.err, fill(r.err, box));
        // Where the transcripts would go if no folder were named, as in the last row.
        EXPECT_FALSE(std::filesystem::exists(box.home + "/Documents")) << "a failed start made the transcripts folder";
        // The top of the {root}/new/transcripts path that one row names; looking here also catches
        // a start that made just the upper folder.
        EXPECT_FALSE(std::filesystem::exists(box.root + "/new")) << "a failed start made the transcripts folder";
        EXPECT_FALSE(std::filesystem::exists(box.config + "/Morvel")) << "a failed start made the settings folder";
        EXPECT_EQ(box.opened(), "");
    }
}

// Each start has usable model files, so the refused word is the only reason to end. Standard
// output must stay empty, which means the check comes even before the title line.
TEST(MainStartup, UnknownWordsEndTheProgramFirst) {
    struct bad_row {
        std::vector<std::string> args;
        // The word the message has to name, which need not be the first one. The 5 is refused
        // because --whisper-context takes no value, and --ears-back is itself called unknown when
        // its number is missing, unlike --port, which asks for its number. The --uninstall here
        // comes second; as the first word it is a job, as SetupJobsEndAtOnce shows.
        const char* word;
    } bad_rows[] = {
        {{"--bogus"}, "--bogus"},
        {{"--no-browser", "extra"}, "extra"},
        {{"--old-voice", "--ears-back"}, "--ears-back"},
        {{"--whisper-context", "5"}, "5"},
        {{"--no-browser", "--uninstall"}, "--uninstall"},
        {{"--setup", "--x"}, "--x"},  // before the setup runs
    };
    for (const bad_row& r : bad_rows) {
        sandbox box;
        box.put("work/orsek.gguf");
        box.put("work/orsek-mm.gguf");
        child c(program, r.args, box.work, box.env());
        EXPECT_EQ(c.finish(), 1) << r.word;
        EXPECT_EQ(c.err, std::string("morvel: unknown option ") + r.word + " (morvel --help lists every option)\n");
        EXPECT_EQ(c.out, "") << r.word;
    }
}

// --help and -h print the version and every documented option, --version the version; both end with 0
// before anything else happens.
TEST(MainStartup, HelpAndVersionPrintAndEndWithZero) {
    // Whoever runs the tests has to set this. It is checked before use because building a string
    // from a null pointer is undefined.
    const char* source = std::getenv("MORVEL_SOURCE_DIR");
    ASSERT_NE(source, nullptr);
    // Taken from the documentation, so an option that is documented but left out of the help text
    // fails the test. For a table line whose first cell holds --x N in back-quotes, the name
    // starts at position 3 and the closing quote is at 8, so the 5 characters "--x N" are kept,
    // value name included.
    std::vector<std::string> documented;  // the first column of the option tables
    {
        std::ifstream doc(std::string(source) + "/docs/options.md");
        for (std::string line; std::getline(doc, line);)
            if (line.rfind("| `-", 0) == 0) documented.push_back(line.substr(3, line.find('`', 3) - 3));
    }
    // A file that cannot be opened gives no lines and no error, and the loop over the options
    // would then pass without checking anything.
    ASSERT_GT(documented.size(), 40u);
    for (const char* word : {"--help", "-h", "--version"}) {
        SCOPED_TRACE(word);
        sandbox box;
        box.put("bundle/bundle.txt", "version 1.2.3\n");
        box.put("work/orsek.gguf");
        box.put("work/orsek-mm.gguf");
        // The unknown word after the asked-for one shows that help and version are answered before
        // the rest of the line is judged.
        child c(program, {"--bundle", box.bundle, word, "--bogus"}, box.work, box.env());
        EXPECT_EQ(c.finish(), 0) << c.out << c.err;
        EXPECT_EQ(c.err, "");
        if (std::string(word) == "--version") {
            EXPECT_EQ(c.out, "Morvel 1.2.3\n");
        } else {
            // Searching backwards from position 0 can match only at the very start, so this asks
            // whether the output begins with the text.
            EXPECT_EQ(c.out.rfind("Morvel 1.2.3: live interpreting between English and Korean.\nUsage: morvel", 0), 0u)
                << c.out;
            for (const std::string& option : documented) {
                // The spaces are part of the search: two before and one after keep --voice from
                // being found inside --voice-dir.
                EXPECT_NE(c.out.find("  " + option + " "), std::string::npos) << option << "\n" << c.out;
            }
        }
        EXPECT_EQ(c.out.find("fake-live"), std::string::npos);
        EXPECT_EQ(box.opened(), "");
    }
}

// Jobs given as the first word do their work without starting the interpreter's page. With --quiet
// they print nothing on either stream, so the exit code is the one sign of how the job went.
TEST(MainStartup, SetupJobsEndAtOnce) {
    // "--quiet" is no program path (2), forgetting is always done (0), nothing is installed (2).
    for (auto [job, code] :
         {std::pair{"--allow-phones", 2}, std::pair{"--forget-phones", 0}, std::pair{"--uninstall", 2}}) {
        sandbox box;
        child c(program, {job, "--quiet"}, box.work, box.env());
        EXPECT_EQ(c.finish(), code) << job;
        EXPECT_EQ(c.out, "") << job;
        EXPECT_EQ(c.err, "") << job;
    }
}

}  // namespace

// A failed start waits for Enter only when someone can press it: a terminal on standard input.
TEST(MainStartup, AFailedStartWaitsForEnterOnlyAtATerminal) {
    // A pseudo-terminal plays the person at the keyboard: the test keeps the master side and the
    // program gets the other as its input. O_NOCTTY keeps it from becoming the test's own
    // controlling terminal.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The other side can be opened only after it has been granted and unlocked, so these two steps
    // come before the open.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);

    sandbox box;
    // One missing file makes the start fail early, before a port matters, so none is given.
    box.put("work/orsek.gguf");  // orsek-mm.gguf is missing
    child c(program, {"--bundle", box.bundle, "--old-voice", "--no-browser"}, box.work, box.env(), false, slave);
    // The program has its own copy by now, and the test writes through the master side.
    close(slave);
    ASSERT_TRUE(c.wait_out("Press Enter to close.")) << c.out << c.err;
    // The prompt alone proves little, since a program could print it and end. Still being there
    // 300 ms later shows that it waits.
    EXPECT_TRUE(c.alive_after(300)) << "a start with a terminal must wait for Enter";
    // A terminal hands over its input a line at a time, so the line break is the Enter that lets
    // the program go on.
    ASSERT_EQ(write(master, "\n", 1), 1);
    // The wait must not change the result: the code is still that of a failed start.
    EXPECT_EQ(c.finish(), 1) << c.out;
    close(master);
}

// An interpreter that refuses to start is tried again after growing pauses, with one log line.
TEST(MainStartup, ARefusedRunIsRetriedAfterPausesNotInATightLoop) {
    sandbox box;
    box.put("work/orsek.gguf");
    box.put("work/orsek-mm.gguf");
    child c(program, {"--bundle", box.bundle, "--old-voice", "--no-browser", "--port", "0"}, box.work,
            box.env({{"FAKE_LIVE_REFUSE", "1"}}));
    ASSERT_TRUE(c.wait_out("run refused")) << c.out << c.err;
    // Used here as a pause during which the program keeps trying, so the answer is not looked at.
    // Counted from the first refusal, the next try is due after 0.5 s and the one after that at
    // 1.5 s, so about two fit into 1.2 s. The upper bound of 4 leaves room for slow timing, while
    // a loop without pauses would go far beyond it.
    c.alive_after(1200);
    c.signal(SIGTERM);
    c.finish();
    size_t runs = 0;
    // Counts the matches; moving one character on after each keeps the search from finding the
    // same one again.
    for (size_t at = 0; (at = c.out.find("run refused", at)) != std::string::npos; ++at) ++runs;
    EXPECT_GE(runs, 1u);
    EXPECT_LE(runs, 4u) << "pauses of 0.5 s and 1 s allow at most a few tries in 1.2 s";
    // The two streams are joined so that the count holds whichever of them the log line goes to.
    const std::string all = c.out + c.err;
    size_t said = 0;
    for (size_t at = 0; (at = all.find("the interpreter could not start", at)) != std::string::npos; ++at) ++said;
    // Exactly one, however many tries there were: the line must appear, and must not be repeated
    // with each refusal.
    EXPECT_EQ(said, 1u) << all;
}

// A stop in a stage before the interpreter runs is seen at once, even inside a load that takes a minute:
// it says so and ends the start with code 0, never by the signal, and nothing starts after it. (A stop
// during the wait for a running copy: MainRun in test_main_run.cpp.)
TEST(MainStartup, AStopDuringStartUpIsSeenAtOnceAndEndsWithCodeZero) {
    // Shared by all the starts below, which run one after another, each ended before the next
    // begins.
    sandbox box;
    box.put("work/orsek.gguf");
    box.put("work/orsek-mm.gguf");
    struct when {
        const char* stage;
        // Has to be printed in the stage being tested, because its appearance is the only sign
        // that the program has got there.
        std::string after;  // the line the stop follows
        int signal;
    } rows[] = {
        {"before the models load", "Morvel: live", SIGTERM},
        {"while the models load", "fake-live: load orsek=", SIGINT},
        {"while the models load, SIGTERM", "fake-live: load orsek=", SIGTERM},
    };
    for (const when& w : rows) {
        SCOPED_TRACE(w.stage);
        // The load is made to last 60000 ms, a full minute, so a program that waited for it to end
        // could not meet the 5 s bound below.
        child c(program, {"--bundle", box.bundle, "--old-voice", "--no-browser", "--port", "0"}, box.work,
                box.env({{"FAKE_LIVE_LOAD_MS", "60000"}}));
        ASSERT_TRUE(c.wait_out(w.after)) << c.out << c.err;
        // Read before the signal is sent, so the time measured covers the whole stop.
        const double asked = now_s();
        c.signal(w.signal);
        EXPECT_EQ(c.finish(30), 0) << c.out << c.err;
        // The watch looks every 50 ms; the bound leaves room for a busy machine.
        EXPECT_LT(now_s() - asked, 5.0) << "the stop waited for the load";
        EXPECT_TRUE(c.out.ends_with("Stopping: asked to stop while starting.\n")) << c.out;
        EXPECT_EQ(c.out.find("Morvel is running"), std::string::npos) << c.out;
        EXPECT_EQ(c.out.find("fake-live: run "), std::string::npos) << c.out;
        EXPECT_EQ(c.out.find("loaded slowly"), std::string::npos) << c.out;
    }
}

// With no model anywhere the setup runs in its place, on the port given with --port (any free one
// without it, as the table's first row shows).
TEST(MainStartup, TheSetupRunForWantOfModelsKeepsTheGivenPort) {
    int port = 0;
    // Finds a port that is free at the moment, so the test does not depend on a fixed number that
    // something else may be using.
    const int s = bound_loopback(port);
    ASSERT_GE(s, 0);
    // The socket never listened or connected, so nothing lingers on the port and it can be bound
    // again at once.
    close(s);  // free again for the setup's page
    const std::string free_port = std::to_string(port);

    sandbox box;
    child c(program, {"--bundle", box.bundle, "--no-browser", "--port", free_port}, box.work, box.env());
    ASSERT_TRUE(c.wait_out("Morvel setup: http://127.0.0.1:")) << c.out << c.err;
    c.signal(SIGTERM);
    EXPECT_EQ(c.finish(), 0) << c.out << c.err;
    // The slash right after the number makes the match exact: without it, a longer port with the
    // same first digits would pass too.
    EXPECT_NE(c.out.find("Morvel setup: http://127.0.0.1:" + free_port + "/\n"), std::string::npos) << c.out;
}
