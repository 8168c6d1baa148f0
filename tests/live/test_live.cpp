// The interpreter object and loop: loading and its error texts, taking sound, cutting pieces at pauses
// with the speech detector, listening off and on, the quiet close, the report, stopping; sentence
// building; hearing with Orsek's ears and its guards.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <cstdio>
#include <regex>
#include <thread>

#include "fakes/fake_stts.h"
#include "fakes/live_fixture.h"
#include "fakes/live_loaded.h"
#include "live/live_run.h"
#include "live/text_rules.h"
#include "support/made_models.h"

using namespace live_test;

// ---------------------------------------------------------------------------------------------------
// The object

TEST(LiveObject, PushMeasuresTheLoudestWholeFrameAndAppendsEverything) {
    morvel_live live;
    std::vector<float> s(319, 0.5f);
    live.push(s.data(), s.size());
    EXPECT_EQ(live.level_db.load(), -120.0f);
    std::vector<float> t(640, 0.0f);
    for (size_t i = 320; i < 640; ++i) t[i] = 0.1f;  // second frame louder: 10 log10(0.01) = -20 dB
    live.push(t.data(), t.size());
    EXPECT_NEAR(live.level_db.load(), -20.0f, 1e-3);
    std::vector<float> z(960, 0.0f);
    live.push(z.data(), z.size());
    EXPECT_NEAR(live.level_db.load(), -120.0f, 1e-4);  // digital silence: 10 log10(1e-12)
    EXPECT_EQ(live.samples.size(), 319u + 640u + 960u);
    EXPECT_EQ(&live.level, &live.level_db);
}

// What waits for the loop is bounded: past the cap the oldest samples go, counted, and the newest stay
// in their order.
TEST(LiveObject, WaitingSoundIsBoundedAndTheOldestGo) {
    morvel_live live;
    live.waiting_cap_s = 0.1;  // 1600 samples
    std::vector<float> pushed;
    uint64_t next = 0;
    struct row {
        uint64_t push, waiting, dropped;  // samples pushed; then waiting, and dropped in all
    };
    const row rows[] = {{1000, 1000, 0}, {500, 1500, 0}, {300, 1600, 200}, {5000, 1600, 5200}, {0, 1600, 5200}};
    for (const row& r : rows) {
        std::vector<float> s(r.push);
        for (float& x : s) x = float(next++);
        pushed.insert(pushed.end(), s.begin(), s.end());
        live.push(s.data(), s.size());
        ASSERT_EQ(live.samples.size(), r.waiting);
        EXPECT_EQ(live.dropped_samples.load(), r.dropped);
        EXPECT_TRUE(std::equal(live.samples.begin(), live.samples.end(), pushed.end() - long(r.waiting)));
    }
    std::vector<float> taken;
    EXPECT_EQ(live.take_samples(taken), 5200u);
    EXPECT_EQ(taken.size(), 1600u);
    EXPECT_TRUE(live.samples.empty());
    EXPECT_EQ(live.take_samples(taken), 0u);  // counted once for the loop, kept in the total
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(live.dropped_samples.load(), 5200u);
}

// The waiting sound against a plain reference (a queue that lets its oldest go past the cap), over pushes
// of every size, with takes between them: the same samples in the same order, the same counts.
TEST(LiveObject, WaitingSoundMatchesAPlainQueue) {
    for (const double cap_s : {0.02, 0.1, 1.0}) {
        SCOPED_TRACE(cap_s);
        morvel_live live;
        live.waiting_cap_s = cap_s;
        const size_t cap = live.waiting_cap();
        std::deque<float> ref;
        uint64_t ref_dropped = 0, ref_taken_dropped = 0;
        uint32_t x = 12345;
        float next = 0;
        std::vector<float> taken;
        for (int i = 0; i < 3000; ++i) {
            x = x * 1664525u + 1013904223u;
            const uint32_t kind = (x >> 24) % 8;
            const size_t n = kind == 0 ? 0 : kind == 1 ? cap + (x >> 8) % 400 : kind == 2 ? cap : (x >> 8) % (cap / 2 + 1);
            std::vector<float> s(n);
            for (float& v : s) v = next++;
            live.push(s.data(), s.size());
            for (float v : s) ref.push_back(v);
            while (ref.size() > cap) {
                ref.pop_front();
                ++ref_dropped;
                ++ref_taken_dropped;
            }
            ASSERT_EQ(live.samples.size(), ref.size()) << i;
            ASSERT_TRUE(std::equal(live.samples.begin(), live.samples.end(), ref.begin())) << i;
            ASSERT_EQ(live.dropped_samples.load(), ref_dropped) << i;
            ASSERT_LE(live.samples.capacity(), 2 * cap) << i;
            if ((x >> 4) % 5 == 0) {
                ASSERT_EQ(live.take_samples(taken), ref_taken_dropped) << i;
                ref_taken_dropped = 0;
                ASSERT_TRUE(std::equal(taken.begin(), taken.end(), ref.begin(), ref.end())) << i;
                ref.clear();
                ASSERT_TRUE(live.samples.empty());
            }
            if (next > 1e7f) next = 0;  // the values stay exact in a float
        }
    }
}

// Once the cap is reached, a push lets the oldest samples go without moving those that stay: they are
// moved to the front of their storage only after about as many have gone, so a steady stream of small
// pushes into a full buffer moves each sample a bounded number of times, not the whole buffer each push.
TEST(LiveObject, PushesIntoAFullBufferDoNotMoveWhatWaits) {
    morvel_live live;
    live.waiting_cap_s = 2.0;  // 32000 samples
    const size_t cap = 32000, n = 320;
    std::vector<float> s(n);
    float next = 0;
    auto push = [&] {
        for (float& v : s) v = next++;
        live.push(s.data(), s.size());
    };
    while (live.samples.size() < cap) push();
    const int pushes = 2000;
    int moved = 0;
    for (int i = 0; i < pushes; ++i) {
        const float* first = &*live.samples.begin();
        push();
        ASSERT_EQ(live.samples.size(), cap);
        ASSERT_EQ(*live.samples.begin(), next - float(cap));
        ASSERT_EQ(*(live.samples.end() - 1), next - 1);
        if (&*live.samples.begin() != first + n) ++moved;
    }
    // Each sample is moved at most once for every cap's worth pushed (here 20 times in 2000 pushes).
    EXPECT_LE(moved, pushes * int(n) / int(cap) + 2);
}

// Pushes from one thread while another takes: every sample pushed is either taken, in order, or counted
// as dropped before the take that follows it.
TEST(LiveConcurrent, TakenSamplesKeepTheirOrderAndDropsAreCounted) {
    morvel_live live;
    live.waiting_cap_s = 0.05;  // 800 samples
    const uint32_t total = 2'000'000;
    std::thread pusher([&] {
        std::vector<float> s;
        uint32_t x = 99;
        for (uint32_t next = 0; next < total;) {
            x = x * 1664525u + 1013904223u;
            const uint32_t n = std::min(total - next, 1 + (x >> 8) % 1200);
            s.resize(n);
            for (float& v : s) v = float(next++);
            live.push(s.data(), s.size());
        }
    });
    std::vector<float> taken;
    uint64_t seen = 0, dropped_seen = 0;  // samples taken or dropped so far
    bool in_order = true;
    while (seen < total) {
        const uint64_t dropped = live.take_samples(taken);
        dropped_seen += dropped;
        seen += dropped;
        for (float v : taken) in_order = in_order && v == float(seen++);
        if (!in_order) break;
        std::this_thread::yield();
    }
    pusher.join();
    EXPECT_TRUE(in_order) << seen;
    EXPECT_EQ(seen, total);
    EXPECT_EQ(live.dropped_samples.load(), dropped_seen);
}

// The loop takes bursts of speech pushed from another thread faster than it takes them: whatever was taken
// and whatever was dropped, the sample clock counts every sample pushed, and nothing is left waiting.
TEST(LiveConcurrent, TheLoopTakesBurstsPushedFromAnotherThread) {
    loaded l(model_files::get().orsek_quiet);
    l.live.waiting_cap_s = 1.0;
    morvel_events ev = l.rec.events();
    morvel_run r(l.live, ev, l.stop);
    ASSERT_TRUE(r.start());
    const std::vector<float> talk = join({background(0.3), speech(1.2, 2), background(0.6)});
    std::atomic<bool> done{false};
    uint64_t pushed = 0;
    std::thread pusher([&] {
        for (int i = 0; i < 40; ++i) {
            for (size_t at = 0; at < talk.size(); at += 4000) {
                const size_t n = std::min<size_t>(4000, talk.size() - at);
                l.live.push(talk.data() + at, n);
                pushed += n;
            }
            std::this_thread::yield();
        }
        done = true;
    });
    while (!done.load()) r.pass();
    pusher.join();
    r.pass();
    EXPECT_EQ(uint64_t(r.cut.clock), pushed);
    EXPECT_TRUE(l.live.samples.empty());
}

TEST(LiveObject, TermsAreKeptWithTheirTextAndApplied) {
    morvel_live live;
    const std::string text = "사사기 = Judges\nbroken line\n a = \n";
    live.set_terms(text);
    EXPECT_EQ(live.terms_text(), text);
    ASSERT_EQ(live.terms.size(), 1u);
    morvel_events ev;
    std::atomic<bool> stop{false};
    morvel_run r(live, ev, stop);
    r.english = false;
    EXPECT_EQ(r.apply_terms("사사기를 읽었다"), "사사기(Judges)를 읽었다");
    r.english = true;
    EXPECT_EQ(r.apply_terms("the book of Judges"), "the book of Judges(사사기)");
}

TEST(LiveLoad, ErrorTexts) {
    const model_files& f = model_files::get();
    fake_stts().reset();
    {
        morvel_live live;
        EXPECT_FALSE(live.load(f.dir + "/none.gguf", f.mm, 1, "fake-voice", "", true));
        EXPECT_EQ(live.error, "Orsek could not load (cannot open " + f.dir + "/none.gguf: No such file or directory)");
        EXPECT_FALSE(live.orsek_loaded);
    }
    {
        // The fatal line carries the loader's own reason and names the file it is about.
        const std::string narrow = f.dir + "/narrow-mm.gguf", junk = f.dir + "/junk.gguf";
        write_model_at("ears", narrow, {{"ears.out", "128"}}, 1);
        FILE* j = std::fopen(junk.c_str(), "wb");
        ASSERT_TRUE(j);
        std::fputs("not a model file at all", j);
        std::fclose(j);
        morvel_live live;
        EXPECT_FALSE(live.load(f.orsek, narrow, 1, "fake-voice", "", true));
        EXPECT_EQ(live.error,
                  "Orsek could not load (" + narrow + ": output rows of 128 values do not fit Orsek's width 256)");
        morvel_live live2;
        EXPECT_FALSE(live2.load(junk, f.mm, 1, "fake-voice", "", true));
        EXPECT_TRUE(live2.error.starts_with("Orsek could not load (" + junk + ": ")) << live2.error;
        EXPECT_GT(live2.error.size(), ("Orsek could not load (" + junk + ": )").size()) << live2.error;
    }
    {
        morvel_live live;
        fake_stts().fail_new = true;
        fake_stts().new_error = "no model folder";
        EXPECT_FALSE(live.load(f.orsek, f.mm, 1, "/nowhere", "", false));
        EXPECT_EQ(live.error, "the voice could not load from /nowhere: no model folder");
        fake_stts().new_error = "";
        EXPECT_FALSE(live.load(f.orsek, f.mm, 1, "/nowhere", "", false));
        EXPECT_EQ(live.error, "the voice could not load from /nowhere: no reason given");
        fake_stts().reset();
        EXPECT_FALSE(live.load(f.orsek, f.mm, 1, "/voices", "bob", false));
        EXPECT_EQ(live.error, "the voice bob is not in /voices: no voice named bob");
        EXPECT_FALSE(live.voice_queue);
        EXPECT_TRUE(live.load(f.orsek, f.mm, 1, "/voices", "anna", false));
        EXPECT_TRUE(live.voice_queue);
        EXPECT_FALSE(live.orsek_loaded);  // a voice folder and want_orsek false: no Orsek
    }
    {
        morvel_live live;
        EXPECT_FALSE(live.load_gemma("/models/gemma.gguf"));
        // The reasons of the model and of the hearer reach the message, and it names the file.
        EXPECT_EQ(live.error, "Gemma could not load from /models/gemma.gguf: the Gemma translator is not part of this "
                              "build yet");
        EXPECT_FALSE(live.gemma_loaded);
        EXPECT_FALSE(live.load_whisper("/models/whisper.bin", ""));
        EXPECT_EQ(live.error, "Whisper could not load: Whisper hearing is not part of this build yet (/models/whisper.bin)");
        EXPECT_FALSE(live.load_whisper("damaged:/models/whisper.bin", ""));
        EXPECT_EQ(live.error, "Whisper could not load: damaged:/models/whisper.bin: encoder.positional_embedding holds "
                              "64000 values, 76800 expected");
        EXPECT_FALSE(live.whisper);
        EXPECT_FALSE(live.whisper_loaded);
    }
}

TEST(LiveLoad, ASecondLoadAfterAFailureKeepsOneTeamAndLoadsAfresh) {
    const model_files& f = model_files::get();
    fake_stts().reset();
    morvel_live live;
    EXPECT_FALSE(live.load(f.orsek, f.dir + "/missing-mm.gguf", 3, "fake", "", true));
    EXPECT_EQ(live.error,
              "Orsek could not load (cannot open " + f.dir + "/missing-mm.gguf: No such file or directory)");
    EXPECT_EQ(live.team.members(), 3);
    EXPECT_EQ(live.team.threads(), 2);
    EXPECT_TRUE(live.load(f.orsek, f.mm, 3, "fake", "", true)) << live.error;
    EXPECT_EQ(live.team.threads(), 2);  // the team was not started again
    EXPECT_TRUE(live.orsek_loaded);
    EXPECT_TRUE(live.load_orsek());  // loaded already: nothing to do
    EXPECT_GT(live.words.im_end, 0);
    EXPECT_EQ(live.ears.n_out, live.orsek.n_embd);
}

TEST(LiveLoad, NoThreadsMeansATeamOfOne) {
    fake_stts().reset();
    morvel_live live;
    EXPECT_TRUE(live.load("", "", 0, "fake", "", false));
    EXPECT_EQ(live.team.members(), 1);
    EXPECT_EQ(live.team.threads(), 0);
}

// A user's own pool size, set before anything in this program runs: the interpreter overrides it.
const bool users_pool_size = setenv(morvel_voice_pool_env, "8", 1) == 0;

TEST(LiveLoad, TheVoiceEnginePoolIsOneThread) {
    ASSERT_TRUE(users_pool_size);
    fake_stts().reset();
    morvel_live live;
    ASSERT_TRUE(live.load("", "", 1, "fake", "", false));
    const char* v = std::getenv(morvel_voice_pool_env);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "1");
}

// ---------------------------------------------------------------------------------------------------
// Helpers of the loop

TEST(LiveLog, LongLinesAreCutOnACharacterBoundary) {
    // 1023 bytes of 3-byte characters would end inside one: the cut keeps whole characters only.
    std::string s;
    while (s.size() < 2000) s += "가";
    morvel_live live;
    std::vector<std::string> lines;
    morvel_events ev;
    ev.on_log = [&](const std::string& l) { lines.push_back(l); };
    std::atomic<bool> stop{false};
    morvel_run r(live, ev, stop);
    r.log("%s", s.c_str());
    r.log("x%s", s.c_str());
    r.log("xy%s", s.c_str());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].size(), 1023u);  // 341 whole characters
    EXPECT_EQ(lines[1].size(), 1021u);  // 'x' + 340 characters
    EXPECT_EQ(lines[2].size(), 1022u);  // 'xy' + 340 characters
    for (const std::string& l : lines) {
        const size_t p = l.rfind("가");
        EXPECT_EQ(p + 3, l.size());
    }
    const char a[] = "ab\xea\xb0";  // a cut inside a 3-byte character
    EXPECT_EQ(vek_whole_utf8_len(a, 4), 2u);
    EXPECT_EQ(vek_whole_utf8_len("abc", 3), 3u);
}

TEST(LiveRepeat, PhrasesSaidFourTimesAtTheEnd) {
    struct c {
        const char* text;
        bool repeats;
    } cases[] = {
        {"a b c a b c a b c a b c x", true},
        {"a b c a b c a b c a b c", false},  // the last word may be unfinished: only 3 before it
        {"go go go go x", true},
        {"go go go x", false},
        {"one two one two one two one two and", true},
        {"we go we go we went we go x", false},
        {"", false},
        {"nospace", false},
        {"x x x x ", true},
    };
    for (const c& k : cases) EXPECT_EQ(morvel_repeats_at_end(k.text), k.repeats) << k.text;
}

// ---------------------------------------------------------------------------------------------------
// Sentence building

namespace {

struct sentence_case {
    const char* name;
    bool english;
    std::vector<std::pair<std::string, double>> pieces;       // text, seconds
    std::vector<std::pair<std::string, std::string>> closed;  // text, reason (substring)
    std::vector<double> durations;                            // of the closed sentences (same order), or empty
    std::string pending;
};

}  // namespace

TEST(LiveSentences, ClosingRules) {
    const std::vector<sentence_case> cases = {
        {"sentence end inside a piece",
         true,
         {{"It works. Then we go", 4.0}},
         {{"It works.", "a sentence end inside a piece"}},
         {4.0 * 9 / 20},
         "Then we go"},
        {"whole text ends", true, {{"We went home.", 2.0}}, {{"We went home.", "a piece ends it"}}, {2.0}, ""},
        {"no blank after the dots", true, {{"Wait...x", 1.0}}, {}, {}, "Wait...x"},
        {"joining end under 8 s", true, {{"we went home and", 7.9}}, {}, {}, "we went home and"},
        {"joining end at 8 s", true, {{"we went home and", 8.0}}, {{"we went home and", "a piece ends it"}}, {8.0}, ""},
        {"no clause end at 8 s", true, {{"we went home", 8.0}}, {}, {}, "we went home"},
        {"anything at 12 s",
         true,
         {{"we went home", 6.0}, {"slowly", 6.0}},
         {{"we went home slowly", "a piece ends it"}},
         {12.0},
         ""},
        {"korean connective under 8 s", false, {{"우리는 집에 가고", 7.9}}, {}, {}, "우리는 집에 가고"},
        {"korean connective at 8 s",
         false,
         {{"우리는 집에 가고", 8.0}},
         {{"우리는 집에 가고", "a piece ends it"}},
         {8.0},
         ""},
        {"korean two-syllable connective",
         false,
         {{"우리는 집에 가지만", 8.5}},
         {{"우리는 집에 가지만", "a piece ends it"}},
         {8.5},
         ""},
        {"korean without connective", false, {{"우리는 집에 가", 8.0}}, {}, {}, "우리는 집에 가"},
        {"korean at 12 s", false, {{"우리는 집에 가", 12.0}}, {{"우리는 집에 가", "a piece ends it"}}, {12.0}, ""},
        {"empty text adds its sound", true, {{"", 4.0}, {"we went home", 8.0}}, {{"we went home", ""}}, {12.0}, ""},
    };
    for (const sentence_case& k : cases) {
        SCOPED_TRACE(k.name);
        morvel_live live;
        recorder rec;
        morvel_events ev = rec.events();
        std::atomic<bool> stop{false};
        morvel_run r(live, ev, stop);
        r.english = k.english;
        double at = 0;
        for (const auto& [text, secs] : k.pieces) {
            morvel_run::piece p;
            p.start = at;
            p.end = at + secs;
            at = p.end;
            r.on_heard_piece(p, text);
        }
        ASSERT_EQ(r.sentences.size(), k.closed.size());
        const auto ready = rec.logs_starting("ready ");
        ASSERT_EQ(ready.size(), k.closed.size());
        for (size_t i = 0; i < k.closed.size(); ++i) {
            EXPECT_EQ(r.sentences[i].heard, k.closed[i].first);
            EXPECT_NE(ready[i].find(k.closed[i].second), std::string::npos) << ready[i];
            if (i < k.durations.size()) {
                EXPECT_NEAR(r.sentences[i].dur, k.durations[i], 1e-9);
            }
            EXPECT_EQ(r.to_translate[i], i);
            EXPECT_GE(r.x_marks[i].ready_at, 0);
        }
        EXPECT_EQ(r.pending_text, k.pending);
        size_t non_empty = 0;
        for (const auto& pc : k.pieces) non_empty += !pc.first.empty();
        EXPECT_EQ(rec.heard.size(), non_empty);
        EXPECT_EQ(live.heard_count.load(), int32_t(k.pieces.size()));
        EXPECT_EQ(rec.logs_starting("heard ").size(), k.pieces.size());
    }
}

TEST(LiveSentences, ReadyLineCountsLettersAndTheQueue) {
    morvel_live live;
    recorder rec;
    morvel_events ev = rec.events();
    std::atomic<bool> stop{false};
    morvel_run r(live, ev, stop);
    r.english = true;
    r.translating = true;
    r.sentence_ready("a b", 1.0, 2.5, "he went quiet");
    r.sentence_ready("two words", 1.0, 3.5, "he went quiet");
    const auto lines = rec.logs_starting("ready ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "ready 0 (he went quiet): its sound ended at 2.5 s, 2 letters, 1 sentences before it still to translate");
    EXPECT_EQ(lines[1],
              "ready 1 (he went quiet): its sound ended at 3.5 s, 8 letters, 2 sentences before it still to translate");
}

// ---------------------------------------------------------------------------------------------------
// The loop

TEST(LiveLoop, RefusesWithoutOrsekWhenSomethingNeedsHim) {
    fake_stts().reset();
    morvel_live live;
    ASSERT_TRUE(live.load("", "", 1, "fake", "", false));
    recorder rec;
    std::atomic<bool> stop{false};
    live.run(rec.events(), stop);  // returns at once
    ASSERT_EQ(rec.logs.size(), 1u);
    EXPECT_EQ(rec.logs[0],
              "Orsek is not open and something needs him (Whisper off, Gemma off, Sirel on): not starting");
}

TEST(LiveLoop, PiecesAreCutAtPausesAndThoseWithoutSpeechDropped) {
    for (bool with_vad : {true, false}) {
        SCOPED_TRACE(with_vad ? "with the speech detector" : "without it");
        loaded l(model_files::get().orsek_quiet, with_vad);
        l.push(join({background(1.0), speech(1.5, 1), background(0.8), tone(0.5), background(1.5), speech(1.2, 3),
                     background(2.5)}));
        l.run_until(3.0);
        const auto spans = heard_spans(l.rec);
        const auto dropped = l.rec.logs_with("no speech in ");
        if (with_vad) {
            ASSERT_EQ(spans.size(), 2u) << l.rec.all_logs();
            ASSERT_EQ(dropped.size(), 1u) << l.rec.all_logs();
            EXPECT_NE(dropped[0].find(": not heard"), std::string::npos);
            EXPECT_LT(spans[0].second, 3.0);
            EXPECT_GT(spans[1].first, 4.8);
        } else {
            EXPECT_EQ(spans.size(), 3u) << l.rec.all_logs();
            EXPECT_TRUE(dropped.empty());
        }
        // The quiet model hears nothing: pieces are counted but no text is reported.
        EXPECT_EQ(l.live.heard_count.load(), int32_t(spans.size()));
        EXPECT_TRUE(l.rec.heard.empty());
        EXPECT_EQ(l.rec.logs.back(), "stopped");
    }
}

// Sound that piles up while the loop is busy arrives in one take: a hundred seconds of it (more than the
// speech detector's 64 s of verdicts) are cut into the same pieces as when they come a tenth of a second at
// a time, and none is dropped for want of speech.
TEST(LiveCutter, AHundredSecondsTakenAtOnceKeepTheirSpeech) {
    vek_vad vad;
    ASSERT_TRUE(vad.load(model_files::get().vad)) << vad.error;
    std::vector<float> sound = background(1.0);
    for (uint32_t i = 0; i < 40; ++i) {
        const std::vector<float> s = speech(1.5, 1 + i), q = background(1.0, 100 + i);
        sound.insert(sound.end(), s.begin(), s.end());
        sound.insert(sound.end(), q.begin(), q.end());
    }
    auto cut_in = [&](size_t step, std::vector<std::string>& dropped) {
        vad.reset();
        morvel_cutter c(vad);
        c.log = [&](const std::string& line) { dropped.push_back(line); };
        c.begin();
        for (size_t at = 0; at < sound.size(); at += step)
            c.take(
                std::vector<float>(sound.begin() + long(at), sound.begin() + long(std::min(sound.size(), at + step))));
        std::vector<std::pair<double, double>> spans;
        for (const morvel_piece& p : c.pieces) spans.emplace_back(p.start, p.end);
        return spans;
    };
    std::vector<std::string> dropped_small, dropped_once;
    const auto small = cut_in(1600, dropped_small);
    const auto once = cut_in(sound.size(), dropped_once);
    EXPECT_EQ(small.size(), 40u);
    EXPECT_TRUE(dropped_small.empty());
    EXPECT_EQ(once, small);
    EXPECT_TRUE(dropped_once.empty()) << dropped_once.size() << " dropped, the first: " << dropped_once[0];
}

// Sound posted in bursts far faster than it is taken (60 posts of 10 s of silence at once, five times,
// a pass of the loop between bursts): what the interpreter holds for it levels off at the cap, however
// many bursts come; what was dropped is counted and said; and the sample clock still counts every sample,
// so later cuts stay on the time line.
TEST(LiveLoop, BurstsOfSoundLevelOffAtTheCap) {
    loaded l(model_files::get().orsek_quiet);
    l.live.waiting_cap_s = 2.0;
    const uint64_t cap = 32000;
    morvel_events ev = l.rec.events();
    morvel_run r(l.live, ev, l.stop);
    ASSERT_TRUE(r.start());
    const std::vector<float> post(160000, 0.0f);
    uint64_t pushed = 0;
    std::vector<size_t> held;  // per burst: the most sound the loop's buffers held
    for (int burst = 0; burst < 5; ++burst) {
        for (int i = 0; i < 60; ++i) {
            l.live.push(post.data(), post.size());
            pushed += post.size();
            ASSERT_LE(l.live.samples.size(), cap);
        }
        r.pass();
        r.pass();
        size_t waiting = 0;
        for (const auto& p : r.cut.pieces) waiting += p.sound.size();
        EXPECT_LE(waiting, cap);
        held.push_back(std::max({r.cut.open_sound.capacity(), waiting, l.live.samples.capacity()}));
        EXPECT_EQ(uint64_t(r.cut.clock), pushed);
        EXPECT_EQ(l.live.dropped_samples.load(), pushed - cap * uint64_t(burst + 1));
    }
    for (size_t k = 1; k < held.size(); ++k) EXPECT_LE(held[k], held[0]) << "burst " << k;
    EXPECT_LE(held[0], 2 * cap);
    const auto said = l.rec.logs_with("s of sound dropped: it came faster than it was taken");
    ASSERT_EQ(said.size(), 5u) << l.rec.all_logs();
    EXPECT_EQ(said[0], "598.0 s of sound dropped: it came faster than it was taken (598.0 s in all)");
    EXPECT_EQ(said[4], "598.0 s of sound dropped: it came faster than it was taken (2990.0 s in all)");
}

// Pieces cut faster than they are heard: the oldest waiting ones go once more than the cap waits (the
// piece being heard and the newest one stay), and the log says so.
TEST(LiveLoop, PiecesWaitingToBeHeardAreBounded) {
    loaded l(model_files::get().orsek, false);
    l.live.waiting_cap_s = 3.0;
    const uint64_t cap = 48000;
    morvel_events ev = l.rec.events();
    morvel_run r(l.live, ev, l.stop);
    ASSERT_TRUE(r.start());
    uint64_t most = 0;
    for (uint32_t i = 0; i < 30; ++i) {
        const auto s = join({speech(0.6, 1 + i), background(0.8, 50 + i)});
        l.push(s);
        r.pass();
        uint64_t waiting = 0;
        for (size_t k = r.hearing_active ? 1 : 0; k < r.cut.pieces.size(); ++k) waiting += r.cut.pieces[k].sound.size();
        most = std::max(most, waiting);
    }
    EXPECT_LE(most, cap);
    const auto said = l.rec.logs_with("s of sound dropped before it was heard");
    EXPECT_FALSE(said.empty()) << l.rec.all_logs();
    EXPECT_GT(l.live.dropped_samples.load(), 0u);
}

// Sound dropped in a burst (more came at once than the cap lets wait) while the speaker was talking, the
// post given in the road's pieces of 16384 samples as the room screen's posts are: the speech under way
// when the sound was dropped is cut there and heard; speech that ran on across the dropped sound has lost
// its start, so it goes whole, counted and named, rather than be heard from mid-word.
TEST(LiveLoop, SpeechInABurstOverTheCapIsCutBeforeSoundIsDropped) {
    struct row {
        const char* name;
        std::vector<float> first, burst;              // taken by one pass; then posted at once
        std::vector<std::pair<double, double>> heard;  // the pieces heard
        double dropped_s;                              // before it was taken
        double ran_on_s;                               // the piece after the dropped sound
    };
    const row rows[] = {
        {"room sound, speech, then quiet", join({background(0.4), speech(1.5, 1)}), background(3.0, 3), {{0.0, 1.9}},
         1.0, 0.0},
        {"speech running across the dropped sound", join({background(0.5), speech(1.0, 1)}),
         join({speech(2.0, 7), background(1.5, 8)}), {{0.0, 1.5}}, 1.5, 1.5},
    };
    for (const row& w : rows) {
        SCOPED_TRACE(w.name);
        loaded l(model_files::get().orsek_quiet);
        l.live.waiting_cap_s = 2.0;
        morvel_events ev = l.rec.events();
        morvel_run r(l.live, ev, l.stop);
        ASSERT_TRUE(r.start());
        l.push(w.first);
        r.pass();
        for (size_t at = 0; at < w.burst.size(); at += 16384)
            l.live.push(w.burst.data() + at, std::min<size_t>(16384, w.burst.size() - at));
        for (int i = 0; i < 40; ++i) r.pass();

        const auto spans = heard_spans(l.rec);
        ASSERT_EQ(spans.size(), w.heard.size()) << l.rec.all_logs();
        for (size_t i = 0; i < spans.size(); ++i) {
            EXPECT_NEAR(spans[i].first, w.heard[i].first, 0.051) << l.rec.all_logs();
            EXPECT_NEAR(spans[i].second, w.heard[i].second, 0.051) << l.rec.all_logs();
        }
        EXPECT_EQ(l.rec.logs_with("is cut where the sound was dropped").size(), 1u) << l.rec.all_logs();
        const auto dropped = l.rec.logs_with("s of sound dropped: it came faster than it was taken");
        ASSERT_EQ(dropped.size(), 1u) << l.rec.all_logs();
        char said[128];
        std::snprintf(said, sizeof said, "%.1f s of sound dropped: it came faster than it was taken (%.1f s in all)",
                      w.dropped_s, w.dropped_s);
        EXPECT_EQ(dropped[0], said);
        const auto ran_on = l.rec.logs_with("ran on from the sound dropped before it");
        EXPECT_EQ(ran_on.size(), w.ran_on_s > 0 ? 1u : 0u) << l.rec.all_logs();
        // Everything lost is counted: the sound dropped, and the piece that ran on from it.
        EXPECT_NEAR(double(l.live.dropped_samples.load()) / 16000, w.dropped_s + w.ran_on_s, 0.021);
    }
}

TEST(LiveLoop, ListeningOffAdvancesTheClockAndCutsNothing) {
    loaded l(model_files::get().orsek_quiet);
    const std::vector<float> first = join({background(1.0), speech(1.5, 1), background(1.0)});
    l.push(first);
    bool off = false, on = false;
    l.run_until(2.0, [&](double t) {
        if (!off && t >= 0.5) {
            off = true;
            l.live.listening = false;
            l.push(join({speech(5.0, 4), background(0.5), speech(4.5, 5)}));  // 10 s thrown away
        } else if (off && !on && t >= 0.6) {
            on = true;
            l.live.listening = true;
            l.push(join({background(1.0), speech(1.5, 6), background(1.0)}));
        }
    });
    const auto spans = heard_spans(l.rec);
    ASSERT_EQ(spans.size(), 2u) << l.rec.all_logs();
    const double resumed = double(first.size() + 160000) / 16000;
    EXPECT_LT(spans[0].second, resumed);
    EXPECT_GE(spans[1].first, resumed - 0.02);
    EXPECT_LE(spans[1].second, resumed + 3.5 + 0.02);
}

TEST(LiveLoop, ThePendingSentenceClosesWhenHeGoesQuiet) {
    const model_files& f = model_files::get();
    loaded l(f.orsek_repeat);
    l.push(join({background(1.0), speech(1.5, 1), background(1.3)}));  // 65 quiet frames: 52 after the cut
    bool more = false;
    size_t ready_before = 99;
    l.run_until(2.0, [&](double t) {
        if (!more && t >= 1.0) {
            more = true;
            ready_before = l.rec.logs_starting("ready ").size();
            l.push(background(0.3));  // now 67 after the cut
        }
    });
    EXPECT_EQ(ready_before, 0u) << l.rec.all_logs();
    const auto ready = l.rec.logs_with("ready 0 (he went quiet)");
    EXPECT_EQ(ready.size(), 1u) << l.rec.all_logs();
    // The repeat guard ended the heard piece; its text was still reported and became the sentence.
    EXPECT_EQ(l.rec.logs_with("heard the same thing 4 times in a row: the piece ends there").size(), 1u);
    ASSERT_EQ(l.rec.heard.size(), 1u);
    EXPECT_NE(l.rec.heard[0].find(f.repeat_text.substr(1)), std::string::npos);
    // The sentence was then translated and said.
    ASSERT_EQ(l.rec.said.size(), 1u);
    EXPECT_EQ(l.rec.said[0].heard, l.rec.heard[0]);
}

TEST(LiveLoop, ReportsEveryMinuteAndForTheWholeRun) {
    loaded l(model_files::get().orsek_quiet);
    l.push(join({background(1.0), speech(1.5, 1), background(1.0)}));
    l.run_until(125.0);
    const auto last = l.rec.logs_with("time, the last ");
    const auto whole = l.rec.logs_with("time, the whole ");
    ASSERT_EQ(last.size(), 2u);
    ASSERT_EQ(whole.size(), 1u);
    EXPECT_EQ(last[0].rfind("time, the last 60 s (2 workers): ears", 0), 0u) << last[0];
    EXPECT_NE(whole[0].find("time, the whole 125 s"), std::string::npos) << whole[0];
    // Nearly all of the run was spent idle, 10 ms at a time.
    EXPECT_NE(last[1].find("idle 60.0 s"), std::string::npos) << last[1];
    EXPECT_EQ(l.rec.logs.back(), "stopped");
    EXPECT_EQ(l.rec.logs_with("listening (ready in ").size(), 1u);
}

TEST(LiveLoop, AStopBeforeAnyReportStillReportsTheWholeRun) {
    loaded l(model_files::get().orsek_quiet);
    l.run_until(0.05);
    ASSERT_GE(l.rec.logs.size(), 3u);
    EXPECT_EQ(l.rec.logs[l.rec.logs.size() - 2].rfind("time, the whole ", 0), 0u);
    EXPECT_EQ(l.rec.logs.back(), "stopped");
}

TEST(LiveLoop, StoppingOnTheSteadyClockReturnsPromptly) {
    fake_stts().reset();
    morvel_live live;
    ASSERT_TRUE(live.load(model_files::get().orsek, model_files::get().mm, 2, "fake", "", true));
    live.english_heard = true;
    recorder rec;
    std::atomic<bool> stop{false};
    morvel_events ev = rec.events();
    std::thread th([&] { live.run(ev, stop); });
    const auto s = join({background(1.0), speech(1.5, 1), background(1.0)});
    live.push(s.data(), s.size());
    for (int i = 0; i < 2000 && rec.logs_starting("heard ").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    stop = true;
    th.join();  // a hang here fails the test by its time-out
    EXPECT_EQ(rec.logs.back(), "stopped");
    // The run can start again on the same object.
    stop = false;
    std::thread again([&] { live.run(ev, stop); });
    stop = true;
    again.join();
    EXPECT_EQ(rec.logs_with("stopped").size(), 2u);
}

// ---------------------------------------------------------------------------------------------------
// Hearing with Orsek's ears, one work item at a time

namespace {

struct hearing : ::testing::Test {
    std::unique_ptr<loaded> l;
    std::unique_ptr<morvel_run> r;
    morvel_events ev;

    void open(const std::string& orsek) {
        l = std::make_unique<loaded>(orsek, false);
        ev = l->rec.events();
        r = std::make_unique<morvel_run>(l->live, ev, l->stop);
        ASSERT_TRUE(r->start());
    }
    // Hears one piece of speech to its end.
    void hear(double seconds, uint32_t seed = 1) {
        morvel_run::piece p;
        p.sound = speech(seconds, seed);
        p.start = 0;
        p.end = seconds;
        r->cut.pieces.push_back(std::move(p));
        r->start_hearing();
        r->hear_next();
        while (r->hearing_active) r->word_step();
    }
};

}  // namespace

// A pass that fails (a word outside the table, rows moved outside the memory) does nothing and ends no
// process; the run's next report names it in the log that the room screen shows.
TEST_F(hearing, APassThatFailsIsLoggedAndTheRunGoesOn) {
    open(model_files::get().orsek);
    vek_orsek& o = l->live.orsek;
    o.step(1 << 20, nullptr, true);
    EXPECT_EQ(o.pass_error, "word 1048576 is outside the word table (512 words)");
    r->report_pass_failures();
    EXPECT_EQ(o.pass_error, "");
    o.move_rows(0, 4, o.n_ctx);  // ended the process before
    EXPECT_EQ(o.pass_error, "move_rows(0, 4, " + std::to_string(o.n_ctx) + ") outside the memory (" +
                                std::to_string(o.n_ctx) + ")");
    r->report_pass_failures();
    EXPECT_EQ(l->rec.logs_with("Orsek's pass failed: word 1048576 is outside the word table (512 words)").size(), 1u);
    EXPECT_EQ(l->rec.logs_with("Orsek's pass failed: move_rows(0, 4, ").size(), 1u);
}

TEST_F(hearing, TheLengthGuardEndsAPieceAtThirtyWordPiecesASecond) {
    open(model_files::get().orsek_long);
    hear(1.0);
    EXPECT_EQ(r->heard_ids.size(), 48u);  // max(48, 30 x 1 s)
    const auto lines = l->rec.logs_with("past the most anyone says");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "heard 48 word pieces from 1.0 s of sound, past the most anyone says: the piece ends there");
    EXPECT_TRUE(r->earlier_list.empty());  // a guarded piece is not kept
    EXPECT_FALSE(r->hearing_memory_built);
    EXPECT_EQ(l->rec.heard.size(), 1u);  // but it is reported
    hear(2.5, 3);
    EXPECT_EQ(r->heard_ids.size(), 75u);  // 30 x 2.5 s
}

TEST_F(hearing, TheRepeatGuardDropsTheFifthRepeat) {
    open(model_files::get().orsek_repeat);
    hear(1.5);
    const int32_t id = model_files::get().repeat_id;
    EXPECT_EQ(r->heard_ids, std::vector<int32_t>(4, id));
    EXPECT_EQ(l->rec.logs_with("heard the same thing 4 times in a row").size(), 1u);
    EXPECT_TRUE(r->earlier_list.empty());
}

TEST_F(hearing, TheEndOfTurnGivesAnEmptyTextAndTheMemoryKeepsThePiece) {
    open(model_files::get().orsek_quiet);
    hear(1.2);
    EXPECT_TRUE(r->heard_ids.empty());
    EXPECT_TRUE(l->rec.heard.empty());
    EXPECT_EQ(l->live.heard_count.load(), 1);
    ASSERT_EQ(r->earlier_list.size(), 1u);
    const auto e = r->earlier_list[0];  // a copy: the list grows (and may move) below
    EXPECT_EQ(e.pos, int32_t(r->hear_head.size()));
    EXPECT_EQ(e.row_count, vek_ears::rows_for(int64_t(1.2 * 16000)));
    EXPECT_NEAR(e.seconds, 1.2, 1e-9);
    // The next piece's rows start right after the kept piece's rows.
    r->prepare_hearing();
    EXPECT_EQ(r->base_pos, e.pos + e.row_count);
    hear(0.8, 2);
    ASSERT_EQ(r->earlier_list.size(), 2u);
    EXPECT_EQ(r->earlier_list[1].pos, e.pos + e.row_count);
}

TEST_F(hearing, TheMemoryIsTrimmedPastNineSeconds) {
    open(model_files::get().orsek_quiet);
    const int32_t w = l->live.orsek.n_embd;
    for (double fill : {10.0, 8.9}) {
        SCOPED_TRACE(fill);
        r->earlier_list.clear();
        for (int i = 0; i < 5; ++i) {
            morvel_run::earlier e;
            e.row_count = 3;
            e.rows.assign(size_t(3 * w), 0.01f);
            e.seconds = fill / 5;
            r->earlier_list.push_back(e);
        }
        r->hearing_memory_built = true;
        r->memory_sound_s = fill;
        const double rebuilt_before = r->slot_count[1][2];
        r->prepare_hearing();
        if (fill > 9) {
            EXPECT_EQ(r->earlier_list.size(), 2u);  // 2 x 2 s = 4 s stay; a third would pass 4 s
            EXPECT_NEAR(r->memory_sound_s, 4.0, 1e-9);
            EXPECT_EQ(r->slot_count[1][2] - rebuilt_before, 6.0);  // their rows were computed again
            EXPECT_EQ(r->earlier_list[1].pos, int32_t(r->hear_head.size()) + 3);
        } else {
            EXPECT_EQ(r->earlier_list.size(), 5u);
            EXPECT_EQ(r->slot_count[1][2], rebuilt_before);
        }
    }
}

TEST_F(hearing, TheOpenPieceIsFedFromTwelveNewRows) {
    open(model_files::get().orsek_quiet);
    for (int64_t n : {16639, 16640}) {
        SCOPED_TRACE(n);
        r->open_rows_fed = 0;
        r->hearing_memory_ready = false;
        r->cut.pauses.speech_start = 0;
        r->cut.pauses.piece_start = 0;
        r->cut.open_base = 0;
        r->cut.clock = n;
        r->cut.open_sound = speech(double(n) / 16000);
        r->cut.open_sound.resize(size_t(n));
        r->schedule();
        if (n == 16640) {
            EXPECT_GE(r->open_rows_fed, 12);
            EXPECT_TRUE(r->hearing_memory_ready);
        } else {
            EXPECT_EQ(r->open_rows_fed, 0);
        }
    }
    // The piece, cut later, extends the rows fed while it was open.
    const int32_t fed = r->open_rows_fed;
    const int32_t at = r->live_pos;
    morvel_run::piece p;
    p.sound = r->cut.open_sound;
    p.sound.resize(p.sound.size() + 8000, 0.0f);
    p.end = double(p.sound.size()) / 16000;
    r->cut.pieces.push_back(std::move(p));
    r->start_hearing();
    EXPECT_EQ(r->live_pos, at + (r->piece_row_count - fed));
}

TEST_F(hearing, OpenRowsThatCannotBeExtendedAreUndone) {
    open(model_files::get().orsek_quiet);
    r->prepare_hearing();
    r->open_rows_fed = 40;  // more than the piece will have
    r->live_pos += 40;
    morvel_run::piece p;
    p.sound = speech(1.0);
    p.end = 1.0;
    r->cut.pieces.push_back(std::move(p));
    r->start_hearing();
    EXPECT_EQ(r->live_pos, r->base_pos + r->piece_row_count);
    EXPECT_EQ(r->open_rows_fed, r->piece_row_count);
}
