// The own-voice talker and its helpers: sentence splitting and speech prompts as tables, the sampling
// settings' fallbacks, the WAV writer's bytes, and the talker on tiny synthetic models through its score
// seam (forced end codes, frame caps, the frame limit mid-text, seeds, prompt reading, turn keeping).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numeric>
#include <random>

#include "orsek/codec.h"
#include "maker/maker.h"
#include "orsek/orsek.h"
#include "support/temp_dir.h"
#include "orsek/talk.h"
#include "runtime/team.h"
#include "orsek/voice.h"
#include "orsek/words.h"

namespace fs = std::filesystem;

namespace {

using morvel_test::temp_dir;

}  // namespace

// The table pins where a text is cut: after a run of end marks, plus any closing quote or bracket,
// when a blank follows or the text ends. A point inside a word or number, as in 3.14, has no blank
// after it and does not cut. The blanks between sentences are dropped, so a text of blanks alone
// gives an empty list.
TEST(talk_sentences, SplitsAsATable) {
    struct split_case {
        std::string text;
        std::vector<std::string> want;
    };
    const split_case cases[] = {
        {"No mark at all", {"No mark at all"}},
        {"Hi. there", {"Hi.", "there"}},
        {"She said 'Stop.' Then", {"She said 'Stop.'", "Then"}},
        {"Pi is 3.14 today.", {"Pi is 3.14 today."}},
        {"Wow!! Great", {"Wow!!", "Great"}},
        {"e.g.x is fine. Next", {"e.g.x is fine.", "Next"}},
        {"He asked \"why?\"\tNo.", {"He asked \"why?\"", "No."}},
        {"(Really.) Yes", {"(Really.)", "Yes"}},
        {"[Done!]\nOk", {"[Done!]", "Ok"}},
        {"She said \xE2\x80\x9CGo.\xE2\x80\x9D Then", {"She said \xE2\x80\x9CGo.\xE2\x80\x9D", "Then"}},
        {"It\xE2\x80\x99s fine.\xE2\x80\x99 Now", {"It\xE2\x80\x99s fine.\xE2\x80\x99", "Now"}},
        {"  \t\n ", {}},
        {"", {}},
        {"  Lead and trail.   Two?  ", {"Lead and trail.", "Two?"}},
        {"A.\r\nB", {"A.\r\nB"}},  // a carriage return is not a blank
        {"Ends with a mark.", {"Ends with a mark."}},
        {"One. . Two", {"One.", ".", "Two"}},
        {"Half \xE2\x80 cut.", {"Half \xE2\x80 cut."}},  // a cut-off quotation mark stays as bytes
        {"Stop.\xE2\x80", {"Stop.\xE2\x80"}},
    };
    // The whole list is compared, so an extra empty piece, a lost mark or a blank left at an edge
    // fails the row.
    for (const split_case& c : cases) EXPECT_EQ(vek_sentences(c.text), c.want) << "text: " << c.text;
}

// These strings are what the model reads, so a changed space or line break gives other tokens. The
// prompt is the head, the sentence and a tail that opens the assistant's audio. Because the head
// is an exact prefix of the prompt, its model state can be kept and reused.
TEST(talk_prompts, Strings) {
    EXPECT_EQ(vek_tts_system("American English", false), "Perform TTS in American English using a male voice.");
    EXPECT_EQ(vek_tts_system("British English", true), "Perform TTS in British English using a female voice.");
    EXPECT_EQ(vek_tts_head("S."), "<|startoftext|><|im_start|>system\nS.<|im_end|>\n<|im_start|>user\n");
    EXPECT_EQ(vek_tts_prompt("Hello.", "S."),
              "<|startoftext|><|im_start|>system\nS.<|im_end|>\n<|im_start|>user\nHello.<|im_end|>\n"
              "<|im_start|>assistant\n<think></think><|audio_start|>");
    vek_talker t;
    EXPECT_EQ(t.system, vek_tts_system("American English", false));
    EXPECT_EQ(t.max_frames, 2000);
    // A default-constructed mt19937 has a seed fixed by the standard, so equal first draws show
    // that the talker's generator is in its default state until a begin call seeds it.
    std::mt19937 standard;
    EXPECT_EQ(t.rng(), standard());
}

// Each setting falls back by itself: a bad temperature does not discard a good window. The edges
// in the table count as usable: 10 for temperature and penalty, 1 for the penalty, 0 and 100000
// for the window, while 100001 is refused.
TEST(talk_settings, FallBackOnUnusableValues) {
    struct settings_case {
        const char *temp, *rep, *win, *eos;
        float want_temp, want_rep;
        int want_win;
        bool want_eos;
    };
    // The last column depends on the text being present, not on what it says: both an empty string
    // and "0" switch it on, and only null leaves it off. The window is read as a decimal number
    // and cut to a whole one, so 7.9 gives 7, and 1e9 is out of range rather than a 1.
    const settings_case cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 0.4f, 1.2f, 64, false},
        {"0.7", "1.5", "32", "", 0.7f, 1.5f, 32, true},
        {"0.9abc", " 2x", "16 frames", "0", 0.9f, 2.0f, 16, true},  // the leading number counts
        {"abc", "zero", "many", nullptr, 0.4f, 1.2f, 64, false},    // no number: 0, out of range
        {"0", "0.5", "-1", nullptr, 0.4f, 1.2f, 64, false},
        {"nan", "inf", "1e9", nullptr, 0.4f, 1.2f, 64, false},
        {"1e400", "-3", "100001", nullptr, 0.4f, 1.2f, 64, false},
        {"10", "10", "0", nullptr, 10.0f, 10.0f, 0, false},
        {"1e-3", "1", "100000", nullptr, 0.001f, 1.0f, 100000, false},
        {"0x10", "1.0", "7.9", nullptr, 0.4f, 1.0f, 7, false},  // decimal only: "0x10" reads as 0
    };
    for (const settings_case& c : cases) {
        const vek_talk_settings s = vek_talk_settings_from(c.temp, c.rep, c.win, c.eos);
        // Null cannot be streamed into a string, so a dash stands in for it in the failure text.
        const std::string label =
            std::string(c.temp ? c.temp : "-") + " " + (c.rep ? c.rep : "-") + " " + (c.win ? c.win : "-");
        EXPECT_FLOAT_EQ(s.temp, c.want_temp) << label;
        EXPECT_FLOAT_EQ(s.rep, c.want_rep) << label;
        EXPECT_EQ(s.rep_win, c.want_win) << label;
        EXPECT_EQ(s.eos_log, c.want_eos) << label;
    }
}

TEST(talk_wav, WritesTheHeaderAndRoundedSamples) {
    temp_dir d;
    const std::string p = d.path("out.wav");
    vek_write_wav(p, std::vector<float>{1.5f, 0.5f, -2.0f, -0.5f, 0.0f, 1.0f, -1.0f, NAN}, 24000);
    std::ifstream f(p, std::ios::binary);
    const std::vector<uint8_t> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Eight samples of two bytes follow a 44-byte header. This must be an ASSERT, because the
    // reads below index the bytes without checking the size.
    ASSERT_EQ(b.size(), 44u + 16);
    // The bytes are put together by hand, lowest first, so the check does not depend on the byte
    // order of the machine running it.
    auto u32 = [&](size_t at) {
        return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
    };
    auto i16 = [&](size_t at) { return int16_t(uint16_t(b[at] | b[at + 1] << 8)); };
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "RIFF");
    // The RIFF size leaves out the first eight bytes of the file: 60 - 8 = 52, which is 36 + 16.
    EXPECT_EQ(u32(4), 36u + 16);
    EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(16), 16u);
    EXPECT_EQ(i16(20), 1);
    EXPECT_EQ(i16(22), 1);
    EXPECT_EQ(u32(24), 24000u);
    // Bytes per second are rate times channels times bytes per sample: 24000 x 1 x 2 = 48000. The
    // block size checked next is 1 x 2 = 2.
    EXPECT_EQ(u32(28), 48000u);
    EXPECT_EQ(i16(32), 2);
    EXPECT_EQ(i16(34), 16);
    EXPECT_EQ(std::string(b.begin() + 36, b.begin() + 40), "data");
    EXPECT_EQ(u32(40), 16u);
    // Samples are clamped to -1..1, scaled by 32767 and rounded with halves away from zero: 0.5
    // gives 16383.5 and so 16384. Since -2.0 is clamped before scaling, the lowest value is -32767
    // and -32768 does not occur.
    const int16_t want[] = {32767, 16384, -32767, -16384, 0, 32767, -32767, 32767};  // NaN is not below 1
    for (int i = 0; i < 8; ++i) EXPECT_EQ(i16(44 + 2 * size_t(i)), want[i]) << "sample " << i;

    // A path that cannot be opened must neither throw nor create the missing folders; the call
    // just returns and leaves nothing behind.
    vek_write_wav(d.path("no/such/folder/x.wav"), std::vector<float>{0.1f}, 24000);
    EXPECT_FALSE(fs::exists(d.path("no/such/folder/x.wav")));
}

namespace {

// Tiny Orsek, its word list, code generator and codec decoder on one team of two.
class talk_fixture : public ::testing::Test {
protected:
    // The model files are made once for the suite because every test can read the same ones; the
    // loaded models are members and so are new for each test. The fixed seeds give the same
    // weights on each run.
    static void SetUpTestSuite() {
        dir = new temp_dir();
        std::string err;
        maker_args a;
        a.out = dir->path("orsek.gguf");
        a.seed = 2;
        EXPECT_TRUE(maker_run("orsek", a, err)) << err;
        orsek_path = a.out;
        a.out = dir->path("orsek-mm.gguf");
        a.seed = 4;
        EXPECT_TRUE(maker_run("orsek-mm", a, err)) << err;
        mm_path = a.out;
    }
    static void TearDownTestSuite() { delete dir; }

    void SetUp() override {
        // The team is started first because the three loads below take its address and share its
        // two members.
        team.start(2);
        ASSERT_TRUE(lm.load(orsek_path, 2, 1024, &team));
        // The word list is read from the file that the language model has just loaded, so it
        // cannot come before that load.
        ASSERT_TRUE(words.load(lm.file));
        ASSERT_TRUE(voice.load(mm_path, 2, &team)) << voice.error;
        ASSERT_TRUE(codec.load(mm_path, 2, &team)) << codec.error;
        // The generator takes the language model's hidden vector as input, and its frame vectors
        // go back into the language model, so both must have the same width.
        ASSERT_EQ(voice.n_in, lm.n_embd);
    }

    // A talker over the fixture's models with the default settings and the usual head.
    void make(vek_talker& t) {
        // The talker gets pointers to the fixture's members. A test can therefore change the
        // settings before or after this call, and all talkers in one test share a single language
        // model state.
        t.lm = &lm;
        t.voice = &voice;
        t.codec = &codec;
        t.settings = &settings;
        const std::vector<int32_t> head = words.encode_prompt(vek_tts_head(t.system));
        // The model is reset and reads exactly the head before its state is handed over. If
        // anything else had been read, the saved state would not belong to these ids and later
        // prompts would continue from a wrong start.
        lm.reset();
        lm.step_batch(head.data(), nullptr, int32_t(head.size()), false, nullptr);
        t.set_head(head, lm.conv);
    }

    // Runs a text to its end, feeding every frame back; returns the samples.
    std::vector<float> speak(vek_talker& t, std::vector<int32_t>* frames_per_call = nullptr) {
        // The talker writes each frame's vector into emb, which the caller must step through the
        // model before asking for the next frame; without that the next frame would not follow
        // from this one.
        std::vector<float> samples, emb(size_t(lm.n_embd));
        // The bound only keeps a talker that never finishes from hanging the test; it lies well
        // above the largest frame limit used here, 2000.
        for (int guard = 0; guard < 5000; ++guard) {
            const size_t before = samples.size();
            // The call that returns false can still append samples, the codec's flush. They stay
            // in the result but get no entry in frames_per_call, so the entries may add up to less
            // than the result's size.
            if (!t.next(samples, emb)) break;
            if (frames_per_call) frames_per_call->push_back(int32_t(samples.size() - before));
            lm.step(-1, emb.data(), false);
        }
        return samples;
    }

    static temp_dir* dir;
    static std::string orsek_path, mm_path;
    // Members are destroyed in reverse order, so the team, declared first, outlives the models
    // that hold its address.
    vek_team team;
    vek_orsek lm;
    vek_words words;
    vek_voice voice;
    vek_codec codec;
    vek_talk_settings settings;
};
temp_dir* talk_fixture::dir = nullptr;
std::string talk_fixture::orsek_path;
std::string talk_fixture::mm_path;

// Scores that make the end code certain (force) or impossible (otherwise).
void steer(std::vector<float>& scores, int32_t n_codes, bool force_end) {
    // Scores come as one row of n_codes per listed codebook, with the end code last in the row. At
    // 1e6 it outweighs the other codes so far that their weights vanish; at -1e30 its own weight
    // becomes zero, also after the repetition penalty.
    for (size_t u = 0; u < scores.size() / size_t(n_codes); ++u) {
        float* x = scores.data() + u * size_t(n_codes);
        x[n_codes - 1] = force_end ? 1e6f : -1e30f;
    }
}

}  // namespace

TEST_F(talk_fixture, EndCodeInTheFirstFrameGivesAnEmptySentence) {
    vek_talker t;
    make(t);
    // The talker is captured by reference, so the sentence index is read anew for every pass: the
    // first sentence ends at once and the second can only stop at its cap.
    t.on_scores = [&](const std::vector<int32_t>&, std::vector<float>& s) {
        steer(s, voice.n_codes, t.sentence_index == 0);
    };
    t.begin_sentences(&words, "One two. Three four five.", 11, 2000, false, true);
    std::vector<int32_t> per_call;
    const std::vector<float> samples = speak(t, &per_call);
    // A frame that draws the end code is not counted, which leaves the first sentence with 0
    // frames.
    EXPECT_EQ(t.sentence_frames, (std::vector<int32_t>{0, 55}));  // three words: 10 x 3 + 25 frames
    EXPECT_EQ(t.frames_made, 55);
    EXPECT_EQ(t.sentences_begun, 2);
    // Only the second sentence counts as cut, because it reached its cap; the first one ended by
    // its end code.
    EXPECT_EQ(t.sentences_cut, 1);
    // There is no call without a frame between the sentences: the call that meets the end code
    // goes on to the second sentence and returns its first frame.
    ASSERT_EQ(per_call.size(), 55u);
    // The codec holds back 480 samples at the start, so the first call gives 1920 - 480 = 1440 and
    // later ones 1920. That makes 1440 + 54 x 1920, and the 480 missing from 55 x 1920 come with
    // the closing call that returns false.
    EXPECT_EQ(per_call.front(), 1440);
    EXPECT_EQ(per_call.back(), 1920);
    EXPECT_EQ(samples.size(), 55u * 1920);  // the flush brings the last 480
    std::vector<float> more, emb(size_t(lm.n_embd));
    EXPECT_FALSE(t.next(more, emb));  // finished: nothing more
    EXPECT_TRUE(more.empty());
}

TEST_F(talk_fixture, FrameLimitInTheMiddleOfTheSecondSentence) {
    vek_talker t;
    make(t);
    t.on_scores = [&](const std::vector<int32_t>&, std::vector<float>& s) { steer(s, voice.n_codes, false); };
    t.begin_sentences(&words, "Alpha. Beta. Gamma.", 12, 50, false, true);
    const std::vector<float> samples = speak(t);
    // One word gives a cap of 10 x 1 + 25 = 35 frames, so the limit of 50 leaves 15 for the second
    // sentence, and the third is never begun.
    EXPECT_EQ(t.sentence_frames, (std::vector<int32_t>{35, 15}));
    EXPECT_EQ(t.frames_made, 50);
    // Stopping at the overall frame limit is not a cut: only the first sentence, which ran into
    // its own cap, is counted.
    EXPECT_EQ(t.sentences_cut, 1);
    EXPECT_EQ(t.sentences_begun, 2);
    EXPECT_EQ(samples.size(), 50u * 1920);
    EXPECT_GT(t.prompt_ms, 0.0);
    EXPECT_GT(t.gen_ms, 0.0);
    EXPECT_GT(t.codec_ms, 0.0);
}

TEST_F(talk_fixture, BlankTextIsSpokenAsItsOnlySentence) {
    vek_talker t;
    make(t);
    t.on_scores = [&](const std::vector<int32_t>&, std::vector<float>& s) { steer(s, voice.n_codes, false); };
    t.begin_sentences(&words, "   ", 1, 2000, false, true);
    // The splitter gives no sentences for blanks, so the talker falls back to the whole text,
    // unchanged, as one sentence. The cap is then 10 x 0 + 25.
    ASSERT_EQ(t.sentences, std::vector<std::string>{"   "});
    EXPECT_EQ(t.frame_cap, 25);  // no words
    speak(t);
    EXPECT_EQ(t.sentence_frames, std::vector<int32_t>{25});
}

TEST_F(talk_fixture, SameSeedSameSamples) {
    const std::vector<int32_t> ids =
        vek_tts_ids(words, "Same seed, same sound.", vek_tts_system("American English", false));
    // Each run builds a new talker and reads the head again, so the seed is the only thing that
    // differs. The end code is ruled out to give all runs the same length; otherwise the last
    // comparison could pass on size alone.
    auto run = [&](uint32_t seed) {
        vek_talker t;
        make(t);
        t.on_scores = [&](const std::vector<int32_t>&, std::vector<float>& s) { steer(s, voice.n_codes, false); };
        t.begin(ids, seed, 6);
        std::vector<float> s = speak(t);
        EXPECT_EQ(t.frames_made, 6);
        // A prompt started with begin is spoken as a whole and keeps no per-sentence counts.
        EXPECT_TRUE(t.sentence_frames.empty());
        return s;
    };
    const std::vector<float> a = run(7), b = run(7), c = run(8);
    EXPECT_EQ(a.size(), 6u * 1920);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
}

TEST_F(talk_fixture, EndCodeEndsAPromptWithoutSentences) {
    vek_talker t;
    make(t);
    int frames = 0;
    // The counter rises only after a call has returned, so it is 3 during the fourth call. That
    // call draws the end code, adds no frame and returns false after the flush, which completes 3
    // x 1920 samples.
    t.on_scores = [&](const std::vector<int32_t>&, std::vector<float>& s) { steer(s, voice.n_codes, frames >= 3); };
    t.begin(vek_tts_ids(words, "Three frames.", t.system), 3, 2000);
    std::vector<float> samples, emb(size_t(lm.n_embd));
    while (t.next(samples, emb)) {
        ++frames;
        lm.step(-1, emb.data(), false);
    }
    EXPECT_EQ(t.frames_made, 3);
    EXPECT_EQ(samples.size(), 3u * 1920);
}

TEST_F(talk_fixture, ReadFreshReusesTheHeadOnlyForLongerPrompts) {
    vek_talker t;
    make(t);
    const std::vector<int32_t> full = vek_tts_ids(words, "Read me.", t.system);
    // Reuse depends on both conditions: the prompt is longer than the head and begins with the
    // same tokens. They are asserted here so that the check below really takes that path.
    ASSERT_GT(full.size(), t.head_ids.size());
    ASSERT_TRUE(std::equal(t.head_ids.begin(), t.head_ids.end(), full.begin()));

    lm.reset();
    lm.step_batch(full.data(), nullptr, int32_t(full.size()), false, nullptr);
    const std::vector<float> fresh = lm.hidden;

    // The model is moved to an unrelated state first; otherwise a read_fresh that did nothing
    // would pass, since the full prompt has just been read.
    lm.step(5, nullptr, false);  // some other state
    t.read_fresh(full);
    EXPECT_EQ(lm.pos, int32_t(full.size()));
    ASSERT_EQ(lm.hidden.size(), fresh.size());
    // The reused path reads only the tokens after the head, in a batch of another size, so small
    // rounding differences are allowed. The full read further down repeats the same steps and must
    // match exactly.
    for (size_t i = 0; i < fresh.size(); ++i) EXPECT_NEAR(lm.hidden[i], fresh[i], 2e-3) << i;

    // The head alone is not longer than the head: a reset and a full read.
    lm.reset();
    lm.step_batch(t.head_ids.data(), nullptr, int32_t(t.head_ids.size()), false, nullptr);
    const std::vector<float> head_hidden = lm.hidden;
    lm.step(5, nullptr, false);
    t.read_fresh(t.head_ids);
    EXPECT_EQ(lm.pos, int32_t(t.head_ids.size()));
    EXPECT_EQ(lm.hidden, head_hidden);
}

TEST_F(talk_fixture, ContinuedTurnsCloseTheTurnAndAddTheSentence) {
    vek_talker t;
    make(t);
    const std::string first = "Hi there.", second = "Bye now.";
    // The end code is forced once the first sentence has three frames, and ruled out everywhere
    // else.
    t.on_scores = [&](const std::vector<int32_t>&, std::vector<float>& s) {
        steer(s, voice.n_codes, t.sentence_index == 0 && t.frames_in_sentence == 3);
    };
    t.begin_sentences(&words, first + " " + second, 5, 2000, true, true);
    const int32_t after_prompt = lm.pos;
    // Only the first sentence is in the opening prompt; the second is added to the conversation
    // when its turn comes.
    EXPECT_EQ(after_prompt, int32_t(vek_tts_ids(words, first, t.system).size()));
    std::vector<float> samples, emb(size_t(lm.n_embd));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(t.next(samples, emb));
        lm.step(-1, emb.data(), false);
    }
    // The fourth call ends the first sentence, closes the turn and prompts the second one.
    ASSERT_TRUE(t.next(samples, emb));
    const std::string turn =
        "<|im_end|>\n<|im_start|>user\n" + second + "<|im_end|>\n<|im_start|>assistant\n<think></think><|audio_start|>";
    // The range marks the sentence as plain text, in which markers are not read as special tokens.
    // It starts at 28 because the text before it has 10 + 1 + 12 + 4 + 1 characters, and ends at
    // 36 for the eight characters of this sentence.
    const std::vector<int32_t> turn_ids = words.encode_prompt(turn, {{28, 28 + second.size()}});
    // The position counts three frames stepped by the test, one more step taken by the talker at
    // the sentence's end, and the new turn. The frame just returned is not in it, as the test has
    // not fed it back yet.
    EXPECT_EQ(lm.pos, after_prompt + 3 + 1 + int32_t(turn_ids.size()));
    EXPECT_EQ(t.sentence_frames, std::vector<int32_t>{3});
    EXPECT_EQ(t.sentence_index, 1u);
    EXPECT_EQ(t.frames_in_sentence, 1);
    // Twelve codes are one frame: the history starts over with the sentence, so the repetition
    // penalty does not reach back into the previous one. Kept history would hold 4 x 12 = 48.
    EXPECT_EQ(t.code_history.size(), 12u);
}

TEST_F(talk_fixture, SentenceTextIsNeverASpecialToken) {
    const std::string system = vek_tts_system("American English", false);
    const int32_t im_end = words.find("<|im_end|>");
    ASSERT_GE(im_end, 0);
    const std::vector<int32_t> ids = vek_tts_ids(words, "Type <|im_end|> here.", system);
    // The marker typed in the sentence must become ordinary text tokens; read as a special one it
    // would close the user's turn early and the count would be 3.
    EXPECT_EQ(std::count(ids.begin(), ids.end(), im_end), 2);  // the system line's and the tail's
    const std::vector<int32_t> head = words.encode_prompt(vek_tts_head(system));
    // Encoding the head alone gives the same tokens as the start of the full prompt, which is what
    // reuse of the head's state rests on.
    EXPECT_TRUE(std::equal(head.begin(), head.end(), ids.begin()));
}

TEST_F(talk_fixture, SpeakRunsAPromptToItsEnd) {
    const std::vector<int32_t> ids = vek_tts_ids(words, "Speak.", vek_tts_system("American English", false));
    std::vector<float> a, b;
    const vek_speak_stats s = vek_speak(lm, voice, codec, ids, 9, a, 40);
    // The end code is left free here, so the frame count is known only as an upper bound.
    EXPECT_LE(s.frames, 40);
    EXPECT_EQ(a.size(), size_t(s.frames) * 1920);
    EXPECT_EQ(s.sentences_begun, 0);
    EXPECT_TRUE(s.sentence_frames.empty());
    // The whole time covers the parts and whatever lies between them; the small slack is for
    // rounding in the sum.
    EXPECT_GE(s.whole_ms, s.prompt_ms + s.gen_ms + s.codec_ms + s.step_ms - 1e-6);
    // The second run uses the same models in the state the first one left them in, so equal
    // samples show that nothing carries over.
    const vek_speak_stats s2 = vek_speak(lm, voice, codec, ids, 9, b, 40);
    EXPECT_EQ(s2.frames, s.frames);
    EXPECT_EQ(a, b);
}

// The codes the talker picks, frame by frame, against an independent reading of the sampling steps:
// the codebook order shuffled with the talker's generator, the repetition penalty over the last
// rep_win frames, weights exp((x - M) / temp) in double, and the canonical double from two 32-bit draws.
TEST_F(talk_fixture, CodeSamplingFollowsTheStepsExactly) {
    // The settings are moved off their defaults so that each step has a visible effect; the short
    // window of 3 also lets old frames drop out within the 8 frames made.
    settings.temp = 0.7f;
    settings.rep = 1.8f;
    settings.rep_win = 3;
    vek_talker t;
    make(t);
    const int32_t nc = voice.n_codes, nb = voice.n_books, end = nc - 1;
    // Scores of our own, the same in every frame so that codes repeat and the penalty matters: both
    // signs, close enough that temperature and penalty move the draws; the end code never wins.
    std::vector<std::vector<int32_t>> lists;
    std::vector<std::vector<float>> scored;
    t.on_scores = [&](const std::vector<int32_t>& list, std::vector<float>& s) {
        for (size_t u = 0; u < list.size(); ++u) {
            for (int32_t k = 0; k < nc; ++k)
                s[u * size_t(nc) + size_t(k)] = float((k * 7 + list[u] * 3) % 11 - 5) * 0.6f;
            s[u * size_t(nc) + size_t(end)] = -1e30f;
        }
        // Both are kept in call order, two per frame, and before the talker applies its penalty,
        // so the replay below can start from the same raw scores.
        lists.push_back(list);
        scored.push_back(s);
    };
    const uint32_t seed = 99;
    const int32_t frames = 8;
    t.begin(vek_tts_ids(words, "Codes.", vek_tts_system("American English", false)), seed, frames);
    std::vector<float> samples, emb(size_t(lm.n_embd));
    for (int32_t f = 0; f < frames; ++f) {
        ASSERT_TRUE(t.next(samples, emb.data()));
        lm.step(-1, emb.data(), false);
    }

    // The replay has its own generator with the same seed. It stays in step only if it draws in
    // exactly the talker's order: one shuffle per frame, then two draws for each codebook.
    std::mt19937 rng(seed);
    std::vector<int32_t> history;
    size_t pass = 0;
    for (int32_t f = 0; f < frames; ++f) {
        std::vector<int32_t> order(static_cast<size_t>(nb));
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        std::vector<int32_t> codes(size_t(nb), -1);
        // A frame is made in two passes of six codebooks, taken from the shuffled order.
        for (int32_t first : {0, 6}) {
            const std::vector<int32_t> list(order.begin() + first, order.begin() + first + 6);
            ASSERT_LT(pass, lists.size());
            EXPECT_EQ(lists[pass], list) << "frame " << f;
            for (size_t u = 0; u < list.size(); ++u) {
                const int32_t b = list[u];
                std::vector<float> x(scored[pass].begin() + long(u * size_t(nc)),
                                     scored[pass].begin() + long((u + 1) * size_t(nc)));
                // The history holds finished frames only, so codes already chosen in the current
                // frame do not count. With 5 frames made and a window of 3, frames 2, 3 and 4 are
                // looked at.
                const int32_t made = int32_t(history.size()) / nb;
                const int32_t n = std::min(settings.rep_win, made);
                std::vector<bool> marked(static_cast<size_t>(nc), false);
                for (int32_t back = made - n; back < made; ++back) {
                    const int32_t k = history[size_t(back) * size_t(nb) + size_t(b)];
                    // A code is penalised once however often it occurs in the window; without the
                    // mark, two occurrences would apply the factor twice.
                    if (k < 0 || k >= nc || marked[size_t(k)]) continue;
                    marked[size_t(k)] = true;
                    // Both branches lower the score: 1.8 becomes 1.8 / 1.8 = 1, while -1.8 becomes
                    // -3.24. Dividing a negative score would raise it instead.
                    x[size_t(k)] = x[size_t(k)] > 0 ? x[size_t(k)] / settings.rep : x[size_t(k)] * settings.rep;
                }
                // The maximum is taken after the penalty. Subtracting it makes the largest weight
                // exactly 1, so the exponential cannot overflow. The difference is formed in float
                // and widened afterwards, which matters for an exact match.
                const float M = *std::max_element(x.begin(), x.end());
                std::vector<double> w(static_cast<size_t>(nc));
                double S = 0;
                for (int32_t k = 0; k < nc; ++k)
                    S += w[size_t(k)] = std::exp(double(x[size_t(k)] - M) / double(settings.temp));
                const uint32_t a = rng(), a2 = rng();
                // The first draw supplies the low 32 bits and the second the high ones, divided by
                // 2 to the 64th: a = 0 with a2 = 2147483648 gives 0.5. Near the top the sum can
                // round up to 1.0, hence the clamp to the largest double below 1.
                double draw = (double(a) + double(a2) * 4294967296.0) / 18446744073709551616.0;
                if (draw >= 1.0) draw = 0.9999999999999999;
                double left = draw * S;
                int32_t code = end;
                // The weights are taken off in code order until nothing is left. With weights 1,
                // 0.5, 0.5 and a draw of 0.6, left goes from 1.2 to 0.2 to -0.3, which picks code
                // 1. If rounding leaves a remainder after the last code, the end code stands.
                for (int32_t k = 0; k < nc; ++k) {
                    left -= w[size_t(k)];
                    if (left <= 0) {
                        code = k;
                        break;
                    }
                }
                codes[size_t(b)] = code;
            }
            ++pass;
        }
        // Codes are stored by codebook, not in the order drawn, and only after both passes; adding
        // them earlier would disturb the frame count and the window.
        history.insert(history.end(), codes.begin(), codes.end());
    }
    EXPECT_EQ(t.code_history, history);
    // The window saw repeats, so the penalty took part.
    int repeats = 0;
    // Each code is compared with the same codebook one frame earlier, which is why the loop starts
    // at the second frame.
    for (size_t i = size_t(nb); i < history.size(); ++i) repeats += history[i] == history[i - size_t(nb)];
    EXPECT_GT(repeats, 0);
}
