// Speech on the maker's tiny folder (f32 and q8_0): requests and their failure order, the sequence
// budget, sessions and their own speech operations, the same seed giving the same latents, both thread
// modes agreeing, stopping early; and a soak of requests cancelled at random (also under the
// sanitizers).
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <random>

#include "error.h"
#include "support/stts_folder.h"
#include "synth/synth.h"

namespace {

using namespace stts;
using tensor::Tensor;

const morvel_test::stts_tiny_folder& folder() {
    static const morvel_test::stts_tiny_folder f(31);
    return f;
}

Synth& synth(bool q8 = false) {
    static Synth f32 = std::move(folder().builder(folder().path("model.safetensors"))).build();
    static Synth q = [] {
        SynthBuilder b = folder().builder(folder().path("model.q8.gguf"));
        b.quant = Quant::Q8_0;
        return std::move(b).build();
    }();
    return q8 ? q : f32;
}

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.text();
    }
    return "(no error)";
}

void expect_close(const std::vector<float>& a, const std::vector<float>& b, float tol) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tol) << "sample " << i;
}

// The voice model as a generation sees it, noting every latent the language-model side sends.
class Recording final : public SpeechModel {
public:
    explicit Recording(std::shared_ptr<const TTSModel> m) : inner_(std::move(m)) {}
    uint32_t sample_rate() const override { return inner_.sample_rate(); }
    float eos_threshold() const override { return inner_.eos_threshold(); }
    void prompt_text(TTSState& s, std::span<const uint32_t> ids) const override { inner_.prompt_text(s, ids); }
    void prompt_text_null(TTSState& s) const override { inner_.prompt_text_null(s); }
    std::pair<Tensor, bool> generate_step_cfg(TTSState& s, TTSState& n, float c, const StepInput& in, Rng& r) const override {
        auto out = inner_.generate_step_cfg(s, n, c, in, r);
        note(out.first);
        return out;
    }
    std::pair<Tensor, Tensor> generate_step_parts(TTSState& s, const StepInput& in, Rng& r) const override {
        auto out = inner_.generate_step_parts(s, in, r);
        note(out.first);
        if (nan_logits) out.second = Tensor::full(out.second.shape(), std::numeric_limits<float>::quiet_NaN());
        return out;
    }
    Frame latent_for_mimi(const Tensor& l) const override { return inner_.latent_for_mimi(l); }
    Tensor mimi_latent(const Frame& f) const override { return inner_.mimi_latent(f); }
    Tensor decode_latent(const Tensor& l, MimiDecoderState& s, const std::atomic<bool>* stop) const override {
        return inner_.decode_latent(l, s, stop);
    }
    MimiDecoderState init_decoder_state() const override { return inner_.init_decoder_state(); }

    // Every end-of-speech logit replaced by NaN (as a model with NaN weights in its head gives).
    bool nan_logits = false;

    std::vector<float> latents() const {
        std::lock_guard lock(m_);
        return latents_;
    }

private:
    void note(const Tensor& t) const {
        std::lock_guard lock(m_);
        const std::vector<float> v = t.to_vector();
        latents_.insert(latents_.end(), v.begin(), v.end());
    }
    ModelSpeech inner_;
    mutable std::mutex m_;
    mutable std::vector<float> latents_;
};

TEST(SttsSpeech, RequestsAndTheirFailureOrder) {
    SynthApi& s = synth().api();
    SpeechOptions cold;
    cold.temperature = -1.0f;
    SpeechOptions ghost;
    ghost.voice = "ghost";
    SpeechOptions hot;
    hot.temperature = std::numeric_limits<float>::infinity();
    SpeechOptions nan_cfg;
    nan_cfg.cfg_coef = std::nanf("");
    const std::tuple<std::string, SpeechOptions, std::string> cases[] = {
        {"", cold, "temperature must be >= 0, got -1"},  // the temperature comes before the text
        {"", ghost, "nothing to synthesize: the text is empty"},  // the text before the voice
        {"Hello there.", ghost, "no voice 'ghost' is registered; this model has alto, bass, default"},
        {"Hello there.", hot, "variation parameter is non-finite in (log)normal distribution"},
        {"Hello there.", nan_cfg, "cfg_coef must be a finite number, got NaN"},
    };
    for (const auto& c : cases) {
        // plain references: clang 14 lambdas capture no structured binding
        const std::string& text = std::get<0>(c);
        const SpeechOptions& options = std::get<1>(c);
        const std::string& message = std::get<2>(c);
        EXPECT_EQ(error_of([&] { (void)s.stream_with(text, options); }), message) << text;
        EXPECT_EQ(error_of([&] { (void)s.say_with(text, options); }), message) << text;
    }
    // stream_with_rng takes its own noise source: the infinite temperature of the options is not used.
    auto rng = std::make_unique<NormalRng>(0.3f, 1);
    EXPECT_NO_THROW((void)s.stream_with_rng("Hi.", hot, std::move(rng)).next());

    // The whole sound: frames of 1920 samples (the chain is empty), the same for the same seed, another
    // for another seed; an unguided coefficient of exactly 1 speaks as no coefficient.
    for (const bool q8 : {false, true}) {
        SCOPED_TRACE(q8 ? "q8_0" : "f32");
        SynthApi& api = synth(q8).api();
        SpeechOptions seeded;
        seeded.seed = 7;
        const std::vector<float> a = api.say_with("Hello there. How are you?", seeded);
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a.size() % 1920, 0u);
        for (float v : a) ASSERT_TRUE(std::isfinite(v));
        expect_close(api.say_with("Hello there. How are you?", seeded), a, 1e-4f);
        seeded.cfg_coef = 1.0f;
        expect_close(api.say_with("Hello there. How are you?", seeded), a, 1e-4f);
        SpeechOptions other;
        other.seed = 8;
        EXPECT_NE(api.say_with("Hello there. How are you?", other), a);
        // Guidance needs the null branch of a voice's source sound: refused for a voice from a file,
        // spoken for a voice cloned from sound.
        SpeechOptions guided = seeded;
        guided.cfg_coef = 1.5f;
        EXPECT_EQ(error_of([&] { (void)api.say_with("Hello.", guided); }).rfind("this model conditions its CFG null", 0), 0u);
        ASSERT_TRUE(api.supports_voice_cloning());
        std::vector<float> sound(api.voice_prompt_sample_rate() * 11);
        for (size_t i = 0; i < sound.size(); ++i) sound[i] = 0.3f * std::sin(0.05f * float(i));
        api.add_voice_from_pcm("cloned", sound);
        guided.voice = "cloned";
        EXPECT_FALSE(api.say_with("Hello.", guided).empty());
    }
}

TEST(SttsSpeech, SequenceBudget) {
    auto chunk = [](size_t tokens, uint64_t frames) {
        Chunk c;
        c.tokens.assign(tokens, 1);
        c.max_frames = frames;
        return c;
    };
    const std::vector<Chunk> two = {chunk(20, 109), chunk(40, 192)};
    EXPECT_EQ(sequence_budget(125, two), 744u);
    EXPECT_EQ(sequence_budget(600, two), 832u);
    EXPECT_EQ(sequence_budget(std::nullopt, two), 744u);
    EXPECT_EQ(sequence_budget(std::nullopt, {}), 512u);
    for (const auto& [prompt, base] : {std::pair<uint64_t, uint64_t>{511, 512}, {512, 512}, {513, 513}})
        EXPECT_EQ(sequence_budget(prompt, {}), base);
    EXPECT_EQ(sequence_budget(5, std::vector<Chunk>{chunk(3, std::numeric_limits<uint64_t>::max())}),
              std::numeric_limits<uint64_t>::max());

    // A voice of 600 frames on a model with a voice sink: the sink's position is counted, so the
    // request fits.
    SynthApi& s = synth().api();
    const size_t d = folder().config.flow_lm.d_model;
    const Tensor long_voice = morvel_test::stts_random({600, d}, 4);
    s.add_voice_from_embedding("long", long_voice.to_vector(), 600, d, std::nullopt);
    SpeechOptions opts;
    opts.voice = "long";
    EXPECT_FALSE(s.say_with("Hi.", opts).empty());
}

TEST(SttsSpeech, SessionsSpeakWithinTheirBudget) {
    SynthApi& s = synth().api();
    SpeechOptions opts;
    opts.seed = 3;
    const Session session = s.session_default(opts);
    const SessionOf& record = session.record();
    const std::vector<float> a = session.say("Good morning.");
    ASSERT_FALSE(a.empty());
    expect_close(session.say("Good morning."), a, 1e-4f);               // the same noise each time
    expect_close(session.say_seeded("Good morning.", 3), a, 1e-4f);     // the session's own seed
    EXPECT_FALSE(record.in_flight->load());

    // Token ids of the caller's own: none is refused, too many for the free positions too.
    EXPECT_EQ(error_of([&] { (void)session.stream_tokens({}, 1, std::make_unique<NormalRng>(0.3f, 1)); }),
              "nothing to synthesize: no tokens");
    const std::vector<uint32_t> ids = session.tokenize("Good morning.");
    ASSERT_FALSE(ids.empty());
    EXPECT_FALSE(collect(session.stream_tokens(ids, 1, std::make_unique<NormalRng>(0.3f, 1))).empty());
    const std::vector<uint32_t> many(session.seq_budget(), ids[0]);
    EXPECT_EQ(error_of([&] { (void)session.stream_tokens(many, 1, std::make_unique<NormalRng>(0.3f, 1)); })
                  .rfind("needs a KV budget of ", 0),
              0u);

    // A small session: the text is cut to what the free positions allow; with no room at all the plan
    // is refused by the budget check.
    const Session small = s.session(opts, record.primed_len + 60);
    EXPECT_FALSE(small.say("One two three four five six seven.").empty());
    const Session full = s.session(opts, record.primed_len + 1);
    EXPECT_EQ(error_of([&] { (void)full.say("Hi."); }).rfind("needs a KV budget of ", 0), 0u);

    // Busy while the frame loop of an earlier generation runs; free once its stream is released.
    SpeechStream first = session.stream("One. Two. Three. Four. Five. Six. Seven. Eight.");
    (void)first.next();
    const std::string refused = error_of([&] { (void)session.stream("Hi."); });
    if (refused != "(no error)") {  // unless the first one already finished
        EXPECT_EQ(refused, busy_text);
    }
    { SpeechStream gone = std::move(first); }
    EXPECT_FALSE(record.in_flight->load());
    EXPECT_FALSE(session.say("Hi.").empty());
}

TEST(SttsSpeech, SameSeedSameLatentsAndBothModesAgree) {
    SynthApi& s = synth().api();
    SpeechOptions opts;
    opts.seed = 11;
    const Session session = s.session_default(opts);
    const SessionOf& r = session.record();
    const std::vector<Chunk> chunks = plan::chunks(*r.model->flow_lm.conditioner().tokenizer(),
                                                   "It is a fine day. Let us walk to the river.", r.normalize, 6,
                                                   r.frame_rate);
    ASSERT_GE(chunks.size(), 2u);
    auto run = [&](bool single) {
        auto model = std::make_shared<Recording>(r.model);
        const GenerationSource source{model, r.state, r.guidance, r.post, r.in_flight, r.graph_pool, r.seq_budget,
                                      r.primed_len, single};
        std::vector<float> sound = collect(stream_chunks(source, chunks, std::make_unique<NormalRng>(r.temperature, 11)));
        return std::pair(model->latents(), sound);
    };
    const auto [latents, sound] = run(false);
    ASSERT_FALSE(latents.empty());
    EXPECT_EQ(run(false).first, latents);  // bit for bit
    const auto [latents1, sound1] = run(true);
    EXPECT_EQ(latents1, latents);
    // The decoder thread batches what has arrived, so its sound may round differently from one latent
    // at a time.
    expect_close(sound1, sound, 1e-4f);
}

TEST(SttsSpeech, NoEndOfSpeechStopsAtTheFrameLimit) {
    const Session session = synth().api().session_default({});
    const SessionOf& r = session.record();
    const std::vector<Chunk> chunks =
        plan::chunks(*r.model->flow_lm.conditioner().tokenizer(), "Hi. Yes.", r.normalize, 1, r.frame_rate);
    auto model = std::make_shared<Recording>(r.model);
    model->nan_logits = true;
    const GenerationSource source{model, r.state, r.guidance, r.post, r.in_flight, r.graph_pool, r.seq_budget,
                                  r.primed_len, false};
    const std::vector<float> sound = collect(stream_chunks(source, chunks, std::make_unique<NormalRng>(0.3f, 2)));
    ASSERT_EQ(chunks.size(), 2u);
    uint64_t frames = 0;
    for (const Chunk& c : chunks) frames += c.max_frames;
    EXPECT_EQ(sound.size(), frames * 1920) << frames;
}

TEST(SttsSpeech, StoppingEarly) {
    const Session session = synth().api().session_default({});
    for (int pulls : {0, 1, 3}) {
        {
            SpeechStream stream = session.stream("One. Two. Three. Four. Five. Six. Seven. Eight. Nine. Ten.");
            for (int i = 0; i < pulls; ++i) (void)stream.next();
        }
        // The release joined the workers and the guard was released.
        EXPECT_FALSE(session.record().in_flight->load());
    }
}

TEST(SttsConcurrentSpeech, SoakWithRandomCancellation) {
    // Each request either is released after a few chunks or read to its end, which brings sound: whole
    // frames of the codec (1920 samples each), at least one. A session's requests also leave nothing in
    // flight once released or read.
    SynthApi& s = synth().api();
    const Session session = s.session_default({});
    std::mt19937 random(9);
    const char* texts[] = {"Hi.", "Good morning. How are you today?", "One. Two. Three.", "Thanks!"};
    int ended = 0;
    for (int i = 0; i < 200; ++i) {
        SpeechOptions opts;
        opts.seed = random();
        const char* text = texts[random() % 4];
        const bool on_session = random() % 4 == 0;
        std::optional<SpeechStream> stream;
        if (on_session)
            stream.emplace(session.stream_seeded(text, *opts.seed));
        else
            stream.emplace(s.stream_with(text, opts));
        const int stop_after = int(random() % 6);
        std::vector<float> sound;
        bool at_end = false;
        for (int n = 0; n < stop_after || stop_after == 5; ++n) {
            std::optional<std::vector<float>> chunk = stream->next();
            if (!chunk) {
                at_end = true;
                break;
            }
            sound.insert(sound.end(), chunk->begin(), chunk->end());
        }
        if (at_end) {
            ++ended;
            EXPECT_GT(sound.size(), 0u) << text;
            EXPECT_EQ(sound.size() % 1920, 0u) << text;
        }
        stream.reset();
        EXPECT_FALSE(session.record().in_flight->load()) << i;
    }
    EXPECT_GT(ended, 10);
}

}  // namespace
