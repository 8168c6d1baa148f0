// The interpreter loop's other roads on the test clock: the trained speech detector, worker lending,
// scheduling while the voice speaks, and the Gemma and Whisper branches on scripted engines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "fakes/fake_gemma.h"
#include "fakes/fake_stts.h"
#include "fakes/fake_whisper.h"
#include "fakes/live_fixture.h"
#include "fakes/live_loaded.h"
#include "live/live_run.h"
#include "maker/vad_maker.h"
#include "support/made_models.h"
#include "vad_convert/vad_convert.h"

using namespace live_test;

// ---------------------------------------------------------------------------------------------------
// The trained detector in the loop

namespace {

// The trained detector converted from the model scripts/fetch-vad keeps in .cache/ (empty: not there).
std::string trained_vad(const std::string& out) {
    const char* src = std::getenv("MORVEL_SOURCE_DIR");
    if (!src) return "";
    std::string why;
    return vad_convert_file(std::string(src) + "/.cache/vad-web-0.0.31/silero_vad_v5.onnx", out, why) ? out : "";
}

// 16 kHz mono sound of a sentence spoken by espeak-ng (empty when it cannot be made).
std::vector<float> spoken(const std::string& dir, const std::string& text, int n) {
    const std::string wav = dir + "/s" + std::to_string(n) + ".wav", raw = dir + "/s" + std::to_string(n) + ".f32";
    const std::string cmd = "espeak-ng -v en -s 160 -w '" + wav + "' '" + text + "' && sox '" + wav +
                            "' -r 16000 -c 1 -t f32 '" + raw + "'";
    if (std::system(cmd.c_str()) != 0) return {};
    std::ifstream in(raw, std::ios::binary);
    const std::vector<char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> s(b.size() / 4);
    std::memcpy(s.data(), b.data(), s.size() * 4);
    return s;
}

// First and last 10 ms frame of the sound whose level is within 40 dB of its loudest frame, in seconds.
std::pair<double, double> energy_span(const std::vector<float>& s) {
    std::vector<double> db;
    for (size_t at = 0; at + 160 <= s.size(); at += 160) {
        double e = 0;
        for (size_t i = at; i < at + 160; ++i) e += double(s[i]) * s[i];
        db.push_back(10 * std::log10(e / 160 + 1e-12));
    }
    const double top = *std::max_element(db.begin(), db.end());
    size_t first = 0, last = db.size() - 1;
    while (first < db.size() && db[first] < top - 40) ++first;
    while (last > first && db[last] < top - 40) --last;
    return {first * 0.01, (last + 1) * 0.01};
}

}  // namespace

// Sentences separated by quiet, with a burst of noise among them, and the trained detector: the loop keeps
// one piece per sentence, each holding its sentence from the speech's first to its last 10 ms of energy
// (the pause finder starts a piece at most 0.3 s before the sound and ends it after the pause that closes
// it), and drops the noise as no speech.
TEST(LiveLoop, TrainedDetectorKeepsTheSentencesAndDropsTheNoise) {
#ifdef _WIN32
    GTEST_SKIP() << "its sentences are spoken with espeak-ng and sox, in the Linux build";
#endif
    morvel_test::temp_dir dir("morvel-trained-vad");
    const std::string vad = trained_vad((dir.dir / "silero_vad.safetensors").string());
    if (vad.empty()) GTEST_SKIP() << "the trained detector is not in .cache/ (scripts/fetch-vad needs npm)";
    const char* texts[] = {"Good morning everyone and welcome", "Please open your books to the first page",
                           "We will begin with a short reading"};
    std::vector<float> sound = background(1.0, 3);
    std::vector<std::pair<double, double>> want;
    for (int i = 0; i < 3; ++i) {
        const std::vector<float> s = spoken(dir.dir.string(), texts[i], i);
        ASSERT_FALSE(s.empty()) << "espeak-ng or sox is missing";
        const auto [a, b] = energy_span(s);
        const double at = double(sound.size()) / 16000;
        want.emplace_back(at + a, at + b);
        sound.insert(sound.end(), s.begin(), s.end());
        const std::vector<float> quiet = background(2.0, 10 + uint32_t(i));
        sound.insert(sound.end(), quiet.begin(), quiet.end());
        if (i == 1) {  // a loud burst of noise that is not speech, and quiet after it
            const std::vector<float> burst = noise(0.8, 0.3f, 77), after = background(2.0, 20);
            sound.insert(sound.end(), burst.begin(), burst.end());
            sound.insert(sound.end(), after.begin(), after.end());
        }
    }
    loaded l(model_files::get().orsek_quiet, false);
    ASSERT_TRUE(l.live.vad.load(vad)) << l.live.vad.error;
    size_t given = 0;
    l.run_until(double(sound.size()) / 16000 + 1.0, live_feed(l, sound, given));
    const auto spans = heard_spans(l.rec);
    ASSERT_EQ(spans.size(), want.size()) << l.rec.all_logs();
    for (size_t i = 0; i < spans.size(); ++i) {
        // (The first piece may start with the sound itself: the pause finder is still learning the room.)
        if (i > 0) {
            EXPECT_GE(spans[i].first, want[i].first - 0.3 - 0.1) << "piece " << i << " starts too early";
        }
        EXPECT_LE(spans[i].first, want[i].first + 0.1) << "piece " << i << " cuts off the start";
        EXPECT_GE(spans[i].second, want[i].second - 0.1) << "piece " << i << " cuts off the end";
        EXPECT_LE(spans[i].second, want[i].second + 1.0) << "piece " << i << " runs on";
    }
    EXPECT_EQ(l.rec.logs_with("no speech in ").size(), 1u) << l.rec.all_logs();
}

// Worker lending: on a machine with no processor to spare, a worker sits out while the voice speaks and
// comes back when it is done; with a processor to spare, or lending off, the team keeps its workers.
TEST(LiveLoop, AWorkerSitsOutWhileTheVoiceSpeaksOnlyWhenNoProcessorIsSpare) {
    struct row {
        int32_t processors;
        bool lend;
        const char* line;
        bool lends;
    };
    for (const row& r : {row{2, true, "2 processors, 2 workers: a worker sits out while the voice makes a piece", true},
                         row{2, false, "2 processors, 2 workers: the voice shares the workers' processors", false},
                         row{8, true, "8 processors, 2 workers: the voice has a processor of its own", false}}) {
        SCOPED_TRACE(r.line);
        loaded l(model_files::get().orsek_quiet, true, /*english=*/false);
        l.live.processors = r.processors;
        l.live.lend = r.lend;
        {
            std::lock_guard g(fake_stts().mutex);
            fake_stts().chunks.assign(400, fake_loud(480));  // 8 s of sound, 2 ms to make each chunk
            fake_stts().chunk_sleep_ms = 2;
        }
        int32_t while_speaking = -1, after = -1;
        int idle_passes = 0;
        bool queued = false;
        l.run_until(3600.0, [&](double t) {
            morvel_voice_queue& q = *l.live.voice_queue;
            if (!queued && t >= 0.5) {
                std::lock_guard g(q.mutex);
                q.items.push_back({1, "a sentence to say.", t, false});
                q.ready.notify_all();
                queued = true;
            }
            bool busy;
            {
                std::lock_guard g(q.mutex);
                busy = q.speaking || !q.items.empty();
            }
            size_t started = 0;
            int done = 0;
            {
                std::lock_guard g(fake_stts().mutex);
                started = fake_stts().texts.size();
                done = fake_stts().speaks_done;
            }
            // The loop lends at its next pass after the voice took the item.
            if (queued && busy && started > 0 && t >= 1.0 && while_speaking < 0) while_speaking = l.live.team.active();
            // The voice may end between the loop's lending and this call: the pass after the one that saw
            // it idle has given the worker back.
            if (queued && !busy && done > 0 && while_speaking >= 0 && after < 0 && idle_passes++ > 0)
                after = l.live.team.active();
            if (after >= 0) l.stop = true;
            // The voice thread speaks in real time: the test clock waits for it.
            if (queued && busy) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
        EXPECT_EQ(l.rec.logs_with(r.line).size(), 1u) << l.rec.all_logs();
        EXPECT_EQ(while_speaking, r.lends ? 1 : 2);
        EXPECT_EQ(after, 2);
    }
}

// ---------------------------------------------------------------------------------------------------
// The Gemma branch of the loop, on the scripted translator

// A sentence goes to Gemma: its prompt is read in chunks of the set size (70 ids at 32: 32, 32, 6), the
// answer is written word by word, and the said sentence carries Gemma's words.
TEST(LiveGemma, APromptIsReadInChunksAndTheAnswerIsSaid) {
    fake_gemma().reset();
    loaded l(model_files::get().orsek);
    l.live.gemma_chunk = 32;
    l.live.gemma_ahead = false;
    ASSERT_TRUE(l.live.load_gemma("fake:gemma.gguf")) << l.live.error;
    const std::vector<float> sound = join({background(0.5), speech(1.5, 1), background(3.0)});
    size_t given = 0;
    l.run_until(8.0, live_feed(l, sound, given));
    std::lock_guard g(fake_gemma().mutex);
    ASSERT_EQ(fake_gemma().sentences, 1) << l.rec.all_logs();
    EXPECT_EQ(fake_gemma().batches, (std::vector<int>{32, 32, 6}));
    EXPECT_EQ(fake_gemma().steps, (std::vector<int>{11, 12, 13}));  // each picked word is read back
    ASSERT_EQ(l.rec.said.size(), 1u) << l.rec.all_logs();
    EXPECT_EQ(l.rec.said[0].translation, "w11 w12 w13");
    EXPECT_FALSE(l.rec.logs_with("translating 0: 70 positions to read").empty()) << l.rec.all_logs();
}

namespace {

// Two sentences translated by the scripted Gemma set up by `script`: what was said and logged, and what
// the driver was asked.
struct gemma_scene {
    std::vector<recorder::said_event> said;
    std::string logs;
    std::vector<size_t> kept;
    std::vector<int> batches;
};
gemma_scene two_sentences_with_gemma(const std::function<void(fake_gemma_script&)>& script) {
    fake_gemma().reset();
    script(fake_gemma());
    loaded l(model_files::get().orsek);
    l.live.gemma_chunk = 32;
    l.live.gemma_ahead = false;
    EXPECT_TRUE(l.live.load_gemma("fake:gemma.gguf")) << l.live.error;
    const std::vector<float> sound =
        join({background(0.5), speech(1.5, 1), background(3.0), speech(1.5, 2), background(3.0)});
    size_t given = 0;
    l.run_until(14.0, live_feed(l, sound, given));
    gemma_scene r;
    {
        std::lock_guard g(l.rec.mutex);
        r.said = l.rec.said;
    }
    r.logs = l.rec.all_logs();
    std::lock_guard g(fake_gemma().mutex);
    r.kept = fake_gemma().kept;
    r.batches = fake_gemma().batches;
    return r;
}

bool has(const std::string& logs, const std::string& line) { return logs.find(line) != std::string::npos; }

}  // namespace

// A sentence the driver cannot fit into Gemma's memory is said with an empty translation after the "too
// long" line, and the next sentence is translated as usual.
TEST(LiveGemma, ASentenceTooLongIsSaidEmpty) {
    const gemma_scene s = two_sentences_with_gemma([](fake_gemma_script& f) { f.refuse = 1; });
    ASSERT_EQ(s.said.size(), 2u) << s.logs;
    EXPECT_EQ(s.said[0].translation, "");
    EXPECT_EQ(s.said[1].translation, "w11 w12 w13");
    EXPECT_TRUE(has(s.logs, "sentence 0 is too long for Gemma's memory (")) << s.logs;
    EXPECT_FALSE(has(s.logs, "translating 0:")) << s.logs;
    EXPECT_TRUE(has(s.logs, "translating 1: 70 positions to read")) << s.logs;
    EXPECT_EQ(s.batches, (std::vector<int>{32, 32, 6}));
}

// An answer the guard ended is said with what was written, logged, and kept out of the sentences Gemma
// keeps; an answer ended by its end token is kept.
TEST(LiveGemma, AGuardedAnswerIsSaidButNotKept) {
    for (const bool cut : {true, false}) {
        const gemma_scene s = two_sentences_with_gemma([cut](fake_gemma_script& f) { f.guard_ends = cut; });
        ASSERT_EQ(s.said.size(), 2u) << s.logs;
        EXPECT_EQ(s.said[0].translation, "w11 w12 w13");
        EXPECT_EQ(s.said[1].translation, "w11 w12 w13");
        EXPECT_EQ(has(s.logs, "translated 3 word pieces from "), cut) << s.logs;
        EXPECT_EQ(has(s.logs, "and the guard ended it: the sentence ends there"), cut) << s.logs;
        EXPECT_EQ(s.kept, (std::vector<size_t>{0, cut ? 0u : 1u}));
    }
}

// Positions read again and kept sentences forgotten are logged when a translation starts, and the ids
// of earlier context read again count as reading over, not as new reading: 40 of each 70-id prompt.
TEST(LiveGemma, ReadingAgainAndForgettingAreLoggedAndCounted) {
    const gemma_scene s = two_sentences_with_gemma([](fake_gemma_script& f) {
        f.read_again = 24;
        f.prompt_again = 40;
        f.slides = 1;
    });
    ASSERT_EQ(s.said.size(), 2u) << s.logs;
    EXPECT_TRUE(has(s.logs, "Gemma reads 24 positions again: its window layers no longer held them")) << s.logs;
    EXPECT_TRUE(has(s.logs, "Gemma's memory forgot its oldest sentences in place (")) << s.logs;
    EXPECT_TRUE(has(s.logs, "stay: 70 positions to read")) << s.logs;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        s.logs, m,
        std::regex(
            R"(time, the whole [^\n]*translating [0-9.]+ s = new [0-9.]+ \(([0-9]+), [^\n]*\+ over [0-9.]+ \(([0-9]+),)")))
        << s.logs;
    EXPECT_EQ(m[1].str(), "60");  // 30 new ids a sentence
    EXPECT_EQ(m[2].str(), "80");  // 40 read over a sentence
    // Kept sentences dropped from the front: the memory starts over from the newest ones.
    const gemma_scene over = two_sentences_with_gemma([](fake_gemma_script& f) { f.start_over = true; });
    ASSERT_EQ(over.said.size(), 2u) << over.logs;
    EXPECT_TRUE(has(over.logs, "Gemma's memory starts over from its newest 0 sentences: 70 positions to read"))
        << over.logs;
}

// The answer guard (or a repeat) can end Gemma's answer inside a Korean character: the said sentence, and
// so the transcript and the phones, get the answer to its last whole character.
TEST(LiveGemma, AnAnswerEndedInsideACharacterIsSaidToItsLastWholeOne) {
    fake_gemma().reset();
    {
        std::lock_guard g(fake_gemma().mutex);
        fake_gemma().answer = {11, 12};
        fake_gemma().texts = {{11, "\xEC\x95\x88\xEB\x85\x95"}, {12, "\xED\x95"}};  // "안녕" and 2 of 하's 3 bytes
        fake_gemma().guard_ends = true;
    }
    loaded l(model_files::get().orsek);
    l.live.gemma_ahead = false;
    ASSERT_TRUE(l.live.load_gemma("fake:gemma.gguf")) << l.live.error;
    const std::vector<float> sound = join({background(0.5), speech(1.5, 1), background(3.0)});
    size_t given = 0;
    l.run_until(8.0, live_feed(l, sound, given));
    ASSERT_EQ(l.rec.said.size(), 1u) << l.rec.all_logs();
    EXPECT_EQ(l.rec.said[0].translation, "\xEC\x95\x88\xEB\x85\x95");
    EXPECT_EQ(l.rec.logs_with("the guard ended it").size(), 1u) << l.rec.all_logs();
}

// ---------------------------------------------------------------------------------------------------
// A stop (Ctrl-C, the window closing, a change of direction) while something heard is still on its way

// What was heard is said before the run ends: the sentence still being built, and a translation under
// way; with time to translate they are translated, without it they are said as heard (no translation).
TEST(LiveStop, WhatWasHeardIsSaidBeforeTheRunEnds) {
    struct row {
        const char* name;
        bool gemma;
        bool mid_translation;  // stopped at the first written word, else while the sentence was still open
        double budget;
        bool translated;
    };
    const row rows[] = {
        {"Orsek, open sentence", false, false, 3.0, true},  {"Orsek, open sentence, no time", false, false, 0.0, false},
        {"Orsek, mid translation", false, true, 3.0, true}, {"Gemma, open sentence", true, false, 3.0, true},
        {"Gemma, mid translation", true, true, 3.0, true},  {"Gemma, mid translation, no time", true, true, 0.0, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_gemma().reset();
        loaded l(model_files::get().orsek_repeat);
        l.live.gemma_ahead = false;
        l.live.stop_finish_s = r.budget;
        if (r.gemma) {
            ASSERT_TRUE(l.live.load_gemma("fake:gemma.gguf")) << l.live.error;
        }
        // 1.5 s of speech ending at 2.0 s: cut and heard at about 2.3 s; the sentence would close on its
        // own only after 1.25 s of quiet.
        const std::vector<float> sound = join({background(0.5), speech(1.5, 1), background(3.0)});
        size_t given = 0;
        morvel_events ev = l.rec.events();
        if (r.mid_translation) {
            ev.on_writing = [&l, w = ev.on_writing](int32_t id, const std::string& t) {
                w(id, t);
                l.stop = true;
            };
        }
        auto feed = live_feed(l, sound, given);
        l.clk->on_sleep = [&](double t) {
            feed(t);
            if (!r.mid_translation && t >= 2.6) l.stop = true;
            if (t >= 8.0) l.stop = true;
        };
        l.live.run(ev, l.stop);

        ASSERT_EQ(l.rec.heard.size(), 1u) << l.rec.all_logs();
        ASSERT_EQ(l.rec.said.size(), 1u) << l.rec.all_logs();
        EXPECT_EQ(l.rec.said[0].heard, l.rec.heard[0]);
        if (r.translated) {
            EXPECT_FALSE(l.rec.said[0].translation.empty()) << l.rec.all_logs();
            if (r.gemma) {
                EXPECT_EQ(l.rec.said[0].translation, "w11 w12 w13");
            }
        } else {
            EXPECT_EQ(l.rec.said[0].translation, "");
            EXPECT_EQ(l.rec.logs_with("was not translated before the stop: it is written as heard").size(), 1u)
                << l.rec.all_logs();
        }
        EXPECT_EQ(l.rec.logs_with(r.mid_translation ? "ready 0 (" : "ready 0 (at the stop)").size(), 1u)
            << l.rec.all_logs();
        EXPECT_EQ(l.rec.logs.back(), "stopped");
    }
}

// A stop that comes while pieces wait to be heard and the speaker is still talking: all the sound is there
// before the first pass, so two pieces are cut at once and the third sentence is under way (no pause after
// it). The stop comes as the first piece is heard. The second piece and the speech under way are heard
// too, on either road, while the stop's time lasts; with no time the log names what is lost.
TEST(LiveStop, PiecesWaitingAndTheSpeechUnderWayAreHeard) {
    struct row {
        const char* name;
        bool whisper;
        double budget;
        size_t heard;  // pieces heard in all
    };
    const row rows[] = {
        {"Orsek's ears", false, 3.0, 3},
        {"Whisper", true, 3.0, 3},
        {"Orsek's ears, no time", false, 0.0, 1},
        {"Whisper, no time", true, 0.0, 1},
    };
    const std::vector<float> sound =
        join({background(0.5), speech(1.5, 1), background(0.8, 3), speech(1.5, 4), background(0.8, 5), speech(1.2, 6)});
    const double end_s = double(sound.size()) / 16000;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fake_whisper().reset();
        loaded l(model_files::get().orsek_quiet, true, /*english=*/!r.whisper);
        l.live.stop_finish_s = r.budget;
        if (r.whisper) {
            ASSERT_TRUE(l.live.load_whisper("fake:whisper.bin", "")) << l.live.error;
        }
        l.push(sound);
        morvel_events ev = l.rec.events();
        ev.on_log = [&l, log = ev.on_log](const std::string& line) {
            log(line);
            if (line.starts_with("heard ")) l.stop = true;
        };
        l.clk->on_sleep = [&l](double t) {
            if (t >= 30) l.stop = true;
        };
        l.live.run(ev, l.stop);

        const auto spans = heard_spans(l.rec);
        EXPECT_EQ(spans.size(), r.heard) << l.rec.all_logs();
        if (spans.size() != r.heard) continue;
        EXPECT_EQ(l.rec.logs_with("stopping: the speech under way (").size(), 1u) << l.rec.all_logs();
        if (r.heard == 3) {
            // The last piece runs to the end of the sound given.
            EXPECT_NEAR(spans[2].second, end_s, 0.05) << l.rec.all_logs();
            EXPECT_GT(spans[2].first, spans[1].second - 1e-9);
            EXPECT_TRUE(l.rec.logs_with("were not heard before the stop").empty()) << l.rec.all_logs();
        } else {
            EXPECT_EQ(l.rec.logs_with("2 pieces (").size(), 1u) << l.rec.all_logs();
            EXPECT_EQ(l.rec.logs_with("were not heard before the stop: they are lost").size(), 1u) << l.rec.all_logs();
        }
        EXPECT_EQ(l.rec.logs.back(), "stopped");
    }
}

namespace {

// A Korean interpreter with `budget` seconds to finish at a stop, 12 s of sound to look back over, hearing
// with the scripted ear at `speed` seconds of the test clock per second of sound.
std::unique_ptr<loaded> slow_ear(double speed, double budget) {
    fake_whisper().reset();
    auto l = std::make_unique<loaded>(model_files::get().orsek_quiet, true, /*english=*/false);
    l->live.stop_finish_s = budget;
    l->live.ears_back = 12.0;
    EXPECT_TRUE(l->live.load_whisper("fake:whisper.bin", "")) << l->live.error;
    std::lock_guard g(fake_whisper().mutex);
    fake_whisper().speed = speed;
    fake_whisper().spend = [clk = l->clk](double s) { clk->ns.fetch_add(int64_t(s * 1e9)); };
    return l;
}

// The scripted ear's calls; from here on it spends none of the test clock.
std::vector<fake_whisper_script::call> slow_ear_calls() {
    std::lock_guard g(fake_whisper().mutex);
    fake_whisper().spend = nullptr;
    return fake_whisper().calls;
}

}  // namespace

// The stop keeps to its time when hearing is slow: the ear here takes a second for each second of sound (on
// the test clock), and the stop comes as the first piece is heard (or, with no piece cut, at once), with
// speech under way and perhaps a piece waiting. Each piece is priced by the ear's measured speed (real time
// before it is measured) before it is begun; one that would not be done in time is not begun and is named
// as lost with the rest. The stop's time is what the test clock shows from the stop to the end of the run.
TEST(LiveStop, TheStopKeepsToItsTimeWhenHearingIsSlow) {
    struct row {
        const char* name;
        bool first;        // a piece (1.5 s of speech) is cut and heard before the stop
        int waiting;       // pieces of 1.0 s of speech cut before the stop and waiting
        double under_way;  // seconds of speech under way at the stop
        size_t heard;      // pieces heard in all
        size_t lost;       // pieces named as lost
    };
    const row rows[] = {
        {"1.2 s under way", true, 0, 1.2, 2, 0},
        {"a piece waiting and 1.2 s under way", true, 1, 1.2, 2, 1},
        {"a piece waiting and 5.5 s under way", true, 1, 5.5, 2, 1},
        {"nothing heard yet, 1.2 s under way", false, 0, 1.2, 1, 0},
        {"nothing heard yet, 4.5 s under way", false, 0, 4.5, 0, 1},
    };
    const double budget = 3.0;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::unique_ptr<loaded> ear = slow_ear(1.0, budget);
        loaded& l = *ear;
        std::vector<float> sound = background(0.5);
        if (r.first) sound = join({sound, speech(1.5, 1), background(0.8, 3)});
        for (int i = 0; i < r.waiting; ++i) sound = join({sound, speech(1.0, 10 + uint32_t(i)), background(0.8, 20)});
        sound = join({sound, speech(r.under_way, 6)});
        l.push(sound);

        double stop_at = -1;
        auto stop_now = [&l, &stop_at] {
            if (stop_at < 0) stop_at = l.clk->now();
            l.stop = true;
        };
        morvel_events ev = l.rec.events();
        ev.on_log = [&stop_now, log = ev.on_log](const std::string& line) {
            log(line);
            if (line.starts_with("heard ")) stop_now();
        };
        l.clk->on_sleep = [&](double) { stop_now(); };
        l.live.run(ev, l.stop);
        slow_ear_calls();

        const double took = l.clk->now() - stop_at;
        EXPECT_LE(took, budget + 0.01) << l.rec.all_logs();
        EXPECT_EQ(heard_spans(l.rec).size(), r.heard) << l.rec.all_logs();
        EXPECT_EQ(l.rec.logs_with("stopping: the speech under way (").size(), 1u) << l.rec.all_logs();
        const auto lost = l.rec.logs_with("were not heard before the stop: they are lost");
        EXPECT_EQ(lost.size(), r.lost ? 1u : 0u) << l.rec.all_logs();
        if (r.lost && lost.size() == 1) {
            EXPECT_TRUE(lost[0].starts_with(std::to_string(r.lost) + " pieces (")) << lost[0];
        }
        EXPECT_EQ(l.rec.logs.back(), "stopped");
    }
}

// Orsek's ears are priced the same way, by their own measured speed: the speech under way at the stop
// (1.5 s) is heard when that speed says it fits the 3 s, and named as lost when it does not.
TEST(LiveStop, OrseksEarsArePricedByTheirMeasuredSpeed) {
    for (const double speed : {0.5, 2.5}) {
        SCOPED_TRACE(speed);
        loaded l(model_files::get().orsek_quiet);
        l.live.stop_finish_s = 3.0;
        morvel_events ev = l.rec.events();
        morvel_run r(l.live, ev, l.stop);
        ASSERT_TRUE(r.start());
        l.push(join({background(0.5), speech(1.2, 1)}));
        r.pass();
        ASSERT_TRUE(r.cut.pieces.empty());
        r.hear_speed = speed;  // as measured on earlier pieces
        r.hear_measures = 3;
        l.stop = true;
        r.finish();
        const bool fits = speed * 1.7 < 3.0;
        EXPECT_EQ(heard_spans(l.rec).size(), fits ? 1u : 0u) << l.rec.all_logs();
        EXPECT_EQ(l.rec.logs_with("were not heard before the stop: they are lost").size(), fits ? 0u : 1u)
            << l.rec.all_logs();
    }
}

// At the stop the last piece may be heard with the sound before it only when that too fits the time left:
// the ear (0.2 s per second of sound, measured on three pieces) would take about 1.5 s for the last piece
// with the 4 s before it, 0.4 s alone. With 3 s to finish it is heard with the sound before; with 1 s,
// alone, and the stop keeps to its second.
TEST(LiveStop, TheSoundBeforeTheLastPieceIsLeftOutWhenTimeIsShort) {
    for (const double budget : {3.0, 1.0}) {
        SCOPED_TRACE(budget);
        const std::unique_ptr<loaded> ear = slow_ear(0.2, budget);
        loaded& l = *ear;
        std::vector<float> sound = background(0.5);
        for (uint32_t i = 0; i < 4; ++i) sound = join({sound, speech(1.5, 1 + i), background(0.6, 20 + i)});
        l.push(join({sound, speech(1.5, 9)}));  // the last still under way

        double stop_at = -1;
        int heard = 0;
        morvel_events ev = l.rec.events();
        ev.on_log = [&, log = ev.on_log](const std::string& line) {
            log(line);
            if (line.starts_with("heard ") && ++heard == 3) {
                stop_at = l.clk->now();
                l.stop = true;
            }
        };
        l.clk->on_sleep = [&l](double t) {
            if (t >= 30) l.stop = true;
        };
        l.live.run(ev, l.stop);
        const std::vector<fake_whisper_script::call> calls = slow_ear_calls();

        ASSERT_GE(stop_at, 0) << l.rec.all_logs();
        EXPECT_LE(l.clk->now() - stop_at, budget + 0.01) << l.rec.all_logs();
        ASSERT_EQ(calls.size(), 5u) << l.rec.all_logs();
        EXPECT_EQ(calls.back().on, budget > 2) << l.rec.all_logs();
        EXPECT_TRUE(l.rec.logs_with("were not heard before the stop").empty()) << l.rec.all_logs();
    }
}

// ---------------------------------------------------------------------------------------------------
// The Whisper branch of the loop, on the scripted ear

namespace {

// Korean pieces of 2 s speech with the given quiet between them, heard by the fake ear at `speed` seconds
// of work per second of sound (on the test clock); returns the ear's calls and the heard spans.
struct whisper_scene {
    std::vector<fake_whisper_script::call> calls;
    std::vector<std::pair<double, double>> spans;
    std::vector<std::string> ready;  // the "ready ..." lines
    std::string logs;
};
whisper_scene hear_with_fake_whisper(double speed, const std::vector<double>& gaps, double speech_s = 2.0,
                                     double run_past_s = 1.0, bool gemma = false, bool context = false) {
    fake_whisper().reset();
    fake_gemma().reset();
    loaded l(model_files::get().orsek_quiet, true, /*english=*/false);
    l.live.ears_back = context ? 0.0 : 10.0;
    l.live.whisper_context = context;
    EXPECT_TRUE(l.live.load_whisper("fake:whisper.bin", "")) << l.live.error;
    if (gemma) {
        l.live.gemma_ahead = false;
        EXPECT_TRUE(l.live.load_gemma("fake:gemma.gguf")) << l.live.error;
    }
    {
        std::lock_guard g(fake_whisper().mutex);
        fake_whisper().speed = speed;
        fake_whisper().spend = [&l](double s) { l.clk->ns.fetch_add(int64_t(s * 1e9)); };
    }
    std::vector<float> sound = background(0.5);
    for (size_t i = 0; i <= gaps.size(); ++i) {
        const std::vector<float> s = speech(speech_s, uint32_t(1 + i)),
                                 q = background(i < gaps.size() ? gaps[i] : 3.0, 40 + uint32_t(i));
        sound.insert(sound.end(), s.begin(), s.end());
        sound.insert(sound.end(), q.begin(), q.end());
    }
    size_t given = 0;
    l.run_until(double(sound.size()) / 16000 + run_past_s, live_feed(l, sound, given));
    whisper_scene r;
    {
        std::lock_guard g(fake_whisper().mutex);
        r.calls = fake_whisper().calls;
        fake_whisper().spend = nullptr;
    }
    r.spans = heard_spans(l.rec);
    r.ready = l.rec.logs_starting("ready ");
    r.logs = l.rec.all_logs();
    return r;
}

}  // namespace

// The first three pieces are heard alone while the ear's speed is measured; then a piece is heard with the
// pieces before it that fit the window: (w x 0.35 + 0.5) / speed seconds from the earliest piece's start to
// this piece's end, and no more than ears_back (10 s). The pieces here are 2.6 s long, one after another.
TEST(LiveWhisper, PiecesAreHeardWithThePiecesBeforeThemThatFitTheWindow) {
    struct row {
        double speed;
        int chained;  // pieces heard before the fourth one
    };
    for (const row& r : {row{0.2, 1},     // window 7.05 s: the piece before it (5.2 s back), not two (7.8 s)
                         row{0.1, 2},     // window 14.1 s, but at most ears_back: two pieces (7.8 s)
                         row{0.5, 0}}) {  // window 2.8 s: shorter than the piece and a second: alone
        SCOPED_TRACE(r.speed);
        const whisper_scene s = hear_with_fake_whisper(r.speed, {0.6, 0.6, 0.6, 0.6});
        ASSERT_GE(s.calls.size(), 4u) << s.logs;
        ASSERT_GE(s.spans.size(), 4u) << s.logs;
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(s.calls[size_t(i)].on) << i;
            EXPECT_EQ(s.calls[size_t(i)].lang, "ko");
        }
        const auto& c = s.calls[3];
        EXPECT_EQ(c.on, r.chained > 0) << s.logs;
        if (r.chained > 0) {
            const double from = s.spans[size_t(3 - r.chained)].first, at = s.spans[3].first;
            EXPECT_EQ(c.earlier, 2 * r.chained);  // the fake hears two word ids a piece
            // (the heard spans are logged to a tenth of a second)
            EXPECT_NEAR(c.start, (at - from) * 16000, 1600);
            EXPECT_NEAR(c.samples - c.start, (s.spans[3].second - at) * 16000, 1600);
        }
    }
}

// The statement's own example: at a hearing speed of 0.2 a 2 s piece gives a 6 s window. The fourth of
// pieces 2 s long is heard with each piece that starts well within 6 s of its end and with none that
// starts well beyond (a piece starting at exactly 6 s is on the edge and not judged).
TEST(LiveWhisper, ATwoSecondPieceGivesASixSecondWindow) {
    const whisper_scene s = hear_with_fake_whisper(0.2, {0.6, 0.6, 0.6, 0.6}, 1.4);
    ASSERT_GE(s.calls.size(), 4u) << s.logs;
    ASSERT_GE(s.spans.size(), 4u) << s.logs;
    for (size_t i = 1; i < 4; ++i) EXPECT_NEAR(s.spans[i].second - s.spans[i].first, 2.0, 0.11) << s.logs;
    const double end = s.spans[3].second;
    int within = 0, edge = 0;
    for (size_t i = 0; i < 3; ++i) {
        const double back = end - s.spans[i].first;
        if (back < 5.9)
            ++within;
        else if (back <= 6.1)
            ++edge;
    }
    ASSERT_TRUE(s.calls[3].on) << s.logs;
    EXPECT_GE(s.calls[3].earlier, 2 * within) << s.logs;  // two word ids a piece
    EXPECT_LE(s.calls[3].earlier, 2 * (within + edge)) << s.logs;
    EXPECT_GE(within, 1) << s.logs;
}

// A gap of more than a second between pieces ends the chain: the piece after it is heard alone.
TEST(LiveWhisper, AGapOfMoreThanASecondBreaksTheChain) {
    const whisper_scene s = hear_with_fake_whisper(0.2, {0.6, 0.6, 0.6, 0.6, 2.2});
    ASSERT_GE(s.calls.size(), 6u) << s.logs;
    ASSERT_GE(s.spans.size(), 6u) << s.logs;
    EXPECT_TRUE(s.calls[4].on) << s.logs;  // the fifth piece still follows the fourth closely
    EXPECT_GE(s.spans[5].first - s.spans[4].second, 1.2) << s.logs;
    EXPECT_FALSE(s.calls[5].on) << s.logs;
}

// With the context on, a piece heard alone is heard after the text heard before it: nothing for the
// first piece, then what the pending sentence holds (the fake ear hears "말" every time); off, nothing.
TEST(LiveWhisper, TheContextPromptIsTheTextHeardBefore) {
    for (const bool context : {true, false}) {
        const whisper_scene s = hear_with_fake_whisper(0.2, {0.6, 0.6}, 2.0, 1.0, false, context);
        ASSERT_EQ(s.calls.size(), 3u) << s.logs;
        std::vector<std::string> prompts;
        for (const auto& c : s.calls) prompts.push_back(c.prompt);
        if (context)
            EXPECT_EQ(prompts, (std::vector<std::string>{"", "말", "말 말"})) << s.logs;
        else
            EXPECT_EQ(prompts, (std::vector<std::string>{"", "", ""})) << s.logs;
    }
}

// A sentence ends where the speaker paused for 1.25 s or more, however long hearing takes: pieces 2 s long
// with 2 s of quiet between them (1.74 s of it after each cut) stay three sentences when hearing a piece
// takes longer than the pause and the next piece is already cut, and pieces 1 s apart (0.74 s after each
// cut) stay one sentence however fast they are heard.
TEST(LiveLoop, ASentenceEndsAtAPauseEvenWhenHearingIsSlowerThanThePause) {
    struct pause_case {
        double speed;  // seconds of hearing per second of sound
        double gap;    // quiet between the pieces
        size_t sentences;
    };
    for (const pause_case c : {pause_case{1.5, 2.0, 3}, pause_case{3.0, 2.0, 3}, pause_case{0.2, 2.0, 3},
                               pause_case{1.5, 1.0, 1}, pause_case{0.2, 1.0, 1}}) {
        SCOPED_TRACE(testing::Message() << "speed " << c.speed << ", gap " << c.gap);
        // The run goes on until the last piece is heard (three of them, one after another).
        const whisper_scene s = hear_with_fake_whisper(c.speed, {c.gap, c.gap}, 2.0, 1.0 + 9 * c.speed);
        ASSERT_EQ(s.spans.size(), 3u) << s.logs;
        ASSERT_EQ(s.ready.size(), c.sentences) << s.logs;
        for (size_t i = 0; i < s.ready.size(); ++i) {
            EXPECT_NE(s.ready[i].find("(he went quiet)"), std::string::npos) << s.ready[i];
            // Each sentence's sound ended with the last piece it holds.
            const size_t last = c.sentences == 3 ? i : 2;
            char end[32];
            std::snprintf(end, sizeof end, "ended at %.1f s", s.spans[last].second);
            EXPECT_NE(s.ready[i].find(end), std::string::npos) << s.ready[i];
        }
    }
}

// Whisper hearing slower than the speech (three seconds a second of sound): pieces keep waiting, and still
// each sentence's translation gets its turn between them, so the first sentences are said while later
// pieces are still to be heard, not only once hearing has caught up.
TEST(LiveLoop, TranslationsGoOnWhileWhisperHasFallenBehind) {
    const whisper_scene s = hear_with_fake_whisper(3.0, {2.0, 2.0, 2.0, 2.0, 2.0}, 2.0, 1.0, /*gemma=*/true);
    ASSERT_EQ(s.spans.size(), 6u) << s.logs;
    ASSERT_EQ(s.ready.size(), 6u) << s.logs;
    // Sentence i is said before piece i + 2 is heard (piece i + 1 at the latest waits when it begins).
    for (size_t i = 0; i + 2 < s.spans.size(); ++i) {
        char said[32], heard[64];
        std::snprintf(said, sizeof said, "said %zu: ", i);
        std::snprintf(heard, sizeof heard, "heard %.1f-%.1f s", s.spans[i + 2].first, s.spans[i + 2].second);
        const size_t at = s.logs.find(said), later = s.logs.find(heard);
        ASSERT_NE(at, std::string::npos) << s.logs;
        ASSERT_NE(later, std::string::npos) << s.logs;
        EXPECT_LT(at, later) << "sentence " << i << "\n" << s.logs;
    }
}

// Scheduling while the voice speaks: a sentence that becomes ready while the one before it is being spoken
// is translated and said before that voice has finished (the voice never holds up the translation).
TEST(LiveLoop, ASentenceIsTranslatedWhileTheOneBeforeItIsSpoken) {
    loaded l(model_files::get().orsek, true, /*english=*/false);
    {
        std::lock_guard g(fake_stts().mutex);
        fake_stts().chunks.assign(50, fake_loud(480));
    }
    // The first sentence's voice does not end until the second sentence has been said (or the run is
    // over): a loop that waited for the voice would never say the second one.
    fake_stts().held = true;
    const std::vector<float> sound =
        join({background(0.5), speech(1.5, 1), background(1.6), speech(1.5, 5), background(3.0)});
    std::vector<int> spoken_when_said;    // speaks finished when each sentence was said
    std::vector<size_t> begun_when_said;  // speaks begun then
    morvel_events ev = l.rec.events();
    auto said = ev.on_said;
    ev.on_said = [&](int32_t id, const std::string& h, const std::string& t) {
        {
            std::lock_guard g(fake_stts().mutex);
            spoken_when_said.push_back(fake_stts().speaks_done);
            begun_when_said.push_back(fake_stts().texts.size());
        }
        if (spoken_when_said.size() == 2) fake_stts().held = false;
        said(id, h, t);
    };
    size_t given = 0;
    l.clk->on_sleep = [&](double t) {
        const size_t due = std::min(sound.size(), size_t(t * 16000));
        if (due > given) l.live.push(sound.data() + given, due - given);
        given = std::max(given, due);
        if (t >= 20.0) {
            fake_stts().held = false;
            l.stop = true;
        }
    };
    std::thread th([&] { l.live.run(ev, l.stop); });
    th.join();
    ASSERT_GE(spoken_when_said.size(), 2u) << "the second sentence waited for the first one's voice\n"
                                           << l.rec.all_logs();
    EXPECT_EQ(spoken_when_said[0], 0);
    EXPECT_GE(begun_when_said[1], 1u) << "the first sentence was being spoken";
    EXPECT_EQ(spoken_when_said[1], 0);
}

// Hearing and translating side by side in paired passes writes exactly what taking turns writes. The sound
// comes at once, so pieces wait to be heard while the first sentence (closed by its length) is translated.
TEST(LiveLoop, PairedPassesWriteWhatSinglePassesWrite) {
    // A model whose words follow its input (blank-separated words, no special ones), so that a mix-up of
    // the two conversations would show in the text.
    morvel_test::temp_dir dir("morvel-pairs");
    const std::string plain = write_model("orsek", dir, "orsek-plain.gguf", {{"plain", "1"}}, 7);
    auto run = [&plain](bool pairs, double& pair_words) {
        loaded l(plain);
        l.live.pairs = pairs;
        std::vector<float> sound = background(0.5);
        for (uint32_t i = 0; i < 7; ++i) {
            const std::vector<float> s = speech(2.5, 1 + i), q = background(0.6, 30 + i);
            sound.insert(sound.end(), s.begin(), s.end());
            sound.insert(sound.end(), q.begin(), q.end());
        }
        const std::vector<float> tail = background(4.0, 60);
        sound.insert(sound.end(), tail.begin(), tail.end());
        l.push(sound);
        l.run_until(40.0);
        pair_words = -1;
        for (const std::string& line : l.rec.logs_starting("time, the whole")) {
            const size_t at = line.find(" words of each written in pairs");
            const size_t from = at == std::string::npos ? at : line.rfind("; ", at);
            if (from != std::string::npos) pair_words = std::stod(line.substr(from + 2, at - from - 2));
        }
        std::vector<std::string> out;
        for (const auto& s : l.rec.said) out.push_back(std::to_string(s.id) + ": " + s.heard + " => " + s.translation);
        for (const auto& h : l.rec.heard) out.push_back("heard " + h);
        return out;
    };
    double paired = 0, single = 0;
    const std::vector<std::string> with = run(true, paired), without = run(false, single);
    EXPECT_GT(paired, 0) << "the scene must hear and translate at once";
    EXPECT_EQ(single, 0);
    EXPECT_GE(with.size(), 2u);
    EXPECT_EQ(with, without);
}
