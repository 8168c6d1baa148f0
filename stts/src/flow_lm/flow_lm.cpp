/*
 * Carries one generation step from input to output. A latent is widened to the backbone's width,
 * conditioned, placed after an optional prefix and run through the transformer; the last position
 * then feeds both the flow head and the end-of-speech layer. load fills the members once and the
 * stepping methods are const, so whatever changes between steps sits in the caller's TTSState and
 * Rng. A guided step runs the same input through two states and blends the two hidden vectors
 * before the flow head, so it draws noise once.
 */
#include "flow_lm/flow_lm.h"

#include <cmath>

#include "flow_lm/lsd.h"

namespace stts {

using tensor::Tensor;
using tensor::TensorError;
using tensor::WeightPath;

std::vector<Tensor> lsd_time_embeddings(const SimpleMLPAdaLN& head, size_t n) {
    std::vector<Tensor> out;
    out.reserve(n);
    const float count = static_cast<float>(n);
    // Both ends come from dividing an integer index, not from adding up a step, so one entry's end
    // is the same float as the next one's start. With n = 4 the pairs are (0, 0.25), (0.25, 0.5),
    // (0.5, 0.75) and (0.75, 1).
    for (size_t i = 0; i < n; ++i) {
        const float s = static_cast<float>(i) / count;
        const float t = static_cast<float>(i + 1) / count;
        out.push_back(head.time_embedding({Tensor::full({1, 1}, s), Tensor::full({1, 1}, t)}));
    }
    return out;
}

FlowLM FlowLM::load(const WeightPath& weights, std::unique_ptr<Tokenizer> tokenizer, const TTSConfig& config,
                    const ConditionValues& values, WeightType type) {
    const FlowLMConfig& c = config.flow_lm;
    FlowLM m;
    // Width of the vector the flow head and out_eos_ receive: z_dim when there is a projection,
    // else the backbone's own width. The weight shapes below depend on it.
    const size_t cond_dim = c.z_dim ? *c.z_dim : c.d_model;
    m.conditioner_ = LUTConditioner::load(weights.pp("conditioner"), c.n_bins, std::move(tokenizer), c.lut_dim, c.d_model);
    m.summed_conditions_ = load_summed_conditions(weights.pp("condition_provider").pp("conditioners"), config, values);
    m.flow_net_ = SimpleMLPAdaLN::load(weights.pp("flow_net"), c.ldim, c.flow_dim, c.ldim, cond_dim, c.flow_depth,
                                       c.flow_type == FlowType::Lsd ? 2 : 0, c.time_rms_norm);
    if (c.z_dim) m.z_proj_ = Linear{weights.pp("z_proj").get("weight", {*c.z_dim, c.d_model}), std::nullopt};
    m.transformer_ = StreamingTransformer::load(
        weights.pp("transformer"), c.d_model, c.num_heads, c.num_layers, std::nullopt, c.dim_feedforward, std::nullopt,
        c.max_period,
        StreamingTransformer::FlowAttention{c.attn_dim ? *c.attn_dim : c.d_model,
                                            c.num_kv_heads ? *c.num_kv_heads : c.num_heads},
        type);
    // An explicit setting wins; without one, a config that has a model_id gets Erf and one that
    // has none gets Tanh.
    m.transformer_.set_gelu(c.gelu ? *c.gelu : (config.model_id ? Gelu::Erf : Gelu::Tanh));
    m.emb_std_ = weights.get("emb_std", {c.ldim});
    m.emb_mean_ = weights.get("emb_mean", {c.ldim});
    m.bos_emb_ = weights.get("bos_emb", {c.ldim});
    m.input_linear_ = Linear{weights.pp("input_linear").get("weight", {c.d_model, c.ldim}), std::nullopt};
    m.out_norm_weight_ = weights.pp("out_norm").get("weight", {c.d_model});
    m.out_norm_bias_ = weights.pp("out_norm").get("bias", {c.d_model});
    const WeightPath eos = weights.pp("out_eos");
    Tensor eos_weight = eos.get("weight", {1, cond_dim});
    m.out_eos_ = Linear{std::move(eos_weight), eos.get("bias", {1})};
    // Needs the loaded flow_net_, so it comes after it. sample_from reuses these embeddings when a
    // call asks for the same number of steps.
    if (c.flow_type == FlowType::Lsd) m.time_embeddings_ = lsd_time_embeddings(m.flow_net_, config.lsd_decode_steps);
    m.cond_dim_ = cond_dim;
    m.ldim_ = c.ldim;
    m.flow_type_ = c.flow_type;
    return m;
}

bool first_logit_above(const Tensor& logits, float threshold) {
    // The element count is tested first because an empty tensor has no element 0 to read.
    return logits.numel() > 0 && logits.contiguous().data()[0] > threshold;
}

TTSState FlowLM::init_state(size_t batch, size_t budget) const {
    // Starts without conditioning of its own, so conditioned falls back to summed_conditions_
    // until the state is given some.
    return TTSState(transformer_.init_state(batch, budget), std::nullopt);
}

Tensor FlowLM::step_embedding(const StepInput& input) const {
    // The batch field is not read on this path, and from_latent leaves it 0; callers take the
    // batch from the returned tensor's first dimension.
    if (input.latent) return *input.latent;
    return bos_emb_.reshape({1, 1, ldim_}).broadcast_as({input.batch, 1, ldim_}).contiguous();
}

Tensor FlowLM::conditioned(const Tensor& x, const TTSState& state) const {
    // The state's conditioning replaces the model's; the two are not added together.
    const std::optional<Tensor>& conditioning = state.conditioning ? state.conditioning : summed_conditions_;
    return conditioning ? tensor::add(x, conditioning->broadcast_as(x.shape())) : x;
}

Tensor FlowLM::backbone(const Tensor& x, const Tensor& prefix, size_t count, TTSState& state) const {
    // Lives until the function returns, so it spans the transformer's whole change to the state,
    // even when an exception leaves early.
    const TTSState::Writing writing(state);
    const Tensor input = conditioned(x, state);
    // An empty prefix of the input's batch and width adds nothing: skip the copy a concatenation makes.
    const Tensor parts[] = {prefix, input};
    // The whole shape is compared, so an empty prefix of another batch or width still reaches cat
    // and is not silently dropped.
    const bool no_prefix = prefix.shape() == tensor::Shape{x.dim(0), 0, x.dim(2)};
    const Tensor sequence = no_prefix ? input : tensor::cat(parts, 1);
    const Tensor out = tensor::layer_norm(transformer_.forward(sequence, state.transformer_state), out_norm_weight_,
                                          out_norm_bias_, 1e-5f);
    const size_t length = out.dim(1);
    // Both values are unsigned, so without this check length - count would wrap around to a huge
    // start index.
    if (count > length)
        throw TensorError::message("cannot keep the last " + std::to_string(count) + " of " + std::to_string(length) +
                                   " backbone positions");
    // With a prefix of 5, an input of 1 and count 1, length is 6 and only index 5 is kept.
    // Narrowing before the projection spares the dropped positions.
    const Tensor kept = out.narrow(1, length - count, count).contiguous();
    return z_proj_ ? z_proj_->forward(kept) : kept;
}

Tensor FlowLM::sample_noise(size_t batch, Rng& rng) const {
    std::vector<float> draws(batch * ldim_);
    for (float& v : draws) v = rng.sample();
    return Tensor::from_vector(std::move(draws), {batch, ldim_});
}

std::pair<Tensor, Tensor> FlowLM::sample_from(const Tensor& hidden, size_t batch, size_t steps, Rng& rng) const {
    // Drawn before the switch, so each flow type consumes batch * ldim values from the generator.
    const Tensor noise = sample_noise(batch, rng);
    const size_t rows = hidden.dim(0);
    const Tensor logits = out_eos_.forward(hidden);
    Tensor latent;
    switch (flow_type_) {
    case FlowType::Lsd:
        // The stored embeddings fit only the step count they were built for; another count has its
        // own set computed on each call.
        if (steps == time_embeddings_.size()) {
            latent = lsd_decode(flow_net_, hidden, noise, time_embeddings_, steps);
        } else {
            latent = lsd_decode(flow_net_, hidden, noise, lsd_time_embeddings(flow_net_, steps), steps);
        }
        break;
    // Here the head's output is the latent itself, while Pointwise treats it as an offset from the
    // noise. Neither passes a time embedding, matching the 0 given to the head in load.
    case FlowType::Drifting: latent = flow_net_.forward(hidden, std::nullopt, noise); break;
    case FlowType::Pointwise: latent = tensor::add(noise, flow_net_.forward(hidden, std::nullopt, noise)); break;
    }
    return {latent.reshape({rows, 1, ldim_}), logits};
}

Tensor FlowLM::last_hidden(const Tensor& x, const Tensor& prefix, size_t count, TTSState& state) const {
    const Tensor h = backbone(x, prefix, count, state);
    const size_t t = h.dim(1);
    // Happens when count is 0; t - 1 would otherwise wrap around.
    if (t == 0) throw TensorError::message("the backbone gave no position to sample from");
    return h.narrow(1, t - 1, 1).contiguous().reshape({h.dim(0), cond_dim_});
}

std::pair<Tensor, Tensor> FlowLM::last_hidden_both(const Tensor& x, const Tensor& prefix, size_t count, TTSState& first,
                                                   TTSState& second) const {
    StreamingTransformerState* states[] = {&first.transformer_state, &second.transformer_state};
    // The rank is tested before dim(2) is read, and the same test leads the condition below.
    const size_t d = x.rank() == 3 ? x.dim(2) : 0;
    const bool together = x.rank() == 3 && x.dim(0) == 1 && x.dim(1) == 1 && count == 1 &&
                          prefix.shape() == tensor::Shape{1, 0, d} && transformer_.can_step_rows(states);
    if (!together) {
        // Run in a statement of its own, so the first state has advanced before the second pass
        // begins.
        Tensor h = last_hidden(x, prefix, count, first);
        return {std::move(h), last_hidden(x, prefix, count, second)};
    }
    const TTSState::Writing writing_first(first), writing_second(second);
    // Each row gets its own state's conditioning before stacking. Row 0 belongs to first and row 1
    // to second, the order of states and of the two slices returned.
    const Tensor rows[] = {conditioned(x, first), conditioned(x, second)};
    const Tensor out = tensor::layer_norm(transformer_.step_rows(tensor::cat(rows, 0), states), out_norm_weight_,
                                          out_norm_bias_, 1e-5f);
    const Tensor h = z_proj_ ? z_proj_->forward(out) : out;
    return {h.narrow(0, 0, 1).contiguous().reshape({1, cond_dim_}),
            h.narrow(0, 1, 1).contiguous().reshape({1, cond_dim_})};
}

std::pair<Tensor, Tensor> FlowLM::sample_next_latent_parts(const StepInput& input, const Tensor& prefix,
                                                           TTSState& state, size_t steps, Rng& rng) const {
    const Tensor e = step_embedding(input);
    const Tensor x = input_linear_.forward(e);
    // count is the input's own length, so prefix positions advance the state but are not kept.
    const Tensor h = last_hidden(x, prefix, e.dim(1), state);
    return sample_from(h, e.dim(0), steps, rng);
}

std::pair<Tensor, bool> FlowLM::sample_next_latent_cfg(const StepInput& input, const Tensor& prefix,
                                                       TTSState& cond_state, TTSState& null_state, float cfg,
                                                       size_t steps, Rng& rng, float eos_threshold) const {
    const Tensor e = step_embedding(input);
    const Tensor x = input_linear_.forward(e);
    const auto [hc, hn] = last_hidden_both(x, prefix, e.dim(1), cond_state, null_state);
    // cfg = 1 gives the conditional vector and 0 the null one, up to rounding; with hc = 3, hn = 1
    // and cfg = 2 the result is 5.
    const Tensor g = tensor::add(tensor::mul_scalar(tensor::sub(hc, hn), cfg), hn);
    auto [latent, logits] = sample_from(g, e.dim(0), steps, rng);
    return {latent, first_logit_above(logits, eos_threshold)};
}

}  // namespace stts
