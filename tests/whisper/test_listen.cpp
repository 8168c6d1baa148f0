// Whisper hearing above the network: the pick step on hand-made scores, the window loop through a
// scripted decoder (short sound, token limits, prompts, forced ids, timestamps and seeks, the silence
// test), the hearing front on the maker's tiny whisper.bin with a stub speech detector and on a fake
// library engine (sizes and fallbacks), the text rules with every example of their statement, and the
// laughter marks on hand-made kept layers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "maker/maker.h"
#include "runtime/kit.h"
#include "runtime/team.h"
#include "support/made_models.h"
#include "support/temp_dir.h"
#include "whisper/laugh.h"
#include "whisper/listen.h"
#include "whisper/whisper_own.h"

namespace {

constexpr float inf = std::numeric_limits<float>::infinity();

morvel_test::temp_dir& dir() {
    static morvel_test::temp_dir d{"listen"};
    return d;
}

const std::string& tiny() {
    static const std::string p = write_model("whisper", dir(), "tiny.bin", {}, 4);
    return p;
}

// A recogniser without weights: the token scheme of a many-language model.
void scheme(vek_whisper& w) {
    w.n_vocab = 51865;
    w.n_audio_ctx = 1500;
    w.n_text_ctx = 448;
    w.token_translate = 51865 - 1507;
    w.token_transcribe = 51865 - 1506;
    w.token_solm = 51865 - 1505;
    w.token_prev = 51865 - 1504;
    w.token_nosp = 51865 - 1503;
    w.token_not = 51865 - 1502;
    w.token_beg = 51865 - 1501;
    w.token_space = 32;
}

using pieces = std::vector<vek_whisper::piece>;
pieces ids(std::initializer_list<int32_t> list) {
    pieces p;
    for (int32_t id : list) p.push_back({id, 1.0f, 0.0f});
    return p;
}

TEST(WhisperSearch, PickStep) {
    vek_whisper w;
    scheme(w);
    const int32_t B = w.token_beg;
    // Scores: every token low, some raised by the case.
    auto row = [&](std::map<int32_t, float> high) {
        std::vector<float> L(size_t(w.n_vocab), -10.0f);
        for (auto [id, v] : high) L[size_t(id)] = v;
        return L;
    };
    struct Case {
        const char* name;
        std::map<int32_t, float> scores;
        pieces window;
        bool has_ts;
        int32_t seek_delta;
        bool forced;
        int32_t want;
    };
    const Case cases[] = {
        {"first: no end and no space", {{w.token_eot, 9}, {32, 8}, {400, 5}}, {}, false, 3000, false, 400},
        {"first with forced ids: the end may come", {{w.token_eot, 9}, {400, 5}}, {}, false, 3000, true, w.token_eot},
        {"specials never",
         {{w.token_not, 9}, {w.token_sot + 6, 9}, {w.token_prev, 9}, {400, 1}},
         ids({400}),
         false,
         3000,
         false,
         400},
        {"first timestamp at most 1 s", {{B + 51, 20}, {B + 50, 3}}, {}, false, 3000, false, B + 50},
        {"a timestamp wins over text by its mass",
         {{B + 10, 2}, {B + 11, 2}, {B + 12, 2}, {400, 2.5f}},
         {},
         false,
         3000,
         false,
         B + 11 - 1},
        {"after text and a timestamp: a timestamp or the end",
         {{400, 9}, {B + 30, 1}},
         ids({400, B + 20}),
         true,
         40,
         false,
         B + 30},
        {"after two timestamps: text", {{B + 40, 9}, {401, 1}}, ids({B, 400, B + 20, B + 20}), true, 40, false, 401},
        {"no timestamp below the last",
         {{B + 10, 9}, {B + 30, 8}, {400, -50}},
         ids({B + 25, 400}),
         true,
         50,
         false,
         B + 30},
        {"forced: no timestamps at all", {{B + 1, 9}, {400, 1}}, ids({400}), false, 3000, true, 400},
        {"a tie goes to the lowest id", {{401, 5}, {400, 5}}, ids({400}), false, 3000, false, 400},
    };
    for (const Case& c : cases) {
        std::vector<float> L = row(c.scores);
        const vek_whisper::piece p = w.pick(L, c.window, c.has_ts, c.seek_delta, c.forced, nullptr);
        EXPECT_EQ(p.id, c.want) << c.name;
        EXPECT_GT(p.p, 0.0f) << c.name;
        EXPECT_NEAR(p.p, std::exp(p.logp), 1e-6) << c.name;
    }
    // The timestamp mass: three equal timestamps together beat one text token a little likelier than
    // each of them (the pick is then the likeliest timestamp, the lowest on a tie).
    std::vector<float> L = row({{B + 10, 2}, {B + 11, 2}, {B + 12, 2}, {400, 2.5f}});
    EXPECT_EQ(w.pick(L, {}, false, 3000, false, nullptr).id, B + 10);
    // The filter sees the window and can bar.
    L = row({{400, 9}, {401, 8}});
    int seen = -1;
    const vek_whisper::piece p = w.pick(L, ids({7, 8}), false, 3000, false, [&](const pieces& pc, float* logits) {
        seen = int(pc.size());
        logits[400] = -inf;
    });
    EXPECT_EQ(seen, 2);
    EXPECT_EQ(p.id, 401);
}

// The pick's log-probabilities and choice on random rows against a plain double log-softmax with the
// timestamp-mass rule, for word counts that leave 0, 1 and 7 values in the last group of eight, with
// barred scores scattered and at the very end.
TEST(WhisperSearch, PickAgainstAPlainLogSoftmax) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-12.0f, 6.0f);
    std::bernoulli_distribution barred(0.05);
    for (int32_t n : {51864, 51865, 51871}) {
        vek_whisper w;
        scheme(w);
        w.n_vocab = n;
        w.token_translate = n - 1507, w.token_transcribe = n - 1506, w.token_solm = n - 1505;
        w.token_prev = n - 1504, w.token_nosp = n - 1503, w.token_not = n - 1502, w.token_beg = n - 1501;
        const int32_t B = w.token_beg;
        // 0: text wins; 1: the timestamps' mass wins; 2: one finite score left besides the last group's.
        for (int kind = 0; kind < 3; ++kind) {
            std::vector<float> L(static_cast<size_t>(n));
            for (float& v : L) v = barred(rng) ? -inf : u(rng);
            for (int32_t i = B; i < n; ++i) L[size_t(i)] += kind == 1 ? 8.0f : -10.0f;
            if (kind == 2) std::fill(L.begin(), L.end() - 1, -inf), L[1234] = 0.5f;
            for (int32_t i = n - 3; i < n; ++i) L[size_t(i)] = -inf;         // the tail of the last group barred
            L[size_t(n - 4)] = kind == 2 ? -inf : kind == 1 ? 20.0f : 1.0f;  // kind 1: the largest, in the tail
            // The plain reference: the window holds one text piece, so only the special tokens are barred.
            std::vector<double> lp(L.begin(), L.end());
            for (int32_t t : {w.token_not, w.token_sot, w.token_nosp, w.token_solm, w.token_translate,
                              w.token_transcribe, w.token_prev})
                lp[size_t(t)] = -INFINITY;
            for (int32_t t = w.token_sot + 1; t <= w.token_sot + 100; ++t) lp[size_t(t)] = -INFINITY;
            double m = -INFINITY, sum = 0;
            for (double v : lp) m = std::max(m, v);
            for (double v : lp)
                if (std::isfinite(v)) sum += std::exp(v - m);
            for (double& v : lp)
                if (std::isfinite(v)) v -= m + std::log(sum);
            const double M = *std::max_element(lp.begin() + B, lp.end());
            if (std::isfinite(M)) {
                double ts = 0;
                for (int32_t i = B; i < n; ++i)
                    if (std::isfinite(lp[size_t(i)])) ts += std::exp(lp[size_t(i)] - M);
                if (std::log(ts) + M > *std::max_element(lp.begin(), lp.begin() + B))
                    std::fill(lp.begin(), lp.begin() + B, -INFINITY);
            }
            const int32_t want = int32_t(std::max_element(lp.begin(), lp.end()) - lp.begin());
            const vek_whisper::piece p = w.pick(L, ids({400}), false, 3000, false, nullptr);
            const std::string what = "n " + std::to_string(n) + " kind " + std::to_string(kind);
            EXPECT_EQ(p.id, want) << what;
            EXPECT_EQ(p.id >= B, kind == 1) << what;
            EXPECT_TRUE(kind != 1 || p.id == n - 4) << what;
            EXPECT_NEAR(p.logp, lp[size_t(want)], 2e-5) << what;
            EXPECT_NEAR(p.p, std::exp(lp[size_t(want)]), 2e-6) << what;
            double off = 0;
            for (int32_t i = 0; i < n; ++i) {
                const double got = w.pick_row[size_t(i)], ref = lp[size_t(i)];
                if (std::isfinite(ref) != std::isfinite(got))
                    off = INFINITY;
                else if (std::isfinite(ref))
                    off = std::max(off, std::fabs(got - ref));
            }
            EXPECT_LT(off, 2e-5) << what;
        }
    }
}

// A scripted decoder: after each pass the next token is the one the script names.
struct Script {
    std::vector<std::vector<int32_t>> fed;  // each pass's tokens
    std::vector<int32_t> say;               // the tokens to emit, in order
    size_t at = 0;
    float nosp = -10.0f;  // the no-speech token's score after the start token
    bool flat = false;    // once `say` is used up: no token raised (else the end token)
    std::vector<int32_t> encodes;
    void attach(vek_whisper& w) {
        w.scripted_decode = [this, &w](const int32_t* t, int32_t T, std::vector<float>& logits) {
            fed.emplace_back(t, t + T);
            std::fill(logits.begin(), logits.end(), -10.0f);
            logits[size_t(w.token_nosp)] = nosp;
            if (t[T - 1] == w.token_sot && T >= 1) return;  // the no-speech pass
            if (at < say.size())
                logits[size_t(say[at++])] = 10.0f;
            else if (!flat)
                logits[size_t(w.token_eot)] = 10.0f;
        };
        w.scripted_encode = [this](int32_t offset) {
            encodes.push_back(offset);
            return true;
        };
    }
};

TEST(WhisperSearch, WindowLoop) {
    vek_whisper w;
    scheme(w);
    const int32_t B = w.token_beg, en = w.lang_mark("en"), ko = w.lang_mark("ko");
    EXPECT_EQ(en, w.token_sot + 1);
    EXPECT_EQ(ko, w.token_sot + 6);
    EXPECT_EQ(w.lang_mark("yue"), w.token_sot + 100);
    EXPECT_EQ(w.lang_mark("xx"), -1);
    pieces out;
    // 10 frames: nothing; 11 frames: decoded.
    {
        Script s;
        s.attach(w);
        w.mel_len_org = 10;
        EXPECT_TRUE(w.write(en, 0, nullptr, out, 1.0f, {}, {}));
        EXPECT_TRUE(out.empty());
        EXPECT_TRUE(s.fed.empty());
        w.mel_len_org = 11;
        s.say = {400, 401};
        EXPECT_TRUE(w.write(en, 0, nullptr, out, 1.0f, {}, {}));
        ASSERT_EQ(out.size(), 3u);  // the end token counts as a piece of an ended window
        EXPECT_EQ(out[2].id, w.token_eot);
        EXPECT_EQ(s.fed[0], (std::vector<int32_t>{w.token_sot, en, w.token_transcribe}));
        EXPECT_EQ(w.no_speech_p, 0.0f);  // threshold 1: not computed
        EXPECT_EQ(s.encodes, std::vector<int32_t>{0});
    }
    // A token limit of 22 lets a window hold 23 pieces.
    {
        Script s;
        s.attach(w);
        w.mel_len_org = 300;
        w.encoded_at = 0;
        for (int i = 0; i < 40; ++i) s.say.push_back(300 + i);
        w.write(en, 22, nullptr, out, 1.0f, {}, {});
        EXPECT_EQ(out.size(), 23u);
        EXPECT_TRUE(s.encodes.empty());  // the window at frame 0 was encoded already
    }
    // A prompt of 300 ids: only the last 223, after the previous-text token.
    {
        Script s;
        s.attach(w);
        std::vector<int32_t> prompt;
        for (int i = 0; i < 300; ++i) prompt.push_back(1000 + i);
        s.say = {400};
        w.write(ko, 0, nullptr, out, 1.0f, prompt, {});
        ASSERT_EQ(s.fed[0].size(), 1u + 223u + 3u);
        EXPECT_EQ(s.fed[0][0], w.token_prev);
        EXPECT_EQ(s.fed[0][1], 1000 + 77);
        EXPECT_EQ(s.fed[0][224], w.token_sot);
        EXPECT_EQ(s.fed[0][225], ko);
    }
    // Forced ids: no timestamps, the first pick may end it; the no-speech probability in two passes.
    {
        Script s;
        s.attach(w);
        s.nosp = 10.0f;
        w.write(ko, 0, nullptr, out, 0.6f, {}, {77, 78});
        EXPECT_EQ(s.fed[0], std::vector<int32_t>{w.token_sot});
        EXPECT_EQ(s.fed[1], (std::vector<int32_t>{ko, w.token_transcribe, w.token_not, 77, 78}));
        EXPECT_GT(w.no_speech_p, 0.9f);
        ASSERT_EQ(out.size(), 1u);  // sure of its end: kept whatever the no-speech probability
        EXPECT_EQ(out[0].id, w.token_eot);
        // Unsure text (mean log-probability under -1) in a window likely without speech: dropped.
        s.flat = true;
        s.at = 0;
        w.write(ko, 5, nullptr, out, 0.6f, {}, {77, 78});
        EXPECT_TRUE(out.empty());
        s.nosp = -10.0f;
        w.write(ko, 5, nullptr, out, 0.6f, {}, {77, 78});
        EXPECT_EQ(out.size(), 6u);
        for (const auto& p : out) EXPECT_LT(p.id, B);  // never a timestamp
    }
    // Timestamps: a window of 3000 + frames whose text ends at a timestamp pair seeks to that timestamp;
    // the second window (under 5 s of sound left) has no earlier text.
    {
        Script s;
        s.attach(w);
        w.mel_len_org = 3400;
        w.encoded_at = 0;
        s.say = {B, 400, 401,     B + 1000,   B + 1000, 402, B + 1200, w.token_eot,  // window 1: 0 .. 24 s
                 B, 500, B + 100, w.token_eot};                                      // window 2 from 2400 frames
        w.write(en, 0, nullptr, out, 1.0f, {}, {});
        // The first window ended (its pieces count as one whole window): the next starts at 3000, with
        // under 5 s of sound left and so without the first window's text.
        EXPECT_EQ(s.encodes, std::vector<int32_t>{3000});
        ASSERT_GE(s.fed.size(), 9u);
        EXPECT_EQ(s.fed[8], (std::vector<int32_t>{w.token_sot, en, w.token_transcribe}));
        ASSERT_EQ(out.size(), 12u);
        const std::vector<int32_t> want = {B,        400,         401, B + 1000, B + 1000, 402,
                                           B + 1200, w.token_eot, B,   500,      B + 100,  w.token_eot};
        for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(out[i].id, want[i]) << i;
    }
}

// ---- the hearing front ----

vek_team& team() {
    static vek_team t;
    static bool started = false;
    if (!started) {
        t.start(2);
        t.set_active(2);
        started = true;
    }
    return t;
}

std::vector<float> tone(int n) {
    std::vector<float> s(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) s[size_t(i)] = 0.2f * float(std::sin(i * 0.05) + 0.3 * std::sin(i * 0.7));
    return s;
}

TEST(WhisperFront, SizesAndTheSpeechCheck) {
    EXPECT_EQ(vek_listen::audio_context(1.0, 2.0), 160);
    EXPECT_EQ(vek_listen::token_limit(1.0), 22);
    EXPECT_EQ(vek_listen::audio_context(28.0, 2.0), 1500);
    EXPECT_EQ(vek_listen::token_limit(28.0), 346);
    EXPECT_EQ(vek_listen::audio_context(27.0, 1.0), 1408);

    {
        // Without a lent team the ear starts its own, and all of the threads asked for work (6, not 4).
        vek_listen own;
        own.in_house = true;
        ASSERT_TRUE(own.load(tiny(), 6)) << own.error;
        ASSERT_TRUE(own.own_team);
        EXPECT_EQ(own.own_team->members(), 6);
        EXPECT_EQ(own.own_team->active(), 6);
    }
    vek_listen ear;
    ear.in_house = true;
    ear.team = &team();
    ASSERT_TRUE(ear.load(tiny(), 2)) << ear.error;
    EXPECT_EQ(ear.text_tokens, 50257);
    EXPECT_EQ(ear.token_texts.size(), 50257u);
    EXPECT_TRUE(ear.english_ok[size_t('a')] && ear.korean_ok[size_t('a')]);
    EXPECT_FALSE(ear.english_ok[0xEC]);
    EXPECT_TRUE(ear.korean_ok[0xEC]);
    int windows = 0;
    ear.vad_stub = [&](const float*) { return ++windows % 2 ? 0.9f : 0.1f; };
    const std::vector<float> s = tone(16000);
    // 511 samples: not heard, nothing checked.
    vek_heard h = ear.hear_as(s.data(), 511, "en", "", 2.0);
    EXPECT_EQ(h.speech_s, 0.0);
    EXPECT_TRUE(h.text.empty());
    EXPECT_EQ(windows, 0);
    // 512 samples: one window, with speech, but 0.032 s is under 0.15 s.
    h = ear.hear_as(s.data(), 512, "en", "", 2.0);
    EXPECT_EQ(windows, 1);
    EXPECT_NEAR(h.speech_s, 0.032, 1e-9);
    EXPECT_TRUE(h.english.empty());
    // 1 s: 31 whole windows, 16 with speech: heard (in English: only the English fields).
    windows = 0;
    h = ear.hear_as(s.data(), 16000, "en", "hello there", 2.0);
    EXPECT_EQ(windows, 31);
    EXPECT_NEAR(h.speech_s, 16 * 512 / 16000.0, 1e-9);
    EXPECT_EQ(h.english_p, 1.0f);
    EXPECT_EQ(h.korean_p, 0.0f);
    EXPECT_TRUE(h.korean.empty());
    EXPECT_EQ(ear.whisper->audio_rows, 160);
    EXPECT_NE(h.english_score, 0.0f);
    if (!h.text.empty()) {
        EXPECT_EQ(h.lang, "en");
    }
    // Korean fills only the Korean fields, and its letters stay Korean or Latin.
    h = ear.hear_as(s.data(), 16000, "ko", "", 2.0);
    EXPECT_EQ(h.korean_p, 1.0f);
    EXPECT_TRUE(h.english.empty());
    EXPECT_TRUE(letters_ok("", vek_whole_utf8(h.korean), true)) << h.korean;
    // Without a speech check the engine's own silence rule runs (threshold 0.6) and nothing is checked.
    ear.speech_check = false;
    windows = 0;
    h = ear.hear_as(s.data(), 8000, "en", "", 2.0);
    EXPECT_EQ(windows, 0);
    EXPECT_EQ(h.speech_s, -1.0);
}

TEST(WhisperFront, HearingWithTheSoundBefore) {
    vek_listen ear;
    ear.in_house = true;
    ear.team = &team();
    ear.speech_check = false;
    ASSERT_TRUE(ear.load(tiny(), 2)) << ear.error;
    const std::vector<float> s = tone(32000);
    const std::vector<int32_t> earlier = {400, 401, 402, 403, 404, 405};
    // The cases that hear only the new part (the recogniser then holds only that sound).
    struct Case {
        const char* name;
        int32_t n, start;
        size_t earlier;
        int32_t heard;
    };
    std::vector<int32_t> many(201, 400);
    const Case alone[] = {{"start 0", 32000, 0, 6, 32000},
                          {"start at the end", 32000, 32000, 6, 0},
                          {"too many earlier ids", 32000, 8000, 201, 24000},
                          {"no earlier ids", 32000, 8000, 0, 24000}};
    for (const Case& c : alone) {
        std::vector<int32_t> e =
            c.earlier == 201 ? many
                             : std::vector<int32_t>(earlier.begin(), earlier.begin() + std::ptrdiff_t(c.earlier));
        const vek_heard h = ear.hear_on(s.data(), c.n, c.start, e, "ko", 2.0);
        EXPECT_FALSE(h.heard_twice) << c.name;
        if (c.heard > 0) {
            EXPECT_EQ(ear.whisper->n_samples, c.heard) << c.name;
        }
    }
    // Together: the whole sound is taken in, the earlier ids fed as fixed text.
    Script script;
    script.attach(*ear.whisper);
    // An output that repeats 5 earlier ids in a row: heard again alone.
    script.say = {400, 401, 402, 403, 404, 900};
    vek_heard h = ear.hear_on(s.data(), 32000, 16000, earlier, "ko", 2.0);
    EXPECT_TRUE(h.heard_twice);
    ASSERT_GE(script.fed.size(), 2u);  // without a speech check: the start token alone, for the no-speech rule
    EXPECT_EQ(script.fed[0], std::vector<int32_t>{ear.whisper->token_sot});
    EXPECT_EQ(script.fed[1], (std::vector<int32_t>{ear.whisper->lang_mark("ko"), ear.whisper->token_transcribe,
                                                   ear.whisper->token_not, 400, 401, 402, 403, 404, 405}));
    // Four: kept.
    script.at = 0;
    script.fed.clear();
    script.say = {400, 401, 402, 403, 900, 901};
    h = ear.hear_on(s.data(), 32000, 16000, earlier, "ko", 2.0);
    EXPECT_FALSE(h.heard_twice);
    EXPECT_EQ(h.ids, (std::vector<int32_t>{400, 401, 402, 403, 900, 901}));
    EXPECT_EQ(h.text, ear.token_texts[400] + ear.token_texts[401] + ear.token_texts[402] + ear.token_texts[403] +
                          ear.token_texts[900] + ear.token_texts[901]);
    // A transcript the rules change keeps its text but empties the ids; a bracketed note is nothing.
    script.at = 0;
    script.say = {ear.whisper->tokenize(" the")[0], ear.whisper->tokenize(",")[0]};
    h = ear.hear_as(s.data(), 16000, "en", "", 2.0);
    EXPECT_EQ(h.text, " the");
    EXPECT_TRUE(h.ids.empty());
    script.at = 0;
    script.say = ear.whisper->tokenize("(music)");
    h = ear.hear_as(s.data(), 16000, "en", "", 2.0);
    EXPECT_TRUE(h.text.empty());
    EXPECT_EQ(h.english, "(music)");
    EXPECT_TRUE(h.ids.empty());
}

// A library engine of the test's own.
struct FakeLib : vek_whisper_lib {
    static inline std::vector<std::string>* log = nullptr;
    static inline full_params last;
    static inline int fail_full = 0, fail_state = 0;
    static inline bool english_only = false, no_context = false;
    bool init_context(const std::string&, const context_params& p) override {
        log->push_back(std::string("context gpu=") + (p.use_gpu ? "1" : "0"));
        return !no_context;
    }
    void free_context() override { log->push_back("free context"); }
    bool is_multilingual() override { return !english_only; }
    bool init_state() override {
        log->push_back("state");
        return fail_state-- <= 0;
    }
    void free_state() override {}
    int32_t full(const full_params& p, const float*, int32_t) override {
        last = p;
        log->push_back("full");
        if (p.logits_filter) {
            std::vector<float> logits(3, 0.0f);
            const vek_whisper_token_data t{0, 1.0f, 0.0f};
            p.logits_filter(nullptr, nullptr, &t, 1, logits.data(), p.logits_filter_user);
            log->push_back(logits[1] == -std::numeric_limits<float>::infinity() ? "barred" : "allowed");
        }
        return fail_full-- > 0 ? 1 : 0;
    }
    std::vector<std::string> segment_texts() override { return {" hello", " there"}; }
    std::vector<vek_whisper_token_data> tokens() override {
        return {{0, 0.5f, -0.5f}, {1, 0.5f, -1.5f}, {3, 1.0f, -7.0f}};
    }
    int32_t token_eot() override { return 3; }
    std::string token_to_str(int32_t id) override { return id == 1 ? "\xEC\x95\x88" : id == 0 ? "a" : "b"; }
    bool lang_scores(int32_t, float& e, float& k) override {
        e = 1.0f, k = 0.0f;
        return true;
    }
    const float* kept_layer(int32_t, int32_t*, int32_t*) override { return nullptr; }
};

TEST(WhisperFront, LibraryBranch) {
    // This build's library: refused with the reason.
    {
        vek_listen ear;
        EXPECT_FALSE(ear.load("whisper.bin", 2));
        EXPECT_EQ(ear.error, "can't load whisper.bin: the whisper.cpp library is not part of this build");
    }
    std::vector<std::string> log;
    FakeLib::log = &log;
    vek_whisper_lib_maker = [] { return std::make_unique<FakeLib>(); };
    struct Case {
        const char* name;
        bool gpu, english_only, no_context;
        int fail_state, fail_full;
        bool loads;
        std::string error;
        std::string text;
    };
    const Case cases[] = {
        {"plain", false, false, false, 0, 0, true, "", " hello there"},
        {"no context", false, false, true, 0, 0, false, "can't load m.bin", ""},
        {"English only", false, true, false, 0, 0, false, "m.bin is an English-only model", ""},
        {"no state", false, false, false, 1, 0, false, "no room for Whisper's state", ""},
        {"no state on the GPU: the processor", true, false, false, 1, 0, true, "", " hello there"},
        {"a failed run without the GPU: nothing", false, false, false, 0, 1, true, "", ""},
        {"a failed run on the GPU: once more", true, false, false, 0, 1, true, "", " hello there"},
    };
    for (const Case& c : cases) {
        log.clear();
        FakeLib::english_only = c.english_only;
        FakeLib::no_context = c.no_context;
        FakeLib::fail_state = c.fail_state;
        FakeLib::fail_full = c.fail_full;
        vek_listen ear;
        ear.gpu = c.gpu;
        ear.speech_check = false;
        ASSERT_EQ(ear.load("m.bin", 3), c.loads) << c.name;
        if (!c.loads) {
            EXPECT_EQ(ear.error, c.error) << c.name;
            continue;
        }
        EXPECT_EQ(ear.text_tokens, 3);
        EXPECT_TRUE(ear.korean_ok[1] && !ear.english_ok[1]);
        const std::vector<float> s = tone(48000);
        const vek_heard h = ear.hear_as(s.data(), 48000, "en", "a prompt", 2.0);
        EXPECT_EQ(h.text, c.text) << c.name;
        EXPECT_EQ(FakeLib::last.audio_ctx, 256) << c.name;
        EXPECT_EQ(FakeLib::last.max_tokens, 46) << c.name;
        EXPECT_EQ(FakeLib::last.language, "en");
        EXPECT_EQ(FakeLib::last.initial_prompt, "a prompt");
        EXPECT_EQ(FakeLib::last.n_threads, 3);
        EXPECT_LT(FakeLib::last.no_speech_thold, 0.0f);  // the library's default without a speech check
        EXPECT_NE(std::find(log.begin(), log.end(), "barred"), log.end()) << c.name;  // Hangul barred for English
        if (!c.text.empty()) {
            EXPECT_NEAR(h.english_score, -1.0f, 1e-6) << c.name;  // the end token not counted
        }
        if (c.gpu && c.fail_state) {
            EXPECT_EQ(log[0], "context gpu=1");
        }
        if (c.gpu && c.fail_state) {
            EXPECT_EQ(log[3], "context gpu=0");
        }
    }
    // The two-language hearing on the library: English is likelier and sure enough for a 3 s piece.
    FakeLib::fail_full = 0;
    FakeLib::fail_state = 0;
    vek_listen ear;
    ear.speech_check = false;
    ASSERT_TRUE(ear.load("m.bin", 2));
    const std::vector<float> s = tone(48000);
    const vek_heard h = ear.hear(s.data(), 48000, "", 2.0);
    EXPECT_EQ(h.lang, "en");
    EXPECT_NEAR(h.english_p, 1.0 / (1.0 + std::exp(-1.0)), 1e-6);
    EXPECT_NEAR(h.english_p + h.korean_p, 1.0f, 1e-6);
    vek_whisper_lib_maker = nullptr;
}

// ---- the text rules ----

TEST(WhisperText, LettersAndRepeats) {
    struct L {
        std::string carry, text;
        bool english, korean;
    };
    const L letters[] = {
        {"", "", true, true},
        {"", "a\tb", false, false},
        {"", "a\nb", false, false},
        {"", "\x7F", false, false},
        {"", "caf\xC3\xA9", true, true},
        {"", "a \xE2\x80\x93 b \xE2\x80\xA6", true, true},  // en dash, ellipsis
        {"", "\xEC\x95\x88", false, true},                  // a Hangul syllable
        {"", "\xED\x9E\xA4", false, false},                 // U+D7A4
        {"", "\xF0\x9F\x98\x80", false, false},             // above U+FFFF
        {"\xEC\x95", "\x88", false, true},                  // a syllable's last byte after its first two
        {"\xEC\x95", " x", false, false},
        {"", "\xC1\x81", true, true},  // the overlong 'A'
        {"", "\xEC", false, true},
        {"", "\xE2", true, true},
        {"", "\xF0", true, true},
        {"", "\xF1", false, false},
        {"", "\x80", false, false},
    };
    for (const L& c : letters) {
        EXPECT_EQ(letters_ok(c.carry, c.text, false), c.english) << c.carry << c.text;
        EXPECT_EQ(letters_ok(c.carry, c.text, true), c.korean) << c.carry << c.text;
    }
    // The filter: flags alone without a pending tail; after a syllable's lead byte only its remaining
    // bytes; never a special token.
    vek_listen ear;
    ear.token_texts = {"a", " b", "\xEC", "\x95\x88", "\xEC\x95\x88", "x\x95", "\x88"};
    ear.text_tokens = 7;
    for (const std::string& t : ear.token_texts) {
        ear.english_ok.push_back(letters_ok("", t, false));
        ear.korean_ok.push_back(letters_ok("", t, true));
    }
    std::vector<float> logits(9, 1.0f);
    ear.letters_only(false, nullptr, 0, logits.data());
    EXPECT_EQ(logits, (std::vector<float>{1, 1, -inf, -inf, -inf, -inf, -inf, 1, 1}));
    logits.assign(9, 1.0f);
    const int32_t after_lead[] = {0, 2};
    ear.letters_only(true, after_lead, 2, logits.data());
    EXPECT_EQ(logits, (std::vector<float>{-inf, -inf, -inf, 1, -inf, -inf, 1, 1, 1}));  // bytes that can go on
    logits.assign(9, 1.0f);
    const int32_t specials[] = {8, 7};
    ear.letters_only(true, specials, 2, logits.data());
    EXPECT_EQ(logits[7], 1.0f);
    EXPECT_EQ(logits[8], 1.0f);

    // Whole characters.
    EXPECT_EQ(vek_whole_utf8("ab\xEC\x95"), "ab");
    EXPECT_EQ(vek_whole_utf8("ab\xEC\x95\x88"), "ab\xEC\x95\x88");
    EXPECT_EQ(vek_whole_utf8("a\x80\x80\x80\x80"), "a\x80\x80\x80\x80");
    EXPECT_EQ(vek_whole_utf8("\x80\x80"), "\x80\x80");
    EXPECT_EQ(vek_whole_utf8(""), "");

    // Bracketed notes.
    const std::pair<const char*, bool> notes[] = {{"(music)", false},        {"  [Music] .", false}, {"(music),", true},
                                                  {"[Music] [Music]", true}, {"...", true},          {"   ", false},
                                                  {"(laughs", true},         {"(music]", false},     {"", false}};
    for (auto [t, want] : notes) EXPECT_EQ(heard_words(t), want) << t;

    // Repeats.
    const std::pair<const char*, const char*> repeats[] = {
        {"Thank you. Thank you. Thank you.", "Thank you."},
        {"Yes, yes. YES!", "Yes"},
        {"I I I I think so", "I"},
        {"I I I think so", "I I I think so"},
        {"come here come here come here", "come here"},
        {"the cat the cat", "the cat the cat"},
        {"one two six one two six", "one two six"},
        {"Hello, ", "Hello"},
        {"...", "..."},
        {"   ", ""},
        {"Go... go!", "Go..."},
        {"!! ?? ok", "!! ?? ok"},
    };
    for (auto [t, want] : repeats) EXPECT_EQ(vek_cut_repeat(t), want) << t;
}

// ---- laughter ----

TEST(WhisperLaughs, SpansAndMarks) {
    // The centred mean against a plain loop.
    const std::vector<float> v = {1, 5, 2, 8, 3, 0, 4};
    const std::vector<float> m = centered_mean(v, 2);
    for (size_t i = 0; i < v.size(); ++i) {
        double s = 0;
        int c = 0;
        for (int j = int(i) - 2; j <= int(i) + 2; ++j)
            if (j >= 0 && j < int(v.size())) s += v[size_t(j)], ++c;
        EXPECT_NEAR(m[i], s / c, 1e-6);
    }
    EXPECT_TRUE(centered_mean({}, 7).empty());
    // Kept layers whose rows score very high in two runs 10 rows apart (merged: the gap is under 0.5 s)
    // and in a run that lasts to the end, low elsewhere.
    const int width = 1280, rows = 200;
    std::vector<float> a(size_t(rows) * width, 0.0f), b(size_t(rows) * width, 0.0f);
    // The probe's first weight of the earlier layer is -3.41496: a row whose only value is
    // -score / 3.41496 scores `score`.
    auto set_score = [&](int r, float score) { a[size_t(r) * width] = -score / 3.41496f; };
    for (int r = 0; r < rows; ++r) set_score(r, -2000.0f);
    for (int r = 10; r < 20; ++r) set_score(r, 4000.0f);
    for (int r = 30; r < 40; ++r) set_score(r, 4000.0f);
    for (int r = 150; r < rows; ++r) set_score(r, 4000.0f);
    const std::vector<vek_laugh_span> spans = vek_laughs_in(a.data(), b.data(), rows, width, rows);
    ASSERT_EQ(spans.size(), 2u);
    EXPECT_LT(spans[0].from_s, 0.2);
    EXPECT_GT(spans[0].to_s, 0.78);
    EXPECT_LT(spans[0].to_s, 0.9);
    EXPECT_EQ(spans[1].to_s, rows / 50.0);  // lasts to the last row
    EXPECT_TRUE(vek_laughs_in(a.data(), b.data(), rows, 1024, rows).empty());
    EXPECT_TRUE(vek_laughs_in(nullptr, b.data(), rows, width, rows).empty());
    EXPECT_EQ(vek_laughs_in(a.data(), b.data(), rows, width, 100).size(), 1u);  // only the rows of the piece

    // Marks.
    EXPECT_EQ(vek_mark_laughs(" hello there ", {{0.9, 1.1}}, 0.0, 2.0), "hello <laugh> there");
    EXPECT_EQ(vek_mark_laughs("hello there", {{0.0, 0.1}}, 0.0, 2.0), "<laugh> hello there");
    EXPECT_EQ(vek_mark_laughs("hello there", {{1.9, 2.0}}, 0.0, 2.0), "hello there <laugh>");
    EXPECT_EQ(vek_mark_laughs("hello there", {{0.0, 0.1}, {1.9, 2.0}}, 0.0, 2.0), "<laugh> hello there <laugh>");
    EXPECT_EQ(vek_mark_laughs("hello", {{0.6, 0.8}}, 0.0, 2.0), "<laugh> hello");
    EXPECT_EQ(vek_mark_laughs("hello", {{1.2, 1.4}}, 0.0, 2.0), "hello <laugh>");
    EXPECT_EQ(vek_mark_laughs("   ", {{1.0, 1.1}}, 0.0, 2.0), "<laugh>");
    EXPECT_EQ(vek_mark_laughs("a b", {{0.9, 1.0}, {1.0, 1.1}}, 0.0, 2.0), "a <laugh> b");
    EXPECT_EQ(vek_mark_laughs("as heard", {}, 0.0, 2.0), "as heard");
}

}  // namespace
