// The TTS model on the maker's tiny folder: the prefix-sink table, decode_latent against a hand
// computation, the prompting table (which positions each operation feeds, against a state fed that
// prefix directly), clone isolation and the one-writer rule, the draws per step, and Q8_0 against f32.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

#include "flow_lm/rng.h"
#include "support/stts_folder.h"
#include "tts_model/tts_model.h"

namespace {

using namespace stts;
using morvel_test::stts_edited;
using morvel_test::stts_error_of;
using morvel_test::stts_expect_close;
using morvel_test::stts_random;
using tensor::Shape;
using tensor::Tensor;
using tensor::WeightPath;

const morvel_test::stts_tiny_folder& folder() {
    static const morvel_test::stts_tiny_folder f(17);
    return f;
}

struct Script final : Rng {
    size_t calls = 0;
    float sample() override { return std::sin(float(calls++)); }
};

// The folder's weights with sinks added: the audio sink under the checkpoint's name, the text sink under
// the text conditioner's.
std::shared_ptr<tensor::WeightSource> with_sinks(size_t d, const Shape& shape = {1, 1, 0}) {
    Shape s = shape;
    if (s.back() == 0) s.back() = d;
    const std::string a = "flow_lm.condition_provider.conditioners.speaker_wavs.", t = "flow_lm.conditioner.";
    return stts_edited(folder().weights, {},
                       {{a + "sink", stts_random(s, 1)}, {a + "sink_dropped", stts_random(s, 2)},
                        {t + "sink", stts_random(s, 3)}, {t + "sink_dropped", stts_random(s, 4)}});
}

TTSConfig sinks(std::initializer_list<std::pair<const char*, bool>> names, bool null_audio_empty = true) {
    TTSConfig c = folder().config;
    for (const auto& [name, dropped] : names) c.prefix_sinks[name] = PrefixSinkConfig{dropped};
    c.cfg_null_audio_empty = null_audio_empty;
    return c;
}

TTSModel load(const std::shared_ptr<tensor::WeightSource>& source, const TTSConfig& c) {
    return TTSModel::load(WeightPath(source), nullptr, c, {});
}

TEST(SttsTTSModel, PrefixSinkTable) {
    const size_t d = folder().config.flow_lm.d_model;
    const auto source = with_sinks(d);
    const TTSModel plain = load(source, folder().config);
    EXPECT_FALSE(plain.audio_prefix_sink);
    EXPECT_FALSE(plain.text_prefix_sink);
    EXPECT_TRUE(plain.speaker_proj);
    const TTSModel audio = load(source, sinks({{"speaker_wavs", false}}));
    ASSERT_TRUE(audio.audio_prefix_sink);
    EXPECT_FALSE(audio.audio_prefix_sink->sink_dropped);
    EXPECT_FALSE(audio.text_prefix_sink);
    EXPECT_EQ(audio.audio_prefix_sink->sink.to_vector(),
              source->get_any("flow_lm.condition_provider.conditioners.speaker_wavs.sink").to_vector());
    const TTSModel both = load(source, sinks({{"speaker_wavs", true}, {"transcript_in_segment", true}}));
    EXPECT_TRUE(both.audio_prefix_sink->sink_dropped);
    EXPECT_EQ(both.text_prefix_sink->sink_dropped->to_vector(), source->get_any("flow_lm.conditioner.sink_dropped").to_vector());
    const std::pair<TTSConfig, std::string> refusals[] = {
        {sinks({{"speaker_wavs", false}}, false), "a checkpoint with prefix_sinks needs cfg_null_audio_empty: true"},
        {sinks({{"audio", false}, {"transcript_in_segment", false}}, false), "unsupported prefix sink \"audio\""},
        {sinks({{"speaker\twavs", false}}), "unsupported prefix sink \"speaker\\twavs\""},
    };
    for (const auto& row : refusals) EXPECT_EQ(stts_error_of([&] { load(source, row.first); }), row.second);
    // A sink stored as (1, d_model), or missing, fails before the cfg_null_audio_empty check.
    EXPECT_NE(stts_error_of([&] { load(with_sinks(d, {1, 0}), sinks({{"speaker_wavs", false}}, false)); }).find("shape mismatch"),
              std::string::npos);
    EXPECT_EQ(stts_error_of([&] { load(folder().weights.source(), sinks({{"transcript_in_segment", false}}, false)); }),
              "cannot find tensor flow_lm.conditioner.sink");
    // Without the speaker projection the model loads without one.
    EXPECT_FALSE(load(stts_edited(folder().weights, {"flow_lm.speaker_proj_weight"}), folder().config).speaker_proj);
}

TEST(SttsTTSModel, DecodeLatentAndHandOver) {
    TTSModel m = load(folder().weights.source(), folder().config);
    const size_t ld = m.flow_lm.ldim(), frames = 3;
    const Tensor latents = stts_random({1, frames, ld}, 9);
    // By hand: x * emb_std + emb_mean, then the quantizer's 1x1 projection (with its bias), channels first.
    const Tensor s = m.flow_lm.emb_std(), mu = m.flow_lm.emb_mean(), w = m.mimi.quantizer().weight;
    const size_t out = w.dim(0);
    std::vector<float> projected(out * frames);
    for (size_t o = 0; o < out; ++o)
        for (size_t t = 0; t < frames; ++t) {
            double acc = m.mimi.quantizer().bias ? m.mimi.quantizer().bias->at({o}) : 0.0;
            for (size_t i = 0; i < ld; ++i)
                acc += double(w.at({o, i, 0})) * (double(latents.at({0, t, i})) * s.at({i}) + mu.at({i}));
            projected[o * frames + t] = float(acc);
        }
    MimiDecoderState a = m.mimi.init_state(1, 0), b = m.mimi.init_state(1, 0);
    const Tensor got = m.decode_latent(latents, a);
    const Tensor want = m.mimi.decode_from_latent_step(Tensor::from_vector(projected, {1, out, frames}), b);
    stts_expect_close(got, want, 1e-4);

    // The hand-over: the tensor itself without a codec copy of the normalisation; values and shape with one.
    const Frame f = m.latent_for_mimi(latents);
    EXPECT_TRUE(m.mimi_latent(f).shares_storage(latents));
    m.mimi_on = MimiOn{s, mu};
    const Frame v = m.latent_for_mimi(latents);
    ASSERT_TRUE(std::holds_alternative<Frame::Values>(v.content));
    const Tensor back = m.mimi_latent(v);
    EXPECT_FALSE(back.shares_storage(latents));
    EXPECT_EQ(back.to_vector(), latents.to_vector());
    EXPECT_EQ(back.shape(), latents.shape());
    EXPECT_NE(stts_error_of([&] { m.mimi_latent(Frame{Frame::Values{{1.0f, 2.0f}, {1, 3}}}); }), "(no error)");
    EXPECT_NE(stts_error_of([&] { m.mimi_latent(Frame{Frame::EndOfChunk{}}); }), "(no error)");
}

// The filled prefix of the first layer's key buffer.
std::vector<float> keys(const TTSState& s) {
    const auto& mha = std::get<StreamingMHAState>(s.transformer_state.layers.at(0));
    return mha.keys.narrow(1, 0, mha.filled).to_vector();
}

TEST(SttsTTSModel, PromptingTable) {
    const FlowLMConfig& fc = folder().config.flow_lm;
    const size_t d = fc.d_model;
    const auto source = with_sinks(d);
    const std::string a = "flow_lm.condition_provider.conditioners.speaker_wavs.", t = "flow_lm.conditioner.";
    const Tensor voice = stts_random({1, 3, d}, 5), no_voice = Tensor::zeros({1, 0, d});
    const std::vector<uint32_t> ids = {3, 1, 4};
    struct Variant {
        const char* name;
        TTSConfig config;
    };
    TTSConfig text_empty = folder().config;
    text_empty.cfg_null_text_empty = true;
    TTSConfig sinks_text_empty = sinks({{"speaker_wavs", true}, {"transcript_in_segment", true}});
    sinks_text_empty.cfg_null_text_empty = true;
    const Variant variants[] = {
        {"no sinks", folder().config},
        {"no sinks, null text empty", text_empty},
        {"sinks without dropped", sinks({{"speaker_wavs", false}, {"transcript_in_segment", false}})},
        {"sinks with dropped", sinks({{"speaker_wavs", true}, {"transcript_in_segment", true}})},
        {"sinks with dropped, null text empty", sinks_text_empty},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.name);
        const TTSModel m = load(source, v.config);
        const bool sunk = !v.config.prefix_sinks.empty();
        const bool dropped = sunk && v.config.prefix_sinks.begin()->second.dropped_token;
        auto sink = [&](const std::string& prefix, bool use_dropped) {
            return source->get_any(prefix + (use_dropped && dropped ? "sink_dropped" : "sink"));
        };
        const Tensor embedded = m.flow_lm.conditioner().embed_tokens(ids);
        struct Case {
            const char* op;
            std::function<void(TTSState&)> run;
            std::optional<Tensor> fed;  // what a state fed directly receives; nothing for an empty prompt
        };
        auto cat = [](std::initializer_list<Tensor> parts) { return tensor::cat(std::span(parts.begin(), parts.size()), 1); };
        const Tensor* padding = m.flow_lm.conditioner().learnt_padding() ? &*m.flow_lm.conditioner().learnt_padding() : nullptr;
        std::optional<Tensor> null_text;
        if (sunk) null_text = sink(t, true);
        else if (!v.config.cfg_null_text_empty) null_text = *padding;
        const Case cases[] = {
            {"prompt_text", [&](TTSState& s) { m.prompt_text(s, ids); }, sunk ? cat({sink(t, false), embedded}) : embedded},
            {"prompt_text none", [&](TTSState& s) { m.prompt_text(s, {}); }, sunk ? std::optional(sink(t, true)) : std::nullopt},
            {"prompt_audio", [&](TTSState& s) { m.prompt_audio(s, voice); }, sunk ? cat({sink(a, false), voice}) : voice},
            {"prompt_audio none", [&](TTSState& s) { m.prompt_audio(s, no_voice); }, sunk ? std::optional(sink(a, true)) : std::nullopt},
            {"prompt_no_voice", [&](TTSState& s) { m.prompt_no_voice(s); }, sunk ? std::optional(sink(a, true)) : std::nullopt},
            {"prompt_text_null", [&](TTSState& s) { m.prompt_text_null(s); }, null_text},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.op);
            TTSState s = m.init_flow_lm_state(1, 16), direct = m.init_flow_lm_state(1, 16);
            c.run(s);
            if (c.fed) m.run_backbone_and_increment(direct, *c.fed, Tensor::zeros({1, 0, fc.ldim}));
            EXPECT_EQ(s.filled(), c.fed ? c.fed->dim(1) : 0u);
            EXPECT_EQ(keys(s), keys(direct));
        }
    }
    // Without a sink, learnt padding or an empty null text, there is no null text prompt.
    const auto no_padding = stts_edited(folder().weights, {"flow_lm.conditioner.learnt_padding"});
    const TTSModel bare = load(no_padding, folder().config);
    TTSState s = bare.init_flow_lm_state(1, 4);
    EXPECT_EQ(stts_error_of([&] { bare.prompt_text_null(s); }), "Model does not support null text prompt");
    // Refusals feed nothing: a voice of the wrong width, an id past the table, more than the budget.
    EXPECT_NE(stts_error_of([&] { bare.prompt_audio(s, stts_random({1, 2, d + 1}, 1)); }), "(no error)");
    const uint32_t past = static_cast<uint32_t>(fc.n_bins + 1);
    EXPECT_NE(stts_error_of([&] { bare.prompt_text(s, std::span(&past, 1)); }).find("token id"), std::string::npos);
    EXPECT_NE(stts_error_of([&] { bare.prompt_audio(s, stts_random({1, 5, d}, 1)); }), "(no error)");
    EXPECT_EQ(s.filled(), 0u);
    const TTSModel with_audio_sink = load(with_sinks(d), sinks({{"speaker_wavs", false}}));
    TTSState t2 = with_audio_sink.init_flow_lm_state(1, 4);
    EXPECT_NE(stts_error_of([&] { with_audio_sink.prompt_audio(t2, stts_random({3, d}, 1)); }), "(no error)");
    EXPECT_EQ(t2.filled(), 0u);
}

TEST(SttsTTSModel, ClonesStepsAndWeightTypes) {
    const morvel_test::stts_tiny_folder& f = folder();
    const TTSModel m = load(f.weights.source(), f.config);
    const size_t ld = m.flow_lm.ldim();
    TTSState primed = m.init_flow_lm_state(1, 32);
    m.prompt_audio(primed, stts_random({1, 4, f.config.flow_lm.d_model}, 6));
    const std::vector<float> before = keys(primed);
    // A clone advances past the shared prefix; the source keeps its count and its prefix.
    TTSState chunk = primed.clone();
    m.prompt_text(chunk, std::vector<uint32_t>{1, 2});
    EXPECT_EQ(chunk.filled(), 6u);
    EXPECT_EQ(primed.filled(), 4u);
    EXPECT_EQ(keys(primed), before);
    // Two states sharing buffers cannot advance at once; a deep copy has buffers of its own.
    TTSState other = primed.clone();
    {
        const TTSState::Writing busy(chunk);
        EXPECT_EQ(stts_error_of([&] { m.prompt_text(other, std::vector<uint32_t>{5}); }),
                  "another generation is advancing a state that shares this one's buffers");
        EXPECT_EQ(other.filled(), 4u);
        TTSState own = primed.deep_copy(32);
        m.prompt_text(own, std::vector<uint32_t>{5});
        EXPECT_EQ(own.filled(), 5u);
    }
    m.prompt_text(other, std::vector<uint32_t>{5});
    EXPECT_EQ(other.filled(), 5u);

    // Each step takes ldim draws per batch row and one position per state; the first starts from bos_emb.
    TTSState c = primed.deep_copy(32), n = m.init_flow_lm_state(1, 32);
    Script rng;
    const auto [latent, eos] = m.generate_step_cfg(c, n, 1.5f, StepInput::bos(1), rng);
    EXPECT_EQ(rng.calls, ld);
    EXPECT_EQ(c.filled(), 5u);
    EXPECT_EQ(n.filled(), 1u);
    const auto [latent2, logits] = m.generate_step_parts(c, StepInput::from_latent(latent), rng);
    EXPECT_EQ(rng.calls, 2 * ld);
    EXPECT_EQ(c.filled(), 6u);
    EXPECT_EQ(m.is_eos(logits), logits.at({0, 0}) > m.eos_threshold);
    // The end-of-speech rule: equal is not the end, NaN is never the end.
    EXPECT_FALSE(m.is_eos(Tensor::full({1, 1}, m.eos_threshold)));
    EXPECT_FALSE(m.is_eos(Tensor::full({1, 1}, std::numeric_limits<float>::quiet_NaN())));
    EXPECT_FALSE(m.is_eos(Tensor::zeros({0, 1})));

    // A model whose end-of-speech head gives NaN never ends speech by itself: every step says "go on".
    const size_t dm = f.config.flow_lm.d_model;
    const TTSModel nan_eos = load(
        stts_edited(f.weights, {}, {{"flow_lm.out_eos.weight", Tensor::full({1, dm}, std::numeric_limits<float>::quiet_NaN())}}),
        f.config);
    TTSState nc = nan_eos.init_flow_lm_state(1, 16), nn = nan_eos.init_flow_lm_state(1, 16);
    StepInput step = StepInput::bos(1);
    for (int i = 0; i < 8; ++i) {
        auto [l, end] = nan_eos.generate_step_cfg(nc, nn, 1.5f, step, rng);
        EXPECT_FALSE(end) << i;
        step = StepInput::from_latent(l);
    }
    EXPECT_EQ(nc.filled(), 8u);

    // Q8_0 against f32: 20 steps from the same seed, each model on its own previous latent.
    const TTSModel q8 = TTSModel::load(loader::load_weights(f.path("model.q8.gguf")), nullptr, f.config, {}, WeightType::Q8_0);
    TTSState s32 = m.init_flow_lm_state(1, 32), s8 = q8.init_flow_lm_state(1, 32);
    NormalRng r32(0.7f, 42), r8(0.7f, 42);
    StepInput in32 = StepInput::bos(1), in8 = StepInput::bos(1);
    double worst = 0;
    for (int step = 0; step < 20; ++step) {
        const Tensor l32 = m.generate_step_parts(s32, in32, r32).first, l8 = q8.generate_step_parts(s8, in8, r8).first;
        const std::vector<float> x = l32.to_vector(), y = l8.to_vector();
        for (size_t i = 0; i < x.size(); ++i) worst = std::max(worst, std::fabs(double(x[i]) - y[i]) / (1 + std::fabs(x[i])));
        in32 = StepInput::from_latent(l32);
        in8 = StepInput::from_latent(l8);
    }
    std::printf("Q8_0 against f32 over 20 steps: worst relative difference %.4f\n", worst);
    EXPECT_LT(worst, 0.05) << "Q8_0 latents drift from f32";
    EXPECT_GT(worst, 0.0);
}

}  // namespace
