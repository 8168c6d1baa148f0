// The flow language model: an autoregressive causal transformer over audio latents. Each step embeds
// the previous latent (or the learnt start-of-speech latent), runs the backbone on the generation's
// state, and turns the last position into the next latent through the flow head and into an
// end-of-speech logit. Only the backbone takes the model's weight type; everything else is f32.
// Built once, then only read: any number of generations may step it at once, each with its own state
// and noise source.
#pragma once
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "conditioners/conditioners.h"
#include "flow_lm/config.h"
#include "flow_lm/rng.h"
#include "mlp/mlp.h"
#include "q8.h"
#include "tensor/store.h"
#include "tensor/tensor.h"
#include "tok/tok.h"
#include "transformer/transformer.h"
#include "transformer/weight_type.h"
#include "tts_model/config.h"
#include "tts_model/state.h"

namespace stts {

// The input of one generation step: the previous latents (B, T, ldim), or the start of speech for a
// batch of B.
struct StepInput {
    std::optional<tensor::Tensor> latent;
    size_t batch = 1;

    static StepInput bos(size_t batch) { return StepInput{std::nullopt, batch}; }
    static StepInput from_latent(tensor::Tensor latent) { return StepInput{std::move(latent), 0}; }
};

// The end-of-speech rule: there are logits and the first (batch row 0) is strictly above the threshold;
// a NaN logit never ends speech.
bool first_logit_above(const tensor::Tensor& logits, float threshold);

// The flow head's time embeddings for n equal LSD steps: entry i embeds the pair (i/n, (i+1)/n).
std::vector<tensor::Tensor> lsd_time_embeddings(const SimpleMLPAdaLN& head, size_t n);

class FlowLM {
public:
    // Reads every weight under `weights` (the root's "flow_lm") in a fixed order, so a file missing
    // several weights reports the earliest; the tokenizer goes to the text conditioner.
    static FlowLM load(const tensor::WeightPath& weights, std::unique_ptr<Tokenizer> tokenizer, const TTSConfig& config,
                       const ConditionValues& values, WeightType type = WeightType::F32);

    TTSState init_state(size_t batch, size_t budget) const;
    // The step's input latents (B, T, ldim): the latent itself (shared), or bos_emb in every row.
    tensor::Tensor step_embedding(const StepInput& input) const;
    // prefix (B, P, d_model) then x + conditioning (B, T, d_model) through the backbone and out_norm;
    // the last `count` positions, projected to cond_dim. Advances the state by P + T.
    tensor::Tensor backbone(const tensor::Tensor& x, const tensor::Tensor& prefix, size_t count, TTSState& state) const;

    // B * ldim draws of the noise source, in draw order, as (B, ldim).
    tensor::Tensor sample_noise(size_t batch, Rng& rng) const;
    // The next latent (B, 1, ldim) and the end-of-speech logits (B, 1) for backbone outputs (B, cond_dim).
    std::pair<tensor::Tensor, tensor::Tensor> sample_from(const tensor::Tensor& hidden, size_t batch, size_t steps,
                                                          Rng& rng) const;
    // One unguided step: the latent and the raw end-of-speech logits.
    std::pair<tensor::Tensor, tensor::Tensor> sample_next_latent_parts(const StepInput& input, const tensor::Tensor& prefix,
                                                                       TTSState& state, size_t steps, Rng& rng) const;
    // One guided step (null + cfg * (conditional - null)): the latent and whether batch row 0's logit is
    // strictly above the threshold. The conditional state advances first, then the null state.
    std::pair<tensor::Tensor, bool> sample_next_latent_cfg(const StepInput& input, const tensor::Tensor& prefix,
                                                           TTSState& cond_state, TTSState& null_state, float cfg,
                                                           size_t steps, Rng& rng, float eos_threshold) const;

    const LUTConditioner& conditioner() const { return conditioner_; }
    const std::optional<tensor::Tensor>& summed_conditions() const { return summed_conditions_; }
    const SimpleMLPAdaLN& flow_net() const { return flow_net_; }
    // The flow head's int8 copies (SimpleMLPAdaLN::quantize_q8), before the model is shared.
    void quantize_flow_head() { flow_net_.quantize_q8(); }
    const StreamingTransformer& transformer() const { return transformer_; }
    StreamingTransformer& transformer() { return transformer_; }
    const tensor::Tensor& emb_std() const { return emb_std_; }
    const tensor::Tensor& emb_mean() const { return emb_mean_; }
    const tensor::Tensor& bos_emb() const { return bos_emb_; }
    const Linear& input_linear() const { return input_linear_; }
    const Linear& out_eos() const { return out_eos_; }
    const std::optional<Linear>& z_proj() const { return z_proj_; }
    const std::vector<tensor::Tensor>& time_embeddings() const { return time_embeddings_; }
    size_t cond_dim() const { return cond_dim_; }
    size_t ldim() const { return ldim_; }
    FlowType flow_type() const { return flow_type_; }

private:
    // x plus the state's conditioning, else the model's summed conditions, else x itself.
    tensor::Tensor conditioned(const tensor::Tensor& x, const TTSState& state) const;
    // The last position of a backbone pass, (B, cond_dim).
    tensor::Tensor last_hidden(const tensor::Tensor& x, const tensor::Tensor& prefix, size_t count, TTSState& state) const;
    // The same for the two branches of a guided step, the first advanced before the second. One position
    // of a batch of one with no prefix runs as one two-row step that reads the backbone's weights once.
    std::pair<tensor::Tensor, tensor::Tensor> last_hidden_both(const tensor::Tensor& x, const tensor::Tensor& prefix,
                                                               size_t count, TTSState& first, TTSState& second) const;

    LUTConditioner conditioner_;
    std::optional<tensor::Tensor> summed_conditions_;
    SimpleMLPAdaLN flow_net_;
    StreamingTransformer transformer_;
    tensor::Tensor emb_std_, emb_mean_, bos_emb_;
    Linear input_linear_;
    tensor::Tensor out_norm_weight_, out_norm_bias_;
    Linear out_eos_;
    std::optional<Linear> z_proj_;
    std::vector<tensor::Tensor> time_embeddings_;
    size_t cond_dim_ = 0, ldim_ = 0;
    FlowType flow_type_ = FlowType::Lsd;
};

}  // namespace stts
