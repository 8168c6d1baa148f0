// Translation with Orsek, said sentences, the voice queue and the voice thread: guards and the kept
// sentences of the translating memory, the early front, splitting for the voice, quiet trimming,
// seeds, failures, stopping, and whole runs with the scripted Sirel engine and own voice.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fakes/fake_stts.h"
#include "support/eventually.h"
#include "fakes/fake_talk.h"
#include "fakes/live_fixture.h"
#include "live/live_run.h"
#include "stts.h"
#include "live/text_rules.h"

using namespace live_test;

namespace {

// An interpreter without models, with a voice queue and the test clock, for the said-sentence items.
struct bare {
    morvel_live live;
    std::shared_ptr<test_clock> clk = std::make_shared<test_clock>();
    recorder rec;
    morvel_events ev = rec.events();
    std::atomic<bool> stop{false};
    std::unique_ptr<morvel_run> r;

    bare() {
        live.clock_source = clk;
        live.voice_queue = std::make_unique<morvel_voice_queue>(nullptr);
        r = std::make_unique<morvel_run>(live, ev, stop);
        r->english = false;
    }
    ~bare() { stop = true; }
    void sentence(size_t letters) {
        morvel_run::sentence s;
        s.with_terms = std::string(letters, 'a');
        r->sentences.push_back(s);
        r->tr_sentence = r->sentences.size() - 1;
    }
    std::vector<voice_item> items() {
        std::lock_guard l(live.voice_queue->mutex);
        return {live.voice_queue->items.begin(), live.voice_queue->items.end()};
    }
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Splitting and trimming rules

TEST(LiveVoiceRules, PartsForTheVoice) {
    struct c {
        const char* text;
        std::vector<std::string> parts;
    } cases[] = {
        {"First of all, we will start now, and then we go home",
         {"First of all, we will start now,", "and then we go home"}},
        {"First of all, we will start, then", {"First of all, we will start, then"}},
        {"One two three four; five six seven eight", {"One two three four;", "five six seven eight"}},
        {"Yes, no", {"Yes, no"}},
        {"", {}},
        {"   ", {}},
    };
    for (const c& k : cases) EXPECT_EQ(morvel_voice_parts(k.text), k.parts) << k.text;
}

TEST(LiveVoiceRules, TrailingQuietKept) {
    struct c {
        const char* text;
        bool queued;
        double waiting;
        uint64_t samples;
    } cases[] = {
        {"and then,", true, 4.0, 8640},  // a comma at the end: 0.36 s
        {"and then; ", false, 0, 8640},
        {"we go.", false, 0, 9120},   // nothing queued: 0.38 s
        {"we go.", true, 4.0, 6720},  // 4 s waiting: 0.28 s
        {"we go.", true, 7.99, uint64_t((0.38 - 0.025 * 7.99) * 24000)},
        {"we go.", true, 8.0, 4320},  // 8 s or more: 0.18 s
        {"we go.", true, 30.0, 4320},
    };
    for (const c& k : cases) EXPECT_EQ(morvel_tail_quiet(k.text, k.queued, k.waiting).samples, k.samples) << k.text;
}

// ---------------------------------------------------------------------------------------------------
// The sample callback

namespace {

struct take_fixture {
    recorder rec;
    morvel_events ev = rec.events();
    std::atomic<bool> stop{false};
    std::atomic<double> play_end{0.0};
    morvel_take take;
    take_fixture() {
        take.events = &ev;
        take.stop = &stop;
        take.now_fn = [] { return 1.0; };
        take.play_end_ptr = &play_end;
        take.id = 4;
    }
    bool feed(const std::vector<float>& s) { return morvel_take_audio(s.data(), s.size(), &take); }
    size_t sent() {
        std::lock_guard l(rec.mutex);
        return rec.sound[4].size();
    }
};

}  // namespace

TEST(LiveTake, LeadingQuietIsCutTo60Ms) {
    for (size_t chunk : {size_t(24000), size_t(2400), size_t(1000)}) {
        SCOPED_TRACE(chunk);
        take_fixture f;
        const std::vector<float> lead = fake_quiet(24000, 0.0f);
        for (size_t at = 0; at < lead.size(); at += chunk)
            f.feed(std::vector<float>(lead.begin() + long(at), lead.begin() + long(std::min(at + chunk, lead.size()))));
        EXPECT_EQ(f.sent(), 0u);
        EXPECT_LE(f.take.held.size(), 1440u + chunk);
        f.feed(fake_loud(12000));
        EXPECT_EQ(f.sent(), 1440u + 12000u);
        EXPECT_FALSE(f.take.before_sound);
        EXPECT_DOUBLE_EQ(f.take.first_at, 1.0);
        EXPECT_NEAR(f.play_end.load(), 1.0 + 13440.0 / 24000, 1e-12);
        std::lock_guard l(f.rec.mutex);
        for (size_t i = 0; i < 1440; ++i) ASSERT_EQ(f.rec.sound[4][i], 0.0f);
    }
}

TEST(LiveTake, InnerQuietWaitsForSoundAndANeverLoudTextSendsNothing) {
    take_fixture f;
    f.feed(fake_loud(4800));
    EXPECT_EQ(f.sent(), 4800u);
    f.feed(fake_quiet(12000, 0.001f));  // -63 dB: quiet
    EXPECT_EQ(f.sent(), 4800u);
    EXPECT_EQ(f.take.held.size(), 12000u);
    f.feed(fake_loud(4800));
    EXPECT_EQ(f.sent(), 4800u + 12000u + 4800u);
    EXPECT_TRUE(f.take.held.empty());

    take_fixture g;
    for (int i = 0; i < 10; ++i) g.feed(fake_quiet(4800, 0.002f));
    EXPECT_EQ(g.sent(), 0u);
    EXPECT_TRUE(g.take.before_sound);
    EXPECT_EQ(g.take.held.size(), 1440u);
}

TEST(LiveTake, TheStopFlagAsksTheEngineToStop) {
    take_fixture f;
    EXPECT_TRUE(f.feed(fake_loud(480)));
    f.stop = true;
    EXPECT_FALSE(f.feed(fake_loud(480)));
}

// ---------------------------------------------------------------------------------------------------
// The voice thread with the scripted engine

namespace {

struct voice_thread_fixture {
    recorder rec;
    morvel_events ev = rec.events();
    std::atomic<bool> stop{false};
    std::unique_ptr<morvel_voice_queue> q;
    std::thread th;
    std::atomic<bool> wanted{true};

    voice_thread_fixture() {
        fake_stts().reset();
        q = std::make_unique<morvel_voice_queue>(stts_new("fake", STTS_UNIT_CPU, "en"));
        morvel_voice_thread_args a;
        a.queue = q.get();
        a.stop = &stop;
        a.voice_test = [this] { return wanted.load(); };
        const auto t0 = std::chrono::steady_clock::now();
        a.now = [t0] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(); };
        a.events = &ev;
        a.log = [this](const std::string& line) {
            std::lock_guard l(rec.mutex);
            rec.logs.push_back(line);
        };
        th = std::thread(morvel_voice_thread, std::move(a));
    }
    ~voice_thread_fixture() {
        stop = true;
        q->ready.notify_all();
        if (th.joinable()) th.join();
    }
    void queue(int32_t id, const std::string& text, bool more = false) {
        {
            std::lock_guard l(q->mutex);
            q->items.push_back({id, text, 0.0, more});
        }
        q->ready.notify_one();
    }
    bool wait_speaks(int n) {
        for (int i = 0; i < 4000; ++i) {
            {
                std::lock_guard l(fake_stts().mutex);
                if (fake_stts().speaks_done >= n) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // The thread logs right after the engine returns.
        for (int i = 0; i < 4000 && int(rec.logs_with(" ").size()) < n; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard l(fake_stts().mutex);
        return fake_stts().speaks_done >= n;
    }
};

}  // namespace

TEST(LiveVoiceThread, SpeaksWithSeedsTrimsQuietAndSurvivesAFailure) {
    voice_thread_fixture f;
    {
        std::lock_guard l(fake_stts().mutex);
        fake_stts().chunks = {fake_quiet(24000), fake_loud(4800), fake_quiet(4800, 0.001f), fake_loud(4800),
                              fake_quiet(24000, 0.001f)};
        fake_stts().fail_text = "this one fails.";
    }
    f.queue(7, "we go home.");
    ASSERT_TRUE(f.wait_speaks(1));  // alone in the queue: 0.38 s of its trailing quiet is kept
    f.queue(3, "this one fails.");
    f.queue(8, "and then,", true);
    ASSERT_TRUE(f.wait_speaks(3));
    std::lock_guard l(fake_stts().mutex);
    EXPECT_EQ(fake_stts().seeds, (std::vector<uint64_t>{18, 14, 19}));
    std::lock_guard r(f.rec.mutex);
    // 60 ms of the leading quiet, loud, the held inner quiet, loud, then the kept trailing quiet.
    EXPECT_EQ(f.rec.sound[7].size(), 1440u + 4800 + 4800 + 4800 + 9120);
    EXPECT_EQ(f.rec.sound[8].size(), 1440u + 4800 + 4800 + 4800 + 8640);
    EXPECT_EQ(f.rec.sound.count(3), 0u);
    ASSERT_EQ(f.rec.logs.size(), 3u);
    EXPECT_EQ(f.rec.logs[0].rfind("spoke 7: 2.60 s of speech, waited ", 0), 0u) << f.rec.logs[0];
    EXPECT_NE(f.rec.logs[0].find("first sound 40 ms, made in 80 ms"), std::string::npos) << f.rec.logs[0];
    // Alone in the queue: nothing was reckoned to wait, and the line does not show -1 for it.
    EXPECT_TRUE(f.rec.logs[0].ends_with(", 620 ms of quiet left off its end")) << f.rec.logs[0];
    EXPECT_NE(f.rec.logs[0].find(" ms after it was translated, "), std::string::npos) << f.rec.logs[0];
    for (const std::string& line : f.rec.logs) EXPECT_EQ(line.find("-1"), std::string::npos) << line;
    EXPECT_EQ(f.rec.logs[1], "voice failed on 3: the fake engine failed on purpose");
    EXPECT_NE(f.rec.logs[2].find(", more of it follows"), std::string::npos) << f.rec.logs[2];
    // The estimates moved towards what was spoken.
    EXPECT_NE(f.q->s_per_byte.load(), 0.07);
    EXPECT_NEAR(f.q->first_sound_s.load(), 0.9 * (0.9 * 0.1 + 0.004) + 0.004, 1e-12);
}

TEST(LiveVoiceThread, AQuietTextSendsNothingAndAnUnwantedItemIsDropped) {
    voice_thread_fixture f;
    {
        std::lock_guard l(fake_stts().mutex);
        fake_stts().chunks = {fake_quiet(24000, 0.002f), fake_quiet(24000, 0.002f)};
    }
    f.queue(1, "hush.");
    ASSERT_TRUE(f.wait_speaks(1));
    f.wanted = false;
    f.queue(2, "not wanted.");
    // The thread has taken the second item and let it go once nothing waits and nothing is spoken
    // (it takes an item and marks itself speaking under one lock), and the first one's line is out.
    ASSERT_TRUE(morvel_test::eventually([&] {
        std::lock_guard l(f.q->mutex);
        return f.q->items.empty() && !f.q->speaking;
    }));
    ASSERT_TRUE(morvel_test::eventually([&] {
        std::lock_guard r(f.rec.mutex);
        return !f.rec.logs.empty();
    }));
    std::lock_guard l(fake_stts().mutex);
    EXPECT_EQ(fake_stts().speaks_done, 1);
    std::lock_guard r(f.rec.mutex);
    EXPECT_TRUE(f.rec.sound.empty());
    ASSERT_EQ(f.rec.logs.size(), 1u);
    EXPECT_NE(f.rec.logs[0].find(", nothing loud enough to send, 0 ms of quiet left off its end"), std::string::npos)
        << f.rec.logs[0];
    EXPECT_EQ(f.rec.logs[0].find("-1"), std::string::npos) << f.rec.logs[0];
}

TEST(LiveVoiceThread, StopEndsSpeakingAndTheThread) {
    voice_thread_fixture f;
    {
        std::lock_guard l(fake_stts().mutex);
        fake_stts().chunks.assign(2000, fake_loud(480));  // 40 s of sound, 2 ms a chunk
        fake_stts().chunk_sleep_ms = 2;
    }
    f.queue(5, "a long one.");
    for (int i = 0; i < 2000 && f.rec.sound.empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto t0 = std::chrono::steady_clock::now();
    f.stop = true;
    f.q->ready.notify_all();
    f.th.join();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_LT(waited, 2.0);  // a guard against hanging; the real latency is a chunk
    std::lock_guard l(fake_stts().mutex);
    EXPECT_EQ(fake_stts().stopped_by_callback, 1);
}

// ---------------------------------------------------------------------------------------------------
// The early front and the said step

TEST(LiveSaid, PullFrontDecides) {
    struct c {
        const char* name;
        std::string text;
        size_t letters;
        uint64_t ids;
        double playing;
        double token_s;
        bool busy;
        std::string pulled;  // empty: nothing pulled
    } cases[] = {
        {"sentence end, voice idle", "Yes, we can do that. And", 100, 5, 0, 0.06, false, "Yes, we can do that."},
        {"voice plays long enough", "Yes, we can do that. And", 100, 5, 3.2, 0.06, false, ""},
        {"one word before the comma", "Yes, we can", 100, 3, 0, 0.06, false, ""},
        {"comma that ends in time", "Well, if we all agree, then", 30, 6, 0, 0.06, false, "Well, if we all agree,"},
        {"comma that would end too early", "Well, if we all agree, then", 100, 6, 0, 0.06, false, ""},
        {"last two bytes never cut", "Go on.", 100, 2, 0, 0.06, false, ""},
        {"cut before the last two bytes", "Go on. X", 100, 3, 0, 0.06, false, "Go on."},
        {"one word is too few", "Go. X", 100, 2, 0, 0.06, false, ""},
        {"2 s playing, rest due in 1.5 s", "Yes, we can do that. And", 50, 6, 2.0, 1.4 / 24, false, ""},
        {"the voice is busy", "Yes, we can do that. And", 100, 5, 0, 0.06, true, ""},
        {"leading blanks do not count", "  Go on. X", 100, 3, 0, 0.06, false, "Go on."},
    };
    for (const c& k : cases) {
        SCOPED_TRACE(k.name);
        bare b;
        b.sentence(k.letters);
        b.r->token_s = k.token_s;
        b.live.voice_queue->play_end_s = k.playing;
        if (k.busy) b.live.voice_queue->speaking = true;
        b.r->pull_front(k.text, k.ids);
        const auto items = b.items();
        if (k.pulled.empty()) {
            EXPECT_TRUE(items.empty());
            EXPECT_EQ(b.r->front_bytes, 0u);
            continue;
        }
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].text, k.pulled);
        EXPECT_TRUE(items[0].more);
        EXPECT_EQ(b.r->front_text, k.pulled);
        EXPECT_EQ(b.r->front_bytes, k.pulled.size() + 1);
        EXPECT_EQ(b.rec.logs_starting("pulled 0: ").size(), 1u);
    }
}

TEST(LiveSaid, ThePulledLineAndTheRestAfterAFrontThatDiffers) {
    bare b;
    b.sentence(100);
    b.r->pull_front("Yes, we can do that. And", 5);
    ASSERT_EQ(b.rec.logs.size(), 1u);
    EXPECT_EQ(b.rec.logs[0],
              "pulled 0: 5 words up to a sentence end, 0.00 s still playing, the rest due in 3.40 s "
              "(55 word pieces), the front takes 1.40 s");
    b.r->say("Yes, we could do that. And more.", 12, false);
    EXPECT_EQ(b.rec.logs_starting("the English of 0 differs from the front the voice was given").size(), 1u);
    const auto items = b.items();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].text, ". And more.");
    EXPECT_FALSE(items[1].more);
    ASSERT_EQ(b.rec.said.size(), 1u);
    EXPECT_EQ(b.rec.said[0].translation, "Yes, we could do that. And more.");
    EXPECT_EQ(b.live.said_count.load(), 1);
    EXPECT_NEAR(b.r->ids_per_letter, 0.8 * 0.6 + 0.2 * 12 / 100.0, 1e-12);
}

TEST(LiveSaid, SayVoicesOnlyWhatIsWantedAndNotBlank) {
    for (int mode = 0; mode < 4; ++mode) {
        SCOPED_TRACE(mode);
        bare b;
        b.sentence(10);
        std::string text = "We go home.";
        if (mode == 0) b.live.voice_on = false;
        if (mode == 1) b.r->english = true;  // Korean translations are never voiced
        if (mode == 2) text = " \n ";
        b.r->say(text, 3, false);
        EXPECT_EQ(b.items().size(), mode == 3 ? 1u : 0u);
        EXPECT_EQ(b.rec.said.size(), 1u);
    }
}

TEST(LiveSaid, AGuardedLoopIsCutBeforeItIsSaid) {
    bare b;
    b.sentence(3);
    const std::string looped = "yes yes yes yes yes yes yes yes yes yes yes yes yes yes yes";
    b.r->say(looped, 15, true);
    const std::string expect = morvel_cut_loop(looped, 3);
    ASSERT_NE(expect, looped);
    EXPECT_EQ(b.rec.said[0].translation, expect);
    EXPECT_EQ(b.rec.logs_starting("cut 0 to ").size(), 1u);
}

// ---------------------------------------------------------------------------------------------------
// Translation with Orsek, one work item at a time

namespace {

struct translating : ::testing::Test {
    morvel_live live;
    std::shared_ptr<test_clock> clk = std::make_shared<test_clock>();
    recorder rec;
    morvel_events ev = rec.events();
    std::atomic<bool> stop{false};
    std::unique_ptr<morvel_run> r;

    void open(const std::string& orsek) {
        fake_stts().reset();
        live.clock_source = clk;
        ASSERT_TRUE(live.load(orsek, model_files::get().mm, 2, "fake", "", true)) << live.error;
        live.english_heard = true;  // into Korean: nothing is voiced
        r = std::make_unique<morvel_run>(live, ev, stop);
        ASSERT_TRUE(r->start());
    }
    void TearDown() override {
        stop = true;
        r.reset();
    }
    void translate(const std::string& text) {
        r->sentence_ready(text, 1.0, 1.0, "test");
        r->start_orsek_translation();
        while (r->translating) r->word_step();
    }
};

}  // namespace

TEST_F(translating, TheLengthGuardAllowsTwoAndAHalfIdsPerLetter) {
    open(model_files::get().orsek_long);
    translate("abcd");
    const auto lines = rec.logs_starting("translated 32 word pieces from 4 letters, past the most a sentence takes");
    EXPECT_EQ(lines.size(), 1u) << rec.all_logs();
    EXPECT_EQ(r->tr_ids.size(), 32u);
    EXPECT_TRUE(r->said_list.empty());
    EXPECT_FALSE(r->translation_memory_built);
    ASSERT_EQ(rec.said.size(), 1u);
    translate("abcd efgh ijkl mnop");  // 16 letters: 40 ids
    EXPECT_EQ(r->tr_ids.size(), 40u);
}

TEST_F(translating, TheRepeatGuardEndsATranslationAndItIsNotKept) {
    open(model_files::get().orsek_repeat);
    translate("we went home");
    EXPECT_EQ(rec.logs_starting("translated the same thing 4 times in a row: the sentence ends there").size(), 1u);
    EXPECT_EQ(r->tr_ids, std::vector<int32_t>(4, model_files::get().repeat_id));
    EXPECT_TRUE(r->said_list.empty());
    // Writing was reported after every id, before the sentence was said.
    ASSERT_EQ(rec.writing.size(), 4u);
    EXPECT_EQ(rec.order.back(), "s0");
    for (size_t i = 1; i < rec.writing.size(); ++i)
        EXPECT_EQ(rec.writing[i].second.rfind(rec.writing[i - 1].second, 0), 0u);
    EXPECT_EQ(rec.said[0].translation, rec.writing.back().second);
}

TEST_F(translating, TheMemoryKeepsTheLastTwoSentencesPastThree) {
    open(model_files::get().orsek_quiet);
    for (const char* s : {"one", "two", "three", "four"}) translate(s);
    ASSERT_EQ(r->said_list.size(), 4u);
    EXPECT_TRUE(r->translation_memory_built);
    const double rebuilt = r->slot_count[1][6];
    translate("five");
    ASSERT_EQ(r->said_list.size(), 3u);
    EXPECT_EQ(r->said_list[0].text, "three");
    EXPECT_EQ(r->said_list[1].text, "four");
    EXPECT_EQ(r->said_list[2].text, "five");
    EXPECT_GT(r->slot_count[1][6], rebuilt);  // built again from the kept two
    // An end-of-turn translation is said empty.
    ASSERT_EQ(rec.said.size(), 5u);
    EXPECT_EQ(rec.said[4].translation, "");
}

TEST_F(translating, WithForgettingTheKeptRowsAreMovedNotComputed) {
    live.forget_tr = true;
    open(model_files::get().orsek_quiet);
    translate("one");
    translate("two");
    ASSERT_EQ(r->said_list.size(), 2u);
    EXPECT_EQ(r->said_list[0].pos, int32_t(r->tr_head.size()));
    EXPECT_EQ(r->said_list[1].pos, r->said_list[0].pos + r->said_list[0].count);
    r->translation_memory_built = false;
    const double computed = r->slot_count[1][6];
    const double slid = r->slid;
    translate("three");
    EXPECT_EQ(r->slot_count[1][6], computed);
    EXPECT_EQ(r->slid - slid, double(r->said_list[0].count + r->said_list[1].count));
}

// ---------------------------------------------------------------------------------------------------
// Whole runs

namespace {

struct whole_run {
    morvel_live live;
    std::shared_ptr<test_clock> clk = std::make_shared<test_clock>();
    recorder rec;
    std::atomic<bool> stop{false};

    // Runs until the test clock passes `until` and `done` says yes (or 20 s of wall time pass).
    void run(double until, std::function<bool()> done, std::function<void(double)> script = {}) {
        const auto t0 = std::chrono::steady_clock::now();
        clk->on_sleep = [&](double t) {
            if (script) script(t);
            const bool late = std::chrono::steady_clock::now() - t0 > std::chrono::seconds(20);
            if ((t >= until && done()) || late) stop = true;
            if (t >= until) std::this_thread::sleep_for(std::chrono::microseconds(200));
        };
        morvel_events ev = rec.events();
        std::thread th([&] { live.run(ev, stop); });
        th.join();
    }
};

}  // namespace

TEST(LiveWholeRun, KoreanIsTranslatedSaidAndSpokenWithTheSirelVoice) {
    const model_files& f = model_files::get();
    fake_stts().reset();
    fake_stts().chunks = {fake_quiet(4800), fake_loud(9600), fake_quiet(2400, 0.001f)};
    whole_run w;
    w.live.clock_source = w.clk;
    ASSERT_TRUE(w.live.load(f.orsek_repeat, f.mm, 2, "fake", "", true)) << w.live.error;
    ASSERT_TRUE(w.live.vad.load(f.vad));
    w.live.english_heard = false;
    const auto s = join({background(1.0), speech(1.5, 1), background(2.0)});
    w.live.push(s.data(), s.size());
    bool second = false;
    w.run(
        1.0,
        [&] {
            std::lock_guard l(fake_stts().mutex);
            return fake_stts().speaks_done >= 2;
        },
        [&](double t) {
            if (!second && t >= 0.5) {  // the first sentence is said by now
                second = true;
                const auto more = join({speech(1.2, 2), background(2.0)});
                w.live.push(more.data(), more.size());
            }
        });
    ASSERT_EQ(w.rec.said.size(), 2u) << w.rec.all_logs();
    EXPECT_EQ(w.rec.said[0].id, 0);
    EXPECT_EQ(w.rec.said[1].id, 1);
    // Writing for a sentence comes before its said event, and sentences come in order.
    std::vector<std::string> expect;
    for (const std::string& e : w.rec.order)
        if (expect.empty() || expect.back() != e) expect.push_back(e);
    EXPECT_EQ(expect, (std::vector<std::string>{"w0", "s0", "w1", "s1"}));
    std::lock_guard l(fake_stts().mutex);
    EXPECT_EQ(fake_stts().seeds, (std::vector<uint64_t>{11, 12}));
    for (int32_t id : {0, 1}) {
        ASSERT_EQ(w.rec.sound[id].size(), 1440u + 9600 + 2400) << id;  // the short tail quiet is all kept
    }
    EXPECT_EQ(w.live.said_count.load(), 2);
    EXPECT_EQ(w.live.heard_count.load(), 2);
}

TEST(LiveWholeRun, EnglishIsNeverVoiced) {
    const model_files& f = model_files::get();
    fake_stts().reset();
    fake_stts().chunks = {fake_loud(4800)};
    whole_run w;
    w.live.clock_source = w.clk;
    ASSERT_TRUE(w.live.load(f.orsek_repeat, f.mm, 2, "fake", "", true));
    w.live.english_heard = true;
    const auto s = join({background(1.0), speech(1.5, 1), background(2.0)});
    w.live.push(s.data(), s.size());
    w.run(3.0, [] { return true; });
    EXPECT_EQ(w.rec.said.size(), 1u);
    std::lock_guard l(fake_stts().mutex);
    EXPECT_EQ(fake_stts().speaks_done, 0);
}

TEST(LiveWholeRun, OrseksOwnVoiceSpeaksOnTheInterpreterThread) {
    const model_files& f = model_files::get();
    fake_stts().reset();
    fake_talk().reset();
    whole_run w;
    w.live.clock_source = w.clk;
    ASSERT_TRUE(w.live.load(f.orsek_repeat, f.mm, 2, "", "", true)) << w.live.error;
    EXPECT_FALSE(w.live.voice_queue);
    w.live.english_heard = false;
    const auto s = join({background(1.0), speech(1.5, 1), background(2.0)});
    w.live.push(s.data(), s.size());
    bool second = false;
    w.run(
        2.0,
        [&] {
            std::lock_guard l(w.rec.mutex);
            return w.rec.sound[1].size() >= 1440u + 2 * 1920;
        },
        [&](double t) {
            if (!second && t >= 0.5) {
                second = true;
                const auto more = join({speech(1.2, 2), background(2.0)});
                w.live.push(more.data(), more.size());
            }
        });
    ASSERT_EQ(w.rec.said.size(), 2u) << w.rec.all_logs();
    EXPECT_EQ(fake_talk().heads_set, 1);
    ASSERT_EQ(fake_talk().begins.size(), 2u);
    EXPECT_EQ(fake_talk().begins[0].seed, 11u);
    EXPECT_EQ(fake_talk().begins[1].seed, 12u);
    EXPECT_FALSE(fake_talk().begins[0].prompt_now);  // the speech prompt was read by the interpreter
    EXPECT_EQ(fake_talk().begins[0].text, w.rec.said[0].translation);
    // One quiet frame cut to its last 60 ms, then two loud frames. The second text follows the first
    // while that still plays, so its lead is passed on as it is.
    EXPECT_EQ(w.rec.sound[0].size(), 1440u + 2 * 1920);
    EXPECT_GE(w.rec.sound[1].size(), 1440u + 2 * 1920);
    EXPECT_LE(w.rec.sound[1].size(), 3u * 1920);
}

TEST(LiveLoad, TheOwnVoiceFailingIsReported) {
    fake_talk().reset();
    fake_talk().fail_load = true;
    morvel_live live;
    EXPECT_FALSE(live.load(model_files::get().orsek, model_files::get().mm, 1, "", "", false));
    EXPECT_EQ(live.error, "Orsek's own voice could not load");
    EXPECT_TRUE(live.orsek_loaded);  // Orsek itself is there: a later load with other files reuses it
    fake_talk().reset();
}

TEST(LiveText, UnfinishedCharactersAreCutOff) {
    struct c {
        std::string in, out;
    } cases[] = {
        {"abc", "abc"},
        {"\xEA\xB0\x80", "\xEA\xB0\x80"},  // a whole 3-byte character
        {"ab\xEA\xB0", "ab"},              // its first two bytes only
        {"ab\xEA", "ab"},
        {"\xC3\xA9x\xF0\x9F\x98", "\xC3\xA9x"},  // three of a 4-byte character
        {"", ""},
    };
    for (const c& k : cases) EXPECT_EQ(vek_whole_utf8(k.in), k.out);
}
