// The flow language model on the maker's tiny folder: its configuration table (conditioning width, flow
// types, time embeddings, GELU and attention forms, the load order's first missing key), the step
// embedding, the backbone against a reference, the sampling step with scripted noise (draw counts, flow
// types, guidance, the end-of-speech rule), and the speaker encoder.
#include <limits>
#include <thread>

#include "flow_lm/flow_lm.h"
#include "flow_lm/lsd.h"
#include "loader/weights.h"
#include "stts_test.h"
#include "support/stts_folder.h"
#include "tts_model/mimi_enc.h"

namespace {

using namespace stts_test;
using morvel_test::stts_edited;
using morvel_test::stts_random;

struct Folder : morvel_test::stts_tiny_folder {
    Folder() : stts_tiny_folder(13) {}
    FlowLM load(const TTSConfig& c) const { return FlowLM::load(weights.pp("flow_lm"), nullptr, c, {}); }
};

const Folder& folder() {
    static const Folder f;
    return f;
}

size_t filled(const TTSState& s) { return s.filled(); }

// Scripted noise: the values in turn, counting the draws.
struct Script final : Rng {
    std::vector<float> values;
    size_t calls = 0;
    explicit Script(std::vector<float> v) : values(std::move(v)) {}
    float sample() override { return values[calls++ % values.size()]; }
};

TEST(SttsFlowLM, ConfigurationTable) {
    const Folder& f = folder();
    const FlowLMConfig& c = f.config.flow_lm;
    const FlowLM base = f.load(f.config);
    EXPECT_EQ(base.cond_dim(), c.d_model);
    EXPECT_FALSE(base.z_proj());
    EXPECT_EQ(base.ldim(), c.ldim);
    EXPECT_EQ(base.time_embeddings().size(), f.config.lsd_decode_steps);
    EXPECT_EQ(base.conditioner().table().shape(), (Shape{c.n_bins + 2, c.d_model}));  // with the padding row
    ASSERT_TRUE(base.summed_conditions());
    EXPECT_EQ(base.summed_conditions()->shape(), (Shape{1, 1, c.d_model}));
    const auto& attention = std::get<StreamingMultiheadAttention>(base.transformer().layers()[0].self_attn);
    EXPECT_EQ(attention.attn_dim, c.d_model);
    EXPECT_EQ(attention.num_kv_heads, c.num_heads);
    EXPECT_EQ(base.transformer().layers()[0].gelu, Gelu::Tanh);  // no gelu, no model id

    // Four LSD steps: the pairs (0, .25) ... (.75, 1); none stored for 0 steps.
    TTSConfig four = f.config;
    four.lsd_decode_steps = 4;
    const FlowLM m4 = f.load(four);
    ASSERT_EQ(m4.time_embeddings().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        const Tensor want = m4.flow_net().time_embedding(
            {Tensor::full({1, 1}, float(i) * 0.25f), Tensor::full({1, 1}, float(i + 1) * 0.25f)});
        EXPECT_EQ(m4.time_embeddings()[i].to_vector(), want.to_vector()) << i;
    }
    TTSConfig zero = f.config;
    zero.lsd_decode_steps = 0;
    EXPECT_TRUE(f.load(zero).time_embeddings().empty());
    for (FlowType t : {FlowType::Drifting, FlowType::Pointwise}) {
        TTSConfig one_pass = four;
        one_pass.flow_lm.flow_type = t;
        const FlowLM m = f.load(one_pass);
        EXPECT_TRUE(m.time_embeddings().empty());
        EXPECT_NE(error_of([&] { m.flow_net().time_embedding({Tensor::full({1, 1}, 0.0f)}); }), "(no error)");
    }
    // GELU: the section's own, else erf with a model identity, tanh without.
    TTSConfig identified = f.config;
    identified.model_id = ModelId{"abc", 1};
    EXPECT_EQ(f.load(identified).transformer().layers()[0].gelu, Gelu::Erf);
    identified.flow_lm.gelu = Gelu::Tanh;
    EXPECT_EQ(f.load(identified).transformer().layers()[0].gelu, Gelu::Tanh);
    // Grouped key/value heads as configured; heads that do not divide fail with the transformer's message.
    // (one key/value head of two: the fused projection is narrower than the folder's)
    TTSConfig grouped = f.config;
    grouped.flow_lm.num_kv_heads = 1;
    EXPECT_NE(error_of([&] { f.load(grouped); }).find("shape mismatch for flow_lm.transformer.layers.0.self_attn.in_proj.weight"),
              std::string::npos);
    grouped.flow_lm.num_heads = 3;
    EXPECT_NE(error_of([&] { f.load(grouped); }), "(no error)");

    // z_dim: the flow head's conditioning, z_proj and out_eos take that width.
    TTSConfig projected = f.config;
    projected.flow_lm.z_dim = 8;
    EXPECT_EQ(error_of([&] { f.load(projected); }),
              "shape mismatch for flow_lm.flow_net.cond_embed.weight, expected [" + std::to_string(c.flow_dim) +
                  ", 8], got [" + std::to_string(c.flow_dim) + ", " + std::to_string(c.d_model) + "]");
    const auto z_source = stts_edited(f.weights, {}, {{"flow_lm.flow_net.cond_embed.weight", stts_random({c.flow_dim, 8}, 1, 0.3f)}});
    EXPECT_EQ(error_of([&] { FlowLM::load(WeightPath(z_source).pp("flow_lm"), nullptr, projected, {}); }),
              "cannot find tensor flow_lm.z_proj.weight");
    z_source->insert("flow_lm.z_proj.weight", stts_random({8, c.d_model}, 2, 0.2f));
    EXPECT_NE(error_of([&] { FlowLM::load(WeightPath(z_source).pp("flow_lm"), nullptr, projected, {}); })
                  .find("flow_lm.out_eos.weight"),
              std::string::npos);
    z_source->insert("flow_lm.out_eos.weight", stts_random({1, 8}, 3, 0.3f));
    const FlowLM z = FlowLM::load(WeightPath(z_source).pp("flow_lm"), nullptr, projected, {});
    EXPECT_EQ(z.cond_dim(), 8u);
    TTSState zs = z.init_state(1, 8);
    const Tensor zout = z.backbone(stts_random({1, 1, c.d_model}, 4), Tensor::zeros({1, 0, c.d_model}), 1, zs);
    EXPECT_EQ(zout.shape(), (Shape{1, 1, 8}));
    Script noise({0.5f, -0.25f});
    EXPECT_EQ(z.sample_next_latent_parts(StepInput::bos(1), Tensor::zeros({1, 0, c.d_model}), zs, 1, noise).second.shape(),
              (Shape{1, 1}));

    // The load stops at the first missing key in its order: bos_emb after the backbone was read.
    const auto no_bos = stts_edited(f.weights, {"flow_lm.bos_emb", "flow_lm.out_eos.bias"});
    EXPECT_EQ(error_of([&] { FlowLM::load(WeightPath(no_bos).pp("flow_lm"), nullptr, f.config, {}); }),
              "cannot find tensor flow_lm.bos_emb");
    EXPECT_TRUE(no_bos->used().count("flow_lm.transformer.layers.0.linear1.weight"));
    // Condition values reach the stored sum; unknown ones fail the load.
    EXPECT_EQ(error_of([&] { FlowLM::load(f.weights.pp("flow_lm"), nullptr, f.config, {{"speed", "1"}}); }),
              "no conditioner named \"speed\" in this checkpoint");
    const FlowLM two = FlowLM::load(f.weights.pp("flow_lm"), nullptr, f.config, {{"num_speakers", "2"}});
    EXPECT_NE(two.summed_conditions()->to_vector(), base.summed_conditions()->to_vector());
}

TEST(SttsFlowLM, StepEmbeddingAndBackbone) {
    const Folder& f = folder();
    const FlowLM m = f.load(f.config);
    const size_t d = f.config.flow_lm.d_model, ld = m.ldim();
    const Tensor bos = m.step_embedding(StepInput::bos(2));
    EXPECT_EQ(bos.shape(), (Shape{2, 1, ld}));
    for (size_t b = 0; b < 2; ++b) EXPECT_EQ(bos.select(0, b).reshape({ld}).to_vector(), m.bos_emb().to_vector());
    std::vector<float> nan_row(ld, 0.5f);
    nan_row[1] = std::numeric_limits<float>::quiet_NaN();
    const Tensor latent = Tensor::from_vector(nan_row, {1, 1, ld});
    const Tensor same = m.step_embedding(StepInput::from_latent(latent));
    EXPECT_TRUE(same.shares_storage(latent));
    EXPECT_TRUE(std::isnan(same.at({0, 0, 1})));

    // The reference: out_norm (in double) over the transformer's output for prefix then x + conditioning.
    const Tensor w = f.weights.source()->get_any("flow_lm.out_norm.weight"), bias = f.weights.source()->get_any("flow_lm.out_norm.bias");
    auto reference = [&](const Tensor& prefix, const Tensor& x, const std::optional<Tensor>& cond, size_t count) {
        TTSState fresh = m.init_state(x.dim(0), 16);
        const Tensor in = cond ? tensor::add(x, cond->broadcast_as(x.shape())) : x;
        const Tensor parts[] = {prefix, in};
        const Tensor h = m.transformer().forward(tensor::cat(parts, 1), fresh.transformer_state);
        const size_t B = h.dim(0), L = h.dim(1);
        std::vector<float> out;
        for (size_t b = 0; b < B; ++b)
            for (size_t t = L - count; t < L; ++t) {
                double mean = 0, var = 0;
                for (size_t k = 0; k < d; ++k) mean += h.at({b, t, k}) / double(d);
                for (size_t k = 0; k < d; ++k) var += (h.at({b, t, k}) - mean) * (h.at({b, t, k}) - mean) / double(d);
                for (size_t k = 0; k < d; ++k)
                    out.push_back(float((h.at({b, t, k}) - mean) / std::sqrt(var + 1e-5) * w.at({k}) + bias.at({k})));
            }
        return Tensor::from_vector(out, {B, count, d});
    };
    const Tensor x = stts_random({2, 3, d}, 7), prefix = stts_random({2, 2, d}, 8);
    // The model's summed conditions when the state has none; the prefix is written but not returned.
    TTSState s = m.init_state(2, 16);
    expect_close(m.backbone(x, prefix, 3, s), reference(prefix, x, m.summed_conditions(), 3), 1e-4);
    EXPECT_EQ(filled(s), 5u);
    expect_close(m.backbone(x.narrow(1, 0, 1).contiguous(), Tensor::zeros({2, 0, d}), 1, s).select(0, 0),
                 [&] {
                     TTSState twin = m.init_state(2, 16);
                     m.backbone(x, prefix, 3, twin);
                     return m.backbone(x.narrow(1, 0, 1).contiguous(), Tensor::zeros({2, 0, d}), 1, twin).select(0, 0);
                 }(),
                 0.0);
    EXPECT_EQ(filled(s), 6u);
    // Only the state's own conditioning when it has one.
    TTSState own = m.init_state(2, 16);
    own.conditioning = stts_random({1, 1, d}, 9);
    expect_close(m.backbone(x, Tensor::zeros({2, 0, d}), 2, own), reference(Tensor::zeros({2, 0, d}), x, own.conditioning, 2), 1e-4);
    // Neither: the input as it is.
    TTSConfig plain = f.config;
    plain.conditioners.clear();
    plain.fuser.reset();
    const FlowLM bare = f.load(plain);
    EXPECT_FALSE(bare.summed_conditions());
    TTSState none = bare.init_state(2, 16);
    TTSState none_ref = bare.init_state(2, 16);
    expect_close(bare.backbone(x, Tensor::zeros({2, 0, d}), 3, none),
                 tensor::layer_norm(bare.transformer().forward(x, none_ref.transformer_state), w, bias, 1e-5f), 1e-6);
    // Refusals: a prefix of another width leaves the state as it was; too large a count after the pass.
    TTSState r = m.init_state(2, 16);
    EXPECT_NE(error_of([&] { m.backbone(x, stts_random({2, 1, d + 1}, 1), 3, r); }), "(no error)");
    EXPECT_EQ(filled(r), 0u);
    EXPECT_NE(error_of([&] { m.backbone(x, prefix, 6, r); }), "(no error)");
    EXPECT_EQ(filled(r), 5u);
    TTSState small = m.init_state(1, 2);
    EXPECT_NE(error_of([&] { m.backbone(stts_random({1, 3, d}, 2), Tensor::zeros({1, 0, d}), 3, small); }), "(no error)");
}

TEST(SttsFlowLM, SamplingStep) {
    const Folder& f = folder();
    TTSConfig two_steps = f.config;
    two_steps.lsd_decode_steps = 2;
    const FlowLM m = f.load(two_steps);
    const size_t d = f.config.flow_lm.d_model, ld = m.ldim();
    const Tensor empty = Tensor::zeros({1, 0, d});
    std::vector<float> script(2 * ld);
    for (size_t i = 0; i < script.size(); ++i) script[i] = std::sin(float(i) + 0.5f);
    const Tensor noise1 = Tensor::from_vector(std::vector<float>(script.begin(), script.begin() + ld), {1, ld});
    // The backbone's last position for a Bos step on a fresh state.
    auto hidden = [&](const FlowLM& model, const StepInput& in, TTSState& st) {
        const Tensor e = model.step_embedding(in);
        const Tensor h = model.backbone(model.input_linear().forward(e), Tensor::zeros({e.dim(0), 0, d}), e.dim(1), st);
        return h.narrow(1, h.dim(1) - 1, 1).contiguous().reshape({h.dim(0), model.cond_dim()});
    };
    TTSState twin = m.init_state(1, 8);
    const Tensor h = hidden(m, StepInput::bos(1), twin);

    // LSD with the stored embeddings, with fresh ones for another count, and the noise itself for 0 steps;
    // always ldim draws per row.
    for (size_t steps : {2, 3, 0}) {
        Script rng(script);
        TTSState st = m.init_state(1, 8);
        const auto [latent, logits] = m.sample_next_latent_parts(StepInput::bos(1), empty, st, steps, rng);
        EXPECT_EQ(rng.calls, ld) << steps;
        EXPECT_EQ(latent.shape(), (Shape{1, 1, ld}));
        EXPECT_EQ(logits.shape(), (Shape{1, 1}));
        EXPECT_EQ(filled(st), 1u);
        const Tensor want = lsd_decode(m.flow_net(), h, noise1, lsd_time_embeddings(m.flow_net(), steps), steps);
        expect_close(latent.reshape({1, ld}), want, 1e-6);
        EXPECT_EQ(logits.to_vector(), m.out_eos().forward(h).to_vector());
    }
    EXPECT_EQ(m.time_embeddings().size(), 2u);
    {
        Script rng(script);
        TTSState st = m.init_state(1, 8);
        EXPECT_EQ(m.sample_next_latent_parts(StepInput::bos(1), empty, st, 0, rng).first.reshape({1, ld}).to_vector(),
                  noise1.to_vector());
    }
    // The one-pass flow types ignore the step count; every flow type draws B * ldim values first.
    for (FlowType t : {FlowType::Drifting, FlowType::Pointwise}) {
        TTSConfig c = f.config;
        c.flow_lm.flow_type = t;
        const FlowLM one = f.load(c);
        TTSState st = one.init_state(2, 8);
        const Tensor h2 = hidden(one, StepInput::bos(2), st);
        Script rng(script);
        const auto [latent, logits] = one.sample_from(h2, 2, 7, rng);
        EXPECT_EQ(rng.calls, 2 * ld);
        const Tensor noise2 = Tensor::from_vector(script, {2, ld});
        Tensor want = one.flow_net().forward(h2, std::nullopt, noise2);
        if (t == FlowType::Pointwise) want = tensor::add(noise2, want);
        EXPECT_EQ(latent.shape(), (Shape{2, 1, ld}));
        expect_close(latent.reshape({2, ld}), want, 1e-6);
    }
    // Zero noise (temperature 0) decodes the same way twice.
    {
        NormalRng cold_a(0.0f, 1), cold_b(0.0f, 2);
        TTSState a = m.init_state(1, 8), b = m.init_state(1, 8);
        EXPECT_EQ(m.sample_next_latent_parts(StepInput::bos(1), empty, a, 2, cold_a).first.to_vector(),
                  m.sample_next_latent_parts(StepInput::bos(1), empty, b, 2, cold_b).first.to_vector());
    }

    // Guidance: cfg 0 samples from the null branch, cfg 1 from the conditional one; both states advance.
    const Tensor cond_c = stts_random({1, 1, d}, 21), cond_n = stts_random({1, 1, d}, 22);
    auto branch = [&](const Tensor& cond) {
        TTSState st = m.init_state(1, 8);
        st.conditioning = cond;
        return hidden(m, StepInput::bos(1), st);
    };
    const Tensor hc = branch(cond_c), hn = branch(cond_n);
    for (float cfg : {0.0f, 1.0f, 2.5f}) {
        TTSState sc = m.init_state(1, 8), sn = m.init_state(1, 8);
        sc.conditioning = cond_c;
        sn.conditioning = cond_n;
        Script rng(script);
        const auto [latent, eos] = m.sample_next_latent_cfg(StepInput::bos(1), empty, sc, sn, cfg, 2, rng, 1e9f);
        EXPECT_FALSE(eos);
        EXPECT_EQ(filled(sc), 1u);
        EXPECT_EQ(filled(sn), 1u);
        EXPECT_EQ(rng.calls, ld);
        const Tensor g = tensor::add(tensor::mul_scalar(tensor::sub(hc, hn), cfg), hn);
        expect_close(latent.reshape({1, ld}), lsd_decode(m.flow_net(), g, noise1, m.time_embeddings(), 2), 1e-6);
    }
    // End of speech: strictly above the threshold, from batch row 0 only; a NaN logit is not the end.
    auto guided_eos = [&](const Tensor& latents, float threshold) {
        TTSState sc = m.init_state(latents.dim(0), 8), sn = m.init_state(latents.dim(0), 8);
        Script rng(script);
        return m.sample_next_latent_cfg(StepInput::from_latent(latents), empty.broadcast_as({latents.dim(0), 0, d}).contiguous(),
                                        sc, sn, 1.5f, 2, rng, threshold)
            .second;
    };
    const Tensor rows = stts_random({2, 1, ld}, 30);
    TTSState st = m.init_state(2, 8);
    const Tensor logits = m.out_eos().forward(hidden(m, StepInput::from_latent(rows), st));
    const float l0 = logits.at({0, 0}), l1 = logits.at({1, 0});
    ASSERT_NE(l0, l1);
    EXPECT_FALSE(guided_eos(rows, l0));
    EXPECT_TRUE(guided_eos(rows, std::nextafter(l0, -1e30f)));
    const float between = (l0 + l1) / 2;
    EXPECT_EQ(guided_eos(rows, between), l0 > between);  // row 1 is on the other side and does not decide
    std::vector<float> nan(ld, std::numeric_limits<float>::quiet_NaN());
    EXPECT_FALSE(guided_eos(Tensor::from_vector(nan, {1, 1, ld}), -1e30f));

    // T latents at once: all enter the state, only the last conditions the latent.
    const Tensor three = stts_random({1, 3, ld}, 31);
    TTSState s3 = m.init_state(1, 8), ref = m.init_state(1, 8);
    Script rng(script);
    const auto [latent3, logits3] = m.sample_next_latent_parts(StepInput::from_latent(three), empty, s3, 2, rng);
    EXPECT_EQ(filled(s3), 3u);
    const Tensor h3 = hidden(m, StepInput::from_latent(three), ref);
    EXPECT_EQ(logits3.to_vector(), m.out_eos().forward(h3).to_vector());
}

// A guided frame steps its two branches as one two-row pass over the backbone (the weights read once):
// the same latents, end-of-speech decisions and written keys and values as the branches stepped one after
// the other, for f32 and Q8_0 weights, with the branches at different positions and conditionings, over
// several frames. A branch that cannot be stepped with the other (its buffer full) is stepped alone, and
// fails after the conditional branch has advanced, as before.
TEST(SttsFlowLM, GuidedFrameStepsBothBranchesAsOne) {
    const Folder& f = folder();
    const size_t d = f.config.flow_lm.d_model;
    const Tensor empty = Tensor::zeros({1, 0, d});
    const auto q8_weights = loader::load_weights(f.path("model.q8.gguf"));
    for (const WeightType type : {WeightType::F32, WeightType::Q8_0}) {
        const FlowLM m = type == WeightType::F32 ? f.load(f.config)
                                                 : FlowLM::load(q8_weights.pp("flow_lm"), nullptr, f.config, {}, type);
        const char* name = type == WeightType::F32 ? "f32" : "q8_0";
        TTSState cond = m.init_state(1, 16), null = m.init_state(1, 16);
        cond.conditioning = stts_random({1, 1, d}, 40);
        null.conditioning = stts_random({1, 1, d}, 41);
        m.backbone(stts_random({1, 3, d}, 42), empty, 3, cond);  // the text prompt: a later position
        m.backbone(stts_random({1, 1, d}, 43), empty, 1, null);
        TTSState cond_ref = cond.deep_copy(16), null_ref = null.deep_copy(16);
        NormalRng noise(0.7f, 9), noise_ref(0.7f, 9);
        StepInput in = StepInput::bos(1), in_ref = StepInput::bos(1);
        auto last = [&](const Tensor& x, TTSState& st) {
            const Tensor h = m.backbone(x, empty, 1, st);
            return h.narrow(1, h.dim(1) - 1, 1).contiguous().reshape({1, m.cond_dim()});
        };
        for (int frame = 0; frame < 4; ++frame) {
            const float threshold = frame == 2 ? -1e30f : 1e30f;
            const auto [latent, eos] = m.sample_next_latent_cfg(in, empty, cond, null, 1.5f, 1, noise, threshold);
            const Tensor x = m.input_linear().forward(m.step_embedding(in_ref));
            const Tensor hc = last(x, cond_ref), hn = last(x, null_ref);
            const Tensor g = tensor::add(tensor::mul_scalar(tensor::sub(hc, hn), 1.5f), hn);
            const auto [want, logits] = m.sample_from(g, 1, 1, noise_ref);
            expect_close(latent, want, 1e-5);
            EXPECT_EQ(eos, first_logit_above(logits, threshold)) << name << " frame " << frame;
            EXPECT_EQ(filled(cond), 4u + frame);
            EXPECT_EQ(filled(null), 2u + frame);
            in = StepInput::from_latent(latent);
            in_ref = StepInput::from_latent(want);
        }
        for (size_t layer = 0; layer < cond.transformer_state.layers.size(); ++layer)
            for (auto [got, ref] : {std::pair{&cond, &cond_ref}, std::pair{&null, &null_ref}}) {
                const auto& a = std::get<StreamingMHAState>(got->transformer_state.layers[layer]);
                const auto& b = std::get<StreamingMHAState>(ref->transformer_state.layers[layer]);
                expect_close(a.keys.narrow(1, 0, a.filled), b.keys.narrow(1, 0, b.filled), 1e-5);
                expect_close(a.values.narrow(1, 0, a.filled), b.values.narrow(1, 0, b.filled), 1e-5);
            }

        // The null branch's buffer is full: the conditional branch advances, then the null one fails.
        TTSState c2 = m.init_state(1, 8), n2 = m.init_state(1, 1);
        m.backbone(stts_random({1, 1, d}, 44), empty, 1, n2);
        NormalRng rng(0.7f, 3);
        EXPECT_NE(
            error_of([&] { m.sample_next_latent_cfg(StepInput::bos(1), empty, c2, n2, 1.5f, 1, rng, 0.0f); }),
            "(no error)");
        EXPECT_EQ(filled(c2), 1u) << name;
        EXPECT_EQ(filled(n2), 1u) << name;
    }
}

// One model stepped by several generations at once, each with its own state and noise: the same latents
// as one after the other.
TEST(SttsConcurrentFlow, GenerationsShareTheModel) {
    const Folder& f = folder();
    const FlowLM m = f.load(f.config);
    const size_t d = f.config.flow_lm.d_model;
    auto generate = [&](uint64_t seed) {
        TTSState cond = m.init_state(1, 8), null = m.init_state(1, 8);
        NormalRng rng(0.7f, seed);
        std::vector<float> out;
        StepInput in = StepInput::bos(1);
        for (int frame = 0; frame < 4; ++frame) {
            auto [latent, eos] = m.sample_next_latent_cfg(in, Tensor::zeros({1, 0, d}), cond, null, 1.5f, 1, rng, 0.0f);
            const std::vector<float> v = latent.to_vector();
            out.insert(out.end(), v.begin(), v.end());
            in = StepInput::from_latent(latent);
        }
        return out;
    };
    std::vector<std::vector<float>> alone, together(3);
    for (uint64_t seed = 0; seed < 3; ++seed) alone.push_back(generate(seed));
    std::vector<std::thread> threads;
    for (uint64_t seed = 0; seed < 3; ++seed) threads.emplace_back([&, seed] { together[seed] = generate(seed); });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(together, alone);
    EXPECT_NE(alone[0], alone[1]);
}

TEST(SttsSpeakerEncoder, BatchAndProjection) {
    const Folder& f = folder();
    EXPECT_EQ(MimiEnc::probe_key(f.config), "mimi.encoder.model.0.conv.weight");
    TTSConfig named = f.config;
    named.speaker_mimi = SpeakerMimiConfig{"speaker_mimi", f.config.mimi};
    EXPECT_EQ(MimiEnc::probe_key(named), "speaker_mimi.encoder.model.0.conv.weight");
    ASSERT_TRUE(f.weights.contains(MimiEnc::probe_key(f.config)));

    const MimiEnc enc = MimiEnc::load(f.weights, f.config);
    const size_t n = 3 * 1920;
    const Tensor a = stts_random({1, 1, n}, 40, 0.3f), b = stts_random({1, 1, n}, 41, 0.3f);
    const Tensor both_in[] = {a, b};
    const Tensor both = enc.encode_audio(tensor::cat(both_in, 0));
    ASSERT_EQ(both.rank(), 3u);
    EXPECT_EQ(both.dim(0), 2u);
    EXPECT_EQ(both.dim(2), f.config.flow_lm.d_model);
    expect_close(both.narrow(0, 0, 1), enc.encode_audio(a), 1e-4);
    expect_close(both.narrow(0, 1, 1), enc.encode_audio(b), 1e-4);

    const auto no_proj = stts_edited(f.weights, {"flow_lm.speaker_proj_weight"});
    EXPECT_EQ(error_of([&] { MimiEnc::load(WeightPath(no_proj), f.config); }),
              "checkpoint has a speaker encoder under `mimi` but no speaker projection (`flow_lm.speaker_proj_weight`), "
              "which voice cloning needs. A GGUF written by an older `quantize --no-mimi-encoder` dropped it: regenerate "
              "the GGUF from the safetensors checkpoint.");
    const auto wrong = stts_edited(f.weights, {}, {{"flow_lm.speaker_proj_weight", stts_random({f.config.flow_lm.d_model, 5}, 1)}});
    EXPECT_NE(error_of([&] { MimiEnc::load(WeightPath(wrong), f.config); }).find("shape mismatch for flow_lm.speaker_proj_weight"),
              std::string::npos);
}

}  // namespace
