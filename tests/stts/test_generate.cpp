// Speech generation on a scripted stand-in for the voice model: the channel's semantics, the end-of-speech
// tail and verdicts, frame sequences of both thread modes, where errors and faults surface, the budget
// and in-flight checks, the finishing chain's latency, a failed thread start, and releasing a stream
// whose workers are blocked. The SttsConcurrentGen cases run again under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "error.h"
#include "stop.h"
#include "synth/channel.h"
#include "synth/generate.h"
#include "support/eventually.h"

namespace {

using namespace stts;
using namespace std::chrono_literals;
using tensor::Tensor;
using tensor::TensorError;

// ---- the channel ----

TEST(SttsConcurrentGen, ChannelSemantics) {
    {  // queued items come out in order; disconnection only after the queue is drained
        auto [tx, rx] = channel<int>(4);
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(tx.send(i));
        tx.reset();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(rx.recv(), i);
        EXPECT_EQ(rx.recv(), std::nullopt);
        EXPECT_TRUE(rx.try_recv().disconnected);
    }
    {  // try_recv tells empty from disconnected
        auto [tx, rx] = channel<int>(0);
        auto r = rx.try_recv();
        EXPECT_FALSE(r.item);
        EXPECT_FALSE(r.disconnected);
        EXPECT_TRUE(tx.send(7));
        r = rx.try_recv();
        EXPECT_EQ(r.item, 7);
        Sender<int> copy = tx;
        tx.reset();
        EXPECT_FALSE(rx.try_recv().disconnected);  // one sender left
        copy.reset();
        EXPECT_TRUE(rx.try_recv().disconnected);
    }
    {  // a sender waiting on a full channel fails when the receiver closes
        auto ends = channel<int>(1);  // plain references: clang 14 lambdas capture no structured binding
        Sender<int>& tx = ends.first;
        Receiver<int>& rx = ends.second;
        EXPECT_TRUE(tx.send(1));
        std::promise<bool> sent;
        std::thread t([&, s = tx]() mutable { sent.set_value(s.send(2)); });
        ASSERT_TRUE(morvel_test::eventually([&] { return rx.waiters() == 1; }));
        rx.close();
        EXPECT_FALSE(sent.get_future().get());
        t.join();
        EXPECT_FALSE(tx.send(3));  // and every later send
    }
    {  // the last sender leaving wakes a waiting receiver
        auto ends = channel<int>(2);
        Sender<int>& tx = ends.first;
        Receiver<int>& rx = ends.second;
        std::promise<std::optional<int>> got;
        std::thread t([&, r = std::move(rx)]() mutable { got.set_value(r.recv()); });
        ASSERT_TRUE(morvel_test::eventually([&] { return tx.waiters() == 1; }));
        tx.reset();
        EXPECT_EQ(got.get_future().get(), std::nullopt);
        t.join();
    }
    {  // two senders and one receiver through a small channel: nothing lost, nothing doubled
        auto [tx, rx] = channel<int>(3);
        constexpr int n = 2000;
        std::thread a([s = tx]() mutable {
            for (int i = 0; i < n; ++i) s.send(2 * i);
        });
        std::thread b([s = tx]() mutable {
            for (int i = 0; i < n; ++i) s.send(2 * i + 1);
        });
        tx.reset();
        std::vector<int> seen(2 * n, 0);
        int last_even = -2, last_odd = -1;
        while (std::optional<int> v = rx.recv()) {
            ++seen[*v];
            int& last = *v % 2 ? last_odd : last_even;
            EXPECT_GT(*v, last);  // each sender's items keep their order
            last = *v;
        }
        a.join();
        b.join();
        for (int c : seen) EXPECT_EQ(c, 1);
    }
}

// ---- frame bookkeeping ----

// Frames a chunk makes: verdicts per frame (true = end of speech), frames after the end, frame limit.
uint64_t frames_of(const std::vector<bool>& verdicts, uint64_t after, uint64_t limit) {
    Tail tail;
    for (uint64_t k = 0; k < limit; ++k) {
        const bool eos = k < verdicts.size() && verdicts[k];
        if (tail.ends_after(eos, after)) return k + 1;
    }
    return limit;
}

std::vector<bool> eos_at(std::initializer_list<size_t> frames, size_t n = 200) {
    std::vector<bool> v(n, false);
    for (size_t f : frames) v[f] = true;
    return v;
}

TEST(SttsGen, TailAndVerdicts) {
    struct Case {
        std::vector<bool> verdicts;
        uint64_t after, limit, frames;
    };
    const Case cases[] = {
        {eos_at({0}), 1, 100, 2},          {eos_at({0}), 3, 100, 4},  {eos_at({4}), 3, 100, 8},
        {eos_at({9}), 3, 10, 10},          {eos_at({4}), 0, 100, 5},  {eos_at({}), 1, 37, 37},
        {eos_at({}), 1, 0, 0},             {eos_at({2, 3, 4}), 2, 100, 5},
        {{false, true, false, false}, 3, 100, 5},  // a later "no" changes nothing
    };
    for (const Case& c : cases) EXPECT_EQ(frames_of(c.verdicts, c.after, c.limit), c.frames);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::tuple<std::vector<float>, float, bool> logits[] = {
        {{0.5f}, 0.5f, false}, {{0.51f, -9.0f}, 0.5f, true}, {{nan}, -1.0f, false}, {{}, -1.0f, false}, {{-1, 5}, 0, false}};
    for (const auto& [values, threshold, ends] : logits)
        EXPECT_EQ(FrameEos::logit(Tensor::from_vector(values, {values.size()})).resolve(threshold), ends);
    EXPECT_TRUE(FrameEos::ready(true).resolve(1e30f));
    EXPECT_FALSE(FrameEos::ready(false).resolve(-1e30f));
}

// ---- a scripted model ----

struct ChunkScript {
    std::optional<uint64_t> eos_at = std::nullopt, error_at = std::nullopt, fault_at = std::nullopt;
};

// Latent of frame k of chunk c (the chunk's first token id) is c * 100 + k; each latent decodes to two
// samples: its value and the number of latents decoded since the decoder state was fresh.
class FakeModel final : public SpeechModel {
public:
    std::map<uint32_t, ChunkScript> script;
    std::optional<float> decode_fails_on;
    bool null_unsupported = false;
    std::chrono::microseconds step_delay{0};
    std::chrono::milliseconds prompt_delay{0};  // each text prompt takes this long
    // Decodes after the first take this long, giving up at once when told to stop.
    std::chrono::milliseconds slow_decode{0};
    // Text prompts begun, frames stepped, decodes begun, latents decoded.
    mutable std::atomic<uint64_t> prompts{0}, steps{0}, decodes{0}, decoded{0};

    uint32_t sample_rate() const override { return 24000; }
    float eos_threshold() const override { return 0.0f; }
    void prompt_text(TTSState&, std::span<const uint32_t> ids) const override {
        ++prompts;
        std::this_thread::sleep_for(prompt_delay);
        std::lock_guard lock(m_);
        chunk_ = ids.empty() ? 0 : ids[0];
        frame_ = 0;
        log_.push_back("prompt " + std::to_string(chunk_));
    }
    void prompt_text_null(TTSState&) const override {
        if (null_unsupported) throw TensorError::message("Model does not support null text prompt");
        std::lock_guard lock(m_);
        log_.push_back("null");
    }
    std::pair<Tensor, bool> generate_step_cfg(TTSState&, TTSState&, float cfg, const StepInput& in, Rng& rng) const override {
        auto [latent, eos] = step(in, rng, "cfg");
        return {latent, eos};
    }
    std::pair<Tensor, Tensor> generate_step_parts(TTSState&, const StepInput& in, Rng& rng) const override {
        auto [latent, eos] = step(in, rng, "parts");
        return {latent, Tensor::full({1, 1}, eos ? 1.0f : -1.0f)};
    }
    Frame latent_for_mimi(const Tensor& latent) const override { return Frame{latent}; }
    Tensor mimi_latent(const Frame& frame) const override { return std::get<Tensor>(frame.content); }
    Tensor decode_latent(const Tensor& latents, MimiDecoderState& state, const std::atomic<bool>* stop) const override {
        if (decodes++ > 0 && slow_decode.count()) {
            const auto until = std::chrono::steady_clock::now() + slow_decode;
            while (std::chrono::steady_clock::now() < until) {
                stop_point(stop);
                std::this_thread::sleep_for(1ms);
            }
        }
        std::vector<float> out;
        for (size_t j = 0; j < latents.dim(1); ++j) {
            const float v = latents.at({0, j, 0});
            if (decode_fails_on == v) throw TensorError::message("decode failed");
            out.push_back(v);
            out.push_back(static_cast<float>(state.transformer.layers.size()));
            state.transformer.layers.push_back(KvCache{});
        }
        const size_t n = out.size();
        decoded += latents.dim(1);
        return Tensor::from_vector(std::move(out), {1, 1, n});
    }
    MimiDecoderState init_decoder_state() const override { return MimiDecoderState{}; }

    std::vector<std::string> log() const {
        std::lock_guard lock(m_);
        return log_;
    }

private:
    std::pair<Tensor, bool> step(const StepInput& in, Rng& rng, const char* kind) const {
        if (step_delay.count()) std::this_thread::sleep_for(step_delay);
        ++steps;
        std::lock_guard lock(m_);
        const uint64_t k = frame_++;
        static const ChunkScript none;
        const auto it = script.find(chunk_);
        const ChunkScript& s = it == script.end() ? none : it->second;
        if (s.error_at == k) throw TensorError::message("step failed");
        if (s.fault_at == k) throw std::logic_error("fault");
        const float draw = rng.sample();
        log_.push_back(std::string(kind) + " " + std::to_string(chunk_) + ":" + std::to_string(k) + " in=" +
                       (in.latent ? std::to_string(int(in.latent->at({0, 0, 0}))) : "bos") +
                       " draw=" + std::to_string(int(draw)));
        return {Tensor::full({1, 1, 1}, float(chunk_ * 100 + k)), s.eos_at == k};
    }
    mutable std::mutex m_;
    mutable uint32_t chunk_ = 0;
    mutable uint64_t frame_ = 0;
    mutable std::vector<std::string> log_;
};

// Draws 0, 1, 2, ... (one generation's draws in order).
class CountingRng final : public Rng {
public:
    float sample() override { return float(n_++); }

private:
    int n_ = 0;
};

Chunk chunk(uint32_t id, uint64_t limit, uint64_t after = 1, size_t tokens = 1) {
    Chunk c;
    c.tokens.assign(tokens, id);
    c.max_frames = limit;
    c.frames_after_eos = after;
    return c;
}

struct Rig {
    std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
    TTSState state;
    std::optional<Guidance> guidance;
    std::vector<ModuleConfig> post;
    std::shared_ptr<std::atomic<bool>> in_flight = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<GraphPool> pool = GraphPool::make();
    uint64_t budget = 1000, primed = 0;
    bool single = false;

    SpeechStream start(std::vector<Chunk> chunks) {
        const GenerationSource source{model, state, guidance, post, in_flight, pool, budget, primed, single};
        return stream_chunks(source, std::move(chunks), std::make_unique<CountingRng>());
    }
};

struct Pulled {
    std::vector<float> samples;
    size_t chunks = 0;
    std::optional<std::string> error;
};

Pulled pull(SpeechStream s) {
    Pulled p;
    try {
        while (auto c = s.next()) {
            p.samples.insert(p.samples.end(), c->begin(), c->end());
            ++p.chunks;
        }
    } catch (const Error& e) {
        p.error = e.text();
    }
    EXPECT_FALSE(s.next());  // after the end or an error, always the end
    return p;
}

// Samples of frames 0 .. n-1 of chunk c, as the fake decodes them from a fresh state.
void expect_frames(std::vector<float>& out, uint32_t c, uint64_t n) {
    for (uint64_t k = 0; k < n; ++k) {
        out.push_back(float(c * 100 + k));
        out.push_back(float(k));
    }
}

TEST(SttsGen, FrameSequencesInBothModes) {
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "single thread" : "two threads");
        Rig rig;
        rig.single = single;
        rig.model->script[1] = {.eos_at = 4};
        rig.model->script[2] = {.eos_at = 0};
        rig.model->script[3] = {.eos_at = 9};
        // chunk 1: end at 4 with 3 after -> 8; chunk 2: limit 0; chunk 3: end on its last frame; chunk 4:
        // no end within 40 frames (more than a batch); chunk 5: end at 0, nothing after.
        rig.model->script[5] = {.eos_at = 0};
        const Pulled p = pull(rig.start({chunk(1, 100, 3), chunk(2, 0), chunk(3, 10, 2), chunk(4, 40), chunk(5, 9, 0)}));
        ASSERT_FALSE(p.error) << *p.error;
        std::vector<float> want;
        expect_frames(want, 1, 8);
        expect_frames(want, 3, 10);
        expect_frames(want, 4, 40);
        expect_frames(want, 5, 1);
        EXPECT_EQ(p.samples, want);
        if (single) {
            EXPECT_EQ(p.chunks, 59u);  // a chunk per frame
        }
        EXPECT_FALSE(rig.in_flight->load());

        // Every chunk is prompted (the empty one too); the second chunk starts from the begin-of-sequence
        // input, while the noise goes on from the first chunk's draws.
        const std::vector<std::string> log = rig.model->log();
        EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const std::string& l) { return l.rfind("prompt", 0) == 0; }), 5);
        EXPECT_EQ(log[1], "parts 1:0 in=bos draw=0");
        EXPECT_EQ(log[2], "parts 1:1 in=100 draw=1");
        const auto second = std::find(log.begin(), log.end(), "prompt 3");
        ASSERT_NE(second, log.end());
        EXPECT_EQ(*(second + 1), "parts 3:0 in=bos draw=8");
    }
    for (const bool single : {false, true}) {  // an empty chunk list makes nothing and ends normally
        Rig rig;
        rig.single = single;
        const Pulled p = pull(rig.start({}));
        EXPECT_FALSE(p.error);
        EXPECT_TRUE(p.samples.empty());
        EXPECT_TRUE(rig.model->log().empty());
    }
}

TEST(SttsGen, GuidedStepsUseTheNullBranch) {
    Rig rig;
    rig.guidance = Guidance{1.5f, TTSState()};
    rig.model->script[1] = {.eos_at = 1};
    const Pulled p = pull(rig.start({chunk(1, 50, 1)}));
    EXPECT_FALSE(p.error);
    EXPECT_EQ(p.samples.size(), 6u);
    const std::vector<std::string> log = rig.model->log();
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1], "null");
    EXPECT_EQ(log[2].substr(0, 4), "cfg ");

    rig.model->null_unsupported = true;  // the chunk makes no frame
    const Pulled q = pull(rig.start({chunk(1, 50, 1)}));
    EXPECT_EQ(q.error, "Model does not support null text prompt");
    EXPECT_TRUE(q.samples.empty());
    EXPECT_FALSE(rig.in_flight->load());
}

TEST(SttsGen, ErrorsAndFaultsSurfaceInPlace) {
    // A step error on the third frame of the second chunk: the single thread delivers everything before
    // it; with two threads the error may overtake sound still being decoded, so the sound is a prefix.
    for (const bool single : {false, true}) {
        SCOPED_TRACE(single ? "single thread" : "two threads");
        Rig rig;
        rig.single = single;
        rig.model->script[2] = {.error_at = 2};
        const Pulled p = pull(rig.start({chunk(1, 5), chunk(2, 5)}));
        EXPECT_EQ(p.error, "step failed");
        std::vector<float> want;
        expect_frames(want, 1, 5);
        expect_frames(want, 2, 2);
        if (single) {
            EXPECT_EQ(p.samples, want);
        } else {
            EXPECT_TRUE(std::equal(p.samples.begin(), p.samples.end(), want.begin()) && p.samples.size() <= want.size());
        }
        EXPECT_FALSE(rig.in_flight->load());
    }
    // A fault (an exception that is no error of the engine) ends the stream with the fault error after
    // everything sent before it.
    for (const bool single : {false, true}) {
        Rig rig;
        rig.single = single;
        rig.model->script[1] = {.fault_at = 3};
        const Pulled p = pull(rig.start({chunk(1, 10)}));
        EXPECT_EQ(p.error, "a generation worker panicked; the audio is incomplete");
        std::vector<float> want;
        expect_frames(want, 1, 3);
        EXPECT_EQ(p.samples, want);
        EXPECT_FALSE(rig.in_flight->load());
    }
    // A decoding error: the single thread sends it in place of the frame's sound; the decoder thread
    // after what it decoded before, and the language-model thread ends without an error of its own.
    for (const bool single : {false, true}) {
        Rig rig;
        rig.single = single;
        rig.model->decode_fails_on = 101.0f;
        const Pulled p = pull(rig.start({chunk(1, 10)}));
        EXPECT_EQ(p.error, "decode failed");
        if (single) {
            EXPECT_EQ(p.samples, (std::vector<float>{100, 0}));
        }
    }
    {  // the decoder fails on the first batch: the language-model thread stops at its first-audio wait
        Rig rig;
        rig.model->decode_fails_on = 100.0f;
        const Pulled p = pull(rig.start({chunk(1, 30)}));
        EXPECT_EQ(p.error, "decode failed");
        EXPECT_TRUE(p.samples.empty());
        const std::vector<std::string> log = rig.model->log();
        EXPECT_EQ(log.size(), 2u);  // the prompt and the first step, nothing after
    }
}

TEST(SttsGen, BudgetAndInFlightChecks) {
    Rig rig;
    rig.budget = 612;
    rig.primed = 100;
    auto needs = [](std::vector<std::pair<size_t, uint64_t>> tokens_frames) {
        std::vector<Chunk> cs;
        for (auto [t, f] : tokens_frames) cs.push_back(chunk(1, f, 1, t));
        return cs;
    };
    // needs of 300, 612 and 100 pass; 613 fails with both numbers; the flag stays untouched.
    EXPECT_NO_THROW(pull(rig.start(needs({{100, 100}, {12, 500}, {0, 0}}))));
    try {
        rig.start(needs({{100, 100}, {13, 500}}));
        ADD_FAILURE() << "no budget error";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::BudgetTooSmall);
        EXPECT_EQ(e.text(), "needs a KV budget of 613 but the session was primed with 612; build the session with a "
                            "larger max_seq_len, or split the text");
    }
    EXPECT_FALSE(rig.in_flight->load());
    rig.budget = 512;  // three chunks of 400 each fit: every chunk starts from the primed state
    rig.primed = 0;
    EXPECT_NO_THROW(pull(rig.start(needs({{100, 300}, {100, 300}, {100, 300}}))));
    rig.budget = std::numeric_limits<uint64_t>::max() - 1;  // sums saturate instead of wrapping
    rig.primed = 10;
    EXPECT_THROW(rig.start(needs({{5, std::numeric_limits<uint64_t>::max() - 12}})), Error);

    // A second set-up while the first generation's frame loop runs is refused; once it ended, it starts.
    rig.budget = 1000;
    rig.primed = 0;
    rig.model->step_delay = 1ms;
    SpeechStream first = rig.start({chunk(1, 200)});
    EXPECT_TRUE(rig.in_flight->load());
    try {
        rig.start({chunk(1, 2)});
        ADD_FAILURE() << "not refused";
    } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::Busy);
        EXPECT_EQ(e.text(), busy_text);
    }
    EXPECT_TRUE(rig.in_flight->load());
    EXPECT_TRUE(first.next().has_value());  // the first generation goes on undisturbed
    { SpeechStream gone = std::move(first); }
    EXPECT_FALSE(rig.in_flight->load());
    rig.model->step_delay = 0us;
    EXPECT_FALSE(pull(rig.start({chunk(1, 2)})).error);
}

TEST(SttsGen, ChainLatencyIsDroppedAndFlushed) {
    // A limiter with a look-ahead of more samples than two frames make: the first sound goes out empty,
    // and the whole generation sends exactly what was decoded, in both modes and over two chunks.
    for (const bool single : {false, true}) {
        Rig rig;
        rig.single = single;
        rig.post = {ModuleConfig{LimiterConfig{0.25f, 1.0f, 50.0f}}};  // 6 samples at 24 kHz
        const Pulled p = pull(rig.start({chunk(1, 2), chunk(2, 3)}));
        EXPECT_FALSE(p.error);
        EXPECT_EQ(p.samples.size(), 10u);
        const Pulled few = pull(rig.start({chunk(1, 2)}));  // fewer samples than the latency
        EXPECT_EQ(few.samples.size(), 4u);
        Rig none;
        none.single = single;
        none.post = rig.post;
        EXPECT_TRUE(pull(none.start({})).samples.empty());
    }
}

TEST(SttsConcurrentGen, ReleaseWhileBlockedAndFailedStarts) {
    // Released while the workers wait on full channels (never pulled, or pulled once): the release
    // returns, the flag is clear. A watchdog fails the test instead of hanging. The channels hold 4
    // sounds and 16 frames: the workers stand still once the sound that does not fit has been decoded
    // and, with two threads, the frame that does not fit has been stepped.
    constexpr uint64_t sounds = 4, frames = 16;
    for (const bool single : {false, true}) {
        for (const int pulls : {0, 1}) {
            Rig rig;
            rig.single = single;
            FakeModel& m = *rig.model;
            auto done = std::async(std::launch::async, [&] {
                SpeechStream s = rig.start({chunk(1, 500), chunk(2, 500)});
                for (int i = 0; i < pulls; ++i) (void)s.next();
                EXPECT_TRUE(morvel_test::eventually([&] {
                    const bool decoder_full = m.decodes == sounds + 1 + uint64_t(pulls);
                    return single ? decoder_full && m.steps == m.decodes
                                  : decoder_full && m.steps == m.decoded + frames + 1;
                })) << m.steps
                    << " frames stepped, " << m.decodes << " decodes";
            });
            ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "release hangs";
            EXPECT_FALSE(rig.in_flight->load());
        }
    }
    // Released while the decoder is in the middle of a long decode: the decode is abandoned, the release
    // does not wait for it.
    {
        Rig rig;
        rig.model->slow_decode = 60s;
        auto done = std::async(std::launch::async, [&] {
            SpeechStream s = rig.start({chunk(1, 50)});
            (void)s.next();
            EXPECT_TRUE(
                morvel_test::eventually([&] { return rig.model->decodes >= 2; }));  // the second decode has begun
        });
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready) << "release waits for the whole decode";
        EXPECT_FALSE(rig.in_flight->load());
    }
    // Released while the language-model thread reads a chunk's prompt: the null branch's prompt, the steps
    // and the next chunk's prompt are left out.
    {
        Rig rig;
        rig.model->prompt_delay = 300ms;
        rig.guidance = Guidance{1.5f, TTSState()};
        auto done = std::async(std::launch::async, [&] {
            SpeechStream s = rig.start({chunk(1, 50), chunk(2, 50)});
            EXPECT_TRUE(morvel_test::eventually([&] { return rig.model->prompts >= 1; }));  // the first has begun
        });
        ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(rig.model->log(), (std::vector<std::string>{"prompt 1"}));
        EXPECT_FALSE(rig.in_flight->load());
    }
    // A thread that cannot start: the fault leaves set-up with the flag clear and nothing running.
    for (const int started : {0, 1}) {
        Rig rig;
        Worker::fail_spawn_after(started);
        try {
            rig.start({chunk(1, 50)});
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind("failed to spawn thread: ", 0), 0u) << e.what();
        }
        Worker::fail_spawn_after(-1);
        EXPECT_FALSE(rig.in_flight->load());
        EXPECT_FALSE(pull(rig.start({chunk(1, 3)})).error);
    }
}

TEST(SttsConcurrentGen, SoakWithRandomCancellation) {
    // Requests read to their end bring all their sound (two samples a frame: the first chunk ends one
    // frame after its end of speech, the second runs its 20 frames) or, when scripted, their error;
    // requests released part-way (moved first or not) end too; after each, nothing is in flight.
    std::mt19937 random(5);
    int to_end = 0, failed = 0;
    for (int i = 0; i < 200; ++i) {
        Rig rig;
        rig.single = random() % 4 == 0;
        const uint64_t eos = random() % 30;
        rig.model->script[1] = {.eos_at = eos};
        const bool fails = random() % 10 == 0;
        if (fails) rig.model->script[2] = {.error_at = random() % 5};
        std::optional<SpeechStream> s(rig.start({chunk(1, 40), chunk(2, 20)}));
        if (random() % 3 == 0) {
            const Pulled p = pull(std::move(*s));
            ++to_end;
            if (fails) {
                ++failed;
                EXPECT_EQ(p.error, "step failed") << i;
            } else {
                EXPECT_FALSE(p.error) << i;
                EXPECT_EQ(p.samples.size(), 2 * (eos + 2 + 20)) << i;
            }
        } else {
            const int stop_after = int(random() % 12);
            try {
                for (int n = 0; n < stop_after && s->next(); ++n) {
                }
            } catch (const Error&) {
            }
            if (random() % 2) {
                SpeechStream moved = std::move(*s);
            }
        }
        s.reset();
        EXPECT_FALSE(rig.in_flight->load()) << i;
    }
    EXPECT_GT(to_end, 30);
    EXPECT_GT(failed, 0);
}

}  // namespace
