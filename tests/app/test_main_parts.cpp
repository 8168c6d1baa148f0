// Start-up's pieces on their own: the window-goodbye check against a clock the test drives, where the
// program and its files are found, what gets loaded, the loading line, the single-instance lock, the
// install and update stand-ins, and the user's folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/install.h"
#include "app/options.h"
#include "os/ask.h"
#include "os/folders.h"
#include "os/instance.h"
#include "app/shell.h"
#include "app/start.h"
#include "os/files.h"
#include "os/sockets.h"
#include "web/web_api.h"
#include "os/paths.h"
#include "sound/sound.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// A fresh folder that is also the current folder while the test runs.
struct MainFiles : ::testing::Test {
    morvel_test::temp_dir tmp{"morvel-parts"};
    std::string dir = tmp.dir.string(), old_cwd;
    void SetUp() override {
        old_cwd = fs::current_path().string();
        fs::current_path(dir);
    }
    void TearDown() override { fs::current_path(old_cwd); }
    void put(const std::string& rel, const std::string& text = "x") {
        fs::path p = fs::path(dir) / rel;
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
};

// ---- the window-goodbye check ----

TEST(WindowBye, DecisionByClockAndUse) {
    using s = morvel_bye_step;
    struct row {
        double bye, seen, now;
        bool mic;
        int phones;
        s want;
    } rows[] = {
        {0, 0, 100, false, 0, s::none},                                      // no goodbye
        {10, 0, 12.9, false, 0, s::none},                                    // under 3 s
        {10, 0, 13.0, false, 0, s::stop},                                    // 3 s have passed
        {10, 0, 60, false, 0, s::stop},    {10, 10, 60, false, 0, s::none},  // seen at the goodbye itself: a reload
        {10, 11.5, 60, false, 0, s::none},                                   // seen again after it
        {10, 9.9, 60, false, 0, s::stop},                                    // seen before it only
        {10, 0, 60, true, 0, s::ask},                                        // microphone on
        {10, 0, 60, false, 1, s::ask},                                       // a phone listens
        {10, 0, 60, true, 3, s::ask},      {10, 0, 60, false, -1, s::stop},
    };
    for (const row& r : rows)
        EXPECT_EQ(morvel_bye_check(r.bye, r.seen, r.now, r.mic, r.phones), r.want)
            << "bye " << r.bye << " seen " << r.seen << " now " << r.now << " mic " << r.mic << " phones " << r.phones;
}

struct watch_rig {
    double clock = 0;
    bool mic = false;
    int phones = 0;
    std::optional<bool> answer = false;
    bool stop_while_asked = false;  // a Ctrl-C cuts the question short
    int asked = 0, reopened = 0;
    std::vector<std::string> logs;
    std::atomic<double> bye{0}, seen{0};
    std::atomic<bool> stop{false};
    morvel_window_watch w;
    watch_rig() {
        w.now = [this] { return clock; };
        w.mic_running = [this] { return mic; };
        w.phone_listeners = [this] { return phones; };
        w.ask_stop = [this] {
            ++asked;
            if (stop_while_asked) stop = true;
            return answer;
        };
        w.reopen = [this] { ++reopened; };
        w.log = [this](const std::string& l) { logs.push_back(l); };
    }
    bool pass_at(double t) {
        clock = t;
        return w.pass(bye, seen, stop);
    }
};

TEST(WindowBye, NothingInUseStopsWithoutAsking) {
    watch_rig r;
    r.bye = 50;
    EXPECT_FALSE(r.pass_at(50.2));
    EXPECT_FALSE(r.pass_at(52.8));
    EXPECT_FALSE(r.stop);
    EXPECT_TRUE(r.pass_at(53.1));
    EXPECT_TRUE(r.stop);
    EXPECT_EQ(r.bye.load(), 0.0);
    EXPECT_EQ(r.asked, 0);
    ASSERT_EQ(r.logs.size(), 1u);
    EXPECT_EQ(r.logs[0], "Morvel's window closed: stopping");
}

TEST(WindowBye, InUseAsksAndNoReopensTheWindow) {
    watch_rig r;
    r.phones = 1;
    r.bye = 50;
    EXPECT_FALSE(r.pass_at(54));
    EXPECT_EQ(r.asked, 1);
    EXPECT_EQ(r.reopened, 1);
    EXPECT_FALSE(r.stop);
    EXPECT_EQ(r.bye.load(), 0.0);  // acted on once
    EXPECT_FALSE(r.pass_at(60));
    EXPECT_EQ(r.asked, 1);
    EXPECT_TRUE(r.logs.empty());

    // The next goodbye, answered yes.
    r.answer = true;
    r.mic = true;
    r.phones = 0;
    r.bye = 70;
    EXPECT_TRUE(r.pass_at(73.5));
    EXPECT_EQ(r.asked, 2);
    EXPECT_EQ(r.reopened, 1);
    EXPECT_TRUE(r.stop);
}

TEST(WindowBye, SeenAgainWithinTheWaitIsAReload) {
    watch_rig r;
    r.bye = 50;
    EXPECT_FALSE(r.pass_at(51));
    r.seen = 51.5;  // the reloaded page polled
    EXPECT_FALSE(r.pass_at(60));
    EXPECT_FALSE(r.stop);
    EXPECT_EQ(r.asked, 0);
}

TEST(WindowBye, AGoodbyeArrivingDuringThePassStaysPending) {
    watch_rig r;
    r.phones = 2;
    r.bye = 50;
    // The page says goodbye again while the pass runs (between reading and clearing).
    r.w.now = [&r] {
        r.bye = 58.0;
        return 54.0;
    };
    r.pass_at(54);
    EXPECT_EQ(r.bye.load(), 58.0);
}

TEST(WindowBye, StopQuestionNamesMorvelWithTheRightParticle) {
    std::string q = morvel_stop_question;
    EXPECT_EQ(q, "Morvel is interpreting. Stop it?\n\n모르벨이 통역 중입니다. 종료할까요?");
}

// The window is opened again only on a real "no": not when nobody answered, not once a stop came while
// the question waited (whatever the answer then), and never where no window is wanted.
TEST(WindowBye, OnlyARealNoReopensTheWindow) {
    struct row {
        const char* name;
        std::optional<bool> answer;
        bool stop_while_asked, window_wanted;
        int reopened;
        bool stopped;  // this pass stopped the program
        const char* log;
    } rows[] = {
        {"no", false, false, true, 1, false, nullptr},
        {"no, without a window", false, false, false, 0, false, nullptr},
        {"yes", true, false, true, 0, true, "Morvel's window closed: stopping"},
        {"nobody answered", std::nullopt, false, true, 0, false,
         "Morvel's window closed while it is in use, and nobody answered whether to stop: it goes on"},
        {"cut short by a stop", std::nullopt, true, true, 0, false, nullptr},
        {"no, while a stop came", false, true, true, 0, false, nullptr},
        {"yes, while a stop came", true, true, true, 0, false, nullptr},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        watch_rig r;
        r.phones = 1;
        r.answer = w.answer;
        r.stop_while_asked = w.stop_while_asked;
        if (!w.window_wanted) r.w.reopen = nullptr;
        r.bye = 50;
        EXPECT_EQ(r.pass_at(54), w.stopped);
        EXPECT_EQ(r.asked, 1);
        EXPECT_EQ(r.reopened, w.reopened);
        EXPECT_EQ(r.stop.load(), w.stopped || w.stop_while_asked);
        EXPECT_EQ(r.logs, w.log ? std::vector<std::string>{w.log} : std::vector<std::string>{});
    }
}

// The lines said from the stop signals' handlers.
TEST(StopLines, WhatASecondCtrlCLeavesUnkeptInOneLine) {
    struct row {
        int32_t sentences;
        double unheard_s;
        const char* want;
    } rows[] = {
        {0, 0.0, "Ended at once; everything heard was kept."},
        {0, 0.04, "Ended at once; everything heard was kept."},
        {1, 0.0, "Ended at once. Not kept: 1 sentence heard but not yet written."},
        {2, 2.46, "Ended at once. Not kept: 2 sentences heard but not yet written, and 2.5 s of sound not yet heard."},
        {0, 12.0, "Ended at once. Not kept: 12.0 s of sound not yet heard."},
    };
    for (const row& r : rows) {
        char line[300];
        morvel_unkept_line(line, sizeof line, r.sentences, r.unheard_s);
        EXPECT_STREQ(line, r.want);
    }
    // A short buffer cuts the line and still ends it.
    char tiny[8];
    morvel_unkept_line(tiny, sizeof tiny, 3, 1.0);
    EXPECT_STREQ(tiny, "Ended a");
    EXPECT_NE(std::string(morvel_stopping_line(true)).find("Ctrl-C again"), std::string::npos);
    EXPECT_EQ(std::string(morvel_stopping_line(false)).find("Ctrl-C"), std::string::npos);
}

// ---- where things are ----

TEST(ProgramDir, CutBeforeTheLastSeparator) {
    struct row {
        const char *exe, *argv0, *want;
    } rows[] = {
        {"/opt/morvel/morvel", "x", "/opt/morvel"},
        {"", "bin/morvel", "bin"},
        {"", "morvel", "."},
        {"", "", "."},
        {"C:\\Morvel\\morvel.exe", "", "C:\\Morvel"},
        {"/a/b\\c/morvel", "", "/a/b\\c"},
        {"/morvel", "", "/"},
    };
    for (const row& r : rows) EXPECT_EQ(morvel_program_dir(r.exe, r.argv0), r.want) << r.exe << " | " << r.argv0;
}

// The paths found are made with the system's separator (a Windows user reads home\models\orsek.gguf).
TEST_F(MainFiles, ModelFilesAreSearchedInOrder) {
    fs::create_directories("home/models");
    EXPECT_FALSE(morvel_model_found("home"));
    EXPECT_EQ(morvel_model_path("orsek.gguf", "", {}, "home"), "orsek.gguf");

    put("models/orsek.gguf");
    EXPECT_TRUE(morvel_model_found("home"));
    EXPECT_EQ(morvel_model_path("orsek.gguf", "", {}, "home"), os_native_path("models/orsek.gguf"));
    put("orsek.gguf");
    EXPECT_EQ(morvel_model_path("orsek.gguf", "", {}, "home"), os_native_path("./orsek.gguf"));
    put("home/models/orsek.gguf");
    EXPECT_EQ(morvel_model_path("orsek.gguf", "", {}, "home"), os_native_path("home/models/orsek.gguf"));
    put("home/orsek.gguf");
    EXPECT_EQ(morvel_model_path("orsek.gguf", "", {}, "home"), os_native_path("home/orsek.gguf"));
    // A staged copy comes before the folders, the option before both.
    std::map<std::string, std::string> staged{{"orsek.gguf", "/upd/orsek.gguf"}};
    EXPECT_EQ(morvel_model_path("orsek.gguf", "", staged, "home"), "/upd/orsek.gguf");
    EXPECT_EQ(morvel_model_path("orsek.gguf", "mine.gguf", staged, "home"), "mine.gguf");
    EXPECT_EQ(morvel_model_path("gemma.gguf", "", staged, "home"), "gemma.gguf");

    // Only gemma.gguf and orsek.gguf count as "a model is there".
    fs::remove_all("home");
    fs::remove_all("models");
    fs::remove("orsek.gguf");
    put("home/whisper.bin");
    put("home/orsek-mm.gguf");
    EXPECT_FALSE(morvel_model_found("home"));
    put("home/models/gemma.gguf");
    EXPECT_TRUE(morvel_model_found("home"));
}

// A Korean user's folders: the settings folder, the terms file in it and the default transcripts folder
// in Documents are made under the very Korean names given, and shown with the system's separator.
TEST(MainFolders, KoreanUserFoldersAreMadeAndNamed) {
    const std::string docs_name = "\xeb\xac\xb8\xec\x84\x9c", settings_name = "\xec\x84\xa4\xec\xa0\x95";  // 문서, 설정
    morvel_test::temp_dir tmp{"morvel-parts \xec\x82\xac\xec\x9a\xa9\xec\x9e\x90"};                    // 사용자
    const std::string docs = tmp.path(docs_name), app_data = tmp.path(settings_name);

    const std::string settings = morvel_settings_dir(app_data, "home");
    EXPECT_EQ(settings, os_join(app_data, "Morvel"));
    EXPECT_EQ(os_entry_of(app_data).kind, os_entry::none);  // made when something is saved there
    ASSERT_TRUE(morvel_make_dir(settings));
    ASSERT_TRUE(morvel_write_file(os_join(settings, "terms.txt"), "a=b"));
    EXPECT_EQ(morvel_terms_path("", tmp.path("none"), settings), os_join(settings, "terms.txt"));

    const morvel_options o = morvel_default_options(4);
    const std::string transcripts = morvel_transcripts_dir(o, docs);
    EXPECT_EQ(transcripts, os_join(docs, "Morvel"));
    EXPECT_EQ(os_entry_of(docs).kind, os_entry::none);  // made once the program runs, not before
    std::string first_made;
    ASSERT_TRUE(morvel_make_dir_noting(transcripts, first_made));
    EXPECT_EQ(first_made, docs);
    EXPECT_EQ(os_entry_of(transcripts).kind, os_entry::folder);
    EXPECT_EQ(os_folder_names(docs), std::vector<std::string>{"Morvel"});
    std::vector<std::string> made = os_folder_names(tmp.text());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(made, (std::vector<std::string>{docs_name, settings_name}));
    EXPECT_EQ(os_native_path(transcripts), transcripts);
    EXPECT_EQ(os_native_path(settings), settings);
}

// --wav FILE in a Korean folder is found, sized and read.
TEST(MainFolders, AWavInAKoreanFolderIsReplayed) {
    morvel_test::temp_dir tmp{"morvel-wav \xeb\x85\xb9\xec\x9d\x8c"};  // 녹음
    const std::string path = tmp.path("\xeb\xa7\x90.wav");            // 말.wav
    // 16 kHz, mono, 16-bit: 160 frames of a rising ramp.
    std::string bytes = "RIFF" + std::string(4, '\0') + "WAVEfmt ";
    auto u32 = [&](uint32_t v) { bytes.append(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { bytes.append(reinterpret_cast<const char*>(&v), 2); };
    u32(16), u16(1), u16(1), u32(16000), u32(32000), u16(2), u16(16);
    bytes += "data";
    u32(320);
    for (int i = 0; i < 160; ++i) u16(uint16_t(int16_t(i * 100)));
    const uint32_t riff = uint32_t(bytes.size() - 8);
    std::memcpy(bytes.data() + 4, &riff, 4);
    ASSERT_TRUE(morvel_write_file(path, bytes));

    morvel_wav wav;
    std::string why;
    ASSERT_TRUE(morvel_wav_load(path, wav, why)) << why;
    EXPECT_EQ(wav.rate, 16000u);
    ASSERT_EQ(wav.samples.size(), 160u);
    EXPECT_FLOAT_EQ(wav.samples[100], 10000.0f / 32768.0f);
    EXPECT_FALSE(morvel_wav_load(tmp.path("\xec\x97\x86\xec\x9d\x8c.wav"), wav, why));  // 없음.wav
    EXPECT_EQ(why, "no such file");
}

TEST_F(MainFiles, SettingsTermsTranscriptsAndVoiceFolders) {
    // Settings: the base folder's Morvel folder when it can be had, else the home folder. Nothing is made
    // for it (a start that fails, or a replay, leaves no empty folder): whoever saves there makes it.
    struct row {
        std::string base, settings;
    } rows[] = {
        {dir + "/config", os_native_path(dir + "/config/Morvel")},          // the base is there
        {dir + "/new/config", os_native_path(dir + "/new/config/Morvel")},  // it can be made
        {dir + "/afile", "home"},                                           // a file in the way
        {dir + "/afile/below", "home"},                                     // ... further up
        {dir + "/morvel-file", "home"},                                     // Morvel itself is a file
        {"", "home"},
    };
    put("afile");
    put("morvel-file/Morvel");
    fs::create_directories(dir + "/config");
    for (const row& r : rows) EXPECT_EQ(morvel_settings_dir(r.base, "home"), r.settings) << r.base;
    EXPECT_FALSE(fs::exists(dir + "/config/Morvel"));
    EXPECT_FALSE(fs::exists(dir + "/new"));

    // Terms: the option, else home, else settings.
    EXPECT_EQ(morvel_terms_path("", "home", "set"), "");
    put("set/terms.txt");
    EXPECT_EQ(morvel_terms_path("", "home", "set"), os_join("set", "terms.txt"));
    put("home/terms.txt");
    EXPECT_EQ(morvel_terms_path("", "home", "set"), os_join("home", "terms.txt"));
    EXPECT_EQ(morvel_terms_path("t.txt", "home", "set"), "t.txt");

    // Transcripts: the folder is chosen here and made only once the program runs.
    morvel_options o = morvel_default_options(4);
    EXPECT_EQ(morvel_transcripts_dir(o, dir + "/docs"), os_native_path(dir + "/docs/Morvel"));
    EXPECT_FALSE(fs::exists(dir + "/docs"));
    EXPECT_EQ(morvel_transcripts_dir(o, ""), "");
    o.wav = "a.wav";
    EXPECT_EQ(morvel_transcripts_dir(o, dir + "/docs"), "");
    o.transcripts = "given/deeper";
    EXPECT_EQ(morvel_transcripts_dir(o, dir + "/docs"), "given/deeper");
    EXPECT_FALSE(fs::exists("given"));
    o.transcripts = "given";
    o.transcripts_on = false;
    EXPECT_EQ(morvel_transcripts_dir(o, dir + "/docs"), "");

    // Voice folder: home, then the current folder; an update's; the option; nothing with the old voice.
    morvel_options v = morvel_default_options(4);
    EXPECT_EQ(morvel_voice_folder(v, "home"), "");
    put("sirel/config.json");
    EXPECT_EQ(morvel_voice_folder(v, "home"), os_native_path("./sirel"));
    put("home/sirel/config.json");
    EXPECT_EQ(morvel_voice_folder(v, "home"), os_native_path("home/sirel"));
    EXPECT_EQ(morvel_voice_folder(v, "home", "/upd/extra/sirel"), "/upd/extra/sirel");  // an update's voice first
    v.voice_dir = "elsewhere";
    EXPECT_EQ(morvel_voice_folder(v, "home"), "elsewhere");
    EXPECT_EQ(morvel_voice_folder(v, "home", "/upd/extra/sirel"), "elsewhere");
    v.old_voice = true;
    EXPECT_EQ(morvel_voice_folder(v, "home"), "");
    EXPECT_EQ(morvel_voice_folder(v, "home", "/upd/extra/sirel"), "");
}

// The transcripts folder: what --transcripts may name (checked at start), and the folders made for it
// taken back, only while empty, when the start fails after all.
TEST_F(MainFiles, TranscriptsFolderCheckedAtStartAndMadeOnlyToStay) {
    put("afile");
    put("old/kept.txt");
    const std::string given = "The transcripts folder given with --transcripts ";
    struct row {
        std::string path, problem;
    };
    std::vector<row> rows = {
        {"", ""},
        {"old", ""},
        {"new/deeper", ""},
        {"afile", given + "is a file, not a folder:"},
        {"afile/sub/deeper", given + "cannot be made: " + os_native_path("afile") + " is not a folder:"},
    };
#ifndef _WIN32
    ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0600), 0);
    rows.push_back({"pipe", given + "is not a folder (a device, a pipe or a socket):"});
    rows.push_back({"/dev/zero", given + "is not a folder (a device, a pipe or a socket):"});
#endif
    for (const row& r : rows) {
        morvel_options o = morvel_default_options(4);
        o.transcripts = r.path;
        EXPECT_EQ(morvel_transcripts_problem(o),
                  r.problem.empty() ? "" : r.problem + "\n  " + os_native_path(r.path) + "\n")
            << r.path;
        o.transcripts_on = false;  // --no-transcript: nothing to check
        EXPECT_EQ(morvel_transcripts_problem(o), "") << r.path;
    }

    std::string made;
    ASSERT_TRUE(morvel_make_dir_noting("new/deeper/still", made));
    EXPECT_EQ(made, "new");
    morvel_remove_made_dirs("new/deeper/still", made);
    EXPECT_FALSE(fs::exists("new"));
    // A folder that was there already is never taken back, nor one that holds something now.
    ASSERT_TRUE(morvel_make_dir_noting("old/sub", made));
    EXPECT_EQ(made, "old/sub");
    morvel_remove_made_dirs("old/sub", made);
    EXPECT_FALSE(fs::exists("old/sub"));
    EXPECT_TRUE(fs::exists("old/kept.txt"));
    ASSERT_TRUE(morvel_make_dir_noting("old", made));
    EXPECT_EQ(made, "");
    morvel_remove_made_dirs("old", made);
    EXPECT_TRUE(fs::exists("old"));
    ASSERT_TRUE(morvel_make_dir_noting("held/a", made));
    put("held/a/transcript.txt");
    morvel_remove_made_dirs("held/a", made);
    EXPECT_TRUE(fs::exists("held/a/transcript.txt"));
    EXPECT_FALSE(morvel_make_dir_noting("afile/sub", made));
    EXPECT_EQ(made, "");
}

TEST(Loading, OrsekWantedUnlessGemmaAndWhisperDoItsWork) {
    struct row {
        bool no_whisper, no_gemma, old_voice, whisper_file, gemma_file, want;
    } rows[] = {
        {false, false, false, true, true, false}, {false, false, false, true, false, true},
        {false, false, false, false, true, true}, {true, false, false, true, true, true},
        {false, true, false, true, true, true},   {false, false, true, true, true, true},
    };
    for (const row& r : rows) {
        morvel_options o = morvel_default_options(4);
        o.want_whisper = !r.no_whisper;
        o.want_gemma = !r.no_gemma;
        o.old_voice = r.old_voice;
        EXPECT_EQ(morvel_orsek_wanted(o, r.whisper_file, r.gemma_file), r.want)
            << r.no_whisper << r.no_gemma << r.old_voice << r.whisper_file << r.gemma_file;
    }
}

TEST(Loading, TheLoadingLine) {
    morvel_options o = morvel_default_options(8);
    EXPECT_EQ(morvel_loading_line(o, true), "Loading Orsek (4 workers) and the voice (orlend)...\n");
    o.threads = 3;
    o.old_voice = true;
    EXPECT_EQ(morvel_loading_line(o, true), "Loading Orsek (3 workers) and the voice (Orsek's own)...\n");
    o.threads = 7;
    o.old_voice = false;
    o.voice = "anna";
    o.self_sizing = true;
    EXPECT_EQ(morvel_loading_line(o, false),
              "Loading Gemma and Whisper (4 workers to start, up to 7 when the computer has them free) and the voice "
              "(anna)...\n");
}

// ---- file helpers ----

TEST_F(MainFiles, FileHelpers) {
    std::string got, why;
    EXPECT_TRUE(morvel_write_file("a.txt", std::string("a\0b", 3)));
    EXPECT_TRUE(os_read_whole("a.txt", morvel_terms_max_bytes, got, why)) << why;
    EXPECT_EQ(got, std::string("a\0b", 3));
    EXPECT_TRUE(morvel_exists("a.txt"));
    EXPECT_FALSE(morvel_exists("b.txt"));
    EXPECT_FALSE(morvel_exists(""));
    EXPECT_FALSE(os_read_whole("b.txt", morvel_terms_max_bytes, got, why));
    EXPECT_EQ(got, "");
    std::string big(200000, 'z');
    EXPECT_TRUE(morvel_write_file("big", big));
    EXPECT_TRUE(os_read_whole("big", morvel_terms_max_bytes, got, why)) << why;
    EXPECT_EQ(got, big);
    EXPECT_FALSE(morvel_write_file("no/such/folder/x", "x"));
    EXPECT_TRUE(morvel_make_dir("d/e"));
    EXPECT_TRUE(morvel_make_dir("d/e"));
    EXPECT_FALSE(morvel_make_dir("a.txt"));
    EXPECT_FALSE(morvel_make_dir(""));
}

// ---- output ----

// Standard output is set up in a form every C run-time takes: Microsoft's refuse line buffering without
// a buffer (Wine's returns -1; the newer run-time ends the process).
TEST(Output, UnbufferedInAFormEveryRunTimeTakes) {
    EXPECT_TRUE(morvel_output_unbuffered());
    std::printf("a line, written at once\n");
}

// ---- single instance ----

// The lock and its note, held by one copy at a time: a thread of its own stands for the other process
// (its end lets the lock go, as a process's end does).
TEST(InstanceLock, OneHolderAtATimeAndItsNote) {
    const std::string name = "MorvelTestLock" + std::to_string(getpid());
    std::atomic<bool> held{false}, let_go{false};
    os_instance_lock second;
    ASSERT_TRUE(second.open(name));
    EXPECT_FALSE(second.held_elsewhere());  // asking takes nothing away from the first holder
    std::thread holder([&] {
        os_instance_lock first;
        ASSERT_TRUE(first.open(name));
        EXPECT_EQ(first.wait(0), os_instance_lock::taken);
        EXPECT_TRUE(first.note("8123"));
        held = true;
        while (!let_go) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(second.held_elsewhere());
    EXPECT_EQ(second.wait(0), os_instance_lock::busy);
    EXPECT_EQ(second.wait(120), os_instance_lock::busy);
    EXPECT_EQ(second.noted(), "8123");
    // A process that does not hold the lock notes for the holder (the newer program of a hand-over,
    // while the program that started it holds the lock and waits).
    {
        os_instance_lock handed_over;
        ASSERT_TRUE(handed_over.open(name));
        EXPECT_TRUE(handed_over.held_elsewhere());
        EXPECT_TRUE(handed_over.note("9000"));
        EXPECT_EQ(second.noted(), "9000");
    }
    let_go = true;
    EXPECT_EQ(second.wait(20000), os_instance_lock::taken);
    holder.join();
}

// The Linux stand-ins: the lock file in the runtime folder, the XDG folders and the install records
// (the Windows program's come with its install services).
#ifndef _WIN32
TEST_F(MainFiles, OneLockHolderAtATime) {
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
    auto first = std::make_unique<os_instance_lock>();
    ASSERT_TRUE(first->open("MorvelTest"));
    EXPECT_EQ(first->wait(0), os_instance_lock::taken);
    EXPECT_TRUE(fs::exists(dir + "/MorvelTest.lock"));

    os_instance_lock second;
    ASSERT_TRUE(second.open("MorvelTest"));
    EXPECT_EQ(second.wait(0), os_instance_lock::busy);
    EXPECT_EQ(second.wait(120), os_instance_lock::busy);

    // The holder ends while the second waits: the second takes over.
    std::thread ender([&first] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first.reset();
    });
    EXPECT_EQ(second.wait(20000), os_instance_lock::taken);
    ender.join();

    // Another name is another lock.
    os_instance_lock other;
    ASSERT_TRUE(other.open("MorvelOther"));
    EXPECT_EQ(other.wait(0), os_instance_lock::taken);

    // No folder for the file: no lock, start-up goes on.
    setenv("XDG_RUNTIME_DIR", (dir + "/missing").c_str(), 1);
    os_instance_lock none;
    EXPECT_FALSE(none.open("MorvelTest"));
    EXPECT_EQ(none.wait(0), os_instance_lock::failed);
    unsetenv("XDG_RUNTIME_DIR");
}

// ---- install and update stand-ins ----

TEST(Install, SetupJobsOnlyAsTheFirstWord) {
    // Folders of the test's own: a job must never touch the user's.
    morvel_test::temp_dir home{"jobs_home"};
    setenv("XDG_DATA_HOME", home.path("data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", home.path("config").c_str(), 1);
    struct row {
        std::vector<std::string> args;
        bool job;
        int code;
    } rows[] = {
        {{"morvel"}, false, 0},
        {{"morvel", "--allow-phones", "--quiet"}, true, 2},  // not the install folder's program
        {{"morvel", "--forget-phones", "--quiet"}, true, 0},
        {{"morvel", "--uninstall", "--quiet"}, true, 2},  // nothing installed
        {{"morvel", "--no-browser", "--uninstall"}, false, 0},
        {{"morvel", "--quiet"}, false, 0},
        {{"morvel", "--allow-phones"}, false, 0},
    };
    for (const row& r : rows) {
        int code = 99;
        EXPECT_EQ(morvel_setup_job(r.args, code), r.job) << (r.args.size() > 1 ? r.args[1] : "");
        if (r.job) {
            EXPECT_EQ(code, r.code) << r.args[1];
        }
    }
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(MainFiles, BundleVersionAndInstallMarkers) {
    EXPECT_EQ(morvel_update_bundle_version(dir), "");
    struct row {
        const char *text, *want;
    } rows[] = {
        {"version 1.2.3\nwithout orsek\nfile morvel abc 12\n", "1.2.3"},
        {"version 1.0\r\nversion 2.0\r\n", "2.0"},
        {"version   7 extra words\n", "7"},
        {"file x y 1\n", ""},
        {"version\n", ""},
        {"versions 3\n", "s"},  // scanned as "version %40s": the word right after "version"
        {"version 0123456789012345678901234567890123456789abc\n", "0123456789012345678901234567890123456789"},
        {" version 1\n", ""},
    };
    for (const row& r : rows) {
        put("bundle.txt", r.text);
        EXPECT_EQ(morvel_update_bundle_version(dir), r.want) << r.text;
    }

    EXPECT_FALSE(morvel_setup_unfinished(dir));
    put("install.txt", "");
    EXPECT_TRUE(morvel_setup_unfinished(dir));

    put("morvel.old");
    morvel_setup_tidy(dir);
    EXPECT_FALSE(fs::exists(dir + "/morvel.old"));
    EXPECT_TRUE(fs::exists(dir + "/bundle.txt"));

    // No staged update, no restart; phones are kept out until the user allows them.
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    EXPECT_TRUE(morvel_update_ready(dir).version.empty());
    EXPECT_TRUE(morvel_update_ready(dir).files.empty());
    EXPECT_FALSE(morvel_phones_reach(dir));
    put("config/morvel/phones-allowed", "phones may reach Morvel\n");
    EXPECT_TRUE(morvel_phones_reach(dir));
    unsetenv("XDG_CONFIG_HOME");
    std::string why;
    EXPECT_FALSE(morvel_update_swap_launcher(dir, why));
    EXPECT_FALSE(why.empty());
}

TEST(Install, UpdateWatcherAnswersChecksUntilStopped) {
    // A cache folder of the test's own and an update server that does not answer.
    morvel_test::temp_dir cache{"watch_cache"};
    setenv("XDG_CACHE_HOME", cache.path("").c_str(), 1);
    setenv("MORVEL_UPDATE_TEST_HOST", "127.0.0.1:1", 1);
    morvel_update_state state;
    std::atomic<bool> stop{false};
    std::vector<std::string> logs;
    std::mutex m;
    std::thread t([&] {
        morvel_update_watch(
            "", "", [] { return false; },
            [&](const std::string& l) {
                std::lock_guard<std::mutex> lock(m);
                logs.push_back(l);
            },
            stop, state);
    });
    EXPECT_EQ(state.stage.load(), 0);
    state.check_now = true;
    while (state.stage.load() != 5) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        EXPECT_FALSE(state.why.empty());
    }
    EXPECT_FALSE(state.check_now.load());
    stop = true;
    t.join();
    std::lock_guard<std::mutex> lock(m);
    ASSERT_EQ(logs.size(), 1u);
    // In words, with when the next try comes; no error number of the system's.
    EXPECT_EQ(logs[0],
              "no update could be checked: the update server did not answer (no network, or it cannot be reached "
              "from here); Morvel tries again in 30 minutes");
    unsetenv("MORVEL_UPDATE_TEST_HOST");
}

// ---- folders and asking ----

TEST_F(MainFiles, UserFoldersFromTheEnvironment) {
    setenv("HOME", (dir + "/h").c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(os_settings_base_dir(), dir + "/h/.config");
    EXPECT_EQ(os_local_data_dir(), dir + "/h/.local/state");
    EXPECT_EQ(os_documents_dir(), dir + "/h/Documents");
    setenv("XDG_CONFIG_HOME", (dir + "/cfg").c_str(), 1);
    setenv("XDG_STATE_HOME", "relative/ignored", 1);
    EXPECT_EQ(os_settings_base_dir(), dir + "/cfg");
    EXPECT_EQ(os_local_data_dir(), dir + "/h/.local/state");
    put("cfg/user-dirs.dirs", "# comment\nXDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n");
    EXPECT_EQ(os_documents_dir(), dir + "/h/Dokumente");
    put("cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n");
    EXPECT_EQ(os_documents_dir(), "/srv/docs");
    put("cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/\"\n");  // switched off
    EXPECT_EQ(os_documents_dir(), dir + "/h/Documents");
    unsetenv("HOME");
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("XDG_STATE_HOME");
    EXPECT_EQ(os_documents_dir(), "");
    EXPECT_EQ(os_settings_base_dir(), "");
    EXPECT_FALSE(os_program_path().empty());
}
#endif

TEST(Ask, FixedAnswersAndNobody) {
    std::atomic<bool> cancel{false};
    EXPECT_TRUE(morvel_ask_fixed(true)->yes_no("Morvel", "q", false, &cancel));
    EXPECT_FALSE(morvel_ask_fixed(false)->yes_no("Morvel", "q", true, nullptr));
    EXPECT_TRUE(morvel_ask_nobody()->yes_no("Morvel", "q", true, nullptr));
    EXPECT_FALSE(morvel_ask_nobody()->yes_no("Morvel", "q", false, nullptr));
    EXPECT_EQ(morvel_ask_fixed(false)->ask("Morvel", "q", true, nullptr), std::optional<bool>(false));
    EXPECT_EQ(morvel_ask_nobody()->ask("Morvel", "q", false, nullptr), std::nullopt) << "nobody answered: no answer";
}

// Everything written to the stream so far; it is written on at its end.
std::string whole_stream(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    std::string all;
    for (int c; (c = std::fgetc(f)) != EOF;) all.push_back(char(c));
    std::fseek(f, 0, SEEK_END);
    return all;
}

// Lines printed while a question waits in the terminal are held below it and printed, in order, once it
// is answered; the question's line is ended first unless the answer's Enter ended it. Past 1000 held, the
// oldest are left out and counted.
TEST(Ask, LinesWaitWhileAQuestionStandsInTheTerminal) {
    const morvel_test::temp_dir tmp("morvel-ask \xec\xa7\x88\xeb\xac\xb8");  // 질문
    for (const bool enter : {false, true}) {
        SCOPED_TRACE(enter);
        const std::string path = tmp.path(enter ? "enter.txt" : "cut.txt");
        std::FILE* out = os_fopen(path, "w+b");
        ASSERT_NE(out, nullptr);
        auto text = [out] { return whole_stream(out); };
        morvel_print_line(out, "before");
        morvel_question_start(out, "Stop it? [y/N] ");
        morvel_print_line(out, "   1.00  heard \xec\x95\x88\xeb\x85\x95");  // 안녕
        morvel_print_line(out, "   2.00  said");
        EXPECT_EQ(text(), "before\nStop it? [y/N] ") << "the question is the last thing shown";
        morvel_question_end(enter);
        EXPECT_EQ(text(), std::string("before\nStop it? [y/N] ") + (enter ? "" : "\n") +
                              "   1.00  heard \xec\x95\x88\xeb\x85\x95\n   2.00  said\n");
        morvel_print_line(out, "after");
        EXPECT_TRUE(text().ends_with("said\nafter\n"));
        std::fclose(out);
    }
    // A stop's line taken the question's open line: it is not ended twice.
    const std::string path = tmp.path("many.txt");
    std::FILE* out = os_fopen(path, "w+b");
    ASSERT_NE(out, nullptr);
    morvel_question_start(out, "Q ");
    EXPECT_TRUE(morvel_question_line_taken());
    EXPECT_FALSE(morvel_question_line_taken());
    for (int i = 0; i < 1003; ++i) morvel_print_line(out, "line " + std::to_string(i));
    morvel_question_end(false);
    std::istringstream in(whole_stream(out));
    std::fclose(out);
    std::string first, second, last;
    std::getline(in, first);
    std::getline(in, second);
    for (std::string l; std::getline(in, l);) last = l;
    EXPECT_EQ(first, "Q (3 lines printed while the question waited are left out here)");
    EXPECT_EQ(second, "line 3");
    EXPECT_EQ(last, "line 1002");
}

}  // namespace

// ---- who holds the page's port ----

// A Morvel is known on its port by its answer, even one that noted nothing (a replay); another program
// there is not taken for one.
TEST(PagePort, MorvelIsKnownByItsAnswerAndAnotherProgramIsNot) {
    morvel_web_loading_context loading;
    morvel_server server;
    server.local_only = true;
    server.handler = morvel_web_loading_handler(loading);
    server.gate = morvel_web_loading_gate_of(loading);
    std::string why;
    ASSERT_TRUE(server.start(0, why)) << why;
    const int at = server.port;
    loading.port = at;
    EXPECT_TRUE(morvel_answers_on(at));
    // This user's Morvel there: its address. Another user's: no address of theirs, and how to choose a port.
    const std::string taken = "port " + std::to_string(at) + " is in use by another program";
    EXPECT_EQ(morvel_page_failure(taken, at, true),
              "Morvel could not start its page: Morvel is already running on port " + std::to_string(at) +
                  " (http://localhost:" + std::to_string(at) + "/screen).");
    EXPECT_EQ(morvel_page_failure(taken, at, false),
              "Morvel could not start its page: another user's Morvel on this computer holds port " +
                  std::to_string(at) + ". Start this one on a port of its own with --port (for example --port " +
                  std::to_string(at + 1) + ", or --port 0 for any free one).");
    server.stop();

    // Another program: it answers every request with a page of its own.
    os_socket l = os_tcp_socket();
    ASSERT_NE(l, os_no_socket);
    ASSERT_TRUE(os_bind(l, true, 0) && os_listen(l, 4));
    const int other = os_local_port(l);
    std::thread answer([l] {
        os_peer peer;
        os_socket c = os_accept(l, peer);
        if (c == os_no_socket) return;
        os_tune_connection(c, 5000);
        char buf[1024];
        os_recv(c, buf, sizeof buf);
        const std::string r = "HTTP/1.1 200 OK\r\nContent-Length: 13\r\n\r\n{\"port\":8080}";
        os_send(c, r.data(), r.size());
        os_close(c);
    });
    EXPECT_FALSE(morvel_answers_on(other));
    answer.join();
    os_close(l);
    EXPECT_FALSE(morvel_answers_on(0));
    EXPECT_EQ(morvel_page_failure("port 1 is not allowed", 0, false),
              "Morvel could not start its page: port 1 is not allowed.");
    EXPECT_EQ(morvel_page_failure("port 80 is in use by another program", 80, true),
              "Morvel could not start its page: Morvel is already running on port 80 (http://localhost:80/screen).");
}
